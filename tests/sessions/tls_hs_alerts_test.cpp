// Known answers and refusals with openssl: our master secret equals the one s_server logs for
// every key exchange, with and without the extended master secret; a wrong pre-shared key, no
// common suite and a fallback signal end the handshake with the alert they deserve.
#include <fstream>
#include <thread>

#include "sessions/session_cache.h"
#include "tests/sessions/tls_hs_peers.h"

namespace tlstest {
namespace {

using sesstest::setString;

std::string hexOf(const Bytes& bytes) {
  return toHexText(std::string(bytes.begin(), bytes.end()));
}

// The psk flag given to client() and serverArgs() must match, so that both ends use the same kind
// of authentication. Tests start the server first, then activate the session, and read
// cachedMaster() while the session still exists.
class TlsHsAlerts : public TlsTest {
 protected:
  // Configures the session without connecting. The handshake runs when the caller sets
  // QUIL_ATTR_SESS_ACTIVE, and the caller destroys the session. The password defaults to the one
  // serverArgs() gives to s_server, so a test gets a key mismatch by passing another.
  int client(int port, bool psk, const std::string& password = "secret") {
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "localhost"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    setClientTrust(session, psk, password);
    return session;
  }
  // With "-naccept 1" s_server ends after one connection, so a server can't be reused for a second
  // case. With "-rev" it sends lines back reversed, which is why "abc\n" returns as "cba\n".
  std::vector<std::string> serverArgs(int port, bool psk, const std::string& cipher) {
    std::vector<std::string> argv = {kOpenssl, "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                                     "-tls1_2", "-cipher", cipher, "-rev"};
    if (psk) {
      // s_server takes the pre-shared key in hex, so "secret" is passed as 736563726574. It also
      // needs -nocert, or it would look for a certificate file.
      argv.insert(argv.end(), {"-nocert", "-psk", toHexText("secret"), "-psk_identity", "alice"});
    } else {
      argv.insert(argv.end(), {"-cert", pki().dir + "/leaf.pem", "-key", pki().dir + "/leaf.key"});
    }
    return argv;
  }
  // The master secret the session left in the cache, found as its next handshake would.
  static Bytes cachedMaster(int session, bool pinned) {
    qv::SessionInfo* record = sesstest::sessionRecord(session);
    qv::SSLHandshakeInfo handshake;
    qv::initHandshakeInfo(&handshake);
    // The lookup key is computed from the session record together with this handshake info, so the
    // flag has to be set before getClientCacheAltKey() runs.
    handshake.callerPinned = pinned ? 1 : 0;
    uint8_t altKey[qv::TLS_CACHE_ALTKEY_MAX];
    int32_t altKeyLength = 0;
    EXPECT_EQ(qv::getClientCacheAltKey(record, &handshake, altKey, sizeof(altKey), &altKeyLength),
              0);
    qv::ScoreboardLookupResult result{};
    const int32_t found =
        qv::lookupScoreboardEntry(qv::sslSessionInfo(record)->scoreboardInfo.get(),
                                  qv::SCOREBOARD_LOOKUP_ALTKEY, altKey, altKeyLength, &result);
    EXPECT_GE(found, 0);
    // A negative result means no entry was found, and result then holds nothing to read. The empty
    // return makes the caller's comparison fail instead. On success the bytes are copied, so the
    // value doesn't depend on the cache's storage afterwards.
    if (found < 0) return {};
    return Bytes(result.dataBuffer, result.dataBuffer + result.dataSize);
  }
};

TEST_F(TlsHsAlerts, MasterSecretEqualsTheServersKeyLog) {
  if (!needOpenssl()) return;
  struct Case {
    const char* cipher;
    bool psk;
  };
  const Case cases[] = {{"AES128-SHA256", false},
                        {"DHE-RSA-AES128-SHA256", false},
                        {"PSK-AES128-CBC-SHA256", true},
                        {"DHE-PSK-AES128-CBC-SHA256", true}};
  // Two settings times four suites give eight handshakes, with a new server, port, key log and
  // configuration for each.
  for (const bool ems : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.cipher) + (ems ? " with EMS" : " without EMS"));
      Peer server;
      const int port = sesstest::freePort();
      const std::string keyLog = server.dir() + "/keys.log";
      const std::string config = server.dir() + "/openssl.cnf";
      // OpenSSL applies the system_default section to the contexts it creates, so the minus sign
      // before ExtendedMasterSecret turns the extension off in s_server. With EMS wanted, no
      // Options line is written and the default stays. The temporary stream closes at the end of
      // the statement, so the file is complete before the server reads it.
      std::ofstream(config) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                               "system_default = defaults\n[defaults]\n"
                            << (ems ? "" : "Options = -ExtendedMasterSecret\n");
      std::vector<std::string> argv = serverArgs(port, c.psk, c.cipher);
      argv.insert(argv.end(), {"-keylogfile", keyLog});
      // Put in front of the openssl command, env sets the variable for the child process alone and
      // leaves the test's own environment unchanged.
      argv.insert(argv.begin(), {"/usr/bin/env", "OPENSSL_CONF=" + config});
      server.start(argv);
      ASSERT_TRUE(server.waitFor("ACCEPT")) << server.log();
      const int session = client(port, c.psk);
      ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0) << sessionError(session);
      EXPECT_EQ(roundTrip(session, "abc\n"), "cba\n");
      // Both sides would agree on the master secret whichever way it was derived, so the
      // comparison below can't show that the extension was really on or off. This check does.
      EXPECT_EQ((qv::tlsProtocolFlags(sesstest::sessionRecord(session)) & qv::TLS_PFLAG_EMS) != 0,
                ems);
      //   CLIENT_RANDOM <client random> <master secret>
      const std::string log = sesstest::readFile(keyLog);
      const size_t line = log.find("CLIENT_RANDOM ");
      ASSERT_NE(line, std::string::npos) << log;
      // Skips the 14 characters of the label and its space, the 64 hex digits of the 32-byte
      // client random and one space, so the secret starts 79 characters in. Its 48 bytes take 96
      // hex digits.
      const std::string master = log.substr(line + 14 + 64 + 1, 96);
      EXPECT_EQ(hexOf(cachedMaster(session, !c.psk)), master);
      (void)quilDestroySession(session);
      forget(session);
    }
  }
}

TEST_F(TlsHsAlerts, RefusalsCarryTheirAlert) {
  if (!needOpenssl()) return;
  struct Case {
    const char* name;
    bool serverPsk, clientPsk;
    const char* cipher;
    const char* password;
    const char* text;
  };
  // With a wrong pre-shared key the two sides derive different record keys, so the mismatch shows
  // up as a MAC failure and not as a message about the key. The second row works only while our
  // client doesn't offer the one suite the server accepts; it needs another suite if that changes.
  const Case cases[] = {
      {"wrong pre-shared key", true, true, "PSK-AES128-CBC-SHA", "wrong", "Bad record MAC"},
      {"no common suite", false, false, "ECDHE-RSA-AES128-GCM-SHA256", "secret",
       "Handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer server;
    const int port = sesstest::freePort();
    server.start(serverArgs(port, c.serverPsk, c.cipher));
    ASSERT_TRUE(server.waitFor("ACCEPT")) << server.log();
    const int session = client(port, c.clientPsk, c.password);
    EXPECT_NE(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    EXPECT_NE(sessionError(session).find(c.text), std::string::npos) << sessionError(session);
    (void)quilDestroySession(session);
    forget(session);
  }
}

// A client that signals a fallback to TLS 1.1 is refused by our TLS 1.2 server.
TEST_F(TlsHsAlerts, FallbackSignalGetsInappropriateFallback) {
  if (!needOpenssl()) return;
  Listener listener;
  Peer peer;
  // The fallback signal is an extra value in the client's suite list. It tells a server that
  // supports a higher version than the one offered, here TLS 1.2 against 1.1, to refuse. Security
  // level 0 is there because newer OpenSSL releases won't offer TLS 1.1 at higher levels.
  peer.start({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
              "-tls1_1", "-fallback_scsv", "-cipher", "AES128-SHA:@SECLEVEL=0"},
             true);
  const int connection = listener.accept();
  ASSERT_GE(connection, 0) << peer.log();
  const int server = create(QUIL_SESSION_SSL_SERVER);
  ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_NETWORKSOCKET, connection), 0);
  ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
  EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_NOSECURE);
  EXPECT_TRUE(peer.waitFor("inappropriate fallback", 5)) << peer.log();
  peer.stop();
  ::close(connection);
}

}  // namespace
}  // namespace tlstest
