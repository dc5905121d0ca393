// The kernel's own start and stop, with the init lock that serialises them against each other
// and against object creation, and the library load and unload actions.
#include "core/kernel/acl.h"
#include "core/memory/secure_memory.h"
#include "core/services/services.h"
#include "core/sync/sync.h"
#include "platform/platform.h"

namespace qv {
namespace {

// 2024-09-16 00:00:00 UTC: a clock at or before this can't be trusted for anything.
inline constexpr int64_t MIN_STARTUP_TIME = 1726444800;

using KernelPartInit = int32_t (*)() noexcept;
using KernelPartEnd = void (*)() noexcept;

// Kernel parts in start order; they stop in the same order.
constexpr KernelPartInit kernelPartInits[] = {
    initAllocation,      initAttributeACL, initCertMgmtACL, initInternalMsgs,
    initKeymgmtACL,      initMechanismACL, initMessageACL,  initObjects,
    initObjectAltAccess, initSemaphores,   initSendMessage,
};
// endSemaphores takes both levels and returns the new shutdown level, so it can't sit in this
// table; krnlCompleteShutdown calls it, then endSendMessage, after these.
constexpr KernelPartEnd kernelPartEndsBeforeSemaphores[] = {
    endAllocation,   endAttributeACL, endCertMgmtACL, endInternalMsgs,    endKeymgmtACL,
    endMechanismACL, endMessageACL,   endObjects,     endObjectAltAccess,
};

// Runs when the library is loaded, whatever the order of static initialisation.
const bool libraryHooksRegistered = [] {
  platform::registerLibraryHooks(preInit, postShutdown);
  return true;
}();

}  // namespace

void preInit() noexcept {
  initBuiltinStorage();
  initLockCreate();
}

void postShutdown() noexcept {
  (void)libraryHooksRegistered;
  // Entering and leaving waits for a start or stop in another thread to let go before the storage
  // goes away.
  initLockEnter();
  initLockExit();
  destroyBuiltinStorage();
}

// On QUIL_OK the init lock stays held, so the same thread must go on to krnlCompleteInit or
// krnlCompleteShutdown; each error return releases it.
int32_t krnlBeginInit() noexcept {
  KernelData* krnlData = getKrnlData();
  initLockEnter();
  // A second starter waits at the lock until the first has finished, then gets QUIL_ERROR_INITED
  // here.
  if (krnlData->initLevel.load() > INIT_LEVEL_NONE) {
    initLockExit();
    return QUIL_ERROR_INITED;
  }
  if (getTime() <= MIN_STARTUP_TIME) {
    initLockExit();
    return QUIL_ERROR_INTERNAL;
  }
  // The clear leaves the shutdown level alone, so after an earlier stop it must be reset
  // separately or krnlIsExiting would stay true.
  clearKernelData();
  krnlData->shutdownLevel.store(SHUTDOWN_LEVEL_NONE);
  for (const KernelPartInit init : kernelPartInits) {
    if (statusError(init())) {
      initLockExit();
      return QUIL_ERROR_INTERNAL;
    }
  }
  krnlData->initLevel.store(INIT_LEVEL_KRNL);
  return QUIL_OK;
}

void krnlCompleteInit() noexcept {
  getKrnlData()->initLevel.store(INIT_LEVEL_FULL);
  initLockExit();
}

// Needs a completed start. On success the init lock stays held until krnlCompleteShutdown, and
// krnlIsExiting is already true for other threads.
int32_t krnlBeginShutdown() noexcept {
  KernelData* krnlData = getKrnlData();
  initLockEnter();
  if (krnlData->initLevel.load() != INIT_LEVEL_FULL) {
    initLockExit();
    return QUIL_ERROR_INTERNAL;
  }
  krnlData->initLevel.store(INIT_LEVEL_KRNL);
  krnlData->shutdownLevel.store(SHUTDOWN_LEVEL_THREADS);
  return QUIL_OK;
}

int32_t krnlCompleteShutdown() noexcept {
  KernelData* krnlData = getKrnlData();
  const int32_t initLevel = krnlData->initLevel.load();
  const int32_t shutdownLevel = krnlData->shutdownLevel.load();
  // INIT_LEVEL_KRNL with SHUTDOWN_LEVEL_NONE is what krnlBeginInit leaves, so a start given up
  // before krnlCompleteInit can be undone here.
  const bool stopping =
      (initLevel == INIT_LEVEL_KRNL &&
       (shutdownLevel == SHUTDOWN_LEVEL_NONE || shutdownLevel == SHUTDOWN_LEVEL_MESSAGES)) ||
      (initLevel == INIT_LEVEL_FULL && shutdownLevel >= SHUTDOWN_LEVEL_MESSAGES);
  if (!stopping) return QUIL_ERROR_INTERNAL;
  for (const KernelPartEnd end : kernelPartEndsBeforeSemaphores) end();
  krnlData->shutdownLevel.store(endSemaphores(initLevel, shutdownLevel));
  endSendMessage();
  if (krnlData->shutdownLevel.load() <= SHUTDOWN_LEVEL_MESSAGES) return QUIL_ERROR_INTERNAL;
  clearKernelData();
  // This level outlives the clear, so krnlIsExiting answers true until the next krnlBeginInit.
  krnlData->shutdownLevel.store(SHUTDOWN_LEVEL_ALL);
  initLockExit();
  return QUIL_OK;
}

bool krnlIsExiting() noexcept { return getKrnlData()->shutdownLevel.load() != SHUTDOWN_LEVEL_NONE; }

// Both getters read without the init lock, so the level may have moved on by the time the caller
// acts on it.
int32_t krnlGetInitLevel() noexcept { return getKrnlData()->initLevel.load(); }
int32_t krnlGetShutdownLevel() noexcept { return getKrnlData()->shutdownLevel.load(); }

}  // namespace qv
