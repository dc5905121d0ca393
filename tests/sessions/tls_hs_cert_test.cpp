// Certificate suites with openssl: how our client comes to trust a server (pin, trusted chain,
// name) and what it refuses, our server's chain read by s_client, and both key exchanges.
#include <thread>

#include "tests/sessions/tls_hs_peers.h"

namespace tlstest {
namespace {

using sesstest::setString;

// Leaves beside the shared test PKI: "localhost" (a dNSName), "expired", and a self-signed one.
struct ExtraPki {
  bool ready = false;
  std::string dir;
};
// Built once per process, on the first call, and written into the shared PKI's directory. The
// script isn't run if the shared PKI isn't ready, and its steps are joined with &&, so ready is
// true only if they succeed to the last. The three new certificates carry the leaf's key, which
// lets startServer() pass leaf.key whichever certificate it serves.
const ExtraPki& extraPki() {
  static const ExtraPki made = [] {
    ExtraPki result;
    const std::string base = pki().dir;
    result.dir = base;
    // The request names wrong.example as its common name, so a match with "localhost" can come
    // only from the dNSName. The expired leaf is issued under a faked clock for 30 days from 1
    // January 2020. The self-signed certificate does name localhost, so its refusal is about the
    // missing chain and not about the name.
    const std::string script =
        "cd " + base +
        " && printf 'subjectAltName=DNS:localhost,DNS:*.example.test\\nkeyUsage=critical,"
        "digitalSignature,keyEncipherment\\n' > host.ext"
        " && openssl req -new -key leaf.key -subj /CN=wrong.example -out host.csr 2>/dev/null"
        " && openssl x509 -req -in host.csr -CA inter.pem -CAkey inter.key -extfile host.ext"
        " -days 300 -set_serial 0x51 -out host.pem 2>/dev/null"
        " && faketime '2020-01-01 00:00:00' openssl x509 -req -in host.csr -CA inter.pem"
        " -CAkey inter.key -extfile host.ext -days 30 -set_serial 0x52 -out expired.pem 2>/dev/null"
        " && openssl req -x509 -key leaf.key -subj /CN=localhost -days 30 -out self.pem 2>/dev/null";
    result.ready = pki().ready && std::system(script.c_str()) == 0;
    return result;
  }();
  return made;
}

class TlsHsCert : public TlsTest {
 protected:
  // Runs even when a failed ASSERT leaves the test early. Trust is withdrawn while the handle is
  // still valid, and the root is released before the base class cleans up.
  void TearDown() override {
    if (root_ != -1) {
      (void)quilSetAttribute(root_, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 0);
      (void)quilDestroyCert(root_);
    }
    TlsTest::TearDown();
  }
  // Without openssl the test returns quietly, but if the extra certificates couldn't be made it is
  // marked as failed.
  bool ready() {
    if (!needOpenssl()) return false;
    EXPECT_TRUE(extraPki().ready);
    return extraPki().ready;
  }
  // A failed ASSERT leaves only this helper, not the test that called it. If the import works and
  // the trust setting fails, root_ is already set, so TearDown() still releases the certificate.
  void trustRoot() {
    const Bytes der = pki().der("root");
    ASSERT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &root_), 0);
    ASSERT_EQ(quilSetAttribute(root_, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 1), 0);
  }
  // openssl s_server with a chain file and its key, one connection, lines reversed.
  // cert is "leaf" (CN server.example), "host" (dNSName localhost), "expired" (host's names)
  // or "self" (self-signed, alone); all but self come with the intermediate.
  void startServer(Peer* server, int port, const std::string& cert, const std::string& cipher,
                   const std::string& version = "-tls1_2",
                   const std::vector<std::string>& extra = {}) {
    const std::string dir = pki().dir;
    std::vector<std::string> argv = {kOpenssl, "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                                     "-cert", dir + "/" + cert + ".pem", "-key", dir + "/leaf.key",
                                     version, "-cipher", cipher, "-rev"};
    // A self-signed certificate has no issuer above it to send. The others need the intermediate,
    // because the client is given only the root to trust.
    if (cert != "self") {
      argv.insert(argv.end(), {"-cert_chain", dir + "/inter.pem"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    server->start(argv);
    ASSERT_TRUE(server->waitFor("ACCEPT")) << server->log();
  }
  // The default version 3 is TLS 1.2, matching startServer()'s default of -tls1_2. A test that
  // changes one has to change the other.
  int client(int port, const std::string& name, int version = 3) {
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, name), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, version), 0);
    return session;
  }
  // Handle of the imported root, owned by the fixture; -1 means that none is held.
  int root_ = -1;
};

TEST_F(TlsHsCert, OurClientTrustsOnlyByPinChainOrManualCheck) {
  if (!ready()) return;
  const Bytes leafSha1 = pki().fingerprint("leaf", false);
  const Bytes leafSha2 = pki().fingerprint("leaf", true);
  // An expected value of 0 means the handshake succeeds, and then text and alert aren't looked at.
  // Otherwise alert is the TLS alert number our client must have sent: 42 for a bad certificate,
  // 45 for an expired one, 48 for an unknown CA.
  struct Case {
    const char* name;
    const char* chain;
    const char* cipher;
    bool trust;
    Bytes pin;
    int options;
    int expected;
    const char* text;
    int alert;
  };
  // The pinned rows use the leaf for server.example while the client asks for localhost, with no
  // trusted root, so the pin has to stand in for both the chain and the name check. The two "other
  // name" rows differ only in the option 0x10, which shows that this option alone turns the
  // refusal into success.
  const Case cases[] = {
      {"SHA-1 pin, untrusted", "leaf", "AES128-SHA", false, leafSha1, 0, 0, "", 0},
      {"SHA-256 pin, untrusted", "leaf", "DHE-RSA-AES128-SHA256", false, leafSha2, 0, 0, "", 0},
      {"untrusted self-signed", "self", "AES128-SHA256", false, {}, 0, QUIL_ERROR_INVALID, "", 48},
      {"trusted chain and name", "host", "AES256-SHA256", true, {}, 0, 0, "", 0},
      {"trusted chain, DHE", "host", "DHE-RSA-AES256-SHA", true, {}, 0, 0, "", 0},
      {"trusted chain, other name", "leaf", "AES128-SHA", true, {}, 0, QUIL_ERROR_INVALID,
       "doesn't match host name", 42},
      {"other name, name check off", "leaf", "AES128-SHA", true, {}, 0x10, 0, "", 0},
      {"expired leaf", "expired", "AES128-SHA", true, {}, 0, QUIL_ERROR_INVALID,
       "expired", 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the row afresh before its session exists, so that lastAlertSent() below speaks of
    // this row's handshake.
    resetSeams();
    watchAlerts();
    // The root is imported for the first trusted row and kept for the following ones.
    if (c.trust && root_ == -1) trustRoot();
    // In the present order the untrusted rows come first and this branch isn't taken; it lets rows
    // be reordered. Resetting root_ to -1 keeps TearDown() from destroying the handle twice and
    // makes the next trusted row import the root again.
    if (!c.trust && root_ != -1) {
      (void)quilSetAttribute(root_, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 0);
      (void)quilDestroyCert(root_);
      root_ = -1;
    }
    Peer server;
    const int port = sesstest::freePort();
    startServer(&server, port, c.chain, c.cipher);
    const int session = client(port, "localhost");
    // An empty pin leaves the decision to the certificate chain and the name.
    if (!c.pin.empty()) {
      ASSERT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, c.pin.data(),
                                       static_cast<int>(c.pin.size())),
                0);
    }
    if (c.options != 0) {
      ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_TLS_OPTIONS, c.options), 0);
    }
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    EXPECT_EQ(status, c.expected) << sessionError(session) << "\n" << server.log();
    if (status == 0) {
      EXPECT_EQ(roundTrip(session, "abc\n"), "cba\n");
    } else {
      // Reached for a row expected to succeed as well, if it fails; the status check above has
      // then already reported the error and the server's log.
      EXPECT_NE(sessionError(session).find(c.text), std::string::npos) << sessionError(session);
      EXPECT_EQ(lastAlertSent(), c.alert);
    }
    (void)quilDestroySession(session);
    forget(session);
  }
}

// Our server with the leaf's key and chain against s_client checking it to the root.
TEST_F(TlsHsCert, OpensslClientChecksOurServersChain) {
  if (!ready()) return;
  struct Case {
    const char* cipher;
    const char* version;
  };
  // The rows cover plain RSA and DHE key exchange and go down to TLS 1.0. The security level of 0
  // added to the cipher string below is what lets newer OpenSSL clients use the two older
  // versions.
  const Case cases[] = {
      {"AES128-SHA", "-tls1_2"},        {"AES256-SHA256", "-tls1_2"},
      {"DHE-RSA-AES128-SHA256", "-tls1_2"}, {"DHE-RSA-AES256-SHA", "-tls1_1"},
      {"AES128-SHA", "-tls1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + c.version);
    const int port = sesstest::freePort();
    const int server = create(QUIL_SESSION_SSL_SERVER);
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
    int status = -1;
    std::string echoed;
    // Activation doesn't return until a client has connected and finished the handshake, so the
    // server needs its own thread while this one starts s_client. The thread writes status and
    // echoed, and they are read only after the join, so no lock is needed.
    std::thread serving([&] {
      status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
      if (status == 0) echoed = echoBack(server, 5);
    });
    // s_client tries to connect once, so it mustn't start before the port is listening.
    ASSERT_TRUE(waitForListen(port));
    Peer peer;
    // With -verify_return_error s_client breaks off when the chain doesn't verify instead of
    // carrying on. It is given only the root, so success also proves that our server sent the
    // intermediate.
    peer.start({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                pki().dir + "/root.pem", "-verify_return_error", c.version, "-cipher",
                std::string(c.cipher) + ":@SECLEVEL=0", "-quiet"},
               true);
    // Has to come before the join, because the serving thread ends only after echoBack() has
    // received the line.
    peer.send("ping\n");
    serving.join();
    EXPECT_EQ(status, 0) << sessionError(server) << "\n" << peer.log();
    EXPECT_EQ(echoed, "ping\n");
    // s_client doesn't print what it sends, so "ping" in its output is the line our server
    // returned.
    EXPECT_TRUE(peer.waitFor("ping", 5)) << peer.log();
    peer.stop();
    (void)quilDestroySession(server);
    forget(server);
  }
}

// The server name goes out as SNI: s_server that knows only "localhost" refuses another.
TEST_F(TlsHsCert, ServerNameIndicationNamesTheServer) {
  if (!ready()) return;
  // The pin lets the client accept the leaf whatever name it asked for, so the two runs differ
  // only in the name sent.
  const Bytes pin = pki().fingerprint("leaf", false);
  // "vm" is this machine's own name, another name for the loopback address.
  for (const char* name : {"localhost", "vm"}) {
    SCOPED_TRACE(name);
    Peer server;
    const int port = sesstest::freePort();
    const std::string dir = pki().dir;
    // With -servername_fatal s_server answers a name other than localhost with a fatal alert
    // instead of a warning. The -cert2 and -key2 pair is what it serves when the name matches; it
    // is the same leaf, so the one pin fits.
    startServer(&server, port, "leaf", "AES128-SHA", "-tls1_2",
                {"-servername", "localhost", "-servername_fatal", "-cert2", dir + "/leaf.pem",
                 "-key2", dir + "/leaf.key"});
    const int session = client(port, name);
    // The length 20 is that of a SHA-1 fingerprint.
    ASSERT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin.data(), 20),
              0);
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    if (std::string(name) == "localhost") {
      EXPECT_EQ(status, 0) << sessionError(session) << server.log();
    } else {
      EXPECT_NE(status, 0);
      EXPECT_NE(sessionError(session).find("Received TLS alert message: Unrecognized name"),
                std::string::npos)
          << sessionError(session);
    }
    (void)quilDestroySession(session);
    forget(session);
  }
}

}  // namespace
}  // namespace tlstest
