// Shared by the SSH tests: SSH sessions over a socket, a session opened without a handshake so
// packets can be driven directly, cipher and MAC contexts with keys both sides know, the Python
// peers (paramiko, asyncssh) as child scripts, and a helper that runs a command and collects it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sessions/ssh.h"
#include "sessions/ssh_chan.h"
#include "tests/sessions/session_test_support.h"

namespace sesstest {

// Where the test scripts live.
inline std::string sshDataPath(const std::string& name) {
  const char* base = std::getenv("QV_TEST_DATA");
  return std::string(base != nullptr ? base : "tests/sessions/data") + "/" + name;
}

inline bool requirePeer(bool present, const char* what) {
  if (present) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << what << " is missing";
  } else {
    GTEST_LOG_(INFO) << what << " is missing: skipped";
  }
  return false;
}

inline bool haveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

inline bool havePythonModule(const char* module) {
  const std::string command =
      std::string("/usr/bin/python3 -c 'import ") + module + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs a shell command, returning its standard output (and status through *exitStatus).
inline std::string runCommand(const std::string& command, int* exitStatus = nullptr) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  const int status = ::pclose(pipe);
  if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// A command running beside the test; join() gives its output.
class Background {
 public:
  explicit Background(std::string command)
      : thread_([this, command] { output_ = runCommand(command, &status_); }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  std::string join() {
    if (thread_.joinable()) thread_.join();
    return output_;
  }
  int status() {
    join();
    return status_;
  }

 private:
  std::string output_;
  int status_ = -1;
  std::thread thread_;
};

inline std::string hexOf(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; i++) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}
inline std::string hexOf(const std::string& data) {
  return hexOf(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}
inline std::string unhex(const std::string& text) {
  std::string data;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    data += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return data;
}

// SSH wire pieces for building test input.
inline std::string sshUint32(uint32_t value) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
  return out;
}
inline std::string sshString(const std::string& value) {
  return sshUint32(static_cast<uint32_t>(value.size())) + value;
}
// A plaintext binary packet around a payload (type byte first), padded to 8 bytes.
inline std::string plainPacket(const std::string& payload, int padLength = -1) {
  if (padLength < 0) {
    padLength = 8 - static_cast<int>((payload.size() + 5) % 8);
    if (padLength < 4) padLength += 8;
  }
  const std::string body =
      std::string(1, static_cast<char>(padLength)) + payload + std::string(padLength, '\0');
  return sshUint32(static_cast<uint32_t>(body.size())) + body;
}

// A KEXINIT payload (type byte first) from its ten name-lists.
inline std::string kexinitPayload(const std::vector<std::string>& lists, bool guessFollows = false) {
  std::string payload(1, '\x14');
  payload += std::string(16, '\x5a');
  for (const std::string& list : lists) payload += sshString(list);
  payload += std::string(1, guessFollows ? '\x01' : '\x00');
  payload += sshUint32(0);
  return payload;
}

// Keys a test gives both sides of a protected packet stream.
struct SshKeys {
  int32_t cipherAlgo = QUIL_ALGO_AES;
  int32_t keySize = 16;
  int32_t macAlgo = QUIL_ALGO_HMAC_SHA2;
  std::string key, iv, macKey;  // raw bytes
};

inline int32_t makeContext(int32_t algo, int32_t* handle) {
  return qv::createContextSSH(qv::DEFAULT_USER_HANDLE, algo, handle);
}

inline int32_t setContextString(int32_t context, const std::string& value, int32_t attribute) {
  qv::MessageData msgData;
  qv::setMessageData(&msgData, const_cast<char*>(value.data()), static_cast<int32_t>(value.size()));
  return qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING), &msgData,
                             attribute);
}

// A cipher keyed with key and IV, and a MAC keyed with macKey.
inline bool keyCipher(const SshKeys& keys, int32_t* cipher) {
  if (qv::statusError(makeContext(keys.cipherAlgo, cipher))) return false;
  int32_t size = keys.keySize;
  return qv::statusOK(qv::krnlSendMessage(*cipher, qv::internalMessage(qv::MSG_SET_ATTRIBUTE),
                                          &size, QUIL_ATTR_CTX_KEYSIZE)) &&
         qv::statusOK(setContextString(*cipher, keys.key, QUIL_ATTR_CTX_KEY)) &&
         qv::statusOK(setContextString(*cipher, keys.iv, QUIL_ATTR_CTX_IV));
}
inline bool keyMac(const SshKeys& keys, int32_t* mac) {
  return qv::statusOK(makeContext(keys.macAlgo, mac)) &&
         qv::statusOK(setContextString(*mac, keys.macKey, QUIL_ATTR_CTX_KEY));
}

// Installs both directions' keys on a session record and turns on protection.
inline bool protectSession(qv::SessionInfo* record, const SshKeys& readKeys,
                           const SshKeys& writeKeys) {
  if (!keyCipher(readKeys, &record->readCipherContext) ||
      !keyCipher(writeKeys, &record->writeCipherContext) ||
      !keyMac(readKeys, &record->readMacContext) || !keyMac(writeKeys, &record->writeMacContext)) {
    return false;
  }
  record->cipherBlockSize = readKeys.cipherAlgo == QUIL_ALGO_AES ? 16 : 8;
  record->macSize = readKeys.macAlgo == QUIL_ALGO_HMAC_SHA2 ? 32 : 20;
  qv::setSessionFlag(record, qv::SESSION_FLAG_SECUREREAD | qv::SESSION_FLAG_SECUREWRITE);
  return true;
}

// The filler of a session that opens without a handshake.
// It opens channel 0 both ways, as a completed handshake leaves it.
inline int32_t noHandshake(qv::SessionInfo* sessionInfo) noexcept {
  return qv::openChannelDirectSSH(sessionInfo, 0);
}
inline int32_t fillSshWithoutHandshake(qv::SessionInfo* sessionInfo) noexcept {
  const int32_t status = qv::setAccessMethodSSH(sessionInfo);
  sessionInfo->transactFunction = qv::makeCheckedWord(&noHandshake);
  return status;
}

class SshTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    install(QUIL_SESSION_SSH, Protocol::LIBRARY);
    install(QUIL_SESSION_SSH_SERVER, Protocol::LIBRARY);
  }
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
    SessionTest::TearDown();
  }
  int track(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // A socket pair: [0] for the session, [1] for the test's side.
  void socketPair(int fds[2]) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    track(fds[1]);
  }
  // An SSH session of the type with what activation needs, not yet activated.
  int sshSession(int type, int socket) {
    const int session = create(type);
    if (type == QUIL_SESSION_SSH) {
      EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "user"), 0);
      EXPECT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "a password"), 0);
    }
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, socket), 0);
    (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 5);
    return session;
  }
  // An open SSH client or server session over a socket, no handshake run.
  int openSession(int type, int socket) {
    install(type, Protocol::CUSTOM);
    state().customFiller = fillSshWithoutHandshake;
    const int session = create(type);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, socket), 0);
    if (type == QUIL_SESSION_SSH) {
      EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "user"), 0);
      EXPECT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "a password"), 0);
    }
    (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 5);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    return session;
  }
  static std::string errorText(int object) {
    return getString(object, QUIL_ATTR_GEN_ERRORMESSAGE);
  }
  std::vector<int> fds_;
};

// The first connection within the time-out, or -1.
inline int acceptWithin(int listener, int seconds) {
  for (int i = 0; i < seconds * 100; i++) {
    timeval timeout{0, 10000};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    if (::select(listener + 1, &set, nullptr, nullptr, &timeout) > 0) {
      return ::accept(listener, nullptr, nullptr);
    }
  }
  return -1;
}

// Sends all of data on fd.
inline bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

}  // namespace sesstest
