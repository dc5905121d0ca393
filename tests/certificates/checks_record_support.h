// Certificate records filled directly, for the compliance tests that run before (or without)
// objects behind them: a record, its per-type part and its DN encodings in one place.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "certificates/attributes.h"
#include "certificates/cert.h"
#include "certificates/checks.h"
#include "quilvane.h"

namespace checkstest {

using Bytes = std::vector<uint8_t>;

inline int64_t nowTime() { return static_cast<int64_t>(std::time(nullptr)); }
inline constexpr int64_t DAY = 86400;

// A DER Name with one CN of the given text.
inline Bytes nameWithCN(const char* cn) {
  const auto length = static_cast<uint8_t>(std::strlen(cn));
  Bytes atv = {0x30, static_cast<uint8_t>(length + 7), 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, length};
  atv.insert(atv.end(), cn, cn + length);
  Bytes rdn = {0x31, static_cast<uint8_t>(atv.size())};
  rdn.insert(rdn.end(), atv.begin(), atv.end());
  Bytes name = {0x30, static_cast<uint8_t>(rdn.size())};
  name.insert(name.end(), rdn.begin(), rdn.end());
  return name;
}

struct TestRecord {
  qv::CertificateInfo info{};
  union {
    qv::CertCertInfo cert;
    qv::CertRevInfo rev;
  } part{};
  Bytes subjectDn, issuerDn;
  uint8_t encoding[64] = {0x30};

  TestRecord(int32_t type, const char* subject, const char* issuer, int32_t keyAlgorithm) {
    info.type = type;
    info.flags.set(0);
    info.version = 3;
    info.keyContext = -1;
    info.keyAlgorithm = keyAlgorithm;
    info.ownerHandle = qv::DEFAULT_USER_HANDLE;
    info.objectHandle = 2;
    info.validFrom = nowTime() - DAY;
    info.validTo = nowTime() + 30 * DAY;
    info.typeInfo.set(&part);
    info.attributes.set(nullptr);
    info.attributeCursor.set(nullptr);
    if (qv::isCertCertType(type)) {
      part.cert.trustedUsage = -1;
      part.cert.chainPos = -1;
    }
    subjectDn = nameWithCN(subject);
    issuerDn = nameWithCN(issuer);
    if (type != QUIL_CERTTYPE_CRL) {
      info.subjectDnEncoding = subjectDn.data();
      info.subjectDnEncodingLength = static_cast<int32_t>(subjectDn.size());
    }
    info.issuerDnEncoding = issuerDn.data();
    info.issuerDnEncodingLength = static_cast<int32_t>(issuerDn.size());
    markEncoded();
  }
  ~TestRecord() { qv::deleteAttributes(&info.attributes); }
  TestRecord(const TestRecord&) = delete;
  TestRecord& operator=(const TestRecord&) = delete;

  // Encoded objects are judged at the owner's level, objects being made at level 4.
  void markEncoded() {
    info.encodedObject = encoding;
    info.encodedObjectLength = sizeof(encoding);
  }
  void markBeingCreated() {
    info.encodedObject = nullptr;
    info.encodedObjectLength = 0;
  }
  void setFlag(int32_t flag) { qv::certSetFlag(&info, flag); }

  // A decoded extension field; critical marks its extension critical.
  void add(int32_t field, int32_t value, bool critical = false) {
    int32_t locus = 0, type = 0;
    ASSERT_EQ(qv::addAttributeField(&info.attributes, field, 0, value,
                                    critical ? qv::ATTRFLAG_CRITICAL : 0, &locus, &type),
              0)
        << field;
  }
  void addTime(int32_t field, int64_t value) {
    int32_t locus = 0, type = 0;
    ASSERT_EQ(qv::addAttributeFieldString(&info.attributes, field, 0, &value, sizeof(value), 0,
                                          &locus, &type),
              0)
        << field;
  }
  void addString(int32_t field, const Bytes& value) {
    int32_t locus = 0, type = 0;
    ASSERT_EQ(qv::addAttributeFieldString(&info.attributes, field, 0, value.data(),
                                          static_cast<int32_t>(value.size()), 0, &locus, &type),
              0)
        << field;
  }
  // Stands in a real encoding (which the record doesn't own).
  void useEncoding(const Bytes& der) {
    info.encodedObject = const_cast<uint8_t*>(der.data());
    info.encodedObjectLength = static_cast<int32_t>(der.size());
  }
  // An extension left as a blob: OID and value in DER.
  int32_t addBlob(const Bytes& oid, bool critical, const Bytes& value, int32_t flags = 0) {
    return qv::addAttribute(qv::ATTRIBUTE_TABLE_EXTENSIONS, &info.attributes, oid.data(),
                            static_cast<int32_t>(oid.size()), critical, value.data(),
                            static_cast<int32_t>(value.size()), flags);
  }
  void clearAttributes() {
    qv::deleteAttributes(&info.attributes);
    info.attributes.set(nullptr);
  }
  // cA TRUE with keyCertSign and cRLSign.
  void makeCa() {
    add(QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1, true);
    add(QUIL_ATTR_EXT_KEYUSAGE, 0x60, true);
  }
};

// The library started for the test, the compliance level put back afterwards.
class LevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int status = quilInit();
    ASSERT_TRUE(status == 0 || status == QUIL_ERROR_INITED) << status;
  }
  void TearDown() override {
    (void)quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, 2);
    (void)quilEnd();
  }
  static void setLevel(int level) {
    ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, level), 0);
  }
};

}  // namespace checkstest
