// A started library and the means to look inside its system device: its record in the static
// storage, a stand-in random source, and holding handle 0 the way a message handler does.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "randomness/random.h"
#include "devices/device_info.h"
#include "devices/system_device.h"

namespace qv {
namespace devtest {

using Bytes = std::vector<uint8_t>;

class StartedLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }

 public:

  static qv::DeviceInfo* systemDevice() { return &qv::systemDeviceStorage()->deviceInfo; }

  static int32_t readString(int32_t attribute, void* buffer, int32_t length,
                            int32_t handle = qv::SYSTEM_DEVICE_HANDLE) {
    qv::MessageData msgData;
    qv::setMessageData(&msgData, buffer, length);
    return qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING),
                               &msgData, attribute);
  }
  static int32_t setNumeric(int32_t attribute, int32_t value,
                            int32_t handle = qv::SYSTEM_DEVICE_HANDLE) {
    return qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &value,
                               attribute);
  }
  static int32_t queryCapability(int32_t algorithm, QueryCapabilityInfo* info) {
    return qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                               qv::internalMessage(qv::MSG_DEV_QUERY_CAPABILITY), info, algorithm);
  }
  static Bytes draw(int32_t attribute, int32_t length, int32_t* status) {
    Bytes out(static_cast<size_t>(length), 0x55);
    *status = readString(attribute, out.data(), length);
    return out;
  }
  // Sends a message to a device record directly, as the kernel would.
  static int32_t sendDirect(qv::DeviceInfo* device, int32_t message, void* data, int32_t value,
                            qv::ObjectLockInfo* lockInfo = nullptr) {
    qv::ObjectLockInfo local{device, FALSE_WORD};
    return qv::deviceMessageFunction(lockInfo != nullptr ? lockInfo : &local, message, data,
                                     value);
  }
};

// The calling thread holds handle 0 as the kernel does around a message, so that handler code
// called directly may suspend it. Whatever the handler left held is given up at the end.
class HoldSystemDevice {
 public:
  HoldSystemDevice() { held_ = qv::krnlResumeObject(qv::SYSTEM_DEVICE_HANDLE, 1) == QUIL_OK; }
  ~HoldSystemDevice() {
    int32_t saved = 0;
    (void)qv::krnlSuspendObject(qv::SYSTEM_DEVICE_HANDLE, &saved);
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  bool held_ = false;
};

// A random source for the device record: fails while `failures` is above 0, then answers
// `pattern` when set, else real random bytes.
struct TestRandomSource {
  static inline std::atomic<int32_t> failures{0};
  static inline std::atomic<int32_t> calls{0};
  static inline std::atomic<int32_t> succeedFirst{0};  // calls that succeed before failures start
  static inline const char* pattern = nullptr;

  static void reset() {
    failures = 0;
    calls = 0;
    succeedFirst = 0;
    pattern = nullptr;
  }
  static int32_t function(qv::DeviceInfo* /*device*/, void* buffer, int32_t length,
                          qv::ObjectLockInfo* /*lockInfo*/) noexcept {
    calls++;
    std::memset(buffer, 0, static_cast<size_t>(length));
    if (succeedFirst > 0) {
      succeedFirst--;
    } else if (failures > 0) {
      failures--;
      return QUIL_ERROR_RANDOM;
    }
    if (pattern != nullptr) {
      for (int32_t i = 0; i < length; i++) {
        static_cast<char*>(buffer)[i] = pattern[i % static_cast<int32_t>(std::strlen(pattern))];
      }
      return QUIL_OK;
    }
    return RAND_bytes(static_cast<unsigned char*>(buffer), length) == 1 ? QUIL_OK
                                                                        : QUIL_ERROR_RANDOM;
  }
};

// Puts the test source into a device's random slot for the life of the object.
class SwapRandomSource {
 public:
  explicit SwapRandomSource(qv::DeviceInfo* device) : device_(device), saved_(device->getRandomFunction) {
    TestRandomSource::reset();
    device_->getRandomFunction = qv::makeCheckedWord(
        static_cast<qv::DeviceGetRandomFunction>(&TestRandomSource::function));
  }
  ~SwapRandomSource() {
    device_->getRandomFunction = saved_;
    TestRandomSource::reset();
  }

 private:
  qv::DeviceInfo* device_;
  qv::CheckedWord saved_;
};

// ThreadSanitizer can't follow a child that starts threads after a fork (the random pool polls).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkTestsRun = false;
#else
inline constexpr bool kForkTestsRun = true;
#endif

// Reads `size` bytes from a pipe unless every writer closes first; the number read.
inline size_t readFully(int fd, uint8_t* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Waits for a child at most 30 s; a hung child is killed and counts as failed.
inline bool childSucceeded(pid_t child) {
  for (int32_t i = 0; i < 3000; i++) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    usleep(10000);
  }
  kill(child, SIGKILL);
  (void)waitpid(child, nullptr, 0);
  return false;
}

[[nodiscard]] inline bool allZero(const Bytes& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace devtest
}  // namespace qv
