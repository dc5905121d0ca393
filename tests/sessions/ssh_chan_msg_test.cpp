// Channel messages on an open session, against a scripted peer: window adjusts both ways,
// requests by side, closes, the peer's channel number, data-phase refusals, and a response that
// must not wait behind user data.
#include "tests/sessions/ssh_chan_support.h"

namespace sesstest {
namespace {

using namespace qv;

class SshChanMsg : public SshChanPeer {
 protected:
  std::string data(const std::string& text, uint32_t channelNo = 0) {
    return type(SSH_MSG_CHANNEL_DATA) + sshUint32(channelNo) + sshString(text);
  }
  std::string request(const std::string& name, bool wantReply, uint32_t channelNo = 0) {
    return type(SSH_MSG_CHANNEL_REQUEST) + sshUint32(channelNo) + sshString(name) +
           std::string(1, wantReply ? '\1' : '\0');
  }
};

// Data that takes the window below half gets one adjust back to the full window.
TEST_F(SshChanMsg, ReceiveWindowIsToppedUpOnce) {
  open(QUIL_SESSION_SSH);
  channel()->windowSize = channel()->windowCount = 8192;
  send(data(std::string(3000, 'a')));
  std::string got;
  ASSERT_EQ(pop(&got), 0) << errorText(session_);
  EXPECT_EQ(got.size(), 3000u);
  EXPECT_EQ(receive(200), "");
  send(data(std::string(2000, 'b')));
  ASSERT_EQ(pop(&got), 0) << errorText(session_);
  EXPECT_EQ(receive(), type(SSH_MSG_CHANNEL_WINDOW_ADJUST) + sshUint32(0) + sshUint32(5000));
  EXPECT_EQ(channel()->windowCount, 8192);
}

// Each side takes the requests meant for it; answers name the peer's number for the channel.
TEST_F(SshChanMsg, RequestsBySide) {
  struct Row {
    int sessionType;
    const char* name;
    int answer;
  };
  const Row rows[] = {
      {QUIL_SESSION_SSH_SERVER, "shell", SSH_MSG_CHANNEL_SUCCESS},
      {QUIL_SESSION_SSH_SERVER, "pty-req", SSH_MSG_CHANNEL_SUCCESS},
      {QUIL_SESSION_SSH_SERVER, "env", SSH_MSG_CHANNEL_SUCCESS},
      {QUIL_SESSION_SSH_SERVER, "exec", SSH_MSG_CHANNEL_FAILURE},
      {QUIL_SESSION_SSH_SERVER, "subsystem", SSH_MSG_CHANNEL_FAILURE},
      {QUIL_SESSION_SSH_SERVER, "x11-req", SSH_MSG_CHANNEL_FAILURE},
      {QUIL_SESSION_SSH, "exit-status", SSH_MSG_CHANNEL_SUCCESS},
      {QUIL_SESSION_SSH, "pty-req", SSH_MSG_CHANNEL_FAILURE},
      {QUIL_SESSION_SSH, "shell", SSH_MSG_CHANNEL_FAILURE},
      {QUIL_SESSION_SSH, "eow@openssh.com", SSH_MSG_CHANNEL_FAILURE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open(row.sessionType);
    channel()->writeChannelNo = 7;  // the peer's number for our channel 0
    send(request(row.name, true));
    send(data("after"));
    std::string got;
    ASSERT_EQ(pop(&got), 0) << errorText(session_);
    EXPECT_EQ(got, "after");
    EXPECT_EQ(receive(), type(row.answer) + sshUint32(7));
    // Without want-reply nothing is sent.
    send(request(row.name, false));
    send(data("again"));
    ASSERT_EQ(pop(&got), 0) << errorText(session_);
    EXPECT_EQ(receive(200), "");
  }
  open(QUIL_SESSION_SSH);
  send(type(SSH_MSG_GLOBAL_REQUEST) + sshString("hostkeys-00@openssh.com") + std::string(1, '\1'));
  send(data("x"));
  std::string got;
  ASSERT_EQ(pop(&got), 0) << errorText(session_);
  EXPECT_EQ(receive(), type(SSH_MSG_GLOBAL_FAILURE));
}

// The peer's close of the only channel is answered and ends the session as complete.
TEST_F(SshChanMsg, PeersCloseEndsTheSession) {
  open(QUIL_SESSION_SSH);
  channel()->writeChannelNo = 7;
  send(data("last words"));
  send(type(SSH_MSG_CHANNEL_EOF) + sshUint32(0));
  send(type(SSH_MSG_CHANNEL_CLOSE) + sshUint32(0));
  std::string got;
  ASSERT_EQ(pop(&got), 0) << errorText(session_);
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(pop(&got), QUIL_ERROR_COMPLETE);
  EXPECT_EQ(errorText(session_), "Remote system closed last remaining SSH channel");
  EXPECT_EQ(receive(), type(SSH_MSG_CHANNEL_CLOSE) + sshUint32(7));
  int copied = 0;
  EXPECT_LT(quilPushData(session_, "more", 4, &copied) == 0 ? quilFlushData(session_) : -1, 0);
}

// What the data phase refuses, after delivering everything before it.
TEST_F(SshChanMsg, DataPhaseRefusals) {
  struct Row {
    int sessionType;
    std::string payload;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {QUIL_SESSION_SSH, type(SSH_MSG_KEXINIT) + std::string(16, 'c') + std::string(40, '\0'),
       QUIL_ERROR_BADDATA, "Unexpected KEXINIT request received"},
      {QUIL_SESSION_SSH, type(SSH_MSG_CHANNEL_SUCCESS) + sshUint32(0), QUIL_ERROR_BADDATA,
       "Unexpected control packet SSH_MSG_CHANNEL_SUCCESS (99) received, channel = 0"},
      {QUIL_SESSION_SSH, type(SSH_MSG_GLOBAL_SUCCESS) + "\x01\x02\x03", QUIL_ERROR_BADDATA,
       "Unexpected control packet SSH_MSG_GLOBAL_SUCCESS (81) received, data begins 01 02 03"},
      {QUIL_SESSION_SSH, data("x", 5), QUIL_ERROR_BADDATA,
       "Invalid channel number 5 in channel-specific packet SSH_MSG_CHANNEL_DATA (94), current "
       "channel is 0"},
      {QUIL_SESSION_SSH_SERVER,
       type(SSH_MSG_CHANNEL_OPEN) + sshString("direct-tcpip") + sshUint32(1) + sshUint32(65536) +
           sshUint32(32768),
       QUIL_ERROR_BADDATA, "Invalid channel-open channel type 'direct-tcpip'"},
      {QUIL_SESSION_SSH,
       type(SSH_MSG_CHANNEL_OPEN) + sshString("session") + sshUint32(1) + sshUint32(65536) +
           sshUint32(32768),
       QUIL_ERROR_PERMISSION, "Server attempted to a open a 'session' channel to the client"},
      {QUIL_SESSION_SSH_SERVER,
       type(SSH_MSG_CHANNEL_OPEN) + sshString("session") + sshUint32(1) + sshUint32(65536) +
           sshUint32(32768),
       QUIL_ERROR_OVERFLOW, "Couldn't add new 'session' channel 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    open(row.sessionType);
    send(data("before"));
    send(row.payload);
    std::string got;
    ASSERT_EQ(pop(&got), 0) << errorText(session_);
    EXPECT_EQ(got, "before");
    EXPECT_EQ(pop(&got), row.status);
    EXPECT_EQ(errorText(session_).rfind(row.text, 0), 0u) << errorText(session_);
  }
}

// A response needed while user data waits unwrapped leaves first; the data follows intact.
TEST_F(SshChanMsg, ResponseGoesAheadOfWaitingData) {
  open(QUIL_SESSION_SSH_SERVER);
  int copied = 0;
  ASSERT_EQ(quilPushData(session_, "waiting", 7, &copied), 0);
  send(request("shell", true));
  send(data("x"));
  std::string got;
  ASSERT_EQ(pop(&got), 0) << errorText(session_);
  EXPECT_EQ(receive(), type(SSH_MSG_CHANNEL_SUCCESS) + sshUint32(0));
  ASSERT_EQ(quilFlushData(session_), 0) << errorText(session_);
  EXPECT_EQ(receive(), type(SSH_MSG_CHANNEL_DATA) + sshUint32(0) + sshString("waiting"));
}

// We send no more than the peer's window and no packet above its maximum; a push that can't go
// waits for adjusts up to the write time-out, keeps the data, and data arriving meanwhile waits
// for the next pop.
TEST_F(SshChanMsg, PeerWindowAndPacketSize) {
  open(QUIL_SESSION_SSH);
  (void)quilSetAttribute(session_, QUIL_ATTR_OPT_NET_WRITETIMEOUT, 1);
  channel()->peerWindow = 5000;
  channel()->peerMaxPacketSize = 2048;
  ASSERT_EQ(selectChannel(record_, 0, CHANNEL_BOTH), 0);
  const std::string message(6000, 'm');
  int copied = 0;
  ASSERT_EQ(quilPushData(session_, message.data(), 6000, &copied), 0) << errorText(session_);
  EXPECT_EQ(copied, 6000);
  EXPECT_EQ(quilFlushData(session_), QUIL_ERROR_TIMEOUT);
  std::string sent;
  for (std::string packet = receive(); !packet.empty(); packet = receive(300)) {
    ASSERT_EQ(packet[0], static_cast<char>(SSH_MSG_CHANNEL_DATA));
    ASSERT_LE(packet.size() - 9, 2048u);
    sent += packet.substr(9);
  }
  EXPECT_EQ(sent.size(), 4096u);
  send(data("meanwhile"));
  send(type(SSH_MSG_CHANNEL_WINDOW_ADJUST) + sshUint32(0) + sshUint32(100000));
  ASSERT_EQ(quilFlushData(session_), 0) << errorText(session_);
  for (std::string packet = receive(); !packet.empty(); packet = receive(300)) {
    sent += packet.substr(9);
  }
  EXPECT_EQ(sent, message);
  std::string got;
  ASSERT_EQ(pop(&got), 0) << errorText(session_);
  EXPECT_EQ(got, "meanwhile");
}

}  // namespace
}  // namespace sesstest
