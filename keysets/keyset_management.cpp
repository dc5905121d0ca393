// The keyset module's start-up and shutdown hook. Binding the database driver manager comes with
// the database keysets; until then init only honours a shutdown that has begun meanwhile.
#include "core/kernel/kernel.h"

namespace qv {

int32_t keysetManagementFunction(int32_t action) noexcept {
  switch (action) {
    case MANAGEMENT_ACTION_INIT:
      return krnlIsExiting() ? QUIL_ERROR_PERMISSION : QUIL_OK;
    case MANAGEMENT_ACTION_SHUTDOWN:
      return QUIL_OK;  // no driver manager was bound
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
