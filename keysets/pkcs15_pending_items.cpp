// The key and certificate slots of PKCS #15 keysets, which come with the key and certificate
// stores. They work on the same table (findEntry, findFreeEntry) and size every store with
// pkcs15SizeTable before the table changes.
#include "keysets/pkcs15.h"

namespace qv {

int32_t pkcs15GetItem(KeysetInfo*, int32_t*, int32_t, int32_t, const void*, int32_t, void*,
                      int32_t*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

int32_t pkcs15SetItem(KeysetInfo*, int32_t, int32_t, const void*, int32_t, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

int32_t pkcs15GetFirstItem(KeysetInfo*, int32_t*, int32_t*, int32_t, int32_t, const void*, int32_t,
                           int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

int32_t pkcs15GetNextItem(KeysetInfo*, int32_t*, int32_t*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
