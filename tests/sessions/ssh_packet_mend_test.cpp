// What a reader of protected packets gives away: every forged or injected packet fails the same
// way a flipped MAC byte does, an impossible length costs the same fixed read, and nothing from a
// packet is acted on before its MAC verifies.
#include <string>

#include "tests/sessions/ssh_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

SshKeys aesKeys() {
  SshKeys keys;
  keys.key = std::string("0123456789abcdef");
  keys.iv = std::string("fedcba9876543210");
  keys.macKey = std::string(32, '\x42');
  return keys;
}

class SshPacketMend : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    fresh();
  }
  // A new open session with keys in place, over a new socket pair.
  void fresh() {
    int fds[2];
    socketPair(fds);
    peer_ = fds[1];
    session_ = openSession(QUIL_SESSION_SSH, track(fds[0]));
    record_ = sessionRecord(session_);
    ASSERT_NE(record_, nullptr);
    ASSERT_TRUE(protectSession(record_, aesKeys(), aesKeys()));
  }
  // A packet of the type with data after the type byte, as our writer sends it.
  std::string packet(int type, const std::string& data, bool protect = true) {
    Stream stream;
    EXPECT_EQ(openPacketStreamSSH(&stream, record_, type), 0);
    if (!data.empty()) {
      EXPECT_EQ(swrite(&stream, data.data(), static_cast<int32_t>(data.size())), 0);
    }
    EXPECT_EQ(protect ? wrapPacketSSH2(record_, &stream, 0, false)
                      : wrapPlaintextPacketSSH2(record_, &stream, 0),
              0);
    const int length = stell(&stream);
    (void)sMemDisconnect(&stream);
    return std::string(reinterpret_cast<const char*>(record_->sendBuffer), static_cast<size_t>(length));
  }
  // A first block the reader decrypts to `plain` (the test knows the keys, as an attacker who
  // injects CBC blocks effectively does).
  static std::string injectedBlock(const std::string& plain) {
    int32_t cipher = -1;
    EXPECT_TRUE(keyCipher(aesKeys(), &cipher));
    std::string block = plain;
    EXPECT_EQ(krnlSendMessage(cipher, internalMessage(MSG_CTX_ENCRYPT), block.data(), 16), 0);
    releaseContextSSH(&cipher);
    return block;
  }
  int peer_ = -1, session_ = -1;
  SessionInfo* record_ = nullptr;
};

constexpr char kMacFailure[] = "Bad message MAC for SSH_MSG_KEXDH_INIT";

TEST_F(SshPacketMend, ForgeriesAllLookLikeABadMac) {
  const std::string good = packet(SSH_MSG_KEXDH_INIT, std::string(40, 'k'));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flippedData = good, flippedMac = good, flippedLength = good;
  flippedData[20] ^= 0x01;
  flippedMac[good.size() - 1] ^= 0x80;
  flippedLength[0] ^= 0x01;
  const std::string filler(200, '\x11');
  const Case cases[] = {
      {"flipped ciphertext byte", flippedData},
      {"flipped MAC byte", flippedMac},
      {"flipped length byte", flippedLength},
      {"length out of range", injectedBlock(sshUint32(0x00FFFFF0) + "\x04\x1e" + std::string(10, 'x')) + filler},
      {"length not a block multiple", injectedBlock(sshUint32(21) + "\x04\x1e" + std::string(10, 'x')) + filler},
      {"padding 3", injectedBlock(sshUint32(44) + "\x03\x1e" + std::string(10, 'x')) + filler},
      {"wrong type", injectedBlock(sshUint32(44) + "\x04\xc8" + std::string(10, 'x')) + filler},
  };
  for (const Case& c : cases) {
    fresh();
    ASSERT_TRUE(sendAll(peer_, c.bytes));
    ::shutdown(peer_, SHUT_WR);
    EXPECT_EQ(readHSPacketSSH2(record_, SSH_MSG_KEXDH_INIT, 1), QUIL_ERROR_BADDATA) << c.what;
    const std::string text = errorText(session_);
    EXPECT_EQ(text.rfind(kMacFailure, 0), 0u) << c.what << ": " << text;
  }
}

// An impossible length costs the same read as the largest possible packet, whatever it was.
TEST_F(SshPacketMend, ImpossibleLengthsReadToAFixedBound) {
  const int bound = sshBogusLength(record_, record_->receiveBufSize);
  EXPECT_EQ((bound + 4) % 16, 0);
  EXPECT_LT(bound + record_->macSize, record_->receiveBufSize);
  for (const uint32_t length : {5u, 21u, 0x00FFFFF0u, 0xFFFFFFFFu}) {
    fresh();
    const std::string rest(static_cast<size_t>(bound + record_->macSize - 12), '\x22');
    ASSERT_TRUE(sendAll(peer_, injectedBlock(sshUint32(length) + "\x04\x1e" + std::string(10, 'x')) +
                                   rest + "MARKER"));
    EXPECT_EQ(readHSPacketSSH2(record_, SSH_MSG_KEXDH_INIT, 1), QUIL_ERROR_BADDATA) << length;
    EXPECT_EQ(errorText(session_).rfind(kMacFailure, 0), 0u) << length;
    char left[16] = {};
    const ssize_t got = ::recv(static_cast<int>(record_->networkSocket), left, sizeof(left), MSG_DONTWAIT);
    EXPECT_EQ(std::string(left, got > 0 ? static_cast<size_t>(got) : 0), "MARKER") << length;
  }
}

// The checks behind the MAC still run once it verifies.
TEST_F(SshPacketMend, AuthenticPacketsAreCheckedAfterTheirMac) {
  // A valid MAC over a wrong type: refused for the type, not the MAC.
  ASSERT_TRUE(sendAll(peer_, packet(SSH_MSG_CHANNEL_DATA, std::string(20, 'd'))));
  EXPECT_EQ(readHSPacketSSH2(record_, SSH_MSG_KEXDH_INIT, 1), QUIL_ERROR_BADDATA);
  EXPECT_EQ(errorText(session_),
            "Invalid handshake packet SSH_MSG_CHANNEL_DATA (94), expected "
            "SSH_MSG_KEXDH_INIT/SSH_MSG_KEX_DH_GEX_REQUEST_OLD/SSH_MSG_KEX_ECDH_INIT (30)");
}

// Implicit sequence numbers: a packet slipped in before the keys shifts every MAC after it.
TEST_F(SshPacketMend, AnInsertedPlaintextPacketBreaksTheFirstMac) {
  for (const bool insert : {false, true}) {
    fresh();
    clearSessionFlag(record_, SESSION_FLAG_SECUREREAD);
    const std::string first = packet(SSH_MSG_KEXDH_INIT, "one", false);
    const std::string second = packet(SSH_MSG_KEXDH_INIT, "two", false);
    const std::string prot = packet(SSH_MSG_KEXDH_INIT, std::string(30, 'p'));
    const std::string ignore = plainPacket(std::string("\x02") + sshString("spam"));
    ASSERT_TRUE(sendAll(peer_, first + (insert ? ignore : "") + second + prot));
    EXPECT_EQ(readHSPacketSSH2(record_, SSH_MSG_KEXDH_INIT, 1), 3);
    EXPECT_EQ(readHSPacketSSH2(record_, SSH_MSG_KEXDH_INIT, 1), 3);
    setSessionFlag(record_, SESSION_FLAG_SECUREREAD);
    EXPECT_EQ(readHSPacketSSH2(record_, SSH_MSG_KEXDH_INIT, 1), insert ? QUIL_ERROR_BADDATA : 30)
        << insert;
  }
}

// The data phase through push and pop: channel data out and back, and a forged packet's header
// fields never reach channel selection or the length check.
TEST_F(SshPacketMend, DataPhaseActsOnlyOnVerifiedPackets) {
  int copied = 0;
  const std::string message = "user data through the data-phase slots";
  ASSERT_EQ(quilPushData(session_, message.data(), static_cast<int>(message.size()), &copied), 0);
  ASSERT_EQ(quilFlushData(session_), 0);
  char wire[512];
  const ssize_t got = ::recv(peer_, wire, sizeof(wire), 0);
  ASSERT_GT(got, 0);
  ASSERT_TRUE(sendAll(peer_, std::string(wire, static_cast<size_t>(got))));
  char buffer[256] = {};
  ASSERT_EQ(quilPopData(session_, buffer, sizeof(buffer), &copied), 0) << errorText(session_);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(copied)), message);

  struct Case {
    const char* what;
    bool flipMac;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"wrong data length", false, QUIL_ERROR_BADDATA,
       "Invalid data packet payload length 99 for SSH_MSG_CHANNEL_DATA (94), should be 20"},
      {"wrong data length, forged", true, QUIL_ERROR_SIGNATURE,
       "Bad message MAC for SSH_MSG_CHANNEL_DATA (94) packet"},
  };
  for (const Case& c : cases) {
    fresh();
    // Channel 7, a data length of 99 for 20 bytes of data.
    std::string bytes = packet(SSH_MSG_CHANNEL_DATA, sshUint32(7) + sshUint32(99) + std::string(20, 'z'));
    if (c.flipMac) bytes[bytes.size() - 3] ^= 0x10;
    ASSERT_TRUE(sendAll(peer_, bytes));
    EXPECT_EQ(quilPopData(session_, buffer, sizeof(buffer), &copied), c.status) << c.what;
    EXPECT_EQ(errorText(session_).rfind(c.text, 0), 0u) << c.what << ": " << errorText(session_);
  }
}

}  // namespace
}  // namespace sesstest
