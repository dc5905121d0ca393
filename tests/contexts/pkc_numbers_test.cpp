// Key numbers from bytes and back: the import rules as one table, export, the re-read guard and
// the key-data checksum.
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "rsa_test_support.h"

namespace {

using rsatest::Bytes;

// Big-endian bytes are imported into Bignums, exported again and checked against their source, and
// then the records that hold such numbers are damaged on purpose to see whether the checks notice.
// The import and export tests work on single numbers, while the checksum tests load an RSA key and
// alter one stored value at a time. The record tests compare the verdict on a whole PkcInfo with
// the verdict on the altered part. Damage is undone before the next step, so each result depends
// on one change.
struct ImportCase {
  const char* name;
  Bytes data;
  int32_t minBytes, maxBytes, kind;
  int32_t expected;
};

// The length must be at least 1, since the first byte is written without a check.
Bytes filled(size_t length, uint8_t first, uint8_t rest = 0x5A) {
  Bytes out(length, rest);
  out[0] = first;
  return out;
}

TEST(PkcImport, RulesTable) {
  const ImportCase cases[] = {
      {"one is refused", {0x01}, 1, 512, qv::KEYSIZE_CHECK_NONE, QUIL_ERROR_BADDATA},
      {"zero is refused", {0x00}, 1, 512, qv::KEYSIZE_CHECK_NONE, QUIL_ERROR_BADDATA},
      {"two with minimum 1", {0x02}, 1, 512, qv::KEYSIZE_CHECK_NONE, 0},
      {"64 bytes, leading zero, minimum 64", filled(64, 0x00), 64, 512, qv::KEYSIZE_CHECK_NONE,
       QUIL_ERROR_BADDATA},
      {"64 full bytes, minimum 64", filled(64, 0x80), 64, 512, qv::KEYSIZE_CHECK_NONE, 0},
      {"100 bytes, public-key check", filled(100, 0xC1), 1, 512, qv::KEYSIZE_CHECK_PKC,
       QUIL_ERROR_NOSECURE},
      {"126 bytes, public-key check", filled(126, 0xC1), 1, 512, qv::KEYSIZE_CHECK_PKC, 0},
      {"20 bytes, ECC check", filled(20, 0xC1), 1, 512, qv::KEYSIZE_CHECK_ECC,
       QUIL_ERROR_NOSECURE},
      {"516 bytes, long kind", filled(516, 0xC1), 1, 520, qv::KEYSIZE_CHECK_LONG, 0},
      {"516 bytes, kind 0", filled(516, 0xC1), 1, 512, qv::KEYSIZE_CHECK_NONE,
       QUIL_ERROR_BADDATA},
      {"above the maximum", filled(40, 0xC1), 1, 32, qv::KEYSIZE_CHECK_NONE, QUIL_ERROR_BADDATA},
      {"empty", {}, 1, 512, qv::KEYSIZE_CHECK_NONE, QUIL_ERROR_BADDATA},
      {"kind 3", {0x02}, 1, 512, 3, QUIL_ERROR_INTERNAL},
      {"kind 5", {0x02}, 1, 512, 5, QUIL_ERROR_INTERNAL},
      {"minimum above maximum", {0x02}, 8, 4, qv::KEYSIZE_CHECK_NONE, QUIL_ERROR_INTERNAL},
      {"maximum 520 without the long kind", {0x02}, 1, 520, qv::KEYSIZE_CHECK_NONE,
       QUIL_ERROR_INTERNAL},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.name);
    qv::Bignum target;
    qv::BN_init(&target);
    // A nonzero start value makes the clearing visible; a target that was already zero would pass
    // the check below even if a failed import never touched it.
    ASSERT_EQ(qv::BN_set_word(&target, 12345), qv::TRUE_WORD);
    const int32_t status = qv::importBignum(&target, c.data.data(),
                                            static_cast<int32_t>(c.data.size()), c.minBytes,
                                            c.maxBytes, nullptr, c.kind);
    EXPECT_EQ(status, c.expected);
    if (status != 0) {
      EXPECT_TRUE(qv::BN_is_zero(&target)) << "a failed import leaves the target cleared";
    } else {
      EXPECT_TRUE(qv::verifyBignumImport(&target, c.data.data(),
                                         static_cast<int32_t>(c.data.size())));
    }
  }
}

TEST(PkcImport, BoundIsExclusive) {
  qv::Bignum bound, target;
  qv::BN_init(&bound);
  qv::BN_init(&target);
  // With the bound 0x1234, the value 0x1233 is accepted and 0x1234 itself is refused.
  ASSERT_EQ(qv::BN_set_word(&bound, 0x1234), qv::TRUE_WORD);
  const Bytes below = {0x12, 0x33}, equal = {0x12, 0x34};
  EXPECT_EQ(qv::importBignum(&target, below.data(), 2, 1, 512, &bound, 0), 0);
  EXPECT_EQ(qv::importBignum(&target, equal.data(), 2, 1, 512, &bound, 0), QUIL_ERROR_BADDATA);
  // The first import left 0x1233 here, so zero shows that the refused one cleared it.
  EXPECT_TRUE(qv::BN_is_zero(&target));
}

TEST(PkcExport, RulesTable) {
  qv::Bignum number;
  qv::BN_init(&number);
  uint8_t buffer[32];
  // Starts at -1 so that the zero expected after the overflow must have been written by the call.
  int32_t length = -1;
  EXPECT_EQ(qv::exportBignum(buffer, 16, &length, &number), QUIL_ERROR_INTERNAL) << "zero";
  const Bytes value = filled(17, 0x9C);
  ASSERT_EQ(qv::importBignum(&number, value.data(), 17, 1, 512, nullptr, 0), 0);
  // 17 bytes do not fit into 16, an ordinary overflow that also sets the length to 0.
  EXPECT_EQ(qv::exportBignum(buffer, 16, &length, &number), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(length, 0);
  // A buffer size of 15 counts as a caller error and is refused as such, although the number would
  // not fit either.
  EXPECT_EQ(qv::exportBignum(buffer, 15, &length, &number), QUIL_ERROR_INTERNAL);
  ASSERT_EQ(qv::exportBignum(buffer, sizeof(buffer), &length, &number), 0);
  EXPECT_EQ(Bytes(buffer, buffer + length), value);
}

TEST(PkcImport, ReReadGuardCatchesAChangedWord) {
  qv::Bignum number;
  qv::BN_init(&number);
  // 37 = 1 + 9 * 4, so the number takes ten words and the most significant one holds only 0x01.
  const Bytes value = filled(37, 0x01, 0xA5);  // the first word takes one byte
  ASSERT_EQ(qv::importBignum(&number, value.data(), 37, 1, 512, nullptr, 0), 0);
  EXPECT_TRUE(qv::verifyBignumImport(&number, value.data(), 37));
  Bytes withZero = value;
  // A leading zero byte does not change the value, so the check must accept 38 bytes for the same
  // number.
  withZero.insert(withZero.begin(), 0x00);
  EXPECT_TRUE(qv::verifyBignumImport(&number, withZero.data(), 38));
  number.words[3] ^= 0x100;
  EXPECT_FALSE(qv::verifyBignumImport(&number, value.data(), 37));
  number.words[3] ^= 0x100;
  EXPECT_FALSE(qv::verifyBignumImport(&number, value.data(), 36)) << "bytes left over";
}

TEST(PkcChecksum, CatchesAFlagBitAndAModulusBit) {
  rsatest::RsaContext ctx;
  ASSERT_EQ(ctx.openStatus, 0);
  ASSERT_EQ(ctx.load(rsatest::readKeyFile(rsatest::dataPath("rsa_openssl_1024.pem")), true), 0);
  qv::PkcInfo* pkc = ctx.pkc();
  // The comparisons below need a stored checksum to compare against, so the load must have left
  // one.
  ASSERT_NE(pkc->checksum, 0);
  // The last argument says whether the private values are included. It is false here because only
  // the public part was loaded.
  EXPECT_EQ(qv::checksumContextData(pkc, QUIL_ALGO_RSA, false), 0);
  pkc->components[qv::RSA_E].flags ^= qv::BN_FLAG_SCRATCH;
  EXPECT_EQ(qv::checksumContextData(pkc, QUIL_ALGO_RSA, false), -1);
  pkc->components[qv::RSA_E].flags ^= qv::BN_FLAG_SCRATCH;
  // Passing again after the bit is restored also shows that the failed check did not replace the
  // stored checksum.
  EXPECT_EQ(qv::checksumContextData(pkc, QUIL_ALGO_RSA, false), 0);
  pkc->components[qv::RSA_N].words[7] ^= 0x10;
  EXPECT_EQ(qv::checksumContextData(pkc, QUIL_ALGO_RSA, false), -1);
  pkc->components[qv::RSA_N].words[7] ^= 0x10;
  // An unknown algorithm is a caller error, kept apart from the -1 that reports a mismatch.
  EXPECT_EQ(qv::checksumContextData(pkc, 99, false), QUIL_ERROR_INTERNAL);
}

// Each change to a guarded value is caught and undone: words past top, words that trade places,
// the Montgomery values and the private numbers.
TEST(PkcChecksum, CatchesEachGuardedChange) {
  rsatest::RsaContext ctx;
  ASSERT_EQ(ctx.openStatus, 0);
  ASSERT_EQ(ctx.load(rsatest::readKeyFile(rsatest::dataPath("rsa_openssl_1024.pem")), false), 0);
  qv::PkcInfo* pkc = ctx.pkc();
  // The last word of the whole storage, far above the 32 words a 1024-bit n uses, so a change
  // there is seen only if unused words are covered as well.
  constexpr int32_t kLastWord = qv::BIGNUM_ALLOC_WORDS + qv::BIGNUM_STORAGE_SLACK - 1;
  const auto flip = [](uint32_t* word) { *word ^= 0x80000000u; };
  // A plain sum or XOR of the words would not notice a swap. The two words must differ in the
  // fixture, or the swap changes nothing and the row fails.
  const auto swapWords = [](uint32_t* words, int32_t i, int32_t j) {
    std::swap(words[i], words[j]);
  };
  struct Case {
    const char* name;
    // Must be its own inverse, as the loop runs it once to damage the value and once to restore
    // it.
    std::function<void()> change;
  };
  const Case cases[] = {
      {"last storage word of n", [&] { flip(&pkc->components[qv::RSA_N].words[kLastWord]); }},
      {"two words of n trade places", [&] { swapWords(pkc->components[qv::RSA_N].words, 3, 4); }},
      {"n words four apart trade places",
       [&] { swapWords(pkc->components[qv::RSA_N].words, 2, 6); }},
      {"top of e", [&] { pkc->components[qv::RSA_E].top ^= 1; }},
      {"Montgomery inverse", [&] { pkc->montgomery[0].negInverse ^= 1; }},
      {"Montgomery R^2", [&] { flip(&pkc->montgomery[0].rr.words[0]); }},
      {"Montgomery copy of n", [&] { flip(&pkc->montgomery[0].n.words[31]); }},
      {"d", [&] { flip(&pkc->components[qv::RSA_D].words[5]); }},
      {"second CRT exponent", [&] { pkc->components[qv::RSA_E2].words[0] ^= 1; }},
      {"Montgomery copy of q", [&] { flip(&pkc->montgomery[2].n.words[kLastWord]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked before each change, so that a row which failed to restore its value stops the test
    // here instead of upsetting the next row.
    ASSERT_EQ(qv::checksumContextData(pkc, QUIL_ALGO_RSA, true), 0);
    c.change();
    EXPECT_EQ(qv::checksumContextData(pkc, QUIL_ALGO_RSA, true), -1);
    c.change();  // each change undoes itself
  }
  EXPECT_EQ(qv::checksumContextData(pkc, QUIL_ALGO_RSA, true), 0);
}

TEST(PkcRecord, InitRefusesAFlagThatIsNeitherTrueNorFalse) {
  auto* pkc = new qv::PkcInfo;
  // Plain 1 is not TRUE_WORD, and flag arguments accept only the two defined words.
  EXPECT_EQ(qv::initContextBignums(pkc, 1), QUIL_ERROR_INTERNAL);
  ASSERT_EQ(qv::initContextBignums(pkc, qv::FALSE_WORD), 0);
  EXPECT_TRUE(qv::sanityCheckPKCInfo(pkc));
  // The flags are stored together with their complement. Only the value is changed here, so the
  // pair disagrees until it is set back to 0.
  pkc->flags.value = 1;  // complement no longer matches
  EXPECT_FALSE(qv::sanityCheckPKCInfo(pkc));
  pkc->flags.value = 0;
  pkc->encodedKeyLength = 70;  // a length without a copy
  EXPECT_FALSE(qv::sanityCheckPKCInfo(pkc));
  // Restored first, so that the cleanup below sees a consistent record.
  pkc->encodedKeyLength = 0;
  qv::endContextBignums(pkc, qv::FALSE_WORD);
  delete pkc;
}

// The record check must judge every number's header as the number check does: each header
// field made bad (or unusual but allowed) in each slot, the two answers compared.
TEST(PkcRecord, NumberHeadersJudgedAsTheNumberCheckDoes) {
  auto* pkc = new qv::PkcInfo;
  ASSERT_EQ(qv::initContextBignums(pkc, qv::FALSE_WORD), 0);
  // Gathers pointers to the numbers in the record. A Bignum added to PkcInfo has to be added here
  // too, or its header goes untested.
  std::vector<qv::Bignum*> numbers;
  for (auto& n : pkc->components) numbers.push_back(&n);
  for (auto& n : pkc->temporaries) numbers.push_back(&n);
  for (auto& m : pkc->montgomery) {
    numbers.push_back(&m.rr);
    numbers.push_back(&m.n);
  }
  numbers.push_back(&pkc->blind);
  numbers.push_back(&pkc->unblind);
  struct Header {
    const char* name;
    int32_t top, negative, flags;
  };
  // The rows carry no expected result, because sanityCheckBignum gives the answer. Values on both
  // sides of a limit, such as BIGNUM_ALLOC_WORDS and one more, catch a bound that is off by one in
  // only one of the checks.
  const Header headers[] = {
      {"negative flags", 0, qv::FALSE_WORD, -1},
      {"flags at the bound", 0, qv::FALSE_WORD, qv::BN_FLAG_MAX},
      {"negative top", -1, qv::FALSE_WORD, 0},
      {"top past the standard size", qv::BIGNUM_ALLOC_WORDS + 1, qv::FALSE_WORD, 0},
      {"top at the standard size", qv::BIGNUM_ALLOC_WORDS, qv::FALSE_WORD, 0},
      {"extended class top", qv::BIGNUM_ALLOC_WORDS_EXT, qv::FALSE_WORD, qv::BN_FLAG_EXT},
      {"double-extended class top", qv::BIGNUM_ALLOC_WORDS_EXT2, qv::FALSE_WORD,
       qv::BN_FLAG_EXT2},
      {"past the double-extended size", qv::BIGNUM_ALLOC_WORDS_EXT2 + 1, qv::FALSE_WORD,
       qv::BN_FLAG_EXT2 | qv::BN_FLAG_EXT},
      {"sign word 2", 1, 2, 0},
      {"negative value", 1, qv::TRUE_WORD, qv::BN_FLAG_CONSTTIME},
  };
  for (size_t i = 0; i < numbers.size(); i++) {
    qv::Bignum* number = numbers[i];
    // Saves the whole number, since several header fields are overwritten for each row.
    const qv::Bignum saved = *number;
    for (const Header& h : headers) {
      SCOPED_TRACE(testing::Message() << "number " << i << ": " << h.name);
      number->top = h.top;
      number->negative = h.negative;
      number->flags = h.flags;
      // The other numbers are still valid, so the verdict on the record depends on this one alone.
      EXPECT_EQ(qv::sanityCheckPKCInfo(pkc), qv::sanityCheckBignum(number));
    }
    *number = saved;
  }
  for (auto& m : pkc->montgomery) {
    // The Montgomery contexts have flags of their own besides the two numbers inside, so these are
    // compared separately.
    for (const int32_t flags : {-1, 0, 1, 2}) {
      m.flags = flags;
      EXPECT_EQ(qv::sanityCheckPKCInfo(pkc), qv::sanityCheckBNMontCTX(&m)) << flags;
    }
    m.flags = 0;
  }
  // Shows that both loops put everything back.
  EXPECT_TRUE(qv::sanityCheckPKCInfo(pkc));
  qv::endContextBignums(pkc, qv::FALSE_WORD);
  delete pkc;
}

}  // namespace
