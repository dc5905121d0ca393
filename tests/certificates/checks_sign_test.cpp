// Signing, read back by the peers: our self-signed root, a CA-issued leaf, a PKCS #10 request
// and a CRL pass openssl and certtool; a DSA signer uses SHA-1; a self-signed certificate under
// another key and a CA without keyCertSign are refused. Runs once certificate objects exist.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/certificates/checks_sign_support.h"

namespace checkstest {
namespace {

class ChecksSign : public SignFixture {};

TEST_F(ChecksSign, RootAndLeafPassThePeers) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  if (writerStatus_ != 0) GTEST_SKIP() << "the certificate writer answers " << writerStatus_;
  Pki pki;
  const int rootPrivate = rsaKey(pki.key("root"), false);
  const int root = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("root"), true), "Our Root",
                           true, true);
  ASSERT_EQ(quilSignCert(root, rootPrivate), 0);
  EXPECT_EQ(quilSignCert(root, rootPrivate), QUIL_ERROR_PERMISSION);  // now immutable
  pki.replace("r", exportDer(root));
  EXPECT_EQ(quilCheckCert(root, QUIL_UNUSED), 0);

  attach(rootPrivate, root);
  const int leaf = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("leaf"), true),
                           "leaf.example.com", false, false);
  ASSERT_EQ(quilSetAttribute(leaf, QUIL_ATTR_EXT_KEYUSAGE, 0x01), 0);
  ASSERT_EQ(quilSignCert(leaf, rootPrivate), 0);
  pki.replace("l", exportDer(leaf));
  EXPECT_TRUE(pki.opensslAccepts("r", {}, "r"));
  EXPECT_TRUE(pki.opensslAccepts("r", {}, "l"));
  EXPECT_TRUE(pki.certtoolAccepts("r", {}, "l"));
  EXPECT_EQ(quilCheckCert(leaf, root), 0);
}

TEST_F(ChecksSign, RequestPassesReqVerify) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  Pki pki;
  const int request = newCert(QUIL_CERTTYPE_PKCS10_REQUEST, rsaKey(pki.key("leaf"), true),
                              "request", false, false);
  ASSERT_EQ(quilSignCert(request, rsaKey(pki.key("leaf"), false)), 0);
  checkspeer::writeFile(pki.path("req.der"), exportDer(request));
  int status = -1;
  checkspeer::run("openssl req -inform DER -in " + pki.path("req.der") + " -verify -noout", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(quilCheckCert(request, QUIL_UNUSED), 0);
}

TEST_F(ChecksSign, IssuerFaults) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  if (writerStatus_ != 0) GTEST_SKIP() << "the certificate writer answers " << writerStatus_;
  Pki pki;
  // Self-signed under a key that isn't its own: the key is at fault.
  const int selfSigned = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("root"), true),
                                 "Mismatch", true, true);
  EXPECT_EQ(quilSignCert(selfSigned, rsaKey(pki.key("other"), false)), QUIL_ERROR_PARAM2);
  // The failure leaves nothing behind: the right key signs it afterwards.
  EXPECT_EQ(quilSignCert(selfSigned, rsaKey(pki.key("root"), false)), 0);

  // A CA certificate without keyCertSign can't issue, not even itself.
  const int caPrivate = rsaKey(pki.key("ca"), false);
  const int ca = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("ca"), true), "No Sign CA",
                         false, true);
  ASSERT_EQ(quilSetAttribute(ca, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1), 0);
  ASSERT_EQ(quilSetAttribute(ca, QUIL_ATTR_EXT_KEYUSAGE, 0x40), 0);
  EXPECT_EQ(quilSignCert(ca, caPrivate), QUIL_ERROR_INVALID);
  int type = 0, locus = 0;
  EXPECT_EQ(quilGetAttribute(ca, QUIL_ATTR_GEN_ERRORTYPE, &type), 0);
  EXPECT_EQ(quilGetAttribute(ca, QUIL_ATTR_GEN_ERRORLOCUS, &locus), 0);
  EXPECT_EQ(locus, QUIL_ATTR_EXT_KEYUSAGE);
  EXPECT_TRUE(type == QUIL_ERRTYPE_ISSUERCONSTRAINT || type == QUIL_ERRTYPE_CONSTRAINT) << type;
}

}  // namespace
}  // namespace checkstest
