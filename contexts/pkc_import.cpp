// Big-endian byte strings to key numbers and back, with the length, range and key-size checks
// every reader of key material relies on.
#include <cstring>

#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

// Short values each kind refuses, in bytes.
[[nodiscard]] bool tooShortForKind(int32_t byteLength, int32_t checkKind) noexcept {
  // Only a band just below the accepted size counts as too short. For the PKC kind, 1000 bits make
  // 125 bytes and are refused, while 1001 bits make 126 and pass. A value of 62 bytes or less is
  // not caught here and is left to the minBytes check.
  switch (checkKind) {
    case KEYSIZE_CHECK_PKC:
      return byteLength >= 63 && byteLength <= 125;
    case KEYSIZE_CHECK_ECC:
      return byteLength >= 15 && byteLength <= 29;
    default:
      return false;
  }
}

[[nodiscard]] bool validImportArguments(const Bignum* target, const void* data, int32_t length,
                                        int32_t minBytes, int32_t maxBytes, const Bignum* bound,
                                        int32_t checkKind) noexcept {
  // These are the caller's mistakes, not faults in the data. A length of 0 or 600 passes here and
  // is refused by convertChecked as bad data.
  if (!sanityCheckBignum(target) || length < 0 || length > MAX_INTLENGTH_SHORT ||
      (data == nullptr && length > 0) || minBytes < 1 || minBytes > maxBytes) {
    return false;
  }
  // The long kind raises the ceiling to 520 bytes. Other kinds stop at 512 and must be 0, 1 or 2;
  // 3 is unassigned and needs its own test because it lies below KEYSIZE_CHECK_LONG.
  if (checkKind == KEYSIZE_CHECK_LONG ? maxBytes > MAX_PKCSIZE_LONG
                                      : (maxBytes > MAX_PKCSIZE || checkKind < 0 ||
                                         checkKind == 3 || checkKind > KEYSIZE_CHECK_LONG)) {
    return false;
  }
  return bound == nullptr || sanityCheckBignum(bound);
}

[[nodiscard]] int32_t convertChecked(Bignum* target, const uint8_t* data, int32_t length,
                                     int32_t minBytes, int32_t maxBytes, const Bignum* bound,
                                     int32_t checkKind) noexcept {
  const int32_t maxLength = checkKind == KEYSIZE_CHECK_LONG ? MAX_PKCSIZE_LONG : MAX_PKCSIZE;
  // The raw length includes leading zero bytes, so a 512-byte value with a zero byte in front is
  // refused unless the long kind is used.
  if (length < 1 || length > maxLength) return QUIL_ERROR_BADDATA;
  if (BN_bin2bn(data, length, target) == nullptr) return QUIL_ERROR_INTERNAL;
  if (BN_cmp_word(target, 1) <= 0) return QUIL_ERROR_BADDATA;
  const int32_t bits = BN_num_bits(target);
  if (bits <= 0) return QUIL_ERROR_INTERNAL;
  // Tested before the minimum, so that a key in the short band is reported as QUIL_ERROR_NOSECURE
  // and not as bad data.
  if (tooShortForKind((bits + 7) / 8, checkKind)) return QUIL_ERROR_NOSECURE;
  // The minimum is in whole bytes of bits: with minBytes 128, a 1023-bit value fails although it
  // fills 128 bytes. A minBytes of 1 sets no such limit, which lets small values such as 3
  // through.
  if (bits < 8 * minBytes && minBytes > 1) return QUIL_ERROR_BADDATA;
  if (bits > 8 * maxBytes) return QUIL_ERROR_BADDATA;
  if (bound != nullptr && BN_ucmp(target, bound) >= 0) return QUIL_ERROR_BADDATA;
  return QUIL_OK;
}

}  // namespace

int32_t importBignum(Bignum* target, const void* data, int32_t length, int32_t minBytes,
                     int32_t maxBytes, const Bignum* bound, int32_t checkKind) noexcept {
  if (!validImportArguments(target, data, length, minBytes, maxBytes, bound, checkKind)) {
    // The target may itself be the invalid argument, so it is cleared only if it passes the check
    // again.
    if (sanityCheckBignum(target)) BN_clear(target);
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = convertChecked(target, static_cast<const uint8_t*>(data), length,
                                        minBytes, maxBytes, bound, checkKind);
  // The number is already loaded when the range checks run, so a refused value has to be removed.
  if (statusError(status)) BN_clear(target);
  return status;
}

int32_t exportBignum(void* buffer, int32_t bufferSize, int32_t* length,
                     const Bignum* number) noexcept {
  if (buffer == nullptr || length == nullptr || bufferSize < 16 ||
      bufferSize > MAX_INTLENGTH_SHORT || !sanityCheckBignum(number)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The minimum buffer size of 16 makes this clearing possible. From here on a failure leaves
  // *length at 0.
  std::memset(buffer, 0, 16);
  *length = 0;
  const int32_t bits = BN_num_bits(number);
  const int32_t byteLength = (bits + 7) / 8;
  // Zero has no bits and is refused, so a successful export is at least one byte long.
  if (bits <= 0 || byteLength > MAX_PKCSIZE) return QUIL_ERROR_INTERNAL;
  // BN_bn2bin takes no buffer size, so this test must come before it.
  if (byteLength > bufferSize) return QUIL_ERROR_OVERFLOW;
  const int32_t written = BN_bn2bin(number, static_cast<uint8_t*>(buffer));
  if (written != byteLength) return QUIL_ERROR_INTERNAL;
  *length = written;
  return QUIL_OK;
}

bool verifyBignumImport(const Bignum* number, const void* data, int32_t length) noexcept {
  if (!sanityCheckBignum(number) || data == nullptr || length < 1 ||
      length > MAX_INTLENGTH_SHORT) {
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  const int32_t wordCount = (length + 3) / 4;
  int32_t position = 0;
  int32_t used = 0;  // words of the number matched so far, from the most significant
  bool leading = true;
  for (int32_t word = wordCount - 1; word >= 0; word--) {
    // The first word takes the odd bytes so that the rest fall on 4-byte boundaries: 5 bytes are
    // read as 1 and then 4, and 8 bytes as 4 and 4.
    const int32_t take = word == wordCount - 1 ? (length - 1) % 4 + 1 : 4;
    uint32_t value = 0;
    for (int32_t i = 0; i < take; i++) value = (value << 8) | bytes[position++];
    if (leading && value == 0) continue;  // leading zero bytes make no words
    if (leading) {
      // The first non-zero word must be the number's top word. For the bytes 00 01 02 03 04, word
      // 1 is zero and skipped, word 0 is 0x01020304, and top must be 1. Later indexes are then
      // below top.
      if (word + 1 != number->top) return false;
      leading = false;
    }
    if (number->words[word] != value) return false;
    used++;
  }
  // For data that is all zeros no word is matched, so the result is true only if the number has no
  // words in use either.
  return position == length && used == number->top;
}

}  // namespace qv
