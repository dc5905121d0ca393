// The library's load and unload entry: constructor and destructor functions run by the loader
// (for a statically linked program, at start and exit).
#include <atomic>

#include "platform/platform.h"

namespace qv::platform {

namespace {

std::atomic<LibraryHook> loadHook{nullptr};
std::atomic<LibraryHook> unloadHook{nullptr};
std::atomic<bool> loaded{false};
std::atomic<bool> loadHookRan{false};

void runLoadHookOnce() noexcept {
  const LibraryHook hook = loadHook.load();
  if (hook != nullptr && !loadHookRan.exchange(true)) {
    hook();
  }
}

__attribute__((constructor)) void libraryAttach() {
  loaded.store(true);
  runLoadHookOnce();
}

__attribute__((destructor)) void libraryDetach() {
  const LibraryHook hook = unloadHook.load();
  if (hook != nullptr && loadHookRan.load()) {
    hook();
  }
}

}  // namespace

void registerLibraryHooks(LibraryHook onLoad, LibraryHook onUnload) noexcept {
  unloadHook.store(onUnload);
  loadHook.store(onLoad);
  if (loaded.load()) {
    runLoadHookOnce();
  }
}

bool libraryLoaded() noexcept { return loaded.load(); }

}  // namespace qv::platform
