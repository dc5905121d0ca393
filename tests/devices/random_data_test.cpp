// Random data from the system device: sizes, the non-zero variant, the entropy-checked retries
// with a stand-in source, and output that never repeats across calls, threads and processes.
#include <set>
#include <thread>

#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

using RandomData = StartedLibrary;

TEST_F(RandomData, SizesAtBothEnds) {
  int32_t status = 0;
  for (int32_t length : {1, 7, 8, 999, 1000, 16383}) {
    const Bytes random = draw(QUIL_IATTR_RANDOM, length, &status);
    EXPECT_EQ(status, QUIL_OK) << length;
    if (length >= 16) {
      EXPECT_FALSE(allZero(random)) << length;
    }
  }
  const Bytes nonzero = draw(QUIL_IATTR_RANDOM_NONZERO, 16383, &status);
  ASSERT_EQ(status, QUIL_OK);
  for (uint8_t byte : nonzero) ASSERT_NE(byte, 0);
}

TEST_F(RandomData, RetriesASourceThatFailsOrLooksTrivial) {
  struct Case {
    const char* what;
    int32_t failures;
    const char* pattern;
    int32_t expected;
  };
  const Case cases[] = {
      {"fails five times", 5, nullptr, QUIL_ERROR_RANDOM},
      {"fails four times", 4, nullptr, QUIL_OK},
      {"answers text", 0, "abcdefgh", QUIL_ERROR_RANDOM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwapRandomSource swap(systemDevice());
    TestRandomSource::failures = c.failures;
    TestRandomSource::pattern = c.pattern;
    int32_t status = 0;
    const Bytes random = draw(QUIL_IATTR_RANDOM, 64, &status);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(allZero(random), c.expected != QUIL_OK);
    EXPECT_EQ(TestRandomSource::calls, c.expected == QUIL_OK ? c.failures + 1 : 5);
  }
  // The non-zero variant zeroes everything when a block fails.
  SwapRandomSource swap(systemDevice());
  TestRandomSource::failures = 5;
  int32_t status = 0;
  const Bytes nonzero = draw(QUIL_IATTR_RANDOM_NONZERO, 300, &status);
  EXPECT_EQ(status, QUIL_ERROR_RANDOM);
  EXPECT_TRUE(allZero(nonzero));
}

TEST_F(RandomData, NoSourceMeansNoRandomData) {
  qv::DeviceInfo device = *systemDevice();
  device.getRandomFunction = CHECKED_NULL;
  for (int32_t attribute : {QUIL_IATTR_RANDOM, QUIL_IATTR_RANDOM_NONZERO, QUIL_IATTR_RANDOM_NONCE}) {
    uint8_t buffer[16];
    qv::MessageData msgData{buffer, sizeof(buffer)};
    EXPECT_EQ(sendDirect(&device, qv::MSG_GET_ATTRIBUTE_STRING, &msgData, attribute),
              QUIL_ERROR_RANDOM)
        << attribute;
  }
}

// Every 32-byte draw of both kinds is new.
void drawInto(std::set<Bytes>* seen, int32_t count, int32_t* failures) {
  for (int32_t i = 0; i < count; i++) {
    for (int32_t attribute : {QUIL_IATTR_RANDOM, QUIL_IATTR_RANDOM_NONCE}) {
      int32_t status = 0;
      Bytes out = StartedLibrary::draw(attribute, 32, &status);
      if (status != QUIL_OK || !seen->insert(out).second) (*failures)++;
    }
  }
}

TEST_F(RandomData, DistinctAcrossCalls) {
  std::set<Bytes> seen;
  int32_t failures = 0;
  drawInto(&seen, 10000, &failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(seen.size(), 20000u);
}

TEST_F(RandomData, DistinctAcrossThreads) {
  constexpr int32_t kThreads = 8;
  std::set<Bytes> perThread[kThreads];
  int32_t failures[kThreads] = {};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; t++) {
    threads.emplace_back(drawInto, &perThread[t], 300, &failures[t]);
  }
  for (std::thread& thread : threads) thread.join();
  std::set<Bytes> all;
  for (int32_t t = 0; t < kThreads; t++) {
    EXPECT_EQ(failures[t], 0) << t;
    all.insert(perThread[t].begin(), perThread[t].end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * 300 * 2));
}

// Draws ten values of each kind and writes them to the pipe.
void drawToPipe(int fd) {
  for (int32_t i = 0; i < 10; i++) {
    for (int32_t attribute : {QUIL_IATTR_RANDOM, QUIL_IATTR_RANDOM_NONCE}) {
      int32_t status = 0;
      Bytes out = StartedLibrary::draw(attribute, 32, &status);
      if (status != QUIL_OK) out.assign(32, 0);
      if (write(fd, out.data(), out.size()) != 32) _exit(2);
    }
  }
}

TEST_F(RandomData, DistinctAcrossFork) {
  if (!kForkTestsRun) GTEST_SKIP() << "fork under ThreadSanitizer";
  // Both generators are running before the fork, so a child would inherit their state.
  int32_t status = 0;
  (void)draw(QUIL_IATTR_RANDOM, 32, &status);
  ASSERT_EQ(status, QUIL_OK);
  (void)draw(QUIL_IATTR_RANDOM_NONCE, 32, &status);
  ASSERT_EQ(status, QUIL_OK);

  // A child holds only the forking thread: no background poll may be inside a lock at the fork.
  ASSERT_EQ(qv::waitforRandomCompletion(FALSE_WORD), QUIL_OK);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    const pid_t grandchild = fork();
    drawToPipe(fds[1]);
    if (grandchild > 0) _exit(childSucceeded(grandchild) ? 0 : 3);
    _exit(grandchild == 0 ? 0 : 4);
  }
  close(fds[1]);
  std::set<Bytes> seen;
  int32_t failures = 0;
  drawInto(&seen, 10, &failures);
  EXPECT_EQ(failures, 0);
  // The child's and the grandchild's values, until both have closed the pipe.
  size_t received = 0;
  for (int32_t i = 0; i < 100; i++) {
    Bytes value(32);
    if (readFully(fds[0], value.data(), value.size()) < value.size()) break;
    received++;
    EXPECT_FALSE(allZero(value));
    EXPECT_TRUE(seen.insert(value).second) << "repeated value " << received;
  }
  close(fds[0]);
  EXPECT_TRUE(childSucceeded(child));
  EXPECT_EQ(received, 40u);  // child and grandchild, 20 each
}

}  // namespace
}  // namespace devtest
}  // namespace qv
