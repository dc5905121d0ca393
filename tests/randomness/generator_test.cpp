// The X9.17 generator and stirring against the independent model, the generator's own rules,
// the NIST X9.31 tests and the initialisation self-tests.
#include <openssl/rand.h>

#include "tests/randomness/random_test_support.h"

namespace qv::testing_random {
namespace {

// Gives each test its own initialised pool state, which TearDown ends even when the test has
// failed. A test that ends the pool itself must initialise it again before it returns.
class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(initRandomPool(&info), QUIL_OK); }
  void TearDown() override { endRandomPool(&info); }
  RandomInfo info;
};

Block randomBlock() {
  Block block{};
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  EXPECT_EQ(RAND_bytes(block.data(), 16), 1);
  return block;
}

TEST_F(GeneratorTest, StirMatchesModelOnRandomPools) {
  for (int round = 0; round < 20; round++) {
    Pool pool;
    ASSERT_EQ(RAND_bytes(pool.data(), 256), 1);
    std::memcpy(info.pool, pool.data(), 256);
    // Runs through 0 to 10. Stirring adds one but stops at 10, so 9 and 10 both end at 10; the 11
    // set after the loop is out of range and refused.
    info.mixCount = round % 11;
    ASSERT_EQ(mixRandomPool(&info), QUIL_OK);
    EXPECT_EQ(std::memcmp(info.pool, referenceStir(pool).data(), 256), 0);
    EXPECT_EQ(info.poolPos, 0);
    EXPECT_EQ(info.mixCount, std::min(round % 11 + 1, 10));
  }
  info.mixCount = 11;
  EXPECT_EQ(mixRandomPool(&info), QUIL_ERROR_INTERNAL);
}

TEST_F(GeneratorTest, GenerationMatchesModel) {
  // Lengths that end on and off block boundaries, with and without a DT.
  for (const int32_t length : {1, 4, 16, 20, 31, 256, 520}) {
    for (const bool useDT : {false, true}) {
      SCOPED_TRACE(::testing::Message() << length << (useDT ? " DT" : ""));
      ReferenceX917 model;
      model.key = randomBlock();
      model.v = randomBlock();
      model.dt = randomBlock();
      model.dt[0] = 0;  // no carry out of the top byte
      model.useDT = useDT;
      ASSERT_EQ(
          setKeyX917(&info, model.key.data(), model.v.data(), useDT ? model.dt.data() : nullptr),
          QUIL_OK);
      std::vector<uint8_t> data(static_cast<size_t>(length));
      ASSERT_EQ(RAND_bytes(data.data(), length), 1);
      // The model must run first: generateX917 overwrites data in place, and the input affects the
      // result.
      const std::vector<uint8_t> expected = model.generate(data.data(), data.size());
      ASSERT_EQ(generateX917(&info, data.data(), length), QUIL_OK);
      EXPECT_EQ(data, expected);
      // Rounded up to whole blocks since the last keying: 16 bytes count 1, 20 count 2 and 520
      // count 33.
      EXPECT_EQ(info.x917Count, (length + 15) / 16);
      // The model's V has moved on with its output, so this also checks the state that the next
      // block would start from.
      EXPECT_EQ(std::memcmp(info.x917V, model.v.data(), 16), 0);
    }
  }
}

TEST_F(GeneratorTest, Rules) {
  const Block key = randomBlock();
  const Block v = randomBlock();
  uint8_t data[521] = {};
  // Key equal to V is refused; so is generating before keying.
  EXPECT_EQ(setKeyX917(&info, key.data(), key.data(), nullptr), QUIL_ERROR_INTERNAL);
  // This has to come before the first successful keying; the refused call above must not have left
  // a usable key.
  EXPECT_EQ(generateX917(&info, data, 16), QUIL_ERROR_INTERNAL);
  ASSERT_EQ(setKeyX917(&info, key.data(), v.data(), nullptr), QUIL_OK);
  // 520 bytes straight after keying: 33 blocks.
  EXPECT_EQ(generateX917(&info, data, 520), QUIL_OK);
  EXPECT_EQ(info.x917Count, 33);
  for (const int32_t length : {0, -1, 521}) {
    EXPECT_EQ(generateX917(&info, data, length), QUIL_ERROR_INTERNAL) << length;
  }
  // The limit is tested against the count before the request: 255 still passes and becomes 256,
  // and 256 is refused.
  info.x917Count = 255;
  EXPECT_EQ(generateX917(&info, data, 16), QUIL_OK);
  EXPECT_EQ(info.x917Count, 256);
  EXPECT_EQ(generateX917(&info, data, 16), QUIL_ERROR_INTERNAL);  // why the pool re-keys at 256
  // A damaged key-state pointer pair.
  info.x917KeyCheck ^= 1;
  EXPECT_EQ(setKeyX917(&info, key.data(), v.data(), nullptr), QUIL_ERROR_INTERNAL);
  // The second flip restores the check value, so that the next refusal is due to the count alone.
  info.x917KeyCheck ^= 1;
  // One more than 255 + 33 = 288, the count that a 520-byte request started at 255 would reach.
  info.x917Count = 289;
  EXPECT_EQ(setKeyX917(&info, key.data(), v.data(), nullptr), QUIL_ERROR_INTERNAL);
  info.x917Count = 0;
}

TEST_F(GeneratorTest, ShortLastBlockAndConsecutiveDT) {
  ReferenceX917 model;
  model.key = randomBlock();
  model.v = randomBlock();
  ASSERT_EQ(setKeyX917(&info, model.key.data(), model.v.data(), nullptr), QUIL_OK);
  uint8_t data[20];
  ASSERT_EQ(RAND_bytes(data, 20), 1);
  const std::vector<uint8_t> expected = model.generate(data, 20);
  ASSERT_EQ(generateX917(&info, data, 20), QUIL_OK);
  EXPECT_EQ(std::memcmp(data, expected.data(), 20), 0);
  EXPECT_EQ(info.x917Count, 2);  // one block and one four-byte block

  Block dt = blockFromHex("000000000000000000000000000000ff");
  // model.v has advanced past the 20 bytes above; dtModel below starts from the same value, so the
  // two sides stay in step.
  ASSERT_EQ(setKeyX917(&info, model.key.data(), model.v.data(), dt.data()), QUIL_OK);
  uint8_t first[16] = {}, second[16] = {};
  ASSERT_EQ(generateX917(&info, first, 16), QUIL_OK);
  ASSERT_EQ(generateX917(&info, second, 16), QUIL_OK);
  // The DT is a big-endian counter that goes up once a block, across calls too: ff becomes 100,
  // then 101, with a carry into the next byte.
  EXPECT_EQ(std::memcmp(info.x917DT, blockFromHex("00000000000000000000000000000101").data(), 16),
            0);
  ReferenceX917 dtModel;
  dtModel.key = model.key;
  dtModel.v = model.v;
  dtModel.dt = dt;
  dtModel.useDT = true;
  const std::vector<uint8_t> both = dtModel.generate(first, 32);
  EXPECT_EQ(std::memcmp(first, both.data(), 16), 0);
  EXPECT_EQ(std::memcmp(second, both.data() + 16, 16), 0);
  // The DT can't wrap.
  dt.fill(0xFF);
  // Keying accepts a DT of all ones; the refusal comes at generation, where the counter would have
  // to step past its top.
  ASSERT_EQ(setKeyX917(&info, model.key.data(), model.v.data(), dt.data()), QUIL_OK);
  EXPECT_EQ(generateX917(&info, first, 16), QUIL_ERROR_INTERNAL);
}

// NIST's anchors (published X9.31 AES-128 values) and the rest of the variable-seed rows as the
// independent model computes them.
TEST_F(GeneratorTest, NistX931Tests) {
  const Block key = blockFromHex("f3b1666d13607242ed061cabb8d46202");
  Block dt = blockFromHex("e6b3be782a23fa62d71d4afbb0e922f9");
  Block v = blockFromHex("80000000000000000000000000000000");
  ReferenceX917 first;
  first.key = key, first.v = v, first.dt = dt, first.useDT = true;
  const Block anchor = blockFromHex("59531ed13bb0c05584796685c12f7641");
  // Ties the model to a published value before the rows below rely on it for their expected
  // results.
  EXPECT_EQ(first.generate(dt.data(), 16), std::vector<uint8_t>(anchor.begin(), anchor.end()));
  for (int row = 0; row < 64; row++) {
    for (const bool useDT : {false, true}) {
      ReferenceX917 model;
      // The model uses the DT in both passes. With no DT set, the generator takes the input block
      // in its place, and as the buffer holds dt, both passes must give the same output.
      model.key = key, model.v = v, model.dt = dt, model.useDT = true;
      const std::vector<uint8_t> expected = model.generate(dt.data(), 16);
      ASSERT_EQ(initRandomPool(&info), QUIL_OK);
      ASSERT_EQ(setKeyX917(&info, key.data(), v.data(), useDT ? dt.data() : nullptr), QUIL_OK);
      uint8_t buffer[16];
      std::memcpy(buffer, dt.data(), 16);
      ASSERT_EQ(generateX917(&info, buffer, 16), QUIL_OK);
      EXPECT_EQ(std::memcmp(buffer, expected.data(), 16), 0) << "row " << row;
      endRandomPool(&info);
    }
    // Shifts V right by one bit and sets the top bit, so its first byte goes 80, C0, E0 and row n
    // has n + 1 leading ones. Going from the last byte down keeps v[i - 1] unshifted until it has
    // been used.
    for (int i = 15; i > 0; i--) v[i] = static_cast<uint8_t>((v[i] >> 1) | (v[i - 1] << 7));
    v[0] = static_cast<uint8_t>((v[0] >> 1) | 0x80);
    // Adds one to the big-endian DT, moving left only while a byte wraps to zero: the last byte
    // goes from f9 to ff in six rows, and the seventh step makes it 00 and turns 22 into 23.
    for (int i = 15; i >= 0 && ++dt[i] == 0; i--) {
    }
  }
  ReferenceX917 mct;
  mct.key = blockFromHex("9f5b51200bf334b5d82be8c37255c848");
  mct.dt = blockFromHex("6376bbe52902ba3b67c925fa701f11ac");
  mct.v = blockFromHex("572c8e76872647977e74fbddc49501d1");
  mct.useDT = true;
  std::vector<uint8_t> out(16);
  // Each output is the next round's input and V carries on inside the model, so an error in an
  // early round would spread to the one block compared.
  for (int round = 0; round < 10000; round++) out = mct.generate(out.data(), 16);
  EXPECT_EQ(std::memcmp(out.data(), blockFromHex("48e9bd0d06ee18fbe45790d5c3fc9b73").data(), 16),
            0);
  // The last row ended the pool, so the self-tests and TearDown need a new one.
  ASSERT_EQ(initRandomPool(&info), QUIL_OK);
  EXPECT_EQ(fipsTestX917(&info), QUIL_OK);
  EXPECT_EQ(fipsTest(&info, TRUE_WORD), QUIL_OK);
  EXPECT_EQ(fipsTest(&info, FALSE_WORD), QUIL_OK);
  // The flag must be exactly TRUE_WORD or FALSE_WORD; a plain 1 is refused, not taken as true.
  EXPECT_EQ(fipsTest(&info, 1), QUIL_ERROR_INTERNAL);
}

// The initialisation tests pass, and each expected value is really checked.
TEST(RandomSelfTest, ChangedExpectedValueFailsInitialisation) {
  // Static, so that repeating the test in one process doesn't initialise the allocation again.
  static const bool started = initAllocation() == QUIL_OK;
  ASSERT_TRUE(started);
  ASSERT_EQ(initSemaphores(), QUIL_OK);
  EXPECT_EQ(randomAlgorithmSelfTest(), QUIL_OK);
  EXPECT_EQ(randomPoolSelfTest(), QUIL_OK);
  struct Row {
    const char* what;
    // Points into the live expected values, so a change made through it is what the self-tests
    // then compare with.
    uint8_t* byte;
  };
  const Row rows[] = {
      {"first stir", &randomSelfTestValues.mix1[5]},
      {"first stir at 64", &randomSelfTestValues.mix1At64[15]},
      {"second stir", &randomSelfTestValues.mix2[0]},
      {"third stir", &randomSelfTestValues.mix3[9]},
      {"generator", &randomSelfTestValues.x917[2][3]},
      {"output", &randomSelfTestValues.output[31]},
      {"Monte Carlo result", &x917MctExpected[0]},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    *row.byte ^= 0x01;
    // A non-null start value, never dereferenced here, lets the null check below show that a
    // failed initialisation clears the caller's pointer.
    RandomInfo* pool = reinterpret_cast<RandomInfo*>(1);
    // These checks are not fatal, so the second flip is reached and one failing row can't spoil
    // the rows after it.
    EXPECT_EQ(initRandomInfo(&pool), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(pool, nullptr);
    *row.byte ^= 0x01;
  }
  RandomInfo* pool = nullptr;
  // Success with the bytes restored shows that the failures above came from the changed values and
  // nothing else.
  ASSERT_EQ(initRandomInfo(&pool), QUIL_OK);
  endRandomInfo(&pool);
}

}  // namespace
}  // namespace qv::testing_random
