// Pre-shared-key handshakes with real peers: our client against openssl s_server, our server
// against openssl s_client, data both ways.
#include <thread>

#include "encodings/encodings.h"
#include "tests/sessions/tls_hs_peers.h"

namespace tlstest {
namespace {

using sesstest::setString;

// Client tests start s_server with -rev, which sends each line back reversed, and activate a
// session made by client() against it. The server test swaps the roles: activation listens,
// accepts and shakes hands in one blocking call, so it runs on a thread while the main thread
// starts s_client. Both sides must hold the same key bytes, which our sessions take as a password
// and openssl takes as hex through toHexText. A mismatch shows up as a failed handshake.
class TlsHsPsk : public TlsTest {
 protected:
  int client(int port, int version, const std::string& user, const std::string& password) {
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "localhost"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, version), 0);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, user), 0);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, password), 0);
    return session;
  }
};

TEST_F(TlsHsPsk, OurClientAgainstOpensslServer) {
  if (!sesstest::peerAvailable(kOpenssl, "openssl")) return;
  struct Case {
    const char* cipher;
    int version;
  };
  // The number is the minor version both sides are pinned to: 3 is TLS 1.2, 2 is TLS 1.1 and 1 is
  // TLS 1.0.
  const Case cases[] = {
      {"PSK-AES128-CBC-SHA", 3},       {"PSK-AES256-CBC-SHA", 2},
      {"PSK-AES128-CBC-SHA256", 3},    {"DHE-PSK-AES128-CBC-SHA", 1},
      {"DHE-PSK-AES256-CBC-SHA", 3},   {"DHE-PSK-AES128-CBC-SHA256", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    Peer server;
    const int port = sesstest::freePort();
    // Versions below TLS 1.2 need OpenSSL's security level 0, so version 2 gives
    // "PSK-AES256-CBC-SHA:@SECLEVEL=0" while version 3 leaves the cipher name as it is.
    const std::string level = c.version < 3 ? ":@SECLEVEL=0" : "";
    server.start({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                  "1", "-nocert", "-psk", toHexText("secret"), "-psk_identity", "alice",
                  c.version == 3 ? "-tls1_2" : (c.version == 2 ? "-tls1_1" : "-tls1"), "-cipher",
                  std::string(c.cipher) + level, "-rev"});
    // Connecting before s_server listens would be refused, and it prints ACCEPT once it does.
    ASSERT_TRUE(server.waitFor("ACCEPT")) << server.log();
    const int session = client(port, c.version, "alice", "secret");
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    EXPECT_EQ(status, 0) << sessionError(session) << "\n" << server.log();
    if (status == 0) {
      // The reversal leaves the newline at the end, so six bytes go out and six come back, as
      // roundTrip expects.
      EXPECT_EQ(roundTrip(session, "hello\n"), "olleh\n") << server.log();
    }
    (void)quilDestroySession(session);
    forget(session);
  }
}

TEST_F(TlsHsPsk, OpensslClientAgainstOurServer) {
  if (!sesstest::peerAvailable(kOpenssl, "openssl")) return;
  struct Case {
    const char* cipher;
    const char* version;
  };
  const Case cases[] = {
      {"PSK-AES128-CBC-SHA", "-tls1_2"},
      {"DHE-PSK-AES128-CBC-SHA256", "-tls1_2"},
      {"DHE-PSK-AES256-CBC-SHA", "-tls1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    const int port = sesstest::freePort();
    const int server = create(QUIL_SESSION_SSL_SERVER);
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    // Each password follows its user name to form a pair. With alice in the middle and a different
    // password for each user, a server that simply took the first or last pair would fail the
    // handshake.
    for (const char* user : {"bob", "alice", "carol"}) {
      ASSERT_EQ(sesstest::setString(server, QUIL_ATTR_SESS_USERNAME, user), 0);
      ASSERT_EQ(sesstest::setString(server, QUIL_ATTR_SESS_PASSWORD, std::string("pw-") + user), 0);
    }
    int status = -1;
    std::string echoed;
    // The thread writes status and echoed by reference, so they may be read only after join().
    std::thread serving([&] {
      status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
      if (status == 0) echoed = echoBack(server, 5);
    });
    ASSERT_TRUE(waitForListen(port));
    Peer peer;
    peer.start({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-psk",
                toHexText("pw-alice"), "-psk_identity", "alice", c.version, "-cipher",
                std::string(c.cipher) + ":@SECLEVEL=0", "-quiet"},
               true);
    // The line can be sent before the handshake is done: it waits in the stdin pipe until s_client
    // reads it. The serving thread needs these five bytes for echoBack to finish.
    peer.send("ping\n");
    serving.join();
    EXPECT_EQ(status, 0) << sessionError(server) << "\n" << peer.log();
    EXPECT_EQ(echoed, "ping\n");
    EXPECT_TRUE(peer.waitFor("ping", 5)) << peer.log();
    // Only the authenticated user's pair is left.
    EXPECT_EQ(sesstest::getString(server, QUIL_ATTR_SESS_USERNAME), "alice");
    peer.stop();
    (void)quilDestroySession(server);
    forget(server);
  }
}

// A password in PKI-user text form is the key it encodes: s_server holds the decoded bytes.
TEST_F(TlsHsPsk, PkiUserTextPasswordIsItsDecodedKey) {
  if (!sesstest::peerAvailable(kOpenssl, "openssl")) return;
  const std::string value = "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC";
  char text[32];
  int32_t textLength = 0;
  ASSERT_EQ(qv::encodePKIUserValue(text, sizeof(text), &textLength, value.data(), 12, 4), 0);
  uint8_t decoded[64];
  int32_t decodedLength = 0;
  ASSERT_EQ(qv::decodePKIUserValue(decoded, 64, &decodedLength, text, textLength), 0);
  // The explicit length keeps the key whole even if a decoded byte is zero.
  const std::string key(reinterpret_cast<char*>(decoded), static_cast<size_t>(decodedLength));
  Peer server;
  const int port = sesstest::freePort();
  server.start({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                "1", "-nocert", "-psk", toHexText(key), "-psk_identity", "alice", "-tls1_2",
                "-cipher", "PSK-AES128-CBC-SHA", "-rev"});
  ASSERT_TRUE(server.waitFor("ACCEPT")) << server.log();
  // Our client gets the text while s_server got the decoded bytes. If the client used the text's
  // characters as the key, the two premaster secrets would differ and activation would fail.
  const int session = client(port, 3, "alice", std::string(text, static_cast<size_t>(textLength)));
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0)
      << sessionError(session) << "\n" << server.log();
  EXPECT_EQ(roundTrip(session, "hello\n"), "olleh\n");
  (void)quilDestroySession(session);
  forget(session);
}

}  // namespace
}  // namespace tlstest
