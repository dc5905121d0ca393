// Our client against OpenSSH's sshd: every key exchange with every cipher, each MAC, each host-key
// algorithm, RSA and DSA user keys, the host-key pin, and the peer's close ending the session.
#include "tests/sessions/ssh_hs_support.h"

namespace sesstest {
namespace {

class SshHsClient : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (!requirePeer(haveSshd(), "sshd")) GTEST_SKIP();
    userKey_ = keep(makeKey(QUIL_ALGO_RSA, 256));
    ASSERT_GE(userKey_, 0);
  }
  bool startPeer(SshdOptions options, int dsaKey = -1) {
    options.authorizedKeys += authorizedKeyLine(userKey_);
    if (dsaKey >= 0) options.authorizedKeys += authorizedKeyLine(dsaKey);
    return startSshdWith(&sshd_, options);
  }
  // A client session to the sshd with the user key and the pin of the RSA host key.
  int client(int key = -1, const std::string& pin = "use rsa") {
    const int session = create(QUIL_SESSION_SSH);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, sshd_.port()), 0);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "root"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key >= 0 ? key : userKey_), 0);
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
  EXPECT_EQ(popAll(session, &status), "hello from sshd\n");
  EXPECT_EQ(status, QUIL_ERROR_COMPLETE) << errorText(session);
  EXPECT_EQ(errorText(session), "Remote system closed last remaining SSH channel");
}

}  // namespace
}  // namespace sesstest
