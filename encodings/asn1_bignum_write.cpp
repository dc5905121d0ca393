// A big number as a DER INTEGER (X.690 8.3.2).
#include <openssl/crypto.h>

#include "bignum/bignum.h"
#include "contexts/pkc_numbers.h"
#include "encodings/asn1_internal.h"

namespace qv {

int32_t writeBignumTag(Stream* stream, const Bignum* bignum, int32_t tag) noexcept {
  if (!isValidTagArgument(tag, false) || !sanityCheckBignum(bignum) || BN_is_zero(bignum)) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  // A sizing pass needs only the length, so the value never leaves the number.
  if (sIsNullStream(stream) == TRUE_WORD) {
    const int32_t size = sizeofObject(signedBignumSize(bignum));
    if (size <= 0) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
    return sSkip(stream, size, MAX_INTLENGTH_SHORT);
  }
  uint8_t buffer[MAX_BIGNUM_CONTENT];
  int32_t length = 0;
  int32_t status = exportBignum(buffer, sizeof(buffer), &length, bignum);
  status = statusOK(status) ? writeInteger(stream, buffer, length, tag)
                            : asn1Fault(stream, QUIL_ERROR_INTERNAL);
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return status;
}

}  // namespace qv
