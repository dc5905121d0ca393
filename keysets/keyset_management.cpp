// The keyset module's start-up and shutdown hook: the database driver manager, when there is
// one, and the init levels that shutdown undoes.
#include "keysets/keyset.h"

namespace qv {
namespace {

int32_t initLevel = 0;  // only start-up and shutdown touch it, under the init lock

}  // namespace

int32_t keysetManagementFunction(int32_t action) noexcept {
  switch (action) {
    case MANAGEMENT_ACTION_INIT: {
      // Without a driver manager only the database keysets are missing.
      const int32_t status = dbxInitODBC();
      if (statusError(status) && status != QUIL_ERROR_NOTAVAIL) return status;
      initLevel = 1;
      if (krnlIsExiting()) return QUIL_ERROR_PERMISSION;
      initLevel = 2;
      return QUIL_OK;
    }
    case MANAGEMENT_ACTION_SHUTDOWN:
      if (initLevel > 0) dbxEndODBC();
      initLevel = 0;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
