// Keys with certificates made by openssl req and openssl ca: the server certificate validity check
// and its four texts, the key checks a protocol asks for, and the padded packet sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/contexts/rsa_key_text.h"
#include "tests/sessions/session_peers.h"

namespace sesstest {
namespace {

using namespace qv;

// One CA and a leaf key with four certificates for it, made once per run.
struct Hierarchy {
  // Holds the CA's files and the certificates. It stays empty if no directory could be made, and
  // the destructor then removes nothing.
  std::string dir;
  // True only when the whole script ended with status 0; SetUp() refuses to run a test without it.
  bool ready = false;

  // Writes the files openssl ca works from, then runs a single shell script. Its main steps are
  // joined with &&, so the first one that fails ends the chain and leaves ready false.
  Hierarchy() {
    dir = makeTempDir();
    if (dir.empty()) return;
    // Two settings matter to the tests. copy_extensions carries the keyUsage of ku.csr into the
    // certificate, and unique_subject = no allows four certificates for the same subject.
    const std::string config = R"([ ca ]
default_ca = own
[ own ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
)";
    // The paths inside the configuration are relative, so the script has to change into dir first.
    // Each temporary stream closes at the end of its statement, which puts the files on disk
    // before openssl reads them.
    std::ofstream(dir + "/ca.cnf") << config;
    std::ofstream(dir + "/index.txt");
    std::ofstream(dir + "/serial") << "01\n";
    // The text starts with && so that every use adds one more signing step to the script.
    const std::string sign =
        " && openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -notext";
    // All four certificates are for the one leaf key, which lets keyWithCert() pair that key with
    // any of them. They differ in their dates, and ku.pem in its key usage. The dates are fixed,
    // so the tests rely on the machine's clock lying inside the period of valid.pem.
    const std::string script =
        "cd " + dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
        " -subj '/CN=Session Test CA' -days 30 -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=keyCertSign,cRLSign"
        " && openssl genrsa -out leaf.key 2048"
        " && openssl req -new -key leaf.key -subj /CN=server.example -out leaf.csr"
        " && openssl req -new -key leaf.key -subj /CN=server.example"
        " -addext keyUsage=keyEncipherment -out ku.csr" +
        sign + " -in leaf.csr -out valid.pem -startdate 20250101000000Z -enddate 20340101000000Z" +
        sign + " -in leaf.csr -out future.pem -startdate 20340101000000Z -enddate 20350101000000Z" +
        sign +
        " -in leaf.csr -out expired.pem -startdate 20240101000000Z -enddate 20240601000000Z" +
        sign + " -in ku.csr -out ku.pem -startdate 20250101000000Z -enddate 20340101000000Z" +
        " && for c in valid future expired ku; do openssl x509 -in $c.pem -outform DER -out $c.der;"
        " done >/dev/null 2>&1";
    // The parentheses make the redirection cover the output of every step, not just the last one.
    ready = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~Hierarchy() {
    // Without the check for an empty path, rm would run even when no directory had been made.
    if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
  }
};

// The local static is built on the first call and destroyed at program exit, so slow key
// generation happens once and the directory lasts as long as the tests need it.
const Hierarchy& hierarchy() {
  static const Hierarchy instance;
  return instance;
}

class SessionCerts : public SessionTest {
 protected:
  // The program is looked for before hierarchy() is first called. A machine without openssl
  // therefore skips these tests, while an openssl that is there but fails makes them fail.
  void SetUp() override {
    SessionTest::SetUp();
    if (!peerAvailable("/usr/bin/openssl", "openssl")) GTEST_SKIP() << "no openssl";
    ASSERT_TRUE(hierarchy().ready) << "openssl could not make the certificates";
  }
  // The leaf's private key with one of its certificates attached, as a keyset read gives it.
  int keyWithCert(const std::string& certName) {
    int key = -1;
    EXPECT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    keep(key);
    EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "server key", 10), 0);
    const RsaKeyComponents record =
        rsatest::makeRecord(rsatest::readKeyFile(hierarchy().dir + "/leaf.key"), false);
    EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)),
              0);
    // An empty name gives the bare key, which AServerKeyNeedsAFinishedValidCertificate uses as its
    // case without a certificate.
    if (certName.empty()) return key;
    attachCertificate(key, rsatest::readFile(hierarchy().dir + "/" + certName + ".der"));
    return key;
  }
};

TEST_F(SessionCerts, ValidityCheckNamesWhatIsWrong) {
  struct Case {
    const char* cert;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"valid", 0, ""},
      {"future", QUIL_ERROR_INVALID, "Server certificate is not valid yet"},
      {"expired", QUIL_ERROR_INVALID, "Server certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    const int key = keyWithCert(c.cert);
    // A fresh record for each case, so that text from the case before can't pass for a result of
    // this one.
    ErrorInfo errorInfo{};
    EXPECT_EQ(checkServerCertValid(key, &errorInfo), c.status);
    EXPECT_EQ(std::string(errorInfo.errorString, errorInfo.errorStringLength), c.text);
    // The report reads the key's certificate without taking the key's own reference to it.
    for (int round = 0; round < 2; round++) {
      int32_t certificate = -1, type = 0;
      ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_GET_DEPENDENT), &certificate,
                                OBJTYPE_CERTIFICATE),
                0);
      EXPECT_EQ(krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE), &type,
                                QUIL_IATTR_TYPE),
                0);
      EXPECT_EQ(type, OBJTYPE_CERTIFICATE);
    }
    // The owner's compliance level is back where it was.
    int level = 0;
    ASSERT_EQ(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, &level), 0);
    EXPECT_EQ(level, 2);
  }
  ErrorInfo errorInfo{};
  // Handles that can't be checked as a server key give INTERNAL, which sets a wrong argument apart
  // from INVALID for a bad certificate.
  EXPECT_EQ(checkServerCertValid(1, &errorInfo), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(checkServerCertValid(1024, &errorInfo), QUIL_ERROR_INTERNAL);
}

TEST_F(SessionCerts, ACertificateWhoseUsageForbidsItIsNamed) {
  // keyEncipherment alone, checked by a protocol that signs with the key.
  const int key = keyWithCert("ku");
  ErrorInfo errorInfo{};
  const int32_t status = checkServerCertValid(key, &errorInfo);
  const std::string text(errorInfo.errorString, errorInfo.errorStringLength);
  // Either outcome is accepted: the validity check may name the key usage itself, or it may pass
  // the certificate and leave the refusal to the session.
  if (status == 0) {
    // The validity check looks at dates only: the session's sign check refuses the key.
    streamInfo().serverReqAttrFlags = REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN;
    const int session = create(QUIL_SESSION_SSL_SERVER);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key), QUIL_ERROR_PARAM3);
    // The locus is the certificate's keyUsage and not the private key attribute, so the caller can
    // see why the key was refused.
    EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ATTR_VALUE}));
  } else {
    EXPECT_EQ(status, QUIL_ERROR_INVALID);
    EXPECT_EQ(text, "Server certificate's keyUsage doesn't allow it to be used");
  }
}

// Calls the text function directly with made-up errors, so it needs neither openssl nor a session.
TEST(SessionCertText, EachFailureHasItsText) {
  struct Case {
    bool readable;
    int32_t locus, type;
    const char* text;
  };
  // The locus alone doesn't choose the text. VALIDTO with a constraint error reads "has expired",
  // but with QUIL_ERRTYPE_ATTR_VALUE it falls through to the general text with both numbers. When
  // the error isn't readable, the numbers are left out.
  const Case cases[] = {
      {true, QUIL_ATTR_CERT_VALIDFROM, QUIL_ERRTYPE_CONSTRAINT,
       "Server certificate is not valid yet"},
      {true, QUIL_ATTR_CERT_VALIDTO, QUIL_ERRTYPE_CONSTRAINT, "Server certificate has expired"},
      {true, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT,
       "Server certificate's keyUsage doesn't allow it to be used"},
      {true, QUIL_ATTR_CERT_VALIDTO, QUIL_ERRTYPE_ATTR_VALUE,
       "Server certificate is invalid, error type 2, error locus 2019"},
      {false, 0, 0, "Server certificate is invalid"},
  };
  for (const Case& c : cases) {
    ErrorInfo errorInfo{};
    EXPECT_EQ(describeServerCertError(c.readable, c.locus, c.type, &errorInfo), QUIL_ERROR_INVALID);
    EXPECT_EQ(std::string(errorInfo.errorString, errorInfo.errorStringLength), c.text);
  }
}

TEST_F(SessionCerts, AServerKeyNeedsAFinishedValidCertificate) {
  streamInfo().serverReqAttrFlags = REQATTR_PRIVKEY | REQATTR_PRIVKEY_CERT;
  struct Case {
    const char* cert;
    int status;
    const char* text;  // the session's error message
  };
  const Case cases[] = {
      {"valid", 0, nullptr},
      {"", QUIL_ERROR_PARAM3, nullptr},
      {"expired", QUIL_ERROR_PARAM3, "Server certificate has expired"},
      {"future", QUIL_ERROR_PARAM3, "Server certificate is not valid yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    const int session = create(QUIL_SESSION_SSL_SERVER);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, keyWithCert(c.cert)), c.status);
    // A key is stored only when it was accepted; each refusal leaves the session without one.
    EXPECT_EQ(sessionRecord(session)->privateKey != -1, c.status == 0);
    if (c.text != nullptr) {
      // The status only says that the parameter was refused. The reason found by the certificate
      // check reaches the caller as the session's error message.
      EXPECT_EQ(getString(session, QUIL_ATTR_GEN_ERRORMESSAGE), c.text);
    }
  }
}

TEST(SessionPadding, SizesRoundUpByRange) {
  struct Case {
    int32_t length, padded;
  };
  // Exact multiples stay as they are, such as 16, 64 and 1024, and so does 0. Otherwise the size
  // goes up to the next step: 17 becomes 32, and 1025 becomes 1152, which is 9 * 128.
  for (const Case c : {Case{0, 0}, Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{64, 64},
                       Case{65, 128}, Case{1024, 1024}, Case{1025, 1152}, Case{16384, 16384},
                       Case{MAX_BUFFER_SIZE - 127, 268435328}}) {
    EXPECT_EQ(getPaddedSize(c.length), c.padded) << c.length;
  }
  // A length above the maximum or below zero gives an error code in place of a size, so callers
  // have to check the result before using it.
  EXPECT_EQ(getPaddedSize(MAX_BUFFER_SIZE + 1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getPaddedSize(-1), QUIL_ERROR_INTERNAL);
}

TEST_F(SessionCerts, ExcludedAttributesNameWhatIsAlreadyThere) {
  const int session = create(QUIL_SESSION_SCEP);
  SessionInfo* info = sessionRecord(session);
  EXPECT_TRUE(checkAttributesConsistent(info, QUIL_ATTR_SESS_CACERTIFICATE));
  // The answer is false although nothing has been set yet, so here it doesn't mean that a
  // conflicting attribute was found.
  EXPECT_FALSE(checkAttributesConsistent(info, QUIL_ATTR_SESS_USERNAME));
  ASSERT_EQ(addSessionInfoS(info, QUIL_ATTR_SESS_SERVER_FINGERPRINT, "01234567890123456789", 20),
            0);
  // The CA certificate was allowed a moment ago; the fingerprint added in between is what rules it
  // out, and the locus names it.
  EXPECT_FALSE(checkAttributesConsistent(info, QUIL_ATTR_SESS_CACERTIFICATE));
  EXPECT_EQ(errorLocus(session),
            (Locus{QUIL_ATTR_SESS_SERVER_FINGERPRINT, QUIL_ERRTYPE_ATTR_PRESENT}));
  // The fingerprint excludes the CA certificate but not the private key or the request.
  EXPECT_TRUE(checkAttributesConsistent(info, QUIL_ATTR_SESS_PRIVATEKEY));
  EXPECT_TRUE(checkAttributesConsistent(info, QUIL_ATTR_SESS_REQUEST));
}

}  // namespace
}  // namespace sesstest
