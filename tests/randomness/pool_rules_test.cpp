// The pool's rules: request lengths and steps, the quality wait, entropy positions, crediting,
// the record check, the history retries and the reset after repeated failures.
#include <openssl/rand.h>

#include "tests/randomness/random_test_support.h"

namespace qv::testing_random {

PollCapture& capture() {
  static PollCapture instance;
  return instance;
}

namespace {

int32_t failingSystemRng(void*, int32_t) { return -1; }

uint32_t firstWord(const uint8_t* data) {
  uint32_t word = 0;
  std::memcpy(&word, data, 4);
  return word;
}

// The generator's key as the record holds it (the cipher state starts with the key bytes).
Block recordKey(RandomInfo& info) {
  Block key{};
  std::memcpy(key.data(), reinterpret_cast<const uint8_t*>(info.x917Key), 16);
  return key;
}

TEST_F(RandomPoolTest, RequestLengthsAndSteps) {
  uint8_t buffer[RANDOM_MAX_REQUEST + 1];
  fillPool();
  struct Row {
    int32_t length;
    int32_t status;
  };
  for (const Row& row : {Row{0, QUIL_ERROR_INTERNAL}, Row{521, QUIL_ERROR_INTERNAL},
                         Row{1, QUIL_OK}, Row{520, QUIL_OK}}) {
    SCOPED_TRACE(row.length);
    std::memset(buffer, 0xAA, sizeof(buffer));
    const int32_t historyBefore = underLock([](RandomInfo& r) { return r.historyIndex; });
    EXPECT_EQ(getRandomData(pool, buffer, row.length), row.status);
    const int32_t historyAfter = underLock([](RandomInfo& r) { return r.historyIndex; });
    if (row.length == 520) {
      // 128, 128, 128, 128 and 8: five output steps, each with its own history entry.
      EXPECT_EQ((historyAfter - historyBefore + RANDOM_HISTORY_SIZE) % RANDOM_HISTORY_SIZE, 5);
      EXPECT_FALSE(allZero(buffer + 512, 8));
    }
  }
  EXPECT_EQ(getRandomData(pool, nullptr, 16), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getRandomData(nullptr, buffer, 16), QUIL_ERROR_INTERNAL);
}

TEST_F(RandomPoolTest, BelowFullQualityPollsThenRefuses) {
  // The system generator fails: the slow poll runs (and is waited for) but can't fill the pool.
  randomSeams.systemRngRead = failingSystemRng;
  uint8_t buffer[64];
  std::memset(buffer, 0xAA, sizeof(buffer));
  EXPECT_EQ(getRandomData(pool, buffer, 64), QUIL_ERROR_RANDOM);
  EXPECT_TRUE(allZero(buffer, sizeof(buffer)));
  bool polled = false;
  for (const SourceLine& line : capture().lines) polled |= line.source == "getrandom";
  EXPECT_TRUE(polled) << "the request started a slow poll";
  EXPECT_LT(underLock([](RandomInfo& r) { return r.quality; }), 100);
}

TEST_F(RandomPoolTest, EntropyPositionAndCrediting) {
  std::vector<uint8_t> data(300, 0x5A);
  ASSERT_EQ(addEntropyData(pool, data.data(), 300), QUIL_OK);
  // The 257th byte forces one stir; 44 bytes follow it.
  EXPECT_EQ(underLock([](RandomInfo& r) { return r.mixCount; }), 1);
  EXPECT_EQ(underLock([](RandomInfo& r) { return r.poolPos; }), 44);

  markSystemRngContribution();
  ASSERT_EQ(addEntropyQuality(pool, 60), QUIL_OK);
  ASSERT_EQ(addEntropyQuality(pool, 60), QUIL_OK);
  EXPECT_EQ(underLock([](RandomInfo& r) { return r.quality; }), 100);

  struct Row {
    const void* data;
    int32_t length;
  };
  for (const Row& row : {Row{nullptr, 1}, Row{data.data(), 0}, Row{data.data(), -1},
                         Row{data.data(), MAX_BUFFER_SIZE + 1}}) {
    EXPECT_EQ(addEntropyData(pool, row.data, row.length), QUIL_ERROR_INTERNAL);
  }
  for (const int32_t quality : {0, -1, 101}) {
    EXPECT_EQ(addEntropyQuality(pool, quality), QUIL_ERROR_INTERNAL) << quality;
  }
}

// Entropy goes in a pool's worth at a time: the bytes land where a byte-by-byte XOR with a stir
// at every full pool puts them, from any position and across any number of pool ends.
TEST_F(RandomPoolTest, EntropyMatchesModelAcrossThePoolEnd) {
  struct Row {
    int32_t start;
    int32_t length;
  };
  for (const Row& row :
       {Row{0, 1}, Row{0, 256}, Row{0, 257}, Row{255, 2}, Row{256, 5}, Row{100, 700}}) {
    SCOPED_TRACE(::testing::Message() << row.start << " + " << row.length);
    endRandomInfo(&pool);
    ASSERT_EQ(initRandomInfo(&pool), QUIL_OK);
    capture().pool = pool;
    std::vector<uint8_t> data(static_cast<size_t>(row.start + row.length));
    ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(data.size())), 1);
    if (row.start > 0) {
      ASSERT_EQ(addEntropyData(pool, data.data(), row.start), QUIL_OK);
    }
    Pool model = underLock([](RandomInfo& r) {
      Pool bytes;
      std::memcpy(bytes.data(), r.pool, 256);
      return bytes;
    });
    int32_t position = row.start;
    for (int32_t i = row.start; i < row.start + row.length; i++) {
      if (position == 256) {
        model = referenceStir(model);
        position = 0;
      }
      model[static_cast<size_t>(position++)] ^= data[static_cast<size_t>(i)];
    }
    ASSERT_EQ(addEntropyData(pool, data.data() + row.start, row.length), QUIL_OK);
    EXPECT_EQ(underLock([](RandomInfo& r) { return r.poolPos; }), position);
    EXPECT_EQ(underLock([&](RandomInfo& r) { return std::memcmp(r.pool, model.data(), 256); }), 0);
  }
}

// Once the pool has been stirred ten times a request adds one fast poll, and it fits in the pool
// without a stir of its own: a request costs one fast poll and one stir before its output steps.
TEST_F(RandomPoolTest, OneFastPollPerRequestFitsThePool) {
  fillPool();
  uint8_t buffer[16];
  ASSERT_EQ(getRandomData(pool, buffer, 16), QUIL_OK);  // the first stirs ten times
  {
    std::lock_guard<std::mutex> guard(capture().lock);
    capture().lines.clear();
  }
  for (int i = 0; i < 3; i++) ASSERT_EQ(getRandomData(pool, buffer, 16), QUIL_OK);
  std::lock_guard<std::mutex> guard(capture().lock);
  int32_t polls = 0;
  for (const SourceLine& line : capture().lines) {
    if (line.source != "fast poll") continue;
    polls++;
    EXPECT_LE(line.bytes, RANDOMPOOL_SIZE);
    EXPECT_EQ(line.quality, 34);
  }
  EXPECT_EQ(polls, 3);
}

TEST_F(RandomPoolTest, ConsecutiveOutputsDiffer) {
  fillPool();
  uint8_t first[16], second[16];
  ASSERT_EQ(getRandomData(pool, first, 16), QUIL_OK);
  ASSERT_EQ(getRandomData(pool, second, 16), QUIL_OK);
  EXPECT_NE(std::memcmp(first, second, 16), 0);
}

TEST_F(RandomPoolTest, RecordChangedOutsideTheLock) {
  fillPool();
  uint8_t buffer[32];
  ASSERT_EQ(getRandomData(pool, buffer, 32), QUIL_OK);
  struct Row {
    const char* what;
    void (*damage)(RandomInfo&);
  };
  const Row rows[] = {
      {"pool byte", [](RandomInfo& r) { r.pool[100] ^= 0x01; }},
      {"generator key", [](RandomInfo& r) { reinterpret_cast<uint8_t*>(r.x917Key)[3] ^= 0x80; }},
      {"quality", [](RandomInfo& r) { r.quality = 101; }},
      {"history", [](RandomInfo& r) { r.outputHistory[7] ^= 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RandomInfo saved;
    std::memcpy(&saved, pool, sizeof(saved));
    row.damage(*pool);
    std::memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(getRandomData(pool, buffer, 32), QUIL_ERROR_INTERNAL);
    EXPECT_TRUE(allZero(buffer, sizeof(buffer)));
    EXPECT_EQ(addEntropyData(pool, buffer, 4), QUIL_ERROR_INTERNAL);
    std::memcpy(pool, &saved, sizeof(saved));
  }
  EXPECT_EQ(getRandomData(pool, buffer, 32), QUIL_OK);
}

// One output step against the model, and the history rules: a repeated pool word retries, five
// retries empty the pool, a generator that repeats its last output is an internal error.
TEST_F(RandomPoolTest, OutputStepAndHistory) {
  fillPool();
  uint8_t buffer[128];
  ASSERT_EQ(getRandomData(pool, buffer, 16), QUIL_OK);  // keys the generator

  auto model = [&](int32_t length, int32_t retries) {
    Pool p;
    std::memcpy(p.data(), pool->pool, 256);
    ReferenceX917 gen;
    gen.key = recordKey(*pool);
    std::memcpy(gen.v.data(), pool->x917V, 16);
    Pool exported{};
    for (int attempt = 0; attempt <= retries; attempt++) {
      for (int i = 0; i < 256; i++) exported[i] = static_cast<uint8_t>(~p[i]);
      p = referenceStir(p);
      exported = referenceStir(exported);
    }
    const std::vector<uint8_t> out = gen.generate(exported.data(), 256);
    std::vector<uint8_t> folded(static_cast<size_t>(length));
    for (int i = 0; i < length; i++) folded[i] = out[i] ^ out[i + 128];
    return std::make_pair(folded, p);
  };

  struct Row {
    const char* what;
    int32_t retries;  // pool words planted in the history
    int32_t status;
  };
  for (const Row& row :
       {Row{"plain step", 0, QUIL_OK}, Row{"one retry", 1, QUIL_OK},
        Row{"four retries", 4, QUIL_OK}, Row{"five retries", 5, QUIL_ERROR_INTERNAL}}) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(krnlEnterMutex(MUTEX_RANDOM), QUIL_OK);
    ASSERT_TRUE(checkRandomInfo(pool));
    // Plant the words the next stirs will produce, so that those attempts must retry.
    Pool p;
    std::memcpy(p.data(), pool->pool, 256);
    for (int i = 0; i < row.retries; i++) {
      p = referenceStir(p);
      pool->poolHistory[i] = firstWord(p.data());
    }
    storeRandomChecksum(pool);
    const auto expected = model(100, row.retries);
    std::memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(getRandomOutput(pool, buffer, 100), row.status);
    if (row.status == QUIL_OK) {
      EXPECT_EQ(std::memcmp(buffer, expected.first.data(), 100), 0);
      EXPECT_EQ(std::memcmp(pool->pool, expected.second.data(), 256), 0);
    } else {
      EXPECT_EQ(pool->quality, 0);
      EXPECT_EQ(pool->mixCount, 0);
      EXPECT_NE(pool->x917Inited, TRUE_WORD);
    }
    for (uint32_t& word : pool->poolHistory) word = 0x12345678;
    storeRandomChecksum(pool);
    krnlExitMutex(MUTEX_RANDOM);
  }
  // Emptied: the next request refills it with a slow poll first.
  capture().lines.clear();
  ASSERT_EQ(getRandomData(pool, buffer, 16), QUIL_OK);
  EXPECT_FALSE(capture().lines.empty());

  // A generator stuck on its last output.
  ASSERT_EQ(krnlEnterMutex(MUTEX_RANDOM), QUIL_OK);
  ASSERT_TRUE(checkRandomInfo(pool));
  ReferenceX917 gen;
  gen.key = recordKey(*pool);
  std::memcpy(gen.v.data(), pool->x917V, 16);
  Pool p, exported;
  std::memcpy(p.data(), pool->pool, 256);
  for (int i = 0; i < 256; i++) exported[i] = static_cast<uint8_t>(~p[i]);
  const std::vector<uint8_t> raw = gen.generate(referenceStir(exported).data(), 256);
  pool->outputHistory[0] = firstWord(raw.data());
  std::memcpy(pool->lastOutput, raw.data(), 16);
  storeRandomChecksum(pool);
  EXPECT_EQ(getRandomOutput(pool, buffer, 16), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(pool->quality, 0);
  storeRandomChecksum(pool);
  krnlExitMutex(MUTEX_RANDOM);
}

}  // namespace
}  // namespace qv::testing_random
