// Public-key numbers: byte-string conversion with its range and key-size checks, the key-data
// and domain-parameter checksums, the built-in Diffie-Hellman groups, prime generation and the
// RSA key checks. What the rest of the library may call beside contexts/context.h.
#pragma once

#include <cstdint>

#include "bignum/bignum.h"
#include "contexts/context.h"
#include "encodings/wire_integer.h"  // KEYSIZE_CHECK_NONE, _PKC, _ECC

namespace qv {

// Lengths of up to 520 bytes instead of 512, no short-key check.
inline constexpr int32_t KEYSIZE_CHECK_LONG = 4;
static_assert(KEYSIZE_CHECK_NONE == 0 && KEYSIZE_CHECK_PKC == 1 && KEYSIZE_CHECK_ECC == 2);

// Big-number results: TRUE_WORD or 1 for success, so only the low bit counts.
[[nodiscard]] constexpr bool bnOK(int32_t result) noexcept { return (result & 1) != 0; }

inline constexpr int32_t MAX_PKCSIZE = 512;       // bytes of a key value
inline constexpr int32_t MAX_PKCSIZE_LONG = 520;  // generation headroom

// ---- Conversion -------------------------------------------------------------------------------

// Big-endian bytes into target: length 1..512 (520 with the long kind), a value above 1, not
// below bound when one is given, of 8*minBytes..8*maxBytes bits, and not too short for the kind.
// The target is cleared on every failure.
[[nodiscard]] int32_t importBignum(Bignum* target, const void* data, int32_t length,
                                   int32_t minBytes, int32_t maxBytes, const Bignum* bound,
                                   int32_t checkKind) noexcept;
// Minimal big-endian form into buffer (16..16383 bytes); the length goes to *length.
[[nodiscard]] int32_t exportBignum(void* buffer, int32_t bufferSize, int32_t* length,
                                   const Bignum* number) noexcept;
// TRUE when the data, read again word by word, gives exactly the number: guards the conversion.
[[nodiscard]] bool verifyBignumImport(const Bignum* number, const void* data,
                                      int32_t length) noexcept;

// ---- Built-in Diffie-Hellman groups -------------------------------------------------------------

struct DhDomainParams {
  Bignum p;
  Bignum q;  // (p - 1) / 2
  Bignum g;
  uint32_t pChecksum;
  uint32_t qChecksum;
  uint32_t gChecksum;
};

// TRUE_WORD when every number of the record is intact, FALSE_WORD when not, QUIL_ERROR_INTERNAL
// for a flag that is neither TRUE_WORD nor FALSE_WORD.
[[nodiscard]] int32_t checksumDomainParameters(const DhDomainParams* params,
                                               int32_t flag) noexcept;
// MurmurHash3 x86 32-bit, seed 0, over a number's words; the length mixed in is the word count.
// constexpr so that the built-in records carry their check values from the start.
[[nodiscard]] constexpr uint32_t staticBignumChecksum(const uint32_t* words,
                                                      int32_t count) noexcept {
  constexpr uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
  const auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
  uint32_t h = 0;
  for (int32_t i = 0; i < count && i < BIGNUM_ALLOC_WORDS; i++) {
    h ^= rotl(words[i] * c1, 15) * c2;
    h = rotl(h, 13) * 5 + 0xe6546b64u;
  }
  h ^= static_cast<uint32_t>(count);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// The records, by p's size in bits (1024, 1536, 2048, 3072); null for any other size.
[[nodiscard]] const DhDomainParams* getDHGroup(int32_t bits) noexcept;
// Checks the record and makes it the context's domain parameters.
[[nodiscard]] int32_t setDomainParams(ContextInfo* context, const DhDomainParams* params) noexcept;
// QUIL_STATUS_SPECIAL and *params set when p and g equal a built-in group's, else 0.
[[nodiscard]] int32_t checkFixedDHparams(const PkcInfo* pkcInfo,
                                         const DhDomainParams** params) noexcept;

// ---- Primes -----------------------------------------------------------------------------------

using RandomDataFunction = int32_t (*)(void* context, void* buffer, int32_t length);
struct RandomDataSource {
  CheckedPair<RandomDataFunction> function;
  void* context;
};
inline void setRandomDataSource(RandomDataSource& source, RandomDataFunction function,
                                void* context) noexcept {
  setChecked(source.function, function);
  source.context = context;
}

inline constexpr int32_t SIEVE_SIZE = 4096;
inline constexpr int32_t PRIME_TABLE_SIZE = 2000;

// The system device's random data (context must be null, length 1..512): the default source.
[[nodiscard]] int32_t getPkcRandomData(void* context, void* buffer, int32_t length) noexcept;

[[nodiscard]] int32_t generateBignumEx(Bignum* number, int32_t bits, int32_t highPattern,
                                       int32_t lowPattern, const void* seed, int32_t seedLength,
                                       const RandomDataSource* source) noexcept;
[[nodiscard]] int32_t generateBignum(Bignum* number, int32_t bits, int32_t highPattern,
                                     int32_t lowPattern) noexcept;
[[nodiscard]] int32_t generatePrime(PkcInfo* pkcInfo, Bignum* prime, int32_t bits,
                                    const RandomDataSource* source) noexcept;
[[nodiscard]] int32_t generatePrimeRSA(PkcInfo* pkcInfo, Bignum* prime, int32_t bits,
                                       int32_t exponent) noexcept;
// exponent QUIL_UNUSED for no condition on p - 1.
[[nodiscard]] int32_t generatePrimeEx(PkcInfo* pkcInfo, Bignum* prime, int32_t bits,
                                      int32_t exponent, const RandomDataSource* source) noexcept;

[[nodiscard]] bool primeSieve(const Bignum* number) noexcept;
[[nodiscard]] int32_t primeProbable(PkcInfo* pkcInfo, const Bignum* number, int32_t rounds,
                                    bool* isPrime) noexcept;
[[nodiscard]] int32_t primeProbableFermat(PkcInfo* pkcInfo, const Bignum* number,
                                          const MontgomeryCtx* montgomery, bool* isPrime) noexcept;
[[nodiscard]] int32_t millerRabinRounds(int32_t bits) noexcept;
[[nodiscard]] int32_t initSieve(int32_t* sieve, int32_t size, const Bignum* base) noexcept;
[[nodiscard]] int32_t nextSievePosition(int32_t position) noexcept;
[[nodiscard]] int32_t getSieveEntry(int32_t index) noexcept;

// ---- RSA keys ---------------------------------------------------------------------------------

[[nodiscard]] int32_t generateRSAkey(ContextInfo* context, int32_t bits) noexcept;
[[nodiscard]] int32_t initCheckRSAkey(ContextInfo* context) noexcept;

}  // namespace qv
