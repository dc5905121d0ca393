// The hash as DSA's number (FIPS 186-4 4.6): the leftmost min(N, outlen) bits, where N is q's
// bit length. Every hash value converts, zero-led and all-zero ones included.
#include "contexts/dlp_internal.h"

namespace qv {

namespace {


}  // namespace

int32_t hashToBignum(Bignum* h, const void* hash, int32_t hashLength, const Bignum* q) noexcept {
  if (!sanityCheckBignum(h) || hash == nullptr || hashLength < DSA_MIN_HASH_BYTES ||
      hashLength > DSA_MAX_HASH_BYTES || !sanityCheckBignum(q)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t qBits = BN_num_bits(q);
  if (qBits < 160 || qBits > MAX_PKCSIZE_BITS) return QUIL_ERROR_INTERNAL;
  if (BN_bin2bn(static_cast<const uint8_t*>(hash), hashLength, h) == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t hashBits = 8 * hashLength;
  if (qBits < hashBits && !bnOK(BN_rshift(h, h, hashBits - qBits))) return QUIL_ERROR_FAILED;
  return QUIL_OK;
}

}  // namespace qv
