// Our client against paramiko and asyncssh servers, and our server against a paramiko client:
// keyboard-interactive, partial success, a server that wants what we don't have, a strict peer's
// small window and packets, and the small window a "2.4" peer gets from us.
#include <algorithm>
#include <cstdio>

#include "tests/sessions/ssh_hs_support.h"

namespace sesstest {
namespace {

// Plays our client against Python servers, and in the last test our server against a Python
// client; both kinds of peer run from ssh_hs_peer.py, where the scenario name selects the
// behaviour. startServer prepares a folder, a host key and a port and starts the script, and
// client() reads the port and the public key back from peer_, so it has to come second. Activating
// the session runs the handshake with its authentication. The tests then compare the session's
// status and error text with the peer's log or output.
class SshHsPython : public SshHsTest {
 protected:
  void SetUp() override {
    SshHsTest::SetUp();
    // Both modules are required for the whole fixture, so a machine with only one of them skips
    // these tests altogether.
    if (!requirePeer(havePythonModule("paramiko") && havePythonModule("asyncssh"),
                     "paramiko and asyncssh")) {
      GTEST_SKIP();
    }
  }
  // A Python server for the scenario with a host key of its own.
  bool startServer(const std::string& scenario, const std::string& arg = "",
                   const std::string& keyType = "rsa -b 2048") {
    // The folder has to exist before ssh-keygen writes the key pair into it.
    if (!peer_.makeDir()) return false;
    const std::string key = peer_.dir() + "/host";
    // The empty passphrase keeps ssh-keygen from prompting. keyType is pasted in as options, so
    // "rsa -b 2048" carries its own size while "dsa" gets the default. The public half lands in
    // host.pub, where client() looks for the pin.
    if (std::system(("ssh-keygen -q -t " + keyType + " -m PEM -N '' -f " + key).c_str()) != 0) {
      return false;
    }
    const int port = freePort();
    // timeout ends a hung server after 90 seconds. arg comes last, so an empty one simply drops
    // off the command line.
    return peer_.start("timeout 90 /usr/bin/python3 " + sshDataPath("ssh_hs_peer.py") + " " +
                           scenario + " " + std::to_string(port) + " " + key + " " + arg,
                       port, true);
  }
  // An empty password or a negative key leaves that attribute unset, and so decides which
  // authentication methods the session can answer. The pin is always set, so that a failure in
  // these tests isn't down to a missing pin.
  int client(const std::string& password, int key = -1) {
    const int session = create(QUIL_SESSION_SSH);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, peer_.port()), 0);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
    if (!password.empty()) {
      EXPECT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, password), 0);
    }
    if (key >= 0) {
      EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
    }
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT,
                        pinFromPublicFile(peer_.dir() + "/host.pub")),
              0);
    (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 20);
    (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_WRITETIMEOUT, 20);
    return session;
  }
  std::string peerLog() { return readFile(peer_.dir() + "/peer.log"); }
  PeerProcess peer_;
};

TEST_F(SshHsPython, KeyboardInteractiveAnswersEachPasswordPrompt) {
  ASSERT_TRUE(startServer("kbd"));
  const int session = client("secret");
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0)
      << errorText(session) << "\n" << peerLog();
  int status = 0;
  EXPECT_EQ(popAll(session, &status), "served\n");
  EXPECT_EQ(status, QUIL_ERROR_COMPLETE) << errorText(session);
  // The log shows two responses with the same text: the one password was given as the answer to
  // both prompts.
  EXPECT_NE(peerLog().find("responses secret,secret"), std::string::npos) << peerLog();
}

TEST_F(SshHsPython, KeyboardInteractiveRefusesOtherPrompts) {
  ASSERT_TRUE(startServer("kbd-otp"));
  const int session = client("secret");
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_BADDATA);
  EXPECT_EQ(errorText(session), "Server requested unknown PAM authentication type 'Verification code:'");
  // The missing log line shows that the client gave up before answering, so the password didn't go
  // out in reply to a prompt for something else.
  EXPECT_EQ(peerLog().find("responses"), std::string::npos) << peerLog();
}

TEST_F(SshHsPython, PartialSuccessSendsTheKeyUnasked) {
  const int key = keep(makeKey(QUIL_ALGO_RSA, 256));
  ASSERT_TRUE(startServer("partial"));
  // Password and key are both set up front, because a single activation has to get through both
  // authentication steps.
  const int session = client("secret", key);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0)
      << errorText(session) << "\n" << peerLog();
  int status = 0;
  EXPECT_EQ(popAll(session, &status), "served\n");
  // The session opening doesn't show by itself that the key was used; the server's log line does.
  EXPECT_NE(peerLog().find("key ssh-rsa"), std::string::npos) << peerLog();
}

TEST_F(SshHsPython, PasswordServerAgainstKeyOnlyClient) {
  const int key = keep(makeKey(QUIL_ALGO_RSA, 256));
  ASSERT_TRUE(startServer("password"));
  const int session = client("", key);
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(errorText(session),
            "Server requested password authentication but only a public/private key was available");
  // The locus names the attribute the caller has to set, which the status alone doesn't tell.
  EXPECT_EQ(errorLocus(session).locus, QUIL_ATTR_SESS_PASSWORD);
}

// asyncssh refuses data beyond its window ("Window exceeded") and packets above its maximum.
TEST_F(SshHsPython, StrictWindowAndPacketSize) {
  constexpr size_t kSize = 8u << 20;
  std::string data(kSize, '\0');
  // The second term shifts the pattern by one every 512 bytes: byte 0 is 0 and byte 512 is (512 *
  // 7 + 1) & 0xFF = 1. A swap of neighbouring blocks therefore changes the digest.
  for (size_t i = 0; i < kSize; i++) data[i] = static_cast<char>((i * 7 + (i >> 9)) & 0xFF);
  ASSERT_TRUE(startServer("asyncssh-window", std::to_string(kSize)));
  const int session = client("secret");
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0)
      << errorText(session) << "\n" << peerLog();
  size_t sent = 0;
  for (int i = 0; i < 100000 && sent < kSize; i++) {
    int copied = 0;
    // The push size takes no account of the peer's limits. The session itself has to split the
    // data into packets the server allows and wait for window adjusts; an overrun would show as a
    // failed push, flush or digest.
    ASSERT_EQ(quilPushData(session, data.data() + sent, static_cast<int>(std::min<size_t>(
                                                            65536, kSize - sent)),
                           &copied),
              0)
        << errorText(session) << "\n" << peerLog();
    sent += static_cast<size_t>(copied);
  }
  ASSERT_EQ(quilFlushData(session), 0) << errorText(session);
  const std::string file = "/tmp/qv_sshchan_window_" + std::to_string(::getpid());
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, kSize, out), kSize);
  std::fclose(out);
  const std::string expected = runCommand("sha256sum " + file + " | cut -c1-64");
  std::remove(file.c_str());
  int status = 0;
  // The server replies with the digest of what it received, so one comparison covers the content
  // and the order of all 8 MiB.
  EXPECT_EQ(popAll(session, &status), expected) << errorText(session) << "\n" << peerLog();
}

// A "2.4" peer gets a 16 MiB window from us: 40 MiB need our adjusts.
TEST_F(SshHsPython, SmallWindowPeerNeedsOurAdjusts) {
  constexpr size_t kSize = 40u << 20;
  ASSERT_TRUE(startServer("download", std::to_string(kSize)));
  const int session = client("secret");
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0)
      << errorText(session) << "\n" << peerLog();
  int status = 0;
  const std::string got = popAll(session, &status);
  // After the first 16 MiB the server may send nothing until we enlarge the window, so a full 40
  // MiB means at least 24 MiB were granted by adjusts. The assertion also keeps the index in the
  // loop below within got.
  ASSERT_EQ(got.size(), kSize) << errorText(session) << "\n" << peerLog();
  bool intact = true;
  // The expected byte is the low eight bits of its offset, so offset 257 holds 1. Gathering the
  // result in one flag reports damage once and not for each byte.
  for (size_t i = 0; i < kSize && intact; i++) intact = static_cast<uint8_t>(got[i]) == (i & 0xFF);
  EXPECT_TRUE(intact);
  EXPECT_EQ(status, QUIL_ERROR_COMPLETE) << errorText(session);
}

// A DSA signature sent bare is rewrapped only for the old version known to send it that way.
TEST_F(SshHsPython, BareDsaSignatureOnlyFromTheOldVersion) {
  struct Row {
    const char* scenario;
    bool opens;
  };
  for (const Row& row : {Row{"bare-dsa-old", true}, Row{"bare-dsa", false}}) {
    SCOPED_TRACE(row.scenario);
    // Stopping at the head of the loop frees peer_ for the next scenario even when the row before
    // left early. It also runs before the first start, so stop has to cope with a peer that isn't
    // running.
    peer_.stop();
    // The host key must be DSA here, since the rewrapping concerns only DSA signatures, and the
    // server signs the handshake with this key.
    ASSERT_TRUE(startServer(row.scenario, "", "dsa"));
    const int session = client("secret");
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    if (row.opens) {
      ASSERT_EQ(status, 0) << errorText(session) << "\n" << peerLog();
      int popped = 0;
      EXPECT_EQ(popAll(session, &popped), "served\n");
      EXPECT_EQ(popped, QUIL_ERROR_COMPLETE) << errorText(session);
    } else {
      // The test fixes the error text but not the exact code, which is printed if the text
      // differs.
      EXPECT_LT(status, 0);
      EXPECT_EQ(errorText(session), "Invalid handshake data signature") << status;
    }
  }
}

// paramiko as the client of our server: preset and decided passwords, and the "2.4" identity.
TEST_F(SshHsPython, ParamikoClientAgainstOurServer) {
  struct Row {
    const char* scenario;
    bool preset;
  };
  // With preset credentials the server decides by itself. Without them it hands the received
  // password to the caller and waits for the verdict.
  for (const Row& row : {Row{"paramiko-client", true}, Row{"paramiko-client", false},
                         Row{"paramiko-client-24", true}}) {
    SCOPED_TRACE(std::string(row.scenario) + (row.preset ? " preset" : " decided"));
    const int hostKey = keep(makeKey(QUIL_ALGO_RSA, 256));
    const int port = freePort();
    // The listener is opened before the Python client is started, so the client's connection finds
    // the port open.
    const int listener = listenPlain(port);
    ASSERT_GE(listener, 0);
    // "none" fills the place where the server scenarios pass their host key. stderr is merged in
    // so that a Python traceback shows up in what join returns.
    Background peer("timeout 90 /usr/bin/python3 " + sshDataPath("ssh_hs_peer.py") + " " +
                    row.scenario + " " + std::to_string(port) + " none 2>&1");
    const int server = serverOn(listener, hostKey);
    ASSERT_GE(server, 0);
    if (row.preset) {
      ASSERT_EQ(setString(server, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
      ASSERT_EQ(setString(server, QUIL_ATTR_SESS_PASSWORD, "secret"), 0);
    }
    int status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
    if (!row.preset) {
      // This positive status is a pause and not a failure: the handshake stops with the client's
      // password readable. AUTHRESPONSE records the verdict, and the second activation carries on
      // from there.
      ASSERT_EQ(status, QUIL_ENVELOPE_RESOURCE) << errorText(server);
      EXPECT_EQ(getString(server, QUIL_ATTR_SESS_PASSWORD), "secret");
      ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_AUTHRESPONSE, 1), 0);
      status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
    }
    // join waits for the client to end. The streamed message is evaluated only when the assertion
    // fails, so a passing run doesn't wait here for a client that still expects its reply.
    ASSERT_EQ(status, 0) << errorText(server) << "\n" << peer.join();
    char buffer[64] = {};
    int copied = 0;
    ASSERT_EQ(quilPopData(server, buffer, sizeof(buffer), &copied), 0) << errorText(server);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(copied)), "hello from paramiko\n");
    const std::string reply(3u << 20, 'r');
    size_t sent = 0;
    for (int i = 0; i < 1000 && sent < reply.size(); i++) {
      ASSERT_EQ(quilPushData(server, reply.data() + sent, 65536, &copied), 0) << errorText(server);
      sent += static_cast<size_t>(copied);
    }
    ASSERT_EQ(quilFlushData(server), 0) << errorText(server);
    // The order matters: the flush sends the rest of the reply and the destroy closes our side.
    // Joining first could wait on a client that is still reading.
    ASSERT_EQ(quilDestroyObject(server), 0);
    forget(server);
    const std::string output = peer.join();
    // The client reports how many bytes it got, so the line to find is "got 3145728", which is 3
    // MiB.
    EXPECT_NE(output.find("got " + std::to_string(reply.size())), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace sesstest
