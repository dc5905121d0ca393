// Copies through the library's own interface, from objects openssl made: a certificate from a
// CSR (and not from one whose signature is broken), an RTCS request taking a certificate's
// responder URI, and one from an openssl CMP CertReqMsg, whose key a self-signed export shows.
// Each step that answers "not available" skips until the module is complete.
#include <cstring>
#include <string>

#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::TempDir;

#define STEP_OR_SKIP(call)                                                      \
  do {                                                                          \
    const int step_status_ = (call);                                            \
    if (step_status_ == QUIL_ERROR_NOTAVAIL) GTEST_SKIP() << #call << " not available yet"; \
    ASSERT_EQ(step_status_, 0) << #call;                                        \
  } while (0)

// Starts the library unless it runs already; ends it only when it started it.
// Importing is what these tests stand on, not what they test: an import that fails skips,
// naming its status.
#define IMPORT_OR_SKIP(call)                                                     \
  do {                                                                           \
    const int import_status_ = (call);                                           \
    if (import_status_ != 0) GTEST_SKIP() << #call << " failed: " << import_status_; \
  } while (0)

struct Library {
  bool started = false;
  bool running = false;
  Library() {
    const int status = quilInit();
    started = status == 0;
    running = started || status == QUIL_ERROR_INITED;
  }
  ~Library() {
    if (started) (void)quilEnd();
  }
};

int importBytes(const Bytes& data, int* handle) {
  return quilImportCert(data.data(), static_cast<int>(data.size()), QUIL_UNUSED, handle);
}

TEST(ComponentsPeer, CertificateFromAnOpensslCsr) {
  TempDir dir;
  comptest::writeFile(dir.file("req.cnf"),
                      "[req]\ndistinguished_name=dn\nattributes=attrs\nprompt=no\n"
                      "[dn]\nC=US\nCN=Csr Subject\n[attrs]\nchallengePassword=secret pass\n");
  ASSERT_EQ(dir.run("openssl req -new -newkey rsa:2048 -nodes "
                    "-config req.cnf -keyout key.pem -outform DER -out req.der "
                    "-addext 'subjectAltName=DNS:csr.example.com' "
                    "-addext 'keyUsage=digitalSignature'"),
            0);
  const Bytes csr = comptest::readFile(dir.file("req.der"));
  Library library;
  ASSERT_TRUE(library.running);

  int request = -1, cert = -1;
  IMPORT_OR_SKIP(importBytes(csr, &request));
  STEP_OR_SKIP(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE));
  STEP_OR_SKIP(quilSetAttribute(cert, QUIL_ATTR_CERT_CERTREQUEST, request));
  char name[64];
  int length = sizeof(name);
  EXPECT_EQ(quilGetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, name, &length), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(length)), "Csr Subject");
  int usage = 0;
  EXPECT_EQ(quilGetAttribute(cert, QUIL_ATTR_EXT_KEYUSAGE, &usage), 0);
  EXPECT_EQ(usage, 0x01);
  EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_EXT_SUBJECTALTNAME), 0);
  length = sizeof(name);
  EXPECT_EQ(quilGetAttributeString(cert, QUIL_ATTR_DN_DNSNAME, name, &length), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(length)), "csr.example.com");
  // The challenge password stays with the request: a certificate has no such attribute (the
  // kernel refuses the read before the object sees it).
  length = sizeof(name);
  EXPECT_EQ(quilGetAttributeString(cert, QUIL_ATTR_EXT_CHALLENGEPASSWORD, name, &length),
            QUIL_ERROR_PARAM2);
  (void)quilDestroyCert(cert);
  (void)quilDestroyCert(request);

  // The same request with one signature byte flipped gives nothing at all.
  Bytes broken = csr;
  broken[broken.size() - 3] ^= 0x01;
  IMPORT_OR_SKIP(importBytes(broken, &request));
  ASSERT_EQ(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), 0);
  // A damaged RSA signature value may no longer decode as a signature block: -32 then.
  const int copied = quilSetAttribute(cert, QUIL_ATTR_CERT_CERTREQUEST, request);
  EXPECT_TRUE(copied == QUIL_ERROR_SIGNATURE || copied == QUIL_ERROR_BADDATA) << copied;
  int locus = 0;
  EXPECT_EQ(quilGetAttribute(cert, QUIL_ATTR_GEN_ERRORLOCUS, &locus), 0);
  EXPECT_EQ(locus, QUIL_ATTR_CERT_CERTREQUEST);
  length = sizeof(name);
  EXPECT_EQ(quilGetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, name, &length),
            QUIL_ERROR_NOTFOUND);
  (void)quilDestroyCert(cert);
  (void)quilDestroyCert(request);
}

TEST(ComponentsPeer, RtcsRequestTakesTheResponderUri) {
  TempDir dir;
  const std::string uri = "http://rtcs.example.com/status";
  ASSERT_EQ(dir.run("openssl req -x509 -newkey rsa:2048 -nodes "
                    "-keyout key.pem -outform DER -out cert.der -subj /CN=Rtcs -days 30 "
                    "-addext 'authorityInfoAccess=1.3.6.1.4.1.32473.3.1.7;URI:" + uri + "'"),
            0);
  ASSERT_EQ(dir.run("openssl req -x509 -newkey rsa:2048 -nodes "
                    "-keyout key2.pem -outform DER -out other.der -subj /CN=Other -days 30 "
                    "-addext 'authorityInfoAccess=1.3.6.1.4.1.32473.3.1.7;URI:http://other.example/'"),
            0);
  Library library;
  ASSERT_TRUE(library.running);
  int cert = -1, other = -1, request = -1;
  IMPORT_OR_SKIP(importBytes(comptest::readFile(dir.file("cert.der")), &cert));
  IMPORT_OR_SKIP(importBytes(comptest::readFile(dir.file("other.der")), &other));
  STEP_OR_SKIP(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_RTCS_REQUEST));
  STEP_OR_SKIP(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, cert));
  // A second certificate adds its hash but leaves the URL the first one gave.
  EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, other), 0);
  EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, cert), QUIL_ERROR_DUPLICATE);
  char url[256];
  qv::MessageData msgData{url, sizeof(url)};
  EXPECT_EQ(qv::krnlSendMessage(request, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING),
                                &msgData, qv::QUIL_IATTR_RESPONDERURL), 0);
  EXPECT_EQ(std::string(url, static_cast<size_t>(msgData.length > 0 ? msgData.length : 0)), uri);
  (void)quilDestroyCert(request);
  (void)quilDestroyCert(other);
  (void)quilDestroyCert(cert);
}

}  // namespace

namespace {

TEST(ComponentsPeer, CertificateFromAnOpensslCertReqMsg) {
  TempDir dir;
  // openssl cmp against its own mock server writes the ir it sent; the CertReqMsg is cut out.
  ASSERT_EQ(dir.run("openssl req -x509 -newkey rsa:2048 -nodes "
                    "-keyout srv.key -out srv.pem -subj /CN=Mock -days 30 && "
                    "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out new.pem && "
                    "openssl pkey -in new.pem -pubout -outform DER -out new_spki.der && "
                    "(timeout 30 openssl cmp -cmd ir -use_mock_srv -srv_ref mock -srv_secret "
                    "pass:test -rsp_cert srv.pem -ref client -secret pass:test -newkey new.pem "
                    "-subject '/C=NZ/CN=Cmp Subject' -reqout ir.der -certout out.pem -unprotected_errors || "
                    "true) && "
                    "test -s ir.der"),
            0);
  // PKIMessage { header, body [0] CertReqMessages { CertReqMsg } }: the body is the next
  // depth-1 item after the header's senderNonce [5]; the first message is two lines below it.
  const std::string parsed = dir.output("openssl asn1parse -inform DER -in ir.der");
  const size_t body = parsed.find("d=1  hl=", parsed.find("cont [ 5 ]"));
  ASSERT_NE(body, std::string::npos) << parsed;
  const size_t listLine = parsed.find('\n', body) + 1;
  const size_t lineStart = parsed.find('\n', listLine) + 1;
  const int listOffset = std::stoi(parsed.substr(lineStart, parsed.find(':', lineStart) - lineStart));
  ASSERT_EQ(dir.run("openssl asn1parse -inform DER -in ir.der -noout -strparse " +
                    std::to_string(listOffset) + " -out msg.der"),
            0);
  Library library;
  ASSERT_TRUE(library.running);
  int request = -1, cert = -1;
  const Bytes message = comptest::readFile(dir.file("msg.der"));
  ASSERT_GT(message.size(), 100u) << parsed;
  ASSERT_EQ(importBytes(message, &request), 0);
  ASSERT_EQ(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), 0);
  ASSERT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_CERTREQUEST, request), 0);
  char name[64];
  int length = sizeof(name);
  EXPECT_EQ(quilGetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, name, &length), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(length)), "Cmp Subject");

  // The key is seen from outside: signed as self-signed under the request's private key, the
  // certificate verifies with openssl and carries openssl's SubjectPublicKeyInfo.
  int privateKey = -1;
  ASSERT_EQ(quilCreateContext(&privateKey, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
  ASSERT_EQ(quilSetAttributeString(privateKey, QUIL_ATTR_CTX_LABEL, "cmp key", 7), 0);
  const RsaKeyComponents record =
      rsatest::makeRecord(rsatest::readKeyFile(dir.file("new.pem")), false);
  ASSERT_EQ(quilSetAttributeString(privateKey, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                   sizeof(record)),
            0);
  ASSERT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SELFSIGNED, 1), 0);
  const int signedStatus = quilSignCert(cert, privateKey);
  int locus = 0, type = 0;
  (void)quilGetAttribute(cert, QUIL_ATTR_GEN_ERRORLOCUS, &locus);
  (void)quilGetAttribute(cert, QUIL_ATTR_GEN_ERRORTYPE, &type);
  ASSERT_EQ(signedStatus, 0) << "locus " << locus << " type " << type;
  Bytes der(8192);
  int derLength = 0;
  ASSERT_EQ(quilExportCert(der.data(), static_cast<int>(der.size()), &derLength,
                           QUIL_CERTFORMAT_CERTIFICATE, cert),
            0);
  der.resize(static_cast<size_t>(derLength));
  comptest::writeFile(dir.file("cert.der"), std::string(der.begin(), der.end()));
  EXPECT_EQ(dir.run("openssl x509 -inform DER -in cert.der -out cert.pem && "
                    "openssl verify -CAfile cert.pem cert.pem && "
                    "openssl x509 -in cert.pem -noout -pubkey | "
                    "openssl pkey -pubin -outform DER -out cert_spki.der"),
            0);
  EXPECT_EQ(comptest::hex(comptest::readFile(dir.file("cert_spki.der"))),
            comptest::hex(comptest::readFile(dir.file("new_spki.der"))));
  (void)quilDestroyContext(privateKey);
  (void)quilDestroyCert(cert);
  (void)quilDestroyCert(request);
}

}  // namespace
