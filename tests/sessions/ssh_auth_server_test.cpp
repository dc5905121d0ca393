// Server authentication driven request by request from a scripted client on an open session:
// both modes, the answers each request gets (exactly one success), and the refusals.
#include <thread>

#include "sessions/ssh_auth_server.h"
#include "tests/sessions/ssh_chan_support.h"

namespace sesstest {
namespace {

using namespace qv;

// Builds a complete request payload: 0x32 is SSH_MSG_USERAUTH_REQUEST (50), followed by user,
// service and method name. The "none" method carries no further fields.
std::string none(const std::string& user) {
  return std::string(1, '\x32') + sshString(user) + sshString("ssh-connection") + sshString("none");
}
// The zero byte before the password is the protocol's boolean saying that this is not a password
// change.
std::string password(const std::string& user, const std::string& value) {
  return std::string(1, '\x32') + sshString(user) + sshString("ssh-connection") +
         sshString("password") + std::string(1, '\0') + sshString(value);
}
// Puts the same tail, a zero byte and the string "x", behind whatever method name is given. The
// rows that use it expect a refusal that quotes the name.
std::string method(const std::string& user, const std::string& name) {
  return std::string(1, '\x32') + sshString(user) + sshString("ssh-connection") + sshString(name) +
         std::string(1, '\0') + sshString("x");
}
// Failure answers (0x33) hold the list of methods that can continue and a partial-success byte,
// false in both. The first still offers "password"; the second has an empty list, which is the
// last answer before the server gives up.
const std::string kFailPassword = std::string(1, '\x33') + sshString("password") + std::string(1, '\0');
const std::string kFailEmpty = std::string(1, '\x33') + sshUint32(0) + std::string(1, '\0');
const std::string kSuccess(1, '\x34');

// Runs processServerAuth directly on the record of a session opened by SshChanPeer, whose send and
// receive play the client.
class SshAuthServer : public SshChanPeer {
 protected:
  // Runs the server's authentication against the requests; its status, and every answer sent.
  int authenticate(bool preset, const std::vector<std::string>& requests,
                   std::vector<std::string>* answers) {
    // Handshake state is new in every call, so whatever must last from one call to the next, such
    // as the stored user and the application's decision, has to live on the session record.
    SSHHandshakeInfo handshakeInfo;
    initHandshakeInfo(&handshakeInfo);
    int status = 0;
    // The server reads on its own thread while this one writes every request without waiting for
    // an answer. The status may be read only after the join; the answers wait in the socket until
    // then.
    std::thread server([&] { status = processServerAuth(record_, &handshakeInfo, preset); });
    for (const std::string& request : requests) send(request);
    server.join();
    answers->clear();
    // An empty string means 300 ms passed with nothing sent, which ends the list. An unexpected
    // extra answer is therefore collected too and fails the comparison.
    for (std::string answer = receive(300); !answer.empty(); answer = receive(300)) {
      answers->push_back(answer);
    }
    return status;
  }
  // Each password is added right after its user, which pairs them. The second pair needs the
  // multivalued flag because both attributes are already present from the first.
  void presetUsers() {
    ASSERT_EQ(addSessionInfoS(record_, QUIL_ATTR_SESS_USERNAME, "bob", 3), 0);
    ASSERT_EQ(addSessionInfoS(record_, QUIL_ATTR_SESS_PASSWORD, "bob's", 5), 0);
    ASSERT_EQ(addSessionInfoEx(record_, QUIL_ATTR_SESS_USERNAME, "alice", 5, ATTR_FLAG_MULTIVALUED), 0);
    ASSERT_EQ(addSessionInfoEx(record_, QUIL_ATTR_SESS_PASSWORD, "secret", 6, ATTR_FLAG_MULTIVALUED), 0);
  }
};

TEST_F(SshAuthServer, PresetMode) {
  struct Row {
    const char* what;
    std::vector<std::string> requests;
    int status;
    std::vector<std::string> answers;
    // Part of the expected error text; an empty string is found in any text, so those rows don't
    // check it.
    const char* text;
  };
  // The third wrong password in a row gets the empty list and ends with an error, while the first
  // two still offer another try. In the second-user row, bob's own correct password is refused
  // because alice was named first.
  const Row rows[] = {
      {"none, then the password", {none("alice"), password("alice", "secret")}, 0,
       {kFailPassword, kSuccess}, ""},
      {"two wrong, then right",
       {password("alice", "a"), password("alice", "b"), password("alice", "secret")}, 0,
       {kFailPassword, kFailPassword, kSuccess}, ""},
      {"three wrong",
       {password("alice", "a"), password("alice", "b"), password("alice", "secret!")},
       QUIL_ERROR_WRONGKEY, {kFailPassword, kFailPassword, kFailEmpty},
       "Invalid password for user 'alice'"},
      {"an unknown user is answered as a wrong password",
       {password("mallory", "a"), password("mallory", "b"), password("mallory", "c")},
       QUIL_ERROR_WRONGKEY, {kFailPassword, kFailPassword, kFailEmpty},
       "Unknown/invalid user name 'mallory'"},
      {"another user's password", {password("alice", "bob's"), password("alice", "x"),
                                   password("alice", "y")},
       QUIL_ERROR_WRONGKEY, {kFailPassword, kFailPassword, kFailEmpty}, ""},
      {"a second user name", {password("alice", "a"), password("bob", "bob's")},
       QUIL_ERROR_INVALID, {kFailPassword, kFailEmpty},
       "Client supplied different credentials than the ones supplied during a previous "
       "authentication attempt"},
      {"none twice", {none("alice"), none("alice")}, QUIL_ERROR_BADDATA,
       {kFailPassword, kFailEmpty},
       "Client sent duplicate authentication requests with method 'none'"},
      {"an unknown method", {method("alice", "keyboard-interactive")}, QUIL_ERROR_BADDATA,
       {kFailEmpty}, "Unknown user-authentication method type 'keyboard-interactive'"},
      {"publickey without a keyset", {method("alice", "publickey")}, QUIL_ERROR_BADDATA,
       {kFailEmpty}, "Unknown user-authentication method type 'publickey'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new session for every row, as a refused one keeps its user name and error state.
    open(QUIL_SESSION_SSH_SERVER);
    presetUsers();
    std::vector<std::string> answers;
    EXPECT_EQ(authenticate(true, row.requests, &answers), row.status);
    EXPECT_EQ(answers, row.answers);
    EXPECT_NE(errorText(session_).find(row.text), std::string::npos) << errorText(session_);
  }
}

TEST_F(SshAuthServer, DecisionMode) {
  // none, then a password: the list, then the password goes to the application.
  open(QUIL_SESSION_SSH_SERVER);
  std::vector<std::string> answers;
  EXPECT_EQ(authenticate(false, {none("alice"), password("alice", "guess")}, &answers),
            QUIL_ENVELOPE_RESOURCE);
  // Only "none" has been answered here. The password gets no answer until the application has
  // decided, so the call returns with the client still waiting.
  EXPECT_EQ(answers, std::vector<std::string>{kFailPassword});
  EXPECT_EQ(getString(session_, QUIL_ATTR_SESS_USERNAME), "alice");
  const SessionAttributeItem* stored = findSessionInfo(record_, QUIL_ATTR_SESS_PASSWORD);
  ASSERT_NE(stored, nullptr);
  // The password taken from the client is marked ephemeral on the record, unlike the preset ones.
  EXPECT_NE(stored->flags.value & ATTR_FLAG_EPHEMERAL, 0);
  // Denied: the list again, and the next attempt goes to the application too.
  record_->authResponse = 2;
  // The denial (2) is answered first with the failure list, and only then is the next password
  // read; that one is again left unanswered. The decision is used up on the way, so it can't apply
  // to the new password.
  EXPECT_EQ(authenticate(false, {password("alice", "another")}, &answers), QUIL_ENVELOPE_RESOURCE);
  EXPECT_EQ(answers, std::vector<std::string>{kFailPassword});
  EXPECT_EQ(record_->authResponse, 0);
  // Accepted: the one success.
  record_->authResponse = 1;
  // No request is sent: the success answers the password left waiting by the call before.
  EXPECT_EQ(authenticate(false, {}, &answers), 0);
  EXPECT_EQ(answers, std::vector<std::string>{kSuccess});

  // After a denial a switch to another user is refused.
  open(QUIL_SESSION_SSH_SERVER);
  EXPECT_EQ(authenticate(false, {password("alice", "guess")}, &answers), QUIL_ENVELOPE_RESOURCE);
  record_->authResponse = 2;
  EXPECT_EQ(authenticate(false, {password("bob", "guess")}, &answers), QUIL_ERROR_INVALID);
  EXPECT_EQ(errorText(session_),
            "Client supplied different credentials than the ones supplied during a previous "
            "authentication attempt");
}

}  // namespace
}  // namespace sesstest
