// Our CMP server with the openssl cmp client on 127.0.0.1, on a CA store over SQLite: the client
// authenticated by its PKI user's ID and issue password, and the store's answer - a certificate
// that verifies against the CA, or a signed error message that openssl reads and checks.
#include "tests/sessions/cmp_server_support.h"

namespace {

using checkspeer::Bytes;
using cmptest::CmpServer;

// The request names the user in full, or gives only the user's CN: either way the store issues
// under the user's whole name, and the certificate verifies against the CA.
TEST_F(CmpServer, OpensslIrIsAuthenticatedByItsPkiUser) {
  for (const bool fullName : {true, false}) {
    SCOPED_TRACE(fullName ? "full name" : "CN only");
    std::string id, password, cn;
    const int added = addPkiUser(&id, &password, &cn);
    if (added == 1) GTEST_SKIP() << "the CA store can't take PKI users yet";
    ASSERT_EQ(added, 0);
    Running run;
    ASSERT_TRUE(startServer(&run));
    const int port = run.port, server = run.session;
    int exitCode = -1;
    const std::string issued = path("issued.pem");
    std::filesystem::remove(issued);
    const std::string log = runClient(
        {"-cmd", "ir", "-server", "127.0.0.1:" + std::to_string(port) + "/", "-ref", id,
         "-secret", "pass:" + password, "-digest", "sha1", "-srvcert", ca_, "-newkey",
         pki_.key(fullName ? "cmp-ir" : "cmp-ir-cn"), "-subject",
         (fullName ? "/C=US/O=Test/CN=" : "/CN=") + cn,
         "-keep_alive", "2", "-msg_timeout", "20", "-certout", issued},
        &exitCode);
    EXPECT_EQ(run.finish(), 0) << errorText(server);
    EXPECT_EQ(exitCode, 0) << log;
    int status = -1;
    const std::string verified = cmptest::run(
        std::string(cmptest::kOpenssl) + " verify -CAfile " + ca_ + " " + issued, &status);
    EXPECT_EQ(status, 0) << verified;
    const std::string subject = cmptest::run(
        std::string(cmptest::kOpenssl) + " x509 -noout -subject -nameopt compat -in " + issued,
        &status);
    EXPECT_NE(subject.find("/C=US/O=Test/CN=" + cn), std::string::npos) << subject;
  }
}

// Requests the store can't place are answered with signed errors openssl verifies and reads:
// a user ID the store doesn't know, and a signed cr whose signer names no certificate ID.
TEST_F(CmpServer, UnknownClientsGetSignedErrors) {
  const std::string clientCert = issue("client", "cmp-client", "Test Client");
  const std::string url = "127.0.0.1:";
  const struct {
    const char* what;
    std::vector<std::string> options;
    const char* serverText;
    int status;
  } cases[] = {
      {"unknown PKI user",
       {"-cmd", "ir", "-ref", "ABCDEFGHI", "-secret", "pass:abcdefghijkl", "-digest", "sha1"},
       "Couldn't find PKI user information for", QUIL_ERROR_NOTFOUND},
      {"signed cr without certificate ID",
       {"-cmd", "cr", "-cert", clientCert, "-key", pki_.key("cmp-client")},
       "Missing certificate ID for signature authentication of PKI messages", QUIL_ERROR_WRONGKEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Running run;
    ASSERT_TRUE(startServer(&run));
    const int port = run.port, server = run.session;
    std::vector<std::string> options = {"-server", url + std::to_string(port) + "/", "-srvcert",
                                        ca_, "-newkey", pki_.key("cmp-ir"), "-subject",
                                        "/CN=Issued", "-certout", path("issued.pem")};
    options.insert(options.end(), c.options.begin(), c.options.end());
    int exitCode = -1;
    const std::string log = runClient(options, &exitCode);
    EXPECT_EQ(run.finish(), c.status);
    EXPECT_NE(errorText(server).find(c.serverText), std::string::npos) << errorText(server);
    EXPECT_NE(exitCode, 0);
    EXPECT_NE(log.find("received ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("signerNotTrusted"), std::string::npos) << log;
  }
}

// A known user's requests that we refuse get error answers openssl reads: its default PBM
// (owf SHA-256) as badAlg, and a genm that isn't a PKIBoot request.
TEST_F(CmpServer, KnownUsersRefusedRequestsGetReadableErrors) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    int status;
    const char* serverText;
    const char* clientText;
  } cases[] = {
      {"default digest", {"-cmd", "ir"}, QUIL_ERROR_NOTAVAIL,
       "Invalid passwod-based MAC algorithm information", "badAlg"},
      {"genm", {"-cmd", "genm", "-digest", "sha1"}, QUIL_ERROR_NOTAVAIL,
       "Invalid genMsg type, expected PKIBoot request", "received ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id, password, cn;
    const int added = addPkiUser(&id, &password, &cn);
    if (added == 1) GTEST_SKIP() << "the CA store can't take PKI users yet";
    ASSERT_EQ(added, 0);
    Running run;
    ASSERT_TRUE(startServer(&run));
    std::vector<std::string> options = {
        "-server", server(run), "-ref", id, "-secret", "pass:" + password, "-srvcert", ca_,
        "-newkey", pki_.key("cmp-ir"), "-subject", "/C=US/O=Test/CN=" + cn, "-certout",
        path("issued.pem")};
    options.insert(options.end(), c.options.begin(), c.options.end());
    int exitCode = -1;
    const std::string log = runClient(options, &exitCode);
    EXPECT_EQ(run.finish(), c.status) << errorText(run.session);
    EXPECT_NE(errorText(run.session).find(c.serverText), std::string::npos)
        << errorText(run.session);
    EXPECT_NE(exitCode, 0);
    EXPECT_NE(log.find(c.clientText), std::string::npos) << log;
    EXPECT_EQ(count("certificates"), 0);
    EXPECT_EQ(count("certRequests"), 0);
  }
}

}  // namespace
