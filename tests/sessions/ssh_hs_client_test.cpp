// Our client against OpenSSH's sshd: every key exchange with every cipher, each MAC, each host-key
// algorithm, RSA and DSA user keys, the host-key pin, and the peer's close ending the session.
#include <algorithm>
#include <cstdio>

#include "tests/sessions/ssh_hs_support.h"

namespace sesstest {
namespace {

// Runs real client sessions against a locally started sshd and compares what the session reports
// with what the sshd logged. SetUp makes one RSA user key, startPeer authorizes it and starts the
// sshd, and client() then builds a session from the running peer's port and host key file, so it
// has to come after startPeer. Setting QUIL_ATTR_SESS_ACTIVE performs the whole handshake, and
// popAll then drains the output. Loops that need a different sshd configuration per row destroy
// and forget the session and stop the shared sshd_ before the next row.
class SshHsClient : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    // A skip raised here also keeps the test body from running, so the tests can count on userKey_
    // being made.
    if (!requirePeer(haveSshd(), "sshd")) GTEST_SKIP();
    userKey_ = keep(makeKey(QUIL_ALGO_RSA, 256));
    ASSERT_GE(userKey_, 0);
  }
  // options is taken by value, so the key lines are appended to a copy. LargeTransfersBothWays
  // passes the same object twice and would otherwise authorize the user key twice. A negative
  // dsaKey adds no second key.
  bool startPeer(SshdOptions options, int dsaKey = -1) {
    options.authorizedKeys += authorizedKeyLine(userKey_);
    if (dsaKey >= 0) options.authorizedKeys += authorizedKeyLine(dsaKey);
    return startSshdWith(&sshd_, options);
  }
  // A client session to the sshd with the user key and the pin of the RSA host key.
  int client(int key = -1, const std::string& pin = "use rsa", int port = -1) {
    const int session = create(QUIL_SESSION_SSH);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
    // A port above 0 replaces the sshd's own, which lets a test put a proxy in between while the
    // pin still comes from the sshd's key file.
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port > 0 ? port : sshd_.port()),
              0);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "root"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key >= 0 ? key : userKey_), 0);
    // "use rsa" is a marker and not a pin: it stands for the RSA host key of the running sshd.
    // Another value is set as it is, and an empty one leaves the attribute unset, which the "none"
    // row of HostKeyPins relies on.
    const std::string value =
        pin == "use rsa" ? pinFromPublicFile(sshd_.dir() + "/host_rsa.pub") : pin;
    if (!value.empty()) {
      EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, value), 0);
    }
    (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15);
    (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_WRITETIMEOUT, 15);
    return session;
  }
  std::string sshdLog() { return readFile(sshd_.dir() + "/peer.log"); }

  int userKey_ = -1;
  PeerProcess sshd_;
};

TEST_F(SshHsClient, ReadsTheCommandOutputAndEndsWithThePeersClose) {
  ASSERT_TRUE(startPeer({}));
  const int session = client();
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0) << errorText(session);
  int status = 0;
  // popAll leaves the status that ended the reading in status. A normal end is QUIL_ERROR_COMPLETE
  // and not 0, because the peer's close of the only channel ends the session too.
  EXPECT_EQ(popAll(session, &status), "hello from sshd\n");
  EXPECT_EQ(status, QUIL_ERROR_COMPLETE) << errorText(session);
  EXPECT_EQ(errorText(session), "Remote system closed last remaining SSH channel");
}

// Each row limits sshd to one choice, so our client must negotiate exactly it.
TEST_F(SshHsClient, EveryExchangeCipherMacAndHostKey) {
  struct Row {
    const char* kex;
    const char* cipher;
    const char* mac;
    const char* hostKey;
  };
  // The twelve rows are the four key exchanges times the three ciphers, each pair once. MACs and
  // host-key algorithms are spread over them, so each value occurs in at least three rows, but not
  // every combination is run.
  const Row rows[] = {
      {"diffie-hellman-group-exchange-sha256", "aes128-cbc", "hmac-sha2-256", "rsa-sha2-256"},
      {"diffie-hellman-group-exchange-sha256", "aes256-cbc", "hmac-sha1", "rsa-sha2-256"},
      {"diffie-hellman-group-exchange-sha256", "3des-cbc", "hmac-sha2-256", "rsa-sha2-256"},
      {"diffie-hellman-group-exchange-sha1", "aes128-cbc", "hmac-sha1", "rsa-sha2-256"},
      {"diffie-hellman-group-exchange-sha1", "aes256-cbc", "hmac-sha2-256", "ssh-rsa"},
      {"diffie-hellman-group-exchange-sha1", "3des-cbc", "hmac-sha1", "ssh-dss"},
      {"diffie-hellman-group14-sha256", "aes128-cbc", "hmac-sha2-256", "ssh-rsa"},
      {"diffie-hellman-group14-sha256", "aes256-cbc", "hmac-sha1", "ssh-dss"},
      {"diffie-hellman-group14-sha256", "3des-cbc", "hmac-sha2-256", "rsa-sha2-256"},
      {"diffie-hellman-group14-sha1", "aes128-cbc", "hmac-sha2-256", "ssh-dss"},
      {"diffie-hellman-group14-sha1", "aes256-cbc", "hmac-sha1", "rsa-sha2-256"},
      {"diffie-hellman-group14-sha1", "3des-cbc", "hmac-sha2-256", "ssh-rsa"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kex) + " " + row.cipher + " " + row.mac + " " + row.hostKey);
    SshdOptions options;
    options.extraConfig = std::string("KexAlgorithms ") + row.kex + "\nCiphers " + row.cipher +
                          "\nMACs " + row.mac + "\nHostKeyAlgorithms " + row.hostKey + "\n";
    ASSERT_TRUE(startPeer(options));
    // Only ssh-dss uses the DSA host key. rsa-sha2-256 and ssh-rsa are two signature schemes over
    // the same RSA key, so they share one pin file.
    const bool dss = std::string(row.hostKey) == "ssh-dss";
    const int session =
        client(-1, pinFromPublicFile(sshd_.dir() + (dss ? "/host_dsa.pub" : "/host_rsa.pub")));
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0)
        << errorText(session) << "\n" << sshdLog();
    int status = 0;
    EXPECT_EQ(popAll(session, &status), "hello from sshd\n");
    EXPECT_EQ(status, QUIL_ERROR_COMPLETE) << errorText(session);
    EXPECT_NE(sshdLog().find(std::string("Accepted publickey for root")), std::string::npos);
    (void)quilDestroyObject(session);
    forget(session);
    // The next row needs an sshd with other algorithms, and these are fixed in the configuration
    // it starts with.
    sshd_.stop();
  }
}

// RSA keys sign with the host key's hash (rsa-sha2-256, or ssh-rsa after an ssh-rsa host key);
// DSA keys sign as ssh-dss over SHA-1 whatever the host key.
TEST_F(SshHsClient, UserKeys) {
  const int dsaKey = keep(makeKey(QUIL_ALGO_DSA, 0));
  ASSERT_GE(dsaKey, 0);
  struct Row {
    bool dsa;
    const char* hostKey;
    const char* logged;
  };
  const Row rows[] = {{false, "rsa-sha2-256", "RSA-SHA2-256"},
                      {false, "ssh-rsa", "ssh-rsa"},
                      {true, "rsa-sha2-256", "ssh-dss"},
                      {true, "ssh-rsa", "ssh-dss"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.dsa ? "DSA " : "RSA ") + row.hostKey);
    SshdOptions options;
    options.extraConfig = std::string("HostKeyAlgorithms ") + row.hostKey + "\n";
    // Both user keys are authorized in each row, so the key that logs in depends on the session's
    // attribute and not on what sshd would accept.
    ASSERT_TRUE(startPeer(options, dsaKey));
    const int session = client(row.dsa ? dsaKey : userKey_);
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0)
        << errorText(session) << "\n" << sshdLog();
    int status = 0;
    EXPECT_EQ(popAll(session, &status), "hello from sshd\n");
    const std::string log = sshdLog();
    EXPECT_NE(log.find("Accepted publickey for root"), std::string::npos) << log;
    // sshd logs the key type ahead of the fingerprint, so this shows which of the two keys was
    // used and not just that a login succeeded.
    EXPECT_NE(log.find(row.dsa ? "DSA SHA256:" : "RSA SHA256:"), std::string::npos) << log;
    (void)quilDestroyObject(session);
    forget(session);
    sshd_.stop();
  }
}

// Without a pin nothing of ours reaches the server; a wrong pin is refused the same way; a
// pin (20 bytes, the size the attribute takes) is the SHA-1 of the key's parameters.
TEST_F(SshHsClient, HostKeyPins) {
  ASSERT_TRUE(startPeer({}));
  const std::string blobPin = pinFromPublicFile(sshd_.dir() + "/host_rsa.pub");
  std::string wrong = blobPin;
  // Flipping one bit keeps the pin's length, so the attribute still accepts it and the refusal has
  // to come from the comparison with the host key.
  wrong[0] ^= 1;
  struct Row {
    const char* what;
    std::string pin;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {"none", "", QUIL_ERROR_WRONGKEY, "can't be checked: no fingerprint was set"},
      {"wrong", wrong, QUIL_ERROR_WRONGKEY, "doesn't match requested fingerprint"},
      {"sha1", blobPin, 0, ""},
  };
  // The three sessions share one sshd without a restart, so that its log covers all of them and
  // the logins can be counted after the loop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int session = client(-1, row.pin);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), row.status) << errorText(session);
    // For the successful row the text is empty, and find returns 0 for an empty string, so this
    // check only bears on the two refusals.
    EXPECT_NE(errorText(session).find(row.text), std::string::npos) << errorText(session);
    (void)quilDestroyObject(session);
    forget(session);
  }
  ::usleep(300000);
  // sshd writes its log from another process, hence the pause before reading. Read too early, the
  // checks for absent lines could pass before the lines were written.
  const std::string log = sshdLog();
  // Two refusals before any authentication, one login with the key.
  size_t accepted = 0;
  // Each search resumes one character past the last hit, so every occurrence is counted once. Only
  // the "sha1" row may add one.
  for (size_t at = log.find("Accepted publickey"); at != std::string::npos;
       at = log.find("Accepted publickey", at + 1)) {
    accepted++;
  }
  EXPECT_EQ(accepted, 1u) << log;
  // A key that was tried and refused, or offered without a signature, would show up in one of
  // these two lines, so their absence means the refused sessions stopped before offering the key.
  EXPECT_EQ(log.find("Failed publickey"), std::string::npos) << log;
  EXPECT_EQ(log.find("Postponed publickey"), std::string::npos) << log;
}

// 64 MiB up: sshd's sha256sum of what arrived matches; 40 MiB down arrive whole.
TEST_F(SshHsClient, LargeTransfersBothWays) {
  constexpr size_t kUp = 64u << 20, kDown = 40u << 20;
  std::string data(kUp, '\0');
  // The second term shifts the pattern by one every 4096 bytes: byte 0 is 0, while byte 4096 is
  // (4096 * 131 + 1) & 0xFF = 1. Neighbouring blocks thus differ, and swapping them changes the
  // digest.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xFF);
  const std::string file = "/tmp/qv_sshchan_upload_" + std::to_string(::getpid());
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
  std::fclose(out);
  // sha256sum prints the input's name after the digest, and that differs between this file and
  // sshd's stdin, so both sides are cut to the 64 hex digits.
  const std::string expected = runCommand("sha256sum " + file + " | cut -c1-64");
  std::remove(file.c_str());

  SshdOptions options;
  // head stops after exactly kUp bytes, so the digest is printed without the client having to
  // signal an end of data. If bytes went missing, head would keep waiting and no digest would
  // come.
  options.forceCommand = "sh -c 'head -c " + std::to_string(kUp) + " | sha256sum | cut -c1-64'";
  ASSERT_TRUE(startPeer(options));
  int session = client();
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0) << errorText(session);
  size_t sent = 0;
  // A push may take less than it is offered, so sent advances by copied. Taken whole, 64 MiB in
  // chunks of 100000 is 672 pushes; the bound ends the loop if pushes succeed without taking
  // anything.
  for (int i = 0; i < 100000 && sent < data.size(); i++) {
    int copied = 0;
    const size_t chunk = std::min<size_t>(100000, data.size() - sent);
    const int status = quilPushData(session, data.data() + sent, static_cast<int>(chunk), &copied);
    ASSERT_EQ(status, 0) << errorText(session);
    sent += static_cast<size_t>(copied);
  }
  // Data may still sit in the session's buffer after the last push, and the remote head needs
  // every byte before it finishes.
  ASSERT_EQ(quilFlushData(session), 0) << errorText(session);
  int status = 0;
  EXPECT_EQ(popAll(session, &status), expected);
  EXPECT_EQ(status, QUIL_ERROR_COMPLETE) << errorText(session);
  (void)quilDestroyObject(session);
  forget(session);
  sshd_.stop();

  options.forceCommand = "head -c " + std::to_string(kDown) + " /dev/zero";
  ASSERT_TRUE(startPeer(options));
  session = client();
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0) << errorText(session);
  const std::string got = popAll(session, &status);
  EXPECT_EQ(got.size(), kDown);
  // The source is all zeros, so the size check finds missing bytes and this scan finds altered
  // ones.
  EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(status, QUIL_ERROR_COMPLETE) << errorText(session);
}

// A plaintext packet slipped in before the server's NEWKEYS shifts every sequence number after
// it: the first protected packet fails and nothing is authenticated.
TEST_F(SshHsClient, InsertedPacketBreaksTheFirstProtectedPacket) {
  ASSERT_TRUE(startPeer({}));
  InsertingProxy proxy(sshd_.port(), true);
  // The pin is still that of the sshd behind the proxy, so the host-key check can pass and the
  // failure comes from the inserted packet.
  const int session = client(-1, "use rsa", proxy.port());
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_WRONGKEY);
  // Without this, a handshake that failed for another reason could be taken for the effect of the
  // insertion.
  EXPECT_TRUE(proxy.inserted());
  // SSH counts plaintext packets too and feeds the unsent counter into the MAC, so the client's
  // count is one ahead of sshd's and the check fails. rfind with position 0 tests for a prefix.
  EXPECT_EQ(errorText(session).rfind("Invalid packet data for SSH_MSG_SERVICE_ACCEPT", 0), 0u)
      << errorText(session);
  ::usleep(200000);
  EXPECT_EQ(sshdLog().find("Accepted publickey"), std::string::npos) << sshdLog();
}

// Dropbear offers only ciphers we don't have.
TEST_F(SshHsClient, DropbearHasNoCommonCipher) {
  if (!requirePeer(haveDropbear(), "dropbear")) return;
  PeerProcess dropbear;
  ASSERT_TRUE(startDropbear(&dropbear));
  // The session is set up by hand because client() takes port and pin from sshd_, which isn't
  // started here. No pin is needed: the algorithm choice fails before a host key could be checked,
  // hence NOTAVAIL and not WRONGKEY.
  const int session = create(QUIL_SESSION_SSH);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, dropbear.port()), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "root"), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, userKey_), 0);
  (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 10);
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_NOTAVAIL);
  EXPECT_NE(errorText(session).find("No algorithm compatible"), std::string::npos)
      << errorText(session);
}

}  // namespace
}  // namespace sesstest
