// The session module's start-up and shutdown hook. The TCP layer and the session cache arrive
// with their subsystems; the pre-shutdown wait for the driver-bind thread is already needed, so
// that shutdown never tears the kernel down under a bind that is still running.
#include "core/kernel/kernel.h"
#include "core/sync/sync.h"

namespace qv {

int32_t sessionManagementFunction(int32_t action) noexcept {
  switch (action) {
    case MANAGEMENT_ACTION_INIT:
      return krnlIsExiting() ? QUIL_ERROR_PERMISSION : QUIL_OK;
    case MANAGEMENT_ACTION_PRE_SHUTDOWN:
      if (krnlWaitSemaphore(SEMAPHORE_DRIVERBIND) != TRUE_WORD) return QUIL_ERROR_PERMISSION;
      return QUIL_OK;
    case MANAGEMENT_ACTION_SHUTDOWN:
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
