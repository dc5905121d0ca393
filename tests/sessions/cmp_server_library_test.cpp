// Our CMP client against our CMP server on one CA store: an ir authenticated by the PKI user's
// ID and issue password, then a cr signed with the certificate that ir gave, which the server
// traces back to the same user through the certificate ID in the header.
#include "tests/sessions/cmp_server_support.h"

namespace {

using checkspeer::Bytes;
using cmptest::CmpServer;

class CmpServerLibrary : public CmpServer {
 protected:
  int client(int port, int requestType) {
    const int session = newSession(port);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, requestType), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, importCert(ca_)), 0);
    return session;
  }
  // Activates the client; when it fails before connecting, a connection of our own releases the
  // server still waiting for its client.
  int activate(int session, const Running& run) {
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    if (status != 0) (void)sesstest::waitForPort(run.port);
    return status;
  }
  // A signed CRMF request naming only the user's CN, which the store completes from the user.
  int cnRequest(const std::string& keyName, const std::string& cn) {
    int request = -1;
    EXPECT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_CRMF_REQUEST), 0);
    certs_.push_back(request);
    EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO,
                               rsaKey(pki_.key(keyName), true)),
              0);
    setString(request, QUIL_ATTR_DN_COMMONNAME, cn);
    EXPECT_EQ(quilSignCert(request, rsaKey(pki_.key(keyName), false)), 0);
    return request;
  }
  // The certificate as openssl sees it: verified against the CA, and its subject.
  std::string checkIssued(const Bytes& der, const std::string& name) {
    checkspeer::writeFile(path(name + ".der"), der);
    cmptest::run(std::string(cmptest::kOpenssl) + " x509 -inform DER -in " + path(name + ".der") +
                 " -out " + path(name + ".pem"));
    EXPECT_TRUE(verifies(path(name + ".pem"))) << name;
    int status = -1;
    return cmptest::run(std::string(cmptest::kOpenssl) + " x509 -noout -subject -nameopt compat -in " +
                            path(name + ".pem"),
                        &status);
  }
};

TEST_F(CmpServerLibrary, IrThenASignedCrFromItsCertificate) {
  std::string id, password, cn;
  const int added = addPkiUser(&id, &password, &cn);
  if (added == 1) GTEST_SKIP() << "the CA store can't take PKI users yet";
  ASSERT_EQ(added, 0);

  Bytes irCert;
  {
    Running run;
    ASSERT_TRUE(startServer(&run));
    const int ir = client(run.port, 1);
    setString(ir, QUIL_ATTR_SESS_USERNAME, text(lastUser_, QUIL_ATTR_CERT_PKIUSER_ID));
    setString(ir, QUIL_ATTR_SESS_PASSWORD, text(lastUser_, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD));
    ASSERT_EQ(quilSetAttribute(ir, QUIL_ATTR_SESS_REQUEST, cnRequest("cmp-lib-ir", cn)), 0);
    EXPECT_EQ(activate(ir, run), 0) << errorText(ir);
    EXPECT_EQ(run.finish(), 0) << errorText(run.session);
    irCert = response(ir);
    ASSERT_FALSE(irCert.empty());
  }
  EXPECT_NE(checkIssued(irCert, "lib-ir").find("/C=US/O=Test/CN=" + cn), std::string::npos);
  EXPECT_EQ(count("certificates", "CN = '" + cn + "'"), 1);

  Running run;
  ASSERT_TRUE(startServer(&run));
  const int cr = client(run.port, 2);
  const int signer = rsaKey(pki_.key("cmp-lib-ir"), false);
  attachEncoded(signer, irCert, QUIL_CERTTYPE_CERTIFICATE);
  ASSERT_EQ(quilSetAttribute(cr, QUIL_ATTR_SESS_PRIVATEKEY, signer), 0);
  ASSERT_EQ(quilSetAttribute(cr, QUIL_ATTR_SESS_REQUEST, cnRequest("cmp-lib-cr", cn)), 0);
  EXPECT_EQ(activate(cr, run), 0) << errorText(cr);
  EXPECT_EQ(run.finish(), 0) << errorText(run.session);
  const Bytes crCert = response(cr);
  ASSERT_FALSE(crCert.empty());
  EXPECT_NE(checkIssued(crCert, "lib-cr").find("/C=US/O=Test/CN=" + cn), std::string::npos);
  EXPECT_EQ(count("certificates", "CN = '" + cn + "' AND certID NOT LIKE '--%'"), 2);
}

}  // namespace
