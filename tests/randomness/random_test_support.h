// Shared by the random module's tests: a pool fed directly (the polls' entropy goes to it through
// the sink seam instead of the system device), and an independent model of stirring and of the
// X9.17 generator over libcrypto's SHA-256 and AES.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/memory/secure_memory.h"
#include "core/sync/sync.h"
#include "randomness/random.h"
#include "randomness/random_internal.h"

namespace qv::testing_random {

using Block = std::array<uint8_t, 16>;
using Pool = std::array<uint8_t, RANDOMPOOL_SIZE>;

// ---- The independent model --------------------------------------------------------------------

inline Block aesBlock(const uint8_t* key, const uint8_t* in) {
  Block out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &length, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline Pool referenceStir(const Pool& in) {
  Pool pool = in;
  for (int i = 0; i < 256; i += 32) {
    uint8_t data[96];
    const int start = (i - 32 + 256) % 256;
    for (int j = 0; j < 96; j++) data[j] = pool[(start + j) % 256];
    SHA256(data, sizeof(data), pool.data() + i);
  }
  return pool;
}

struct ReferenceX917 {
  Block key{}, v{}, dt{};
  bool useDT = false;
  Block lastI{};

  std::vector<uint8_t> generate(const uint8_t* data, size_t length) {
    std::vector<uint8_t> out;
    for (size_t offset = 0; offset < length; offset += 16) {
      const size_t bytes = std::min<size_t>(16, length - offset);
      Block i = useDT ? dt : lastI;
      if (!useDT) std::memcpy(i.data(), data + offset, bytes);
      i = aesBlock(key.data(), i.data());
      Block x{};
      for (int k = 0; k < 16; k++) x[k] = i[k] ^ v[k];
      const Block r = aesBlock(key.data(), x.data());
      out.insert(out.end(), r.begin(), r.begin() + static_cast<long>(bytes));
      for (int k = 0; k < 16; k++) x[k] = r[k] ^ i[k];
      v = aesBlock(key.data(), x.data());
      lastI = i;
      if (useDT) {
        for (int k = 15; k >= 0; k--) {
          if (++dt[k] != 0) break;
        }
      }
    }
    return out;
  }
};

inline Block blockFromHex(const char* hex) {
  Block block{};
  for (int i = 0; i < 16; i++) {
    unsigned value = 0;
    std::sscanf(hex + 2 * i, "%2x", &value);
    block[i] = static_cast<uint8_t>(value);
  }
  return block;
}

// ---- A pool the tests feed directly -----------------------------------------------------------

struct SourceLine {
  std::string source;
  int32_t bytes;
  int32_t quality;
};

// The poll sink and the log lines, shared with the poll thread.
struct PollCapture {
  std::mutex lock;
  RandomInfo* pool = nullptr;
  std::vector<SourceLine> lines;
  int32_t dataSends = 0;
  int32_t qualitySends = 0;
};
PollCapture& capture();

inline int32_t sinkData(void* context, const void* data, int32_t length) {
  auto* cap = static_cast<PollCapture*>(context);
  {
    std::lock_guard<std::mutex> guard(cap->lock);
    cap->dataSends++;
  }
  return addEntropyData(cap->pool, data, length);
}
inline int32_t sinkQuality(void* context, int32_t quality) {
  auto* cap = static_cast<PollCapture*>(context);
  {
    std::lock_guard<std::mutex> guard(cap->lock);
    cap->qualitySends++;
  }
  return addEntropyQuality(cap->pool, quality);
}
inline void logLine(const char* source, int32_t bytes, int32_t quality) {
  std::lock_guard<std::mutex> guard(capture().lock);
  capture().lines.push_back({source, bytes, quality});
}

inline const EntropySink& testSink() {
  static const EntropySink sink = {sinkData, sinkQuality, &capture()};
  return sink;
}

// The kernel services the pool needs (secure memory and the mutexes), a fresh pool per test and
// the polls pointed at it.
class RandomPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool started = initAllocation() == QUIL_OK;
    ASSERT_TRUE(started);
    ASSERT_EQ(initSemaphores(), QUIL_OK);
    randomSeams = RandomSeams{&testSink(), nullptr, nullptr, logLine};
    ASSERT_EQ(initRandomInfo(&pool), QUIL_OK);
    std::lock_guard<std::mutex> guard(capture().lock);
    capture().pool = pool;
    capture().lines.clear();
    capture().dataSends = capture().qualitySends = 0;
  }
  void TearDown() override {
    endRandomInfo(&pool);
    EXPECT_EQ(pool, nullptr);
    randomSeams = RandomSeams{nullptr, nullptr, nullptr, nullptr};
    capture().pool = nullptr;
  }

  // Full quality the way the slow poll gets it: the system generator's bytes, then credit.
  void fillPool() {
    uint8_t bytes[64];
    ASSERT_EQ(readSystemRng(bytes, 64), 64);
    ASSERT_EQ(addEntropyData(pool, bytes, 64), QUIL_OK);
    markSystemRngContribution();
    ASSERT_EQ(addEntropyQuality(pool, 100), QUIL_OK);
  }

  // Reads a record field under the lock.
  template <typename F>
  auto underLock(F f) {
    EXPECT_EQ(krnlEnterMutex(MUTEX_RANDOM), QUIL_OK);
    auto value = f(*pool);
    krnlExitMutex(MUTEX_RANDOM);
    return value;
  }

  RandomInfo* pool = nullptr;
};

inline bool allZero(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (data[i] != 0) return false;
  }
  return true;
}

// Threads of this process now.
inline int32_t taskCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int32_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') count++;
  }
  closedir(tasks);
  return count;
}

// Threads of this process after joins: a joined thread's task can linger in /proc/self/task for
// a moment after the join returns, so the count is read again (for at most 200 ms) until it is
// expected. A thread that was never joined stays and is still counted.
inline int32_t taskCountAfterJoin(int32_t expected) {
  int32_t count = taskCount();
  for (int i = 0; i < 200 && count != expected; i++) {
    usleep(1000);
    count = taskCount();
  }
  return count;
}

// The system device's random request and poll request, as the library's own code sends them.
inline int32_t requestRandom(uint8_t* buffer, int32_t length) {
  MessageData msgData;
  setMessageData(&msgData, buffer, length);
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_RANDOM);
}

inline int32_t requestPoll(bool slow) {
  int32_t value = slow ? TRUE_WORD : FALSE_WORD;
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_SET_ATTRIBUTE), &value,
                         QUIL_IATTR_RANDOM_POLL);
}

// Runs body in a forked child (single-threaded at the fork) and returns what it wrote back;
// *exitedCleanly tells whether the child got that far.
inline std::string runInChild(const std::function<std::string()>& body, bool* exitedCleanly) {
  *exitedCleanly = false;
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);  // the child must not repeat what is still buffered
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(fds[0]);
    const std::string result = body();
    std::fflush(stdout);
    const bool written =
        write(fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    _exit(written ? 0 : 2);
  }
  close(fds[1]);
  std::string result;
  char chunk[256];
  for (ssize_t got; (got = read(fds[0], chunk, sizeof(chunk))) > 0;) result.append(chunk, got);
  close(fds[0]);
  int status = 0;
  *exitedCleanly =
      waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace qv::testing_random
