// After signing, the names and the public key are found again inside the new encoding: checked
// on openssl's certificate, request and CRL against the parts python3-asn1crypto cuts out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "certificates/cert.h"
#include "certificates/checks.h"
#include "tests/certificates/checks_peer.h"

namespace checkstest {
namespace {

using checkspeer::Bytes;
using checkspeer::Pki;

// The DER of a part, by a python expression over the loaded object `o`.
Bytes pythonPart(Pki& pki, const std::string& module, const std::string& type,
                 const std::string& file, const std::string& expression) {
  // The same part.der is rewritten on every call, so its bytes are read back before returning and
  // a later call can't change an earlier result.
  const std::string out = pki.path("part.der");
  // The object file and the output path travel as sys.argv[1] and sys.argv[2], while module, type
  // and expression are pasted into the python source itself, so they have to be valid python
  // without double quotes, which would end the shell's quoting.
  checkspeer::run("/usr/bin/python3 -c \"import sys; from asn1crypto import " + module +
                  "; o = " + module + "." + type + ".load(open(sys.argv[1],'rb').read()); "
                  "open(sys.argv[2],'wb').write(" + expression + ".dump())\" " + file + " " + out);
  return checkspeer::readFile(out);
}

// A null pointer gives empty Bytes, so a part that wasn't found shows up as a mismatch with
// python's bytes instead of a read through null.
Bytes span(const uint8_t* data, int32_t length) {
  return data == nullptr ? Bytes() : Bytes(data, data + length);
}

TEST(ChecksRecover, FindsNamesAndKeyInOpensslObjects) {
  Pki pki;
  pki.root("r", "Recover Root", "root", checkspeer::kRootExt);
  pki.issue("l", "recover leaf", "leaf", "r", "root", checkspeer::kLeafExt);
  const Bytes cert = pki.der("l");
  // The request comes from the l.csr belonging to the leaf, so pki.issue has to run first.
  checkspeer::run("openssl req -in " + pki.path("l.csr") + " -outform DER -out " +
                  pki.path("l.csr.der"));
  const Bytes request = checkspeer::readFile(pki.path("l.csr.der"));
  const std::string none;
  // An empty database is enough for openssl ca: the CRL then lists no revoked certificate, and its
  // issuer name is all this test looks for.
  checkspeer::writeFile(pki.path("index.txt"), Bytes(none.begin(), none.end()));
  const std::string config = "[ca]\ndefault_ca=c\n[c]\ndatabase=" + pki.path("index.txt") +
                             "\ndefault_md=sha256\ndefault_crl_days=3\ncertificate=" +
                             pki.path("r.pem") + "\nprivate_key=" + pki.key("root") + "\n";
  checkspeer::writeFile(pki.path("ca.cnf"), Bytes(config.begin(), config.end()));
  checkspeer::run("openssl ca -gencrl -config " + pki.path("ca.cnf") + " -out " +
                  pki.path("crl.pem") + " && openssl crl -in " + pki.path("crl.pem") +
                  " -outform DER -out " + pki.path("crl.der"));
  const Bytes crl = checkspeer::readFile(pki.path("crl.der"));

  // The encodings are held by reference, so the pointers recovered from them can be compared with
  // the original buffers. An empty expression means the type has no such part: a request has no
  // issuer, a CRL has neither subject nor key.
  struct Case {
    const char* what;
    int32_t type;
    const Bytes& encoding;
    std::string file, module, pyType, subject, issuer, key;
  } cases[] = {
      {"certificate", QUIL_CERTTYPE_CERTIFICATE, cert, pki.path("l.der"), "x509", "Certificate",
       "o['tbs_certificate']['subject']", "o['tbs_certificate']['issuer']",
       "o['tbs_certificate']['subject_public_key_info']"},
      {"PKCS #10 request", QUIL_CERTTYPE_PKCS10_REQUEST, request, pki.path("l.csr.der"), "csr",
       "CertificationRequest", "o['certification_request_info']['subject']", "",
       "o['certification_request_info']['subject_pk_info']"},
      {"CRL", QUIL_CERTTYPE_CRL, crl, pki.path("crl.der"), "crl", "CertificateList", "",
       "o['tbs_cert_list']['issuer']", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.encoding.empty());
    qv::CertificateInfo info{};
    info.type = c.type;
    info.flags.set(0);
    info.keyContext = 1000;  // already has its key: nothing is attached here
    ASSERT_EQ(qv::recoverCertData(&info, c.type, c.encoding.data(),
                                  static_cast<int32_t>(c.encoding.size())),
              0);
    // For a part the type lacks, the pointer must still be null, as the zeroed info had it.
    // Otherwise the bytes must equal python's, and both ends of the part must lie within the
    // encoding.
    const auto expect = [&](const std::string& expression, const uint8_t* data, int32_t length) {
      if (expression.empty()) {
        EXPECT_EQ(data, nullptr);
        return;
      }
      EXPECT_EQ(span(data, length), pythonPart(pki, c.module, c.pyType, c.file, expression))
          << expression;
      // A pointer into the encoding, not a copy.
      EXPECT_TRUE(data >= c.encoding.data() && data + length <= c.encoding.data() + c.encoding.size());
    };
    expect(c.subject, info.subjectDnEncoding, info.subjectDnEncodingLength);
    expect(c.issuer, info.issuerDnEncoding, info.issuerDnEncodingLength);
    expect(c.key, info.keyInfo, info.keyInfoLength);
  }
  // A truncated encoding is a fault of the writer, never a half-recovered record.
  qv::CertificateInfo info{};
  info.type = QUIL_CERTTYPE_CERTIFICATE;
  info.flags.set(0);
  info.keyContext = 1000;
  // Only 100 bytes are passed while the outer SEQUENCE still declares the whole certificate's
  // length. The info is a fresh one, so nothing recovered in the loop can hide the failure.
  EXPECT_EQ(qv::recoverCertData(&info, QUIL_CERTTYPE_CERTIFICATE, cert.data(), 100),
            QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace checkstest
