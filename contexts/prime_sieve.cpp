// Small-prime table, trial division and the 4096-entry sieve with its pseudo-random walk.
#include <array>
#include <cstring>

#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

// The first 2000 primes, 2 .. 17389, then 0.
consteval std::array<int32_t, PRIME_TABLE_SIZE + 1> makePrimeTable() {
  std::array<int32_t, PRIME_TABLE_SIZE + 1> table{};
  int32_t count = 0;
  for (int32_t candidate = 2; count < PRIME_TABLE_SIZE; candidate++) {
    bool prime = true;
    // Only primes up to the square root need trying: 25 is caught because 5 * 5 <= 25 still lets 5
    // be tested.
    for (int32_t i = 0; i < count && table[i] * table[i] <= candidate; i++) {
      if (candidate % table[i] == 0) {
        prime = false;
        break;
      }
    }
    if (prime) table[count++] = candidate;
  }
  return table;
}
constexpr auto primeTbl = makePrimeTable();
static_assert(primeTbl[PRIME_TABLE_SIZE - 1] == 17389 && primeTbl[PRIME_TABLE_SIZE] == 0);

constexpr int32_t TRIAL_PRIMES = 168;  // 2 .. 997
static_assert(primeTbl[TRIAL_PRIMES - 1] == 997);

constexpr int32_t SIEVE_MAX_MARKS = FAILSAFE_ITERATIONS_LARGE;

}  // namespace

int32_t getSieveEntry(int32_t index) noexcept {
  // An index outside the table yields 2 and not an error. primeProbable takes its bases from here,
  // starting with 2, 3, 5.
  return index >= 0 && index < PRIME_TABLE_SIZE ? primeTbl[static_cast<size_t>(index)] : 2;
}

int32_t nextSievePosition(int32_t position) noexcept {
  if (position < 1 || position >= SIEVE_SIZE) return QUIL_ERROR_INTERNAL;
  // Galois LFSR of x^12 + x^6 + x^4 + x + 1: every position 1..4095 once per cycle.
  const int32_t next = position << 1;
  // When bit 11 is set, the shift carries into bit 12; the XOR removes that bit and folds the
  // polynomial's low terms in. Position 2048 becomes 0x1000 ^ 0x1053 = 0x53, which is 83.
  return (position & 0x800) != 0 ? (next ^ 0x1053) : next;
}

bool primeSieve(const Bignum* number) noexcept {
  if (!sanityCheckBignum(number) || BN_is_zero(number)) return false;
  const int32_t bits = BN_num_bits(number);
  const int32_t bytes = (bits + 7) / 8;
  if (bits <= 0 || bytes > MAX_PKCSIZE) return false;
  if (bytes <= 3) {
    const auto value = static_cast<int32_t>(BN_get_word(number));
    // Only primes below the value are tried, so that a small prime such as 7 is not rejected for
    // dividing itself. Numbers above three bytes exceed the whole trial range and need no such
    // limit.
    for (int32_t i = 0; i < TRIAL_PRIMES && primeTbl[static_cast<size_t>(i)] < value; i++) {
      if (value % primeTbl[static_cast<size_t>(i)] == 0) return false;
    }
    return true;
  }
  for (int32_t i = 0; i < TRIAL_PRIMES; i++) {
    uint32_t remainder = 0;
    if (!bnOK(BN_mod_word(&remainder, number, static_cast<uint32_t>(primeTbl[static_cast<size_t>(i)]))) ||
        remainder == 0) {
      return false;
    }
  }
  return true;
}

int32_t initSieve(int32_t* sieve, int32_t size, const Bignum* base) noexcept {
  // The base must be odd, since the entries stand for steps of 2 and the prime 2 is left out of
  // the marking loop.
  if (sieve == nullptr || size != SIEVE_SIZE || !sanityCheckBignum(base) || !BN_is_odd(base)) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(sieve, 0, sizeof(int32_t) * SIEVE_SIZE);
  int32_t marks = 0;
  // Entry i stands for base + 2i; start at the first such candidate that q divides.
  for (int32_t i = 1; i < PRIME_TABLE_SIZE; i++) {
    const int32_t q = primeTbl[static_cast<size_t>(i)];
    uint32_t rWord = 0;
    if (!bnOK(BN_mod_word(&rWord, base, static_cast<uint32_t>(q)))) return QUIL_ERROR_FAILED;
    const auto r = static_cast<int32_t>(rWord);
    int32_t first = 0;
    // An odd r leaves q - r even: for q = 7 and r = 3, first is 2, and 3 + 4 = 7. An even r needs
    // another q: for r = 4, first is (14 - 4) / 2 = 5, and 4 + 10 = 14. With r = 0 the base itself
    // is marked.
    if ((r & 1) != 0) {
      if (q - r > 2 * (SIEVE_SIZE - 1)) continue;
      first = (q - r) / 2;
    } else if (r != 0) {
      first = (2 * q - r) / 2;
      if (first > SIEVE_SIZE - 1) continue;
    }
    // Going q entries further adds 2q to the candidate, so divisibility by q holds at each marked
    // entry.
    for (int32_t index = first; index < SIEVE_SIZE; index += q) {
      if (++marks > SIEVE_MAX_MARKS) return QUIL_ERROR_INTERNAL;
      sieve[index] = TRUE_WORD;
    }
  }
  return QUIL_OK;
}

}  // namespace qv
