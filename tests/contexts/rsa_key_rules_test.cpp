// The RSA rules as tables: block operations, key checks of loaded records, the mended bounds
// and completions, and the CRT result check. Keys are openssl's or python-made fixtures that
// pass openssl rsa -check.
#include <functional>
#include <random>

#include "rsa_test_support.h"

namespace {

using rsatest::Bytes;
using rsatest::Components;

Components opensslKey(int bits) {
  return rsatest::readKeyFile(rsatest::dataPath("rsa_openssl_" + std::to_string(bits) + ".pem"));
}

// The reference value for privateOp: openssl computes block^d mod n with no padding, so the
// library's result can be compared byte for byte as hex.
std::string rawDecrypt(const std::string& pem, const Bytes& block) {
  return rsatest::toHex(
      rsatest::pkeyutl("-decrypt -inkey " + pem + " -pkeyopt rsa_padding_mode:none", block));
}

// Block of k bytes whose value has `leadingZeros` zero bytes, then a byte with its top bit set.
Bytes blockWithLeadingZeros(size_t k, size_t leadingZeros) {
  // The filler bytes below the first set one only give the value its length. leadingZeros must be
  // below k, since block[leadingZeros] is written without a check.
  Bytes block(k, 0x3C);
  for (size_t i = 0; i < leadingZeros; i++) block[i] = 0;
  // With the top bit of this byte set, the value has exactly 8 * (k - leadingZeros) bits: 15 zeros
  // in a 128-byte block leave 113 bytes, or 904 bits.
  block[leadingZeros] = 0xA7;
  return block;
}

// The private cases pin both edges of the accepted sizes for a 1024-bit key: 288 bits and 937 bits
// pass, while 287, 904 and 936 are refused. A value equal to n is refused in both directions,
// because an operand has to be below the modulus.
TEST(RsaOperations, LengthAndValueRulesTable) {
  rsatest::RsaContext ctx;
  ASSERT_EQ(ctx.openStatus, 0);
  const Components key = opensslKey(1024);
  ASSERT_EQ(ctx.load(key), 0);
  const size_t k = 128;
  const Bytes n = rsatest::fromHex(key.at("n"));
  const struct {
    const char* name;
    Bytes block;
    bool isPrivate;
    int32_t expected;
  } cases[] = {
      {"private, 900-bit value", blockWithLeadingZeros(k, 15) /* 904 bits */, true,
       QUIL_ERROR_BADDATA},
      {"private, 288-bit value", blockWithLeadingZeros(k, k - 36), true, 0},
      {"private, 287-bit value", [&] {
         Bytes b = blockWithLeadingZeros(k, k - 36);
         // 0x40 has seven significant bits, so the value has 35 * 8 + 7 = 287 bits, one short of
         // the accepted 288.
         b[k - 36] = 0x40;
         return b;
       }(), true, QUIL_ERROR_BADDATA},
      {"private, 936-bit value", blockWithLeadingZeros(k, 11), true, QUIL_ERROR_BADDATA},
      {"private, 937-bit value", [&] {
         Bytes b = blockWithLeadingZeros(k, 10);
         // The single bit of 0x01 sits above 117 full bytes: 117 * 8 + 1 = 937 bits, one more than
         // the refused 936-bit case.
         b[10] = 0x01;
         return b;
       }(), true, 0},
      {"private, value equal to n", n, true, QUIL_ERROR_BADDATA},
      {"public, value equal to n", n, false, QUIL_ERROR_BADDATA},
      {"public, value under 118 bytes", blockWithLeadingZeros(k, 11), false, QUIL_ERROR_BADDATA},
      {"public, zero", Bytes(k, 0), false, QUIL_ERROR_BADDATA},
      {"private, one", [&] {
         Bytes b(k, 0);
         b[k - 1] = 1;
         return b;
       }(), true, QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The operations overwrite their block, so each case works on a copy and the table stays
    // constant.
    Bytes block = c.block;
    EXPECT_EQ(c.isPrivate ? ctx.privateOp(block) : ctx.publicOp(block), c.expected);
  }
  // A block one byte off the modulus length is a caller's mistake and gives QUIL_ERROR_INTERNAL,
  // unlike a bad value in a block of the right length, which gives QUIL_ERROR_BADDATA.
  Bytes shortBlock(k - 1, 0x55), longBlock(k + 1, 0x55);
  EXPECT_EQ(ctx.publicOp(shortBlock), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(ctx.privateOp(longBlock), QUIL_ERROR_INTERNAL);
}

// The public operation also judges its own result. Sixteen leading zero bytes leave 112
// significant ones and pass; seventeen leave 111 and are refused, although the input block itself
// is a proper one.
TEST(RsaOperations, LeadingZerosOfTheResult) {
  rsatest::RsaContext ctx;
  ASSERT_EQ(ctx.openStatus, 0);
  const std::string pem = rsatest::dataPath("rsa_openssl_1024.pem");
  ASSERT_EQ(ctx.load(rsatest::readKeyFile(pem)), 0);
  for (const auto& [zeros, expected] : {std::pair{3, 0}, std::pair{16, 0},
                                        std::pair{17, QUIL_ERROR_BADDATA}}) {
    SCOPED_TRACE(zeros);
    const Bytes wanted = blockWithLeadingZeros(128, static_cast<size_t>(zeros));
    // Raising wanted^d to e gives wanted back, so the number of leading zeros in the public result
    // can be chosen freely.
    Bytes block = rsatest::fromHex(rawDecrypt(pem, wanted));  // wanted^d from openssl
    // Pads on the left to the modulus length that publicOp demands; nothing is inserted when
    // openssl already gave 128 bytes.
    block.insert(block.begin(), 128 - block.size(), 0);
    ASSERT_EQ(ctx.publicOp(block), expected);
    if (expected == 0) {
      EXPECT_EQ(block, wanted);
    }
  }
}

// One row of a key table: change edits a private copy of the base key, and isPublic chooses which
// kind of record is loaded.
struct KeyCase {
  const char* name;
  std::function<void(Components&)> change;
  bool isPublic;
  int32_t expected;
};

// Each case gets its own copy of the key and its own context, so neither an edit nor a loaded key
// carries over to the next. After a refusal the context must look empty, with keySize 0 and n
// zero, so that no later operation runs on a half-loaded key.
void runKeyCases(const Components& base, const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Components key = base;
    c.change(key);
    rsatest::RsaContext ctx;
    ASSERT_EQ(ctx.openStatus, 0);
    const int32_t status = ctx.load(key, c.isPublic);
    EXPECT_EQ(status, c.expected);
    if (status != 0) {
      EXPECT_EQ(ctx.pkc()->keySize, 0);
      EXPECT_TRUE(qv::BN_is_zero(&ctx.pkc()->components[qv::RSA_N])) << "no key is kept";
    }
  }
}

// A name missing from the map stays zero-length in the record that makeRecord builds, which is how
// a component is left out.
void erase(Components& key, std::initializer_list<const char*> names) {
  for (const char* name : names) key.erase(name);
}

// Multiplies a hex number by a small factor through the library's own bignums. The n with a factor
// 3 is made this way: dropping two hex digits first leaves at most 2040 bits, so three times that
// still fits in 2048, and odd times 3 stays odd, so evenness can't be what refuses it.
std::string hexTimes(const std::string& a, uint32_t factor) {
  qv::Bignum x;
  qv::BN_init(&x);
  const Bytes bytes = rsatest::fromHex(a);
  EXPECT_NE(qv::BN_bin2bn(bytes.data(), static_cast<int32_t>(bytes.size()), &x), nullptr);
  EXPECT_TRUE(qv::bnOK(qv::BN_mul_word(&x, factor)));
  uint8_t out[520];
  int32_t length = 0;
  EXPECT_EQ(qv::exportBignum(out, sizeof(out), &length, &x), 0);
  return rsatest::toHex(Bytes(out, out + length));
}

// Component values are hex, so "21" is 33 and "27" is 39. The truncated moduli count digits: 250
// digits are 1000 bits, 124 digits are 62 bytes. The expected codes differ by kind:
// QUIL_ERROR_BADDATA for values out of range, QUIL_ERROR_NOSECURE for a modulus that is well
// formed but too short, QUIL_ARGERROR_STR1 for numbers that fail the arithmetic rules.
TEST(RsaKeyChecks, PublicKeyTable) {
  const Components key = opensslKey(2048);
  const std::vector<KeyCase> cases = {
      {"as generated", [](Components&) {}, true, 0},
      {"e = 3", [](Components& k) { k["e"] = "3"; }, true, qv::QUIL_ARGERROR_STR1},
      {"e = 33", [](Components& k) { k["e"] = "21"; }, true, 0},
      {"e = 35", [](Components& k) { k["e"] = "23"; }, true, 0},
      {"e = 39 (3 * 13)", [](Components& k) { k["e"] = "27"; }, true, qv::QUIL_ARGERROR_STR1},
      {"e = 2^31 - 1", [](Components& k) { k["e"] = "7fffffff"; }, true, 0},
      {"e = 2^31 + 1", [](Components& k) { k["e"] = "80000001"; }, true, qv::QUIL_ARGERROR_STR1},
      {"e even", [](Components& k) { k["e"] = "10000"; }, true, qv::QUIL_ARGERROR_STR1},
      {"e = 1", [](Components& k) { k["e"] = "1"; }, true, QUIL_ERROR_BADDATA},
      {"e of 5 bytes", [](Components& k) { k["e"] = "0100000001"; }, true, QUIL_ERROR_BADDATA},
      {"n even", [](Components& k) { k["n"].back() = '0'; }, true, qv::QUIL_ARGERROR_STR1},
      {"n with a factor 3", [](Components& k) { k["n"] = hexTimes(k["n"].substr(2), 3); }, true,
       qv::QUIL_ARGERROR_STR1},
      {"n of 1000 bits", [](Components& k) { k["n"] = k["n"].substr(0, 250); }, true,
       QUIL_ERROR_NOSECURE},
      {"n of 62 bytes", [](Components& k) { k["n"] = k["n"].substr(0, 124); }, true,
       QUIL_ERROR_BADDATA},
      {"n of one", [](Components& k) { k["n"] = "1"; }, true, QUIL_ERROR_BADDATA},
  };
  runKeyCases(key, cases);
}

// Covers what a private key may omit (d, or the CRT values, or all of them) and what it may not
// (p), then values that are present but contradict each other.
TEST(RsaKeyChecks, PrivateKeyTable) {
  const Components key = opensslKey(1024);
  const std::vector<KeyCase> cases = {
      {"as generated", [](Components&) {}, false, 0},
      {"p and q swapped", [](Components& k) {
         // e1 and e2 move with their primes, but u stays openssl's coefficient, the inverse of the
         // original q modulo the original p. The load must still succeed.
         std::swap(k["p"], k["q"]);
         std::swap(k["e1"], k["e2"]);
       }, false, 0},
      {"no u, e1, e2", [](Components& k) { erase(k, {"u", "e1", "e2"}); }, false, 0},
      {"no d", [](Components& k) { erase(k, {"d"}); }, false, 0},
      {"n, e, p, q only", [](Components& k) { erase(k, {"d", "u", "e1", "e2"}); }, false, 0},
      {"no p", [](Components& k) { erase(k, {"p"}); }, false, QUIL_ERROR_BADDATA},
      {"d equal to n", [](Components& k) { k["d"] = k["n"]; }, false, QUIL_ERROR_BADDATA},
      {"d wrong", [](Components& k) { k["d"].back() ^= 2; }, false, qv::QUIL_ARGERROR_STR1},
      {"u wrong", [](Components& k) { k["u"].back() ^= 2; }, false, qv::QUIL_ARGERROR_STR1},
      {"e1 not below p", [](Components& k) { k["e1"] = k["p"]; }, false, QUIL_ERROR_BADDATA},
      {"p times q is not n", [](Components& k) { k["q"].back() ^= 6; }, false,
       qv::QUIL_ARGERROR_STR1},
      {"p equal to q", [](Components& k) {
         k["q"] = k["p"];
         // These values belonged to the old q and would contradict the new one. n is kept, so p *
         // q no longer equals it either.
         erase(k, {"u", "e1", "e2", "d"});
       }, false, qv::QUIL_ARGERROR_STR1},
      {"e1 of one", [](Components& k) { k["e1"] = "1"; }, false, QUIL_ERROR_BADDATA},
  };
  runKeyCases(key, cases);
}

// Leaves out the CRT values, with and without d, and checks the completed ones against those
// openssl stored. The private operation then shows that the completed key also computes the same
// result as openssl.
TEST(RsaKeyChecks, CompletedValuesEqualOpenssls) {
  const Components key = opensslKey(2048);
  for (const bool withD : {true, false}) {
    SCOPED_TRACE(withD ? "from d" : "from e");
    Components partial = key;
    erase(partial, {"u", "e1", "e2"});
    if (!withD) erase(partial, {"d"});
    rsatest::RsaContext ctx;
    ASSERT_EQ(ctx.openStatus, 0);
    ASSERT_EQ(ctx.load(partial), 0);
    const Components completed = ctx.components();
    for (const char* name : {"u", "e1", "e2"}) EXPECT_EQ(completed.at(name), key.at(name)) << name;
    Bytes block(256, 0x42);
    // A zero top byte keeps the value below n, whose own top byte is at least 0x80 in a 2048-bit
    // key.
    block[0] = 0;
    Bytes ours = block;
    ASSERT_EQ(ctx.privateOp(ours), 0);
    EXPECT_EQ(rsatest::toHex(ours), rawDecrypt(rsatest::dataPath("rsa_openssl_2048.pem"), block));
  }
}

TEST(RsaKeyChecks, PrimesCloserThan2To128AndACompositeP) {
  const Components close = rsatest::readKeyFile(rsatest::dataPath("rsa_fixture_close_primes.pem"));
  rsatest::RsaContext closeCtx;
  EXPECT_EQ(closeCtx.load(close), qv::QUIL_ARGERROR_STR1);

  // p = r1 * r2 (no small factor), q a prime: n = p * q passes every check but the Fermat test.
  std::mt19937 rng(5);
  // A fixed seed makes the primes the same on every run. The source holds a pointer to rng, so rng
  // must outlive each generatePrime call.
  qv::RandomDataSource source;
  qv::setRandomDataSource(
      source,
      [](void* context, void* buffer, int32_t length) -> int32_t {
        auto* r = static_cast<std::mt19937*>(context);
        for (int32_t i = 0; i < length; i++) static_cast<uint8_t*>(buffer)[i] = (*r)() & 0xFF;
        return 0;
      },
      &rng);
  rsatest::RsaContext ctx;
  ASSERT_EQ(ctx.openStatus, 0);
  qv::PkcInfo* pkc = ctx.pkc();
  qv::Bignum r1, r2, p;
  qv::BN_init(&r1);
  qv::BN_init(&r2);
  qv::BN_init(&p);
  // Two 288-bit primes give a p of about 576 bits; with the 480-bit q, n comes to about 1056 bits,
  // and p and q are far apart in size.
  ASSERT_EQ(qv::generatePrime(pkc, &r1, 288, &source), 0);
  ASSERT_EQ(qv::generatePrime(pkc, &r2, 288, &source), 0);
  ASSERT_TRUE(qv::bnOK(qv::BN_mul(&p, &r1, &r2, &pkc->bnCtx)));
  qv::Bignum q, n;
  qv::BN_init(&q);
  qv::BN_init(&n);
  ASSERT_EQ(qv::generatePrime(pkc, &q, 480, &source), 0);
  ASSERT_TRUE(qv::bnOK(qv::BN_mul(&n, &p, &q, &pkc->bnCtx)));
  auto hex = [](const qv::Bignum* x) {
    uint8_t out[512];
    int32_t length = 0;
    EXPECT_EQ(qv::exportBignum(out, sizeof(out), &length, x), 0);
    return rsatest::toHex(Bytes(out, out + length));
  };
  // d, u, e1 and e2 are left out, so no supplied value can clash with the composite p.
  Components composite = {{"n", hex(&n)}, {"e", "10001"}, {"p", hex(&p)}, {"q", hex(&q)}};
  qv::clearTempBignums(pkc);
  EXPECT_EQ(ctx.load(composite), qv::QUIL_ARGERROR_STR1);
}

// Both fixtures hold a value at least 17 bits shorter than its full length, 1024 bits for d and
// 512 for the CRT exponents. Such keys are valid, so they must load, agree with openssl and
// survive the round trip through publicOp.
TEST(RsaMends, ShortDAndShortCrtValueLoadAndRoundTrip) {
  for (const char* fixture : {"rsa_fixture_smalld.pem", "rsa_fixture_smalle1.pem"}) {
    SCOPED_TRACE(fixture);
    const std::string pem = rsatest::dataPath(fixture);
    const Components key = rsatest::readKeyFile(pem);
    // Fails at once if openssl could not read the fixture, before the at() calls below throw.
    ASSERT_EQ(key.size(), 8u);
    if (std::string(fixture) == "rsa_fixture_smalld.pem") {
      EXPECT_LT(rsatest::bitLength(key.at("d")), 1008);
    } else {
      EXPECT_LT(std::min(rsatest::bitLength(key.at("e1")), rsatest::bitLength(key.at("e2"))), 496);
    }
    rsatest::RsaContext ctx;
    ASSERT_EQ(ctx.openStatus, 0);
    ASSERT_EQ(ctx.load(key), 0);
    Bytes block(128, 0x77);
    block[0] = 0;
    Bytes ours = block;
    ASSERT_EQ(ctx.privateOp(ours), 0);
    EXPECT_EQ(rsatest::toHex(ours), rawDecrypt(pem, block));
    ASSERT_EQ(ctx.publicOp(ours), 0);
    EXPECT_EQ(ours, block);
  }
}

TEST(RsaMends, AWrongCrtValueNeverReachesTheCaller) {
  Components key = opensslKey(1024);
  // e1 - 2: still below p, so it loads; the CRT result no longer matches e.
  Bytes e1 = rsatest::fromHex(key.at("e1"));
  // Only the last byte changes and no borrow is carried, so this means e1 - 2 just for a fixture
  // whose e1 ends in 0x02 or more.
  e1.back() = static_cast<uint8_t>(e1.back() - 2);
  key["e1"] = rsatest::toHex(e1);
  for (const bool blinding : {false, true}) {
    SCOPED_TRACE(blinding);
    if (blinding && !rsatest::systemRandomAvailable()) continue;
    rsatest::RsaContext ctx(blinding);
    ASSERT_EQ(ctx.load(key), 0);
    Bytes block(128, 0x29);
    block[0] = 0;
    // privateOp works in place, so this copy is what proves the caller's block was left untouched.
    const Bytes before = block;
    EXPECT_EQ(ctx.privateOp(block), QUIL_ERROR_FAILED);
    EXPECT_EQ(block, before) << "the faulty result was written out";
  }
}

TEST(RsaGeneration, SizesAndPairwiseAndSelfTest) {
  EXPECT_EQ(qv::rsaSelfTest(), 0);
  rsatest::RsaContext ctx(true);
  // Sizes are in bits here: 1000 lies below the minimum and 4097 one above the maximum of 512
  // bytes.
  EXPECT_EQ(qv::getRSACapability()->generateKeyFunction(ctx.context(), 1000), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::getRSACapability()->generateKeyFunction(ctx.context(), 4097),
            QUIL_ERROR_INTERNAL);
  rsatest::RsaContext loaded;
  ASSERT_EQ(loaded.load(opensslKey(1024)), 0);
  EXPECT_TRUE(qv::rsaPairwiseConsistencyTest(loaded.context()));
  qv::PkcInfo* pkc = loaded.pkc();
  EXPECT_EQ(qv::fixCRTvalues(pkc, true), 0) << "already ordered";
  // This ruins the loaded key by making q equal to p, so it has to come after the consistency test
  // and the ordered case.
  EXPECT_TRUE(qv::BN_copy(&pkc->components[qv::RSA_Q], &pkc->components[qv::RSA_P]) != nullptr);
  EXPECT_EQ(qv::fixCRTvalues(pkc, true), QUIL_ERROR_INTERNAL) << "p = q";
}

TEST(RsaCapability, RecordAndInitKeyArguments) {
  const qv::CapabilityInfo* cap = qv::getRSACapability();
  ASSERT_TRUE(qv::sanityCheckCapability(cap));
  EXPECT_EQ(std::string(cap->algoName, static_cast<size_t>(cap->algoNameLen)), "RSA");
  // Key sizes are in bytes: 126 is 1008 bits, 192 is 1536 and 512 is 4096.
  EXPECT_EQ(cap->minKeySize, 126);
  EXPECT_EQ(cap->keySize, 192);
  EXPECT_EQ(cap->maxKeySize, 512);
  // Raw RSA has just two operations: encrypting and checking a signature share the public one,
  // decrypting and signing the private one.
  EXPECT_EQ(cap->encryptFunction, cap->sigCheckFunction);
  EXPECT_EQ(cap->decryptFunction, cap->signFunction);
  rsatest::RsaContext ctx;
  RsaKeyComponents record{};
  EXPECT_EQ(cap->initKeyFunction(ctx.context(), &record, sizeof(record) - 1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(cap->initKeyFunction(ctx.context(), nullptr, 5), QUIL_ERROR_INTERNAL);
  // A null record with length 0 gets past the argument check that stops length 5, and fails on the
  // key instead.
  EXPECT_EQ(cap->initKeyFunction(ctx.context(), nullptr, 0), qv::QUIL_ARGERROR_STR1) << "no key yet";
  record.isPublicKey = 2;
  EXPECT_EQ(cap->initKeyFunction(ctx.context(), &record, sizeof(record)), qv::QUIL_ARGERROR_STR1);
}

}  // namespace
