// Our server checks the client's certificate against a database keyset (ODBC over SQLite):
// openssl s_client with a certificate the keyset holds gets through, one it doesn't hold is
// refused with its fingerprint named.
#include <cstdio>
#include <filesystem>

#include "tests/keysets/dbms_test_support.h"
#include "tests/sessions/tls_hs_peers.h"

namespace tlstest {
namespace {

// Each round builds a one-certificate keyset, accepts an s_client connection on the test's own
// listener and hands the connected socket to a new server session. Activating that session runs
// the handshake, so socket, private key and keyset have to be set first. The client presents the
// leaf certificate in both rounds; only the keyset's contents change. Both outcomes are checked
// from the two ends: the session's status and text, and the peer's log.
class TlsHsKeyset : public TlsTest {
 protected:
  void SetUp() override {
    qv::dbtest::OdbcHome::get().setUp();
    TlsTest::SetUp();
  }
  // A fresh keyset holding the one certificate.
  int keysetWith(const std::string& certName) {
    qv::dbtest::OdbcHome& home = qv::dbtest::OdbcHome::get();
    const int source = home.take();
    // A database file left by an earlier use could still hold the other certificate, so it goes
    // before the keyset is created.
    std::filesystem::remove(home.database(source));
    int keyset = -1;
    EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC,
                             qv::dbtest::OdbcHome::name(source).c_str(), QUIL_KEYOPT_CREATE),
              0);
    const Bytes der = pki().der(certName);
    int cert = -1;
    EXPECT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert), 0);
    EXPECT_EQ(quilAddPublicKey(keyset, cert), 0);
    (void)quilDestroyCert(cert);
    return keep(keyset);
  }
};

TEST_F(TlsHsKeyset, ClientCertificateMustBeInTheKeyset) {
  if (!needOpenssl() ||
      !sesstest::peerAvailable(qv::dbtest::kSqliteDriver, "the SQLite ODBC driver")) {
    return;
  }
  // Our text names the certificate by the ends of its SHA-1 fingerprint, as openssl computes it.
  char named[64] = {};
  const Bytes fingerprint = pki().fingerprint("leaf", false);
  qv::formatFingerprint(named, sizeof(named), fingerprint.data(),
                        static_cast<int32_t>(fingerprint.size()));
  // The refusing round uses a keyset holding another certificate, not an empty one, so the refusal
  // comes from the lookup of this client's certificate.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    const int keyset = keysetWith(held ? "leaf" : "signonly");
    for (const char* version : {"-tls1_2", "-tls1"}) {
      SCOPED_TRACE(version);
      Listener listener;
      Peer peer;
      // OpenSSL 3 permits TLS 1.0 only at security level 0; TLS 1.2 works at the default.
      const std::string cipher =
          std::string(version) == "-tls1" ? "DEFAULT:@SECLEVEL=0" : "DEFAULT";
      // The listener's backlog takes the connection before accept() is called. The final true
      // opens the stdin pipe, without which send() does nothing.
      peer.start({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                  version, "-cipher", cipher, "-cert", pki().dir + "/leaf.pem", "-key",
                  pki().dir + "/leaf.key", "-quiet"},
                 true);
      const int connection = listener.accept();
      ASSERT_GE(connection, 0) << peer.log();
      const int server = create(QUIL_SESSION_SSL_SERVER);
      ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_NETWORKSOCKET, connection), 0);
      ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
      ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_KEYSET, keyset), 0);
      const int status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
      if (held) {
        EXPECT_EQ(status, 0) << sessionError(server) << peer.log();
        if (status == 0) {
          peer.send("ping\n");
          EXPECT_EQ(echoBack(server, 5), "ping\n");
          // s_client doesn't print its own input, so "ping" in its log came back from the server.
          EXPECT_TRUE(peer.waitFor("ping", 5)) << peer.log();
        }
      } else {
        EXPECT_EQ(status, QUIL_ERROR_PERMISSION);
        EXPECT_EQ(sessionError(server), "Client certificate with ID '" + std::string(named) +
                                            "' is not trusted for authentication purposes");
        EXPECT_TRUE(peer.waitFor("alert handshake failure", 5)) << peer.log();
      }
      peer.stop();
      (void)quilDestroySession(server);
      forget(server);
      ::close(connection);
    }
  }
}

}  // namespace
}  // namespace tlstest
