// The session module's start-up and shutdown hook: it starts and stops the session cache and the
// TCP layer. The pre-shutdown wait for the driver-bind thread keeps
// shutdown from tearing the kernel down under a bind that is still running.
#include "core/kernel/kernel.h"
#include "core/sync/sync.h"
#include "sessions/session_cache.h"
#include "streams/net.h"

namespace qv {

namespace {

// Set by the init action (on the bind thread); read by the shutdown actions after they have
// waited for that thread.
bool tcpStarted = false;
bool cacheStarted = false;

}  // namespace

int32_t sessionManagementFunction(int32_t action) noexcept {
  switch (action) {
    case MANAGEMENT_ACTION_INIT: {
      int32_t status = initScoreboard(getScoreboardInfoStorage());
      if (statusError(status)) return status;
      cacheStarted = true;
      status = netInitTCP();
      if (statusError(status)) return status;
      tcpStarted = true;
      return krnlIsExiting() ? QUIL_ERROR_PERMISSION : QUIL_OK;
    }
    case MANAGEMENT_ACTION_PRE_SHUTDOWN:
      if (krnlWaitSemaphore(SEMAPHORE_DRIVERBIND) != TRUE_WORD) return QUIL_ERROR_PERMISSION;
      // Wakes every thread blocked on a pooled socket before the objects go.
      if (tcpStarted) netSignalShutdown();
      return QUIL_OK;
    case MANAGEMENT_ACTION_SHUTDOWN:
      if (tcpStarted) netEndTCP();
      tcpStarted = false;
      if (cacheStarted) {
        cacheStarted = false;
        return endScoreboard(getScoreboardInfoStorage());
      }
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
