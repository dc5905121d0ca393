// Reading components: fingerprints against openssl, OID text, PKI-user texts, holder names, the
// SPKI of a CRMF request, and issuerAndSerialNumber and ESSCertID against asn1crypto.
#include "certificates/comp_get_internal.h"
#include "certificates/components.h"
#include "encodings/encodings.h"
#include "tests/certificates/attrcodec_record.h"

namespace {

using attrtest::Bytes;
using attrtest::Record;

// Components are read out of certificate records and compared with values that are fixed in the
// tests or produced by openssl and asn1crypto. Most tests set up a record, read through a shared
// helper that returns the status and trims the output to its length, and compare bytes or their
// uppercase hex. Several also check what a read gives before the data is there, since a missing
// value, a wrong buffer and an object without an encoding have different statuses. Some records
// point into local byte arrays, which must stay alive until the last read.
std::string hexOf(const Bytes& bytes) {
  std::string out;
  // Two hex digits and the terminator that snprintf writes.
  char part[3];
  for (const uint8_t byte : bytes) {
    std::snprintf(part, sizeof(part), "%02X", byte);
    out += part;
  }
  return out;
}

// The buffer is larger than any value these tests read. It is cut to the returned length on
// success and emptied on failure, so a test can't compare stale bytes from an earlier read.
int readString(qv::CertificateInfo* cert, int attribute, Bytes* out) {
  out->assign(512, 0);
  int32_t length = 0;
  const int status =
      qv::getCertComponentString(cert, attribute, out->data(), static_cast<int32_t>(out->size()), &length);
  out->resize(status == 0 ? static_cast<size_t>(length) : 0);
  return status;
}

TEST(AttrcodecGet, OidTextTable) {
  struct OidCase {
    Bytes oid;
    int status;
    std::string text;
  };
  // One content byte for 1 2 and 29 bytes of 0x7F, each an arc of 127. The text would be 3 + 29 *
  // 4 = 119 characters, which fits the 128-byte buffer below, so the refusal doesn't come from the
  // buffer size.
  Bytes longOid{0x06, 30, 0x2A};
  for (int i = 0; i < 29; i++) longOid.push_back(0x7F);
  // The first content value v holds two arcs: 0x2A is 42, or 1 * 40 + 2, giving 1 2. From 80 up
  // the first arc is 2 and the second is v - 80, so 0x81 0x34 is 180 and gives 2 100, while 0x81
  // 0x05 is 133 and would give 2 53.
  const std::vector<OidCase> cases = {
      {{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, 0,
       "1 2 840 113549 1 1 11"},
      {{0x06, 0x03, 0x55, 0x1D, 0x0F}, 0, "2 5 29 15"},
      {{0x06, 0x03, 0x81, 0x34, 0x03}, 0, "2 100 3"},          // first arcs 2.100
      {{0x06, 0x03, 0x78, 0x01, 0x02}, 0, "2 40 1 2"},          // v = 120
      {{0x06, 0x03, 0x2A, 0x80, 0x01}, -32, ""},                 // leading 0x80
      {{0x06, 0x03, 0x2A, 0x03, 0x84}, -32, ""},                 // last arc cut short
      {{0x06, 0x03, 0x81, 0x00, 0x01}, 0, "2 48 1"},
      {{0x06, 0x03, 0x81, 0x05, 0x01}, -32, ""},                 // 2.53: beyond 2.50
      {{0x06, 0x06, 0x2A, 0x88, 0x80, 0x80, 0x80, 0x01}, -32, ""},  // arc over 24 bits
      {longOid, -32, ""},                                       // text longer than its bound
  };
  for (const OidCase& c : cases) {
    char text[128];
    int32_t length = 0;
    EXPECT_EQ(qv::oidToText(c.oid.data(), static_cast<int32_t>(c.oid.size()), text, sizeof(text),
                            &length),
              c.status)
        << hexOf(c.oid);
    // Length and text are compared only on success; for a refused OID the status is the whole
    // result.
    if (c.status == 0) {
      EXPECT_EQ(std::string(text, static_cast<size_t>(length)), c.text);
    }
  }
}

TEST(AttrcodecGet, PolicyIdentifierReadsAsText) {
  ATTRCODEC_REQUIRE_TABLES();
  Record record(QUIL_CERTTYPE_CERTIFICATE);
  const Bytes oid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
  int32_t locus = 0, type = 0;
  // The identifier is stored as its DER encoding, header included, but reads back as text.
  ASSERT_EQ(qv::addAttributeFieldString(&record.info.attributes,
                                        QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER, 0,
                                        oid.data(), static_cast<int32_t>(oid.size()), 0, &locus, &type),
            0);
  Bytes text;
  ASSERT_EQ(readString(&record.info, QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER, &text), 0);
  EXPECT_EQ(std::string(text.begin(), text.end()), "1 2 840 113549 1 1 11");
  // The length counts the characters only, without a terminator.
  EXPECT_EQ(text.size(), 21u);
  int32_t value = 0;
  EXPECT_EQ(qv::getCertComponent(&record.info, QUIL_ATTR_CERT_PLACEHOLDER, &value), 0);
  EXPECT_EQ(value, qv::FALSE_WORD);
  EXPECT_EQ(readString(&record.info, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, &text), QUIL_ERROR_NOTFOUND);
}

TEST(AttrcodecGet, FingerprintsMatchOpensslAndSha1IsKept) {
  attrtest::TempDir dir;
  const Bytes der = attrtest::opensslCert(dir, "");
  ASSERT_FALSE(der.empty());
  Record record(QUIL_CERTTYPE_CERTIFICATE);
  // Before it is signed only the size is known.
  int32_t length = 0;
  // A null buffer with size 0 asks for the length, which is known from the hash type without
  // hashing anything.
  EXPECT_EQ(qv::getCertComponentString(&record.info, QUIL_ATTR_CERT_FINGERPRINT_SHA2, nullptr, 0,
                                       &length),
            0);
  EXPECT_EQ(length, 32);
  Bytes hash;
  // Asking for the value itself needs an encoding to hash, so it is refused until setEncoded has
  // run.
  EXPECT_EQ(readString(&record.info, QUIL_ATTR_CERT_FINGERPRINT_SHA2, &hash), QUIL_ERROR_INTERNAL);
  record.setEncoded(der);
  for (const auto& [attribute, digest] :
       std::vector<std::pair<int, std::string>>{{QUIL_ATTR_CERT_FINGERPRINT_SHA1, "sha1"},
                                                {QUIL_ATTR_CERT_FINGERPRINT_SHA2, "sha256"}}) {
    // The output has a label up to the equals sign, then hex pairs split by colons and a newline.
    // Removing these leaves the plain uppercase digits that hexOf gives.
    const std::string printed = attrtest::run("openssl x509 -inform DER -noout -fingerprint -" +
                                              digest + " -in " + (dir / "leaf.der"));
    std::string expected = printed.substr(printed.find('=') + 1);
    expected.erase(std::remove(expected.begin(), expected.end(), ':'), expected.end());
    expected.erase(std::remove(expected.begin(), expected.end(), '\n'), expected.end());
    ASSERT_EQ(readString(&record.info, attribute, &hash), 0);
    EXPECT_EQ(hexOf(hash), expected) << digest;
  }
  // The SHA-1 value is computed once: later reads give the kept value.
  EXPECT_EQ(record.info.fingerprintSha1Valid, qv::TRUE_WORD);
  // Taken from the record's own field, because hash now holds the SHA-256 value from the last pass
  // of the loop.
  const Bytes first = hash.empty() ? Bytes{} : Bytes(record.info.fingerprintSha1,
                                                     record.info.fingerprintSha1 + 20);
  // Changing a byte of the encoding would change a newly computed hash, so an equal result shows
  // that the kept value was returned.
  record.encoded[10] ^= 0xFF;
  ASSERT_EQ(readString(&record.info, QUIL_ATTR_CERT_FINGERPRINT_SHA1, &hash), 0);
  EXPECT_EQ(hash, first);
  // A buffer too small for the value.
  uint8_t small[8];
  EXPECT_EQ(qv::getCertComponentString(&record.info, QUIL_ATTR_CERT_FINGERPRINT_SHA1, small,
                                       sizeof(small), &length),
            QUIL_ERROR_OVERFLOW);
}

TEST(AttrcodecGet, SimpleReadsAndTheirRefusals) {
  ATTRCODEC_REQUIRE_TABLES();
  Record cert(QUIL_CERTTYPE_CERTIFICATE);
  int32_t value = 0;
  EXPECT_EQ(qv::getCertComponent(&cert.info, QUIL_ATTR_CERT_TRUSTED_USAGE, &value), QUIL_ERROR_NOTFOUND);
  // The same read was refused just before; a usage has to be set before it can be read.
  cert.part.cert.trustedUsage = 0x20;
  EXPECT_EQ(qv::getCertComponent(&cert.info, QUIL_ATTR_CERT_TRUSTED_USAGE, &value), 0);
  EXPECT_EQ(value, 0x20);
  for (const int version : {3, 2, 1}) {
    cert.info.version = version;
    EXPECT_EQ(qv::getCertComponent(&cert.info, QUIL_ATTR_CERT_VERSION, &value), 0);
    EXPECT_EQ(value, version);
  }
  // The subject has no components yet, so the name counts as absent: the status says so and the
  // value is still set to false.
  EXPECT_EQ(qv::getCertComponent(&cert.info, QUIL_ATTR_CERT_SUBJECTNAME, &value), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(value, qv::FALSE_WORD);
  // No attribute has been selected, so there is no current group to report.
  EXPECT_EQ(qv::getCertComponent(&cert.info, QUIL_ATTR_GEN_CURRENT_GROUP, &value), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(qv::getCertComponent(&cert.info, 7006, &value), QUIL_ERROR_INTERNAL);
  // A notBefore of 1 January 1990 counts as not set.
  cert.info.validFrom = 631152000;
  Bytes time;
  EXPECT_EQ(readString(&cert.info, QUIL_ATTR_CERT_VALIDFROM, &time), QUIL_ERROR_NOTFOUND);
  cert.info.validFrom = 1800000000;
  ASSERT_EQ(readString(&cert.info, QUIL_ATTR_CERT_VALIDFROM, &time), 0);
  EXPECT_EQ(time.size(), 8u);
  // Buffer rules: a length without a buffer, a buffer out of range.
  int32_t length = 0;
  uint8_t buffer[4];
  // A null buffer is accepted only with size 0, as in the fingerprint length query, and a real
  // buffer must not have size 0.
  EXPECT_EQ(qv::getCertComponentString(&cert.info, QUIL_ATTR_CERT_VALIDFROM, nullptr, 8, &length),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::getCertComponentString(&cert.info, QUIL_ATTR_CERT_VALIDFROM, buffer, 0, &length),
            QUIL_ERROR_INTERNAL);

  // A CRMF key is tagged [6]; it reads as a SubjectPublicKeyInfo SEQUENCE.
  Record crmf(QUIL_CERTTYPE_CRMF_REQUEST);
  // 0xA6 is the constructed context tag [6], followed by length 3 and three content bytes. Only
  // the tag byte differs in the result, where it becomes 0x30.
  const Bytes tagged{0xA6, 0x03, 0x30, 0x01, 0x00};
  crmf.info.keyInfo = tagged.data();
  crmf.info.keyInfoLength = static_cast<int32_t>(tagged.size());
  Bytes spki;
  ASSERT_EQ(readString(&crmf.info, qv::QUIL_IATTR_SPKI, &spki), 0);
  EXPECT_EQ(spki, (Bytes{0x30, 0x03, 0x30, 0x01, 0x00}));
  // The tag is replaced in the output only; the key data that the record points to must keep its
  // own tag.
  EXPECT_EQ(tagged[0], 0xA6);
}

TEST(AttrcodecGet, PkiUserTextsComeBackInGroups) {
  ATTRCODEC_REQUIRE_TABLES();
  Record user(QUIL_CERTTYPE_PKIUSER);
  const Bytes keyId{1, 2, 3, 4, 5, 6, 7, 8, 9};
  int32_t locus = 0, type = 0;
  ASSERT_EQ(qv::addAttributeFieldString(&user.info.attributes, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, 0,
                                        keyId.data(), static_cast<int32_t>(keyId.size()), 0, &locus,
                                        &type),
            0);
  // The two passwords get different bytes, and both are filled over their full size before being
  // read as text.
  for (int i = 0; i < qv::PKIUSER_PASSWORD_SIZE; i++) {
    user.part.pkiUser.issuePassword[i] = static_cast<uint8_t>(0x10 + i);
    user.part.pkiUser.revocationPassword[i] = static_cast<uint8_t>(0x80 + i);
  }
  struct TextCase {
    int attribute;
    size_t length;
  };
  // The expected lengths are those of the text form, not of the stored bytes: the nine-byte key
  // identifier reads as 17 characters.
  for (const TextCase& c : {TextCase{QUIL_ATTR_CERT_PKIUSER_ID, 17},
                            TextCase{QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD, 23},
                            TextCase{QUIL_ATTR_CERT_PKIUSER_REVPASSWORD, 23}}) {
    Bytes text;
    ASSERT_EQ(readString(&user.info, c.attribute, &text), 0) << c.attribute;
    EXPECT_EQ(text.size(), c.length) << c.attribute;
    // Each text read must also be accepted by the check for PKI-user values, so the two stay in
    // agreement on the format.
    EXPECT_EQ(qv::isPKIUserValue(reinterpret_cast<const char*>(text.data()),
                                 static_cast<int32_t>(text.size())),
              qv::TRUE_WORD);
  }
}

TEST(AttrcodecGet, HolderNamesFallBackInOrder) {
  ATTRCODEC_REQUIRE_NAMES();
  Record record(QUIL_CERTTYPE_CERTIFICATE);
  int32_t errorType = 0;
  ASSERT_EQ(qv::insertDNComponent(&record.info.subjectDn, QUIL_ATTR_DN_ORGANIZATIONNAME, "Acme", 4,
                                  &errorType),
            0);
  Bytes name;
  // With no common name in the subject, the holder name falls back to the organization. Once a
  // common name is added it is preferred, although it was inserted later.
  ASSERT_EQ(readString(&record.info, qv::QUIL_IATTR_HOLDERNAME, &name), 0);
  EXPECT_EQ(std::string(name.begin(), name.end()), "Acme");
  ASSERT_EQ(qv::insertDNComponent(&record.info.subjectDn, QUIL_ATTR_DN_COMMONNAME, "Road Runner", 11,
                                  &errorType),
            0);
  ASSERT_EQ(readString(&record.info, qv::QUIL_IATTR_HOLDERNAME, &name), 0);
  EXPECT_EQ(std::string(name.begin(), name.end()), "Road Runner");
  // The alternative name has no fallback to the subject, so it is refused while there is no
  // subjectAltName.
  EXPECT_EQ(readString(&record.info, qv::QUIL_IATTR_HOLDERALTNAME, &name), QUIL_ERROR_NOTFOUND);
  int32_t locus = 0;
  ASSERT_EQ(qv::addAttributeFieldString(&record.info.attributes, QUIL_ATTR_EXT_SUBJECTALTNAME,
                                        QUIL_ATTR_DN_DNSNAME, "www.example.com", 15, 0, &locus,
                                        &errorType),
            0);
  ASSERT_EQ(qv::addAttributeFieldString(&record.info.attributes, QUIL_ATTR_EXT_SUBJECTALTNAME,
                                        QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER,
                                        "http://www.example.com/", 23, 0, &locus, &errorType),
            0);
  // The URI is chosen over the DNS name, although the DNS name was added first.
  ASSERT_EQ(readString(&record.info, qv::QUIL_IATTR_HOLDERALTNAME, &name), 0);
  EXPECT_EQ(std::string(name.begin(), name.end()), "http://www.example.com/");
}

// issuerAndSerialNumber and ESSCertID equal what asn1crypto builds from the same certificate.
TEST(AttrcodecGet, BuiltEncodingsEqualAsn1crypto) {
  attrtest::TempDir dir;
  // The first significant byte, 0xF1, has its top bit set, so DER keeps a leading zero to stay
  // positive and the content is nine bytes. This shows whether that zero survives in the built
  // encodings.
  const Bytes der = attrtest::opensslCert(dir, "-set_serial 0x00F1E2D3C4B5A69788");
  ASSERT_FALSE(der.empty());
  // The issuer Name and the serial's content, cut out of the certificate.
  attrtest::Tlv outer{}, tbs{}, field{};
  ASSERT_TRUE(attrtest::parseTlv(der, 0, &outer) && attrtest::parseTlv(der, outer.header, &tbs));
  std::vector<attrtest::Tlv> fields;
  // Each step starts at the end of the field just parsed, which the body must have filled in. A
  // failed parse leaves the test, so the loop can't stall on bad data.
  for (size_t at = tbs.start + tbs.header; at < tbs.end(); at = field.end()) {
    ASSERT_TRUE(attrtest::parseTlv(der, at, &field));
    fields.push_back(field);
  }
  ASSERT_GE(fields.size(), 4u);
  // With the version field first, index 1 is the serial number, 2 the signature algorithm and 3
  // the issuer. The serial skips its tag and length, as only the content goes into the record.
  const Bytes serial(der.begin() + static_cast<long>(fields[1].start + fields[1].header),
                     der.begin() + static_cast<long>(fields[1].end()));
  const Bytes issuer = attrtest::slice(der, fields[3]);
  Record record(QUIL_CERTTYPE_CERTIFICATE);
  record.setEncoded(der);
  // The serial is copied into the record's own buffer, while the issuer is only pointed to and
  // must outlive the reads below.
  std::memcpy(record.part.cert.serialNumberBuffer, serial.data(), serial.size());
  record.part.cert.serialNumber = record.part.cert.serialNumberBuffer;
  record.part.cert.serialNumberLength = static_cast<int32_t>(serial.size());
  record.info.issuerDnEncoding = issuer.data();
  record.info.issuerDnEncodingLength = static_cast<int32_t>(issuer.size());
  attrtest::writeText(dir / "build.py",
                      "import sys, hashlib\n"
                      "from asn1crypto import x509, cms, tsp\n"
                      "der = open(sys.argv[1], 'rb').read()\n"
                      "c = x509.Certificate.load(der)\n"
                      "ias = cms.IssuerAndSerialNumber({'issuer': c.issuer, "
                      "'serial_number': c.serial_number})\n"
                      "ess = tsp.ESSCertID({'cert_hash': hashlib.sha1(der).digest(), 'issuer_serial': "
                      "{'issuer': [x509.GeneralName(name='directory_name', value=c.issuer)], "
                      "'serial_number': c.serial_number}})\n"
                      "print(ias.dump().hex().upper())\nprint(ess.dump().hex().upper())\n");
  const std::string built =
      attrtest::run("/usr/bin/python3 " + (dir / "build.py") + " " + (dir / "leaf.der"));
  // The script prints two lines, issuerAndSerialNumber first. If it fails and prints no newline,
  // the assertion stops the test before the pieces are compared.
  const size_t split = built.find('\n');
  ASSERT_NE(split, std::string::npos);
  Bytes ours;
  ASSERT_EQ(readString(&record.info, qv::QUIL_IATTR_ISSUERANDSERIALNUMBER, &ours), 0);
  EXPECT_EQ(hexOf(ours), built.substr(0, split));
  ASSERT_EQ(readString(&record.info, qv::QUIL_IATTR_ESSCERTID, &ours), 0);
  // The second part still ends in the newline from print, so one is added to our side.
  EXPECT_EQ(hexOf(ours) + "\n", built.substr(split + 1));
  // Without a serial number neither can be built.
  record.part.cert.serialNumber = nullptr;
  EXPECT_EQ(readString(&record.info, qv::QUIL_IATTR_ESSCERTID, &ours), QUIL_ERROR_INTERNAL);
}

}  // namespace
