// Big-endian byte strings to numbers and back.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

constexpr int32_t MAX_IMPORT_BYTES = 520;
constexpr int32_t MAX_EXPORT_BYTES = 512;

}  // namespace

Bignum* BN_bin2bn(const uint8_t* data, int32_t length, Bignum* a) noexcept {
  if (!sanityCheckBignum(a) || bnIsStatic(a) || length < 0 || length > MAX_IMPORT_BYTES ||
      (data == nullptr && length > 0))
    return nullptr;
  const int32_t words = (length + 3) / 4;
  if (words > getBNMaxSize(a)) return nullptr;
  BN_clear(a);
  uint32_t* w = bnW(a);
  // The first word takes (length - 1) mod 4 + 1 bytes, every later one four.
  for (int32_t i = 0; i < length; i++) {
    const int32_t fromEnd = length - 1 - i;
    w[fromEnd / 4] |= static_cast<uint32_t>(data[i]) << (8 * (fromEnd % 4));
  }
  a->top = words;
  return BN_normalise(a) == TRUE_WORD ? a : nullptr;
}

int32_t BN_bn2bin(const Bignum* a, uint8_t* buffer) noexcept {
  if (!sanityCheckBignum(a) || buffer == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t bits = BN_num_bits(a);
  if (bits < 0) return QUIL_ERROR_INTERNAL;
  const int32_t length = (bits + 7) / 8;
  if (length > MAX_EXPORT_BYTES) return QUIL_ERROR_INTERNAL;
  const uint32_t* w = bnW(a);
  for (int32_t i = 0; i < length; i++) {
    const int32_t fromEnd = length - 1 - i;
    buffer[i] = static_cast<uint8_t>(w[fromEnd / 4] >> (8 * (fromEnd % 4)));
  }
  return length;
}

}  // namespace qv
