// Signature checks of large and trailing-data objects made by openssl: a CRL of 2,000 entries
// (far beyond a short object) checks against its CA, and an OCSP response's signature check
// stops before the responder certificates that follow it.
#include <gtest/gtest.h>

#include <string>

#include "mechanisms/mechanism.h"
#include "tests/certificates/checks_peer.h"

namespace checkstest {
namespace {

using checkspeer::Bytes;
using checkspeer::Pki;

class ChecksSignature : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), 0); }
  void TearDown() override {
    for (int handle : contexts_) (void)quilDestroyContext(handle);
    EXPECT_EQ(quilEnd(), 0);
  }
  int publicKey(const std::string& keyFile) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    contexts_.push_back(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, "checker", 7), 0);
    const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(keyFile), true);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     sizeof(record)),
              0);
    return handle;
  }
  static int32_t check(const Bytes& object, int key) {
    return qv::checkX509signature(object.data(), static_cast<int32_t>(object.size()), key,
                                  nullptr);
  }
  std::vector<int> contexts_;
};

// `openssl ca -gencrl` over an index of 2,000 revoked serial numbers.
Bytes largeCrl(Pki& pki) {
  std::string index;
  for (int i = 0; i < 2000; i++) {
    char line[96];
    std::snprintf(line, sizeof(line), "R\t351201000000Z\t261201000000Z\t%04X\tunknown\t/CN=r%d\n",
                  0x1000 + i, i);
    index += line;
  }
  checkspeer::writeFile(pki.path("index.txt"), Bytes(index.begin(), index.end()));
  const std::string config = "[ca]\ndefault_ca=c\n[c]\ndatabase=" + pki.path("index.txt") +
                             "\ncrlnumber=" + pki.path("crlnumber") +
                             "\ndefault_md=sha256\ndefault_crl_days=30\ncertificate=" +
                             pki.path("r.pem") + "\nprivate_key=" + pki.key("root") + "\n";
  checkspeer::writeFile(pki.path("ca.cnf"), Bytes(config.begin(), config.end()));
  const std::string one = "01\n";
  checkspeer::writeFile(pki.path("crlnumber"), Bytes(one.begin(), one.end()));
  checkspeer::run("openssl ca -gencrl -config " + pki.path("ca.cnf") + " -out " +
                  pki.path("crl.pem"));
  checkspeer::run("openssl crl -in " + pki.path("crl.pem") + " -outform DER -out " +
                  pki.path("crl.der"));
  return checkspeer::readFile(pki.path("crl.der"));
}

TEST_F(ChecksSignature, LargeCrlChecks) {
  Pki pki;
  pki.root("r", "CRL Root", "root", checkspeer::kRootExt);
  const Bytes crl = largeCrl(pki);
  ASSERT_GT(crl.size(), 40000u);
  const int key = publicKey(pki.key("root"));
  EXPECT_EQ(check(crl, key), 0);
  Bytes damaged = crl;
  damaged[crl.size() / 2] ^= 0x01;  // inside an entry
  EXPECT_EQ(check(damaged, key), QUIL_ERROR_SIGNATURE);
  pki.root("o", "Other Root", "other", checkspeer::kRootExt);
  // Under another modulus the signature may not even be a number below it: -32 then.
  const int32_t status = check(crl, publicKey(pki.key("other")));
  EXPECT_TRUE(status == QUIL_ERROR_SIGNATURE || status == QUIL_ERROR_BADDATA) << status;
}

// BasicOCSPResponse ::= SEQUENCE { tbsResponseData, signatureAlgorithm, signature,
//   certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
TEST_F(ChecksSignature, OcspResponseStopsAtTheSignature) {
  Pki pki;
  pki.root("r", "OCSP Root", "root", checkspeer::kRootExt);
  pki.issue("l", "leaf", "leaf", "r", "root", checkspeer::kLeafExt);
  const std::string empty;
  checkspeer::writeFile(pki.path("index.txt"), Bytes(empty.begin(), empty.end()));
  checkspeer::run("openssl ocsp -issuer " + pki.path("r.pem") + " -cert " + pki.path("l.pem") +
                  " -no_nonce -reqout " + pki.path("req.der"));
  checkspeer::run("openssl ocsp -index " + pki.path("index.txt") + " -rsigner " +
                  pki.path("r.pem") + " -rkey " + pki.key("root") + " -CA " + pki.path("r.pem") +
                  " -reqin " + pki.path("req.der") + " -respout " + pki.path("resp.der"));
  // The BasicOCSPResponse inside responseBytes, as python3-asn1crypto finds it.
  checkspeer::run("/usr/bin/python3 -c \"import sys; from asn1crypto import ocsp; "
                  "r = ocsp.OCSPResponse.load(open(sys.argv[1],'rb').read()); "
                  "b = r['response_bytes']['response'].parsed; "
                  "assert len(b['certs']) == 1; "
                  "open(sys.argv[2],'wb').write(b.dump())\" " +
                  pki.path("resp.der") + " " + pki.path("basic.der"));
  const Bytes basic = checkspeer::readFile(pki.path("basic.der"));
  ASSERT_GT(basic.size(), 600u) << "a response carrying the responder's certificate";
  const int key = publicKey(pki.key("root"));
  EXPECT_EQ(check(basic, key), 0);
  Bytes damaged = basic;
  damaged[basic.size() - 20] ^= 0x01;  // inside the trailing certificate: not signed data
  EXPECT_EQ(check(damaged, key), 0);
}

}  // namespace
}  // namespace checkstest
