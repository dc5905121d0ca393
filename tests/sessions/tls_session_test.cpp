// The TLS session object: its description and record, the TLS options, the attributes without a
// meaning yet, the server-key check, and an activation that connects and then fails cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/kernel/kernel.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {
namespace {

using namespace qv;
using sesstest::errorLocus;
using sesstest::getString;
using sesstest::sessionRecord;

// Drives TLS session objects from creation to a failed activation. Most steps go through the
// public quil calls; where those would stop first, the tests call the slot functions
// getAttributeSSL, setAttributeSSL and checkAttributeSSL on the session's own record, fetched with
// sessionRecord. That record carries the state shared by both routes: flags, options, error
// details and the TLS part behind sslSessionInfo. The last test adds a plain TCP listener and
// reads the raw bytes that the session sent. It destroys its session itself and then calls forget.
class TlsSession : public TlsTest {};

TEST_F(TlsSession, BothSidesGetTheTlsRecordAndItsChecks) {
  for (const int type : {QUIL_SESSION_SSL, QUIL_SESSION_SSL_SERVER}) {
    SCOPED_TRACE(type);
    const int session = create(type);
    SessionInfo* record = sessionRecord(session);
    ASSERT_NE(record, nullptr);
    const ProtocolInfo* info = sessionProtocol(record);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(sanityCheckProtocolInfo(info));
    const ProtocolInfo expected = {0, 0x2000, 443, 0x10, 0xA6, 3, 1, 3, 0, 2, 16896, 5, 16384};
    // One memcmp covers the whole struct, so a change to a single value of the protocol
    // description fails here for both session types.
    EXPECT_EQ(memcmp(info, &expected, sizeof(expected)), 0);
    EXPECT_TRUE(sanityCheckSessionSSL(record));
    const SSLSessionInfo* sslInfo = sslSessionInfo(record);
    ASSERT_NE(sslInfo, nullptr);
    // Client and server records both point at the one shared scoreboard storage, while a new
    // session has no handshake parked.
    EXPECT_EQ(sslInfo->scoreboardInfo.get(), getScoreboardInfoStorage());
    EXPECT_EQ(sslInfo->savedHandshake.get(), nullptr);
    EXPECT_EQ(hasSessionFlag(record, SESSION_FLAG_NOTIFYAUTH), true);
    int value = 0;
    EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_VERSION, &value), 0);
    // Version 3 stands for TLS 1.2, so a new session starts at the highest of the three versions.
    EXPECT_EQ(value, 3);
  }
}

// Each case damages one field of a valid record, expects the check to fail, repairs the field and
// expects the check to pass again. The last step shows that the failure came from that field alone
// and that the next case starts from a sound record.
TEST_F(TlsSession, EachBrokenRecordFieldFailsTheCheck) {
  const int session = create(QUIL_SESSION_SSL);
  SessionInfo* record = sessionRecord(session);
  ASSERT_NE(record, nullptr);
  SSLSessionInfo* sslInfo = sslSessionInfo(record);
  struct Case {
    const char* what;
    std::function<void()> breakIt;
  };
  // The flags value lies just past its limit: 0x1000 is 4096, one above 4095. The cases that zero
  // a check member leave the value itself in place, so it is the mismatch between the two that
  // must be noticed.
  const Case cases[] = {
      {"flags above 4095", [&] { record->protocolFlags.set(0x1000); }},
      {"flags complement", [&] { record->protocolFlags.check = 0; }},
      {"minVersion 6", [&] { sslInfo->minVersion = 6; }},
      {"ivSize 12", [&] { sslInfo->ivSize = 12; }},
      {"read sequence 2^30", [&] { sslInfo->readSeqNo = 0x40000000; }},
      {"write sequence 2^30", [&] { sslInfo->writeSeqNo = 0x40000000; }},
      {"salt 33", [&] { sslInfo->saltSize = 33; }},
      {"parked pointer", [&] { sslInfo->savedHandshake.word.check = 0; }},
      {"cache pointer", [&] { sslInfo->scoreboardInfo.word.check = 0; }},
  };
  for (const Case& c : cases) {
    // Both copies are taken for each case because a case may change either the flags or the TLS
    // part.
    const SSLSessionInfo savedInfo = *sslInfo;
    const CheckedInt savedFlags = record->protocolFlags;
    c.breakIt();
    EXPECT_FALSE(sanityCheckSessionSSL(record)) << c.what;
    // Every slot refuses to work on it.
    int value = 0;
    // The options can be read from a sound record, so the internal error here comes from the
    // damage. The call has to run before the record is restored.
    EXPECT_EQ(getAttributeSSL(record, &value, QUIL_ATTR_SESS_TLS_OPTIONS), QUIL_ERROR_INTERNAL)
        << c.what;
    *sslInfo = savedInfo;
    record->protocolFlags = savedFlags;
    EXPECT_TRUE(sanityCheckSessionSSL(record)) << c.what;
  }
}

TEST_F(TlsSession, OptionsReadBackAndFlagsAreNeverCleared) {
  const int session = create(QUIL_SESSION_SSL);
  struct Step {
    int set;
    int expected;
  };
  // The steps build on one another, so their order matters: 0x02, then 0x08 gives 0x0A, 0x00
  // leaves it alone, 0x30 gives 0x3A, and 0x03 in the low bits gives 0x3B.
  const Step steps[] = {
      {0x02, 0x02},         // TLS 1.1 at least
      {0x08, 0x0A},         // the manual certificate check, minimum kept
      {0x00, 0x0A},         // nothing changes
      {0x10 | 0x20, 0x3A},  // no name check, stored option
      {0x03, 0x3B},         // a new minimum, the flags stay
  };
  for (const Step& s : steps) {
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_TLS_OPTIONS, s.set), 0) << s.set;
    // Starting at -1, which no step expects, shows up a read that succeeds without writing a
    // value.
    int value = -1;
    ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_TLS_OPTIONS, &value), 0);
    EXPECT_EQ(value, s.expected) << s.set;
  }
  const SessionInfo* record = sessionRecord(session);
  EXPECT_TRUE(hasTlsFlag(record, TLS_PFLAG_MANUALCHECK));
  EXPECT_TRUE(hasTlsFlag(record, TLS_PFLAG_NONAMECHECK));
  EXPECT_TRUE(hasTlsFlag(record, TLS_PFLAG_NAMECHECKOPT));
  // The last step's minimum has to reach the field that the record check looks at, not just the
  // value read back.
  EXPECT_EQ(sslSessionInfo(record)->minVersion, 3);
}

TEST_F(TlsSession, AttributesWithoutMeaningAndAbsentOnes) {
  const int session = create(QUIL_SESSION_SSL);
  int value = 0;
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_SUBPROTOCOL, &value), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_TLS_STRING_6028, "abcd", 4),
            QUIL_ERROR_NOTAVAIL);
  // Readable only once open, so through the slot: absent strings and no peer certificate.
  SessionInfo* record = sessionRecord(session);
  // An absent string must also leave its locus and error type in the record, so that a caller can
  // tell which attribute was missing.
  for (const int attribute : {QUIL_ATTR_SESS_TLS_STRING_6029, QUIL_ATTR_SESS_TLS_STRING_6030}) {
    char buffer[64];
    MessageData msgData{buffer, sizeof(buffer)};
    EXPECT_EQ(getAttributeSSL(record, &msgData, attribute), QUIL_ERROR_NOTINITED) << attribute;
    EXPECT_EQ(record->errorLocus, attribute);
    EXPECT_EQ(record->errorType, QUIL_ERRTYPE_ATTR_ABSENT);
  }
  EXPECT_EQ(getAttributeSSL(record, &value, QUIL_ATTR_SESS_RESPONSE), QUIL_ERROR_NOTFOUND);
  // Anything the slots don't know is an internal fault.
  EXPECT_EQ(getAttributeSSL(record, &value, QUIL_ATTR_SESS_REQUEST), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(setAttributeSSL(record, &value, QUIL_ATTR_SESS_REQUEST), QUIL_ERROR_INTERNAL);
}

// Turning on the manual check (0x08) isn't enough for an answer to be taken: before activation no
// handshake is parked, so both option values give the same refusal.
TEST_F(TlsSession, AnAuthenticationAnswerNeedsAParkedHandshake) {
  for (const int options : {0, 0x08}) {
    const int session = create(QUIL_SESSION_SSL);
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_TLS_OPTIONS, options), 0);
    EXPECT_LT(quilSetAttribute(session, QUIL_ATTR_SESS_AUTHRESPONSE, 1), 0) << options;
    SessionInfo* record = sessionRecord(session);
    EXPECT_EQ(record->authResponse, 0) << "a refused answer isn't kept";
    // The slot takes a pointer to the value, and calling it directly shows its own status for the
    // refusal.
    const int32_t accepted = 1;
    EXPECT_EQ(setAttributeSSL(record, &accepted, QUIL_ATTR_SESS_AUTHRESPONSE), QUIL_ARGERROR_VALUE);
  }
}

TEST_F(TlsSession, ServerKeysByAlgorithmAndPermittedUse) {
  if (!needOpenssl()) return;
  const int all = ACTION_PERM_ALL;
  struct Case {
    const char* what;
    int32_t perms;  // -1: as loaded
    int expected;
    const char* text;
  };
  const int32_t decryptOnly = mkActionPerm(MSG_CTX_DECRYPT, all);
  const int32_t signOnly = mkActionPerm(MSG_CTX_SIGN, all);
  // This key may encrypt and check signatures, but do neither of the private-key operations,
  // decrypting and signing, that a server's key exchange needs.
  const int32_t neither = mkActionPerm(MSG_CTX_ENCRYPT, all) | mkActionPerm(MSG_CTX_SIG_CHECK, all);
  const Case cases[] = {
      {"RSA as loaded", -1, 0, ""},
      {"RSA for decryption only", decryptOnly, 0, ""},
      {"RSA for signing only", signOnly, 0, ""},
      {"RSA for neither", neither, QUIL_ERROR_PARAM3,
       "Server key can't be used for encryption or signing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case keeps a key or error text of one case out of the next.
    const int session = create(QUIL_SESSION_SSL_SERVER);
    const int key = rsaKeyWithCert("leaf", c.perms);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key), c.expected);
    EXPECT_EQ(getString(session, QUIL_ATTR_GEN_ERRORMESSAGE), c.text);
  }
  // A client's key only has to sign (the session's own rule); the TLS check takes any key.
  const int client = create(QUIL_SESSION_SSL);
  EXPECT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_PRIVATEKEY, rsaKey(signOnly)), 0);
  const int32_t handle = rsaKey(neither);
  EXPECT_EQ(checkAttributeSSL(sessionRecord(client), &handle, QUIL_ATTR_SESS_PRIVATEKEY), 0);
}

// DSA and DH keys through the check slot itself: the algorithm decides before any key use.
TEST_F(TlsSession, ServerKeyAlgorithmsOtherThanRsa) {
  const int server = create(QUIL_SESSION_SSL_SERVER);
  SessionInfo* record = sessionRecord(server);
  struct Case {
    int algorithm;
    bool generate;
    int expected;
    const char* text;
  };
  // The DH context gets no key at all, yet the expected error names its algorithm. That proves the
  // order of the checks: a test of the key first would give another answer.
  const Case cases[] = {
      {QUIL_ALGO_DSA, true, 0, ""},
      {QUIL_ALGO_DH, false, QUIL_ARGERROR_NUM1,
       "Server key uses algorithm that can't be used with SSL/TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    int key = -1;
    ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, c.algorithm), 0);
    keep(key);
    if (c.generate) {
      ASSERT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "dsa key", 7), 0);
      ASSERT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 128), 0);
      ASSERT_EQ(quilGenerateKey(key), 0);
    }
    // All rows share one record, so a text left there by one row would be read as the result of
    // the next.
    clearErrorString(&record->errorInfo);
    const int32_t handle = key;
    EXPECT_EQ(checkAttributeSSL(record, &handle, QUIL_ATTR_SESS_PRIVATEKEY), c.expected);
    EXPECT_EQ(std::string(record->errorInfo.errorString, record->errorInfo.errorStringLength),
              c.text);
  }
}

// With the handshake still to be built, activation reaches the peer and then fails cleanly:
// a clear status, one fatal handshake_failure alert on the wire, nothing left behind.
TEST_F(TlsSession, ActivationConnectsThenFailsCleanly) {
  const int port = sesstest::freePort();
  // The port must be listening before the session is activated, or the connection would be
  // refused.
  const int listener = sesstest::listenPlain(port);
  ASSERT_GE(listener, 0);
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(sesstest::setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  // A peer that answers the ClientHello with something other than TLS.
  int peer = -1;
  // Activation blocks this thread until the peer has answered, so accepting and answering need a
  // thread of their own. The join below must come before peer is read here.
  std::thread answering([&] {
    peer = ::accept(listener, nullptr, nullptr);
    // The answer is 20 bytes long and starts with 'H' (0x48), which is no TLS record type, so the
    // session reports bad data.
    if (peer >= 0) (void)!::write(peer, "HTTP/1.0 400 Bad\r\n\r\n", 20);
  });
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_BADDATA);
  answering.join();
  EXPECT_GE(peer, 0) << "the session connected";
  int active = -1;
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_ACTIVE, &active), 0);
  EXPECT_EQ(active, 0);
  // The session is destroyed before the peer's side is read, so that the stream ends and the read
  // below can reach its end.
  ASSERT_EQ(quilDestroyObject(session), 0);
  forget(session);
  bool sawEof = false;
  // The ClientHello, then the fatal alert.
  const std::string sent = sesstest::readUntilEof(peer, 5, &sawEof);
  EXPECT_EQ(sent.substr(0, 3), std::string("\x16\x03\x03", 3));
  // With fewer than 7 bytes the unsigned subtraction below would wrap round and substr would
  // throw.
  ASSERT_GE(sent.size(), 7u);
  // An alert record (0x15) of version 3.3 with two bytes of content: level 2, fatal, and 0x28,
  // which is 40, handshake_failure. The explicit length keeps the zero byte from ending the
  // string.
  EXPECT_EQ(sent.substr(sent.size() - 7), std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
  EXPECT_TRUE(sawEof);
  ::close(peer);
  ::close(listener);
}

}  // namespace
}  // namespace tlstest
