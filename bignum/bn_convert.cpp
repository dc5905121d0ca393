// Big-endian byte strings to numbers and back.
#include <cstring>

#include "bignum/bn_internal.h"

namespace qv {

namespace {

// 520 bytes fill 130 words, so the longest import still fits a standard number of 132 words.
constexpr int32_t MAX_IMPORT_BYTES = 520;
constexpr int32_t MAX_EXPORT_BYTES = 512;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word loads below swap bytes");

// One four-byte access each, byte-swapped.
[[nodiscard]] inline uint32_t loadBigEndian32(const uint8_t* p) noexcept {
  // The bytes may start at any address, so memcpy avoids a misaligned word read.
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof(v));
  return __builtin_bswap32(v);
}

inline void storeBigEndian32(uint8_t* p, uint32_t v) noexcept {
  const uint32_t swapped = __builtin_bswap32(v);
  std::memcpy(p, &swapped, sizeof(swapped));
}

}  // namespace

Bignum* BN_bin2bn(const uint8_t* data, int32_t length, Bignum* a) noexcept {
  if (!sanityCheckBignum(a) || bnIsStatic(a) || length < 0 || length > MAX_IMPORT_BYTES ||
      (data == nullptr && length > 0))
    return nullptr;
  // Rounds up: 6 bytes need 2 words.
  const int32_t words = (length + 3) / 4;
  if (words > getBNMaxSize(a)) return nullptr;
  BN_clear(a);
  uint32_t* w = bnW(a);
  // Four bytes per word from the end; the leading length mod 4 bytes make the top word.
  const int32_t full = length / 4;
  const uint8_t* end = data + length;
  // With 6 bytes, w[0] takes data[2..5] and the lead loop packs data[0..1] into w[1].
  for (int32_t k = 0; k < full; k++) w[k] = loadBigEndian32(end - 4 * (k + 1));
  uint32_t lead = 0;
  for (int32_t i = 0; i < length % 4; i++) lead = (lead << 8) | data[i];
  if (full < words) w[full] = lead;
  a->top = words;
  // Leading zero bytes can leave zero words below top, hence the normalising.
  return BN_normalise(a) == TRUE_WORD ? a : nullptr;
}

// The sign is not written, and the buffer's size is not checked: the caller provides room for the
// full length.
int32_t BN_bn2bin(const Bignum* a, uint8_t* buffer) noexcept {
  if (!sanityCheckBignum(a) || buffer == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t bits = BN_num_bits(a);
  if (bits < 0) return QUIL_ERROR_INTERNAL;
  // Zero has no bits, so it writes nothing and returns 0.
  const int32_t length = (bits + 7) / 8;
  if (length > MAX_EXPORT_BYTES) return QUIL_ERROR_INTERNAL;
  const uint32_t* w = bnW(a);
  const int32_t full = length / 4, rest = length % 4;
  uint8_t* end = buffer + length;
  for (int32_t k = 0; k < full; k++) storeBigEndian32(end - 4 * (k + 1), w[k]);
  for (int32_t i = 0; i < rest; i++) {
    // For length 6, rest is 2: buffer[0] gets bits 8 to 15 of w[1], buffer[1] its low byte.
    buffer[i] = static_cast<uint8_t>(w[full] >> (8 * (rest - 1 - i)));
  }
  return length;
}

}  // namespace qv
