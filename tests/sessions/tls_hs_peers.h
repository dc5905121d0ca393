// Real TLS peers for the handshake tests: openssl s_server and s_client, gnutls-serv and
// gnutls-cli, each started and stopped by pid; and our own sessions set up to meet them.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sessions/tls_complete.h"
#include "sessions/tls_handshake.h"
#include "sessions/tls_keymgmt.h"
#include "tests/sessions/session_peers.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {

inline constexpr const char* kOpenssl = "/usr/bin/openssl";
inline constexpr const char* kGnutlsServ = "/usr/bin/gnutls-serv";
inline constexpr const char* kGnutlsCli = "/usr/bin/gnutls-cli";

inline std::string toHexText(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes of the first message called name ("ClientHello") that openssl -msg dumped after its
// ">>> ..., name" line, or nothing.
inline std::vector<uint8_t> dumpedMessage(const std::string& log, const std::string& name) {
  std::vector<uint8_t> bytes;
  const size_t at = log.find(", " + name + "\n");
  if (at == std::string::npos) return bytes;
  std::istringstream dump(log.substr(at + name.size() + 3));
  std::string word;
  for (int i = 0; i < 20000 && dump >> word && word.size() == 2 && isxdigit(word[0]) &&
                  isxdigit(word[1]);
       i++) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(word, nullptr, 16)));
  }
  return bytes;
}

// Whether something listens on the port, without connecting to it (our servers take one
// connection), within about five seconds. ipv4Only: a peer that binds both may list its IPv6
// socket before the IPv4 one we connect to; our own servers may listen on IPv6 alone.
inline bool waitForListen(int port, bool ipv4Only = false) {
  char local[16];
  snprintf(local, sizeof(local), ":%04X ", port);
  for (int i = 0; i < 500; i++) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      if (ipv4Only && std::string(table) != "/proc/net/tcp") continue;
      std::istringstream lines(sesstest::readFile(table));
      std::string line;
      while (std::getline(lines, line)) {
        // sl local_address rem_address st: LISTEN is 0A.
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) {
          return true;
        }
      }
    }
    ::usleep(10000);
  }
  return false;
}

// A peer process with its log; stopped (and its files removed) when it goes.
class Peer {
 public:
  Peer() : dir_(sesstest::makeTempDir()) {}
  ~Peer() {
    stop();
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const std::string& dir() const { return dir_; }
  // Runs argv with its output in dir/log; keepInput leaves stdin open on a pipe.
  void start(const std::vector<std::string>& argv, bool keepInput = false) {
    pid_ = sesstest::spawn(argv, dir_ + "/log", keepInput ? &input_ : nullptr);
  }
  void send(const std::string& text) {
    if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Waits up to seconds for the process to end; its exit status, or -1 while it runs.
  int wait(int seconds) {
    for (int i = 0; i < seconds * 100 && pid_ > 0; i++) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }
  void stop() {
    closeInput();
    sesstest::stopChild(pid_);
    pid_ = -1;
  }
  std::string log() const { return sesstest::readFile(dir_ + "/log"); }
  // Whether the log shows text within seconds.
  bool waitFor(const std::string& text, int seconds = 10) const {
    for (int i = 0; i < seconds * 100; i++) {
      if (log().find(text) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace tlstest

namespace tlstest {

// The library's own phases behind the test seams, so that a test sees the alerts sent.
inline void watchAlerts() {
  Seams& hooks = seams();
  hooks.installed = true;
  hooks.initCrypt = [](qv::SessionInfo* s, qv::SSLHandshakeInfo* h) {
    return qv::initHandshakeCryptInfoTLS(s, h);
  };
  hooks.begin = [](qv::SessionInfo* s, qv::SSLHandshakeInfo* h) {
    return qv::isServerSession(s) ? qv::beginServerHandshake(s, h) : qv::beginClientHandshake(s, h);
  };
  hooks.exchange = [](qv::SessionInfo* s, qv::SSLHandshakeInfo* h) {
    return qv::isServerSession(s) ? qv::exchangeServerKeys(s, h) : qv::exchangeClientKeys(s, h);
  };
  hooks.complete = [](qv::SessionInfo* s, qv::SSLHandshakeInfo* h, bool client, bool resumed) {
    return qv::completeHandshakeTLS(s, h, client, resumed);
  };
}
// The last fatal alert we sent, 0 for none.
inline int lastAlertSent() {
  const auto& alerts = seams().alerts;
  return alerts.empty() ? 0 : alerts.back().second;
}

// The pre-shared-key user "alice" with her password, on either side.
inline void setPskUser(int session, const std::string& password = "secret") {
  EXPECT_EQ(sesstest::setString(session, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
  EXPECT_EQ(sesstest::setString(session, QUIL_ATTR_SESS_PASSWORD, password), 0);
}
// How a client of the test servers authenticates: as alice for pre-shared-key suites, else by
// a pin on the leaf certificate.
inline void setClientTrust(int session, bool psk, const std::string& password = "secret") {
  if (psk) {
    setPskUser(session, password);
    return;
  }
  const Bytes pin = pki().fingerprint("leaf", false);
  EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin.data(),
                                   static_cast<int>(pin.size())),
            0);
}

inline std::string sessionError(int session) {
  int status = 0;
  return sesstest::getString(session, QUIL_ATTR_GEN_ERRORMESSAGE, &status);
}

// Pushes data a record's worth at a time and reads back as much as was sent.
inline std::string roundTrip(int session, const std::string& data) {
  std::string back;
  std::vector<char> buffer(16384);
  constexpr size_t kChunk = 8192;
  for (size_t offset = 0; offset < data.size(); offset += kChunk) {
    const int length = static_cast<int>(std::min(kChunk, data.size() - offset));
    int copied = 0;
    EXPECT_EQ(quilPushData(session, data.data() + offset, length, &copied), 0);
    EXPECT_EQ(copied, length);
    EXPECT_EQ(quilFlushData(session), 0);
    for (int i = 0; i < 2000 && back.size() < offset + static_cast<size_t>(length); i++) {
      int got = 0;
      if (quilPopData(session, buffer.data(), static_cast<int>(buffer.size()), &got) != 0) break;
      back.append(buffer.data(), static_cast<size_t>(got));
    }
  }
  return back;
}

// Reads what the peer sends until expected bytes came, and sends it back.
inline std::string echoBack(int session, size_t expected) {
  std::string got;
  std::vector<char> buffer(16384);
  for (int i = 0; i < 2000 && got.size() < expected; i++) {
    int length = 0;
    if (quilPopData(session, buffer.data(), static_cast<int>(buffer.size()), &length) != 0) break;
    got.append(buffer.data(), static_cast<size_t>(length));
  }
  int copied = 0;
  if (!got.empty()) {
    EXPECT_EQ(quilPushData(session, got.data(), static_cast<int>(got.size()), &copied), 0);
    EXPECT_EQ(quilFlushData(session), 0);
  }
  return got;
}

}  // namespace tlstest

namespace tlstest {

// A listening socket on 127.0.0.1 that the test accepts from itself and hands each connection
// to a server session of its own.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t length = sizeof(address);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // The next connection within seconds, or -1.
  int accept(int seconds = 10) const {
    pollfd wanted{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&wanted, 1, seconds * 1000) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tlstest
