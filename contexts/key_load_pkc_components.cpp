// The shape rules of the key-component records an application passes whole as
// QUIL_ATTR_CTX_KEY_COMPONENTS; the algorithm's key load checks the values themselves.
#include <iterator>

#include "contexts/key_read_internal.h"

namespace qv {

namespace {

constexpr int32_t MAX_BITS = MAX_PKCSIZE_BITS;
constexpr int32_t MAX_ECC_BITS = 576;
constexpr int32_t MIN_ECC_BITS = 120;

[[nodiscard]] bool bitsIn(int32_t bits, int32_t min, int32_t max) noexcept {
  return bits >= min && bits <= max;
}

// The last byte of a value stored from the start of its buffer.
[[nodiscard]] bool isOdd(const unsigned char* value, int32_t bits) noexcept {
  return bits > 0 && (value[(bits + 7) / 8 - 1] & 1) != 0;
}

[[nodiscard]] bool isShortModulus(int32_t bits) noexcept {
  const int32_t bytes = (bits + 7) / 8;
  return bytes >= 63 && bytes <= 125;
}

int32_t checkRsaComponents(const RsaKeyComponents& r) noexcept {
  if (r.isPublicKey != 0 && r.isPublicKey != 1) return QUIL_ARGERROR_STR1;
  const int32_t lengths[] = {r.dLen, r.pLen, r.qLen, r.uLen, r.e1Len, r.e2Len};
  for (const int32_t bits : lengths) {
    if (!bitsIn(bits, 0, MAX_BITS)) return QUIL_ARGERROR_STR1;
  }
  if (!bitsIn(r.nLen, 1, MAX_BITS) || !bitsIn(r.eLen, 1, MAX_BITS)) return QUIL_ARGERROR_STR1;
  if (isShortModulus(r.nLen)) return QUIL_ERROR_NOSECURE;
  if (!bitsIn(r.nLen, 1008, MAX_BITS) || !bitsIn(r.eLen, 8, 32) || !isOdd(r.n, r.nLen) ||
      !isOdd(r.e, r.eLen)) {
    return QUIL_ARGERROR_STR1;
  }
  if (r.isPublicKey == 1) return QUIL_OK;
  // The private values are bounded by value (d, p, q < n; e1, u < p; e2 < q), which the key load
  // checks: a valid key may have a short d or CRT value.
  if (r.pLen < 1 || r.qLen < 1 || r.pLen > r.nLen || r.qLen > r.nLen || !isOdd(r.p, r.pLen) ||
      !isOdd(r.q, r.qLen)) {
    return QUIL_ARGERROR_STR1;
  }
  if (r.dLen > r.nLen || (r.dLen == 0 && r.e1Len == 0)) return QUIL_ARGERROR_STR1;
  return QUIL_OK;
}

int32_t checkDlpComponents(const DlpKeyComponents& r) noexcept {
  if (r.isPublicKey != 0 && r.isPublicKey != 1) return QUIL_ARGERROR_STR1;
  if (!bitsIn(r.pLen, 1, MAX_BITS) || !bitsIn(r.qLen, 1, MAX_BITS) ||
      !bitsIn(r.gLen, 1, MAX_BITS) || !bitsIn(r.yLen, 0, MAX_BITS) ||
      !bitsIn(r.xLen, 0, MAX_BITS)) {
    return QUIL_ARGERROR_STR1;
  }
  if (isShortModulus(r.pLen)) return QUIL_ERROR_NOSECURE;
  if (!bitsIn(r.pLen, 1008, MAX_BITS) || !bitsIn(r.qLen, 128, MAX_BITS) ||
      !bitsIn(r.gLen, 8, MAX_BITS) || !isOdd(r.p, r.pLen) || !isOdd(r.q, r.qLen)) {
    return QUIL_ARGERROR_STR1;
  }
  if (r.isPublicKey == 0 && !bitsIn(r.xLen, 128, MAX_BITS)) return QUIL_ARGERROR_STR1;
  return QUIL_OK;
}

int32_t checkEccComponents(const EccKeyComponents& r) noexcept {
  if (r.isPublicKey != 0 && r.isPublicKey != 1) return QUIL_ARGERROR_STR1;
  for (const auto& component : r.explicitCurve) {
    if (component.bits != 0) return QUIL_ARGERROR_STR1;
  }
  if (r.curveType < 1 || r.curveType > 6 || !bitsIn(r.qxLen, MIN_ECC_BITS, MAX_ECC_BITS) ||
      !bitsIn(r.qyLen, MIN_ECC_BITS, MAX_ECC_BITS) || r.dLen < 0) {
    return QUIL_ARGERROR_STR1;
  }
  if (r.isPublicKey == 0 && !bitsIn(r.dLen, MIN_ECC_BITS, MAX_ECC_BITS)) return QUIL_ARGERROR_STR1;
  return QUIL_OK;
}

}  // namespace

int32_t checkKeyComponents(int32_t algorithm, const void* record, int32_t length) noexcept {
  if (record == nullptr || length < 17 || length > MAX_INTLENGTH_SHORT || algorithm < 100 ||
      algorithm > 199) {
    return QUIL_ERROR_INTERNAL;
  }
  // A record of another algorithm's kind is the caller's mistake.
  if (algorithm == QUIL_ALGO_RSA) {
    if (length != static_cast<int32_t>(sizeof(RsaKeyComponents))) return QUIL_ARGERROR_STR1;
    return checkRsaComponents(*static_cast<const RsaKeyComponents*>(record));
  }
  if (isDlpAlgo(algorithm)) {
    if (length != static_cast<int32_t>(sizeof(DlpKeyComponents))) return QUIL_ARGERROR_STR1;
    return checkDlpComponents(*static_cast<const DlpKeyComponents*>(record));
  }
  if (algorithm == QUIL_ALGO_ECDSA || algorithm == QUIL_ALGO_ECDH) {
    if (length != static_cast<int32_t>(sizeof(EccKeyComponents))) return QUIL_ARGERROR_STR1;
    return checkEccComponents(*static_cast<const EccKeyComponents*>(record));
  }
  return QUIL_ARGERROR_STR1;
}

}  // namespace qv
