// Helpers of the keyset tests: a library fixture with a fresh folder per test, the internal
// data-item messages, and running peers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "quilvane.h"
#include "tests/certificates/shared_test_support.h"
#include "tests/keysets/pkcs15_builder.h"

namespace qv::kstest {

// An existing file is replaced whole, and empty data leaves an empty file. The stream closes as
// the function returns, so a keyset opened right after sees the written bytes.
inline void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

using certtest::readFile;
using certtest::runCommand;

// Only the exact value "true" counts; an unset variable, "1" or "TRUE" is taken as a local run.
inline bool isCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}
// The probe is a shell command, and the peer counts as present when it exits with 0. Its output is
// thrown away.
inline bool havePeer(const std::string& probe) {
  int status = -1;
  (void)runCommand(probe + " >/dev/null 2>&1", &status);
  return status == 0;
}
// In CI a missing peer fails the test, so coverage can't vanish unnoticed; elsewhere it's skipped.
// Both FAIL and GTEST_SKIP return from the enclosing function, so this belongs directly in a test
// body, ahead of the steps that need the peer. In a helper it would end the helper alone.
#define KS_REQUIRE_PEER(probe, name)                                   \
  do {                                                                 \
    if (!::qv::kstest::havePeer(probe)) {                              \
      if (::qv::kstest::isCI()) FAIL() << name << " is missing";       \
      GTEST_SKIP() << name << " is missing";                           \
    }                                                                  \
  } while (0)

// Without QV_TEST_DATA the path is relative, so the tests must then run from the folder that holds
// tests/. Callers reach scripts beside the data folder with names such as "../pkcs15_schema.py".
inline std::string dataPath(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/keysets/data") + "/" + name;
}

// The schema script's strict parse and re-encoding of a written file: "" when it passed or when
// asn1crypto is missing outside CI, else the script's report.
inline std::string schemaCheck(const std::string& file) {
  if (!havePeer("/usr/bin/python3 -c 'import asn1crypto'")) {
    return isCI() ? "python3-asn1crypto is missing" : "";
  }
  int status = -1;
  const std::string out = runCommand("/usr/bin/python3 " + dataPath("../pkcs15_schema.py") +
                                         " check " + file + " 2>&1",
                                     &status);
  return status == 0 ? "" : out;
}

// Internal string attributes of a keyset: the data items.
inline int setItem(int keyset, int attribute, const Bytes& value) {
  // MessageData has one non-const pointer for both directions, hence the cast.
  MessageData msgData{const_cast<uint8_t*>(value.data()), static_cast<int32_t>(value.size())};
  return krnlSendMessage(keyset, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}
// The length field carries the buffer's size in and the item's size out. On failure the value ends
// up empty, so no zero filler is mistaken for data.
inline int getItem(int keyset, int attribute, Bytes* value, int32_t bufferSize = 16383) {
  value->assign(static_cast<size_t>(bufferSize), 0);
  MessageData msgData{value->data(), bufferSize};
  const int status =
      krnlSendMessage(keyset, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  value->resize(status == 0 ? static_cast<size_t>(msgData.length) : 0);
  return status;
}
inline int deleteItem(int keyset, int keyIdType, const Bytes& keyId) {
  KeyMgmtInfo info{-1, keyIdType, keyId.data(), static_cast<int32_t>(keyId.size()), nullptr, 0, 0};
  return krnlSendMessage(keyset, internalMessage(MSG_KEY_DELETE_KEY), &info,
                         KEYMGMT_ITEM_PUBLICKEY);
}

// The library for the whole program, and a fresh folder for each test.
class KeysetTest : public ::testing::Test {
 protected:
  // This runs once per suite, so library-wide settings outlive a single test and have to be put
  // back by the test that changes them.
  static void SetUpTestSuite() { ASSERT_EQ(quilInit(), 0); }
  static void TearDownTestSuite() { (void)quilEnd(); }
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/qv_keyset_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  int open(const std::string& name, int option, int* keyset) const {
    return quilKeysetOpen(keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, path(name).c_str(), option);
  }
  std::string dir;
};

}  // namespace qv::kstest
