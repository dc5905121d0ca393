// Random numbers of a given length and random primes for key generation. The sieve removes the
// candidates with a small factor before any Miller-Rabin round; candidates are reached by small
// steps from the current one instead of rebuilding the number.
#include <cstring>
#include <memory>
#include <new>

#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

constexpr int32_t MAX_GENERATE_BITS = 4160;
constexpr int32_t PRIME_ROUNDS = FAILSAFE_ITERATIONS_MED;
constexpr int32_t MIN_RSA_EXPONENT = 17;
constexpr int32_t MAX_RSA_EXPONENT = 2147482646;

inline void wipe(void* data, size_t length) noexcept {
  std::memset(data, 0, length);
  // The empty assembly statement takes the pointer and claims to touch memory, so the compiler
  // cannot drop the memset as a dead store on a buffer about to go out of use.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

[[nodiscard]] int32_t fetchRandom(const RandomDataSource* source, void* buffer,
                                  int32_t length) noexcept {
  if (source == nullptr) return getPkcRandomData(nullptr, buffer, length);
  const RandomDataFunction function = checkedGet(source->function);
  // A source without a usable function is an error; it does not fall back to the device generator,
  // which serves only a null source.
  if (function == nullptr) return QUIL_ERROR_INTERNAL;
  return function(source->context, buffer, length);
}

// Wipes the table before freeing it on every way out of generatePrimeEx. The marks show which
// small primes divide the neighbours of the prime, so they are treated as key material. unique_ptr
// does not call the deleter for a null pointer.
struct SieveDeleter {
  void operator()(int32_t* sieve) const noexcept {
    wipe(sieve, sizeof(int32_t) * SIEVE_SIZE);
    delete[] sieve;
  }
};
using SieveBuffer = std::unique_ptr<int32_t[], SieveDeleter>;

// Moves p from base + 2*offset to base + 2*position.
[[nodiscard]] bool moveCandidate(Bignum* p, int32_t* offset, int32_t position) noexcept {
  // The walk jumps both ways, so the step may be negative: from offset 10 to position 3, delta is
  // -7 and 14 is subtracted. Every step is even, which keeps p odd.
  const int32_t delta = position - *offset;
  *offset = position;
  if (delta == 0) return true;
  const auto step = static_cast<uint32_t>(2 * (delta < 0 ? -delta : delta));
  return bnOK(delta > 0 ? BN_add_word(p, step) : BN_sub_word(p, step));
}

// The candidate at position passes the tests: prime, and p - 1 not a multiple of e.
[[nodiscard]] int32_t candidateAccepted(PkcInfo* pkc, const Bignum* p, int32_t rounds,
                                        int32_t exponent, bool* accepted) noexcept {
  *accepted = false;
  bool isPrime = false;
  const int32_t status = primeProbable(pkc, p, rounds, &isPrime);
  // A composite returns a good status with accepted still false, so the caller can tell a rejected
  // candidate from a failed computation.
  if (statusError(status) || !isPrime) return status;
  if (exponent != QUIL_UNUSED) {
    uint32_t remainder = 0;
    // (p - 1) mod e from p mod e, since p is odd and e > 1
    if (!bnOK(BN_mod_word(&remainder, p, static_cast<uint32_t>(exponent)))) {
      return QUIL_ERROR_FAILED;
    }
    // With e = 17 and p = 103 the remainder is 1, as 102 = 6 * 17; e would then have no inverse
    // modulo p - 1, so the prime is turned down.
    if (remainder == 1) return QUIL_OK;
  }
  *accepted = true;
  return QUIL_OK;
}

// One pass over the sieve from a random start: every position except the start.
[[nodiscard]] int32_t sievePass(PkcInfo* pkc, Bignum* p, int32_t* sieve, int32_t rounds,
                                int32_t exponent, const RandomDataSource* source,
                                bool* found) noexcept {
  *found = false;
  // The sieve is built for p as it stands now. After an earlier pass that is the last candidate
  // tested, which is why offset starts again from 0 below.
  int32_t status = initSieve(sieve, SIEVE_SIZE, p);
  if (statusError(status)) return status;
  uint8_t startBytes[4] = {};
  status = fetchRandom(source, startBytes, sizeof(startBytes));
  if (statusError(status)) return status;
  // Twelve bits of the last two bytes give the start: 0x5A and 0x3C yield 0xA3C, position 2620.
  int32_t start = ((startBytes[2] << 8) | startBytes[3]) & 0xFFF;
  wipe(startBytes, sizeof(startBytes));
  // Position 0 is not on the walk's cycle and nextSievePosition refuses it, so it is replaced by
  // 1.
  if (start == 0) start = 1;
  int32_t offset = 0;
  int32_t position = start;
  // The cycle has 4095 positions, so the walk is back at its start within SIEVE_SIZE steps;
  // running out of steps means that the walk is broken and ends in the internal error below.
  for (int32_t step = 0; step < SIEVE_SIZE; step++) {
    position = nextSievePosition(position);
    if (position < 0) return QUIL_ERROR_INTERNAL;
    // A full cycle without a hit is no error: found stays false and generatePrimeEx sieves again.
    if (position == start) return QUIL_OK;
    if (sieve[position] != 0) continue;
    if (!moveCandidate(p, &offset, position)) return QUIL_ERROR_FAILED;
    status = candidateAccepted(pkc, p, rounds, exponent, found);
    if (statusError(status) || *found) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t getPkcRandomData(void* context, void* buffer, int32_t length) noexcept {
  // The signature is that of a RandomDataFunction, but this generator has no state, so a context
  // other than null is refused. One call delivers at most MAX_PKCSIZE bytes, and longer requests
  // must be split as in generateBignumEx.
  if (context != nullptr || buffer == nullptr || length < 1 || length > MAX_PKCSIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  MessageData msgData;
  setMessageData(&msgData, buffer, length);
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_RANDOM);
}

int32_t generateBignumEx(Bignum* number, int32_t bits, int32_t highPattern, int32_t lowPattern,
                         const void* seed, int32_t seedLength,
                         const RandomDataSource* source) noexcept {
  // The floor of 120 bits means at least 15 bytes, so the edits to buffer[0], buffer[1] and the
  // last byte below touch three different bytes.
  if (!sanityCheckBignum(number) || bits < 120 || bits > MAX_GENERATE_BITS || highPattern < 1 ||
      highPattern > 255 || lowPattern < 0 || lowPattern > 255 ||
      (seed == nullptr ? seedLength != 0 : (seedLength < 1 || seedLength > MAX_INTLENGTH_SHORT))) {
    return QUIL_ERROR_INTERNAL;
  }
  // Cleared before the fetch, so a failing random source leaves zero here and not the previous
  // value.
  BN_clear(number);
  const int32_t length = (bits + 7) / 8;
  uint8_t buffer[MAX_PKCSIZE_LONG + 4] = {};
  int32_t status = QUIL_OK;
  // The source delivers at most 512 bytes at a time.
  for (int32_t done = 0; done < length && statusOK(status);) {
    const int32_t chunk = length - done > MAX_PKCSIZE ? MAX_PKCSIZE : length - done;
    status = fetchRandom(source, buffer + done, chunk);
    done += chunk;
  }
  if (statusError(status)) {
    wipe(buffer, sizeof(buffer));
    return status;
  }
  const auto* seedBytes = static_cast<const uint8_t*>(seed);
  // The seed is mixed into the random bytes by XOR and does not replace them. A short seed changes
  // only the leading bytes, and seed bytes beyond the number's length are ignored.
  for (int32_t i = 0; i < seedLength && i < length; i++) buffer[i] ^= seedBytes[i];
  buffer[length - 1] |= static_cast<uint8_t>(lowPattern);
  const int32_t excess = 8 * length - bits;
  // Cuts the top byte to the wanted bit length and lines the pattern up with the highest bit. For
  // 1017 bits, length is 128 and excess 7: the mask is 0x01 and 0xC0 >> 7 sets that one bit.
  buffer[0] = static_cast<uint8_t>((buffer[0] & (0xFF >> excess)) | (highPattern >> excess));
  // The part of the pattern shifted out of the top byte continues in the next one. In the 1017-bit
  // case 0xC0 << 1 is 0x180, cut to 0x80, so both pattern bits end up set.
  if (bits % 8 != 0) buffer[1] |= static_cast<uint8_t>(highPattern << (bits % 8));
  const bool isLong = length > MAX_PKCSIZE;
  status = importBignum(number, buffer, length, length - 8 > 0 ? length - 8 : 1,
                        isLong ? MAX_PKCSIZE_LONG : MAX_PKCSIZE, nullptr,
                        isLong ? KEYSIZE_CHECK_LONG : KEYSIZE_CHECK_NONE);
  wipe(buffer, sizeof(buffer));
  return status;
}

int32_t generateBignum(Bignum* number, int32_t bits, int32_t highPattern,
                       int32_t lowPattern) noexcept {
  return generateBignumEx(number, bits, highPattern, lowPattern, nullptr, 0, nullptr);
}

int32_t generatePrimeEx(PkcInfo* pkcInfo, Bignum* prime, int32_t bits, int32_t exponent,
                        const RandomDataSource* source) noexcept {
  // The exponent selects the mode. For RSA the prime needs at least 504 bits, the exponent is
  // range checked and no caller-supplied random source is allowed; otherwise 120 bits are enough.
  const bool forRSA = exponent != QUIL_UNUSED;
  if (pkcInfo == nullptr || !sanityCheckBignum(prime) || bits > MAX_PKCSIZE_BITS ||
      bits < (forRSA ? 504 : 120) || (forRSA && source != nullptr) ||
      (forRSA && (exponent < MIN_RSA_EXPONENT || exponent > MAX_RSA_EXPONENT))) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t rounds = millerRabinRounds(bits);
  // The pattern 0xC0 sets the two top bits, so each prime is at least 3/4 of its power of two and
  // the product of two has full length (9/16 is above 1/2). The low bit makes the number odd,
  // which initSieve requires.
  int32_t status = generateBignumEx(prime, bits, 0xC0, 1, nullptr, 0, source);
  if (statusError(status)) return status;
  SieveBuffer sieve(new (std::nothrow) int32_t[SIEVE_SIZE]);
  if (sieve == nullptr) return QUIL_ERROR_MEMORY;
  // Each round draws a new start and sieves anew around the place where the previous round left
  // the candidate. When all rounds miss, the call fails and does not return an untested number.
  for (int32_t round = 0; round < PRIME_ROUNDS; round++) {
    bool found = false;
    status = sievePass(pkcInfo, prime, sieve.get(), rounds, exponent, source, &found);
    if (statusError(status) || found) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t generatePrime(PkcInfo* pkcInfo, Bignum* prime, int32_t bits,
                      const RandomDataSource* source) noexcept {
  return generatePrimeEx(pkcInfo, prime, bits, QUIL_UNUSED, source);
}

int32_t generatePrimeRSA(PkcInfo* pkcInfo, Bignum* prime, int32_t bits,
                         int32_t exponent) noexcept {
  // QUIL_UNUSED would switch generatePrimeEx to its non-RSA mode, with the lower size limit and no
  // exponent test, so it is refused here.
  if (exponent == QUIL_UNUSED) return QUIL_ERROR_INTERNAL;
  return generatePrimeEx(pkcInfo, prime, bits, exponent, nullptr);
}

}  // namespace qv
