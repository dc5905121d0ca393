// The big-number forms of the TLS, OpenPGP and SSH integers: bytes read and checked as for the
// byte-string forms, then imported; big numbers exported, then written the same way.
#include <openssl/crypto.h>

#include "bignum/bignum.h"
#include "contexts/pkc_numbers.h"
#include "encodings/wire_integer.h"

namespace qv {
namespace {

[[nodiscard]] int32_t readBignumValue(Stream* stream, Bignum* bignum, int32_t minLength,
                                      int32_t maxLength, const Bignum* upperBound, int32_t format,
                                      int32_t checkKind) noexcept {
  if (bignum == nullptr) return sSetError(stream, QUIL_ERROR_INTERNAL);
  uint8_t buffer[MAX_INTEGER_SIZE];
  int32_t length = 0;
  int32_t status =
      readIntegerValue(stream, buffer, &length, minLength, maxLength, format, checkKind);
  if (statusOK(status)) {
    status = importBignum(bignum, buffer, length, minLength, maxLength, upperBound, checkKind);
    // A too-short key is reported to the caller, not latched (the readers' convention).
    if (statusError(status) && status != QUIL_ERROR_NOSECURE) status = sSetError(stream, status);
  }
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return status;
}

// Bit bounds of the OpenPGP form as byte bounds, rounded up.
[[nodiscard]] int32_t readBignumBits(Stream* stream, Bignum* bignum, int32_t minBits,
                                     int32_t maxBits, const Bignum* upperBound,
                                     int32_t checkKind) noexcept {
  if (minBits < 1 || minBits > 0x7FFFFFF8 || maxBits < 1 || maxBits > 0x7FFFFFF8) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  return readBignumValue(stream, bignum, (minBits + 7) / 8, (maxBits + 7) / 8, upperBound,
                         INTEGER_FORMAT_16UBITS, checkKind);
}

[[nodiscard]] int32_t writeBignumValue(Stream* stream, const Bignum* bignum,
                                       int32_t format) noexcept {
  if (bignum == nullptr) return sSetError(stream, QUIL_ERROR_INTERNAL);
  uint8_t buffer[MAX_INTEGER_SIZE];
  int32_t length = 0;
  int32_t status = exportBignum(buffer, MAX_INTEGER_SIZE, &length, bignum);
  if (statusError(status) || length <= 0) {
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  if (format == INTEGER_FORMAT_16UBITS) {
    // RFC 4880 3.2: the count is the exact bit length of the number.
    const int32_t bits = BN_num_bits(bignum);
    if (bits <= 0 || bits > 0xFFFF || (bits + 7) / 8 != length) {
      status = sSetError(stream, QUIL_ERROR_INTERNAL);
    } else {
      status = writeUint16(stream, bits);
      if (statusOK(status)) status = swrite(stream, buffer, length);
    }
  } else {
    status = writeIntegerValue(stream, buffer, length, format);
  }
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return status;
}

}  // namespace

int32_t readBignumInteger16U(Stream* stream, Bignum* bignum, int32_t minLength, int32_t maxLength,
                             const Bignum* upperBound) noexcept {
  return readBignumValue(stream, bignum, minLength, maxLength, upperBound, INTEGER_FORMAT_16U,
                         KEYSIZE_CHECK_NONE);
}

int32_t readBignumInteger32(Stream* stream, Bignum* bignum, int32_t minLength, int32_t maxLength,
                            const Bignum* upperBound) noexcept {
  return readBignumValue(stream, bignum, minLength, maxLength, upperBound, INTEGER_FORMAT_32,
                         KEYSIZE_CHECK_NONE);
}

int32_t readBignumInteger16Ubits(Stream* stream, Bignum* bignum, int32_t minBits, int32_t maxBits,
                                 const Bignum* upperBound) noexcept {
  return readBignumBits(stream, bignum, minBits, maxBits, upperBound, KEYSIZE_CHECK_NONE);
}

int32_t readBignumInteger16UChecked(Stream* stream, Bignum* bignum, int32_t minLength,
                                    int32_t maxLength) noexcept {
  return readBignumValue(stream, bignum, minLength, maxLength, nullptr, INTEGER_FORMAT_16U,
                         KEYSIZE_CHECK_PKC);
}

int32_t readBignumInteger32Checked(Stream* stream, Bignum* bignum, int32_t minLength,
                                   int32_t maxLength) noexcept {
  return readBignumValue(stream, bignum, minLength, maxLength, nullptr, INTEGER_FORMAT_32,
                         KEYSIZE_CHECK_PKC);
}

int32_t readBignumInteger16UbitsChecked(Stream* stream, Bignum* bignum, int32_t minBits,
                                        int32_t maxBits) noexcept {
  return readBignumBits(stream, bignum, minBits, maxBits, nullptr, KEYSIZE_CHECK_PKC);
}

int32_t writeBignumInteger16U(Stream* stream, const Bignum* bignum) noexcept {
  return writeBignumValue(stream, bignum, INTEGER_FORMAT_16U);
}

int32_t writeBignumInteger16Ubits(Stream* stream, const Bignum* bignum) noexcept {
  return writeBignumValue(stream, bignum, INTEGER_FORMAT_16UBITS);
}

int32_t writeBignumInteger32(Stream* stream, const Bignum* bignum) noexcept {
  return writeBignumValue(stream, bignum, INTEGER_FORMAT_32);
}

int32_t sizeofBignumInteger32(const Bignum* bignum) noexcept {
  if (bignum == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t bits = BN_num_bits(bignum);
  if (bits <= 0 || bits > MAX_INTEGER_SIZE * 8) return QUIL_ERROR_INTERNAL;
  // RFC 4251 section 5: a set top bit takes a zero byte in front.
  return UINT32_SIZE + (bits + 7) / 8 + (bits % 8 == 0 ? 1 : 0);
}

}  // namespace qv
