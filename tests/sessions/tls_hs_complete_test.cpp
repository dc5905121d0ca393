// The peer's ChangeCipherSpec and Finished as the completion reads them, from records that a
// second session keyed as the server protects; and the server-name rules of the certificate
// check.
#include <cstring>

#include "sessions/tls_complete.h"
#include "sessions/tls_handshake.h"
#include "sessions/tls_keymgmt.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using qv::SessionInfo;
using qv::SSLHandshakeInfo;

// Both ends get the same nonces and premaster, so the one thing that sets them apart is isClient:
// the keys one side writes with are the keys the other reads with. Change any value here and it
// changes for both.
void keyAlike(SessionInfo* record, SSLHandshakeInfo* handshake, bool isClient) {
  record->version = 3;
  record->cipherAlgo = QUIL_ALGO_AES;
  record->integrityAlgo = QUIL_ALGO_HMAC_SHA1;
  record->macSize = 20;
  record->cipherBlockSize = 16;
  qv::initHandshakeInfo(handshake);
  memset(handshake->clientNonce, 0x11, 32);
  memset(handshake->serverNonce, 0x22, 32);
  memset(handshake->premasterSecret, 0x33, 48);
  handshake->premasterSecretSize = 48;
  handshake->cipherKeySize = 16;
  uint8_t master[48];
  // The master secret goes to a local buffer that is dropped, since the tests need only the keyed
  // record. A failed ASSERT leaves this helper alone, not the test that called it.
  ASSERT_EQ(qv::initCryptoSSL(record, handshake, master, 48, isClient, false), 0);
}

class TlsHsComplete : public TlsRecTest {
 protected:
  // Cleans up after a case that an ASSERT cut short. The -1 marks tell what the loop in the test
  // has already destroyed or closed.
  void TearDown() override {
    if (peerSession_ != -1) (void)quilDestroyObject(peerSession_);
    for (int& fd : peerPair_) {
      if (fd != -1) ::close(fd);
      fd = -1;
    }
    TlsRecTest::TearDown();
  }
  // A Finished record as the server would protect it, preceded by a ChangeCipherSpec whose
  // payload is ccsByte.
  Bytes serverFlight(const Bytes& verifyData, uint8_t ccsByte) {
    // Overwrites peerPair_ and peerSession_, so the caller has to destroy and close the previous
    // ones before it calls again.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, peerPair_), 0);
    peerSession_ = create(QUIL_SESSION_SSL);
    EXPECT_EQ(quilSetAttribute(peerSession_, QUIL_ATTR_SESS_NETWORKSOCKET, peerPair_[0]), 0);
    EXPECT_EQ(quilSetAttribute(peerSession_, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    forget(peerSession_);
    SessionInfo* server = sesstest::sessionRecord(peerSession_);
    SSLHandshakeInfo handshake;
    keyAlike(server, &handshake, false);
    // Protection comes on before the Finished is wrapped and plays no part in the
    // ChangeCipherSpec, which travels in the clear ahead of the first protected record.
    qv::switchProtectionOn(server, false);
    qv::Stream stream;
    int32_t start = 0;
    EXPECT_EQ(qv::openPacketStreamSSL(&stream, server, QUIL_USE_DEFAULT, qv::TLS_MSG_HANDSHAKE), 0);
    // 20 is the handshake type of Finished. The start position noted here goes back in at
    // completeHSPacketStream, once the body has been written.
    EXPECT_EQ(qv::continueHSPacketStream(&stream, 20, &start), 0);
    EXPECT_EQ(qv::swrite(&stream, verifyData.data(), static_cast<int32_t>(verifyData.size())), 0);
    EXPECT_EQ(qv::completeHSPacketStream(&stream, start), 0);
    EXPECT_EQ(qv::wrapPacketSSL(server, &stream, 0), 0);
    // Taken after the wrap, so the position covers the whole protected record and tells how much
    // of sendBuffer to copy.
    const int32_t length = qv::stell(&stream);
    (void)qv::sMemDisconnect(&stream);
    // Built by hand as a plain record: type 0x14, version 3.3, a length of 1 and the one payload
    // byte.
    Bytes flight = {0x14, 0x03, 0x03, 0x00, 0x01, ccsByte};
    // Copied out of the session's own buffer, so the flight outlives the server session.
    flight.insert(flight.end(), server->sendBuffer, server->sendBuffer + length);
    qv::destroyHandshakeCryptInfo(&handshake);
    return flight;
  }
  int peerPair_[2] = {-1, -1};
  int peerSession_ = -1;
};

// The change is made to the verify data the client expects, not to the bytes sent. The record
// itself stays intact, and a failure comes from the comparison alone. Indexes 0 and 11 are the two
// ends of the 12 bytes, which shows that neither end is left out.
TEST_F(TlsHsComplete, FinishedIsComparedWholeAndTheChangeCipherSpecChecked) {
  const Bytes verifyData = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* name;
    uint8_t ccsByte;
    int expectedChange;  // index of the expected byte changed, -1 none
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"sound", 1, -1, qv::QUIL_OK, ""},
      {"first byte changed", 1, 0, QUIL_ERROR_SIGNATURE, "Bad MAC for handshake messages"},
      {"last byte changed", 1, 11, QUIL_ERROR_SIGNATURE, "Bad MAC for handshake messages"},
      {"change cipher spec of 2", 2, -1, QUIL_ERROR_BADDATA, "expected 0x01, got 0x02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInfo* record = openClient();
    SSLHandshakeInfo handshake;
    keyAlike(record, &handshake, true);
    const Bytes flight = serverFlight(verifyData, c.ccsByte);
    // The whole flight is in the socket before the client starts to read.
    ASSERT_EQ(::write(pair_[1], flight.data(), flight.size()),
              static_cast<ssize_t>(flight.size()));
    Bytes expected = verifyData;
    // One flipped bit is enough: at index 0 the 1 becomes 0, at index 11 the 12 becomes 13.
    if (c.expectedChange >= 0) expected[static_cast<size_t>(c.expectedChange)] ^= 0x01;
    int32_t readState = 0;
    EXPECT_EQ(qv::readHandshakeCompletionData(record, &handshake, expected.data(), 12, &readState),
              c.status);
    EXPECT_NE(text(record).find(c.text), std::string::npos) << text(record);
    qv::destroyHandshakeCryptInfo(&handshake);
    (void)quilDestroyObject(peerSession_);
    // Without this TearDown would destroy the same handle a second time.
    peerSession_ = -1;
    for (int& fd : peerPair_) {
      ::close(fd);
      // The next case's socketpair may get the same descriptor numbers, so a stale one must not
      // stay here to be closed again.
      fd = -1;
    }
    release();
  }
}

TEST(TlsHsNames, MatchNameFollowsTheHostNameRules) {
  struct Case {
    const char* server;
    const char* cert;
    bool matches;
    const char* text;
  };
  // The star stands for exactly one whole label on the left: x.a.example.test would need it to
  // cover two, and example.test leaves it none. It needs more than one label after it, so *.test
  // is refused, and it can't share its label with other letters. Letter case is ignored, but a
  // trailing dot counts as a difference.
  const Case cases[] = {
      {"a.example.test", "*.example.test", true, ""},
      {"A.EXAMPLE.TEST", "*.example.test", true, ""},
      {"x.a.example.test", "*.example.test", false, "doesn't match host name"},
      {"example.test", "*.example.test", false, "doesn't match host name"},
      {"www.test", "*.test", false, "wildcard at invalid domain level"},
      {"ab.example.test", "a*.example.test", false, "wildcard at invalid location"},
      {"ab.example.test", "*b.example.test", false, "wildcard at invalid location"},
      {"1.2.3.4", "*.2.3.4", false, "doesn't match host name"},
      {"Server.Example", "server.example", true, ""},
      {"server.example", "server.example.", false, "doesn't match host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " against " + c.cert);
    // Fresh for each case, so a message left by one can't satisfy the next.
    qv::ErrorInfo errorInfo{};
    const int32_t status =
        qv::matchName(c.server, static_cast<int32_t>(strlen(c.server)), c.cert,
                      static_cast<int32_t>(strlen(c.cert)), &errorInfo);
    // Every refusal has the same status; the message is what tells one rule from another.
    EXPECT_EQ(status, c.matches ? qv::QUIL_OK : QUIL_ERROR_INVALID);
    const std::string message(errorInfo.errorString,
                              static_cast<size_t>(errorInfo.errorStringLength));
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace tlstest
