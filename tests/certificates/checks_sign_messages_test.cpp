// Signing the other object types, read back by the peers: OCSP requests carrying the signer's
// certificate or chain, an OCSP response that openssl verifies against its responder, a CRL with
// entry extensions, a version 1 certificate, a sealed CRMF request left open for changes, and
// the end of a validity period held at the library's last date (the clock moved by faketime).
#include <cstdlib>
#include <ctime>
#include <string>

#include <cstring>
#include <unistd.h>

#include "certificates/checks.h"
#include "core/kernel/kernel_internal.h"
#include "core/services/services.h"
#include "tests/certificates/components_support.h"
#include "tests/certificates/checks_sign_support.h"

namespace checkstest {
namespace {

// Decodes an OCSP request, verifies its signature with the first certificate it carries, and
// prints the number of certificates and the requestor name.
const char kOcspRequestScript[] =
    "import sys, subprocess\n"
    "from asn1crypto import ocsp, pem\n"
    "r = ocsp.OCSPRequest.load(open(sys.argv[1], 'rb').read())\n"
    "sig = r['optional_signature']\n"
    "certs = sig['certs']\n"
    "open('tbs.der', 'wb').write(r['tbs_request'].dump())\n"
    "open('sig.bin', 'wb').write(sig['signature'].native)\n"
    "open('signer.pem', 'wb').write(pem.armor('CERTIFICATE', certs[0].dump()))\n"
    "pub = subprocess.run(['openssl', 'x509', '-in', 'signer.pem', '-noout', '-pubkey'],\n"
    "                     capture_output=True).stdout\n"
    "open('signer_pub.pem', 'wb').write(pub)\n"
    "ok = subprocess.run(['openssl', 'dgst', '-sha256', '-verify', 'signer_pub.pem',\n"
    "                     '-signature', 'sig.bin', 'tbs.der'], capture_output=True).returncode\n"
    "print(len(certs), 'verified' if ok == 0 else 'bad',\n"
    "      r['tbs_request']['requestor_name'].chosen.native['common_name'])\n";

// Tests call makeRoot first: makeLeaf signs with rootPrivate_ and ocspRequest names root_, and
// both handles are -1 until then. The handles made here end up in the base fixture's lists, which
// TearDown destroys.
class ChecksSignMessages : public SignFixture {
 protected:
  // Our root, which also signs OCSP messages itself: digitalSignature beside keyCertSign and
  // cRLSign.
  void makeRoot(Pki& pki) {
    // 0x61 is the 0x60 that newCert gives a CA plus the 0x01 that issuedLeaf uses for
    // digitalSignature. signedRoot swaps the usage before signing and then attaches the
    // certificate to the private key.
    root_ = signedRoot(pki, "root", "Message Root", 0x61, &rootPrivate_);
    // The openssl commands read root.pem, so the certificate the library signed has to take that
    // name before any of them runs.
    pki.replace("root", exportDer(root_));
  }
  // A leaf the root issued.
  int makeLeaf(Pki& pki, const std::string& name) {
    const int leaf = issuedLeaf(pki, name, rootPrivate_);
    pki.replace(name, exportDer(leaf));
    return leaf;
  }
  // Returns an unsigned request about one leaf, so that a test can still set attributes on it
  // before signing.
  int ocspRequest(int leaf) {
    int request = -1;
    EXPECT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_OCSP_REQUEST), 0);
    certs_.push_back(request);
    EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CACERTIFICATE, root_), 0);
    EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, leaf), 0);
    return request;
  }
  // stdout and stderr together (openssl reports verdicts on stderr).
  static std::string both(const std::string& command, int* status) {
    // The inner parentheses make the redirection cover the whole command, even when it is a list
    // or a pipeline.
    return checkspeer::run("( (" + command + ") 2>&1 )", status);
  }
  static bool isHighState(int handle) {
    // Looks straight into the object table, so the state is read without acquiring the object.
    return qv::isHighState(qv::getObjectTable()[handle]);
  }
  int rootPrivate_ = -1;
  int root_ = -1;
};

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself, not in a helper. Availability is tested first because SetUp leaves writerStatus_ at 0
// when it stops early.
#define REQUIRE_SIGNING()                                                               \
  do {                                                                                  \
    if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";        \
    if (writerStatus_ != 0) GTEST_SKIP() << "the writer answers " << writerStatus_;     \
  } while (0)

TEST_F(ChecksSignMessages, OcspRequestCarriesTheSignersCertificates) {
  REQUIRE_SIGNING();
  Pki pki;
  makeRoot(pki);
  const int leaf = makeLeaf(pki, "ocsp-leaf");
  // A responder-facing intermediate whose key holds its chain up to the root.
  const int intPrivate = rsaKey(pki.key("int"), false);
  const int intermediate = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("int"), true),
                                   "Message Intermediate", true, false);
  // newCert has already set the CA usage 0x60, so it is deleted before 0x61 is set, the same order
  // signedRoot follows.
  ASSERT_EQ(quilDeleteAttribute(intermediate, QUIL_ATTR_EXT_KEYUSAGE), 0);
  ASSERT_EQ(quilSetAttribute(intermediate, QUIL_ATTR_EXT_KEYUSAGE, 0x61), 0);
  ASSERT_EQ(quilSignCert(intermediate, rootPrivate_), 0);
  pki.replace("int", exportDer(intermediate));
  // certSet collects the certificates by name, so both root and int must have been replaced by the
  // library's own before this. The chain is attached to the private key because that is the handle
  // that signs below.
  attachEncoded(intPrivate, pki.certSet({"int", "root"}), QUIL_CERTTYPE_CERTCHAIN);
  // The size minus 1 leaves the string's terminating NUL out of the script, since python refuses
  // source with NUL bytes.
  checkspeer::writeFile(pki.path("check.py"),
                        Bytes(kOcspRequestScript, kOcspRequestScript + sizeof(kOcspRequestScript) - 1));
  // Setting 1 sends the signer's certificate alone, setting 2 its chain: the intermediate's key
  // holds int and root, hence the expected count of 2. The name expected last is the requestor
  // name, which is the signer's common name.
  const struct {
    int setting;
    int signer;
    const char* expected;
  } cases[] = {{1, rootPrivate_, "1 verified Message Root"},
               {2, intPrivate, "2 verified Message Intermediate"}};
  for (const auto& c : cases) {
    const int request = ocspRequest(leaf);
    ASSERT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_OCSP_SIGNERCERTS, c.setting), 0);
    const int signedStatus = quilSignCert(request, c.signer);
    // The error attributes are fetched right after signing, so that a failed assertion can say
    // which attribute was at fault.
    int locus = 0, type = 0;
    (void)quilGetAttribute(request, QUIL_ATTR_GEN_ERRORLOCUS, &locus);
    (void)quilGetAttribute(request, QUIL_ATTR_GEN_ERRORTYPE, &type);
    ASSERT_EQ(signedStatus, 0) << c.setting << " locus " << locus << " type " << type;
    void* requestPtr = nullptr;
    ASSERT_EQ(qv::krnlAcquireObject(request, qv::OBJTYPE_CERTIFICATE, &requestPtr,
                                    QUIL_ERROR_INTERNAL), 0);
    const auto* requestInfo = static_cast<const qv::CertificateInfo*>(requestPtr);
    // The encoding belongs to the object, so it is copied before the release. If there is none,
    // the copy is empty and openssl's parse below fails.
    const Bytes encoded = requestInfo->encodedObject == nullptr
                              ? Bytes{}
                              : Bytes(requestInfo->encodedObject,
                                      requestInfo->encodedObject + requestInfo->encodedObjectLength);
    ASSERT_EQ(qv::krnlReleaseObject(request), 0);
    const std::string file = pki.path("req" + std::to_string(c.setting) + ".der");
    checkspeer::writeFile(file, encoded);
    int status = -1;
    const std::string text = checkspeer::run("openssl ocsp -reqin " + file + " -req_text", &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("Requestor Name"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos)
        << text;
    // The script writes its work files under relative names, so it runs inside the test's own
    // directory.
    const std::string verdict =
        checkspeer::run("cd " + pki.path("") + " && /usr/bin/python3 check.py " + file);
    // Just the first line is compared, which also drops the newline python prints.
    EXPECT_EQ(verdict.substr(0, verdict.find('\n')), c.expected) << c.setting;
  }
}

// OCSPResponse { successful, responseBytes [0] { id-pkix-ocsp-basic, OCTET STRING { basic } } }
Bytes wrapBasicResponse(const Bytes& basic) {
  const Bytes basicOid = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
  // The library exports the inner basic response, while openssl's -respin reads the outer
  // OCSPResponse. The wrapper lies outside the signed data, so adding it leaves the signature
  // valid.
  return comptest::seq({{0x0A, 0x01, 0x00},
                        comptest::der(0xA0, comptest::seq({basicOid, comptest::der(0x04, basic)}))});
}

TEST_F(ChecksSignMessages, OcspResponseVerifiesWithItsResponder) {
  REQUIRE_SIGNING();
  Pki pki;
  makeRoot(pki);
  const int leaf = makeLeaf(pki, "answered-leaf");
  const int request = ocspRequest(leaf);
  ASSERT_EQ(quilSignCert(request, rootPrivate_), 0);
  int response = -1;
  ASSERT_EQ(quilCreateCert(&response, QUIL_UNUSED, QUIL_CERTTYPE_OCSP_RESPONSE), 0);
  certs_.push_back(response);
  // The message takes a pointer to the handle, so the handle needs a variable of its own.
  int32_t requestHandle = request;
  ASSERT_EQ(qv::krnlSendMessage(response, qv::internalMessage(qv::MSG_SET_ATTRIBUTE),
                                &requestHandle, qv::QUIL_IATTR_OCSPREQUEST),
            0);
  ASSERT_EQ(quilSignCert(response, rootPrivate_), 0);
  const std::string file = pki.path("resp.der");
  checkspeer::writeFile(file, wrapBasicResponse(exportDer(response)));
  int status = -1;
  // The root signed the response itself, so its certificate is given as the explicitly trusted
  // responder. No status was set for the leaf, which is why the answer expected below is unknown.
  const std::string text = both(
      "openssl ocsp -respin " + file + " -VAfile " + pki.path("root.pem") + " -resp_text", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("Response verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Cert Status: unknown"), std::string::npos) << text;
  // Another responder's certificate doesn't verify it.
  const std::string other = pki.root("other", "Other Responder", "other", "basicConstraints=CA:TRUE");
  // The refusal is read from the missing verdict line, not from the exit status.
  const std::string refused = both("openssl ocsp -respin " + file + " -VAfile " + other, &status);
  EXPECT_EQ(refused.find("Response verify OK"), std::string::npos) << refused;
}

TEST_F(ChecksSignMessages, CrlWithEntryExtensionsReadByOpenssl) {
  REQUIRE_SIGNING();
  Pki pki;
  makeRoot(pki);
  const int leaf = makeLeaf(pki, "revoked-leaf");
  int crl = -1;
  ASSERT_EQ(quilCreateCert(&crl, QUIL_UNUSED, QUIL_CERTTYPE_CRL), 0);
  certs_.push_back(crl);
  // The leaf becomes the CRL's one entry, and the reason set next must appear in it.
  ASSERT_EQ(quilSetAttribute(crl, QUIL_ATTR_CERT_CERTIFICATE, leaf), 0);
  ASSERT_EQ(quilSetAttribute(crl, QUIL_ATTR_EXT_REASONCODE, 1), 0);  // keyCompromise
  ASSERT_EQ(quilSignCert(crl, rootPrivate_), 0);
  const std::string file = pki.path("crl.der");
  checkspeer::writeFile(file, exportDer(crl));
  int status = -1;
  // With -CAfile openssl also verifies the CRL's signature and says so on stderr, which is why
  // both is used.
  const std::string text = both(
      "openssl crl -inform DER -in " + file + " -noout -text -CAfile " + pki.path("root.pem"),
      &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  // Entry extensions exist only from version 2 of the CRL format, so the reason code requires it.
  EXPECT_NE(text.find("Version 2"), std::string::npos) << text;
  EXPECT_NE(text.find("Key Compromise"), std::string::npos) << text;
  // The test sets no invalidity date, so this extension has to come from the library.
  EXPECT_NE(text.find("Invalidity Date"), std::string::npos) << text;
  // The leaf's serial, as openssl prints it.
  const std::string serial =
      checkspeer::run("openssl x509 -in " + pki.path("revoked-leaf.pem") + " -noout -serial");
  // The prefix "serial=" is 7 characters long. For "serial=0A1B" and a newline at position 11, the
  // substring starts at 7 and takes 11 - 7 = 4 characters, giving 0A1B.
  EXPECT_NE(text.find("Serial Number: " + serial.substr(7, serial.find('\n') - 7)),
            std::string::npos)
      << text << serial;
  // And openssl's chain check with it says revoked.
  checkspeer::run("openssl crl -inform DER -in " + file + " -out " + pki.path("crl.pem"));
  // A non-zero status alone could come from a broken chain or an unreadable CRL, so the message is
  // checked as well.
  const std::string verified = both("openssl verify -crl_check -CAfile " + pki.path("root.pem") +
                                        " -CRLfile " + pki.path("crl.pem") + " " +
                                        pki.path("revoked-leaf.pem"),
                                    &status);
  EXPECT_NE(status, 0) << verified;
  EXPECT_NE(verified.find("certificate revoked"), std::string::npos) << verified;
}

TEST_F(ChecksSignMessages, VersionOneCertificateReadAndVerifiedByOpenssl) {
  REQUIRE_SIGNING();
  Pki pki;
  const int key = rsaKey(pki.key("v1"), false);
  const int cert = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("v1"), true), "Version One",
                           false, true);
  // Version 1 has no extensions, so none are derived from the key.
  void* certPtr = nullptr;
  ASSERT_EQ(qv::krnlAcquireObject(cert, qv::OBJTYPE_CERTIFICATE, &certPtr, QUIL_ERROR_INTERNAL), 0);
  // The version is written straight into the record, and before signing, because signing makes the
  // encoding. The object is released first, so that the signing call finds it free.
  static_cast<qv::CertificateInfo*>(certPtr)->version = 1;
  ASSERT_EQ(qv::krnlReleaseObject(cert), 0);
  ASSERT_EQ(quilSignCert(cert, key), 0);
  pki.replace("v1", exportDer(cert));
  int status = -1;
  const std::string text =
      checkspeer::run("openssl x509 -in " + pki.path("v1.pem") + " -noout -text", &status);
  EXPECT_EQ(status, 0) << text;
  // X.509 encodes the version as one less than its number, so openssl prints version 1 with the
  // value 0x0.
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos) << text;
  // The certificate is self-signed, so the same file serves as trust anchor and as the certificate
  // to verify.
  const std::string verified =
      both("openssl verify -CAfile " + pki.path("v1.pem") + " " + pki.path("v1.pem"), &status);
  EXPECT_EQ(status, 0) << verified;
  // A self-signed certificate carries the key that checks it, so no issuer is passed.
  EXPECT_EQ(quilCheckCert(cert, QUIL_UNUSED), 0);
}

TEST_F(ChecksSignMessages, SealedCrmfRequestStaysInTheLowState) {
  REQUIRE_SIGNING();
  Pki pki;
  const int request = newCert(QUIL_CERTTYPE_CRMF_REQUEST, rsaKey(pki.key("crmf"), true),
                              "Sealed Request", false, false);
  void* requestPtr = nullptr;
  ASSERT_EQ(qv::krnlAcquireObject(request, qv::OBJTYPE_CERTIFICATE, &requestPtr,
                                  QUIL_ERROR_INTERNAL),
            0);
  auto* requestInfo = static_cast<qv::CertificateInfo*>(requestPtr);
  // Called on the acquired record directly instead of through quilSignCert, so the object has to
  // stay acquired until the encoding has been copied.
  EXPECT_EQ(qv::createSignedObject(requestInfo, nullptr, QUIL_UNUSED, 0, 0, 0, true), 0);
  const Bytes sealed(requestInfo->encodedObject,
                     requestInfo->encodedObject + requestInfo->encodedObjectLength);
  ASSERT_EQ(qv::krnlReleaseObject(request), 0);
  // CertReqMsg { certReq, popo [2] keyEncipherment { [1] subsequentMessage encrCert(0) } }
  ASSERT_GT(sealed.size(), 5u);
  // The proof of possession is the last field here, so it can be compared as the final five bytes.
  // The size assertion before it keeps end() - 5 inside the buffer.
  EXPECT_EQ(Bytes(sealed.end() - 5, sealed.end()), (Bytes{0xA2, 0x03, 0x81, 0x01, 0x00}));
  // An encoding now exists, yet that alone must not have moved the object to the high state.
  EXPECT_FALSE(isHighState(request));
  checkspeer::writeFile(pki.path("sealed.der"), sealed);
  int status = -1;
  // asn1parse knows nothing of CRMF: it shows that the tags and nested lengths are consistent, not
  // that the fields are right.
  const std::string parsed =
      both("openssl asn1parse -inform DER -in " + pki.path("sealed.der"), &status);
  EXPECT_EQ(status, 0) << parsed;
}

// The clock is moved for a child run of this one test; the parent only starts it.
TEST_F(ChecksSignMessages, ComputedEndHeldAtTheLastDate) {
  REQUIRE_SIGNING();
  // The variable tells the child from the parent. Without it the child would take this branch too
  // and start another child, and so on.
  if (std::getenv("QV_SIGN_CLOCK_CHILD") == nullptr) {
    int status = -1;
    checkspeer::run("command -v faketime", &status);
    if (status != 0) {
      // On a CI machine a missing tool is a failure, so the test can't drop out there unnoticed.
      if (std::getenv("CI") != nullptr) FAIL() << "faketime is missing";
      GTEST_SKIP() << "faketime is missing";
    }
    // The parent's process id is put into the path because /proc/self would name whichever process
    // opens it, not this test binary. The filter keeps the child to this one test.
    const std::string output =
        // faketime preloads itself ahead of a sanitiser's runtime, which must then let it.
        both("QV_SIGN_CLOCK_CHILD=1 ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
             "faketime '2035-01-01 00:00:00' /proc/" +
                 std::to_string(::getpid()) +
                 "/exe --gtest_filter=ChecksSignMessages.ComputedEndHeldAtTheLastDate",
             &status);
    EXPECT_EQ(status, 0) << output;
    // A child that skipped its test also exits with 0, so the output has to report one passed
    // test.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  // 2051222400 is 2035-01-01 00:00:00 UTC. A day's slack covers the local time zone, in which
  // faketime reads its date, and still proves that the clock was moved.
  ASSERT_LT(std::abs(static_cast<long long>(std::time(nullptr)) - 2051222400LL), 86400LL);
  Pki pki;
  const int key = rsaKey(pki.key("clock"), false);
  const int cert = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("clock"), true), "Late Root",
                           true, true);
  // An option of the library, not of the certificate, so it goes to QUIL_UNUSED. It is set before
  // signing because the end is worked out from it then.
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 365), 0);
  ASSERT_EQ(quilSignCert(cert, key), 0);
  // The internal message hands back the time as a 64-bit integer, so it can be compared with the
  // limit to the second.
  const auto validTo = [](int handle) {
    int64_t end = 0;
    qv::MessageData msgData{&end, static_cast<int32_t>(sizeof(end))};
    EXPECT_EQ(qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING),
                                  &msgData, QUIL_ATTR_CERT_VALIDTO),
              0);
    return end;
  };
  // 2035-01-01 + 365 days is past the last time the library reads back or lets be set:
  // the end stops at that second, and the certificate imports again with it.
  EXPECT_EQ(validTo(cert), qv::MAX_TIME_VALUE);
  const Bytes der = exportDer(cert);
  pki.replace("late", der);
  const std::string dates =
      checkspeer::run("openssl x509 -in " + pki.path("late.pem") + " -noout -enddate");
  // Unlimited, 365 days from 2035-01-01 would end on 2036-01-01, 16 days and one second after this
  // date. Reading it through openssl shows that the limit reached the encoding and not just the
  // object.
  EXPECT_NE(dates.find("notAfter=Dec 15 23:59:59 2035 GMT"), std::string::npos) << dates;
  int again = -1;
  // The imported certificate isn't in certs_, so TearDown won't destroy it and the test does so
  // itself.
  ASSERT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &again), 0);
  EXPECT_EQ(validTo(again), qv::MAX_TIME_VALUE);
  (void)quilDestroyCert(again);
}

}  // namespace
}  // namespace checkstest
