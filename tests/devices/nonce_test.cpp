// The nonce generator: blocks computed independently with libcrypto's SHA-1 from an injected
// seed, a seed that can't be drawn (no clock fallback), the state's own checks, and a fresh
// seed in a forked child.
#include <openssl/sha.h>

#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

constexpr uint8_t kSeed[qv::NONCE_SEED_SIZE] = {0x8C, 0x21, 0xF4, 0x07, 0x5B, 0xE6, 0x93, 0x3A};

// block(n) = SHA-1(block(n-1) || seed), block(0) = 20 zero bytes.
Bytes expectedBlocks(int32_t count) {
  Bytes out;
  uint8_t block[SHA_DIGEST_LENGTH] = {};
  for (int32_t i = 0; i < count; i++) {
    uint8_t input[SHA_DIGEST_LENGTH + qv::NONCE_SEED_SIZE];
    std::memcpy(input, block, SHA_DIGEST_LENGTH);
    std::memcpy(input + SHA_DIGEST_LENGTH, kSeed, sizeof(kSeed));
    SHA1(input, sizeof(input), block);
    out.insert(out.end(), block, block + SHA_DIGEST_LENGTH);
  }
  return out;
}

// A copy of the system device with a nonce generator of its own.
class NonceGenerator : public StartedLibrary {
 protected:
  void SetUp() override {
    StartedLibrary::SetUp();
    device_ = *systemDevice();
    std::memset(&info_, 0, sizeof(info_));
    device_.deviceSpecific = &info_;
  }
  // Seeds the copy as a first request would have, but with kSeed.
  void inject() {
    std::memset(&info_, 0, sizeof(info_));
    qv::HashFunctionAtomic hash = nullptr;
    int32_t size = 0;
    ASSERT_EQ(qv::getHashAtomicParameters(QUIL_ALGO_SHA1, 0, &hash, &size), QUIL_OK);
    std::memcpy(info_.nonceData + size, kSeed, sizeof(kSeed));
    info_.nonceHashSize = size;
    info_.nonceInitialised = TRUE_WORD;
    (void)qv::randomProcessChanged(&info_.nonceProcessId);
    info_.nonceHashFunction = qv::makeCheckedWord(hash);
    ASSERT_EQ(qv::nonceChecksum(&info_, &info_.nonceChecksum), QUIL_OK);
  }
  Bytes nonce(int32_t length, int32_t* status) {
    Bytes out(static_cast<size_t>(length), 0);
    *status = qv::getNonce(&device_, out.data(), length);
    return out;
  }
  qv::DeviceInfo device_{};
  qv::SystemDeviceInfo info_{};
};

TEST_F(NonceGenerator, EachRequestStartsANewBlock) {
  const Bytes blocks = expectedBlocks(5);
  auto slice = [&](size_t from, size_t length) {
    return Bytes(blocks.begin() + static_cast<std::ptrdiff_t>(from),
                 blocks.begin() + static_cast<std::ptrdiff_t>(from + length));
  };
  inject();
  int32_t status = 0;
  EXPECT_EQ(nonce(10, &status), slice(0, 10));
  EXPECT_EQ(status, QUIL_OK);
  EXPECT_EQ(nonce(10, &status), slice(20, 10));

  inject();  // back to block 1
  EXPECT_EQ(nonce(20, &status), slice(0, 20));
  inject();
  Bytes expected = slice(0, 20);
  const Bytes second = slice(20, 5);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(nonce(25, &status), expected);
  EXPECT_EQ(nonce(1, &status), slice(40, 1));  // the third block
}

TEST_F(NonceGenerator, DamagedStateIsRefused) {
  inject();
  int32_t status = 0;
  info_.nonceData[30] ^= 1;  // the seed changed behind the checksum's back
  (void)nonce(8, &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  inject();
  info_.nonceHashFunction.check ^= 1;
  (void)nonce(8, &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  inject();
  for (int32_t length : {0, -1, 16384}) {
    (void)nonce(std::max(length, 1), &status);
    uint8_t buffer[1];
    EXPECT_EQ(qv::getNonce(&device_, buffer, length), QUIL_ERROR_INTERNAL) << length;
  }
}

TEST_F(NonceGenerator, NoSeedMeansNoNonceUntilThePoolRecovers) {
  // The probe draw succeeds, then every read of the seed fails: both attempts, five tries each.
  SwapRandomSource swapSystem(systemDevice());
  device_.getRandomFunction = qv::makeCheckedWord(
      static_cast<qv::DeviceGetRandomFunction>(&TestRandomSource::function));
  TestRandomSource::succeedFirst = 1;
  TestRandomSource::failures = 10;
  int32_t status = 0;
  const Bytes failed = nonce(16, &status);
  EXPECT_EQ(status, QUIL_ERROR_RANDOM);
  EXPECT_TRUE(allZero(failed));
  EXPECT_EQ(info_.nonceInitialised, FALSE_WORD);  // nothing guessable was stored
  EXPECT_EQ(info_.nonceHashSize, 0);
  EXPECT_EQ(TestRandomSource::calls, 11);

  // The pool works again: the next request seeds and succeeds.
  const Bytes recovered = nonce(16, &status);
  EXPECT_EQ(status, QUIL_OK);
  EXPECT_FALSE(allZero(recovered));
  EXPECT_EQ(info_.nonceInitialised, TRUE_WORD);
}

TEST_F(NonceGenerator, ChildDrawsAFreshSeed) {
  if (!kForkTestsRun) GTEST_SKIP() << "fork under ThreadSanitizer";
  inject();
  // A child holds only the forking thread: no background poll may be inside a lock at the fork.
  ASSERT_EQ(qv::waitforRandomCompletion(FALSE_WORD), QUIL_OK);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    HoldSystemDevice hold;  // as the message handler does around the request
    Bytes out(20, 0);
    const int32_t childStatus = qv::getNonce(&device_, out.data(), 20);
    uint8_t seed[qv::NONCE_SEED_SIZE];
    std::memcpy(seed, info_.nonceData + 20, sizeof(seed));
    const bool ok = childStatus == QUIL_OK && write(fds[1], out.data(), 20) == 20 &&
                    write(fds[1], seed, sizeof(seed)) == sizeof(seed);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  uint8_t fromChild[28] = {};
  const size_t got = readFully(fds[0], fromChild, sizeof(fromChild));
  close(fds[0]);
  ASSERT_TRUE(childSucceeded(child));
  ASSERT_EQ(got, sizeof(fromChild));
  // The child reseeded and restarted from block zero, so its first block is not the parent's.
  EXPECT_NE(std::memcmp(fromChild + 20, kSeed, sizeof(kSeed)), 0);
  EXPECT_NE(Bytes(fromChild, fromChild + 20), expectedBlocks(1));
  // The parent carries on with its own stream unchanged.
  int32_t status = 0;
  EXPECT_EQ(nonce(20, &status), expectedBlocks(1));
}

}  // namespace
}  // namespace devtest
}  // namespace qv
