// The probes' first way, without a system call: memory between the current frame and the top
// of the calling thread's stack holds the frames of the calls now running, so it is mapped,
// readable and writable. Most small probes (value slots, message records, output pointers) are
// of such locals.
//
// A thread running on another stack (a signal stack, a fibre, a sanitizer's fake frames) finds
// its frame outside the bounds and goes on to the other ways.
#include <pthread.h>

#include <cstdint>

#include "platform/pointer_probe_ways.h"

namespace qv::platform::probe {

namespace {

struct StackBounds {
  uintptr_t low;
  uintptr_t high;  // one past the top
  bool looked;
};

thread_local StackBounds threadStack{0, 0, false};

void lookUpStack(StackBounds* bounds) noexcept {
  bounds->looked = true;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low != nullptr) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(low);
    if (base + size > base) {
      bounds->low = base;
      bounds->high = base + size;
    }
  }
  (void)pthread_attr_destroy(&attributes);
}

}  // namespace

Verdict probeLiveStack(uintptr_t first, uintptr_t last) noexcept {
  if (!wayEnabled(WAY_STACK)) return Verdict::undecided;
  StackBounds& bounds = threadStack;
  if (!bounds.looked) lookUpStack(&bounds);
  // Everything from this frame up is in use by this call and its callers.
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const bool onStack = frame >= bounds.low && frame < bounds.high;
  return (onStack && first >= frame && last < bounds.high) ? Verdict::valid : Verdict::undecided;
}

}  // namespace qv::platform::probe
