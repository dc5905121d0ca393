// Plaintext TLS records: header checks by type, version and length; hello versions; alerts from a
// peer on the wire, each ending the session after our close alert; our record streams byte for
// byte and in one write.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "core/kernel/kernel.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {
namespace {

using namespace qv;
using sesstest::sessionRecord;

// Checks plaintext record handling at three depths: header and version parsing over byte strings
// in memory, alerts and outgoing records over a socket pair, and a fatal alert as the openssl
// client reports it. The memory tests use sessions that are created but never activated, while the
// socket tests go through openClient, which replaces the handshake with stubs. Bytes on the wire
// are written as number lists, so expected and actual records can be compared as strings. The
// stubs and their alert log are shared state, which the alert test resets before each session it
// opens.
std::string bytes(std::initializer_list<int> values) {
  std::string result;
  for (const int v : values) result += static_cast<char>(v);
  return result;
}

// Builds the string from the stored length, so it doesn't rely on a terminating zero.
std::string text(const SessionInfo* record) {
  return std::string(record->errorInfo.errorString, record->errorInfo.errorStringLength);
}

class TlsRecords : public TlsTest {
 protected:
  // Closes what a test left open. An entry of -1 means there is nothing to close, so a test that
  // closes the sockets itself must set both entries back to -1.
  void TearDown() override {
    for (int& fd : pair_) {
      if (fd != -1) ::close(fd);
      fd = -1;
    }
    TlsTest::TearDown();
  }
  // A client session whose handshake stand-ins succeed at once, open over a socket pair.
  int openClient() {
    // pair_[0] goes to the session as its network socket; pair_[1] stays with the test as the
    // peer.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    seams().installed = true;
    seams().initCrypt = [](SessionInfo*, SSLHandshakeInfo*) { return 0; };
    seams().begin = [](SessionInfo*, SSLHandshakeInfo*) { return 0; };
    seams().exchange = [](SessionInfo*, SSLHandshakeInfo*) { return 0; };
    seams().complete = [](SessionInfo*, SSLHandshakeInfo*, bool, bool) { return 0; };
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair_[0]), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    return session;
  }
  // Runs checkPacketHeader over bytes in memory, with a minimum length of 0 and a maximum of
  // 16896, which is 16384 + 512. The old error text is cleared first, so the text found afterwards
  // comes from this call.
  int32_t header(int session, const std::string& bytes, int32_t type, int32_t* length) {
    SessionInfo* record = sessionRecord(session);
    clearErrorString(&record->errorInfo);
    Stream stream;
    sMemConnect(&stream, bytes.data(), static_cast<int32_t>(bytes.size()));
    const int32_t status = checkPacketHeader(record, &stream, length, type, 0, 16896);
    (void)sMemDisconnect(&stream);
    return status;
  }
  int pair_[2] = {-1, -1};
};

// No session here is activated or given keys, so the plaintext limit applies: a length of 0x4000
// (16384) passes and 0x4001 is refused, though both are below the maximum of 16896 that is passed
// in.
TEST_F(TlsRecords, HeadersByTypeVersionAndLength) {
  struct Case {
    const char* what;
    bool server;
    std::string header;
    int32_t type;
    int32_t status;
    int32_t length;
    const char* text;
  };
  const Case cases[] = {
      {"application data", false, bytes({23, 3, 3, 0, 16}), 23, 0, 16, ""},
      {"16384 bytes", false, bytes({23, 3, 3, 0x40, 0}), 23, 0, 16384, ""},
      {"16385 bytes before protection", false, bytes({23, 3, 3, 0x40, 1}), 23, QUIL_ERROR_BADDATA,
       0, "Invalid packet length 16385 for application_data (23) packet"},
      {"a server's handshake record among a client's data", false, bytes({22, 3, 3, 0, 4}), 23, 0,
       4, ""},
      {"a client's handshake record among a server's data", true, bytes({22, 3, 3, 0, 4}), 23,
       QUIL_ERROR_BADDATA, 0,
       "Unexpected handshake (encrypted) (22) packet, expected application_data (23)"},
      {"change_cipher_spec for a handshake", false, bytes({20, 3, 3, 0, 1}), 22,
       QUIL_ERROR_BADDATA, 0,
       "Unexpected change_cipher_spec (20) packet, expected handshake (encrypted) (22)"},
      {"major version 2", false, bytes({23, 2, 3, 0, 4}), 23, QUIL_ERROR_BADDATA, 0,
       "Invalid major version number 2, should be 3"},
      {"another minor version", false, bytes({23, 3, 2, 0, 4}), 23, QUIL_ERROR_BADDATA, 0,
       "Invalid version number 3.2, should be 3.3"},
      {"an alert at any version", false, bytes({21, 3, 1, 0, 2}), 21, 0, 2, ""},
      {"a first handshake at 3.5", false, bytes({22, 3, 5, 0, 40}), TLS_MSG_FIRST_HANDSHAKE, 0,
       40, ""},
      {"a first handshake at 3.6", false, bytes({22, 3, 6, 0, 40}), TLS_MSG_FIRST_HANDSHAKE,
       QUIL_ERROR_BADDATA, 0, "Invalid version number 3.6, should be 3.0...3.5"},
      {"a header cut short", false, bytes({23, 3, 3, 0}), 23, QUIL_ERROR_UNDERFLOW, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int session = create(c.server ? QUIL_SESSION_SSL_SERVER : QUIL_SESSION_SSL);
    // Starts at -1 so that the 0 expected after a refusal proves that the check itself wrote it.
    int32_t length = -1;
    EXPECT_EQ(header(session, c.header, c.type, &length), c.status);
    EXPECT_EQ(length, c.status == 0 ? c.length : 0);
    // The header cut short has four bytes instead of five; its error text isn't compared.
    if (c.status != QUIL_ERROR_UNDERFLOW) {
      EXPECT_EQ(text(sessionRecord(session)), c.text);
    }
    const bool pending = hasTlsFlag(sessionRecord(session), TLS_PFLAG_HANDSHAKEPENDING);
    // The flag marks a handshake record accepted while application data was asked for. Type 22
    // read as 23 by a client sets it; the same record refused by a server doesn't, nor does a
    // first handshake that was asked for as such.
    EXPECT_EQ(pending, c.status == 0 && c.header[0] == 22 && c.type == 23);
  }
}

// The sessions start at minor version 3, and an offer can only lower that. Minor 2 brings the
// session down to 2, 4 leaves it at 3, and a refused offer leaves it at 3 too.
TEST_F(TlsRecords, HelloVersionsStepDownOnly) {
  struct Case {
    const char* what;
    bool server;
    // With 0 the configured minimum refuses nothing in this table, yet SSL 3.0 is still turned
    // away, with a message of its own.
    int32_t minVersion;
    int minor;
    int32_t status;
    int32_t version;  // the session's afterwards
    const char* text;
  };
  const Case cases[] = {
      {"TLS 1.2", true, 0, 3, 0, 3, ""},
      {"TLS 1.1 lowers the session", true, 0, 2, 0, 2, ""},
      {"3.4 answered as TLS 1.2", true, 0, 4, 0, 3, ""},
      {"3.4 from a server", false, 0, 4, QUIL_ERROR_BADDATA, 3, "Invalid protocol version 3.4"},
      {"3.6", true, 0, 6, QUIL_ERROR_BADDATA, 3, "Invalid protocol version 3.6"},
      {"SSL 3.0", true, 0, 0, QUIL_ERROR_NOSECURE, 3,
       "Client requested use of insecure SSL version 3, we can only do TLS"},
      {"below the minimum", true, 2, 1, QUIL_ERROR_BADDATA, 3,
       "Invalid version number 3.1, should be at least 3.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int session = create(c.server ? QUIL_SESSION_SSL_SERVER : QUIL_SESSION_SSL);
    SessionInfo* record = sessionRecord(session);
    sslSessionInfo(record)->minVersion = c.minVersion;
    // Just the two version bytes, major and minor, without the hello around them.
    const std::string version = bytes({3, c.minor});
    Stream stream;
    sMemConnect(&stream, version.data(), 2);
    int32_t offered = -1;
    EXPECT_EQ(processVersionInfo(record, &stream, &offered, false), c.status);
    (void)sMemDisconnect(&stream);
    EXPECT_EQ(record->version, c.version);
    EXPECT_EQ(text(record), c.text);
    if (c.status == 0) {
      // The value handed back is what the peer offered, not what was settled on: an offer of 3.4
      // gives 4 here while the session's version is 3.
      EXPECT_EQ(offered, c.minor);
    }
  }
}

// What a peer's alert does to an open session: the pop's status and text, our close alert on the
// wire, and no more data either way.
TEST_F(TlsRecords, EveryAlertEndsTheSession) {
  struct Case {
    const char* what;
    std::string record;
    // Ends the peer's sending side, so that the record announcing two bytes but carrying one can't
    // be completed.
    bool peerCloses;
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"close_notify", bytes({21, 3, 3, 0, 2, 1, 0}), false, QUIL_ERROR_COMPLETE,
       "Received TLS alert message: Close notify"},
      {"a fatal handshake failure", bytes({21, 3, 3, 0, 2, 2, 40}), false, QUIL_ERROR_FAILED,
       "Received TLS alert message: Handshake failure"},
      {"a warning", bytes({21, 3, 1, 0, 2, 1, 112}), false, QUIL_ERROR_FAILED,
       "Received TLS alert message: Unrecognized name"},
      {"level 3", bytes({21, 3, 3, 0, 2, 3, 0}), false, QUIL_ERROR_BADDATA,
       "Invalid alert message level 3, expected 1 or 2"},
      {"an unknown alert", bytes({21, 3, 3, 0, 2, 2, 99}), false, QUIL_ERROR_BADDATA,
       "Unknown alert message type 99 at alert level 2"},
      {"a cut-off alert", bytes({21, 3, 3, 0, 2, 2}), true, QUIL_ERROR_TIMEOUT,
       "Timed out reading alert message, only got 1 of 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The alert log must be empty before each case, since exactly one entry is expected below.
    // This comes before openClient, which installs the stubs again.
    resetSeams();
    const int session = openClient();
    ASSERT_EQ(::write(pair_[1], c.record.data(), c.record.size()),
              static_cast<ssize_t>(c.record.size()));
    if (c.peerCloses) ::shutdown(pair_[1], SHUT_WR);
    char buffer[64];
    int copied = -1;
    EXPECT_EQ(quilPopData(session, buffer, sizeof(buffer), &copied), c.status);
    EXPECT_EQ(sesstest::getString(session, QUIL_ATTR_GEN_ERRORMESSAGE), c.text);
    // Level 1, description 0 is a close_notify. It is the answer in each case, whatever level or
    // description the peer sent and even if its alert was malformed.
    EXPECT_EQ(seams().alerts, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));
    // Nothing more has been sent by the peer, so this status comes from the session's stored error
    // and not from a new read.
    EXPECT_EQ(quilPopData(session, buffer, sizeof(buffer), &copied), c.status) << "latched";
    // Pushing reports the session as complete even where popping reports a failure or bad data.
    EXPECT_EQ(quilPushData(session, "more", 4, &copied), QUIL_ERROR_COMPLETE);
    ASSERT_EQ(quilDestroyObject(session), 0);
    forget(session);
    EXPECT_EQ(seams().alerts.size(), 1u) << "no second alert at close";
    // The socket is ours to close; then the peer has seen everything.
    ::close(pair_[0]);
    bool sawEof = false;
    // Reading to the end of the stream shows that the single close alert is all the peer ever got.
    // It carries version 3.3 even in the case where the peer's alert came at 3.1.
    EXPECT_EQ(sesstest::readUntilEof(pair_[1], 2, &sawEof), bytes({21, 3, 3, 0, 2, 1, 0}));
    EXPECT_TRUE(sawEof);
    ::close(pair_[1]);
    // Keeps TearDown from closing these numbers again, when they may already belong to other
    // descriptors.
    pair_[0] = pair_[1] = -1;
  }
}

// Puts two handshake messages into one record and a change_cipher_spec into a second, all in one
// stream, then sends them with a single call.
TEST_F(TlsRecords, AFlightIsBuiltInTheSendBufferAndSentInOneWrite) {
  const int session = openClient();
  SessionInfo* record = sessionRecord(session);
  Stream stream;
  ASSERT_EQ(openPacketStreamSSL(&stream, record, QUIL_USE_DEFAULT, TLS_MSG_HANDSHAKE), 0);
  int32_t message = -1, second = -1, record2 = -1;
  // Begins a message of type 1 and returns its position in message. The completing call needs that
  // position to fill in the three-byte length, here 0, 0, 3 for "abc".
  ASSERT_EQ(continueHSPacketStream(&stream, 1, &message), 0);
  ASSERT_EQ(swrite(&stream, "abc", 3), 0);
  ASSERT_EQ(completeHSPacketStream(&stream, message), 0);
  ASSERT_EQ(continueHSPacketStream(&stream, 14, &second), 0);
  ASSERT_EQ(completeHSPacketStream(&stream, second), 0);
  // The first record starts at offset 0 of the stream. Its length comes out as 11: 4 + 3 bytes for
  // the first message and 4 for the empty second one.
  ASSERT_EQ(completePacketStreamSSL(&stream, 0), 0);
  // The next record starts where the first ended, at 5 + 11 = 16, and record2 keeps that position
  // for its completion.
  ASSERT_EQ(continuePacketStreamSSL(&stream, record, TLS_MSG_CHANGE_CIPHER_SPEC, &record2), 0);
  ASSERT_EQ(sputc(&stream, 1), 0);
  ASSERT_EQ(completePacketStreamSSL(&stream, record2), 0);
  ASSERT_EQ(sendPacketSSL(record, &stream, true), 0);
  (void)sMemDisconnect(&stream);
  const std::string expected = bytes({22, 3, 3, 0, 11, 1, 0, 0, 3, 'a', 'b', 'c', 14, 0, 0, 0,
                                      20, 3, 3, 0, 1, 1});
  char got[64] = {};
  // Doesn't wait: all 22 bytes must have reached the socket by the time sendPacketSSL returned,
  // and a missing send fails the test instead of hanging it.
  EXPECT_EQ(::recv(pair_[1], got, sizeof(got), MSG_DONTWAIT),
            static_cast<ssize_t>(expected.size()));
  EXPECT_EQ(std::string(got, expected.size()), expected);
  // Only application data may say its payload is already in place; a stream never reaches the
  // buffer's last 512 bytes.
  EXPECT_EQ(openPacketStreamSSL(&stream, record, 0, TLS_MSG_HANDSHAKE), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(openPacketStreamSSL(&stream, record, record->sendBufSize - 512, TLS_MSG_HANDSHAKE),
            QUIL_ERROR_INTERNAL);
  // The stand-in handshake made no keys: our data can't be protected, and the application
  // learns so.
  int copied = -1;
  // The push succeeds; the failure only shows at the flush.
  EXPECT_EQ(quilPushData(session, "hello", 5, &copied), 0);
  EXPECT_LT(quilFlushData(session), 0);
}

// Until something listens on the port, probing by bind (a connection would be taken for the
// client).
bool listening(int port) {
  // At most 500 tries with 10 ms between them, so about five seconds before giving up.
  for (int i = 0; i < 500; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Binding fails once the server holds the port. If it succeeds, the socket is closed at once
    // so that the port is free for the server again.
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
    ::close(fd);
    if (taken) return true;
    ::usleep(10000);
  }
  return false;
}

// openssl s_client reads the fatal alert of a server that shares no suite with it.
TEST_F(TlsRecords, OpensslReadsOurFatalAlert) {
  if (!needOpenssl()) return;
  const int server = create(QUIL_SESSION_SSL_SERVER);
  ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("leaf")), 0);
  const int port = sesstest::freePort();
  ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  int status = 0;
  // Activating a server waits for a client and runs the handshake, so it needs its own thread
  // while this one starts the client.
  std::thread activation(
      [&] { status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
  ASSERT_TRUE(listening(port));
  const std::string log = pki().dir + "/s_client.log";
  int input = -1;
  // The client is held to TLS 1.2 and one cipher suite, which leaves the server nothing to choose
  // and makes the handshake fail.
  const pid_t client = sesstest::spawn(
      {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2",
       "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
      log, &input);
  // The status is written by the other thread, so it may only be read after the join.
  activation.join();
  EXPECT_EQ(status, QUIL_ERROR_NOTAVAIL);
  // The client writes its log in its own time, so the file is polled for up to about three
  // seconds. Its input stays open meanwhile, as s_client may quit when its input ends.
  for (int i = 0; i < 300 && sesstest::readFile(log).find("alert number") == std::string::npos;
       i++) {
    ::usleep(10000);
  }
  ::close(input);
  sesstest::stopChild(client);
  const std::string output = sesstest::readFile(log);
  EXPECT_NE(output.find("alert handshake failure"), std::string::npos) << output;
  // 40 is the number TLS gives to handshake_failure, so the client has decoded the alert's
  // description byte as intended.
  EXPECT_NE(output.find("SSL alert number 40"), std::string::npos) << output;
}

}  // namespace
}  // namespace tlstest
