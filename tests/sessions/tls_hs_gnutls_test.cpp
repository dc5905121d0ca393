// The suite matrix against GnuTLS: every suite at every version it allows, our client to
// gnutls-serv and gnutls-cli to our server, 64 KiB both ways. gnutls-serv listens on every
// interface, so the peers run in a private network namespace: the outer test runs this program
// again under unshare, where the inner tests find QV_TLS_NETNS set.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/sessions/tls_hs_peers.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using sesstest::setString;

// The null test comes first because a std::string can't be built from a null pointer. A value
// other than "1" counts as outside.
bool insideNamespace() {
  const char* flag = std::getenv("QV_TLS_NETNS");
  return flag != nullptr && std::string(flag) == "1";
}

struct Suite {
  const char* name;
  const char* kx;      // GnuTLS key exchange
  const char* cipher;  // GnuTLS cipher
  const char* mac;
  // The suites with a SHA256 MAC exist from TLS 1.2 on, so the loops start them at version 3
  // instead of 1.
  bool tls12Only;
  // Picks the credentials on both sides: the shared key of alice, or a certificate and its key.
  bool psk;
};
// Two tests below pick entries by index, 13 and 15, so a new suite belongs at the end or those
// indexes have to move. Six entries run at one version and twelve at three, which makes 6 + 36 =
// 42 handshakes for our client; without the four DHE-PSK entries our server gets 32.
constexpr Suite kSuites[] = {
    {"DHE-PSK-AES128-SHA256", "DHE-PSK", "AES-128-CBC", "SHA256", true, true},
    {"DHE-PSK-AES128-SHA", "DHE-PSK", "AES-128-CBC", "SHA1", false, true},
    {"DHE-PSK-AES256-SHA", "DHE-PSK", "AES-256-CBC", "SHA1", false, true},
    {"DHE-PSK-3DES-SHA", "DHE-PSK", "3DES-CBC", "SHA1", false, true},
    {"PSK-AES128-SHA256", "PSK", "AES-128-CBC", "SHA256", true, true},
    {"PSK-AES128-SHA", "PSK", "AES-128-CBC", "SHA1", false, true},
    {"PSK-AES256-SHA", "PSK", "AES-256-CBC", "SHA1", false, true},
    {"PSK-3DES-SHA", "PSK", "3DES-CBC", "SHA1", false, true},
    {"DHE-RSA-AES128-SHA256", "DHE-RSA", "AES-128-CBC", "SHA256", true, false},
    {"DHE-RSA-AES256-SHA256", "DHE-RSA", "AES-256-CBC", "SHA256", true, false},
    {"DHE-RSA-AES128-SHA", "DHE-RSA", "AES-128-CBC", "SHA1", false, false},
    {"DHE-RSA-AES256-SHA", "DHE-RSA", "AES-256-CBC", "SHA1", false, false},
    {"DHE-RSA-3DES-SHA", "DHE-RSA", "3DES-CBC", "SHA1", false, false},
    {"AES128-SHA256", "RSA", "AES-128-CBC", "SHA256", true, false},
    {"AES256-SHA256", "RSA", "AES-256-CBC", "SHA256", true, false},
    {"AES128-SHA", "RSA", "AES-128-CBC", "SHA1", false, false},
    {"AES256-SHA", "RSA", "AES-256-CBC", "SHA1", false, false},
    {"3DES-SHA", "RSA", "3DES-CBC", "SHA1", false, false},
};

// Each list is emptied and given back a single entry, so the peer can agree to this one
// combination or fail, with nothing to fall back on. The version is the minor number of the
// protocol, one above the TLS 1.x name: PSK-AES128-SHA at version 2 gives +VERS-TLS1.1, +PSK,
// +AES-128-CBC and +SHA1.
std::string priority(const Suite& suite, int version, const std::string& extra = "") {
  return "NORMAL:-VERS-ALL:+VERS-TLS1." + std::to_string(version - 1) + ":-KX-ALL:+" + suite.kx +
         ":-CIPHER-ALL:+" + suite.cipher + ":-MAC-ALL:+" + suite.mac + extra;
}

// Exactly 65536 bytes, at least four full records of 16384. The numbered lines make a lost,
// repeated or swapped piece show up in the comparison.
std::string payload() {
  std::string data;
  // Runs until the text has reached 65536 bytes, so the resize below cuts and doesn't pad with
  // zero bytes. The newline then ends the cut line.
  for (int i = 0; data.size() < 65536; i++) data += "line " + std::to_string(i) + " of the echo\n";
  data.resize(65535);
  return data + "\n";
}

class TlsHsGnutls : public TlsTest {
 protected:
  void pskFile(const Peer& peer) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before gnutls-serv is started. The key is in hex there, while our side takes the same secret
    // as text.
    std::ofstream(peer.dir() + "/psk.txt") << "alice:" << toHexText("secret") << "\n";
  }
  // For a PSK suite this also writes the password file into the peer's directory, so it needs the
  // very Peer that will be started.
  std::vector<std::string> serverArgs(const Peer& peer, int port, const Suite& suite,
                                      int version, const std::string& extra = "") {
    std::vector<std::string> argv = {kGnutlsServ, "--echo", "-p", std::to_string(port),
                                     "--priority", priority(suite, version, extra)};
    if (suite.psk) {
      pskFile(peer);
      argv.insert(argv.end(), {"--pskpasswd", peer.dir() + "/psk.txt"});
    } else {
      argv.insert(argv.end(), {"--x509certfile", pki().dir + "/leaf.pem", "--x509keyfile",
                               pki().dir + "/leaf.key"});
    }
    return argv;
  }
  // Returns the session before it is activated, so that a test can still add to it, as the client
  // certificate test does with its private key.
  int client(int port, int version, const Suite& suite) {
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "localhost"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, version), 0);
    setClientTrust(session, suite.psk);
    return session;
  }
};

// Runs the inner tests in a network namespace of their own.
TEST_F(TlsHsGnutls, MatrixInAPrivateNetwork) {
  // The variable is inherited by the inner program, and a run started from there would nest yet
  // another namespace.
  if (insideNamespace()) GTEST_SKIP() << "the inner run";
  if (!sesstest::peerAvailable(kGnutlsServ, "gnutls-serv") ||
      !sesstest::peerAvailable("/usr/bin/unshare", "unshare") ||
      !sesstest::peerAvailable("/usr/sbin/ip", "ip") || !needOpenssl()) {
    return;
  }
  char self[4096];
  // readlink doesn't end the text with a zero, so one byte is kept free for the terminator set
  // below.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  int status = -1;
  // With -r the user is mapped to root inside the namespace, which is what allows ip to bring up
  // the loopback interface; a new network namespace starts with it down. The exec makes the exit
  // status that of the test program, and the filter selects the inner fixture by name.
  const std::string output = runCommand(
      "QV_TLS_NETNS=1 /usr/bin/unshare -rn sh -c '/usr/sbin/ip link set lo up && exec " +
          std::string(self) + " --gtest_filter=TlsHsGnutlsNs.*' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << output;
  // The summary line shows that the program got to the end of a test run.
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
}

// A fixture of its own gives the inner tests a name the filter can select. In an ordinary run they
// are skipped.
class TlsHsGnutlsNs : public TlsHsGnutls {
 protected:
  void SetUp() override {
    TlsHsGnutls::SetUp();
    // A skip in SetUp keeps the test body from running. The base class is set up first because its
    // TearDown still follows.
    if (!insideNamespace()) GTEST_SKIP() << "runs inside its own network namespace";
  }
};

TEST_F(TlsHsGnutlsNs, OurClientToGnutlsServerEverySuiteAndVersion) {
  if (!needOpenssl()) return;
  const std::string data = payload();
  for (const Suite& suite : kSuites) {
    for (int version = suite.tls12Only ? 3 : 1; version <= 3; version++) {
      SCOPED_TRACE(std::string(suite.name) + " TLS 1." + std::to_string(version - 1));
      Peer server;
      const int port = sesstest::freePort();
      server.start(serverArgs(server, port, suite, version));
      // The server needs time to start, and a connection made before it listens would be refused.
      ASSERT_TRUE(waitForListen(port, true)) << server.log();
      const int session = client(port, version, suite);
      const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
      EXPECT_EQ(status, 0) << sessionError(session) << "\n" << server.log();
      if (status == 0) {
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print 64 KiB twice.
        EXPECT_TRUE(roundTrip(session, data) == data);
      }
      (void)quilDestroySession(session);
      // The session is already destroyed, so the fixture has to drop its handle too.
      forget(session);
    }
  }
}

// gnutls-cli against our server; gnutls-cli fails after a DHE-PSK handshake of its own, so
// those suites run with our client above only.
TEST_F(TlsHsGnutlsNs, GnutlsClientToOurServerEverySuiteAndVersion) {
  if (!needOpenssl()) return;
  const std::string data = payload();
  for (const Suite& suite : kSuites) {
    if (suite.psk && std::string(suite.kx) == "DHE-PSK") continue;
    for (int version = suite.tls12Only ? 3 : 1; version <= 3; version++) {
      SCOPED_TRACE(std::string(suite.name) + " TLS 1." + std::to_string(version - 1));
      Listener listener;
      ASSERT_GT(listener.port(), 0);
      Peer peer;
      std::vector<std::string> argv = {kGnutlsCli, "127.0.0.1", "-p",
                                       std::to_string(listener.port()), "--priority",
                                       priority(suite, version)};
      if (suite.psk) {
        // gnutls-cli wants the key in hex; the server session below gets the same secret as plain
        // text.
        argv.insert(argv.end(), {"--pskusername", "alice", "--pskkey", toHexText("secret")});
      } else {
        argv.insert(argv.end(), {"--x509cafile", pki().dir + "/root.pem", "--verify-hostname",
                                 "server.example"});
      }
      peer.start(argv, true);
      const int connection = listener.accept();
      ASSERT_GE(connection, 0) << peer.log();
      const int server = create(QUIL_SESSION_SSL_SERVER);
      ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_NETWORKSOCKET, connection), 0);
      if (suite.psk) {
        ASSERT_EQ(setString(server, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
        ASSERT_EQ(setString(server, QUIL_ATTR_SESS_PASSWORD, "secret"), 0);
      } else {
        ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
      }
      // Handed over ahead of the handshake; gnutls-cli passes its input on once the handshake is
      // done.
      peer.send(data);
      const int status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
      EXPECT_EQ(status, 0) << sessionError(server) << "\n" << peer.log();
      if (status == 0) {
        EXPECT_TRUE(echoBack(server, data.size()) == data);
        // The last 200 bytes in the client's output show that the echo came back to its end, not
        // just that our server wrote it.
        EXPECT_TRUE(peer.waitFor(data.substr(data.size() - 200), 10));
        // Our flags as gnutls-cli saw them.
        const int32_t flags = qv::tlsProtocolFlags(sesstest::sessionRecord(server));
        const std::string log = peer.log();
        const size_t options = log.find("- Options:");
        ASSERT_NE(options, std::string::npos) << log;
        // From the heading to the end of its line. If the newline hasn't arrived, the count is far
        // too large and substr stops at the end of the log.
        const std::string line = log.substr(options, log.find('\n', options) - options);
        EXPECT_NE(line.find("safe renegotiation"), std::string::npos) << line;
        // Both ends must agree on whether the extension is in use, so this holds when both have it
        // and when neither has. The check of EtM below works the same way, while safe
        // renegotiation is required outright.
        EXPECT_EQ(line.find("extended master secret") != std::string::npos,
                  (flags & qv::TLS_PFLAG_EMS) != 0)
            << line;
        EXPECT_EQ(line.find("EtM") != std::string::npos, (flags & qv::TLS_PFLAG_ENCTHENMAC) != 0)
            << line;
      }
      peer.stop();
      (void)quilDestroySession(server);
      forget(server);
      ::close(connection);
    }
  }
}

// gnutls-cli -r resumes with our server: two connections, each to a server session of its own.
TEST_F(TlsHsGnutlsNs, GnutlsClientResumesWithOurServer) {
  if (!needOpenssl()) return;
  Listener listener;
  Peer peer;
  const Suite& suite = kSuites[13];  // AES128-SHA256
  // One gnutls-cli process makes both connections: with -r it connects, hangs up and connects
  // again with the session it kept.
  peer.start({kGnutlsCli, "127.0.0.1", "-p", std::to_string(listener.port()), "--priority",
              priority(suite, 3), "--x509cafile", pki().dir + "/root.pem", "--verify-hostname",
              "server.example", "-r"},
             true);
  for (int connectionNo = 0; connectionNo < 2; connectionNo++) {
    SCOPED_TRACE(connectionNo);
    const int connection = listener.accept();
    ASSERT_GE(connection, 0) << peer.log();
    // The first server session is destroyed before this one is made for the second connection, so
    // resumption has to rest on state that outlives a session.
    const int server = create(QUIL_SESSION_SSL_SERVER);
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_NETWORKSOCKET, connection), 0);
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1), 0) << sessionError(server);
    const bool resumed = qv::hasSessionFlag(sesstest::sessionRecord(server), qv::SESSION_FLAG_RESUMED);
    // The first connection must be a full handshake and the second a resumed one; a resumption on
    // both would be as wrong as on neither.
    EXPECT_EQ(resumed, connectionNo == 1);
    // Data is sent over the second connection alone, to show that the keys made from the resumed
    // secret work both ways. The client's own message then confirms what our flag says.
    if (connectionNo == 1) {
      peer.send("ping\n");
      EXPECT_EQ(echoBack(server, 5), "ping\n");
      EXPECT_TRUE(peer.waitFor("*** This is a resumed session", 5)) << peer.log();
    }
    (void)quilDestroySession(server);
    forget(server);
    ::close(connection);
  }
  peer.stop();
}

// Our client with a certificate to gnutls-serv that requires and checks one.
TEST_F(TlsHsGnutlsNs, OurClientCertificateToGnutlsServer) {
  if (!needOpenssl()) return;
  const Suite& suite = kSuites[15];  // AES128-SHA
  // The suite is allowed at all three versions, and the client's signature is made differently
  // before TLS 1.2 than from it on, so one version wouldn't cover both.
  for (int version = 1; version <= 3; version++) {
    SCOPED_TRACE(version);
    Peer server;
    const int port = sesstest::freePort();
    std::vector<std::string> argv = serverArgs(server, port, suite, version);
    // Without a certificate that leads to this root the server breaks off the handshake, so a
    // successful activation already means ours was accepted.
    argv.insert(argv.end(), {"--require-client-cert", "--verify-client-cert", "--x509cafile",
                             pki().dir + "/root.pem"});
    server.start(argv);
    ASSERT_TRUE(waitForListen(port, true)) << server.log();
    const int session = client(port, version, suite);
    // Has to be set before the activation, which is when the server asks for the certificate.
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    EXPECT_EQ(status, 0) << sessionError(session) << "\n" << server.log();
    if (status == 0) {
      EXPECT_EQ(roundTrip(session, "abc\n"), "abc\n");
    }
    (void)quilDestroySession(session);
    forget(session);
  }
}

}  // namespace
}  // namespace tlstest
