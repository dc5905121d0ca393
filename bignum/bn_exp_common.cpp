// Window selection and Montgomery helpers shared by the exponentiations.
#include <iterator>

#include "bignum/bn_internal.h"

namespace qv {

namespace {

// Picks window sizes from an exponent's length and provides the checks and conversions that the
// exponentiations need to enter and leave Montgomery form.
struct WindowRow {
  int32_t minBits;  // first bit length that takes this window
  int32_t window;
};

// Longest first: the first row whose bound the length reaches wins.
constexpr WindowRow kSlidingWindows[] = {{672, 6}, {240, 5}, {80, 4}, {24, 3}, {0, 1}};
constexpr WindowRow kFixedWindows[] = {{938, 6}, {307, 5}, {90, 4}, {23, 3}, {0, 1}};
static_assert(std::size(kSlidingWindows) == 5 && std::size(kFixedWindows) == 5);

// The last row's bound of 0 catches every length from 0 up; only a negative length reaches the
// final return.
[[nodiscard]] int32_t windowFor(const WindowRow* rows, size_t count, int32_t bits) noexcept {
  for (size_t i = 0; i < count; i++) {
    if (bits >= rows[i].minBits) return rows[i].window;
  }
  return 1;
}

}  // namespace

int32_t bnSlidingWindowBits(int32_t bits) noexcept {
  return windowFor(kSlidingWindows, std::size(kSlidingWindows), bits);
}

// 256 bits take a window of 4 here but 5 in the sliding table.
int32_t bnFixedWindowBits(int32_t bits) noexcept {
  return windowFor(kFixedWindows, std::size(kFixedWindows), bits);
}

// BN_ucmp ignores signs, so a negative m is refused separately.
bool bnMontMatches(const MontgomeryCtx* mont, const Bignum* m) noexcept {
  return mont != nullptr && sanityCheckBNMontCTX(mont) && !BN_is_zero(&mont->n) &&
         sanityCheckBignum(m) && m->negative == FALSE_WORD && BN_ucmp(&mont->n, m) == 0;
}

// With rr as R^2 mod N, 1 * rr / R leaves R mod N.
void bnMontOne(uint64_t* x, MontLimbs* ml, const MontgomeryCtx* mont) noexcept {
  uint64_t rr[BN_MONT_MAX_LIMBS + 1];
  bnLoadLimbs(rr, &mont->rr, ml->limbs);
  for (int32_t i = 0; i < ml->limbs; i++) x[i] = 0;
  x[0] = 1;
  bnMontMul(x, x, rr, ml);
}

// Multiplying by a plain 1 divides acc by R. Both acc and scratch are overwritten.
bool bnMontResult(Bignum* r, uint64_t* acc, uint64_t* scratch, MontLimbs* ml) noexcept {
  for (int32_t k = 0; k < ml->limbs; k++) scratch[k] = 0;
  scratch[0] = 1;
  bnMontMul(acc, acc, scratch, ml);
  bnDeclassify(acc, static_cast<size_t>(ml->limbs) * sizeof(uint64_t));
  return bnStoreLimbs(r, acc, ml->limbs);
}

}  // namespace qv
