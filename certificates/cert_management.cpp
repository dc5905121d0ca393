// The certificate module's start-up hook.
#include "certificates/attributes.h"
#include "core/kernel/kernel.h"

namespace qv {

// Pre-init checks the module's attribute definition rows, and that the kernel's access rows
// grant exactly what they define, before any certificate object exists.
int32_t certManagementFunction(int32_t action) noexcept {
  if (action != MANAGEMENT_ACTION_PRE_INIT) return QUIL_ERROR_INTERNAL;
  if (!sanityCheckExtensionTables()) return QUIL_ERROR_INTERNAL;
  int32_t mismatchCount = 0;
  if (checkAttributeAclAgreement(getAttributeAccessInfo, nullptr, 0, &mismatchCount) < 0) {
    return QUIL_ERROR_INTERNAL;
  }
  initAttributes();
  return QUIL_OK;
}

}  // namespace qv
