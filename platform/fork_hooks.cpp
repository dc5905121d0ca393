#include "platform/fork_hooks.h"

#include <atomic>

#if defined(_WIN32)
// No fork on Windows: nothing to register, and nothing is ever held across one.
namespace qv::platform {
bool registerForkHandlers(ForkHandler, ForkHandler, ForkHandler) noexcept { return true; }
uint32_t forkGeneration() noexcept { return 0; }
void resetCriticalSectionInChild(CriticalSection*) noexcept {}
void resetConditionVariableInChild(ConditionVariable*) noexcept {}
}  // namespace qv::platform
#else

#include <pthread.h>

namespace qv::platform {

namespace {

constexpr int32_t STATE_READY = 2;  // as in critical_section.cpp

struct ForkHandlers {
  std::atomic<ForkHandler> prepare;
  std::atomic<ForkHandler> parent;
  std::atomic<ForkHandler> child;
  std::atomic<bool> registered;
  std::atomic<uint32_t> generation;
};
constinit ForkHandlers handlers{};

void runPrepare() {
  if (const ForkHandler prepare = handlers.prepare.load()) prepare();
}
void runParent() {
  if (const ForkHandler parent = handlers.parent.load()) parent();
}
void runChild() {
  handlers.generation.fetch_add(1);
  if (const ForkHandler child = handlers.child.load()) child();
}

}  // namespace

bool registerForkHandlers(ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept {
  bool expected = false;
  if (!handlers.registered.compare_exchange_strong(expected, true)) return true;
  handlers.prepare.store(prepare);
  handlers.parent.store(parent);
  handlers.child.store(child);
  // Registered against this library's image, so unloading it takes the handlers away too.
  if (pthread_atfork(runPrepare, runParent, runChild) == 0) return true;
  handlers.prepare.store(nullptr);
  handlers.parent.store(nullptr);
  handlers.child.store(nullptr);
  handlers.registered.store(false);
  return false;
}

uint32_t forkGeneration() noexcept { return handlers.generation.load(); }

void resetCriticalSectionInChild(CriticalSection* section) noexcept {
  // A section never made has nothing to reset; one half-made at the fork is finished here.
  std::atomic_ref<int32_t> state(section->state);
  if (state.load() == 0) return;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(section->storage), &attributes);
  pthread_mutexattr_destroy(&attributes);
  state.store(STATE_READY);
}

void resetConditionVariableInChild(ConditionVariable* condition) noexcept {
  std::atomic_ref<int32_t> state(condition->state);
  if (state.load() == 0) return;
  pthread_cond_init(reinterpret_cast<pthread_cond_t*>(condition->storage), nullptr);
  state.store(STATE_READY);
}

}  // namespace qv::platform

#endif  // _WIN32
