// Resumption with openssl: our client resumes with s_server (which says "Reused"), our server
// resumes s_client's saved session, and what may not resume starts afresh or fails.
#include <thread>

#include "tests/sessions/tls_hs_peers.h"

namespace tlstest {
namespace {

using sesstest::setString;

class TlsHsResume : public TlsTest {
 protected:
  // One GET to s_server -www; the page it answers with.
  std::string fetchPage(int port, const std::string& name, const Bytes& pin, int* status) {
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, name), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin.data(),
                                     static_cast<int>(pin.size())),
              0);
    *status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    std::string page;
    if (*status == 0) {
      const std::string get = "GET / HTTP/1.0\r\n\r\n";
      int copied = 0;
      EXPECT_EQ(quilPushData(session, get.data(), static_cast<int>(get.size()), &copied), 0);
      EXPECT_EQ(quilFlushData(session), 0);
      char buffer[4096];
      for (int i = 0; i < 100; i++) {
        int got = 0;
        if (quilPopData(session, buffer, sizeof(buffer), &got) != 0 || got == 0) break;
        page.append(buffer, static_cast<size_t>(got));
        if (page.find("</HTML>") != std::string::npos) break;
      }
    } else {
      page = sessionError(session);
    }
    (void)quilDestroySession(session);
    forget(session);
    return page;
  }
  // Our server for one connection, answering one line; the activation status.
  int serveOnce(int server, Peer* peer, const std::vector<std::string>& argv) {
    int status = -1;
    std::thread serving([&] {
      status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
      if (status == 0) (void)echoBack(server, 5);
    });
    if (!waitForListen(sessionPort_)) ADD_FAILURE() << "our server isn't listening";
    peer->start(argv, true);
    peer->send("ping\n");
    serving.join();
    (void)peer->wait(5);
    peer->stop();
    return status;
  }
  int server(int port) {
    sessionPort_ = port;
    const int session = create(QUIL_SESSION_SSL_SERVER);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
    return session;
  }
  int sessionPort_ = 0;
};

TEST_F(TlsHsResume, OurClientResumesWithOpensslServer) {
  if (!needOpenssl()) return;
  const Bytes pin = pki().fingerprint("leaf", false);
  Peer server;
  const int port = sesstest::freePort();
  server.start({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                "3", "-cert", pki().dir + "/leaf.pem", "-key", pki().dir + "/leaf.key",
                "-tls1_2", "-cipher", "AES128-SHA256", "-www"});
  ASSERT_TRUE(server.waitFor("ACCEPT")) << server.log();
  int status = -1;
  std::string page = fetchPage(port, "localhost", pin, &status);
  ASSERT_EQ(status, 0) << page;
  EXPECT_NE(page.find("New, "), std::string::npos) << page;
  page = fetchPage(port, "localhost", pin, &status);
  ASSERT_EQ(status, 0) << page;
  EXPECT_NE(page.find("Reused, "), std::string::npos) << page;
  // Another name for the same server is another cache entry: a full handshake.
  page = fetchPage(port, "127.0.0.1", pin, &status);
  ASSERT_EQ(status, 0) << page;
  EXPECT_NE(page.find("New, "), std::string::npos) << page;
}

TEST_F(TlsHsResume, OurServerResumesOpensslClientsSavedSession) {
  if (!needOpenssl()) return;
  Peer first, second, third;
  const std::string saved = first.dir() + "/session.pem";
  const auto clientArgs = [&](int port, const std::string& sessionOption,
                              const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {kOpenssl,    "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port), "-tls1_2", "-cipher",
                                     "DHE-RSA-AES128-SHA256", sessionOption, saved};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  int port = sesstest::freePort();
  int session = server(port);
  ASSERT_EQ(serveOnce(session, &first, clientArgs(port, "-sess_out", {})), 0)
      << sessionError(session) << first.log();
  EXPECT_NE(first.log().find("New, TLSv1.2"), std::string::npos) << first.log();

  port = sesstest::freePort();
  session = server(port);
  ASSERT_EQ(serveOnce(session, &second, clientArgs(port, "-sess_in", {})), 0)
      << sessionError(session) << second.log();
  EXPECT_NE(second.log().find("Reused, TLSv1.2"), std::string::npos) << second.log();

  // The same session without encrypt-then-MAC may not resume.
  port = sesstest::freePort();
  session = server(port);
  EXPECT_EQ(serveOnce(session, &third, clientArgs(port, "-sess_in", {"-no_etm"})),
            QUIL_ERROR_INVALID);
  EXPECT_NE(sessionError(session).find("Session with options 600 was resumed with options 400"),
            std::string::npos)
      << sessionError(session);
}

// Each connection s_client makes is handed to a fresh server session of ours; the connections
// count, and what s_client printed.
class TlsHsResumeAccepts : public TlsHsResume {
 protected:
  int serveConnections(Peer* peer, const std::vector<std::string>& options, int connections) {
    Listener listener;
    std::vector<std::string> argv = {kOpenssl, "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(listener.port()), "-tls1_2",
                                     "-cipher", "AES128-SHA256"};
    argv.insert(argv.end(), options.begin(), options.end());
    peer->start(argv, true);
    int served = 0;
    for (int i = 0; i < connections; i++) {
      const int connection = listener.accept(10);
      if (connection < 0) break;
      const int session = create(QUIL_SESSION_SSL_SERVER);
      EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, connection), 0);
      EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
      const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
      EXPECT_EQ(status, 0) << sessionError(session) << peer->log();
      if (status == 0) served++;
      (void)quilDestroySession(session);
      forget(session);
      ::close(connection);
    }
    peer->closeInput();
    (void)peer->wait(10);
    return served;
  }
  // The session ID length in the ClientHello that s_client -msg dumped, -1 if none was found.
  static int offeredSessionIdLength(const std::string& log) {
    // type, 24-bit length, version, random, then the ID's length.
    const std::vector<uint8_t> hello = dumpedMessage(log, "ClientHello");
    return hello.size() > 38 ? hello[38] : -1;
  }
  static int count(const std::string& text, const std::string& what) {
    int found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      found++;
    }
    return found;
  }
};

TEST_F(TlsHsResumeAccepts, ReconnectsResumeEveryTime) {
  if (!needOpenssl()) return;
  Peer peer;
  // -reconnect: the first connection and five more with its session.
  EXPECT_EQ(serveConnections(&peer, {"-reconnect"}, 6), 6);
  EXPECT_EQ(count(peer.log(), "Reused, TLSv1.2"), 5) << peer.log();
}

// The cache key carries the name the client asked for: a session made for one name starts
// afresh under another and resumes under its own.
TEST_F(TlsHsResumeAccepts, AnotherServerNameStartsAfresh) {
  if (!needOpenssl()) return;
  Peer first, other, same;
  const std::string saved = first.dir() + "/session.pem";
  EXPECT_EQ(serveConnections(&first, {"-servername", "a.example.test", "-sess_out", saved}, 1), 1);
  EXPECT_NE(first.log().find("New, TLSv1.2"), std::string::npos) << first.log();
  EXPECT_EQ(serveConnections(&other, {"-servername", "b.example.test", "-sess_in", saved, "-msg"},
                             1),
            1);
  EXPECT_EQ(offeredSessionIdLength(other.log()), 16) << other.log();
  EXPECT_NE(other.log().find("New, TLSv1.2"), std::string::npos) << other.log();
  EXPECT_EQ(serveConnections(&same, {"-servername", "a.example.test", "-sess_in", saved}, 1), 1);
  EXPECT_NE(same.log().find("Reused, TLSv1.2"), std::string::npos) << same.log();
}

}  // namespace
}  // namespace tlstest
