// Moving an e-mail address out of a name: the object's state is always put back, and the name
// only loses the component when the alternative name took it.
#include "certificates/components.h"
#include "tests/certificates/dn_test_support.h"
#include "tests/certificates/object_test_support.h"

namespace {

using dntest::Name;

TEST(DnEmail, StateIsRestoredOnEveryPath) {
  qv::CertificateInfo cert{};
  cert.type = QUIL_CERTTYPE_CERTIFICATE;
  uint8_t encoded[64] = {0x30};
  uint8_t keyInfo[40] = {0x30};
  cert.encodedObject = encoded;
  cert.encodedObjectLength = sizeof(encoded);
  cert.keyInfo = keyInfo;
  cert.keyInfoLength = sizeof(keyInfo);
  cert.subjectDnEncoding = encoded + 2;
  cert.subjectDnEncodingLength = 20;
  cert.issuerDnEncoding = encoded + 22;
  cert.issuerDnEncodingLength = 20;
  cert.selection.dnComponent = QUIL_ATTR_DN_COMMONNAME;
  cert.attributeCursor.set(nullptr);

  Name none, plain, withEmail;
  EXPECT_EQ(qv::convertEmail(&cert, &none.list, QUIL_ATTR_EXT_SUBJECTALTNAME), 0);
  int32_t errorType = 0;
  ASSERT_EQ(qv::insertDNComponent(&plain.list, QUIL_ATTR_DN_COMMONNAME, "a", 1, &errorType), 0);
  EXPECT_EQ(qv::convertEmail(&cert, &plain.list, QUIL_ATTR_EXT_ISSUERALTNAME), 0);
  EXPECT_EQ(qv::convertEmail(&cert, &plain.list, QUIL_ATTR_EXT_SUBJECTALTNAME + 5),
            QUIL_ERROR_INTERNAL);

  ASSERT_EQ(qv::insertDNComponent(&withEmail.list, QUIL_ATTR_DN_COMMONNAME, "a", 1, &errorType), 0);
  ASSERT_EQ(qv::insertDNstring(&withEmail.list, 44, "a@b.example", 11, qv::ASNSTR_IA5,
                               qv::DNFLAG_FROM_ENCODING, &errorType),
            0);
  const int32_t status = qv::convertEmail(&cert, &withEmail.list, QUIL_ATTR_EXT_SUBJECTALTNAME);
  EXPECT_LE(status, 0);
  EXPECT_EQ(cert.encodedObject, encoded);
  EXPECT_EQ(cert.encodedObjectLength, static_cast<int32_t>(sizeof(encoded)));
  EXPECT_EQ(cert.keyInfo, keyInfo);
  EXPECT_EQ(cert.keyInfoLength, static_cast<int32_t>(sizeof(keyInfo)));
  EXPECT_EQ(cert.subjectDnEncoding, encoded + 2);
  EXPECT_EQ(cert.issuerDnEncoding, encoded + 22);
  EXPECT_EQ(cert.subjectDnEncodingLength, 20);
  EXPECT_EQ(cert.issuerDnEncodingLength, 20);
  EXPECT_EQ(cert.selection.dnComponent, QUIL_ATTR_DN_COMMONNAME);
  int32_t components = 0;
  for (const qv::DnComponent* c = withEmail.head(); c != nullptr; c = c->next.get()) components++;
  // Until the alternative name takes the address, the name keeps it.
  if (status != 0) {
    EXPECT_EQ(components, 2);
  }
}

}  // namespace

namespace {

class DnEmailObject : public qv::objtest::CertObjects {};

// A real certificate object: the address goes into the subject's alternative name and leaves the
// name; the object's selection and encodings are as they were.
TEST_F(DnEmailObject, AddressMovesIntoTheAlternativeName) {
  const int32_t handle = create(QUIL_CERTTYPE_CERTIFICATE);
  qv::objtest::HeldCert record(handle);
  ASSERT_TRUE(record.held());
  int32_t errorType = 0;
  ASSERT_EQ(qv::insertDNComponent(&record->subjectDn, QUIL_ATTR_DN_COMMONNAME, "a", 1, &errorType), 0);
  ASSERT_EQ(qv::insertDNstring(&record->subjectDn, 44, "user@example.com", 16, qv::ASNSTR_IA5,
                               qv::DNFLAG_FROM_ENCODING, &errorType),
            0);
  const qv::SelectionInfo selection = record->selection;
  ASSERT_EQ(qv::convertEmail(record.get(), &record->subjectDn, QUIL_ATTR_EXT_SUBJECTALTNAME), 0);
  int32_t components = 0;
  for (const qv::DnComponent* c = record->subjectDn.get(); c != nullptr; c = c->next.get()) {
    EXPECT_NE(c->type, 44);
    components++;
  }
  EXPECT_EQ(components, 1);
  EXPECT_EQ(std::memcmp(&record->selection, &selection, sizeof(selection)), 0);
  EXPECT_EQ(record->encodedObject, nullptr);

  ASSERT_EQ(qv::addCertComponent(record.get(), QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_EXT_SUBJECTALTNAME), 0);
  char address[64];
  int32_t length = 0;
  ASSERT_EQ(qv::getCertComponentString(record.get(), QUIL_ATTR_DN_RFC822NAME, address,
                                       sizeof(address), &length),
            0);
  EXPECT_EQ(std::string(address, static_cast<size_t>(length)), "user@example.com");

  // An address the alternative name refuses (too short for an rfc822Name) stays in the name,
  // and the move still succeeds.
  ASSERT_EQ(qv::insertDNstring(&record->subjectDn, 44, "a@b", 3, qv::ASNSTR_IA5,
                               qv::DNFLAG_FROM_ENCODING, &errorType),
            0);
  EXPECT_EQ(qv::convertEmail(record.get(), &record->subjectDn, QUIL_ATTR_EXT_SUBJECTALTNAME), 0);
  components = 0;
  for (const qv::DnComponent* c = record->subjectDn.get(); c != nullptr; c = c->next.get()) {
    components++;
  }
  EXPECT_EQ(components, 2);
}

}  // namespace
