// An RSA server that gives a padding oracle away is broken: every faulty premaster block our
// (hooked) client sends must fail the same way, at Finished, with the same text and alert.
#include <cstring>
#include <thread>

#include "sessions/tls_keymgmt.h"
#include "tests/sessions/tls_hs_peers.h"

namespace tlstest {
namespace {

using sesstest::setString;

// The block the hook encrypts in place of the client's premaster: 256 bytes for the 2048-bit
// test key.
Bytes gBlock;

int32_t sendFaultyBlock(qv::SessionInfo*, qv::SSLHandshakeInfo* handshakeInfo,
                        qv::MechanismWrapInfo* wrap) noexcept {
  if (wrap->wrappedDataLength < static_cast<int32_t>(gBlock.size())) return QUIL_ERROR_OVERFLOW;
  // The client keys itself from the block's last 48 bytes, as if it had sent them soundly.
  memcpy(handshakeInfo->premasterSecret, gBlock.data() + gBlock.size() - 48, 48);
  memcpy(wrap->wrappedData, gBlock.data(), gBlock.size());
  wrap->wrappedDataLength = static_cast<int32_t>(gBlock.size());
  return qv::krnlSendMessage(wrap->wrapContext, qv::internalMessage(qv::MSG_CTX_ENCRYPT),
                             wrap->wrappedData, wrap->wrappedDataLength);
}

Bytes typeTwo(const Bytes& payload, size_t separator, uint8_t type = 2) {
  Bytes block(256, 0x6D);
  block[0] = 0;
  block[1] = type;
  block[separator] = 0;
  std::copy(payload.begin(), payload.end(), block.end() - static_cast<long>(payload.size()));
  return block;
}

struct Outcome {
  int clientStatus, serverStatus;
  std::string serverText;
  int serverAlert;  // the first fatal alert sent: the client only fails on receiving it
};

class TlsHsRobot : public TlsTest {
 protected:
  void TearDown() override {
    qv::testhooks::tlsPremasterHook = nullptr;
    TlsTest::TearDown();
  }
  // Our hooked client against our server holding a key that only decrypts, so that RSA key
  // transport is the one suite family left.
  Outcome handshake() {
    resetSeams();
    watchAlerts();
    Listener listener;
    const int server = create(QUIL_SESSION_SSL_SERVER);
    const int32_t decryptOnly = qv::mkActionPerm(qv::MSG_CTX_DECRYPT, qv::ACTION_PERM_ALL);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY,
                               rsaKeyWithCert("chain", decryptOnly)),
              0);
    Outcome outcome{-1, -1, "", -1};
    int connection = -1;
    std::thread serving([&] {
      connection = listener.accept();
      if (connection < 0) return;
      (void)quilSetAttribute(server, QUIL_ATTR_SESS_NETWORKSOCKET, connection);
      outcome.serverStatus = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
    });
    const int client = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(client, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
    EXPECT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_SERVER_PORT, listener.port()), 0);
    const Bytes pin = pki().fingerprint("leaf", false);
    EXPECT_EQ(quilSetAttributeString(client, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin.data(), 20), 0);
    outcome.clientStatus = quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1);
    serving.join();
    if (outcome.clientStatus == 0 && outcome.serverStatus == 0) {
      // Both ends keyed alike: a line goes through.
      std::thread echoing([&] { (void)echoBack(server, 4); });
      EXPECT_EQ(roundTrip(client, "abc\n"), "abc\n");
      echoing.join();
    }
    outcome.serverText = sessionError(server);
    for (const auto& sent : seams().alerts) {
      if (sent.first == 2 && outcome.serverAlert == -1) outcome.serverAlert = sent.second;
    }
    (void)quilDestroySession(client);
    forget(client);
    (void)quilDestroySession(server);
    forget(server);
    if (connection >= 0) ::close(connection);
    return outcome;
  }
};

TEST_F(TlsHsRobot, EveryFaultyBlockFailsAlikeAtFinished) {
  if (!needOpenssl()) return;
  Bytes premaster(48, 0x42);
  premaster[0] = 3;
  premaster[1] = 3;
  Bytes oldVersion = premaster;
  oldVersion[1] = 2;
  qv::testhooks::tlsPremasterHook = sendFaultyBlock;
  // The control: a sound block of the same shape completes.
  gBlock = typeTwo(premaster, 207);
  const Outcome sound = handshake();
  EXPECT_EQ(sound.clientStatus, 0);
  EXPECT_EQ(sound.serverStatus, 0) << sound.serverText;

  struct Case {
    const char* name;
    Bytes block;
  };
  const Case cases[] = {
      {"bad padding type", typeTwo(premaster, 207, 1)},
      {"separator misplaced", typeTwo(premaster, 150)},
      {"47-byte payload", typeTwo(Bytes(premaster.begin() + 1, premaster.end()), 208)},
      {"version 3.2 in a 3.3 hello", typeTwo(oldVersion, 207)},
      {"random block", [] {
         Bytes b(256);
         for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 151 + 7);
         b[0] = 0;
         return b;
       }()},
  };
  Outcome first{};
  bool haveFirst = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gBlock = c.block;
    const Outcome outcome = handshake();
    EXPECT_NE(outcome.clientStatus, 0);
    // The server got as far as the client's Finished, and says nothing about the block.
    EXPECT_EQ(outcome.serverStatus, QUIL_ERROR_WRONGKEY);
    EXPECT_NE(outcome.serverText.find("Decrypted data was corrupt"), std::string::npos)
        << outcome.serverText;
    EXPECT_EQ(outcome.serverText.find("PKCS"), std::string::npos) << outcome.serverText;
    EXPECT_EQ(outcome.serverText.find("premaster"), std::string::npos) << outcome.serverText;
    if (!haveFirst) {
      first = outcome;
      haveFirst = true;
    }
    EXPECT_EQ(outcome.serverText, first.serverText);
    EXPECT_EQ(outcome.serverAlert, first.serverAlert);
  }
  EXPECT_NE(first.serverAlert, -1);
}

}  // namespace
}  // namespace tlstest
