// Helpers of the identifier, CMS header and OpenPGP algorithm tests: DER building, peer
// commands, and a started library whose contexts can be counted.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "encodings/algoid_internal.h"
#include "encodings_test_util.h"

namespace qvtest {

// tag, a short or one-byte/two-byte long length, content.
inline Bytes der(uint8_t tag, const Bytes& content) {
  Bytes out;
  out.push_back(tag);
  const size_t n = content.size();
  if (n >= 0x100) {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
  } else if (n >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<uint8_t>(n));
  for (uint8_t b : content) out.push_back(b);
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string hexText(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A command's standard output; its errors are dropped unless the command redirects them itself.
inline std::string capture(const std::string& command, bool ownRedirection = false) {
  std::string out;
  const std::string full = ownRedirection ? command : command + " 2>/dev/null";
  if (FILE* pipe = popen(full.c_str(), "r")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

inline std::string asn1parse(const Bytes& data) {
  TempDir dir;
  writeFile(dir.file("x.der"), data.data(), data.size());
  return capture("openssl asn1parse -inform DER -in " + dir.file("x.der"));
}

// Contexts alive in the kernel: every handle that answers for its algorithm.
inline int32_t liveContexts() {
  int32_t count = 0;
  for (int32_t handle = 2; handle < qv::MAX_NO_OBJECTS; handle++) {
    int32_t algorithm = 0;
    if (qv::getContextNumeric(handle, QUIL_ATTR_CTX_ALGO, &algorithm) == qv::QUIL_OK) count++;
  }
  return count;
}

// The library started for the test; whatever a reader created and failed to release makes the
// shutdown report INCOMPLETE.
class StartedLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), qv::QUIL_OK); }
  void TearDown() override { EXPECT_EQ(quilEnd(), qv::QUIL_OK); }
};

}  // namespace qvtest
