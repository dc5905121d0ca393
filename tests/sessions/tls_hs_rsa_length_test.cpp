// The RSA-encrypted premaster goes out at the server key's full size even when the RSA result
// starts with zero bytes (about one handshake in 256): strict peers decrypt a shortened value to
// garbage. Our server takes both the full-size value and the shortened one older peers send.
// The peer tests run in a private network namespace of their own, as the suite matrix does.
#include "devices/devices.h"
#include "tests/sessions/tls_hs_peers.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using sesstest::setString;

constexpr int32_t kKeySize = 256;  // the 2048-bit test leaf

// What the forcing hook saw: the length the mechanism gave for the block it kept.
int32_t gMechanismLength = 0;

// Wraps again until the RSA result starts with a zero byte, which the mechanism drops.
int32_t wrapWithLeadingZero(qv::SessionInfo*, qv::SSLHandshakeInfo*,
                            qv::MechanismWrapInfo* wrap) noexcept {
  const int32_t size = wrap->wrappedDataLength;
  for (int i = 0; i < 20000; i++) {
    wrap->wrappedDataLength = size;
    const int32_t status =
        qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, qv::internalMessage(qv::MSG_DEV_EXPORT),
                            wrap, qv::MECHANISM_ENC_PKCS1_RAW);
    if (status != qv::QUIL_OK) return status;
    if (wrap->wrappedDataLength < kKeySize) {
      gMechanismLength = wrap->wrappedDataLength;
      return qv::QUIL_OK;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

std::string hexOf(const uint8_t* data, size_t length) {
  return toHexText(std::string(reinterpret_cast<const char*>(data), length));
}

class TlsHsRsaLength : public TlsTest {
 protected:
  void TearDown() override {
    qv::testhooks::tlsPremasterHook = nullptr;
    TlsTest::TearDown();
  }
};

// The wrapped premaster, read back by python3-cryptography with the leaf's key, and the same
// value in full and shortened form unwrapped by our server.
TEST_F(TlsHsRsaLength, WrapIsFullSizeAndUnwrapTakesBothForms) {
  if (!needOpenssl() || !sesstest::peerAvailable("/usr/bin/python3", "python3")) return;
  const int clientSession = create(QUIL_SESSION_SSL);
  qv::SessionInfo* client = sesstest::sessionRecord(clientSession);
  ASSERT_NE(client, nullptr);
  client->keyexContext = rsaKey();
  struct Case {
    const char* name;
    bool forceLeadingZero;
  };
  const Case cases[] = {{"as the mechanism gives it", false}, {"RSA result with a zero byte", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testhooks::tlsPremasterHook = c.forceLeadingZero ? wrapWithLeadingZero : nullptr;
    gMechanismLength = 0;
    qv::SSLHandshakeInfo handshake;
    qv::initHandshakeInfo(&handshake);
    handshake.clientOfferedVersion = 3;
    uint8_t wrapped[512];
    int32_t length = 0;
    ASSERT_EQ(qv::wrapPremasterSecret(client, &handshake, wrapped, sizeof(wrapped), &length), 0);
    EXPECT_EQ(length, kKeySize);
    if (c.forceLeadingZero) {
      EXPECT_LT(gMechanismLength, kKeySize);
      EXPECT_EQ(wrapped[0], 0);
    }
    const std::string premaster = hexOf(handshake.premasterSecret, 48);
    int status = -1;
    const std::string decrypted = runCommand(
        "/usr/bin/python3 -c 'import sys\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import padding\n"
        "key = serialization.load_pem_private_key(open(sys.argv[1], \"rb\").read(), None)\n"
        "print(key.decrypt(bytes.fromhex(sys.argv[2]), padding.PKCS1v15()).hex())' " +
            pki().dir + "/leaf.key " + hexOf(wrapped, static_cast<size_t>(length)),
        &status);
    EXPECT_EQ(status, 0) << decrypted;
    EXPECT_EQ(decrypted.substr(0, 96), premaster);
    if (!c.forceLeadingZero) continue;

    // Our server: the full-size value, and the value without its zero bytes.
    const int serverSession = create(QUIL_SESSION_SSL_SERVER);
    ASSERT_EQ(quilSetAttribute(serverSession, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain")),
              0);
    qv::SessionInfo* server = sesstest::sessionRecord(serverSession);
    int32_t zeros = 0;
    while (zeros < length && wrapped[zeros] == 0) zeros++;
    for (const int32_t skip : {0, zeros}) {
      SCOPED_TRACE(length - skip);
      qv::SSLHandshakeInfo serverHandshake;
      qv::initHandshakeInfo(&serverHandshake);
      serverHandshake.clientOfferedVersion = 3;
      ASSERT_EQ(qv::unwrapPremasterSecret(server, &serverHandshake, wrapped + skip, length - skip),
                0);
      EXPECT_EQ(hexOf(serverHandshake.premasterSecret, 48), premaster);
    }
  }
  client->keyexContext = -1;  // the fixture releases the key
}

// Runs the peer tests in a network namespace of their own.
TEST_F(TlsHsRsaLength, PeersInAPrivateNetwork) {
  if (insideNetNamespace()) GTEST_SKIP() << "the inner run";
  if (!needOpenssl()) return;
  runInPrivateNetwork("TlsHsRsaLengthNs.*");
}

class TlsHsRsaLengthNs : public TlsHsRsaLength {
 protected:
  void SetUp() override {
    TlsHsRsaLength::SetUp();
    if (!insideNetNamespace()) GTEST_SKIP() << "runs inside its own network namespace";
  }
};

// Our client, its premaster forced to a leading zero, completes with gnutls-serv and s_server
// and carries data both ways; s_server's dump of ClientKeyExchange shows k bytes on the wire.
TEST_F(TlsHsRsaLengthNs, LeadingZeroPremasterCompletesWithPeers) {
  if (!needOpenssl()) return;
  struct Case {
    const char* peer;
    int version;
    bool forceLeadingZero;
  };
  const Case cases[] = {
      {"gnutls", 2, true},  {"gnutls", 3, true},   {"openssl", 2, true},
      {"openssl", 3, true}, {"openssl", 3, false},
  };
  const std::string dir = pki().dir;
  for (const Case& c : cases) {
    const bool gnutls = std::string(c.peer) == "gnutls";
    SCOPED_TRACE(std::string(c.peer) + " TLS 1." + std::to_string(c.version - 1) +
                 (c.forceLeadingZero ? " leading zero" : ""));
    qv::testhooks::tlsPremasterHook = c.forceLeadingZero ? wrapWithLeadingZero : nullptr;
    gMechanismLength = 0;
    Peer server;
    const int port = sesstest::freePort();
    if (gnutls) {
      server.start({kGnutlsServ, "--echo", "-p", std::to_string(port), "--priority",
                    "NORMAL:-VERS-ALL:+VERS-TLS1." + std::to_string(c.version - 1) +
                        ":-KX-ALL:+RSA:-CIPHER-ALL:+AES-256-CBC:-MAC-ALL:+SHA1",
                    "--x509certfile", dir + "/leaf.pem", "--x509keyfile", dir + "/leaf.key"});
    } else {
      server.start({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                    "-naccept", "1", "-cert", dir + "/leaf.pem", "-key", dir + "/leaf.key",
                    c.version == 3 ? "-tls1_2" : "-tls1_1", "-cipher",
                    c.version == 3 ? "AES256-SHA" : "AES256-SHA:@SECLEVEL=0", "-rev", "-msg"});
    }
    ASSERT_TRUE(waitForListen(port, true)) << server.log();
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "localhost"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, c.version), 0);
    setClientTrust(session, false);
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    EXPECT_EQ(status, 0) << sessionError(session) << "\n" << server.log();
    if (c.forceLeadingZero) {
      EXPECT_LT(gMechanismLength, kKeySize);
    }
    if (status == 0) {
      EXPECT_EQ(roundTrip(session, "abcdef\n"), gnutls ? "abcdef\n" : "fedcba\n");
    }
    if (!gnutls) {
      // 0x10, a 24-bit length, the 16-bit length of the value, the value.
      const Bytes message = dumpedMessage(server.log(), "ClientKeyExchange");
      ASSERT_EQ(message.size(), static_cast<size_t>(4 + 2 + kKeySize)) << server.log();
      EXPECT_EQ(message[4] * 256 + message[5], kKeySize);
    }
    (void)quilDestroySession(session);
    forget(session);
  }
}

}  // namespace
}  // namespace tlstest
