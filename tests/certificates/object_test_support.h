// Certificate objects for the object tests: a started library, objects made through the system
// device, direct access to their records, and openssl run on files in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certificates/cert.h"
#include "core/kernel/kernel.h"
#include "tests/certificates/shared_test_support.h"

namespace qv {
namespace objtest {

using Bytes = std::vector<uint8_t>;

class CertObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override {
    for (const int32_t handle : created_)
      (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }

  // An internal object of the type, made through the system device; released at tear-down.
  int32_t create(int32_t certType) {
    CreateObjectInfo info;
    setMessageCreateObjectInfo(&info, certType);
    const int32_t status = krnlSendMessage(
        SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &info, OBJTYPE_CERTIFICATE);
    EXPECT_EQ(status, QUIL_OK) << certType;
    if (status == QUIL_OK) created_.push_back(info.objectHandle);
    return info.objectHandle;
  }
  // Stops tear-down from releasing a handle the test has destroyed itself.
  void forget(int32_t handle) { std::erase(created_, handle); }

 private:
  std::vector<int32_t> created_;
};

// The record behind a handle, held for the lifetime of the guard. Messages to the object from
// this thread queue while it is held, so fill the record, let go, then send.
class HeldCert {
 public:
  explicit HeldCert(int32_t handle) : handle_(handle) {
    void* ptr = nullptr;
    held_ = krnlAcquireObject(handle, OBJTYPE_CERTIFICATE, &ptr, QUIL_ARGERROR_OBJECT) == QUIL_OK;
    record_ = static_cast<CertificateInfo*>(ptr);
  }
  ~HeldCert() {
    if (held_) (void)krnlReleaseObject(handle_);
  }
  HeldCert(const HeldCert&) = delete;
  HeldCert& operator=(const HeldCert&) = delete;
  CertificateInfo* operator->() const { return record_; }
  CertificateInfo* get() const { return record_; }
  [[nodiscard]] bool held() const { return held_ && record_ != nullptr; }

 private:
  int32_t handle_;
  bool held_ = false;
  CertificateInfo* record_ = nullptr;
};

// Calls the message handler on a held record as the kernel would.
inline int32_t sendDirect(CertificateInfo* record, int32_t message, void* data, int32_t value) {
  return certificateMessageFunction(record, message, data, value);
}

// A folder that goes away with the test.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qv_object_XXXXXX";
    const char* made = mkdtemp(name);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a command; its standard output, and whether it exited with 0.
inline bool runCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  std::array<char, 512> chunk{};
  size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    text.append(chunk.data(), got);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return status == 0;
}

using ::certtest::readFile;

// "AB:CD:..." or "abcd..." to bytes.
inline Bytes fromHex(const std::string& text) {
  Bytes out;
  int pending = -1;
  for (const char ch : text) {
    int nibble = -1;
    if (ch >= '0' && ch <= '9') nibble = ch - '0';
    if (ch >= 'a' && ch <= 'f') nibble = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') nibble = ch - 'A' + 10;
    if (nibble < 0) continue;
    if (pending < 0) {
      pending = nibble;
    } else {
      out.push_back(static_cast<uint8_t>(pending << 4 | nibble));
      pending = -1;
    }
  }
  return out;
}

// A heap copy the record may own (the destroy path frees it).
inline uint8_t* ownedCopy(const Bytes& bytes) {
  auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

}  // namespace objtest
}  // namespace qv
