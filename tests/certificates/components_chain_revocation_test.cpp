// A chain checked against its root's CRL: the CRL doesn't cover the leaf (another issuer), it
// covers the intermediate, and once the intermediate is listed the chain is revoked with the
// chain's cursor on it, as openssl's verify -crl_check says of the intermediate.
#include <string>

#include "certificates/entries.h"
#include "core/kernel/kernel.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;

struct RevokedIntermediate {
  comptest::TempDir dir;
  bool ready = false;
  RevokedIntermediate() {
    comptest::writeFile(
        dir.file("ca.cnf"),
        "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=.\ndatabase=index.txt\n"
        "new_certs_dir=.\ncertificate=root.pem\nprivate_key=root.key\nserial=serial\n"
        "crlnumber=crlnumber\ndefault_md=sha256\ndefault_days=30\ndefault_crl_days=7\n"
        "policy=pol\nunique_subject=no\n[pol]\ncommonName=supplied\n"
        "[int_ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        "[leaf_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n");
    const std::string rsa = "openssl req -new -newkey rsa:2048 -nodes ";
    ready = dir.run("touch index.txt && echo 7A01 > serial && echo 01 > crlnumber && " + rsa +
                    "-x509 -keyout root.key -out root.pem -subj /CN=Chain-Root -days 30 "
                    "-addext 'keyUsage=critical,keyCertSign,cRLSign' && " + rsa +
                    "-keyout int.key -out int.csr -subj /CN=Chain-Intermediate && "
                    "openssl ca -batch -notext -config ca.cnf -extensions int_ext -in int.csr "
                    "-out int.pem && " + rsa +
                    "-keyout leaf.key -out leaf.csr -subj /CN=chain-leaf && "
                    "openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -set_serial 0x31 "
                    "-days 20 -extfile ca.cnf -extensions leaf_ext -out leaf.pem && "
                    "openssl crl2pkcs7 -nocrl -certfile leaf.pem -certfile int.pem "
                    "-certfile root.pem -outform DER -out chain.p7b && "
                    "openssl ca -config ca.cnf -gencrl -out clean.pem && "
                    "openssl ca -config ca.cnf -revoke int.pem -crl_reason keyCompromise && "
                    "openssl ca -config ca.cnf -gencrl -out revoked.pem && "
                    "openssl crl -in clean.pem -outform DER -out clean.der && "
                    "openssl crl -in revoked.pem -outform DER -out revoked.der") == 0;
  }
  // openssl's verdict on the intermediate under the root's CRL.
  bool opensslRevoked(const std::string& crl) const {
    return dir.run("openssl verify -crl_check -CAfile root.pem -CRLfile " + crl +
                   ".pem int.pem") != 0;
  }
};

int importFile(const comptest::TempDir& dir, const std::string& name, int* handle) {
  const Bytes data = comptest::readFile(dir.file(name));
  return quilImportCert(data.data(), static_cast<int>(data.size()), QUIL_UNUSED, handle);
}

// checkCRL as the checks call it, on the chain object's own record.
int32_t checkChainAgainst(int chain, int crl) {
  void* chainPtr = nullptr;
  int32_t status = qv::krnlAcquireObject(chain, qv::OBJTYPE_CERTIFICATE, &chainPtr,
                                         QUIL_ERROR_INTERNAL);
  if (status < 0) return status;
  status = qv::checkCRL(static_cast<qv::CertificateInfo*>(chainPtr), crl);
  (void)qv::krnlReleaseObject(chain);
  return status;
}

TEST(ComponentsChainRevocation, ListedIntermediateRevokesTheChain) {
  RevokedIntermediate pki;
  ASSERT_TRUE(pki.ready) << "openssl set-up failed";
  ASSERT_FALSE(pki.opensslRevoked("clean"));
  ASSERT_TRUE(pki.opensslRevoked("revoked"));
  ASSERT_EQ(quilInit(), 0);
  int chain = -1, clean = -1, revoked = -1;
  ASSERT_EQ(importFile(pki.dir, "chain.p7b", &chain), 0);
  ASSERT_EQ(importFile(pki.dir, "clean.der", &clean), 0);
  ASSERT_EQ(importFile(pki.dir, "revoked.der", &revoked), 0);

  EXPECT_EQ(checkChainAgainst(chain, clean), 0);
  EXPECT_EQ(checkChainAgainst(chain, revoked), QUIL_ERROR_INVALID);
  // The chain's cursor is on the intermediate, and the CRL's on its entry.
  char name[64];
  int length = sizeof(name);
  EXPECT_EQ(quilGetAttributeString(chain, QUIL_ATTR_DN_COMMONNAME, name, &length), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(length)), "Chain-Intermediate");
  int reason = -1;
  EXPECT_EQ(quilGetAttribute(revoked, QUIL_ATTR_EXT_REASONCODE, &reason), 0);
  EXPECT_EQ(reason, 1);  // keyCompromise

  // quilCheckCert itself takes no CRL for a chain.
  EXPECT_EQ(quilCheckCert(chain, revoked), QUIL_ERROR_PARAM2);
  (void)quilDestroyCert(revoked);
  (void)quilDestroyCert(clean);
  (void)quilDestroyCert(chain);
  EXPECT_EQ(quilEnd(), 0);
}

}  // namespace
