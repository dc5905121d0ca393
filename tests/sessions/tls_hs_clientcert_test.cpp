// Client certificates with openssl: our client to an s_server that demands one, with and
// without a key; our server asking for one and leaving the decision to the application.
#include <thread>

#include "tests/sessions/tls_hs_peers.h"

namespace tlstest {
namespace {

using sesstest::setString;

// Server trust is settled by a pin in client(), so no root needs to be trusted here, and a refused
// connection points to the client's certificate and not to the server's.
class TlsHsClientCert : public TlsTest {
 protected:
  // The private key is left to the caller, who must add it before activation if the client is to
  // authenticate.
  int client(int port, int version) {
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "localhost"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, version), 0);
    const Bytes pin = pki().fingerprint("leaf", false);
    EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin.data(),
                                     static_cast<int>(pin.size())),
              0);
    return session;
  }
};

TEST_F(TlsHsClientCert, OurClientToServerThatDemandsOne) {
  if (!needOpenssl()) return;
  struct Case {
    int version;
    const char* flag;
    bool withKey;
  };
  // Version numbers 1, 2 and 3 stand for TLS 1.0, 1.1 and 1.2 and must agree with the flag beside
  // them, because s_server then accepts that version alone. The refusal is tried at both the
  // newest and the oldest.
  const Case cases[] = {{1, "-tls1", true},  {2, "-tls1_1", true}, {3, "-tls1_2", true},
                        {3, "-tls1_2", false}, {1, "-tls1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + (c.withKey ? " with key" : " without key"));
    Peer server;
    const int port = sesstest::freePort();
    // The capital V in -Verify makes the client certificate compulsory; -verify would only ask for
    // one. The server knows just the root, so our client has to send its intermediate along with
    // the leaf. AES128-SHA is used because it exists in the three versions tested.
    server.start({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                  "-naccept", "1", "-cert", pki().dir + "/leaf.pem", "-key",
                  pki().dir + "/leaf.key", c.flag, "-cipher", "AES128-SHA:@SECLEVEL=0",
                  "-Verify", "1", "-CAfile", pki().dir + "/root.pem", "-verify_return_error",
                  "-rev"});
    ASSERT_TRUE(server.waitFor("ACCEPT")) << server.log();
    const int session = client(port, c.version);
    if (c.withKey) {
      ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
    }
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    if (c.withKey) {
      EXPECT_EQ(status, 0) << sessionError(session) << "\n" << server.log();
      // The check above doesn't end the test on failure, so data is exchanged only over a session
      // that was really opened.
      if (status == 0) {
        EXPECT_EQ(roundTrip(session, "abc\n"), "cba\n");
      }
    } else {
      EXPECT_NE(status, 0);
      // The server's alert alone wouldn't tell a user what to do, so the error text must also
      // carry this hint at the likely cause.
      EXPECT_NE(sessionError(session).find(", probably due to missing client authentication"),
                std::string::npos)
          << sessionError(session);
    }
    (void)quilDestroySession(session);
    forget(session);
  }
}

// The handshake stops for the application, which reads the client's certificate and accepts
// or rejects it.
TEST_F(TlsHsClientCert, OurServerLeavesTheCertificateToTheApplication) {
  if (!needOpenssl()) return;
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "rejected");
    Listener listener;
    Peer peer;
    // The client sends only its leaf, without the intermediate. That is enough because our server
    // passes the decision on and the test identifies the certificate by its fingerprint.
    peer.start({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                "-tls1_2", "-cert", pki().dir + "/leaf.pem", "-key", pki().dir + "/leaf.key",
                "-quiet"},
               true);
    const int connection = listener.accept();
    ASSERT_GE(connection, 0) << peer.log();
    const int server = create(QUIL_SESSION_SSL_SERVER);
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_NETWORKSOCKET, connection), 0);
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")), 0);
    // Has to be set before activation, since the request for a certificate is part of the server's
    // first reply.
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_TLS_OPTIONS, 0x08), 0);
    // QUIL_ENVELOPE_RESOURCE is a pause here, not a failure: the handshake is half done and
    // s_client is waiting. The same session is activated a second time below to finish it.
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ENVELOPE_RESOURCE)
        << sessionError(server) << peer.log();
    int certificate = -1;
    ASSERT_EQ(quilGetAttribute(server, QUIL_ATTR_SESS_RESPONSE, &certificate), 0);
    // Sized beforehand for the 20 bytes of a SHA-1 fingerprint, since the call gets a bare pointer
    // and no capacity.
    Bytes fingerprint(20);
    int length = 0;
    EXPECT_EQ(quilGetAttributeString(certificate, QUIL_ATTR_CERT_FINGERPRINT_SHA1,
                                     fingerprint.data(), &length),
              0);
    EXPECT_EQ(fingerprint, pki().fingerprint("leaf", false));
    (void)quilDestroyCert(certificate);
    // The answer must be given between the two activations: 1 lets the handshake go on, 0 ends it.
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_AUTHRESPONSE, accept ? 1 : 0), 0);
    const int status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
    if (accept) {
      ASSERT_EQ(status, 0) << sessionError(server);
      peer.send("ping\n");
      EXPECT_EQ(echoBack(server, 5), "ping\n");
      EXPECT_TRUE(peer.waitFor("ping", 5)) << peer.log();
    } else {
      // A rejection has to reach both sides: our caller gets a permission error, and the client is
      // told through an alert instead of just losing the connection.
      EXPECT_EQ(status, QUIL_ERROR_PERMISSION);
      EXPECT_TRUE(peer.waitFor("alert bad certificate", 5)) << peer.log();
    }
    peer.stop();
    (void)quilDestroySession(server);
    forget(server);
    ::close(connection);
  }
}

}  // namespace
}  // namespace tlstest
