// Trial division, the sieve and its walk, Miller-Rabin and Fermat, random numbers with their bit
// patterns and generated primes confirmed by openssl prime.
#include <random>
#include <set>

#include "rsa_test_support.h"

namespace {

using rsatest::Bytes;

// Primes are tested from the cheap steps to the complete generator: trial division, the sieve and
// the order it is walked in, the probabilistic tests, random numbers with forced bits, and finally
// generated primes that openssl must confirm. Results are recomputed by plain division or compared
// with known numbers where possible. The steps that need scratch numbers borrow them from a
// PkcInfo that this wrapper sets up and tears down. Random bytes come from a seeded generator,
// except for RSA primes, which accept only the system device.
struct PkcRecord {
  qv::PkcInfo* pkc = new qv::PkcInfo;
  PkcRecord() { EXPECT_EQ(qv::initContextBignums(pkc, qv::FALSE_WORD), 0); }
  ~PkcRecord() {
    qv::endContextBignums(pkc, qv::FALSE_WORD);
    delete pkc;
  }
};

// Returns void because the ASSERT macros need that. A failure here ends only this helper, and the
// calling test goes on.
void setHex(qv::Bignum* number, const std::string& hex) {
  const Bytes bytes = rsatest::fromHex(hex);
  ASSERT_NE(qv::BN_bin2bn(bytes.data(), static_cast<int32_t>(bytes.size()), number), nullptr);
}

std::string hexOf(const qv::Bignum* number) {
  // Holds numbers up to 4096 bits. Zero cannot be printed this way, as exportBignum refuses it.
  uint8_t buffer[512];
  int32_t length = 0;
  EXPECT_EQ(qv::exportBignum(buffer, sizeof(buffer), &length, number), 0);
  return rsatest::toHex(Bytes(buffer, buffer + length));
}

// A deterministic source for the parts that allow one.
int32_t counterSource(void* context, void* buffer, int32_t length) {
  auto* rng = static_cast<std::mt19937*>(context);
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>((*rng)());
  return 0;
}
// Reports failure without touching the buffer.
int32_t failingSource(void*, void*, int32_t) { return QUIL_ERROR_RANDOM; }

TEST(PrimeSieve, TrialDivisionTable) {
  // A prime from the table must pass although it divides itself, as 997 does. For larger numbers
  // true means only that no small factor was found; 2^32 + 1 fails because 641 divides it.
  const struct {
    const char* hex;
    bool expected;
  } cases[] = {{"02", true},      {"03", true},        {"03e5", true} /* 997 */,
               {"04", false},     {"09", false},       {"03e9", false} /* 1001 = 7*11*13 */,
               {"00", false},     {"3b6d0eef", false} /* 997 * 1000003 */,
               {"7fffffff", true} /* 2^31 - 1 */, {"0100000001", false} /* 2^32 + 1 */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    qv::Bignum n;
    qv::BN_init(&n);
    setHex(&n, c.hex);
    EXPECT_EQ(qv::primeSieve(&n), c.expected);
  }
}

TEST(PrimeSieve, WalkVisitsEveryPositionOnceAndRefusesOutside) {
  for (int32_t start : {1, 2, 0x800, 1234, 4095}) {
    SCOPED_TRACE(start);
    std::set<int32_t> seen;
    int32_t position = start;
    // 4095 steps that see 4095 different positions and end at the start prove a single cycle
    // through 1 to 4095, so a walk may begin anywhere in it. Position 0 is never reached.
    for (int32_t step = 0; step < 4095; step++) {
      position = qv::nextSievePosition(position);
      ASSERT_GE(position, 1);
      ASSERT_LE(position, 4095);
      seen.insert(position);
    }
    EXPECT_EQ(position, start);
    EXPECT_EQ(seen.size(), 4095u);
  }
  EXPECT_EQ(qv::nextSievePosition(0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::nextSievePosition(4096), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::getSieveEntry(0), 2);
  EXPECT_EQ(qv::getSieveEntry(1999), 17389);
  // An index just past the table gives 2, the same as index 0.
  EXPECT_EQ(qv::getSieveEntry(2000), 2);
}

TEST(PrimeSieve, MarksExactlyTheCandidatesWithASmallFactor) {
  qv::Bignum base, candidate;
  qv::BN_init(&base);
  qv::BN_init(&candidate);
  setHex(&base, "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b23");
  // Entry i stands for the candidate base + 2i: base is odd, so even numbers are never
  // represented. Entry 17, for example, is base + 34.
  std::vector<int32_t> sieve(qv::SIEVE_SIZE);
  ASSERT_EQ(qv::initSieve(sieve.data(), qv::SIEVE_SIZE, &base), 0);
  for (int32_t i : {0, 1, 2, 17, 500, 4095}) {
    SCOPED_TRACE(i);
    ASSERT_NE(qv::BN_copy(&candidate, &base), nullptr);
    if (i > 0) {
      ASSERT_EQ(qv::BN_add_word(&candidate, static_cast<uint32_t>(2 * i)), qv::TRUE_WORD);
    }
    bool hasFactor = false;
    // Starts at 1 to skip the prime 2, which cannot divide an odd candidate.
    for (int32_t t = 1; t < qv::PRIME_TABLE_SIZE; t++) {
      uint32_t r = 1;
      ASSERT_EQ(qv::BN_mod_word(&r, &candidate, static_cast<uint32_t>(qv::getSieveEntry(t))),
                qv::TRUE_WORD);
      hasFactor = hasFactor || r == 0;
    }
    // A nonzero entry marks a composite; zero means that no table prime divides the candidate.
    EXPECT_EQ(sieve[static_cast<size_t>(i)] != 0, hasFactor);
  }
  EXPECT_EQ(qv::initSieve(sieve.data(), 4095, &base), QUIL_ERROR_INTERNAL);
  // One more makes the base even, which breaks the rule that entries are odd numbers.
  ASSERT_EQ(qv::BN_add_word(&base, 1), qv::TRUE_WORD);
  EXPECT_EQ(qv::initSieve(sieve.data(), qv::SIEVE_SIZE, &base), QUIL_ERROR_INTERNAL) << "even";
}

TEST(PrimeProbable, CarmichaelAndPrimesAndRounds) {
  PkcRecord record;
  qv::Bignum n;
  qv::BN_init(&n);
  // Starts as true, so the first result must really be written to become false.
  bool isPrime = true;
  setHex(&n, "0231");  // 561 = 3 * 11 * 17
  // A single round is enough to expose 561, which a Fermat test to base 2 would let through.
  ASSERT_EQ(qv::primeProbable(record.pkc, &n, 1, &isPrime), 0);
  EXPECT_FALSE(isPrime);
  setHex(&n, "7fffffff");
  ASSERT_EQ(qv::primeProbable(record.pkc, &n, 5, &isPrime), 0);
  EXPECT_TRUE(isPrime);
  // 2^127 - 1 is prime, 2^127 + 1 is not
  setHex(&n, "7fffffffffffffffffffffffffffffff");
  ASSERT_EQ(qv::primeProbable(record.pkc, &n, 18, &isPrime), 0);
  EXPECT_TRUE(isPrime);
  ASSERT_EQ(qv::primeProbable(record.pkc, &n, 0, &isPrime), QUIL_ERROR_INTERNAL);
  setHex(&n, "80000000000000000000000000000001");
  ASSERT_EQ(qv::primeProbable(record.pkc, &n, 18, &isPrime), 0);
  EXPECT_FALSE(isPrime);
  // Fermat to base 2 passes 561 (a Carmichael number) but not 1001
  qv::MontgomeryCtx mont;
  qv::BN_MONT_CTX_init(&mont);
  setHex(&n, "03e9");
  ASSERT_EQ(qv::BN_MONT_CTX_set(&mont, &n, &record.pkc->bnCtx), qv::TRUE_WORD);
  ASSERT_EQ(qv::primeProbableFermat(record.pkc, &n, &mont, &isPrime), 0);
  EXPECT_FALSE(isPrime);
  qv::BN_MONT_CTX_free(&mont);
  // Once freed, the Montgomery context no longer matches n, and the test refuses it instead of
  // computing with it.
  EXPECT_EQ(qv::primeProbableFermat(record.pkc, &n, &mont, &isPrime), QUIL_ERROR_INTERNAL);

  // Pairs such as 149 and 150 sit on both sides of a step, where the count drops from 18 to 15.
  // Larger random candidates need fewer rounds for the same confidence.
  const struct {
    int32_t bits, rounds;
  } table[] = {{149, 18}, {150, 15}, {199, 15}, {200, 12}, {250, 9},  {300, 8},  {350, 7},
               {400, 6},  {499, 6},  {500, 5},  {600, 4},  {799, 4},  {800, 3},  {1249, 3},
               {1250, 2}, {4096, 2}};
  for (const auto& row : table) EXPECT_EQ(qv::millerRabinRounds(row.bits), row.rounds) << row.bits;
}

TEST(PrimeGeneration, RandomNumberPatterns) {
  std::mt19937 rng(7);
  qv::RandomDataSource source;
  qv::setRandomDataSource(source, counterSource, &rng);
  qv::Bignum n;
  qv::BN_init(&n);
  for (int32_t trial = 0; trial < 20; trial++) {
    // The high pattern 0xC0 sets the two top bits and the low pattern 1 makes the number odd. With
    // 121 bits the leading byte holds only bit 120, so the pattern has to carry over into the next
    // byte for bit 119.
    ASSERT_EQ(qv::generateBignumEx(&n, 121, 0xC0, 1, nullptr, 0, &source), 0);
    EXPECT_EQ(qv::BN_num_bits(&n), 121);
    EXPECT_TRUE(qv::BN_is_odd(&n));
    EXPECT_EQ(qv::BN_is_bit_set(&n, 119), qv::TRUE_WORD);
  }
  ASSERT_EQ(qv::generateBignumEx(&n, 4160, 0x80, 0, nullptr, 0, &source), 0);
  EXPECT_EQ(qv::BN_num_bits(&n), 4160);
  // A seed changes the number; the same seed and source bytes give the same number.
  std::mt19937 a(9), b(9);
  qv::RandomDataSource sa, sb;
  qv::setRandomDataSource(sa, counterSource, &a);
  qv::setRandomDataSource(sb, counterSource, &b);
  qv::Bignum x, y;
  qv::BN_init(&x);
  qv::BN_init(&y);
  const uint8_t seed[4] = {1, 2, 3, 4};
  // Both sources deliver the same bytes, so the seed is the only thing that can make x and y
  // differ.
  ASSERT_EQ(qv::generateBignumEx(&x, 160, 0x80, 0, seed, 4, &sa), 0);
  ASSERT_EQ(qv::generateBignumEx(&y, 160, 0x80, 0, nullptr, 0, &sb), 0);
  EXPECT_NE(hexOf(&x), hexOf(&y));
  // Each row breaks one rule: one bit below 120, one above 4160, no high bits, a low pattern wider
  // than a byte, and a seed length with a null seed.
  const struct {
    int32_t bits, high, low, seedLength;
  } refused[] = {{119, 0xC0, 1, 0}, {4161, 0xC0, 1, 0}, {200, 0, 1, 0}, {200, 0xC0, 256, 0},
                 {200, 0xC0, 1, 4}};
  for (const auto& r : refused) {
    EXPECT_EQ(qv::generateBignumEx(&x, r.bits, r.high, r.low, nullptr, r.seedLength, &sa),
              QUIL_ERROR_INTERNAL);
  }
  qv::RandomDataSource failing;
  qv::setRandomDataSource(failing, failingSource, nullptr);
  // The source's own error must come through unchanged, not a number built from an unfilled
  // buffer.
  EXPECT_EQ(qv::generateBignumEx(&x, 200, 0xC0, 1, nullptr, 0, &failing), QUIL_ERROR_RANDOM);
}

bool opensslSaysPrime(const std::string& hex) {
  // For a composite openssl prints "is not prime", which does not contain the text searched for.
  return rsatest::run("openssl prime -hex " + hex).find("is prime") != std::string::npos;
}

TEST(PrimeGeneration, PrimesFromASourceAreConfirmedByOpenssl) {
  std::mt19937 rng(3);
  qv::RandomDataSource source;
  qv::setRandomDataSource(source, counterSource, &rng);
  PkcRecord record;
  qv::Bignum p;
  qv::BN_init(&p);
  // 120 bits is the smallest size accepted; 119 is refused below.
  for (int32_t bits : {120, 256, 512}) {
    SCOPED_TRACE(bits);
    ASSERT_EQ(qv::generatePrime(record.pkc, &p, bits, &source), 0);
    EXPECT_EQ(qv::BN_num_bits(&p), bits);
    EXPECT_TRUE(opensslSaysPrime(hexOf(&p)));
  }
  EXPECT_EQ(qv::generatePrime(record.pkc, &p, 119, &source), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::generatePrimeEx(record.pkc, &p, 512, 65537, &source), QUIL_ERROR_INTERNAL)
      << "RSA primes take no source";
}

TEST(PrimeGeneration, RsaPrimeFromTheSystemDevice) {
  PkcRecord record;
  qv::Bignum p;
  qv::BN_init(&p);
  if (!rsatest::systemRandomAvailable()) {
    // Without random data, generation must fail instead of returning a predictable prime.
    EXPECT_NE(qv::generatePrimeRSA(record.pkc, &p, 1024, 65537), 0);
    GTEST_SKIP() << "the system device gives no random data yet";
  }
  ASSERT_EQ(qv::generatePrimeRSA(record.pkc, &p, 1024, 65537), 0);
  EXPECT_TRUE(qv::BN_is_odd(&p));
  EXPECT_EQ(qv::BN_num_bits(&p), 1024);
  // With bits 1023 and 1022 both set, p is at least 3/4 of 2^1024. The product of two such primes
  // is at least 9/16 of 2^2048 and so always has the full 2048 bits.
  EXPECT_EQ(qv::BN_is_bit_set(&p, 1022), qv::TRUE_WORD);
  uint32_t r = 0;
  ASSERT_EQ(qv::BN_mod_word(&r, &p, 65537), qv::TRUE_WORD);
  // A remainder of 1 would mean that 65537 divides p - 1, and then the public exponent has no
  // inverse and no private exponent exists.
  EXPECT_NE(r, 1u) << "p - 1 is a multiple of 65537";
  EXPECT_TRUE(opensslSaysPrime(hexOf(&p)));
  EXPECT_EQ(qv::generatePrimeRSA(record.pkc, &p, 503, 65537), QUIL_ERROR_INTERNAL);
  // p - 1 is even, so an even exponent such as 16 can never be inverted.
  EXPECT_EQ(qv::generatePrimeRSA(record.pkc, &p, 1024, 16), QUIL_ERROR_INTERNAL);
}

}  // namespace
