// The enrolment session's attribute rules: user names, requests, request types, the CA
// certificate and its fingerprint.
#include <string>

#include "tests/sessions/scep_test_support.h"

namespace {

using sceptest::Bytes;
using sceptest::run;

// Sets attributes on enrolment client sessions and checks which values are taken, which are
// refused and which attribute is named as the cause. No session is activated, so the rules are
// tested at the moment of setting and no server is needed. Sessions and certificates created in a
// test body are added to the fixture's sessions_ and certs_ lists. Several tests pair a refused
// value with an accepted one that differs in a single property, which shows what the refusal
// depends on.
class ScepAttr : public sceptest::ScepFixture {};

// Names the attribute behind the last refusal, so call it directly after the failing call. The
// value starts at 0 so that a failed read doesn't return an indeterminate number.
int locus(int session) {
  int value = 0;
  (void)quilGetAttribute(session, QUIL_ATTR_GEN_ERRORLOCUS, &value);
  return value;
}

TEST_F(ScepAttr, UserNames) {
  struct Case {
    const char* name;
    int status;
  } cases[] = {{"plain name 1", 0},
               {"O'Brien (ops), x=y/z?:+-.\"", 0},
               {"user@example.com", QUIL_ERROR_PARAM3},
               {"tab\tname", QUIL_ERROR_PARAM3},
               {"semi;colon", QUIL_ERROR_PARAM3}};
  for (const Case& c : cases) {
    // Each name gets its own session, so a name accepted earlier can't influence the next case.
    int session = -1;
    ASSERT_EQ(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SCEP), 0);
    sessions_.push_back(session);
    EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_USERNAME, c.name,
                                     static_cast<int>(std::string(c.name).size())),
              c.status)
        << c.name;
  }
}

// The placeholder is swapped for a generated name of 16 characters. Two sessions are needed to
// show that the name isn't a constant.
TEST_F(ScepAttr, AutodetectBecomesRandomName) {
  const int first = newScepSession("[Autodetect]");
  const int second = newScepSession("[Autodetect]");
  std::string names[2];
  for (int i = 0; i < 2; i++) {
    char text[64] = {};
    int length = 0;
    ASSERT_EQ(quilGetAttributeString(i == 0 ? first : second, QUIL_ATTR_SESS_USERNAME, text,
                                     &length),
              0);
    // The returned length is used to build the string, so the result doesn't depend on a
    // terminating null.
    names[i].assign(text, static_cast<size_t>(length));
    EXPECT_EQ(length, 16);
    EXPECT_EQ(names[i].find('['), std::string::npos);
  }
  EXPECT_NE(names[0], names[1]);
}

TEST_F(ScepAttr, RequestChecks) {
  const int session = newScepSession();
  // A challenge password is the session's to add.
  const int withPassword = p10Request("scep-client", "Has Password");
  ASSERT_EQ(quilSetAttributeString(withPassword, QUIL_ATTR_EXT_CHALLENGEPASSWORD, "pw", 2), 0);
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, withPassword), QUIL_ERROR_PARAM3);
  EXPECT_EQ(locus(session), QUIL_ATTR_EXT_CHALLENGEPASSWORD);

  int noCN = -1;
  ASSERT_EQ(quilCreateCert(&noCN, QUIL_UNUSED, QUIL_CERTTYPE_PKCS10_REQUEST), 0);
  certs_.push_back(noCN);
  // The request has a key and an organisation name, which leaves the missing common name as the
  // reason for refusal.
  ASSERT_EQ(quilSetAttribute(noCN, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO,
                             rsaKey(pki_.key("scep-client"), true)),
            0);
  ASSERT_EQ(quilSetAttributeString(noCN, QUIL_ATTR_DN_ORGANIZATIONNAME, "Org", 3), 0);
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, noCN), QUIL_ERROR_PARAM3);
  EXPECT_EQ(locus(session), QUIL_ATTR_DN_COMMONNAME);

  // The same session has refused two requests by now and still accepts a good one, so a refusal
  // doesn't use up the attribute.
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, p10Request("scep-client", "Good")),
            0);
}

TEST_F(ScepAttr, RenewalTypeRefusesPasswordAndBareKey) {
  const int session = newScepSession();
  setString(session, QUIL_ATTR_SESS_PASSWORD, "challenge");
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, 2), QUIL_ERROR_PARAM3);
  // The locus is the password set earlier, not the request type being set: it points at the
  // attribute that stands in the way.
  EXPECT_EQ(locus(session), QUIL_ATTR_SESS_PASSWORD);
  int type = 0;
  // The refused type must not be stored, so reading it back finds nothing.
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, &type), QUIL_ERROR_NOTFOUND);

  const int other = newScepSession();
  // A key without a certificate is enough for type 1 but not for type 2, as the two settings below
  // show with the same session.
  ASSERT_EQ(quilSetAttribute(other, QUIL_ATTR_SESS_PRIVATEKEY,
                             rsaKey(pki_.key("scep-client"), false)),
            0);
  EXPECT_EQ(quilSetAttribute(other, QUIL_ATTR_SESS_REQUESTTYPE, 2), QUIL_ERROR_PARAM3);
  EXPECT_EQ(locus(other), QUIL_ATTR_SESS_PRIVATEKEY);
  EXPECT_EQ(quilSetAttribute(other, QUIL_ATTR_SESS_REQUESTTYPE, 1), 0);
  EXPECT_EQ(quilGetAttribute(other, QUIL_ATTR_SESS_REQUESTTYPE, &type), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(quilSetAttribute(other, QUIL_ATTR_SESS_REQUESTTYPE, 4), QUIL_ERROR_PARAM3);
}

TEST_F(ScepAttr, CallerCACertificateAndFingerprint) {
  makeDepot("keyCertSign,cRLSign,digitalSignature,keyEncipherment");
  const int ca = importCert(path("depot/ca.pem"));
  const int session = newScepSession();
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, ca), 0);
  int readBack = -1;
  // The certificate was accepted just above, so the error means that the attribute can't be read,
  // not that it is unset.
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, &readBack),
            QUIL_ERROR_PERMISSION);
}

TEST_F(ScepAttr, SignOnlyCACertificateRefusedFromCaller) {
  // Compared with the test above, digitalSignature and keyEncipherment are left out. That alone
  // turns acceptance into a refusal that names the key usage.
  makeDepot("keyCertSign,cRLSign");
  const int ca = importCert(path("depot/ca.pem"));
  const int session = newScepSession();
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, ca), QUIL_ERROR_PARAM3);
  EXPECT_EQ(locus(session), QUIL_ATTR_EXT_KEYUSAGE);
}

}  // namespace
