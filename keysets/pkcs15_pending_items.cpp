// The certificate enumeration slots of PKCS #15 keysets, which come with the certificate stores.
#include "keysets/pkcs15.h"

namespace qv {

int32_t pkcs15GetFirstItem(KeysetInfo*, int32_t*, int32_t*, int32_t, int32_t, const void*, int32_t,
                           int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

int32_t pkcs15GetNextItem(KeysetInfo*, int32_t*, int32_t*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
