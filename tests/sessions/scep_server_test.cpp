// Our enrolment server on 127.0.0.1 over a SQLite CA store, driven by curl and the scep
// package's client: the GET operations read by openssl, the limit of four GETs before the PKI
// operation, a CertRep that openssl verifies and opens, and scepclient's enrolment refused for
// its transaction ID, which names no PKI user.
#include <atomic>
#include <fstream>

#include "tests/sessions/scep_server_support.h"

namespace {

using sceptest::Bytes;
using sceptest::run;

inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kScepClient = "/usr/bin/scepclient";
inline constexpr const char* kPython = "/usr/bin/python3";

// Takes the client's GETs and keeps the body of its POST, then refuses it: a PKI message of
// our client, captured for replay.
constexpr const char* kCaptureScript = R"(import sys, http.server
port, cacert, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def reply(self, code, body, kind):
        self.send_response(code)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if 'GetCACaps' in self.path:
            self.reply(200, b'POSTPKIOperation\nSHA-256\nAES\n', 'text/plain')
        else:
            self.reply(200, open(cacert, 'rb').read(), 'application/x-x509-ca-cert')
    def do_POST(self):
        data = self.rfile.read(int(self.headers['Content-Length']))
        open(out, 'wb').write(data)
        self.close_connection = True
        self.reply(500, b'', 'text/plain')
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', port), Handler)
server.timeout = 30
server.handle_request()
)";

class ScepServer : public sceptest::ScepServerFixture {
 protected:
  void SetUp() override {
    ScepServerFixture::SetUp();
    if (IsSkipped()) return;
    if (!sesstest::peerAvailable(kCurl, "curl")) GTEST_SKIP() << "needs curl";
  }
  // Runs a command to its end (at most 60 s); its exit code.
  int runLogged(std::vector<std::string> argv, const std::string& log) {
    argv.insert(argv.begin(), {"/usr/bin/timeout", "60"});
    const pid_t pid = sesstest::spawn(argv, log);
    int status = -1;
    (void)::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string getUrl(int port, const std::string& operation) {
    return url(port) + "?operation=" + operation;
  }
  // Our client's PKI message for the user, as it goes over the wire.
  Bytes capturedRequest(const sceptest::PkiUser& user, const std::string& keyName) {
    writeText("capture.py", kCaptureScript);
    run(std::string(cmptest::kOpenssl) + " x509 -in " + caPem_ + " -outform DER -out " +
        path("ca.der"));
    const int port = sesstest::freePort();
    const pid_t capture =
        sesstest::spawn({"/usr/bin/timeout", "60", kPython, path("capture.py"),
                         std::to_string(port), path("ca.der"), path("request.der")},
                        path("capture.log"));
    EXPECT_TRUE(waitForListener(port));
    const int client = clientSession(user.id, user.password, keyName, user.cn.c_str());
    setString(client, QUIL_ATTR_SESS_SERVER_NAME, url(port));
    EXPECT_NE(quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    int status = -1;
    (void)::waitpid(capture, &status, 0);
    return checkspeer::readFile(path("request.der"));
  }
};

// Each curl run is one connection, answered by a server activation of its own that ends with
// 0 when curl leaves. The caps are the lines by algorithm; the CA certificate and chain are
// what openssl reads as the depot CA.
TEST_F(ScepServer, CurlReadsTheGetOperations) {
  const struct {
    const char* operation;
    std::string check;
    const char* expected;
  } cases[] = {
      {"GetCACaps", "cat " + path("out"),
       "AES\nPOSTPKIOperation\nDES3\nSCEPStandard\nSHA-1\nSHA-256\n"},
      {"GetCACert",
       std::string(cmptest::kOpenssl) + " x509 -inform DER -noout -subject -nameopt compat -in " +
           path("out"),
       "CN=Depot CA"},
      {"getcacertchain",
       std::string(cmptest::kOpenssl) + " pkcs7 -inform DER -print_certs -noout -in " + path("out"),
       "Depot CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    Running server;
    ASSERT_TRUE(startScepServer(&server));
    const int exitCode = runLogged({kCurl, "-sS", "-f", "-o", path("out"), "-D", path("headers"),
                                    getUrl(server.port, c.operation)},
                                   path("curl.log"));
    EXPECT_EQ(exitCode, 0) << sesstest::readFile(path("curl.log"));
    EXPECT_EQ(server.finish(), 0) << errorText(server.session);
    int status = -1;
    const std::string out = cmptest::run(c.check, &status);
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
}

// Four GETs are served; a fifth on the same connection gets an HTTP error and ends the
// activation with OVERFLOW. Four GETs and then a PKI operation: the operation is served, and
// its CertRep verifies under the CA and opens with the client's key in openssl.
TEST_F(ScepServer, FourGetsBeforeTheOperation) {
  {
    Running server;
    ASSERT_TRUE(startScepServer(&server));
    const std::string caps = getUrl(server.port, "GetCACaps");
    std::vector<std::string> argv = {kCurl, "-s", "-w", "%{http_code}\\n"};
    for (int i = 0; i < 5; i++) argv.insert(argv.end(), {"-o", "/dev/null", caps});
    (void)runLogged(argv, path("five.log"));
    EXPECT_EQ(server.finish(), QUIL_ERROR_OVERFLOW);
    EXPECT_NE(errorText(server.session).find("Excessive number"), std::string::npos);
    const std::string codes = sesstest::readFile(path("five.log"));
    EXPECT_EQ(codes.substr(0, 16), "200\n200\n200\n200\n") << codes;
    EXPECT_GT(codes.size(), 16u);
    EXPECT_NE(codes.substr(16, 3), "200") << codes;
  }
  const sceptest::PkiUser user = addScepUser("Replayed Client");
  const Bytes request = capturedRequest(user, "scep-client");
  ASSERT_GT(request.size(), 500u);
  Running server;
  ASSERT_TRUE(startScepServer(&server));
  const std::string caps = getUrl(server.port, "GetCACaps");
  const int exitCode = runLogged(
      {kCurl, "-sS", "-o", "/dev/null", caps, caps, getUrl(server.port, "GetCACert"), caps,
       "--next", "-sS", "-f", "-H", "Content-Type: application/x-pki-message", "--data-binary",
       "@" + path("request.der"), "-o", path("certrep.der"), getUrl(server.port, "PKIOperation")},
      path("four.log"));
  EXPECT_EQ(exitCode, 0) << sesstest::readFile(path("four.log"));
  EXPECT_EQ(server.finish(), 0) << errorText(server.session);
  EXPECT_NE(storedCert(user.cn), -1);
  int status = -1;
  const std::string openssl = cmptest::kOpenssl;
  const std::string verified =
      cmptest::run(openssl + " cms -verify -inform DER -in " + path("certrep.der") + " -CAfile " +
                       caPem_ + " -purpose any -out " + path("enveloped.der") + " 2>&1",
                   &status);
  ASSERT_EQ(status, 0) << verified;
  const std::string opened =
      cmptest::run(openssl + " cms -decrypt -inform DER -in " + path("enveloped.der") + " -inkey " +
                       pki_.key("scep-client") + " -out " + path("chain.der") + " 2>&1 && " +
                       openssl + " pkcs7 -inform DER -print_certs -noout -in " + path("chain.der"),
                   &status);
  EXPECT_EQ(status, 0) << opened;
  EXPECT_NE(opened.find("Replayed Client"), std::string::npos) << opened;
}

// scepclient gets its caps and the CA certificate on connections of its own; its PKCSReq names
// the SHA-1 of its key as transaction ID, which isn't a PKI user ID: an HTTP error, and the
// store is unchanged.
TEST_F(ScepServer, ScepclientRefusedForItsTransactionID) {
  if (!sesstest::peerAvailable(kScepClient, "scepclient")) GTEST_SKIP() << "needs scepclient";
  const sceptest::PkiUser user = addScepUser("Scepclient");
  run("mkdir -p " + path("sc"));
  // scepclient reads only the traditional RSA key form.
  run(std::string(cmptest::kOpenssl) + " rsa -traditional -in " + pki_.key("scep-other") +
      " -out " + path("sc/client.key"));
  std::string lastText;
  int lastStatus = 1;
  const int port = sesstest::freePort();
  // One activation per connection, until scepclient ends.
  std::atomic<bool> done{false}, finished{false};
  std::thread serving([&] {
    for (int i = 0; i < 8 && !done; i++) {
      const int session = scepServerSession(port, caKey());
      (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 3);
      const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
      if (status != 0 && status != QUIL_ERROR_TIMEOUT && status != QUIL_ERROR_OPEN) {
        lastStatus = status;
        lastText = errorText(session);
      }
      if (status == QUIL_ERROR_BADDATA) break;
    }
    finished = true;
  });
  ASSERT_TRUE(waitForListener(port));
  const int exitCode = runLogged({"/bin/sh", "-c",
                                  "cd " + path("sc") + " && exec " + kScepClient + " -server-url " +
                                      url(port) + " -challenge " + user.password +
                                      " -private-key " + path("sc/client.key") + " -cn Scepclient"},
                                 path("scepclient.log"));
  done = true;
  // A server still waiting for a client is released by a connection that closes at once.
  if (!finished) (void)sesstest::waitForPort(port);
  serving.join();
  EXPECT_NE(exitCode, 0);
  EXPECT_EQ(lastStatus, QUIL_ERROR_BADDATA) << lastText << "\n"
                                            << sesstest::readFile(path("scepclient.log"));
  EXPECT_NE(lastText.find("Request has an invalid transaction ID '"), std::string::npos)
      << lastText << "\n"
      << sesstest::readFile(path("scepclient.log"));
  EXPECT_EQ(storedCert(user.cn), -1);
}

}  // namespace
