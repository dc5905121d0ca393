// A self-signed certificate whose subject holds only a commonName: an ordinary one must name a
// country and is refused with the locus saying so; the quick CA marked as placeholder needs only
// the common name, and openssl reads and verifies what we sign.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/certificates/checks_sign_support.h"

namespace checkstest {
namespace {

// Signs two self-signed certificates whose subjects differ only in the common name, and shows that
// the placeholder attribute decides whether that subject is enough. cnOnlyCert() builds the
// unsigned object and hands it to the fixture's list; the test then adds the public key and signs
// with the matching private key. The accepted certificate is exported and given to openssl, which
// must read its names and verify it.
class FixesSign : public SignFixture {
 protected:
  int cnOnlyCert(const char* cn) {
    int cert = -1;
    // These are EXPECT checks because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns int.
    EXPECT_EQ(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), 0);
    certs_.push_back(cert);
    EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SELFSIGNED, 1), 0);
    EXPECT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, cn,
                                     static_cast<int>(std::strlen(cn))),
              0);
    return cert;
  }
};

TEST_F(FixesSign, CommonNameOnlySubject) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  if (writerStatus_ != 0) GTEST_SKIP() << "the certificate writer answers " << writerStatus_;
  Pki pki;
  const int privateKey = rsaKey(pki.key("fixes"), false);

  const int plain = cnOnlyCert("Fixes Plain");
  // The public half of the key that signs below, as a self-signed certificate needs.
  ASSERT_EQ(quilSetAttribute(plain, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO,
                             rsaKey(pki.key("fixes"), true)),
            0);
  EXPECT_EQ(quilSignCert(plain, privateKey), QUIL_ERROR_NOTINITED);
  // Read straight after the refused signing: the locus names the field at fault and the type says
  // what is wrong with it, here a country that is absent.
  int locus = 0, type = 0;
  EXPECT_EQ(quilGetAttribute(plain, QUIL_ATTR_GEN_ERRORLOCUS, &locus), 0);
  EXPECT_EQ(quilGetAttribute(plain, QUIL_ATTR_GEN_ERRORTYPE, &type), 0);
  EXPECT_EQ(locus, QUIL_ATTR_DN_COUNTRYNAME);
  EXPECT_EQ(type, QUIL_ERRTYPE_ATTR_ABSENT);

  const int quick = cnOnlyCert("Fixes Quick CA");
  // The one setting that differs from the refused certificate; key and kind of subject are the
  // same.
  ASSERT_EQ(quilSetAttribute(quick, QUIL_ATTR_CERT_PLACEHOLDER, 1), 0);
  ASSERT_EQ(quilSetAttribute(quick, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO,
                             rsaKey(pki.key("fixes"), true)),
            0);
  ASSERT_EQ(quilSignCert(quick, privateKey), 0);
  const std::string pem = pki.path("quick.pem");
  rsatest::writeFile(pki.path("quick.der"), exportDer(quick));
  int status = -1;
  // Converted to PEM for the commands below, which read it without a format option. The conversion
  // also shows that openssl can parse the export.
  rsatest::run("openssl x509 -inform DER -in " + pki.path("quick.der") + " -out " + pem, &status);
  ASSERT_EQ(status, 0);
  const std::string text = rsatest::run("openssl x509 -noout -text -in " + pem, &status);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("Subject: CN = Fixes Quick CA"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = Fixes Quick CA"), std::string::npos) << text;
  // The certificate is both the CA file and the one to check, since it is its own issuer. Error
  // output is merged in so that a failure message shows openssl's reason.
  const std::string verified =
      rsatest::run("openssl verify -CAfile " + pem + " " + pem + " 2>&1", &status);
  EXPECT_EQ(status, 0) << verified;
}

}  // namespace
}  // namespace checkstest
