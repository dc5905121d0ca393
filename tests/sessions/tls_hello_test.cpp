// Hellos read by both sides: versions, session IDs, suites and their signals, every extension
// rule, and the extension blocks we write in answer and in offer.
#include <gtest/gtest.h>

#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "sessions/tls_hello.h"
#include "tests/sessions/tls_hello_support.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

// Builds hellos byte by byte, some valid and some with one thing wrong, and feeds them to the
// hello reader as a server or a client. The status, the error text and what the reader left in the
// session and in handshake_ are then checked. Each fresh session resets handshake_, so a test that
// prepares a session or handshake state does so after freshSession and calls feed, while the
// others use readHello, which does both. The remaining tests run the extension writers into a
// memory stream and compare the bytes exactly, order included.
Bytes repeat(int value, size_t count) { return Bytes(count, static_cast<uint8_t>(value)); }

// n distinct known extensions (encrypt-then-MAC and friends first), each valid from a client.
std::vector<Bytes> knownExtensions(int count) {
  // The order matters to a caller that repeats the last item: the 17th row is type 28, the record
  // size limit. There are 19 rows, and count must not go beyond them.
  const std::vector<Bytes> rows = {
      extension(22), extension(23), extension(26), extension(0xFF01, {0}),
      extension(1, {2}), extension(4), extension(35), extension(11, {1, 0}),
      extension(13, {0, 2, 4, 1}), extension(16, {0, 2, 1, 'h'}), extension(18),
      extension(42), extension(49), extension(45, {1}), extension(15, {1}),
      extension(21, {0, 0}), extension(28, {0x40, 0}), extension(27, {2, 0, 1}),
      extension(5, {1, 0, 0, 0, 0})};
  return std::vector<Bytes>(rows.begin(), rows.begin() + count);
}

// A hello with a single suite, so that the extensions are what decides the outcome.
HelloSpec withExtensions(const std::vector<Bytes>& list, int suite) {
  HelloSpec spec;
  spec.suites = {suite};
  spec.extensions = extensionBlock(list);
  return spec;
}

// Repeats the last item, so the duplicate comes after everything else has been read. The list must
// not be empty.
std::vector<Bytes> withRepeat(std::vector<Bytes> list) {
  list.push_back(list.back());
  return list;
}

TEST_F(TlsHelloTest, ClientHellosTheServerRefuses) {
  struct Case {
    const char* name;
    HelloSpec spec;
    int status;
    const char* text;
  };
  // 0x008C is a pre-shared-key suite, which the server takes here without a private key. Without
  // it a valid hello could fail for lack of a usable suite.
  const auto ext = [](const std::vector<Bytes>& list) { return withExtensions(list, 0x008C); };
  HelloSpec sid3, sid33, noSuites, extra, fallback, ssl3, noCompression, shortTotal;
  // Lengths 3 and 33 lie just outside the accepted 4 to 32.
  sid3.sessionID = repeat(7, 3);
  sid33.sessionID = repeat(7, 33);
  noSuites.suites = {};
  noSuites.extensions = extensionBlock({extension(22)});
  // One byte behind the compression list is too short even for the block's 16-bit total.
  extra.extensions = {0};
  fallback.minor = 2;
  // Version 3.2 with the fallback signal 0x5600, sent to a server that can do 3.3.
  fallback.suites = {0x008C, 0x5600};
  ssl3.minor = 0;
  noCompression.compression = {0};
  noCompression.extensions = extensionBlock({extension(22)});
  shortTotal.extensions = extensionBlock({extension(22), extension(23)});
  // Two empty extensions take 4 bytes each, a total of 8. Lowering the low byte makes it announce
  // 7 while 8 follow.
  shortTotal.extensions[1] -= 1;
  std::vector<Bytes> many(33, Bytes{});
  // Types 0x1000 to 0x1020 are all different, so the count is the rule that refuses them and not
  // the check for duplicates.
  for (int i = 0; i < 33; i++) many[static_cast<size_t>(i)] = extension(0x1000 + i);
  // Some texts carry numbers worked out from the input. Type 0x3A3A is 14906 in decimal. An empty
  // block is just its total, two zero bytes, hence 2 extraneous ones. The item beyond the block
  // announces 9 bytes where 4 follow.
  const std::vector<Case> cases = {
      {"33 extensions", ext(many), QUIL_ERROR_OVERFLOW,
       "Excessive number (more than 32) of TLS extensions encountered"},
      {"a repeat", ext({extension(22), extension(23), extension(22)}), QUIL_ERROR_BADDATA,
       "Duplicate TLS encrypt-then-MAC extension encountered"},
      {"a repeat of the 17th known type", ext(withRepeat(knownExtensions(17))),
       QUIL_ERROR_BADDATA, "Duplicate TLS record size limit extension encountered"},
      {"a repeat of an unknown type", ext({extension(0x3A3A), extension(0x3A3A)}),
       QUIL_ERROR_BADDATA, "Duplicate TLS extension type 14906 encountered"},
      {"server-authz from a client", ext({extension(8, {0, 1})}), QUIL_ERROR_BADDATA,
       "Received disallowed TLS server-authz extension from client"},
      {"renegotiation info not empty", ext({extension(0xFF01, {1})}), QUIL_ERROR_BADDATA,
       "Invalid TLS secure renegotiation extension data"},
      {"non-empty encrypt-then-MAC", ext({extension(22, {0})}), QUIL_ERROR_BADDATA,
       "Invalid TLS encrypt-then-MAC extension length 1, should be 0...0"},
      {"fragment length 6", ext({extension(1, {6})}), QUIL_ERROR_BADDATA,
       "Invalid TLS fragment length extension data"},
      {"odd signature algorithm list", ext({extension(13, {0, 3, 4, 1, 2})}),
       QUIL_ERROR_BADDATA, "Invalid TLS signature algorithm extension data"},
      {"one extraneous byte", extra, QUIL_ERROR_BADDATA,
       "TLS hello contains 1 bytes extraneous data"},
      {"an empty extension block", ext({}), QUIL_ERROR_BADDATA,
       "TLS hello contains 2 bytes extraneous data"},
      {"a total one short", shortTotal, QUIL_ERROR_BADDATA,
       "Invalid TLS extension data length 7, should be 8"},
      {"an item beyond the block", ext({Bytes{0, 22, 0, 9}, extension(23)}), QUIL_ERROR_BADDATA,
       "Invalid TLS extension list item header"},
      {"session ID of 3", sid3, QUIL_ERROR_BADDATA, "Invalid session ID length 3, should be 4...32"},
      {"session ID of 33", sid33, QUIL_ERROR_BADDATA,
       "Invalid session ID length 33, should be 4...32"},
      {"no suites", noSuites, QUIL_ERROR_BADDATA, "Invalid cipher suite length 0"},
      {"no compression methods", noCompression, QUIL_ERROR_BADDATA,
       "Invalid compression suite length 0, should be 1...20"},
      {"fallback from 3.2", fallback, QUIL_ERROR_NOSECURE,
       "Client attempted insecure falback from protocol version 3 to version 2"},
      {"SSL 3", ssl3, QUIL_ERROR_NOSECURE,
       "Client requested use of insecure SSL version 3, we can only do TLS"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const HelloResult result = readHello(helloMessage(row.spec, true), true);
    EXPECT_EQ(result.status, row.status);
    // The text is compared as well as the status, because most rows share QUIL_ERROR_BADDATA and a
    // hello refused for another reason would otherwise pass.
    EXPECT_EQ(result.text, row.text);
  }
  // The fallback refusal is answered with inappropriate_fallback.
  (void)readHello(helloMessage(fallback, true), true);
  // The loop's later rows have reset handshake_ since the fallback row, so that hello had to be
  // read again to see its alert.
  EXPECT_EQ(handshake_.failAlertType, 86);
}

TEST_F(TlsHelloTest, AnOddSuiteListIsRefused) {
  Bytes hello = helloMessage(HelloSpec{}, true);
  // Suite list length 2 -> 3, with the compression list's length byte taken as the suite's end.
  const size_t suiteLength = 4 + 2 + 32 + 1 + 1;
  // Offset 40 skips the header (4), version (2), random (32), the empty session ID's length (1)
  // and the high byte of the suite length. This check fails if the layout built by helloMessage
  // changes.
  ASSERT_EQ(hello[suiteLength], 2);
  hello[suiteLength] = 3;
  const HelloResult result = readHello(hello, true);
  EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(result.text, "Invalid cipher suite length 3");
}

TEST_F(TlsHelloTest, ServerTakesOptionsAndAnswersWhatItUses) {
  HelloSpec spec;
  spec.minor = 2;
  // The renegotiation signal 0x00FF comes first on purpose: it must be noted and passed over, not
  // chosen as the suite.
  spec.suites = {0x00FF, 0x008C};
  spec.extensions = extensionBlock(
      {extension(0, serverNameBody("localhost")), extension(22), extension(23), extension(26)});
  const HelloResult result = readHello(helloMessage(spec, true), true);
  ASSERT_EQ(result.status, 0) << result.text;
  EXPECT_EQ(result.version, 2);
  EXPECT_EQ(handshake_.clientOfferedVersion, 2);
  EXPECT_EQ(handshake_.cipherSuite, 0x008C);
  EXPECT_TRUE(handshake_.hasExtensions);
  // No renegotiation extension was sent, so this can only come from the signal.
  EXPECT_TRUE(handshake_.secureRenegotiation);
  EXPECT_TRUE(handshake_.hashedSNIpresent);
  EXPECT_EQ(Bytes(handshake_.hashedSNI, handshake_.hashedSNI + 20), sha1Of("localhost"));
  // TLS-LTS needs TLS 1.2: at 1.1 only the other two are taken and echoed.
  EXPECT_EQ(result.flags & (qv::TLS_PFLAG_ENCTHENMAC | qv::TLS_PFLAG_EMS | qv::TLS_PFLAG_LTS),
            qv::TLS_PFLAG_ENCTHENMAC | qv::TLS_PFLAG_EMS);
  EXPECT_EQ(result.position, static_cast<int32_t>(helloMessage(spec, true).size()));

  Bytes buffer(256);
  qv::Stream stream;
  qv::sMemOpen(&stream, buffer.data(), 256);
  // The writer works from handshake_ as the reader left it, so the hello must have been read
  // before.
  ASSERT_EQ(qv::writeServerExtensions(&stream, &handshake_), 0);
  const Bytes written(buffer.begin(), buffer.begin() + qv::stell(&stream));
  (void)qv::sMemClose(&stream);
  // The server name is acknowledged with an empty body. The renegotiation extension is answered
  // although the client sent just the signal. Type 26 is missing because it wasn't taken at this
  // version.
  const Bytes expected = extensionBlock(
      {extension(0), extension(0xFF01, {0}), extension(22), extension(23)});
  EXPECT_EQ(written, expected);
}

TEST_F(TlsHelloTest, ServerWithNothingToAnswerWritesNoBlock) {
  const HelloResult result = readHello(helloMessage(HelloSpec{}, true), true);
  ASSERT_EQ(result.status, 0) << result.text;
  EXPECT_FALSE(handshake_.hasExtensions);
  uint8_t buffer[16];
  qv::Stream stream;
  qv::sMemOpen(&stream, buffer, sizeof(buffer));
  EXPECT_EQ(qv::writeServerExtensions(&stream, &handshake_), 0);
  // Nothing at all is written, not even a zero total. Our own reader refuses such an empty block
  // as 2 bytes of extraneous data.
  EXPECT_EQ(qv::stell(&stream), 0);
  (void)qv::sMemClose(&stream);
}

// The reader goes by length alone: this ID was never issued, yet 16 bytes of it give
// QUIL_STATUS_SPECIAL. Whether such a session exists is not settled here.
TEST_F(TlsHelloTest, ServerResumesOnlyIdsOfItsOwnLength) {
  struct Case {
    size_t length;
    int status;
  };
  for (const Case row : {Case{16, qv::QUIL_STATUS_SPECIAL}, Case{20, 0}, Case{32, 0}, Case{4, 0}}) {
    SCOPED_TRACE(row.length);
    HelloSpec spec;
    spec.sessionID = repeat(0x5A, row.length);
    const HelloResult result = readHello(helloMessage(spec, true), true);
    EXPECT_EQ(result.status, row.status) << result.text;
    // IDs of other lengths are valid but not ours, so they are dropped and the handshake goes on
    // as a new one.
    EXPECT_EQ(handshake_.sessionIDlength, row.status == 0 ? 0 : 16);
    EXPECT_EQ(handshake_.cipherSuite, 0x008C) << "the rest of the hello is read";
  }
}

TEST_F(TlsHelloTest, ServerVersionsStepDownWithinItsRange) {
  struct Case {
    int minor;
    int status;
    int version;
  };
  for (const Case row : {Case{4, 0, 3}, Case{5, 0, 3}, Case{3, 0, 3}, Case{1, 0, 1},
                         Case{6, QUIL_ERROR_BADDATA, 3}}) {
    SCOPED_TRACE(row.minor);
    HelloSpec spec;
    spec.minor = row.minor;
    const HelloResult result = readHello(helloMessage(spec, true), true);
    EXPECT_EQ(result.status, row.status) << result.text;
    EXPECT_EQ(result.version, row.version);
  }
  // A version below the configured minimum.
  qv::SessionInfo* record = freshSession(true);
  // Set on the session after it was made, so feed has to be used below: readHello would create
  // another session without this minimum.
  qv::sslSessionInfo(record)->minVersion = 2;
  HelloSpec spec;
  spec.minor = 1;
  const HelloResult result = feed(record, helloMessage(spec, true), true);
  EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(result.text, "Invalid version number 3.1, should be at least 3.2");
}

// The same signal that is refused at 3.2 is harmless at 3.3: the client already offers the
// server's best version, so nothing was lowered.
TEST_F(TlsHelloTest, FallbackSignalAtTheTopVersionIsAccepted) {
  HelloSpec spec;
  spec.suites = {0x5600, 0x008C};
  EXPECT_EQ(readHello(helloMessage(spec, true), true).status, 0);
}

TEST_F(TlsHelloTest, ServerNamesThatAreNotOneHostNameAreNotHashed) {
  Bytes otherType = serverNameBody("localhost");
  // Bytes 0 and 1 are the list length and byte 2 is the name type, where 0 means a host name.
  otherType[2] = 1;
  for (const Bytes& body : {otherType, serverNameBody("a.b")}) {
    HelloSpec spec;
    spec.extensions = extensionBlock({extension(0, body)});
    const HelloResult result = readHello(helloMessage(spec, true), true);
    EXPECT_EQ(result.status, 0) << result.text;
    // The extension counts as received and the hello succeeds. The name is passed over, and no
    // hash is kept that a later step could match against.
    EXPECT_TRUE(handshake_.sniReceived);
    EXPECT_FALSE(handshake_.hashedSNIpresent);
  }
  HelloSpec broken;
  Bytes body = serverNameBody("localhost");
  body[1] += 1;  // list length beyond the extension
  broken.extensions = extensionBlock({extension(0, body)});
  const HelloResult result = readHello(helloMessage(broken, true), true);
  // For localhost the list length is 9 + 3 = 12, and it now says 13. A wrong length is an error,
  // unlike a name we merely can't use.
  EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(result.text, "Invalid TLS server name indication extension data");
}

TEST_F(TlsHelloTest, SignatureAlgorithmsPickSha2AtTls12Only) {
  for (const int minor : {3, 2}) {
    HelloSpec spec;
    spec.minor = minor;
    // The list is 4 bytes long and holds two pairs: SHA-256 with RSA (4, 1) and SHA-1 with RSA (2,
    // 1).
    spec.extensions = extensionBlock({extension(13, {0, 4, 4, 1, 2, 1})});
    const HelloResult result = readHello(helloMessage(spec, true), true);
    ASSERT_EQ(result.status, 0) << result.text;
    // Comparing the two conditions checks both rounds: SHA-2 must be picked at 3.3 and must not be
    // at 3.2, where the extension has no say.
    EXPECT_EQ(handshake_.keyexSigHashAlgo == QUIL_ALGO_SHA2, minor == 3);
  }
}

TEST_F(TlsHelloTest, ServerWithoutKeyFindsNoCurve) {
  HelloSpec spec;
  // One curve, 23, which is P-256, and the uncompressed point format.
  spec.extensions = extensionBlock({extension(10, {0, 2, 0, 23}), extension(11, {1, 0})});
  const HelloResult result = readHello(helloMessage(spec, true), true);
  ASSERT_EQ(result.status, 0) << result.text;
  // Without a server key no curve can serve, but that doesn't fail the hello, since the suite
  // offered needs none. The point format is still marked to be answered.
  EXPECT_TRUE(handshake_.eccUnusable);
  EXPECT_TRUE(handshake_.sendECCPointFormat);
}

TEST_F(TlsHelloTest, ServerHellosTheClientRefuses) {
  struct Case {
    const char* name;
    HelloSpec spec;
    int status;
    const char* text;
  };
  // 0x002F, RSA with AES-128, is a suite our client offers, so these hellos pass the suite check
  // and fail on their extensions.
  const auto ext = [](const std::vector<Bytes>& list) { return withExtensions(list, 0x002F); };
  HelloSpec lower, higher, ssl3, notOffered, sid3;
  lower.suites = higher.suites = ssl3.suites = sid3.suites = {0x002F};
  lower.minor = 2;
  // A server that reads 3.4 from a client steps down to 3.3, but a client must refuse it: the
  // server has to choose from what was offered.
  higher.minor = 4;
  ssl3.minor = 0;
  notOffered.suites = {0x008C};  // a pre-shared-key suite, never offered without a user name
  sid3.sessionID = repeat(1, 3);
  // Some of these extensions are fine in the other direction. A curve list and a server name with
  // a host in it are accepted from a client, so the rules depend on which side is reading.
  const std::vector<Case> cases = {
      {"client certificate URL", ext({extension(2, repeat(0, 20))}), QUIL_ERROR_BADDATA,
       "Received disallowed TLS client certificate URL extension from server"},
      {"a curve list", ext({extension(10, {0, 2, 0, 23})}), QUIL_ERROR_BADDATA,
       "Received disallowed TLS ECDH/ECDSA curve ID extension from server"},
      {"a server name with a name", ext({extension(0, serverNameBody("localhost"))}),
       QUIL_ERROR_BADDATA, "Invalid TLS server name indication extension data"},
      {"renegotiation info not empty", ext({extension(0xFF01, {2})}), QUIL_ERROR_BADDATA,
       "Invalid TLS secure renegotiation extension data"},
      {"a repeat", ext({extension(23), extension(23)}), QUIL_ERROR_BADDATA,
       "Duplicate TLS extended master secret extension encountered"},
      {"a lower version", lower, QUIL_ERROR_BADDATA, "Invalid version number 3.2, should be 3.3"},
      {"3.4", higher, QUIL_ERROR_BADDATA, "Invalid protocol version 3.4"},
      {"SSL 3", ssl3, QUIL_ERROR_NOSECURE,
       "Server requested use of insecure SSL version 3, we can only do TLS"},
      {"a suite we didn't offer", notOffered, QUIL_ERROR_BADDATA,
       "Server chose cipher suite 008C that we didn't offer"},
      {"session ID of 3", sid3, QUIL_ERROR_BADDATA,
       "Invalid session ID length 3, should be 4...32"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const HelloResult result = readHello(helloMessage(row.spec, false), false);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.text, row.text);
    EXPECT_EQ(result.version, 3) << "a client never steps down";
  }
}

TEST_F(TlsHelloTest, ClientResumesOnlyWhenItsOwnIdComesBack) {
  const Bytes offered = repeat(0x11, 16), other = repeat(0x22, 32);
  struct Case {
    Bytes answer;
    int status;
  };
  for (const Case& row : {Case{offered, qv::QUIL_STATUS_SPECIAL}, Case{other, 0}, Case{{}, 0}}) {
    SCOPED_TRACE(row.answer.size());
    qv::SessionInfo* record = freshSession(false);
    // Stands for the ID our client offered earlier. It has to be put in after freshSession, which
    // clears handshake_, and before feed, which compares the answer with it.
    handshake_.sessionIDlength = 16;
    memcpy(handshake_.sessionID, offered.data(), 16);
    HelloSpec spec;
    spec.suites = {0x002F};
    spec.sessionID = row.answer;
    // An empty server name extension is the form a server may send, so it must not stop the hello
    // here.
    spec.extensions = extensionBlock({extension(0xFF01, {0}), extension(22), extension(0)});
    const HelloResult result = feed(record, helloMessage(spec, false), false);
    EXPECT_EQ(result.status, row.status) << result.text;
    // The server's ID replaces the offered one whatever it is: the same 16 bytes, another 32, or
    // none. An empty answer must leave length 0, not the old ID.
    EXPECT_EQ(Bytes(handshake_.sessionID, handshake_.sessionID + handshake_.sessionIDlength),
              row.answer);
    EXPECT_EQ(handshake_.cipherSuite, 0x002F);
    EXPECT_TRUE(result.flags & qv::TLS_PFLAG_ENCTHENMAC);
    EXPECT_FALSE(handshake_.sendEncThenMAC) << "only a server echoes";
  }
}

TEST_F(TlsHelloTest, HelloLeavesTheMessagesBehindItUnread) {
  HelloSpec spec;
  spec.suites = {0x002F};
  spec.extensions = extensionBlock({extension(23)});
  Bytes flight = helloMessage(spec, false);
  const size_t helloSize = flight.size();
  // A ServerHelloDone: type 14 and a 24-bit length of 0.
  const Bytes done = {14, 0, 0, 0};
  flight.insert(flight.end(), done.begin(), done.end());
  const HelloResult result = readHello(flight, false);
  ASSERT_EQ(result.status, 0) << result.text;
  // The position is the start of the next message, so the caller can go on reading the flight from
  // the same stream.
  EXPECT_EQ(result.position, static_cast<int32_t>(helloSize));
  // A hello whose length runs into the next message is cut off there.
  Bytes shortened = flight;
  // Byte 3 is the low byte of the message length. The body has 44 bytes, so it becomes 48 without
  // a carry and takes in the four bytes of the next message.
  shortened[3] = static_cast<uint8_t>(shortened[3] + 4);
  EXPECT_EQ(readHello(shortened, false).status, QUIL_ERROR_BADDATA);
}

TEST_F(TlsHelloTest, TranscriptHashesFollowTheVersion) {
  for (const int minor : {3, 2}) {
    qv::SessionInfo* record = freshSession(true);
    // The test makes the three hash contexts itself, after freshSession, because initialising
    // handshake_ afterwards would lose them.
    handshake_.md5Context = hashContext(QUIL_ALGO_MD5);
    handshake_.sha1Context = hashContext(QUIL_ALGO_SHA1);
    handshake_.sha2Context = hashContext(QUIL_ALGO_SHA2);
    HelloSpec spec;
    spec.minor = minor;
    ASSERT_EQ(feed(record, helloMessage(spec, true), true).status, 0);
    // Until the version is known all three hashes have to run. Once it is, 3.3 keeps SHA-2 and 3.2
    // keeps MD5 with SHA-1, and a dropped context is set to -1.
    EXPECT_EQ(handshake_.md5Context == -1, minor == 3);
    EXPECT_EQ(handshake_.sha1Context == -1, minor == 3);
    EXPECT_EQ(handshake_.sha2Context == -1, minor != 3);
    // Releases the contexts that are left before the next round initialises handshake_ again.
    qv::destroyHandshakeCryptInfo(&handshake_);
  }
}

TEST_F(TlsHelloTest, ClientExtensionsInTheirOrder) {
  // The pairs we can check: RSA with SHA-256, DSA with SHA-256 and SHA-1.
  Bytes pairs = {4, 1};
  // The DSA pairs are expected only where DSA is available, so the list is 2 bytes long or 6.
  if (qv::algoAvailable(QUIL_ALGO_DSA) == qv::TRUE_WORD) pairs.insert(pairs.end(), {4, 2, 2, 2});
  Bytes sigAlgos;
  appendUint16(&sigAlgos, pairs.size());
  sigAlgos.insert(sigAlgos.end(), pairs.begin(), pairs.end());
  struct Case {
    const char* name;
    int version;
    const char* serverName;
    bool sni;
  };
  const Case cases[] = {{"TLS 1.2 to a name", 3, "localhost", true},
                        {"TLS 1.1 to a name", 2, "server.example", true},
                        {"an IPv4 address", 3, "127.0.0.1", false},
                        {"an IPv6 address", 3, "[::1]", false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    qv::SessionInfo* record = freshSession(false, row.version);
    ASSERT_EQ(quilSetAttributeString(record->objectHandle, QUIL_ATTR_SESS_SERVER_NAME,
                                     row.serverName, static_cast<int>(strlen(row.serverName))),
              0);
    EXPECT_TRUE(qv::clientSendsExtensions(record));
    std::vector<Bytes> expected;
    // An address is not a host name, so neither the IPv4 nor the IPv6 form gets a server name
    // extension.
    if (row.sni) expected.push_back(extension(0, serverNameBody(row.serverName)));
    expected.insert(expected.end(),
                    {extension(0xFF01, {0}), extension(22), extension(23), extension(26)});
    // TLS 1.1 has no signature algorithm pairs to negotiate, so this last extension is for 1.2
    // alone.
    if (row.version == 3) expected.push_back(extension(13, sigAlgos));
    uint8_t buffer[512];
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    ASSERT_EQ(qv::writeClientExtensions(&stream, record), 0);
    const Bytes written(buffer, buffer + qv::stell(&stream));
    (void)qv::sMemClose(&stream);
    // The whole block is compared, so a change in the writer's order fails here even if the same
    // extensions are sent.
    EXPECT_EQ(written, extensionBlock(expected));
  }
  // TLS 1.0 without ECDH carries no extensions, so its suite list ends with the signal.
  if (qv::algoAvailable(QUIL_ALGO_ECDH) != qv::TRUE_WORD) {
    EXPECT_FALSE(qv::clientSendsExtensions(freshSession(false, 1)));
  }
}

}  // namespace
}  // namespace tlstest
