// The key-exchange steps against a scripted peer that speaks plaintext packets: what our client
// asks for in a group exchange and the weak group it refuses; what our server offers, the group
// sizes it serves and refuses, and a wrongly guessed packet it passes over.
#include <poll.h>

#include <thread>

#include "tests/sessions/ssh_hs_support.h"

namespace sesstest {
namespace {

// Plays the SSH peer by hand over a socket pair while one of our sessions runs its handshake on
// the other end. start() activates the session in a thread, because activation works through the
// handshake and would otherwise block the test that has to answer it. The test then sends packets
// and reads ours with line() and payload(), in the order they were sent, and calls join() before
// it looks at the final status. Framing is plaintext throughout, so the scripts end before
// encryption would begin.
class SshHsScripted : public SshTest {
 protected:
  // The peer's side of a socket pair, and a session of ours on the other end, activated in a
  // thread; join() gives its status.
  void start(int type, int key = -1) {
    int fds[2];
    socketPair(fds);
    peer_ = fds[1];
    session_ = create(type);
    // A failed ASSERT here returns from start() alone, not from the test. The thread then doesn't
    // exist, which is why join() and TearDown() ask joinable() first.
    ASSERT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_NETWORKSOCKET, track(fds[0])), 0);
    if (type == QUIL_SESSION_SSH) {
      ASSERT_EQ(setString(session_, QUIL_ATTR_SESS_USERNAME, "user"), 0);
      ASSERT_EQ(setString(session_, QUIL_ATTR_SESS_PASSWORD, "a password"), 0);
      // Twenty bytes is the length of a SHA-1 pin. No client script here gets as far as a host
      // key, so the value is not compared with a real one.
      ASSERT_EQ(setString(session_, QUIL_ATTR_SESS_SERVER_FINGERPRINT, std::string(20, 'f')), 0);
    } else {
      ASSERT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
    }
    (void)quilSetAttribute(session_, QUIL_ATTR_OPT_NET_READTIMEOUT, 5);
    thread_ = std::thread([this] { status_ = quilSetAttribute(session_, QUIL_ATTR_SESS_ACTIVE, 1); });
  }
  // Closes just our sending half: the session still reads the packets already queued, then meets
  // the end of the stream instead of waiting out its read timeout. Our receiving half stays open
  // for whatever it sends last.
  int join() {
    ::shutdown(peer_, SHUT_WR);
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  void TearDown() override {
    // A test that stopped at a failed assertion leaves the thread running. Destroying a joinable
    // std::thread terminates the program, and the base class must not clean up while the thread
    // still uses the session, so both directions are shut down to wake it and it is joined first.
    if (thread_.joinable()) {
      ::shutdown(peer_, SHUT_RDWR);
      thread_.join();
    }
    SshTest::TearDown();
  }
  // The identification line, then the next plaintext payloads (type byte first).
  std::string line() {
    // Reads a byte at a time so that nothing of the packet behind the line is consumed. The
    // newline is dropped but the carriage return stays, hence the "\r" in the expected texts.
    std::string text;
    char ch = 0;
    while (text.size() < 300 && readSome(&ch, 1) && ch != '\n') text += ch;
    return text;
  }
  // Takes one unencrypted packet without a MAC: four length bytes, one padding count, payload,
  // padding. The length covers all but itself, so length 12 with padding 10 leaves 11 bytes after
  // the header, of which 1 is payload. An empty string means a timeout, a closed connection or an
  // impossible length.
  std::string payload() {
    char header[5];
    if (!readSome(header, 5)) return "";
    const uint32_t length = (static_cast<uint8_t>(header[0]) << 24) |
                            (static_cast<uint8_t>(header[1]) << 16) |
                            (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
    // The smallest legal length is the padding count plus the four bytes of padding SSH demands.
    // The upper limit keeps a misread header from causing a huge allocation.
    if (length < 5 || length > 65536) return "";
    std::string body(length - 1, '\0');
    if (!readSome(body.data(), body.size())) return "";
    return body.substr(0, body.size() - static_cast<uint8_t>(header[4]));
  }
  // All or nothing: the stream may deliver a packet in pieces, so it loops until length bytes are
  // in. The five seconds apply to each wait, not to the whole read.
  bool readSome(char* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
      pollfd fd{peer_, POLLIN, 0};
      if (::poll(&fd, 1, 5000) <= 0) return false;
      const ssize_t count = ::recv(peer_, buffer + got, length - got, 0);
      if (count <= 0) return false;
      got += static_cast<size_t>(count);
    }
    return true;
  }
  // The name-lists of a KEXINIT payload.
  static std::vector<std::string> lists(const std::string& kexinit) {
    std::vector<std::string> out;
    // Skips the type byte and the 16-byte cookie. A payload that is too short yields fewer than
    // ten lists, so callers check the size before indexing.
    size_t at = 17;
    for (int i = 0; i < 10 && at + 4 <= kexinit.size(); i++) {
      const uint32_t length = (static_cast<uint8_t>(kexinit[at]) << 24) |
                              (static_cast<uint8_t>(kexinit[at + 1]) << 16) |
                              (static_cast<uint8_t>(kexinit[at + 2]) << 8) |
                              static_cast<uint8_t>(kexinit[at + 3]);
      out.push_back(kexinit.substr(at + 4, length));
      at += 4 + length;
    }
    return out;
  }
  // An mpint is signed, so a magnitude whose top bit is set needs a zero byte in front: 128 bytes
  // starting with 0xff go out as 129.
  static std::string mpint(const std::string& magnitude) {
    const bool sign = !magnitude.empty() && (static_cast<uint8_t>(magnitude[0]) & 0x80) != 0;
    return sshString((sign ? std::string(1, '\0') : "") + magnitude);
  }
  static std::string kexinit(const std::string& kex, bool guess = false) {
    // Key exchange, host key, then pairs for the two directions: cipher, MAC, compression,
    // language. Host keys include ssh-dss so that a server holding a DSA key finds a match too.
    return kexinitPayload({kex, "rsa-sha2-256,ssh-rsa,ssh-dss", "aes128-cbc", "aes128-cbc",
                           "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""},
                          guess);
  }
  // status_ has no lock: it is written by the thread and may be read only after the join. start()
  // overwrites all of these, and assigning to a thread that is still joinable terminates the
  // program, so a test that loops must join() before the next start().
  int peer_ = -1, session_ = -1, status_ = 0;
  std::thread thread_;
};

// The client asks for 2048..4096 bits, preferring 2048, and refuses a 1024-bit group.
TEST_F(SshHsScripted, ClientRefusesAWeakGroup) {
  start(QUIL_SESSION_SSH);
  // The peer's KEXINIT goes first because our client answers with the algorithms it picked from
  // it, not with its full list.
  ASSERT_TRUE(sendAll(peer_, "SSH-2.0-scripted\r\n" + plainPacket(kexinit("diffie-hellman-group-exchange-sha256"))));
  EXPECT_EQ(line(), "SSH-2.0-quilvane\r");
  const std::string ours = payload();
  const std::vector<std::string> names = lists(ours);
  ASSERT_GE(names.size(), 2u);
  // Only our choices.
  EXPECT_EQ(names[0], "diffie-hellman-group-exchange-sha256,ext-info-c");
  EXPECT_EQ(names[1], "rsa-sha2-256");
  // Type 34 carries the minimum, preferred and maximum size in bits.
  EXPECT_EQ(payload(), std::string(1, '\x22') + sshUint32(2048) + sshUint32(2048) + sshUint32(4096));
  // 1 + 126 + 1 bytes make 128, and the leading 0xff sets the top bit, so this is exactly 1024
  // bits; the last byte makes it odd, as a prime would be.
  const std::string p1024 = std::string(1, '\xff') + std::string(126, '\x5a') + std::string(1, '\xff');
  ASSERT_TRUE(sendAll(peer_, plainPacket(std::string(1, '\x1f') + mpint(p1024) + mpint("\x02"))));
  EXPECT_EQ(join(), QUIL_ERROR_NOSECURE);
  EXPECT_EQ(errorText(session_), "Insecure DH key used in key exchange");
}

// A fixed group: KEXINIT and KEXDH_INIT leave together.
TEST_F(SshHsScripted, ClientSendsKexinitAndInitTogether) {
  start(QUIL_SESSION_SSH);
  ASSERT_TRUE(sendAll(peer_, "SSH-2.0-scripted\r\n" + plainPacket(kexinit("diffie-hellman-group14-sha1"))));
  EXPECT_EQ(line(), "SSH-2.0-quilvane\r");
  EXPECT_EQ(lists(payload())[0], "diffie-hellman-group14-sha1,ext-info-c");
  // Nothing was sent since the KEXINIT, so this packet can't be an answer to anything further from
  // the peer.
  const std::string init = payload();
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(init[0], '\x1e');
  // One type byte, four length bytes and a value of about 256 bytes come to some 261; the lower
  // bound leaves room for a random value that starts with zero bytes.
  EXPECT_GE(init.size(), 256u);
}

TEST_F(SshHsScripted, ServerOffersAndServesGroups) {
  // 256 is in bytes, so 2048 bits. makeKey() ignores the size for DSA.
  const int rsa = keep(makeKey(QUIL_ALGO_RSA, 256));
  const int dsa = keep(makeKey(QUIL_ALGO_DSA, 0));
  struct Row {
    const char* what;
    int key;
    std::string request;
    // The size of the prime without its sign byte: 384 stands for 3072 bits, 256 for 2048.
    int groupBytes;  // 0: refused
    const char* hostKeys;
  };
  const std::string request34 = std::string(1, '\x22');
  const Row rows[] = {
      {"8192 with minimum 1024 gets the 3072-bit group", rsa,
       request34 + sshUint32(1024) + sshUint32(8192) + sshUint32(8192), 384, "rsa-sha2-256,ssh-rsa"},
      {"1024 is served 2048 bits", rsa, request34 + sshUint32(1024) + sshUint32(1024) + sshUint32(2048),
       256, "rsa-sha2-256,ssh-rsa"},
      {"the old request", dsa, std::string(1, '\x1e') + sshUint32(2048), 256, "ssh-dss"},
      {"1000 bits", rsa, request34 + sshUint32(1000) + sshUint32(1000) + sshUint32(1000), 0,
       "rsa-sha2-256,ssh-rsa"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start(QUIL_SESSION_SSH_SERVER, row.key);
    ASSERT_TRUE(sendAll(peer_, "SSH-2.0-scripted\r\n"));
    EXPECT_EQ(line(), "SSH-2.0-quilvane\r");
    // The server speaks without waiting for the client's KEXINIT, so this is its full offer, not a
    // narrowed choice.
    const std::vector<std::string> offered = lists(payload());
    ASSERT_GE(offered.size(), 2u);
    EXPECT_EQ(offered[0],
              "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,"
              "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1");
    // The host-key list follows the type of the server's own key: two signature names for RSA, one
    // for DSA.
    EXPECT_EQ(offered[1], row.hostKeys);
    ASSERT_TRUE(sendAll(peer_, plainPacket(kexinit("diffie-hellman-group-exchange-sha256")) +
                                   plainPacket(row.request)));
    const std::string group = payload();
    // A refusal arrives as a disconnect message. Just its type and reason code 2 are compared, not
    // the text after them.
    if (row.groupBytes == 0) {
      EXPECT_EQ(group.substr(0, 5), std::string(1, '\x01') + sshUint32(2));  // a goodbye
      EXPECT_EQ(join(), QUIL_ERROR_BADDATA);
      EXPECT_EQ(errorText(session_),
                "Client requested invalid ephemeral DH key size 1000 bits, should be 1008...4096");
    } else {
      ASSERT_GE(group.size(), 5u);
      EXPECT_EQ(group[0], '\x1f');
      const uint32_t length = (static_cast<uint8_t>(group[1]) << 24) | (static_cast<uint8_t>(group[2]) << 16) |
                              (static_cast<uint8_t>(group[3]) << 8) | static_cast<uint8_t>(group[4]);
      // The prime's top bit is set, so a 384-byte group arrives as an mpint of 385.
      EXPECT_EQ(length, static_cast<uint32_t>(row.groupBytes + 1));  // with its sign byte
      // The script sends no exchange value after the group, so the handshake must fail; which
      // error it gives is left open.
      EXPECT_LT(join(), 0);
    }
    (void)quilDestroyObject(session_);
    forget(session_);
  }
}

// A wrong guess announced with the client's KEXINIT: the guessed packet is read and passed over.
TEST_F(SshHsScripted, ServerPassesOverAWrongGuess) {
  const int rsa = keep(makeKey(QUIL_ALGO_RSA, 256));
  start(QUIL_SESSION_SSH_SERVER, rsa);
  ASSERT_TRUE(sendAll(peer_, "SSH-2.0-scripted\r\n"));
  EXPECT_EQ(line(), "SSH-2.0-quilvane\r");
  ASSERT_FALSE(payload().empty());
  // The client's first choice is one we don't have, so its guessed KEXDH_INIT is wrong.
  const std::string guessed = std::string(1, '\x1e') + mpint(std::string(256, '\x11'));
  // The first name is unknown to the server and the second is the one both share, so the guess
  // flag makes the next packet one to discard.
  ASSERT_TRUE(sendAll(peer_, plainPacket(kexinit("curve25519-sha256,diffie-hellman-group14-sha256", true)) +
                                 plainPacket(guessed)));
  // The real exchange value, answered with the reply.
  ASSERT_TRUE(sendAll(peer_, plainPacket(std::string(1, '\x1e') + mpint(std::string(1, '\x02') + std::string(255, '\x33')))));
  const std::string reply = payload();
  ASSERT_FALSE(reply.empty()) << errorText(session_);
  EXPECT_EQ(reply[0], '\x1f');
  EXPECT_LT(join(), 0);
}

}  // namespace
}  // namespace sesstest

namespace sesstest {
namespace {

// Each handshake state takes only its own packet: anything else, however well formed, ends the
// handshake before a key is derived.
TEST_F(SshHsScripted, EachStateTakesOnlyItsPacket) {
  const int rsa = keep(makeKey(QUIL_ALGO_RSA, 256));
  // A well-formed exchange value: 256 bytes starting with 0x02, so it needs no sign byte and lies
  // below the group 14 prime, which starts with 0xff.
  const std::string e = std::string(1, '\x1e') + mpint(std::string(1, '\x02') + std::string(255, '\x33'));
  struct Row {
    const char* what;
    bool server;
    bool afterKexinit;  // false: in place of the peer's KEXINIT
    std::string packet;
    const char* text;
  };
  const Row rows[] = {
      {"client: a reply before any KEXINIT", false, false, std::string(1, '\x1f') + mpint("\x02"),
       "Invalid handshake packet SSH_MSG_KEXDH_REPLY/SSH_MSG_KEX_DH_GEX_GROUP/"
       "SSH_MSG_KEX_ECDH_REPLY (31), expected SSH_MSG_KEXINIT (20)"},
      {"client: NEWKEYS for the reply", false, true, std::string(1, '\x15'),
       "Invalid handshake packet SSH_MSG_NEWKEYS (21), expected SSH_MSG_KEXDH_REPLY/SSH_MSG_KEX_DH_GEX_GROUP/"
       "SSH_MSG_KEX_ECDH_REPLY (31)"},
      {"client: a second KEXINIT for the reply", false, true, kexinit("diffie-hellman-group14-sha1"),
       "Invalid handshake packet SSH_MSG_KEXINIT (20), expected SSH_MSG_KEXDH_REPLY/SSH_MSG_KEX_DH_GEX_GROUP/"
       "SSH_MSG_KEX_ECDH_REPLY (31)"},
      {"client: SERVICE_ACCEPT for the reply", false, true, std::string(1, '\x06') + sshString("ssh-userauth"),
       "Invalid handshake packet SSH_MSG_SERVICE_ACCEPT (6), expected SSH_MSG_KEXDH_REPLY/SSH_MSG_KEX_DH_GEX_GROUP/"
       "SSH_MSG_KEX_ECDH_REPLY (31)"},
      {"client: USERAUTH_SUCCESS for the reply", false, true, std::string(1, '\x34'),
       "Invalid handshake packet SSH_MSG_USERAUTH_SUCCESS (52), expected SSH_MSG_KEXDH_REPLY/SSH_MSG_KEX_DH_GEX_GROUP/"
       "SSH_MSG_KEX_ECDH_REPLY (31)"},
      {"server: e before any KEXINIT", true, false, e,
       "Invalid handshake packet SSH_MSG_KEXDH_INIT/SSH_MSG_KEX_DH_GEX_REQUEST_OLD/"
       "SSH_MSG_KEX_ECDH_INIT (30), expected SSH_MSG_KEXINIT (20)"},
      {"server: NEWKEYS for e", true, true, std::string(1, '\x15'),
       "Invalid handshake packet SSH_MSG_NEWKEYS (21), expected SSH_MSG_KEXDH_INIT/SSH_MSG_KEX_DH_GEX_REQUEST_OLD/"
       "SSH_MSG_KEX_ECDH_INIT (30)"},
      {"server: SERVICE_REQUEST for e", true, true, std::string(1, '\x05') + sshString("ssh-userauth"),
       "Invalid handshake packet SSH_MSG_SERVICE_REQUEST (5), expected SSH_MSG_KEXDH_INIT/SSH_MSG_KEX_DH_GEX_REQUEST_OLD/"
       "SSH_MSG_KEX_ECDH_INIT (30)"},
      {"server: USERAUTH_REQUEST for e", true, true,
       std::string(1, '\x32') + sshString("user") + sshString("ssh-connection") + sshString("none"),
       "Invalid handshake packet SSH_MSG_USERAUTH_REQUEST (50), expected SSH_MSG_KEXDH_INIT/SSH_MSG_KEX_DH_GEX_REQUEST_OLD/"
       "SSH_MSG_KEX_ECDH_INIT (30)"},
      {"server: CHANNEL_OPEN for e", true, true,
       std::string(1, '\x5a') + sshString("session") + sshUint32(0) + sshUint32(65536) + sshUint32(32768),
       "Invalid handshake packet SSH_MSG_CHANNEL_OPEN (90), expected SSH_MSG_KEXDH_INIT/SSH_MSG_KEX_DH_GEX_REQUEST_OLD/"
       "SSH_MSG_KEX_ECDH_INIT (30)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The key is passed for client rows as well, where start() ignores it.
    start(row.server ? QUIL_SESSION_SSH_SERVER : QUIL_SESSION_SSH, rsa);
    // Long enough for any handshake packet, so that only its type is wrong.
    const std::string padded = row.packet + std::string(260, '\0');
    const std::string ours = plainPacket(kexinit("diffie-hellman-group14-sha1"));
    // All of the peer's side goes out at once. Without afterKexinit the row's packet directly
    // follows the identification line, where the session expects a KEXINIT.
    ASSERT_TRUE(sendAll(peer_, "SSH-2.0-scripted\r\n" + (row.afterKexinit ? ours : std::string()) +
                                   plainPacket(padded)));
    EXPECT_EQ(line(), "SSH-2.0-quilvane\r");
    EXPECT_EQ(join(), QUIL_ERROR_BADDATA);
    // The whole text is compared, so it proves both which packet arrived and which state the
    // handshake was in.
    EXPECT_EQ(errorText(session_), row.text);
    (void)quilDestroyObject(session_);
    forget(session_);
  }
}

}  // namespace
}  // namespace sesstest
