// Our client against our server over a socket pair: both server modes (preset users and the
// application's decision), the answers they give, and data both ways once the session is open.
#include <thread>

#include "tests/sessions/ssh_hs_support.h"

namespace sesstest {
namespace {

class SshAuthLoopback : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    hostKey_ = keep(makeKey(QUIL_ALGO_RSA, 256));
    ASSERT_GE(hostKey_, 0);
    fresh();
  }
  // A new pair of sessions over a new socket pair.
  void fresh() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    track(fds[0]);
    track(fds[1]);
    server_ = create(QUIL_SESSION_SSH_SERVER);
    ASSERT_EQ(quilSetAttribute(server_, QUIL_ATTR_SESS_NETWORKSOCKET, fds[0]), 0);
    ASSERT_EQ(quilSetAttribute(server_, QUIL_ATTR_SESS_PRIVATEKEY, hostKey_), 0);
    (void)quilSetAttribute(server_, QUIL_ATTR_OPT_NET_READTIMEOUT, 10);
    client_ = create(QUIL_SESSION_SSH);
    ASSERT_EQ(quilSetAttribute(client_, QUIL_ATTR_SESS_NETWORKSOCKET, fds[1]), 0);
    (void)quilSetAttribute(client_, QUIL_ATTR_OPT_NET_READTIMEOUT, 10);
  }
  // The client's user and password (the password follows its user), and the server's pin.
  void clientLogin(const std::string& user, const std::string& password) {
    ASSERT_EQ(setString(client_, QUIL_ATTR_SESS_USERNAME, user), 0);
    ASSERT_EQ(setString(client_, QUIL_ATTR_SESS_PASSWORD, password), 0);
    int status = -1;
    const std::string pin = getString(server_, QUIL_ATTR_SESS_SERVER_FINGERPRINT, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(setString(client_, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin), 0);
  }
  // Activates both; the server's status (and its second activation's, after `decide`).
  int activateBoth(int* clientStatus, int decide = 0, int* serverSecond = nullptr) {
    int serverStatus = 0;
    std::thread server([&] {
      serverStatus = quilSetAttribute(server_, QUIL_ATTR_SESS_ACTIVE, 1);
      if (serverStatus == QUIL_ENVELOPE_RESOURCE && decide != 0) {
        int status = 0;
        userSeen_ = getString(server_, QUIL_ATTR_SESS_USERNAME, &status);
        if (status != 0) userSeen_ = "status " + std::to_string(status);
        passwordSeen_ = getString(server_, QUIL_ATTR_SESS_PASSWORD);
        (void)quilSetAttribute(server_, QUIL_ATTR_SESS_AUTHRESPONSE, decide > 0 ? 1 : 0);
        const int second = quilSetAttribute(server_, QUIL_ATTR_SESS_ACTIVE, 1);
        if (serverSecond != nullptr) *serverSecond = second;
      }
    });
    *clientStatus = quilSetAttribute(client_, QUIL_ATTR_SESS_ACTIVE, 1);
    clientText_ = errorText(client_);
    if (*clientStatus != 0) {
      // Ours has given up; the server's next read ends.
      (void)quilDestroyObject(client_);
      forget(client_);
    }
    server.join();
    return serverStatus;
  }
  int hostKey_ = -1, server_ = -1, client_ = -1;
  std::string userSeen_, passwordSeen_, clientText_;
};

TEST_F(SshAuthLoopback, PresetPasswordOpensAndCarriesDataBothWays) {
  ASSERT_EQ(setString(server_, QUIL_ATTR_SESS_USERNAME, "bob"), 0);
  ASSERT_EQ(setString(server_, QUIL_ATTR_SESS_PASSWORD, "bob's password"), 0);
  ASSERT_EQ(setString(server_, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
  ASSERT_EQ(setString(server_, QUIL_ATTR_SESS_PASSWORD, "alice's password"), 0);
  clientLogin("alice", "alice's password");
  int clientStatus = -1;
  ASSERT_EQ(activateBoth(&clientStatus), 0) << errorText(server_);
  ASSERT_EQ(clientStatus, 0) << errorText(client_);

  int copied = 0;
  ASSERT_EQ(quilPushData(client_, "ping", 4, &copied), 0);
  ASSERT_EQ(quilFlushData(client_), 0);
  char buffer[64] = {};
  ASSERT_EQ(quilPopData(server_, buffer, sizeof(buffer), &copied), 0) << errorText(server_);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(copied)), "ping");
  ASSERT_EQ(quilPushData(server_, "pong", 4, &copied), 0);
  ASSERT_EQ(quilFlushData(server_), 0);
  ASSERT_EQ(quilPopData(client_, buffer, sizeof(buffer), &copied), 0) << errorText(client_);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(copied)), "pong");
  // The server's close ends the client's channel and with it the session.
  ASSERT_EQ(quilDestroyObject(server_), 0);
  forget(server_);
  EXPECT_EQ(quilPopData(client_, buffer, sizeof(buffer), &copied), QUIL_ERROR_COMPLETE)
      << errorText(client_);
}

// A wrong password and an unknown user get the same answer.
TEST_F(SshAuthLoopback, PresetRefusalsLookAlike) {
  for (const char* user : {"alice", "mallory"}) {
    SCOPED_TRACE(user);
    fresh();
    ASSERT_EQ(setString(server_, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
    ASSERT_EQ(setString(server_, QUIL_ATTR_SESS_PASSWORD, "alice's password"), 0);
    clientLogin(user, "a guess");
    int clientStatus = -1;
    EXPECT_LT(activateBoth(&clientStatus), 0);
    EXPECT_EQ(clientStatus, QUIL_ERROR_WRONGKEY);
    EXPECT_EQ(clientText_, "Server reported: Invalid password");
  }
}

// The application sees the user and password and decides; a denial leaves the client refused.
TEST_F(SshAuthLoopback, DecisionMode) {
  for (const int decide : {1, -1}) {
    SCOPED_TRACE(decide);
    fresh();
    clientLogin("alice", "let me in");
    int clientStatus = -1, second = -1;
    EXPECT_EQ(activateBoth(&clientStatus, decide, &second), QUIL_ENVELOPE_RESOURCE);
    EXPECT_EQ(userSeen_, "alice");
    EXPECT_EQ(passwordSeen_, "let me in");
    if (decide > 0) {
      EXPECT_EQ(second, 0) << errorText(server_);
      EXPECT_EQ(clientStatus, 0) << errorText(client_);
    } else {
      EXPECT_EQ(clientStatus, QUIL_ERROR_WRONGKEY) << errorText(client_);
      EXPECT_EQ(clientText_, "Server reported: Invalid password");
      EXPECT_LT(second, 0);
    }
  }
}

}  // namespace
}  // namespace sesstest
