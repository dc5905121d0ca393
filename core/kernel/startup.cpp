// Library start-up and shutdown behind quilInit and quilEnd: the kernel, the self-tests and the
// modules' hooks, in a fixed order, with everything undone again when a step fails.
#include <iterator>

#include "core/kernel/acl.h"
#include "core/services/services.h"
#include "core/sync/sync.h"
#include "randomness/random.h"

namespace qv {
namespace {

// Module hooks per phase, each list ended by nullptr and run in order.
constexpr ManagementFunction preInitFunctions[] = {
    certManagementFunction, contextManagementFunction, deviceManagementFunction, nullptr};
constexpr ManagementFunction initFunctions[] = {userManagementFunction, nullptr};
constexpr ManagementFunction asyncInitFunctions[] = {
    keysetManagementFunction, deviceManagementFunction, sessionManagementFunction, nullptr};
constexpr ManagementFunction preShutdownFunctions[] = {sessionManagementFunction,
                                                       deviceManagementFunction, nullptr};
constexpr ManagementFunction shutdownFunctions[] = {
    keysetManagementFunction,  deviceManagementFunction, sessionManagementFunction,
    contextManagementFunction, nullptr};

// Control-flow checkpoints of the start-up path; only the full success path folds in all three.
inline constexpr int32_t CFI_START = 0x2B;
inline constexpr int32_t CFI_PREINIT_DONE = 0x11;
inline constexpr int32_t CFI_INIT_DONE = 0x07;
inline constexpr int32_t CFI_SELFTEST_DONE = 0x1D;

template <size_t N>
[[nodiscard]] int32_t dispatchManagementAction(const ManagementFunction (&table)[N],
                                               int32_t action) noexcept {
  const bool isInit = action == MANAGEMENT_ACTION_INIT;
  if (isInit && krnlIsExiting()) return QUIL_ERROR_PERMISSION;
  int32_t firstError = QUIL_OK;
  for (size_t i = 0; i < N && table[i] != nullptr; i++) {
    const int32_t status = table[i](action);
    if (statusError(status) && statusOK(firstError)) firstError = status;
    // A hook that returns a positive value is reported as a fault, not as success.
    if (status > 0 && statusOK(firstError)) firstError = QUIL_ERROR_INTERNAL;
    if (isInit && krnlIsExiting()) return QUIL_ERROR_PERMISSION;
  }
  return firstError;
}

// Body of the driver-bind thread; its result is dropped.
int32_t threadedBind(const ThreadParams* params) noexcept {
  (void)params;
  return dispatchManagementAction(asyncInitFunctions, MANAGEMENT_ACTION_INIT);
}

// Undoes a start-up that failed after the modules had started: their hooks, the objects, then
// the kernel.
void cleanupFailedInit() noexcept {
  (void)dispatchManagementAction(preShutdownFunctions, MANAGEMENT_ACTION_PRE_SHUTDOWN);
  (void)destroyObjects();
  (void)dispatchManagementAction(shutdownFunctions, MANAGEMENT_ACTION_SHUTDOWN);
  (void)krnlCompleteShutdown();
}

[[nodiscard]] int32_t runAsyncInit() noexcept {
  int32_t asyncInit = FALSE_WORD;
  (void)krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE), &asyncInit,
                        QUIL_ATTR_OPT_ASYNCINIT);
  if (asyncInit != FALSE_WORD &&
      krnlDispatchThread(threadedBind, nullptr, nullptr, 0, SEMAPHORE_DRIVERBIND) == QUIL_OK) {
    return QUIL_OK;
  }
  return dispatchManagementAction(asyncInitFunctions, MANAGEMENT_ACTION_INIT);
}

}  // namespace

int32_t initQuilvane() noexcept {
  installForkHandlers();  // once per process: a child of fork finds the library's locks free
  int32_t status = krnlBeginInit();
  if (statusError(status)) return status;
  if (testFunctionality() != QUIL_OK || initSysVars() != QUIL_OK) {
    (void)krnlCompleteShutdown();
    return QUIL_ERROR_FAILED;
  }
  int32_t controlFlow = CFI_START;
  status = dispatchManagementAction(preInitFunctions, MANAGEMENT_ACTION_PRE_INIT);
  if (statusError(status)) {
    (void)krnlCompleteShutdown();
    return status;
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_PREINIT_DONE, -1, -1);
  status = dispatchManagementAction(initFunctions, MANAGEMENT_ACTION_INIT);
  if (status == QUIL_OK) status = runAsyncInit();
  if (statusError(status)) {
    cleanupFailedInit();
    return status;
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_INIT_DONE, -1, -1);
  status = testKernel();
  if (statusError(status)) {
    cleanupFailedInit();
    return status;
  }
  if (status == QUIL_OK) controlFlow = cfiCheckSequence(controlFlow, CFI_SELFTEST_DONE, -1, -1);
  // Only the path through every step produces the expected value; anything else is a fault, and
  // the library isn't left running behind a failure status.
  if (controlFlow !=
      cfiCheckSequence(CFI_START, CFI_PREINIT_DONE, CFI_INIT_DONE, CFI_SELFTEST_DONE)) {
    cleanupFailedInit();
    return QUIL_ERROR_INTERNAL;
  }
  krnlCompleteInit();
  return QUIL_OK;
}

int32_t endQuilvane() noexcept {
  const int32_t beginStatus = krnlBeginShutdown();
  if (statusError(beginStatus)) return beginStatus;
  (void)dispatchManagementAction(preShutdownFunctions, MANAGEMENT_ACTION_PRE_SHUTDOWN);
  const int32_t status = destroyObjects();
  (void)dispatchManagementAction(shutdownFunctions, MANAGEMENT_ACTION_SHUTDOWN);
  const int32_t endStatus = krnlCompleteShutdown();
  return statusError(status) ? status : endStatus;
}

}  // namespace qv
