// The certificate module's start-up hook.
#include "certificates/attributes.h"
#include "core/kernel/kernel.h"

namespace qv {

// Pre-init refuses to go on with definition tables that don't check out, then sets up the
// attribute list's static placeholder items. Until the tables are built there is nothing to check.
int32_t certManagementFunction(int32_t action) noexcept {
  if (action != MANAGEMENT_ACTION_PRE_INIT) return QUIL_ERROR_INTERNAL;
  int32_t entries = 0;
  const bool tablesBuilt = getAttributeInfo(ATTRIBUTE_TABLE_EXTENSIONS, &entries) != nullptr;
  if (tablesBuilt && !sanityCheckExtensionTables()) return QUIL_ERROR_INTERNAL;
  initAttributes();
  return QUIL_OK;
}

}  // namespace qv
