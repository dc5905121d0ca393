// Probabilistic primality: Miller-Rabin with small-prime bases for generation, base-2 Fermat for
// the checks of loaded keys.
#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

struct RoundsRow {
  int32_t belowBits;
  int32_t rounds;
};
constexpr RoundsRow kRounds[] = {{150, 18}, {200, 15}, {250, 12}, {300, 9},  {350, 8}, {400, 7},
                                 {500, 6},  {600, 5},  {800, 4},  {1250, 3}};
constexpr int32_t LARGE_ROUNDS = 2;
constexpr int32_t MAX_TWO_POWER = 1000;

// Replaces whatever modulus slot 0 held, so after primeProbable that slot belongs to the number
// tested last.
[[nodiscard]] bool setMontgomery(PkcInfo* pkc, const Bignum* n) noexcept {
  BN_MONT_CTX_free(&pkc->montgomery[0]);
  return bnOK(BN_MONT_CTX_set(&pkc->montgomery[0], n, &pkc->bnCtx));
}

// Temporaries 0 to 2 carry x, n - 1 and d through a whole test. They are checked again before
// every round, so damage to them ends in an error and not in a wrong verdict.
[[nodiscard]] bool numbersSane(const PkcInfo* pkc, const Bignum* n) noexcept {
  return sanityCheckBignum(n) && sanityCheckBignum(&pkc->temporaries[0]) &&
         sanityCheckBignum(&pkc->temporaries[1]) && sanityCheckBignum(&pkc->temporaries[2]);
}

// One Miller-Rabin round with base a over n - 1 = d * 2^k: true when n passes. The squarings
// run in Montgomery form, which stays within the standard number size for every n.
[[nodiscard]] int32_t millerRabinRound(PkcInfo* pkc, const Bignum* n, uint32_t a, int32_t k,
                                       bool* passes) noexcept {
  Bignum* x = &pkc->temporaries[0];
  const Bignum* nMinusOne = &pkc->temporaries[1];
  const Bignum* d = &pkc->temporaries[2];
  const MontgomeryCtx* mont = &pkc->montgomery[0];
  BignumCtx* ctx = &pkc->bnCtx;
  *passes = false;
  if (!bnOK(BN_mod_exp_mont_word(x, a, d, n, ctx, mont))) return QUIL_ERROR_FAILED;
  // x is still in ordinary form here, so it can be compared directly with 1 and n - 1.
  if (BN_cmp_word(x, 1) == 0 || BN_ucmp(x, nMinusOne) == 0) {
    *passes = true;
    return QUIL_OK;
  }
  // With k = 1 there is no squaring left that could reach n - 1, so the base has shown n to be
  // composite.
  if (k == 1) return QUIL_OK;
  // The three numbers belong to this context frame. Errors from here on are carried in status, so
  // that every path reaches BN_CTX_end.
  BN_CTX_start(ctx);
  Bignum* xMont = BN_CTX_get(ctx);
  Bignum* oneMont = BN_CTX_get(ctx);
  Bignum* minusOneMont = BN_CTX_get(ctx);
  int32_t status = QUIL_OK;
  if (xMont == nullptr || oneMont == nullptr || minusOneMont == nullptr ||
      !bnOK(BN_to_montgomery(xMont, x, mont, ctx)) ||
      !bnOK(BN_to_montgomery(oneMont, BN_value_one(), mont, ctx)) ||
      !bnOK(BN_to_montgomery(minusOneMont, nMinusOne, mont, ctx))) {
    status = QUIL_ERROR_FAILED;
  }
  // At most k - 1 squarings follow. For n = 13, 12 = 3 * 2^2 gives d = 3 and k = 2; base 2 starts
  // at 2^3 = 8, and the single squaring gives 64 mod 13 = 12, which is n - 1, so 13 passes.
  for (int32_t i = 1; i < k && statusOK(status); i++) {
    if (!bnOK(BN_mod_mul_montgomery(xMont, xMont, xMont, mont, ctx))) {
      status = QUIL_ERROR_FAILED;
    } else if (BN_ucmp(xMont, minusOneMont) == 0) {
      *passes = true;
      break;
    } else if (BN_ucmp(xMont, oneMont) == 0) {
      // Reaching 1 without meeting n - 1 first exposes a square root of 1 other than 1 and n - 1,
      // which no prime has. Further squarings would stay at 1.
      break;
    }
  }
  BN_CTX_end(ctx);
  return status;
}

}  // namespace

int32_t millerRabinRounds(int32_t bits) noexcept {
  // The rows ascend and the first match wins: 512 bits falls under 600 and gets 5 rounds, 1024
  // gets 3, and 1250 or more gets LARGE_ROUNDS.
  for (const RoundsRow& row : kRounds) {
    if (bits < row.belowBits) return row.rounds;
  }
  return LARGE_ROUNDS;
}

int32_t primeProbable(PkcInfo* pkcInfo, const Bignum* number, int32_t rounds,
                      bool* isPrime) noexcept {
  // Set before the argument checks, so that each error return leaves the verdict at false.
  if (isPrime != nullptr) *isPrime = false;
  if (pkcInfo == nullptr || isPrime == nullptr || rounds < 1 || rounds > 100 ||
      !numbersSane(pkcInfo, number) || !BN_is_odd(number) || BN_cmp_word(number, 3) < 0) {
    return QUIL_ERROR_INTERNAL;
  }
  if (!setMontgomery(pkcInfo, number)) return QUIL_ERROR_FAILED;
  Bignum* nMinusOne = &pkcInfo->temporaries[1];
  Bignum* d = &pkcInfo->temporaries[2];
  if (BN_copy(nMinusOne, number) == nullptr || !bnOK(BN_sub_word(nMinusOne, 1))) {
    return QUIL_ERROR_FAILED;
  }
  // The number is odd, so bit 0 of n - 1 is clear and the search for its lowest set bit can begin
  // at 1.
  int32_t k = 1;
  while (BN_is_bit_set(nMinusOne, k) != TRUE_WORD) {
    if (++k > MAX_TWO_POWER) return QUIL_ERROR_INTERNAL;
  }
  if (!bnOK(BN_rshift(d, nMinusOne, k))) return QUIL_ERROR_FAILED;
  for (int32_t round = 0; round < rounds; round++) {
    if (!numbersSane(pkcInfo, number)) return QUIL_ERROR_INTERNAL;
    bool passes = false;
    const auto base = static_cast<uint32_t>(getSieveEntry(round));
    const int32_t status = millerRabinRound(pkcInfo, number, base, k, &passes);
    if (statusError(status)) return status;
    // One failing base proves the number composite. That is a valid answer, hence a good status
    // with isPrime still false.
    if (!passes) return QUIL_OK;
  }
  *isPrime = true;
  return QUIL_OK;
}

// Tests 2^n mod n == 2. Unlike primeProbable it builds no Montgomery context: the caller passes
// one already set for this same number. Only temporary 0 is overwritten.
int32_t primeProbableFermat(PkcInfo* pkcInfo, const Bignum* number,
                            const MontgomeryCtx* montgomery, bool* isPrime) noexcept {
  if (isPrime != nullptr) *isPrime = false;
  if (pkcInfo == nullptr || isPrime == nullptr || montgomery == nullptr ||
      !numbersSane(pkcInfo, number) || !sanityCheckBNMontCTX(montgomery)) {
    return QUIL_ERROR_INTERNAL;
  }
  // A context that was initialised but never set has modulus zero and cannot be used for the
  // exponentiation.
  if (BN_is_zero(&montgomery->n)) return QUIL_ERROR_INTERNAL;
  Bignum* result = &pkcInfo->temporaries[0];
  if (!bnOK(BN_mod_exp_mont_word(result, 2, number, number, &pkcInfo->bnCtx, montgomery))) {
    return QUIL_ERROR_FAILED;
  }
  *isPrime = BN_cmp_word(result, 2) == 0;
  return QUIL_OK;
}

}  // namespace qv
