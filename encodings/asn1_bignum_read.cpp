// INTEGERs into big numbers (X.690 8.3), with the length, range and short-key checks of the
// import, and the in-place comparison that key readers use to confirm a loaded key.
#include <openssl/crypto.h>

#include "bignum/bignum.h"
#include "contexts/pkc_numbers.h"
#include "encodings/asn1_internal.h"

namespace qv {

namespace {

[[nodiscard]] bool validBignumBounds(const Bignum* bignum, int32_t minLength,
                                     int32_t maxLength) noexcept {
  return sanityCheckBignum(bignum) && minLength > 0 && minLength <= maxLength &&
         maxLength <= MAX_BIGNUM_CONTENT;
}

[[nodiscard]] int32_t readBignumValue(Stream* stream, Bignum* bignum, int32_t minLength,
                                      int32_t maxLength, const Bignum* upperBound, int32_t tag,
                                      int32_t checkKind) noexcept {
  if (sanityCheckBignum(bignum)) BN_clear(bignum);
  if (!validBignumBounds(bignum, minLength, maxLength)) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t length = readIntegerHeader(stream, tag);
  if (statusError(length)) return length;
  // An empty or all-zero INTEGER is the value zero, which no length check applies to.
  if (length == 0) return QUIL_OK;
  if (length > MAX_BIGNUM_CONTENT) return asn1Fault(stream, QUIL_ERROR_OVERFLOW);
  uint8_t buffer[MAX_BIGNUM_CONTENT];
  int32_t status = sread(stream, buffer, length);
  if (statusOK(status)) {
    status = importBignum(bignum, buffer, length, minLength, maxLength, upperBound, checkKind);
    // A too-short key is the caller's to report or skip, so it isn't latched.
    if (statusError(status) && status != QUIL_ERROR_NOSECURE) status = asn1Fault(stream, status);
  }
  if (statusOK(status) && !verifyBignumImport(bignum, buffer, length)) {
    BN_clear(bignum);
    status = asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return status;
}

}  // namespace

int32_t readBignumTag(Stream* stream, Bignum* bignum, int32_t minLength, int32_t maxLength,
                      const Bignum* upperBound, int32_t tag) noexcept {
  return readBignumValue(stream, bignum, minLength, maxLength, upperBound, tag,
                         KEYSIZE_CHECK_NONE);
}

int32_t readBignumChecked(Stream* stream, Bignum* bignum, int32_t minLength, int32_t maxLength,
                          const Bignum* upperBound) noexcept {
  return readBignumValue(stream, bignum, minLength, maxLength, upperBound, TAG_DEFAULT,
                         KEYSIZE_CHECK_PKC);
}

int32_t checkBignumRead(Stream* stream, const Bignum* bignum, int32_t minLength,
                        int32_t maxLength, const Bignum* upperBound, int32_t tag) noexcept {
  // The bounds belong to readBignumTag's argument list; the held value was checked when read.
  (void)minLength;
  (void)maxLength;
  (void)upperBound;
  if (!sanityCheckBignum(bignum)) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  const int32_t length = readIntegerHeader(stream, tag);
  if (statusError(length)) return length;
  if (length < 1 || length > MAX_INTLENGTH_SHORT) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  void* data = nullptr;
  int32_t status = sMemGetDataBlock(stream, &data, length);
  if (statusError(status)) return status;
  status = sSkip(stream, length, MAX_INTLENGTH_SHORT);
  if (statusError(status)) return status;
  // A different value is a comparison result, not a fault of the data.
  return verifyBignumImport(bignum, data, length) ? QUIL_OK : QUIL_ERROR_FAILED;
}

}  // namespace qv
