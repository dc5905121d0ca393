// CMS SignerInfos in the library: the default attributes and a caller's own, the length queries,
// the exported entries' attributes object, and the refusals (wrong certificate, other hash,
// damaged records, a timestamp without a TSP session).
#include <ctime>

#include "tests/mechanisms/cms_sig_support.h"

namespace cmssigtest {
namespace {

// Exercises SignerInfo signing and checking inside the library, with no second implementation to
// compare against. Most tests make a key, a certificate and a hash with the fixture, sign through
// its internal entry, check the result, and read the returned attributes object with the small
// helpers below. The last test goes through the exported functions instead, where that object
// belongs to the application. Attributes objects that a test asks for must be given back, by
// release or by quilDestroyCert.
const Bytes kContent = {'a', 't', 't', 'r', 'i', 'b', 'u', 't', 'e', 's'};

// Asks for the attribute as a number and throws the value away; the status alone tells whether it
// is there.
bool present(int object, int attribute) {
  int value = 0;
  return qv::krnlSendMessage(object, qv::internalMessage(qv::MSG_GET_ATTRIBUTE), &value,
                             attribute) == 0;
}
// A null buffer asks for the length without the data. On failure the status is returned in place
// of the length, so a failed expectation shows the error code.
int stringLength(int object, int attribute) {
  qv::MessageData msg{nullptr, 0};
  const int status = qv::krnlSendMessage(object, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING),
                                         &msg, attribute);
  return status == 0 ? msg.length : status;
}
// The time travels as eight raw bytes, not as a numeric attribute, so the buffer must be an
// int64_t. If the read fails, the expectation is recorded and 0 comes back.
int64_t signingTime(int object) {
  int64_t value = 0;
  qv::MessageData msg{&value, sizeof(value)};
  EXPECT_EQ(qv::krnlSendMessage(object, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msg,
                                QUIL_ATTR_CMS_SIGNINGTIME),
            0);
  return value;
}
void release(int object) {
  // Accepts the -1 of a check that returned no object.
  if (object >= 0) (void)qv::krnlSendNotifier(object, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
}

using CmsSig = CmsSigTest;

TEST_F(CmsSig, DefaultAttributesByFormat) {
  const SignerFiles& files = signerFiles("rsa_2048");
  const int key = signingKey(files);
  const int cert = certificate(files);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  for (const int format : {QUIL_FORMAT_CMS, QUIL_FORMAT_SMIME}) {
    SCOPED_TRACE(format);
    int status = -1;
    const Bytes ours = sign(format, key, hash, 0, &status);
    ASSERT_EQ(status, 0);
    int32_t attributes = -1;
    // An assertion, since the reads below need a valid object.
    ASSERT_EQ(check(ours, cert, hash, &attributes), 0);
    ASSERT_GE(attributes, 0);
    int contentType = 0;
    EXPECT_EQ(qv::krnlSendMessage(attributes, qv::internalMessage(qv::MSG_GET_ATTRIBUTE),
                                  &contentType, QUIL_ATTR_CMS_CONTENTTYPE),
              0);
    EXPECT_EQ(contentType, 1);
    // The length of a SHA-256 digest, the hash made above.
    EXPECT_EQ(stringLength(attributes, QUIL_ATTR_CMS_MESSAGEDIGEST), 32);
    EXPECT_EQ(stringLength(attributes, QUIL_ATTR_CMS_RANDOMNONCE), 8);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Two minutes either way leave room for a slow run between signing and this reading of the
    // clock.
    EXPECT_LE(std::llabs(signingTime(attributes) - now), 120);
    const bool smime = format == QUIL_FORMAT_SMIME;
    // The signing certificate and the capabilities belong to the S/MIME defaults; under the plain
    // CMS format they must be absent, so each line tests both directions.
    EXPECT_EQ(present(attributes, QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2), smime);
    EXPECT_EQ(present(attributes, QUIL_ATTR_CMS_SMIMECAPABILITIES), smime);
    EXPECT_EQ(present(attributes, QUIL_ATTR_CMS_SMIMECAPABILITIES_PREFERBINARYINSIDE), smime);
    release(attributes);
  }
}

// A caller's attribute object keeps what it holds (its signing time) and gains the rest.
TEST_F(CmsSig, CallersAttributesAreKept) {
  const SignerFiles& files = signerFiles("rsa_2048");
  const int key = signingKey(files);
  const int cert = certificate(files);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent, 48);
  int own = -1;
  ASSERT_EQ(quilCreateCert(&own, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES), 0);
  const int64_t when = 1767225600;  // 2026-01-01
  // MessageData holds a pointer to non-const data, hence the cast.
  qv::MessageData msg{const_cast<int64_t*>(&when), sizeof(when)};
  ASSERT_EQ(qv::krnlSendMessage(own, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING), &msg,
                                QUIL_ATTR_CMS_SIGNINGTIME),
            0);
  ASSERT_EQ(quilSetAttribute(own, QUIL_ATTR_CMS_CONTENTTYPE, 6), 0);  // 6: authenticated data
  int status = -1;
  for (int round = 0; round < 2; round++) {  // a second signature replaces the message digest
    const Bytes ours = sign(QUIL_FORMAT_CMS, key, hash, own, &status);
    ASSERT_EQ(status, 0);
    int32_t attributes = -1;
    ASSERT_EQ(check(ours, cert, hash, &attributes), 0);
    // A signing time filled in by the library would be the current time, not this fixed one.
    EXPECT_EQ(signingTime(attributes), when);
    int contentType = 0;
    EXPECT_EQ(qv::krnlSendMessage(attributes, qv::internalMessage(qv::MSG_GET_ATTRIBUTE),
                                  &contentType, QUIL_ATTR_CMS_CONTENTTYPE),
              0);
    EXPECT_EQ(contentType, 6);
    // The 48 bytes of the longer SHA-2 digest: the library added this attribute to the caller's
    // object, which had none.
    EXPECT_EQ(stringLength(attributes, QUIL_ATTR_CMS_MESSAGEDIGEST), 48);
    release(attributes);
  }
  // The object is still the caller's after two signatures, so destroying it must succeed.
  EXPECT_EQ(quilDestroyCert(own), 0);
}

// Attributes too large for the inline buffer are signed from the heap, and a long ESSCertIDv2
// whose hash is the signer's binds it as the short form does; only the first one counts.
TEST_F(CmsSig, LargeCallersAttributes) {
  const SignerFiles& files = signerFiles("rsa_2048");
  const int key = signingKey(files);
  const int cert = certificate(files);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  uint8_t fingerprint[32];
  int length = 0;
  ASSERT_EQ(quilGetAttributeString(cert, QUIL_ATTR_CERT_FINGERPRINT_SHA2, fingerprint, &length), 0);
  // SEQUENCE { OCTET STRING certHash, OCTET STRING filler }, 200 bytes.
  const auto essCertID = [&](uint8_t change) {
    // 0xC5 is 197: the hash takes 2 + 32 bytes and the filler 3 + 160. With the three header bytes
    // that makes 200. Lengths above 127 need the 0x81 form.
    Bytes out = {0x30, 0x81, 0xC5, 0x04, 0x20};
    out.insert(out.end(), fingerprint, fingerprint + 32);
    // 0 leaves the hash as it is; another value spoils its last byte.
    out.back() ^= change;
    out.insert(out.end(), {0x04, 0x81, 0xA0});
    // 40 bytes are written so far, so this adds the 160 zero bytes announced as 0xA0.
    out.resize(200, 0x00);
    return out;
  };
  for (const uint8_t change : {0, 1}) {
    SCOPED_TRACE(change == 0 ? "the signer's hash first" : "another hash first");
    int own = -1;
    ASSERT_EQ(quilCreateCert(&own, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES), 0);
    // The hashes go in as right, wrong, right in the first round and wrong, wrong, right in the
    // second. The last is right both times, so different outcomes can come from the first alone.
    for (const uint8_t next : {change, uint8_t{2}, uint8_t{0}}) {
      const Bytes value = essCertID(next);
      ASSERT_EQ(quilSetAttributeString(own, QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2,
                                       value.data(), static_cast<int>(value.size())),
                0);
    }
    int status = -1;
    const Bytes ours = sign(QUIL_FORMAT_CMS, key, hash, own, &status);
    ASSERT_EQ(status, 0);
    // Three values of 200 bytes and a 256-byte RSA signature are 856 bytes already, so a smaller
    // result would have lost one of them.
    EXPECT_GT(ours.size(), 850u);
    EXPECT_EQ(check(ours, cert, hash), change == 0 ? 0 : QUIL_ERROR_SIGNATURE);
    EXPECT_EQ(quilDestroyCert(own), 0);
  }
}

// The length query reserves room for a timestamp token; obtaining one needs a TSP session.
TEST_F(CmsSig, LengthQueriesAndTimestamps) {
  const SignerFiles& files = signerFiles("rsa_2048");
  const int key = signingKey(files);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  for (const int attrs : {-1, 0}) {
    SCOPED_TRACE(attrs);
    int status = -1, plain = 0, stamped = 0;
    const Bytes ours = sign(QUIL_FORMAT_SMIME, key, hash, attrs, &status, -1, &plain);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(plain, static_cast<int>(ours.size()));
    // Any handle stands in for the session: the query doesn't contact it.
    (void)sign(QUIL_FORMAT_SMIME, key, hash, attrs, &status, hash, &stamped);
    // sign stores the queried length before it tries to sign, so stamped can be compared although
    // no signature was made.
    EXPECT_EQ(status, QUIL_ERROR_NOTAVAIL);
    // The reserve is a fixed 8192 bytes on top of the plain length, with or without signed
    // attributes.
    EXPECT_EQ(stamped, plain + 8192);
  }
}

// Each case changes one thing about a valid check and expects its own error code, so callers can
// tell a wrong certificate, a wrong hash and a damaged record apart.
TEST_F(CmsSig, RefusedChecks) {
  const SignerFiles& files = signerFiles("rsa_2048");
  const int key = signingKey(files);
  const int cert = certificate(files);
  const int dsaCert = certificate(signerFiles("dsa_2048_256"));
  const int sha256 = hashOf(QUIL_ALGO_SHA2, kContent);
  const int sha512 = hashOf(QUIL_ALGO_SHA2, kContent, 64);
  const int sha1 = hashOf(QUIL_ALGO_SHA1, kContent);
  int status = -1;
  const Bytes plain = sign(QUIL_FORMAT_CMS, key, sha256, -1, &status);
  ASSERT_EQ(status, 0);
  const Bytes attributed = sign(QUIL_FORMAT_CMS, key, sha256, 0, &status);
  ASSERT_EQ(status, 0);
  Bytes truncated = attributed;
  // The outer SEQUENCE still announces the full length, so the data ends too early.
  truncated.resize(truncated.size() - 10);
  Bytes badVersion = attributed;
  // The version's value follows the SEQUENCE header and the INTEGER's tag and length. The header
  // is four bytes when the length is written as 0x82 and two bytes, giving index 6, or three with
  // 0x81, giving index 5.
  badVersion[badVersion[1] == 0x82 ? 6 : 5] = 0x03;  // version 3: the own record
  Bytes badValue = attributed;
  // The signature value ends the record, so the third byte from the end lies inside it and the DER
  // structure stays intact. What RSA recovers from the changed value is no longer a well-formed
  // block, hence bad data and not a signature mismatch.
  badValue[badValue.size() - 3] ^= 0x40;
  const struct {
    const char* name;
    const Bytes* signerInfo;
    int cert, hash, status;
  } cases[] = {
      {"another certificate", &plain, dsaCert, sha256, QUIL_ERROR_WRONGKEY},
      {"another certificate, attributes", &attributed, dsaCert, sha256, QUIL_ERROR_WRONGKEY},
      {"another hash size", &plain, cert, sha512, QUIL_ERROR_SIGNATURE},
      {"another hash algorithm", &attributed, cert, sha1, QUIL_ERROR_SIGNATURE},
      {"damaged value", &badValue, cert, sha256, QUIL_ERROR_BADDATA},
      {"truncated", &truncated, cert, sha256, QUIL_ERROR_UNDERFLOW},
      {"not a SignerInfo", &badVersion, cert, sha256, QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(*c.signerInfo, c.cert, c.hash), c.status);
  }
}

// The exported entries: the attributes object reaches the application as its own, and the
// argument rules of the CMS forms.
TEST_F(CmsSig, ExportedEntries) {
  const SignerFiles& files = signerFiles("rsa_2048");
  const int key = signingKey(files);
  const int cert = certificate(files);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  Bytes out(4096);
  int length = 0;
  ASSERT_EQ(quilCreateSignatureEx(out.data(), static_cast<int>(out.size()), &length,
                                  QUIL_FORMAT_SMIME, key, hash, QUIL_USE_DEFAULT),
            0);
  int attributes = -1;
  EXPECT_EQ(quilCheckSignatureEx(out.data(), length, cert, hash, &attributes), 0);
  ASSERT_GE(attributes, 0);
  // This length query overwrites length, so the signature in out can't be checked again with it;
  // the next signature sets it anew.
  EXPECT_EQ(quilGetAttributeString(attributes, QUIL_ATTR_CMS_RANDOMNONCE, nullptr, &length), 0);
  EXPECT_EQ(length, 8);
  // Succeeds because the application owns the object and can destroy it like a certificate of its
  // own.
  EXPECT_EQ(quilDestroyCert(attributes), 0);

  ASSERT_EQ(quilCreateSignatureEx(out.data(), static_cast<int>(out.size()), &length,
                                  QUIL_FORMAT_CMS, key, hash, QUIL_USE_DEFAULT),
            0);
  const int otherHash = hashOf(QUIL_ALGO_SHA2, Bytes{'x'});
  // A value the check can't return by chance, so -1 below proves that the failing call wrote to
  // it.
  attributes = 12345;
  EXPECT_EQ(quilCheckSignatureEx(out.data(), length, cert, otherHash, &attributes),
            QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(attributes, -1) << "a failed check hands out no object";

  // A key without a certificate can't name its signer in a SignerInfo; the error points at the
  // key, the fifth argument.
  const int bare = rsaKey(2048);
  EXPECT_EQ(quilCreateSignatureEx(out.data(), static_cast<int>(out.size()), &length,
                                  QUIL_FORMAT_CMS, bare, hash, QUIL_USE_DEFAULT),
            QUIL_ERROR_PARAM5);
  // The exported entry wants the attributes argument, the seventh, to be given for CMS formats;
  // signing without attributes is tested through the internal entry.
  EXPECT_EQ(quilCreateSignatureEx(out.data(), static_cast<int>(out.size()), &length,
                                  QUIL_FORMAT_CMS, key, hash, QUIL_UNUSED),
            QUIL_ERROR_PARAM7);
}

}  // namespace
}  // namespace cmssigtest
