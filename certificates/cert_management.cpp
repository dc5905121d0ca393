// The certificate module's start-up hook.
#include "core/kernel/kernel.h"

namespace qv {

// Pre-init checks the module's extension definition tables; they arrive with the certificate
// subsystem, so there is nothing to check yet.
int32_t certManagementFunction(int32_t action) noexcept {
  if (action != MANAGEMENT_ACTION_PRE_INIT) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

}  // namespace qv
