// A scripted SSH peer at the packet level for the channel tests: an open session of ours whose
// two directions use different keys, packets the test writes to it, and the packets it sends
// back, decrypted and split into payloads.
#pragma once

#include <poll.h>

#include <deque>
#include <string>

#include "tests/sessions/ssh_test_support.h"

namespace sesstest {

// Names starting with "to" belong to the direction from the test to the session, "from" to the
// opposite one. Call open() first, then send() to feed the session, pop() to make it read, and
// receive() to see what it wrote. Both directions keep cipher state and a sequence number, so
// packets must be handled in order and none may be skipped.
class SshChanPeer : public SshTest {
 protected:
  // Gives three different fillings from one seed: 'a' makes a key of 'a', an IV of 'b' and a MAC
  // key of 'c', while 'k' gives 'k', 'l' and 'm', so the two directions share nothing.
  static SshKeys keysFor(char seed) {
    SshKeys keys;
    keys.key = std::string(16, seed);
    keys.iv = std::string(16, static_cast<char>(seed + 1));
    keys.macKey = std::string(32, static_cast<char>(seed + 2));
    return keys;
  }
  // An open client or server session over a socket pair, channel 0 open both ways.
  void open(int type) {
    // May be called again within a test, as the row-driven tests do. The host key is made once and
    // reused; the peer's socket, counters, buffers and contexts are replaced.
    int fds[2];
    socketPair(fds);
    peer_ = fds[1];
    install(type, Protocol::CUSTOM);
    // The filler has to be in place before activation, which then succeeds without a handshake
    // with the peer.
    state().customFiller = fillSshWithoutHandshake;
    session_ = create(type);
    ASSERT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_NETWORKSOCKET, track(fds[0])), 0);
    if (type == QUIL_SESSION_SSH) {
      ASSERT_EQ(setString(session_, QUIL_ATTR_SESS_USERNAME, "user"), 0);
      ASSERT_EQ(setString(session_, QUIL_ATTR_SESS_PASSWORD, "a password"), 0);
    } else {
      if (hostKey_ < 0) {
        ASSERT_EQ(quilCreateContext(&hostKey_, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
        keep(hostKey_);
        ASSERT_EQ(setString(hostKey_, QUIL_ATTR_CTX_LABEL, "host key"), 0);
        ASSERT_EQ(quilSetAttribute(hostKey_, QUIL_ATTR_CTX_KEYSIZE, 256), 0);
        ASSERT_EQ(quilGenerateKey(hostKey_), 0);
      }
      ASSERT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_PRIVATEKEY, hostKey_), 0);
    }
    (void)quilSetAttribute(session_, QUIL_ATTR_OPT_NET_READTIMEOUT, 5);
    ASSERT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    // Sequence numbers go into every MAC, so the peer's must restart along with the new session's.
    // Bytes left from an earlier session would be decrypted under the wrong state.
    toSeq_ = fromSeq_ = 0;
    wire_.clear();
    firstBlock_.clear();
    for (int32_t* context : {&toCipher_, &toMac_, &fromCipher_, &fromMac_}) {
      qv::releaseContextSSH(context);
    }
    record_ = sessionRecord(session_);
    ASSERT_NE(record_, nullptr);
    // The session is given both key sets, and the peer's own contexts mirror them: what the peer
    // encrypts with 'a' the session reads, and what the session writes with 'k' the peer decrypts.
    ASSERT_TRUE(protectSession(record_, keysFor('a'), keysFor('k')));
    ASSERT_TRUE(keyCipher(keysFor('a'), &toCipher_));
    ASSERT_TRUE(keyMac(keysFor('a'), &toMac_));
    ASSERT_TRUE(keyCipher(keysFor('k'), &fromCipher_));
    ASSERT_TRUE(keyMac(keysFor('k'), &fromMac_));
  }
  void TearDown() override {
    for (int32_t* context : {&toCipher_, &toMac_, &fromCipher_, &fromMac_}) {
      qv::releaseContextSSH(context);
    }
    SshTest::TearDown();
  }
  // Sends one protected packet with this payload (type byte first).
  void send(const std::string& payload) {
    // Pads length field, padding byte and payload to whole 16-byte blocks with at least 4 bytes of
    // padding. A payload of 5 gets 6, 16 bytes in all; a payload of 9 would get 2, so it gets 18
    // and the packet takes 32.
    int padLength = 16 - static_cast<int>((payload.size() + 5) % 16);
    if (padLength < 4) padLength += 16;
    std::string packet = sshUint32(static_cast<uint32_t>(payload.size() + 1 + padLength)) +
                         std::string(1, static_cast<char>(padLength)) + payload +
                         std::string(static_cast<size_t>(padLength), 'p');
    // The MAC covers the plaintext, so it must be computed before the packet is encrypted in
    // place. It is then sent unencrypted behind the packet.
    const std::string mac = macOf(toMac_, toSeq_++, packet);
    ASSERT_EQ(qv::krnlSendMessage(toCipher_, qv::internalMessage(qv::MSG_CTX_ENCRYPT), packet.data(),
                                  static_cast<int>(packet.size())),
              0);
    ASSERT_TRUE(sendAll(peer_, packet + mac));
  }
  // The next payload the session sent, or "" when none arrives within the time.
  std::string receive(int milliseconds = 2000) {
    // The time limit applies to each wait for more bytes, not to the whole call, so a packet
    // arriving in pieces can take longer.
    for (int round = 0; round < 100; round++) {
      if (wire_.size() >= 16) {
        std::string first = wire_.substr(0, 16);
        // The first block has to be decrypted to learn the length, and only once, because the
        // cipher's state moves on with it. It is kept across rounds and calls until the rest of
        // the packet is there.
        if (firstBlock_.empty()) {
          EXPECT_EQ(qv::krnlSendMessage(fromCipher_, qv::internalMessage(qv::MSG_CTX_DECRYPT),
                                        first.data(), 16),
                    0);
          firstBlock_ = first;
        }
        const uint32_t length = (static_cast<uint8_t>(firstBlock_[0]) << 24) |
                                (static_cast<uint8_t>(firstBlock_[1]) << 16) |
                                (static_cast<uint8_t>(firstBlock_[2]) << 8) |
                                static_cast<uint8_t>(firstBlock_[3]);
        // A wrong key or lost position shows up as an absurd length; the text returned then fails
        // the caller's comparison.
        if (length > 65536) return "bad length";
        // A whole packet is the 4-byte length field, the bytes it counts and a 32-byte MAC.
        if (wire_.size() >= 4 + length + 32) {
          std::string rest = wire_.substr(16, 4 + length - 16);
          if (!rest.empty()) {
            EXPECT_EQ(qv::krnlSendMessage(fromCipher_, qv::internalMessage(qv::MSG_CTX_DECRYPT),
                                          rest.data(), static_cast<int>(rest.size())),
                      0);
          }
          const std::string plain = firstBlock_ + rest;
          EXPECT_EQ(wire_.substr(4 + length, 32), macOf(fromMac_, fromSeq_++, plain));
          wire_.erase(0, 4 + length + 32);
          firstBlock_.clear();
          const int padLength = static_cast<uint8_t>(plain[4]);
          // The length counts the padding byte, payload and padding: 12 with a padding of 6 leaves
          // a payload of 12 - 1 - 6 = 5 bytes, starting at offset 5.
          return plain.substr(5, length - 1 - static_cast<uint32_t>(padLength));
        }
      }
      pollfd fd{peer_, POLLIN, 0};
      if (::poll(&fd, 1, milliseconds) <= 0) return "";
      char buffer[65536];
      const ssize_t got = ::recv(peer_, buffer, sizeof(buffer), 0);
      // A closed connection or a read error also gives "", just like a time-out.
      if (got <= 0) return "";
      wire_.append(buffer, static_cast<size_t>(got));
    }
    return "";
  }
  // One context serves many packets: deleting the old hash value resets it, the sequence number
  // and packet are hashed together, and a call with length 0 finishes the MAC so that it can be
  // read.
  static std::string macOf(int32_t mac, uint32_t seq, const std::string& packet) {
    (void)qv::krnlSendMessage(mac, qv::internalMessage(qv::MSG_DELETE_ATTRIBUTE), nullptr,
                              QUIL_ATTR_CTX_HASHVALUE);
    std::string data = sshUint32(seq) + packet;
    (void)qv::krnlSendMessage(mac, qv::internalMessage(qv::MSG_CTX_HASH), data.data(),
                              static_cast<int>(data.size()));
    (void)qv::krnlSendMessage(mac, qv::internalMessage(qv::MSG_CTX_HASH), data.data(), 0);
    uint8_t value[64];
    qv::MessageData msgData;
    qv::setMessageData(&msgData, value, 64);
    (void)qv::krnlSendMessage(mac, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msgData,
                              QUIL_ATTR_CTX_HASHVALUE);
    return std::string(reinterpret_cast<char*>(value), static_cast<size_t>(msgData.length));
  }
  static std::string type(int value) { return std::string(1, static_cast<char>(value)); }
  // Takes at most 4096 bytes per call, so longer data needs several. The string is replaced even
  // on an error, and is empty if nothing was copied.
  int pop(std::string* data) {
    char buffer[4096];
    int copied = 0;
    const int status = quilPopData(session_, buffer, sizeof(buffer), &copied);
    data->assign(buffer, static_cast<size_t>(copied > 0 ? copied : 0));
    return status;
  }
  // Looked up anew each time, because open() switches to another session's record.
  qv::SSHChannelInfo* channel() { return qv::findChannelAttr(record_, 0); }

  int session_ = -1, peer_ = -1, hostKey_ = -1;
  qv::SessionInfo* record_ = nullptr;
  int32_t toCipher_ = -1, toMac_ = -1, fromCipher_ = -1, fromMac_ = -1;
  uint32_t toSeq_ = 0, fromSeq_ = 0;
  std::string wire_, firstBlock_;
};

}  // namespace sesstest
