// Helpers of the keyset tests: a library fixture with a fresh folder per test, a small DER
// builder for key-file fixtures, the internal data-item messages, and running peers.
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

namespace qv::kstest {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// One DER element with a definite length in minimal form.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes utf8(const std::string& s) { return tlv(0x0C, text(s)); }
inline Bytes octets(const Bytes& b) { return tlv(0x04, b); }
inline Bytes integer(uint8_t v) { return tlv(0x02, {v}); }
inline Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

inline const Bytes kPkcs15Oid = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                 0x0D, 0x01, 0x0F, 0x03, 0x01};
inline const Bytes kAuthDataOid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                   0x0D, 0x01, 0x09, 0x10, 0x01, 0x02};
inline const Bytes kDataArcOid = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                  0x81, 0xFD, 0x59, 0x04, 0x01};
inline Bytes itemOid(uint8_t item) {
  Bytes oid = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x04, 0x01, item};
  return oid;
}
// GeneralizedTime 2030-01-01 00:00:00Z.
inline Bytes genTime(uint8_t tag = 0x18) { return tlv(tag, text("20300101000000Z")); }

// A private-key object of the given tag whose protected value is a placeholder [4].
inline Bytes privateKeyObject(uint8_t tag, const std::string& label, const Bytes& id,
                              const Bytes& extraKeyAttributes = {}, const Bytes& subclass = {}) {
  const Bytes protectedValue = tlv(0xA4, cat({integer(2), octets(filled(24, 0x5A))}));
  return tlv(tag, cat({seq({utf8(label)}),
                       seq({octets(id), tlv(0x03, {0x06, 0x40}), tlv(0x03, {0x03, 0x68}),
                            extraKeyAttributes}),
                       subclass, tlv(0xA1, seq({protectedValue}))}));
}
inline Bytes publicKeyObject(uint8_t tag, const std::string& label, const Bytes& id,
                             const Bytes& subclass = {}) {
  const Bytes rsaOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  const Bytes modulus = tlv(0x02, cat({{0x00, 0xC1}, filled(63, 0x11)}));
  const Bytes spki = seq({seq({rsaOid, {0x05, 0x00}}),
                          tlv(0x03, cat({{0x00}, seq({modulus, integer(3)})}))});
  return tlv(tag, cat({seq({utf8(label)}), seq({octets(id), tlv(0x03, {0x06, 0x40})}), subclass,
                       tlv(0xA1, seq({tlv(0xA0, spki)}))}));
}
// A certificate object; certificate is any DER SEQUENCE standing in for one.
inline Bytes certObject(const std::string& label, const Bytes& id, bool trusted,
                        const Bytes& certificate, const Bytes& validity = {}) {
  return seq({seq({utf8(label)}),
              seq({octets(id), trusted ? Bytes{0x83, 0x01, 0xFF} : Bytes{}, validity}),
              tlv(0xA1, seq({tlv(0xA0, certificate)}))});
}
inline Bytes fakeCertificate(uint8_t fill, size_t size = 40) {
  return seq({integer(fill), octets(filled(size, fill))});
}
// One of the library's data objects; wrapped puts the payload in a SEQUENCE.
inline Bytes dataObject(uint8_t item, const Bytes& payload, bool wrapped = true) {
  return tlv(0xA1, cat({seq({}), seq({kDataArcOid}),
                        tlv(0xA1, seq({itemOid(item), wrapped ? seq({payload}) : payload}))}));
}
inline Bytes collection(uint8_t number, std::initializer_list<Bytes> objects) {
  return tlv(static_cast<uint8_t>(0xA0 | number), tlv(0xA0, cat(objects)));
}
inline Bytes pkcs15File(std::initializer_list<Bytes> collections) {
  return seq({kPkcs15Oid, tlv(0xA0, seq({integer(0), seq(collections)}))});
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}
inline bool isCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}
inline bool havePeer(const std::string& probe) {
  int status = -1;
  (void)runCommand(probe + " >/dev/null 2>&1", &status);
  return status == 0;
}
#define KS_REQUIRE_PEER(probe, name)                                   \
  do {                                                                 \
    if (!::qv::kstest::havePeer(probe)) {                              \
      if (::qv::kstest::isCI()) FAIL() << name << " is missing";       \
      GTEST_SKIP() << name << " is missing";                           \
    }                                                                  \
  } while (0)

inline std::string dataPath(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/keysets/data") + "/" + name;
}

// Internal string attributes of a keyset: the data items.
inline int setItem(int keyset, int attribute, const Bytes& value) {
  MessageData msgData{const_cast<uint8_t*>(value.data()), static_cast<int32_t>(value.size())};
  return krnlSendMessage(keyset, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}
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
  static void SetUpTestSuite() { ASSERT_EQ(quilInit(), 0); }
  static void TearDownTestSuite() { (void)quilEnd(); }
  void SetUp() override {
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
