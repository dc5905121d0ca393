// Stands in for the keyset constructor until the keyset object is built.
#include "keysets/keysets.h"

#include "core/common.h"

namespace qv {

int32_t createKeyset(CreateObjectInfo*, const void*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
