// The DER size of a big number as an INTEGER.
#include "bignum/bignum.h"
#include "encodings/asn1_internal.h"

namespace qv {

// Two's complement content (X.690 8.3.2): a leading zero byte when the top bit is set.
int32_t signedBignumSize(const Bignum* bignum) noexcept {
  if (bignum == nullptr) return 0;
  const int32_t bits = BN_num_bits(bignum);
  if (bits < 0) return 0;
  return (bits + 7) / 8 + BN_high_bit(bignum);
}

}  // namespace qv
