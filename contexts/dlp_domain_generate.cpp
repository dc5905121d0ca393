// Domain parameters: Lim-Lee primes p = 2 q p_1 ... p_k + 1 for Diffie-Hellman and Elgamal, FIPS
// 186-4-sized p and q for DSA (p = X - (X mod 2q) + 1), and a generator of the order-q subgroup.
#include <memory>
#include <new>

#include "contexts/dlp_internal.h"

namespace qv {

namespace {

// Produces p, q and g for a new discrete-log key and stores them in the context's components. Both
// searches first generate a prime q and then try values of p with p - 1 divisible by 2q, one by
// multiplying pool primes and the other by stepping through multiples of 2q. Each candidate goes
// through a sieve and then Miller-Rabin, which leaves the Montgomery context set for the p it
// tested last. The generator search depends on that context, so it must follow directly on a
// successful prime search.
constexpr int32_t POOL_SIZE = 64;
constexpr int32_t MAX_FACTORS = 26;
constexpr int32_t MAX_CANDIDATES_PER_PRIME = 100000;
constexpr uint32_t FIRST_GENERATOR_BASE = 3;
constexpr uint32_t LAST_GENERATOR_BASE = 49;

// Scratch space for the Lim-Lee search: the generated primes, the chosen indices and the partial
// products. The destructor clears the numbers on every way out, since they reveal the factors of p
// - 1.
struct LimLeeWork {
  Bignum twoQ;
  Bignum pool[POOL_SIZE];
  Bignum product[MAX_FACTORS];
  // Positions in pool, strictly ascending; entry k holds the newest prime.
  int32_t index[MAX_FACTORS];
  int32_t poolCount;
  LimLeeWork() noexcept {
    BN_init(&twoQ);
    for (auto& n : pool) BN_init(&n);
    for (auto& n : product) BN_init(&n);
  }
  ~LimLeeWork() {
    BN_clear(&twoQ);
    for (auto& n : pool) BN_clear(&n);
    for (auto& n : product) BN_clear(&n);
  }
};

[[nodiscard]] int32_t millerRabinRoundsFor(int32_t bits) noexcept { return bits < 1250 ? 3 : 2; }

// Trial division, then Miller-Rabin (which leaves the first Montgomery context set for p).
[[nodiscard]] int32_t testCandidate(PkcInfo* pkc, const Bignum* p, int32_t rounds,
                                    bool* isPrime) noexcept {
  *isPrime = false;
  if (!primeSieve(p)) return QUIL_OK;
  return primeProbable(pkc, p, rounds, isPrime);
}

// product[j] = product[j + 1] * pool[index[j]] for j = from .. 0.
[[nodiscard]] bool updateProducts(LimLeeWork* w, int32_t from, BignumCtx* ctx) noexcept {
  // Works downwards because each product builds on the one above it; product[0] ends up as 2q
  // times all chosen primes, which is p - 1.
  for (int32_t j = from; j >= 0; j--) {
    if (!bnOK(BN_mul(&w->product[j], &w->product[j + 1], &w->pool[w->index[j]], ctx))) {
      return false;
    }
  }
  return true;
}

// The next set of k indices below the newest prime in decreasing order; false after the last.
[[nodiscard]] int32_t nextCombination(LimLeeWork* w, int32_t k) noexcept {
  // Finds the lowest position that can still move down and packs those below it directly beneath.
  // With k = 2 and newest = 4 the pairs run {2,3}, {1,3}, {0,3}, {1,2}, {0,2}, {0,1}. The result
  // is the highest position changed, so that only the products from there down are recomputed, or
  // -1 after the last set.
  for (int32_t j = 0; j < k; j++) {
    const int32_t floor = j == 0 ? 0 : w->index[j - 1] + 1;
    if (w->index[j] - 1 >= floor && w->index[j] - 1 >= j) {
      w->index[j]--;
      for (int32_t i = j - 1; i >= 0; i--) w->index[i] = w->index[i + 1] - 1;
      return j;
    }
  }
  return -1;
}

// Every set of k + 1 pool primes containing the newest one.
[[nodiscard]] int32_t searchNewest(PkcInfo* pkc, LimLeeWork* w, int32_t k, int32_t rounds,
                                   bool* found) noexcept {
  BignumCtx* ctx = &pkc->bnCtx;
  Bignum* p = &pkc->components[DLP_P];
  const int32_t newest = w->poolCount - 1;
  // Fixing the newest prime in every set means that no set from an earlier round is tested again.
  w->index[k] = newest;
  for (int32_t j = 0; j < k; j++) w->index[j] = newest - k + j;
  if (!bnOK(BN_mul(&w->product[k], &w->twoQ, &w->pool[newest], ctx)) ||
      !updateProducts(w, k - 1, ctx)) {
    return QUIL_ERROR_FAILED;
  }
  for (int32_t candidates = 0; candidates < MAX_CANDIDATES_PER_PRIME; candidates++) {
    if (BN_copy(p, &w->product[0]) == nullptr || !bnOK(BN_add_word(p, 1))) {
      return QUIL_ERROR_FAILED;
    }
    const int32_t status = testCandidate(pkc, p, rounds, found);
    if (statusError(status) || *found) return status;
    const int32_t changed = nextCombination(w, k);
    // Running out of sets isn't an error: found stays false and the caller adds another prime.
    if (changed < 0) return QUIL_OK;
    if (!updateProducts(w, changed, ctx)) return QUIL_ERROR_FAILED;
  }
  return QUIL_ERROR_INTERNAL;
}

[[nodiscard]] int32_t limLeeSearch(PkcInfo* pkc, LimLeeWork* w, int32_t n, int32_t qBits) noexcept {
  // Splits the bits left beside 2q into k + 1 primes of b bits. For n = 2048 and qBits = 256, 1791
  // bits remain, so k = 6 and b = 255.
  const int32_t k = (n - qBits - 1) / qBits;
  // The upper limit keeps index k inside the MAX_FACTORS arrays.
  if (k < 5 || k > MAX_FACTORS - 1) return QUIL_ERROR_INTERNAL;
  const int32_t b = (n - qBits - 1) / (k + 1);
  int32_t status = generatePrime(pkc, &pkc->components[DLP_Q], qBits, nullptr);
  if (statusError(status)) return status;
  if (!bnOK(BN_lshift(&w->twoQ, &pkc->components[DLP_Q], 1))) return QUIL_ERROR_FAILED;
  w->poolCount = 0;
  for (; w->poolCount < k + 1; w->poolCount++) {
    status = generatePrime(pkc, &w->pool[w->poolCount], b, nullptr);
    if (statusError(status)) return status;
  }
  const int32_t rounds = millerRabinRoundsFor(n);
  // The first round has exactly k + 1 primes and so a single set. With k = 6 an eighth prime adds
  // 7 sets and a ninth adds 28.
  for (int32_t added = 0; added <= POOL_SIZE - 1 - k; added++) {
    bool found = false;
    status = searchNewest(pkc, w, k, rounds, &found);
    if (statusError(status)) return status;
    if (found) return QUIL_OK;
    if (w->poolCount >= POOL_SIZE) break;
    status = generatePrime(pkc, &w->pool[w->poolCount], b, nullptr);
    if (statusError(status)) return status;
    w->poolCount++;
  }
  return QUIL_ERROR_FAILED;
}

// g = h^((p - 1) / q) mod p for the first h from 3 that gives more than 1.
[[nodiscard]] int32_t findGenerator(PkcInfo* pkc) noexcept {
  Bignum* p = &pkc->components[DLP_P];
  Bignum* g = &pkc->components[DLP_G];
  Bignum* t = &pkc->temporaries[0];
  Bignum* remainder = &pkc->temporaries[1];
  // The exponentiation below needs the Montgomery context of this p, so one left from another
  // candidate is refused.
  if (BN_ucmp(&pkc->montgomery[0].n, p) != 0) return QUIL_ERROR_INTERNAL;
  // t becomes (p - 1) / q, and a remainder would mean that q doesn't divide p - 1.
  if (BN_copy(t, p) == nullptr || !bnOK(BN_sub_word(t, 1)) ||
      !bnOK(BN_div(t, remainder, t, &pkc->components[DLP_Q], &pkc->bnCtx)) ||
      !BN_is_zero(remainder)) {
    return QUIL_ERROR_FAILED;
  }
  for (uint32_t h = FIRST_GENERATOR_BASE; h <= LAST_GENERATOR_BASE; h++) {
    if (!bnOK(BN_mod_exp_mont_word(g, h, t, p, &pkc->bnCtx, &pkc->montgomery[0]))) {
      return QUIL_ERROR_FAILED;
    }
    // g^q = h^(p - 1) = 1 mod p, and q is prime, so any g other than 1 has order exactly q. With p
    // = 23 and q = 11 the exponent is 2, and h = 3 gives g = 9.
    if (BN_cmp_word(g, 1) > 0) return QUIL_OK;
  }
  return QUIL_ERROR_FAILED;
}

// FIPS 186-4 A.1.1.2's candidate form p = X - (X mod 2q) + 1 of exactly pBits bits, the next
// candidates reached by steps of 2q from a random start instead of a fresh X each.
[[nodiscard]] int32_t fipsSearch(PkcInfo* pkc, int32_t pBits, int32_t qBits) noexcept {
  Bignum* p = &pkc->components[DLP_P];
  // Borrows two signature slots as scratch for 2q and the remainder; both are cleared before
  // returning.
  Bignum* twoQ = &pkc->components[DSA_R];
  Bignum* c = &pkc->components[DSA_S];
  int32_t status = generatePrime(pkc, &pkc->components[DLP_Q], qBits, nullptr);
  if (statusError(status)) return status;
  if (!bnOK(BN_lshift(twoQ, &pkc->components[DLP_Q], 1))) return QUIL_ERROR_FAILED;
  const int32_t rounds = millerRabinRoundsFor(pBits);
  const int32_t limit = 4 * pBits;
  bool fresh = true;
  for (int32_t counter = 0; counter < limit && statusOK(status); counter++) {
    if (fresh) {
      status = generateBignum(p, pBits, 0x80, 0);
      if (statusError(status)) break;
      // Rounds the random X down to a multiple of 2q and adds 1. With q = 11 and X = 100, 100 mod
      // 22 = 12 gives p = 89, and the next step tries 111; both leave 1 modulo 22.
      if (!bnOK(BN_nnmod(c, p, twoQ, &pkc->bnCtx)) || !bnOK(BN_sub(p, p, c)) ||
          !bnOK(BN_add_word(p, 1))) {
        status = QUIL_ERROR_FAILED;
        break;
      }
      fresh = false;
    } else if (!bnOK(BN_add(p, p, twoQ))) {
      status = QUIL_ERROR_FAILED;
      break;
    }
    // Rounding down can lose the top bit and stepping up can gain one, so a value of the wrong
    // length calls for a new random start.
    if (BN_num_bits(p) != pBits) {
      fresh = true;
      continue;
    }
    bool isPrime = false;
    status = testCandidate(pkc, p, rounds, &isPrime);
    if (statusOK(status) && isPrime) break;
    if (counter + 1 == limit) status = QUIL_ERROR_FAILED;
  }
  BN_clear(twoQ);
  BN_clear(c);
  return status;
}

}  // namespace

int32_t generateDLPPublicValues(PkcInfo* pkc, int32_t pBits, int32_t qBits,
                                bool fipsSizes) noexcept {
  // The gap between the sizes is bounded as well as each size: 1024 with 160 leaves 864 and
  // passes, while 1024 with 177 leaves 847 and is refused.
  if (pkc == nullptr || pBits < DLP_MIN_KEYSIZE_BITS || pBits > DLP_MAX_KEYSIZE_BITS ||
      qBits < 160 || qBits > 511 || pBits - qBits < 848 || pBits - qBits > 4097) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = QUIL_OK;
  // A context attached to a fixed group already has its parameters, so none are generated over
  // them.
  if (pkc->domainParams != nullptr) return QUIL_ERROR_INTERNAL;
  if (fipsSizes) {
    status = fipsSearch(pkc, pBits, qBits);
  } else {
    // The workspace holds 91 big numbers, so it goes on the heap; running out of memory comes back
    // as a status, not as an exception.
    std::unique_ptr<LimLeeWork> work(new (std::nothrow) LimLeeWork);
    if (work == nullptr) return QUIL_ERROR_MEMORY;
    status = limLeeSearch(pkc, work.get(), pBits, qBits);
  }
  if (statusOK(status)) status = findGenerator(pkc);
  clearTempBignums(pkc);
  return status;
}

}  // namespace qv
