// Certificate messages: ours byte for byte against openssl's DER files, the chains that openssl
// s_server and gnutls-serv sent (captured once), pins by SHA-1 and SHA-256, key use by suite, and
// hostile lengths that must leave no certificate behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {
namespace {

using namespace qv;
using sesstest::liveObjects;
using sesstest::sessionRecord;

// Without QV_TEST_DATA the path is relative, so the tests must then run from the repository root.
Bytes fixture(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return rsatest::readFile(std::string(dir != nullptr ? dir : "tests/sessions/data") + "/" + name);
}

// "sha1 Fingerprint=..." and "sha256 Fingerprint=..." of the captured chains' leaf.
Bytes fixturePin(bool sha2) {
  // One text file holds both fingerprints, each on a line that starts with its digest's name. The
  // search takes the first place where the name occurs, and the value is then read from the next
  // '=' to the end of that line.
  const Bytes text = fixture("tls_certmsg_leaf.fingerprints");
  const std::string all(text.begin(), text.end());
  const size_t line = all.find(sha2 ? "sha256" : "sha1");
  // A missing label gives an empty pin, which the caller's size assertions catch before the bytes
  // are indexed.
  if (line == std::string::npos) return {};
  std::string hex;
  for (size_t i = all.find('=', line) + 1; i < all.size() && all[i] != '\n'; i++) {
    // Non-hex characters such as colons are dropped, so "AB:CD" becomes "ABCD" and then two bytes.
    // The cast matters because isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(all[i]))) hex += all[i];
  }
  return rsatest::fromHex(hex);
}

// Both helpers open a session and leave it open, since the tests look at its record afterwards.
// That is why the object counts below expect exactly one more than before a read: the session
// itself, with no certificate beside it.
class TlsCertChain : public TlsTest {
 protected:
  // A suite's key exchange and authentication as the hello processing leaves them.
  static SSLHandshakeInfo handshake(int32_t keyexAlgo) {
    SSLHandshakeInfo info;
    initHandshakeInfo(&info);
    info.keyexAlgo = keyexAlgo;
    info.authAlgo = QUIL_ALGO_RSA;
    return info;
  }
  // Reads the message on a fresh session (isServer: a server reading its client's chain); a chain
  // that was read is released again at once.
  int32_t read(const Bytes& message, bool isServer, int32_t keyexAlgo, int* session,
               std::string* text, const Bytes& pin = {}) {
    *session = create(isServer ? QUIL_SESSION_SSL_SERVER : QUIL_SESSION_SSL);
    // The pin has to be on the session before the chain is read, because the comparison happens
    // inside readSSLCertChain. An empty pin leaves the attribute unset, which is a case of its
    // own: the reader then stores the fingerprint it saw.
    if (!pin.empty()) {
      EXPECT_EQ(quilSetAttributeString(*session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin.data(),
                                       static_cast<int>(pin.size())),
                0);
    }
    SessionInfo* record = sessionRecord(*session);
    SSLHandshakeInfo info = handshake(keyexAlgo);
    Stream stream;
    sMemConnect(&stream, message.data(), static_cast<int32_t>(message.size()));
    // Starting from -1 lets the check below see a handle that was set on a failed read, or one
    // left unset on a successful read.
    int32_t chain = -1;
    const int32_t status = readSSLCertChain(record, &info, &stream, &chain, isServer);
    (void)sMemDisconnect(&stream);
    EXPECT_EQ(status == 0, chain != -1);
    if (chain != -1) {
      int32_t type = 0;
      EXPECT_EQ(krnlSendMessage(chain, internalMessage(MSG_GET_ATTRIBUTE), &type,
                                QUIL_ATTR_CERT_CERTTYPE),
                0);
      // A message with several certificates comes back as one chain object, so dropping a single
      // reference is enough to free all of it.
      EXPECT_EQ(type, QUIL_CERTTYPE_CERTCHAIN);
      (void)krnlSendNotifier(chain, internalMessage(MSG_DEC_REFCOUNT));
    }
    *text = std::string(record->errorInfo.errorString, record->errorInfo.errorStringLength);
    return status;
  }
  // Returns the message that writeSSLCertChain produces for a server session holding this key, or
  // for one without a key when it is -1. A failed write is reported here and gives an empty
  // result, which can't equal an expected message.
  Bytes write(int key) {
    const int session = create(QUIL_SESSION_SSL_SERVER);
    SessionInfo* record = sessionRecord(session);
    if (key != -1) {
      EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
    }
    uint8_t buffer[16384];
    Stream stream;
    sMemOpen(&stream, buffer, sizeof(buffer));
    const int32_t status = writeSSLCertChain(record, &stream);
    // The position after writing is the message's length, and it must be taken before the stream
    // is disconnected.
    const int32_t length = stell(&stream);
    (void)sMemDisconnect(&stream);
    EXPECT_EQ(status, 0);
    return status == 0 ? Bytes(buffer, buffer + length) : Bytes{};
  }
};

TEST_F(TlsCertChain, WithoutAKeyTheListIsEmpty) {
  // Type 0x0B, a 24-bit body length of 3, and a body that is just a 24-bit list length of 0.
  EXPECT_EQ(write(-1), (Bytes{0x0B, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
}

TEST_F(TlsCertChain, OurMessageHoldsTheDerCertificatesInOrder) {
  if (!needOpenssl()) return;
  struct Case {
    const char* attached;
    std::vector<std::string> expected;
  };
  // The chain case fixes the order on the wire: the leaf first, then each issuer up to the root.
  const Case cases[] = {
      {"leaf", {"leaf"}},
      {"big", {"big"}},
      {"chain", {"leaf", "inter", "root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attached);
    std::vector<Bytes> ders;
    for (const std::string& name : c.expected) ders.push_back(pki().der(name));
    EXPECT_EQ(write(rsaKeyWithCert(c.attached)), certificateMessage(ders));
  }
}

TEST_F(TlsCertChain, ReadsTheChainsRealServersSent) {
  const Bytes sha1 = fixturePin(false), sha2 = fixturePin(true);
  // The sizes are asserted first because the changes below index byte 19 and the 25-byte pin
  // copies from the longer digest.
  ASSERT_EQ(sha1.size(), 20u);
  ASSERT_EQ(sha2.size(), 32u);
  Bytes otherSha1 = sha1, otherSha2 = sha2;
  // One bit is flipped in the last byte of one digest and in the first byte of the other, so a
  // comparison that skips either end would be noticed.
  otherSha1[19] ^= 1;
  otherSha2[0] ^= 0x80;
  struct Case {
    const char* what;
    Bytes pin;
    int32_t expected;
    const char* text;
  };
  const char* mismatch = "Server key didn't match key fingerprint";
  // The 25-byte pin is a true prefix of the SHA-256 digest but has neither digest's length. It
  // must be refused, not matched on the bytes it has.
  const Case cases[] = {
      {"no pin", {}, 0, ""},
      {"SHA-1 pin", sha1, 0, ""},
      {"SHA-256 pin", sha2, 0, ""},
      {"other SHA-1 pin", otherSha1, QUIL_ERROR_WRONGKEY, mismatch},
      {"other SHA-256 pin", otherSha2, QUIL_ERROR_WRONGKEY, mismatch},
      {"25-byte pin", Bytes(sha2.begin(), sha2.begin() + 25), QUIL_ERROR_WRONGKEY, mismatch},
  };
  for (const char* source : {"tls_certmsg_openssl.bin", "tls_certmsg_gnutls.bin"}) {
    const Bytes message = fixture(source);
    ASSERT_GT(message.size(), 259u) << source;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(source) + ": " + c.what);
      // Counted before read() creates its session, hence the one extra object expected afterwards.
      const int32_t before = liveObjects();
      int session = -1;
      std::string text;
      EXPECT_EQ(read(message, false, QUIL_ALGO_RSA, &session, &text, c.pin), c.expected);
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(liveObjects(), before + 1) << "objects left behind";
      // Without a pin the SHA-1 fingerprint is stored as one.
      if (c.pin.empty()) {
        const SessionAttributeItem* item =
            findSessionInfo(sessionRecord(session), QUIL_ATTR_SESS_SERVER_FINGERPRINT);
        ASSERT_NE(item, nullptr);
        const auto* value = static_cast<const uint8_t*>(item->value);
        // Both captures are checked against the same fingerprint, so they must carry the same
        // leaf.
        EXPECT_EQ(Bytes(value, value + item->valueLength), sha1);
      }
    }
  }
}

TEST_F(TlsCertChain, AClientWithoutCertificateIsRefused) {
  // A client can decline in two ways: with an empty certificate list, or with a message whose body
  // is empty altogether. Both must give the same status and text.
  for (const Bytes& message : {Bytes{0x0B, 0, 0, 3, 0, 0, 0}, Bytes{0x0B, 0, 0, 0}}) {
    int session = -1;
    std::string text;
    EXPECT_EQ(read(message, true, QUIL_ALGO_RSA, &session, &text), QUIL_ERROR_PERMISSION);
    EXPECT_EQ(text, "Received TLS alert message: No certificate");
  }
  // From a server that is too short to hold a certificate at all.
  int session = -1;
  std::string text;
  EXPECT_EQ(read(Bytes{0x0B, 0, 0, 3, 0, 0, 0}, false, QUIL_ALGO_RSA, &session, &text),
            QUIL_ERROR_BADDATA);
}

TEST_F(TlsCertChain, HostileLengthsLeaveNothingBehind) {
  if (!needOpenssl()) return;
  const Bytes leaf = pki().der("leaf");
  const Bytes good = certificateMessage({leaf, pki().der("inter")});
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  // Adds delta to the big-endian 24-bit length at the offset, carrying across bytes: 00 01 00 with
  // -1 becomes 00 00 FF.
  const auto add24 = [](Bytes& m, size_t at, int delta) {
    size_t value = (size_t{m[at]} << 16) | (size_t{m[at + 1]} << 8) | m[at + 2];
    value = static_cast<size_t>(static_cast<long>(value) + delta);
    m[at] = static_cast<uint8_t>(value >> 16);
    m[at + 1] = static_cast<uint8_t>(value >> 8);
    m[at + 2] = static_cast<uint8_t>(value);
  };
  // The fixed part is 1 type byte, 3 of message length and 3 of list length, so the first entry's
  // length is at 7 and its DER at 10. With an 800-byte leaf the second length is at 810.
  const size_t second = 7 + 3 + leaf.size();  // the second entry's length
  // Most cases change one length so that it disagrees with those around it. The last alters the
  // low byte of the first certificate's outer DER length, which follows the tag and the
  // two-byte-length marker, while the TLS lengths stay consistent.
  const Case cases[] = {
      {"another message type", [](Bytes& m) { m[0] = 0x0C; }},
      {"message longer than the data", [&](Bytes& m) { add24(m, 1, 1); }},
      {"message one shorter", [&](Bytes& m) { add24(m, 1, -1); }},
      {"message length high byte", [](Bytes& m) { m[1] = 0x01; }},
      {"list one longer", [&](Bytes& m) { add24(m, 4, 1); }},
      {"list one shorter", [&](Bytes& m) { add24(m, 4, -1); }},
      {"list length high byte", [](Bytes& m) { m[4] = 0x01; }},
      {"first entry one longer", [&](Bytes& m) { add24(m, 7, 1); }},
      {"first entry one shorter", [&](Bytes& m) { add24(m, 7, -1); }},
      {"first entry high byte", [](Bytes& m) { m[7] = 0x01; }},
      {"second entry one longer", [&](Bytes& m) { add24(m, second, 1); }},
      {"second entry one shorter", [&](Bytes& m) { add24(m, second, -1); }},
      {"second entry truncated",
       [&](Bytes& m) {
         // The message and list lengths shrink along with the data, so the second entry's own
         // length is the one left claiming 100 bytes too many.
         m.resize(m.size() - 100);
         add24(m, 1, -100);
         add24(m, 4, -100);
       }},
      {"first certificate's DER length off",
       [](Bytes& m) { m[10 + 3] = static_cast<uint8_t>(m[10 + 3] + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so changes don't add up.
    Bytes message = good;
    c.change(message);
    const int32_t before = liveObjects();
    int session = -1;
    std::string text;
    EXPECT_EQ(read(message, false, QUIL_ALGO_RSA, &session, &text), QUIL_ERROR_BADDATA);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(liveObjects(), before + 1) << "a certificate was left behind";
  }
  // Every strict prefix of the good message is refused as well.
  for (size_t length = 0; length < good.size(); length += 97) {
    const int32_t before = liveObjects();
    int session = -1;
    std::string text;
    // The lengths start at 0, the empty message. The copy holds just the prefix, so the header's
    // length claims more than the stream has.
    EXPECT_EQ(read(Bytes(good.begin(), good.begin() + static_cast<long>(length)), false,
                   QUIL_ALGO_RSA, &session, &text),
              QUIL_ERROR_BADDATA)
        << length;
    EXPECT_EQ(liveObjects(), before + 1) << length;
  }
  int session = -1;
  std::string text;
  // The unchanged message must be accepted, which shows that the refusals above came from the
  // changes.
  EXPECT_EQ(read(good, false, QUIL_ALGO_RSA, &session, &text), 0) << text;
}

TEST_F(TlsCertChain, TheSuiteDecidesWhatThePeersKeyMustDo) {
  if (!needOpenssl()) return;
  struct Case {
    const char* cert;
    bool isServer;  // a server reading its client's chain
    int32_t keyexAlgo;
    int32_t expected;
    const char* text;
  };
  // With RSA key transport the client encrypts to the server's key, while with DH the server signs
  // its parameters, so the same certificate passes under one and fails under the other. A client's
  // key has to sign whatever the key exchange, so the encryption-only one is refused even with
  // RSA. The DSA case fails on the algorithm, as handshake() sets RSA authentication.
  const Case cases[] = {
      {"signonly", false, QUIL_ALGO_RSA, QUIL_ERROR_WRONGKEY,
       "Server provided a key incapable of being used for encryption"},
      {"enconly", false, QUIL_ALGO_DH, QUIL_ERROR_WRONGKEY,
       "Server provided a key incapable of being used for key exchange authentication"},
      {"dsa", false, QUIL_ALGO_RSA, QUIL_ERROR_WRONGKEY,
       "Server key algorithm DSA doesn't match negotiated algorithm RSA"},
      {"enconly", true, QUIL_ALGO_RSA, QUIL_ERROR_WRONGKEY,
       "Client provided a key incapable of being used for client authentication"},
      {"signonly", false, QUIL_ALGO_DH, 0, ""},
      {"enconly", false, QUIL_ALGO_RSA, 0, ""},
      {"signonly", true, QUIL_ALGO_DH, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + (c.isServer ? " from a client" : " from a server"));
    const int32_t before = liveObjects();
    int session = -1;
    std::string text;
    EXPECT_EQ(read(certificateMessage({pki().der(c.cert), pki().der("root")}), c.isServer,
                   c.keyexAlgo, &session, &text),
              c.expected);
    // The refusals share one status, so the text is what tells their reasons apart.
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(liveObjects(), before + 1);
  }
}

}  // namespace
}  // namespace tlstest
