// Comparing a certificate object with identifiers a peer made: an openssl certificate's DER is put
// into the record directly, and issuer, subject, serial and fingerprints come from openssl and
// asn1crypto.
#include <algorithm>
#include <memory>

#include "certificates/certificates.h"
#include "certificates/components.h"
#include "certificates/object_internal.h"
#include "object_test_support.h"

namespace qv {
namespace objtest {
namespace {

// One CA-issued certificate, its parts as asn1crypto sees them, and openssl's hashes.
struct PeerCert {
  // issuer and subject are whole DER Names with tag and length, so they can be searched for inside
  // der. serial is only the content of the INTEGER, without tag or length.
  Bytes der, issuer, subject, serial, fingerprint, subjectHash, keyId;
  // Stays false when a command fails or a size check does, which lets SetUp skip a test instead of
  // comparing against empty vectors.
  bool ready = false;
};

// The static is filled on the first call and shared by the tests of this process, so the two RSA
// keys are made once. A failed attempt is kept as well and not retried, so callers have to look at
// ready before using the bytes.
const PeerCert& peerCert() {
  static const PeerCert cert = [] {
    PeerCert c;
    TempDir dir;
    const auto f = [&](const char* name) { return dir.file(name); };
    // dump() writes an element with its tag and length, while contents gives only the value bytes.
    // That difference is why the serial file holds 00 80 AB 12 and not 02 04 00 80 AB 12.
    const std::string split =
        "import sys\n"
        "from asn1crypto import x509\n"
        "c = x509.Certificate.load(open(sys.argv[1], 'rb').read())\n"
        "t = c['tbs_certificate']\n"
        "open(sys.argv[2], 'wb').write(t['issuer'].dump())\n"
        "open(sys.argv[3], 'wb').write(t['subject'].dump())\n"
        "open(sys.argv[4], 'wb').write(t['serial_number'].contents)\n";
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before python3 opens it.
    std::ofstream(f("split.py")) << split;
    std::string fingerprint;
    // The serial's top bit is set, so its DER content starts with a zero.
    const bool ok =
        runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f("ca.key") + " -out " +
                   f("ca.pem") + " -subj '/C=US/O=Quilvane Test/CN=Object CA' -days 30") &&
        runCommand("openssl req -new -newkey rsa:2048 -nodes -keyout " + f("leaf.key") + " -out " +
                   f("leaf.csr") + " -subj '/C=US/O=Quilvane Test/CN=object leaf'") &&
        runCommand("openssl x509 -req -in " + f("leaf.csr") + " -CA " + f("ca.pem") + " -CAkey " +
                   f("ca.key") + " -set_serial 0x80AB12 -days 30 -outform DER -out " +
                   f("leaf.der")) &&
        runCommand("/usr/bin/python3 " + f("split.py") + " " + f("leaf.der") + " " +
                   f("issuer.der") + " " + f("subject.der") + " " + f("serial.bin")) &&
        runCommand("openssl x509 -in " + f("leaf.der") + " -inform DER -noout -fingerprint -sha1",
                   &fingerprint) &&
        runCommand("openssl dgst -sha1 -binary -out " + f("subject.sha1") + " " +
                   f("subject.der")) &&
        // The key ID is the SHA-1 of the whole SubjectPublicKeyInfo.
        runCommand("openssl x509 -in " + f("leaf.der") +
                   " -inform DER -noout -pubkey | "
                   "openssl pkey -pubin -outform DER | openssl dgst -sha1 -binary -out " +
                   f("spki.sha1"));
    // The && chain stops at the first command that fails, so later files may not exist. Returning
    // here leaves ready false and reads none of them.
    if (!ok) return c;
    c.der = readFile(f("leaf.der"));
    c.issuer = readFile(f("issuer.der"));
    c.subject = readFile(f("subject.der"));
    c.serial = readFile(f("serial.bin"));
    // openssl prints a label, an equals sign and then the hex pairs. If there were no '=', npos +
    // 1 would wrap to 0 and the whole text would be parsed, and the size check of 20 below is
    // there to catch a wrong result.
    c.fingerprint = fromHex(fingerprint.substr(fingerprint.find('=') + 1));
    c.subjectHash = readFile(f("subject.sha1"));
    c.keyId = readFile(f("spki.sha1"));
    // The exact serial is checked because the tests build on its four bytes: they drop the leading
    // zero, pad it, and change the first or last byte.
    c.ready = c.der.size() > 100 && c.fingerprint.size() == 20 && c.subjectHash.size() == 20 &&
              c.keyId.size() == 20 && c.serial == Bytes({0x00, 0x80, 0xAB, 0x12});
    return c;
  }();
  return cert;
}

// Finds needle in haystack and returns the same offset from base, so base has to hold a copy of
// the haystack's bytes. The first match wins, and a needle that isn't there gives null.
const uint8_t* find(const Bytes& haystack, const uint8_t* base, const Bytes& needle) {
  const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return at == haystack.end() ? nullptr : base + (at - haystack.begin());
}

// SEQUENCE { issuer, INTEGER serial }, with `extraZeros` more leading zeros on the serial.
Bytes issuerAndSerial(const Bytes& issuer, const Bytes& serial, int extraZeros) {
  // The zeros go in front of the serial as given, which may already start with one: extraZeros 1
  // on 00 80 AB 12 gives 00 00 80 AB 12.
  Bytes integer(static_cast<size_t>(extraZeros), 0x00);
  integer.insert(integer.end(), serial.begin(), serial.end());
  Bytes body = issuer;
  body.push_back(0x02);
  // A single length byte is enough only below 128. The longest INTEGER built here has seven bytes,
  // four of serial and three extra zeros.
  body.push_back(static_cast<uint8_t>(integer.size()));
  body.insert(body.end(), integer.begin(), integer.end());
  Bytes out = {0x30};
  // DER wants the short length form below 128 and the long form from there on. A 65-byte body
  // starts 30 41, a 200-byte one 30 81 C8. One length byte after 0x81 reaches to 255, so a longer
  // issuer would need another branch.
  if (body.size() >= 128) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Adds to CertObjects a way to fill a record by hand, without the import code, and a way to send
// it compare messages. A wrong answer then points at the comparison and not at the parser.
class ObjectCompare : public CertObjects {
 protected:
  void SetUp() override {
    CertObjects::SetUp();
    // A skip in SetUp keeps the test body from running, so the tests below use peerCert() without
    // looking at ready again.
    if (!peerCert().ready) GTEST_SKIP() << "openssl or asn1crypto did not make the certificate";
  }

  // A certificate object holding the peer's DER as an import would leave it, in the high state.
  int32_t certWithPeerDer(int32_t type = QUIL_CERTTYPE_CERTIFICATE,
                          const Bytes& storedSerial = {}) {
    const PeerCert& peer = peerCert();
    const int32_t handle = create(type);
    {
      // The record is held only inside this block, so it's released before the message below goes
      // to the same object.
      HeldCert record(handle);
      EXPECT_TRUE(record.held());
      if (!record.held()) return handle;
      record->encodedObject = ownedCopy(peer.der);
      record->encodedObjectLength = static_cast<int32_t>(peer.der.size());
      // The name pointers refer into the record's own copy of the encoding, not to peer.der.
      // find() searches the peer's bytes and moves the offset over, so encodedObject must be set
      // first.
      record->issuerDnEncoding = find(peer.der, record->encodedObject, peer.issuer);
      record->issuerDnEncodingLength = static_cast<int32_t>(peer.issuer.size());
      record->subjectDnEncoding = find(peer.der, record->encodedObject, peer.subject);
      record->subjectDnEncodingLength = static_cast<int32_t>(peer.subject.size());
      // Only a type with a certificate part gets a serial number. For others, such as the CRL one
      // test asks for, the pointer is null and this step is skipped.
      if (CertCertInfo* cert = certCertInfo(record.get())) {
        // An empty storedSerial stands for the peer's own serial, so a test can't use it to ask
        // for a record with an empty one.
        const Bytes& serial = storedSerial.empty() ? peer.serial : storedSerial;
        // The size isn't checked against the buffer here. The callers pass three or four bytes,
        // and a test with a longer serial has to mind the limit itself.
        std::memcpy(cert->serialNumberBuffer, serial.data(), serial.size());
        cert->serialNumber = cert->serialNumberBuffer;
        cert->serialNumberLength = static_cast<int32_t>(serial.size());
      }
      EXPECT_TRUE(sanityCheckCert(record.get()));
    }
    // This comes last because the fields above are written straight into the record; setting the
    // attribute is what then moves the object to the high state.
    int32_t unused = QUIL_UNUSED;
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                              QUIL_IATTR_INITIALISED),
              QUIL_OK);
    return handle;
  }

  // Hands back the status of the message unchanged: 0 for a match, -1 for a mismatch, or an error
  // such as QUIL_ERROR_INTERNAL when the kernel refuses the compare. The cast is there because
  // setMessageData takes a pointer to non-const data.
  static int32_t compare(int32_t handle, int32_t compareType, const Bytes& data) {
    MessageData msgData;
    setMessageData(&msgData, const_cast<uint8_t*>(data.data()), static_cast<int32_t>(data.size()));
    return krnlSendMessage(handle, internalMessage(MSG_COMPARE), &msgData, compareType);
  }
};

TEST_F(ObjectCompare, IssuerAndSerialNumberAllowsLeadingZerosWithinTwoBytes) {
  const PeerCert& peer = peerCert();
  // 80 AB 12 without its zero would be a negative number in strict DER. The cases below still
  // expect it to match the four-byte form, from either side.
  const Bytes bareSerial(peer.serial.begin() + 1, peer.serial.end());
  struct Case {
    const char* what;
    Bytes stored;  // the serial as the record keeps it
    const Bytes* issuer;
    Bytes given;  // the INTEGER content compared against it
    int extraZeros;
    int32_t expected;
  };
  // With four bytes stored, five and six given bytes match and seven don't, though the number is
  // the same. "another serial" and "a longer serial" both stay at four bytes, so only the content
  // can reject them: a last byte of 13 for 12, or 01 where the zero stood.
  const Case cases[] = {
      {"as encoded", peer.serial, &peer.issuer, peer.serial, 0, 0},
      {"one extra leading zero", peer.serial, &peer.issuer, peer.serial, 1, 0},
      {"two extra", peer.serial, &peer.issuer, peer.serial, 2, 0},
      {"three extra: beyond the length window", peer.serial, &peer.issuer, peer.serial, 3, -1},
      {"stored without its zero", bareSerial, &peer.issuer, peer.serial, 0, 0},
      {"given without the zero", peer.serial, &peer.issuer, bareSerial, 0, 0},
      {"another serial", peer.serial, &peer.issuer, {0x00, 0x80, 0xAB, 0x13}, 0, -1},
      {"a longer serial", peer.serial, &peer.issuer, {0x01, 0x80, 0xAB, 0x12}, 0, -1},
      {"the subject as issuer", peer.serial, &peer.subject, peer.serial, 0, -1},
  };
  for (const Case& c : cases) {
    // A new object is made for each case, because the stored serial is part of what varies.
    const int32_t handle = certWithPeerDer(QUIL_CERTTYPE_CERTIFICATE, c.stored);
    EXPECT_EQ(compare(handle, MSG_COMPARE_ISSUERANDSERIALNUMBER,
                      issuerAndSerial(*c.issuer, c.given, c.extraZeros)),
              c.expected)
        << c.what;
  }
  // The kernel keeps the compare away from a CRL; the object itself answers FALSE too.
  const int32_t crl = certWithPeerDer(QUIL_CERTTYPE_CRL);
  // The same bytes match on a certificate object, so the two refusals below come from the object's
  // type and not from the data.
  const Bytes exact = issuerAndSerial(peer.issuer, peer.serial, 0);
  EXPECT_EQ(compare(crl, MSG_COMPARE_ISSUERANDSERIALNUMBER, exact), QUIL_ERROR_INTERNAL);
  // Taken after the message above has returned. The next call goes directly to compareCertInfo on
  // the held record and so gets past the kernel's own type check.
  HeldCert record(crl);
  EXPECT_EQ(compareCertInfo(record.get(), MSG_COMPARE_ISSUERANDSERIALNUMBER, exact.data(),
                            static_cast<int32_t>(exact.size()), QUIL_UNUSED),
            -1);
}

TEST_F(ObjectCompare, SubjectAndFingerprintMatchThePeersValues) {
  const PeerCert& peer = peerCert();
  const int32_t handle = certWithPeerDer();
  EXPECT_EQ(compare(handle, MSG_COMPARE_SUBJECT, peer.subject), 0);
  EXPECT_EQ(compare(handle, MSG_COMPARE_SUBJECT, peer.issuer), -1);
  // One byte short but otherwise equal. It would match if only the given length were compared, so
  // this shows that the lengths have to agree too.
  Bytes shorter(peer.subject.begin(), peer.subject.end() - 1);
  EXPECT_EQ(compare(handle, MSG_COMPARE_SUBJECT, shorter), -1);

  EXPECT_EQ(compare(handle, MSG_COMPARE_FINGERPRINT_SHA1, peer.fingerprint), 0);
  Bytes other = peer.fingerprint;
  // Changes one bit in the last of the 20 bytes, so a comparison that stopped early would still
  // report a match.
  other[19] ^= 1;
  EXPECT_EQ(compare(handle, MSG_COMPARE_FINGERPRINT_SHA1, other), -1);
}

TEST_F(ObjectCompare, AnotherObjectMatchesWhenItHoldsTheSameEncoding) {
  // The three objects start with equal bytes in separate buffers, so a match has to come from the
  // content and not from equal pointers.
  const int32_t first = certWithPeerDer();
  const int32_t same = certWithPeerDer();
  const int32_t other = certWithPeerDer();
  {
    HeldCert record(other);
    // The last byte of a certificate lies in its signature. Length, names and serial stay equal,
    // and only a comparison of the full encoding can tell the two objects apart.
    record->encodedObject[record->encodedObjectLength - 1] ^= 1;
  }
  int32_t target = same;
  EXPECT_EQ(krnlSendMessage(first, internalMessage(MSG_COMPARE), &target, MSG_COMPARE_CERTOBJ), 0);
  target = other;
  EXPECT_EQ(krnlSendMessage(first, internalMessage(MSG_COMPARE), &target, MSG_COMPARE_CERTOBJ), -1);
  // Without an encoding there's nothing to compare; nor with data where a handle belongs.
  const int32_t empty = create(QUIL_CERTTYPE_CERTIFICATE);
  HeldCert record(empty);
  EXPECT_EQ(compareCertInfo(record.get(), MSG_COMPARE_CERTOBJ, nullptr, 0, same), -1);
  EXPECT_EQ(compareCertInfo(record.get(), MSG_COMPARE_FINGERPRINT_SHA1,
                            peerCert().fingerprint.data(), 20, QUIL_UNUSED),
            -1);
  HeldCert full(first);
  const uint8_t data[4] = {1, 2, 3, 4};
  // A handle is passed along with data in this call and the next. The handle alone would match for
  // the object compare, yet the mixture has to be answered with -1.
  EXPECT_EQ(compareCertInfo(full.get(), MSG_COMPARE_CERTOBJ, data, 4, same), -1);
  EXPECT_EQ(compareCertInfo(full.get(), MSG_COMPARE_SUBJECT, data, 4, same), -1);
  // Runs through the data compare types by number, so it depends on these constants being
  // consecutive. Four bytes are too few for any real identifier, and the answer must be a plain
  // mismatch, not an error status.
  for (int32_t type = MSG_COMPARE_HASH; type <= MSG_COMPARE_KEYID_OPENPGP; type++) {
    EXPECT_EQ(compareCertInfo(full.get(), type, data, 4, QUIL_UNUSED), -1) << type;
  }
}

TEST_F(ObjectCompare, VerifyIdByTypeAndLength) {
  const PeerCert& peer = peerCert();
  const int32_t handle = certWithPeerDer();
  // Carries one zero more than the certificate does, so the tolerance for leading zeros is tested
  // through iQuilVerifyID as well.
  const Bytes iAndS = issuerAndSerial(peer.issuer, peer.serial, 1);
  Bytes wrongFingerprint = peer.fingerprint;
  wrongFingerprint[0] ^= 0x80;
  struct Case {
    const char* what;
    int32_t type;
    Bytes id;
    int32_t expected;
  };
  // The name and URI rows use made-up values and still expect QUIL_OK, so for these two types a
  // mismatch with the certificate isn't reported. The other types must really match, and a
  // well-formed ID that doesn't gives QUIL_ERROR_INVALID.
  const Case cases[] = {
      {"name", QUIL_KEYID_NAME, {'x', 'y'}, QUIL_OK},
      {"URI", QUIL_KEYID_URI, {'h', 't', 't', 'p'}, QUIL_OK},
      {"certificate ID", QUIL_IKEYID_CERTID, peer.fingerprint, QUIL_OK},
      {"another certificate ID", QUIL_IKEYID_CERTID, wrongFingerprint, QUIL_ERROR_INVALID},
      {"issuerAndSerialNumber", QUIL_IKEYID_ISSUERANDSERIALNUMBER, iAndS, QUIL_OK},
      {"another issuer", QUIL_IKEYID_ISSUERANDSERIALNUMBER,
       issuerAndSerial(peer.subject, peer.serial, 0), QUIL_ERROR_INVALID},
      // No key context is attached to this record: nothing to match a key ID against.
      {"key ID", QUIL_IKEYID_KEYID, peer.fingerprint, QUIL_ERROR_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iQuilVerifyID(handle, c.type, c.id.data(), static_cast<int32_t>(c.id.size())),
              c.expected)
        << c.what;
  }
  // Each call below spoils one argument: the handle, the type (0, then 9), the length, the
  // pointer. Such calls answer QUIL_ERROR_INTERNAL, which keeps them apart from an ID that merely
  // doesn't match.
  const uint8_t id[20] = {};
  EXPECT_EQ(iQuilVerifyID(1, QUIL_IKEYID_CERTID, id, 20), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(iQuilVerifyID(handle, 0, id, 20), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(iQuilVerifyID(handle, 9, id, 20), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(iQuilVerifyID(handle, QUIL_IKEYID_CERTID, id, 1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(iQuilVerifyID(handle, QUIL_IKEYID_CERTID, nullptr, 20), QUIL_ERROR_INTERNAL);
}

// These read the fingerprint and the subject through the component code.
TEST_F(ObjectCompare, VerifyIdByPrefixAndSubjectHash) {
  const PeerCert& peer = peerCert();
  const int32_t handle = certWithPeerDer();
  uint8_t probe[64];
  MessageData msgData;
  setMessageData(&msgData, probe, sizeof(probe));
  // Asks once whether the fingerprint can be read as an attribute. Only QUIL_ERROR_NOTAVAIL skips
  // the test; with another failure it goes on, and the checks below show it.
  if (krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                      QUIL_ATTR_CERT_FINGERPRINT_SHA1) == QUIL_ERROR_NOTAVAIL) {
    GTEST_SKIP() << "certificate components are not readable yet";
  }
  EXPECT_EQ(iQuilVerifyID(handle, QUIL_IKEYID_CERTID, peer.fingerprint.data(), 10), QUIL_OK);
  Bytes prefix(peer.fingerprint.begin(), peer.fingerprint.begin() + 10);
  // Spoils the tenth and last byte compared, so a match on fewer than the ten bytes given would be
  // noticed.
  prefix[9] ^= 1;
  EXPECT_EQ(iQuilVerifyID(handle, QUIL_IKEYID_CERTID, prefix.data(), 10), QUIL_ERROR_INVALID);
  EXPECT_EQ(iQuilVerifyID(handle, QUIL_IKEYID_SUBJECTID, peer.subjectHash.data(), 20), QUIL_OK);
  // The first 16 bytes of the 20-byte SHA-1 are accepted as a shortened subject ID.
  EXPECT_EQ(iQuilVerifyID(handle, QUIL_IKEYID_SUBJECTID, peer.subjectHash.data(), 16), QUIL_OK);
  // hashData makes no hash below 16 bytes.
  EXPECT_EQ(iQuilVerifyID(handle, QUIL_IKEYID_SUBJECTID, peer.subjectHash.data(), 12),
            QUIL_ERROR_INVALID);
}

// The same identifiers on an object the import made from the peer's DER.
TEST_F(ObjectCompare, ImportedCertificateAnswersThePeersIdentifiers) {
  // Nothing is written into the record by hand here. Issuer, subject, serial and encoding are
  // where the import put them, so these checks tie its results to what certWithPeerDer sets up.
  const PeerCert& peer = peerCert();
  int cert = -1;
  ASSERT_EQ(quilImportCert(peer.der.data(), static_cast<int>(peer.der.size()), QUIL_UNUSED, &cert),
            QUIL_OK);
  const Bytes iAndS = issuerAndSerial(peer.issuer, peer.serial, 0);
  EXPECT_EQ(compare(cert, MSG_COMPARE_ISSUERANDSERIALNUMBER, iAndS), 0);
  EXPECT_EQ(compare(cert, MSG_COMPARE_ISSUERANDSERIALNUMBER,
                    issuerAndSerial(peer.issuer, peer.serial, 1)),
            0);
  EXPECT_EQ(compare(cert, MSG_COMPARE_SUBJECT, peer.subject), 0);
  EXPECT_EQ(compare(cert, MSG_COMPARE_FINGERPRINT_SHA1, peer.fingerprint), 0);
  EXPECT_EQ(iQuilVerifyID(cert, QUIL_IKEYID_CERTID, peer.fingerprint.data(), 20), QUIL_OK);
  EXPECT_EQ(iQuilVerifyID(cert, QUIL_IKEYID_CERTID, peer.fingerprint.data(), 10), QUIL_OK);
  EXPECT_EQ(iQuilVerifyID(cert, QUIL_IKEYID_SUBJECTID, peer.subjectHash.data(), 20), QUIL_OK);
  // Key IDs are the attached key context's to answer.
  EXPECT_EQ(iQuilVerifyID(cert, QUIL_IKEYID_KEYID, peer.keyId.data(), 20), QUIL_OK);
  Bytes otherKey = peer.keyId;
  // One changed bit in the middle must be refused, which shows that the QUIL_OK above came from a
  // real comparison with the key context.
  otherKey[5] ^= 1;
  EXPECT_EQ(iQuilVerifyID(cert, QUIL_IKEYID_KEYID, otherKey.data(), 20), QUIL_ERROR_INVALID);
  EXPECT_EQ(iQuilVerifyID(cert, QUIL_IKEYID_ISSUERANDSERIALNUMBER, iAndS.data(),
                          static_cast<int32_t>(iAndS.size())),
            QUIL_OK);
  EXPECT_EQ(quilDestroyCert(cert), QUIL_OK);
}

// A plain TEST without the fixture: it calls compareSerialNumber on literal bytes and so runs even
// where openssl or asn1crypto is missing.
TEST(ObjectSerialCompare, LeadingZerosAndLengths) {
  struct Case {
    const char* what;
    Bytes stored, other;
    int32_t expected;
  };
  // The two sides follow different rules. The other serial may lose all its leading zeros, so 00
  // 00 00 01 02 equals 01 02. The stored one may lose just one: 00 00 80 becomes 00 80 and no
  // longer equals 80. Zeros at the end count as content.
  const Case cases[] = {
      {"equal", {0x01, 0x02}, {0x01, 0x02}, TRUE_WORD},
      {"other has zeros", {0x01, 0x02}, {0x00, 0x00, 0x00, 0x01, 0x02}, TRUE_WORD},
      {"stored keeps its sign zero", {0x00, 0x80}, {0x80}, TRUE_WORD},
      {"both zero-led", {0x00, 0x80}, {0x00, 0x80}, TRUE_WORD},
      {"stored with two zeros is not canonical", {0x00, 0x00, 0x80}, {0x80}, FALSE_WORD},
      {"serial zero", {0x00}, {0x00, 0x00}, TRUE_WORD},
      {"different byte", {0x01, 0x02}, {0x01, 0x03}, FALSE_WORD},
      {"different length", {0x01, 0x02}, {0x01, 0x02, 0x00}, FALSE_WORD},
      {"a prefix only", {0x01, 0x02, 0x03}, {0x01, 0x02}, FALSE_WORD},
      {"empty stored", {}, {0x01}, FALSE_WORD},
      {"empty other", {0x01}, {}, FALSE_WORD},
  };
  for (const Case& c : cases) {
    // data() of an empty vector may or may not be null, so the empty cases pass nullptr
    // explicitly.
    EXPECT_EQ(compareSerialNumber(c.stored.empty() ? nullptr : c.stored.data(),
                                  static_cast<int32_t>(c.stored.size()),
                                  c.other.empty() ? nullptr : c.other.data(),
                                  static_cast<int32_t>(c.other.size())),
              c.expected)
        << c.what;
  }
  // A thousand leading zeros is no serial number anybody sent in good faith.
  Bytes padded(1000, 0x00);
  // Now 1001 bytes long, which is an error and not just FALSE_WORD. Taking one zero away below
  // leaves 1000 bytes, and that is still compared and found equal, so the limit lies between the
  // two.
  padded.push_back(0x01);
  const uint8_t one = 0x01;
  EXPECT_EQ(compareSerialNumber(&one, 1, padded.data(), static_cast<int32_t>(padded.size())),
            QUIL_ERROR_INTERNAL);
  padded.erase(padded.begin());
  EXPECT_EQ(compareSerialNumber(&one, 1, padded.data(), static_cast<int32_t>(padded.size())),
            TRUE_WORD);
}

}  // namespace
}  // namespace objtest
}  // namespace qv
