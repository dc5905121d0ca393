// Whole records read during the handshake from a peer on a socket pair: a sound record into the
// receive buffer, the texts for peers that speak something else, short bodies, alerts, and a
// peer that hangs up after ChangeCipherSpec.
#include <gtest/gtest.h>

#include <string>

#include "sessions/tls_record_read.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using namespace qv;

// Feeds raw bytes from the peer's end of a socket pair to a client session and checks what
// readHSPacketSSL and refreshHSStream make of them. The inherited openClient makes the session and
// its sockets, and the first test calls release after each case so that the next one begins with
// neither. The bytes are sent before the reader is called, so one thread can play both sides. A
// refused record is judged by its error text as well as its status.
class TlsRecRead : public TlsRecTest {};

TEST_F(TlsRecRead, HandshakeRecordsAndWhatElseAPeerMaySend) {
  struct Case {
    const char* name;
    std::string sent;
    int32_t type;
    bool hangUp;
    int32_t status;
    std::string message;
  };
  // The length is given because the bytes include zeros, which would end a plain C string. Five
  // header bytes (type 0x16, version 3.1, length 4) come before a four-byte body.
  const std::string hello = std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9);
  const Case cases[] = {
      {"a first record at any version", hello, TLS_MSG_FIRST_HANDSHAKE, false, 0, ""},
      {"an HTTP reply", "HTTP/1.1 400 Bad Request\r\n\r\n", TLS_MSG_FIRST_HANDSHAKE, false,
       QUIL_ERROR_BADDATA,
       "Server sent ASCII text string beginning 'HTTP/...', is this the correct address/port?"},
      {"an SSLv2 hello", std::string("\x80\x2e\x01\x00\x02", 5), TLS_MSG_FIRST_HANDSHAKE, false,
       QUIL_ERROR_NOSECURE, "Client sent obsolete handshake for the insecure SSLv2 protocol"},
      {"a short body", std::string("\x16\x03\x03\x00\x0a\x01\x00\x00", 8), TLS_MSG_HANDSHAKE,
       true, QUIL_ERROR_TIMEOUT,
       "Timed out reading packet data for handshake (encrypted) (22) packet, only got 3 of 10 "
       "bytes"},
      {"a fatal alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), TLS_MSG_HANDSHAKE, false,
       QUIL_ERROR_FAILED, "Received TLS alert message: Handshake failure"},
      {"a record of the wrong type", std::string("\x17\x03\x03\x00\x04\x01\x00\x00\x00", 9),
       TLS_MSG_HANDSHAKE, false, QUIL_ERROR_BADDATA,
       "Unexpected application_data (23) packet, expected handshake (encrypted) (22)"},
      {"a hang-up after ChangeCipherSpec", "", TLS_MSG_FIRST_ENCRHANDSHAKE, true,
       QUIL_ERROR_WRONGKEY,
       "Other side unexpectedly closed the connection, probably due to incorrect encryption "
       "keys being negotiated during the handshake: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInfo* record = openClient();
    ASSERT_EQ(::send(pair_[1], c.sent.data(), c.sent.size(), 0),
              static_cast<ssize_t>(c.sent.size()));
    // Only the sending side is shut down, so the reader meets the end of the stream after the
    // bytes already sent.
    if (c.hangUp) ::shutdown(pair_[1], SHUT_WR);
    clearErrorString(&record->errorInfo);
    int32_t length = -1;
    EXPECT_EQ(readHSPacketSSL(record, nullptr, &length, c.type), c.status) << text(record);
    if (c.status == 0) {
      // Only the body is counted and kept: of the nine bytes sent, the five of the header are
      // absent and the buffer begins with the body's 1.
      EXPECT_EQ(length, 4);
      EXPECT_EQ(record->receiveBufEnd, 4);
      EXPECT_EQ(record->receiveBuffer[0], 1);
    } else {
      // Only the beginning is compared, as the hang-up's text in the table stops at a colon.
      EXPECT_EQ(text(record).substr(0, c.message.size()), c.message);
    }
    release();
  }
}

TEST_F(TlsRecRead, TheHandshakeStreamIsRefilledOnlyWhenItRunsOut) {
  SessionInfo* record = openClient();
  // Two records in one send: 5 + 4 bytes, then 5 + 6 bytes, 20 in all.
  const std::string records =
      std::string("\x16\x03\x03\x00\x04\x0e\x00\x00\x00\x16\x03\x03\x00\x06\x0e\x00\x00\x00\x0e\x00", 20);
  ASSERT_EQ(::send(pair_[1], records.data(), records.size(), 0),
            static_cast<ssize_t>(records.size()));
  SSLHandshakeInfo handshake;
  initHandshakeInfo(&handshake);
  // The stream starts with no data in it, so the first refresh has to read a record.
  sMemConnect(&handshake.handshakeStream, record->receiveBuffer, 0);
  ASSERT_EQ(refreshHSStream(record, &handshake), 0) << text(record);
  EXPECT_EQ(sMemDataLeft(&handshake.handshakeStream), 4);
  EXPECT_EQ(refreshHSStream(record, &handshake), 0);  // a whole message is still there
  EXPECT_EQ(sMemDataLeft(&handshake.handshakeStream), 4);
  // Using up the four bytes makes the next refresh read the second record. Skipping four of its
  // six bytes then leaves the two that are refused.
  ASSERT_EQ(sSkip(&handshake.handshakeStream, 4, 4), 0);
  ASSERT_EQ(refreshHSStream(record, &handshake), 0);
  ASSERT_EQ(sSkip(&handshake.handshakeStream, 4, 4), 0);
  // Two bytes can't be a message.
  EXPECT_EQ(refreshHSStream(record, &handshake), QUIL_ERROR_BADDATA);
  EXPECT_EQ(text(record), "Invalid handshake packet data length 2");
  (void)sMemDisconnect(&handshake.handshakeStream);
}

}  // namespace
}  // namespace tlstest
