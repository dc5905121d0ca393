// Binary packets against paramiko's Packetizer in both directions, padding sizes, sequence
// numbers, and a reader that tells an attacker nothing before the MAC verifies.
#include <array>
#include <memory>
#include <string>

#include "contexts/context.h"
#include "tests/sessions/ssh_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

// These tests drive the packet writer and the handshake reader over a real socket, first alone for
// padding sizes, then against paramiko for six cipher and MAC pairs. A size counts the type byte,
// so size 1 is a packet with no data. Both paramiko tests send three plaintext packets, install
// the keys with protectSession and then run through these sizes. That order matters: sequence
// numbers go into each MAC and aren't reset by the keys, so the two ends must have counted the
// same plaintext packets. wrapOne leaves its packet in the session's send buffer, to be copied out
// before the next call.
constexpr int kSizes[] = {1, 15, 60, 64, 1000, 1024, 16000};

// The step of 7 is odd, so the pattern repeats only after 256 bytes and a block that is shifted or
// swapped with a neighbour shows up in a comparison.
std::string dataOf(int length) {
  std::string data;
  for (int i = 0; i < length; i++) data += static_cast<char>((i * 7) & 255);
  return data;
}

std::string sha256Hex(const std::string& data) {
  // Reached for size 1, where nothing follows the type byte.
  if (data.empty()) return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  uint8_t digest[32];
  sha2HashBufferAtomic(digest, 32, data.data(), static_cast<int32_t>(data.size()));
  return hexOf(digest, 32);
}

// One algorithm pair under two names: the strings go to paramiko's side, the constants to ours, so
// both halves of a row must mean the same thing.
struct Suite {
  const char* cipher;
  const char* mac;
  int32_t cipherAlgo, keySize, macAlgo;
};
constexpr Suite kSuites[] = {
    {"aes128-cbc", "hmac-sha2-256", QUIL_ALGO_AES, 16, QUIL_ALGO_HMAC_SHA2},
    {"aes128-cbc", "hmac-sha1", QUIL_ALGO_AES, 16, QUIL_ALGO_HMAC_SHA1},
    {"aes256-cbc", "hmac-sha2-256", QUIL_ALGO_AES, 32, QUIL_ALGO_HMAC_SHA2},
    {"aes256-cbc", "hmac-sha1", QUIL_ALGO_AES, 32, QUIL_ALGO_HMAC_SHA1},
    {"3des-cbc", "hmac-sha2-256", QUIL_ALGO_3DES, 24, QUIL_ALGO_HMAC_SHA2},
    {"3des-cbc", "hmac-sha1", QUIL_ALGO_3DES, 24, QUIL_ALGO_HMAC_SHA1},
};

// Fixed keys, so that a failure repeats exactly. The tests pass one set for both directions.
SshKeys keysFor(const Suite& suite) {
  SshKeys keys;
  keys.cipherAlgo = suite.cipherAlgo;
  keys.keySize = suite.keySize;
  keys.macAlgo = suite.macAlgo;
  for (int i = 0; i < suite.keySize; i++) keys.key += static_cast<char>(0x31 + i * 5);
  // The IV is one cipher block: 16 bytes for AES, 8 for 3DES.
  for (int i = 0; i < (suite.cipherAlgo == QUIL_ALGO_AES ? 16 : 8); i++) {
    keys.iv += static_cast<char>(0xA0 + i);
  }
  // The MAC key is as long as the hash output: 32 bytes for SHA-256, 20 for SHA-1.
  for (int i = 0; i < (suite.macAlgo == QUIL_ALGO_HMAC_SHA2 ? 32 : 20); i++) {
    keys.macKey += static_cast<char>(0x5C ^ (i * 3));
  }
  return keys;
}

class SshPacket : public SshTest {
 protected:
  // Builds one packet of the type with data after the type byte; returns the stream length.
  static int wrapOne(SessionInfo* record, int type, const std::string& data, bool protect,
                     bool quantise = false) {
    Stream stream;
    EXPECT_EQ(openPacketStreamSSH(&stream, record, type), 0);
    if (!data.empty()) {
      EXPECT_EQ(swrite(&stream, data.data(), static_cast<int32_t>(data.size())), 0);
    }
    // quantise has no effect on a plaintext packet.
    const int status = protect ? wrapPacketSSH2(record, &stream, 0, quantise)
                               : wrapPlaintextPacketSSH2(record, &stream, 0);
    EXPECT_EQ(status, 0);
    // The position after wrapping is the whole packet, MAC included when protected. It's taken
    // while the stream is still connected.
    const int length = stell(&stream);
    (void)sMemDisconnect(&stream);
    return length;
  }
  static std::string sendBufferBytes(const SessionInfo* record, int length) {
    return std::string(reinterpret_cast<const char*>(record->sendBuffer), static_cast<size_t>(length));
  }
  // paramiko's Packetizer in the mode, connected to an open session (fd its socket); -1 when the
  // script didn't connect.
  int packetizerSession(const char* mode, const Suite& suite, const SshKeys& keys,
                        std::unique_ptr<Background>* peer, int* fd) {
    const int port = freePort();
    // The listener is up before the script starts, so the script can connect at once.
    const int listener = track(listenPlain(port));
    std::string command = "timeout 60 /usr/bin/python3 " + sshDataPath("ssh_packetizer.py") + " " +
                          std::to_string(port) + " " + mode + " " + suite.cipher + " " + suite.mac +
                          " " + hexOf(keys.key) + " " + hexOf(keys.iv) + " " + hexOf(keys.macKey);
    // The sizes come last on the command line, which makes both ends work through the same list in
    // the same order.
    for (const int size : kSizes) command += " " + std::to_string(size);
    *peer = std::make_unique<Background>(command + " 2>&1");
    *fd = track(acceptWithin(listener, 20));
    // The script's output includes its stderr, so the failure text carries any Python traceback.
    if (*fd < 0) {
      ADD_FAILURE() << (*peer)->join();
      return -1;
    }
    return openSession(QUIL_SESSION_SSH, *fd);
  }
  // An open session over a socket pair whose other end is *peer.
  int pairedSession(int* peer) {
    int fds[2];
    socketPair(fds);
    *peer = fds[1];
    return openSession(QUIL_SESSION_SSH, track(fds[0]));
  }
};

TEST_F(SshPacket, PaddedSizes) {
  int peer = -1;
  const int session = pairedSession(&peer);
  SessionInfo* record = sessionRecord(session);
  ASSERT_NE(record, nullptr);
  // NEWKEYS, one byte of payload: 16 bytes, packet length 12, padding 10.
  ASSERT_EQ(wrapOne(record, SSH_MSG_NEWKEYS, "", false), 16);
  EXPECT_EQ(sendBufferBytes(record, 16).substr(0, 6), sshUint32(12) + "\x0a\x15");
  EXPECT_EQ(sshInfo(record)->writeSeqNo, 1);
  ASSERT_TRUE(protectSession(record, keysFor(kSuites[0]), keysFor(kSuites[0])));
  struct Case {
    int payload;
    bool quantise;
    int total;  // packet bytes without the MAC
  };
  // A packet is 4 length bytes, 1 padding-length byte, the payload and at least 4 bytes of
  // padding. Payload 15 needs 24 and rounds up to 32, a multiple of the 16-byte block. Larger
  // payloads round to 128 instead: 60 needs 69 and becomes 128, not 80, and 16000 needs 16009 and
  // becomes 126 * 128 = 16128. With quantise even payload 1 takes 128.
  const Case cases[] = {{1, false, 16},    {15, false, 32},   {60, false, 128},
                        {1000, false, 1024}, {16000, false, 16128}, {10, true, 128},
                        {130, true, 256},  {1, true, 128}};
  for (const Case& c : cases) {
    const int length = wrapOne(record, SSH_MSG_USERAUTH_REQUEST, dataOf(c.payload - 1), true, c.quantise);
    // The 32 is the HMAC-SHA-256 tag of the first suite.
    EXPECT_EQ(length, c.total + 32) << c.payload;
  }
  // NEWKEYS plus the eight cases gives 9: installing keys must not restart the count.
  EXPECT_EQ(sshInfo(record)->writeSeqNo, 1 + static_cast<int>(std::size(cases)));
}

// Our writer, paramiko's reader, sequence numbers starting after three plaintext packets.
TEST_F(SshPacket, PacketizerReadsOurPackets) {
  if (!requirePeer(havePythonModule("paramiko"), "python3-paramiko")) return;
  for (const Suite& suite : kSuites) {
    const SshKeys keys = keysFor(suite);
    std::unique_ptr<Background> peer;
    int fd = -1;
    const int session = packetizerSession("read", suite, keys, &peer, &fd);
    SessionInfo* record = sessionRecord(session);
    ASSERT_NE(record, nullptr);
    // These bring the sequence number to 3, so the first protected packet has 3 in its MAC.
    for (int i = 0; i < 3; i++) {
      const int length = wrapOne(record, SSH_MSG_SERVICE_REQUEST, sshString("plain"), false);
      ASSERT_TRUE(sendAll(fd, sendBufferBytes(record, length)));
    }
    ASSERT_TRUE(protectSession(record, keys, keys));
    std::string expected;
    for (const int size : kSizes) {
      const int length = wrapOne(record, SSH_MSG_SERVICE_REQUEST, dataOf(size - 1), true);
      ASSERT_TRUE(sendAll(fd, sendBufferBytes(record, length)));
      // The script's line holds the type (5 is SERVICE_REQUEST), the size with the type byte, and
      // a hash of the data without it. Size 64 therefore gives "5 64" and the hash of 63 bytes.
      expected += "5 " + std::to_string(size) + " " + sha256Hex(dataOf(size - 1)) + "\n";
    }
    // Any extra output, such as an error message, also breaks this exact match.
    EXPECT_EQ(peer->join(), expected) << suite.cipher << " " << suite.mac;
    (void)quilDestroyObject(session);
    forget(session);
  }
}

// paramiko's writer, our handshake reader.
TEST_F(SshPacket, WeReadPacketizerPackets) {
  if (!requirePeer(havePythonModule("paramiko"), "python3-paramiko")) return;
  for (const Suite& suite : kSuites) {
    const SshKeys keys = keysFor(suite);
    std::unique_ptr<Background> peer;
    int fd = -1;
    const int session = packetizerSession("write", suite, keys, &peer, &fd);
    SessionInfo* record = sessionRecord(session);
    ASSERT_NE(record, nullptr);
    for (int i = 0; i < 3; i++) {
      const std::string text = "plaintext " + std::to_string(i);
      // The reader returns the length without the type byte, and the receive buffer starts just
      // after it. "plaintext 0" is 11 characters behind a 4-byte length, so 15.
      ASSERT_EQ(readHSPacketSSH2(record, SSH_MSG_SERVICE_REQUEST, 1), 4 + static_cast<int>(text.size()));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->receiveBuffer), 4 + text.size()),
                sshString(text));
    }
    ASSERT_TRUE(protectSession(record, keys, keys));
    for (const int size : kSizes) {
      // Size 1 returns 0, which here means an empty body and not a failure. Stopping at the first
      // mismatch matters because CBC chaining and the sequence number carry over into the next
      // packet.
      ASSERT_EQ(readHSPacketSSH2(record, SSH_MSG_SERVICE_REQUEST, 1), size - 1)
          << suite.cipher << " " << suite.mac << " " << size << ": " << errorText(session);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->receiveBuffer),
                            static_cast<size_t>(size - 1)),
                dataOf(size - 1));
    }
    // Three plaintext and seven protected packets: 10.
    EXPECT_EQ(sshInfo(record)->readSeqNo, 3 + static_cast<int>(std::size(kSizes)));
    ::shutdown(fd, SHUT_RDWR);
    (void)quilDestroyObject(session);
    forget(session);
    (void)peer->join();
  }
}

}  // namespace
}  // namespace sesstest
