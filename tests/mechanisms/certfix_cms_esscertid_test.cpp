// A signer's own ESSCertIDv2 with issuerSerial (made by asn1crypto from a certificate whose
// issuer has a long name) is signed, and the SignerInfo checks with the value read back whole.
#include <cstring>

#include "tests/mechanisms/cms_sig_support.h"

namespace cmssigtest {
namespace {

// Builds a self-signed certificate with a deliberately long name, has asn1crypto derive an
// ESSCertIDv2 from it, and hands that value to the library as a caller-supplied signing attribute.
// The same hash object then serves both signing and checking, and the attributes object that the
// check returns is queried for the value, which must equal the input byte for byte.
const Bytes kContent = {'e', 's', 's', ' ', 'c', 'e', 'r', 't', ' ', 'i', 'd'};

// ESSCertIDv2 { certHash (SHA-256), issuerSerial { { directoryName issuer }, serial } } in hex.
const char* const kScript = R"(
import sys, hashlib
from asn1crypto import x509, tsp
cert = x509.Certificate.load(open(sys.argv[1], 'rb').read())
value = tsp.ESSCertIDv2({'cert_hash': hashlib.sha256(cert.dump()).digest(),
    'issuer_serial': {'issuer': [x509.GeneralName(name='directory_name', value=cert.issuer)],
                      'serial_number': cert.serial_number}})
print(value.dump().hex())
)";

using CertFixCmsEssCertId = CmsSigTest;

TEST_F(CertFixCmsEssCertId, LongIdentifierSignsAndChecks) {
  SignerFiles files;
  files.key = dataFile("sign_rsa_2048.pem");
  files.algorithm = QUIL_ALGO_RSA;
  files.certPem = tempPath("certfix_ess.pem");
  files.certDer = tempPath("certfix_ess.der");
  std::string subject = "/C=NZ/O=Quilvane Test Signers";
  // Each OU value is 59 characters (15 of text plus 44 of padding), under the 64 that X.509 allows
  // for this field. In DER each takes 70 bytes, so the four add 280 to the name.
  for (int unit = 0; unit < 4; unit++) {
    subject += "/OU=Signing unit " + std::to_string(unit) + " " + std::string(44, 'u');
  }
  int status = -1;
  // With -x509 the certificate is self-signed, so this long subject is also the issuer that the
  // script copies into issuerSerial. The && makes status cover the DER conversion too.
  run("openssl req -x509 -new -sha256 -key " + files.key + " -subj \"" + subject +
          "/CN=long issuer\" -days 30 -out " + files.certPem +
          " && openssl x509 -in " + files.certPem + " -outform DER -out " + files.certDer,
      &status);
  ASSERT_EQ(status, 0);
  const std::string script = tempPath("certfix_ess.py");
  writeFile(script, Bytes(kScript, kScript + std::strlen(kScript)));
  std::string hex = run("/usr/bin/python3 " + script + " " + files.certDer, &status);
  std::remove(script.c_str());
  ASSERT_EQ(status, 0) << "asn1crypto missing?";
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  const Bytes essCertID = signtest::fromHex(hex);
  // Guards the premise: if the name were shortened, the test would otherwise still pass without
  // exercising a long identifier.
  ASSERT_GT(essCertID.size(), 300u);

  const int key = signingKey(files);
  const int cert = certificate(files);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  int own = -1;
  ASSERT_EQ(quilCreateCert(&own, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES), 0);
  ASSERT_EQ(quilSetAttributeString(own, QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2,
                                   essCertID.data(), static_cast<int>(essCertID.size())),
            0);
  const Bytes ours = sign(QUIL_FORMAT_CMS, key, hash, own, &status);
  ASSERT_EQ(status, 0);
  int32_t attributes = -1;
  ASSERT_EQ(check(ours, cert, hash, &attributes), 0);
  Bytes readBack(2048);
  // The length goes in as the buffer's capacity and comes back as the size of the value.
  qv::MessageData msg{readBack.data(), static_cast<int32_t>(readBack.size())};
  EXPECT_EQ(qv::krnlSendMessage(attributes, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING),
                                &msg, QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2),
            0);
  // Trimming to the returned length makes the comparison catch a truncated value as well as
  // altered bytes.
  readBack.resize(static_cast<size_t>(msg.length));
  EXPECT_EQ(readBack, essCertID);
  (void)qv::krnlSendNotifier(attributes, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  EXPECT_EQ(quilDestroyCert(own), 0);
  std::remove(files.certPem.c_str());
  std::remove(files.certDer.c_str());
}

}  // namespace
}  // namespace cmssigtest
