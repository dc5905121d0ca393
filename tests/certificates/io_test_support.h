// Helpers of the import and export tests: openssl-made objects in a temporary directory, file
// and text helpers, and the library's start-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/kernel/kernel_internal.h"
#include "tests/certificates/shared_test_support.h"

namespace qv::iotest {

using Bytes = std::vector<uint8_t>;

using ::certtest::runCommand;
using ::certtest::readFile;

inline void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string dataPath(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/certificates/data") + "/" + name;
}

// The openssl objects of data/io_make_objects.sh, made once per test program.
inline const std::string& objectDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/qv_io_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return std::string();
    int status = 0;
    runCommand("sh " + dataPath("io_make_objects.sh") + " " + made + " >/dev/null 2>&1", &status);
    if (status != 0) return std::string();
    runCommand("/usr/bin/python3 " + dataPath("io_make_variants.py") + " " + made, &status);
    return status == 0 ? std::string(made) : std::string();
  }();
  return dir;
}
inline Bytes object(const std::string& name) { return readFile(objectDir() + "/" + name); }

// Base64 without lines, and the same in 64-character lines behind a MIME header.
inline std::string bareBase64(const Bytes& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (i + 1 < data.size() ? data[i + 1] << 8 : 0) |
                       (i + 2 < data.size() ? data[i + 2] : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? alphabet[v & 63] : '=';
  }
  return out;
}
inline std::string lines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\r\n";
  return out;
}
inline std::string pemOf(const Bytes& der, const std::string& label) {
  return "-----BEGIN " + label + "-----\r\n" + lines(bareBase64(der)) + "-----END " + label +
         "-----\r\n";
}
inline std::string mimeOf(const Bytes& der) {
  return "Content-Type: application/pkix-cert\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         lines(bareBase64(der));
}

// Objects the kernel holds, to show that nothing was left behind.
inline int32_t liveObjects() {
  int32_t count = 0;
  const ObjectInfo* table = getObjectTable();
  for (int32_t i = 0; i < MAX_NO_OBJECTS; i++) {
    if (isInUse(table[i])) count++;
  }
  return count;
}

// Starts the library for a test and stops it afterwards.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int32_t status = quilInit();
    if (status == QUIL_ERROR_INITED) {
      (void)endQuilvane();
      status = quilInit();
    }
    ASSERT_EQ(status, 0);
  }
  void TearDown() override { (void)quilEnd(); }
};

}  // namespace qv::iotest
