// Real SSH peers for the tests: OpenSSH's sshd and ssh, dropbear and dbclient, paramiko and
// asyncssh. Each runs on 127.0.0.1 with a port of its own, is started from a temporary folder
// and stopped by its pid. What they say first (identification line and KEXINIT) can be captured.
//
// Quirks written down once: sshd 9.2 offers no CBC cipher, SHA-1 exchange or SHA-1 signature by
// default (the "legacy" configuration adds them back); it wants its privilege-separation folder
// /run/sshd, which it gets from a tmpfs in a mount namespace of its own. Dropbear 2022.83 offers
// only chacha20-poly1305 and AES-CTR, so it has no cipher in common with us.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/sessions/ssh_test_support.h"

namespace sesstest {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  // Runs the shell command (which should exec the peer) with its output in the folder's log.
  // A peer that serves a single connection is watched for its listening socket instead of being
  // probed.
  bool start(const std::string& command, int port, bool singleConnection = false) {
    port_ = port;
    const std::string log = dir_ + "/peer.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string full = "exec >" + log + " 2>&1; exec " + command;
      ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    if (singleConnection) return waitForListener(port);
    // Up once it takes a connection.
    const int probe = connectPlain(port);
    if (probe < 0) return false;
    ::close(probe);
    return true;
  }
  // Whether 127.0.0.1:port shows up as listening within ten seconds.
  static bool waitForListener(int port) {
    char local[32];
    std::snprintf(local, sizeof(local), "0100007F:%04X", port);
    for (int i = 0; i < 1000; i++) {
      const std::string table = runCommand("cat /proc/net/tcp");
      size_t at = table.find(local);
      while (at != std::string::npos) {
        // local address, remote address, then the state: 0A is LISTEN.
        if (table.compare(at + 28, 2, "0A") == 0) return true;
        at = table.find(local, at + 1);
      }
      ::usleep(10000);
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      int status = 0;
      (void)::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      (void)std::system(("rm -rf '" + dir_ + "'").c_str());
      dir_.clear();
    }
  }
  bool makeDir() {
    char pattern[] = "/tmp/qv_sshpeer_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    dir_ = pattern;
    return true;
  }
  const std::string& dir() const { return dir_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::string dir_;
};

inline bool haveSshd() { return haveProgram("/usr/sbin/sshd") && haveProgram("/usr/bin/ssh-keygen"); }
inline bool haveDropbear() {
  return haveProgram("/usr/sbin/dropbear") && haveProgram("/usr/bin/dropbearkey");
}

// sshd with RSA and DSA host keys; `legacy` adds back CBC, SHA-1 exchanges and signatures.
inline bool startSshd(PeerProcess* peer, bool legacy) {
  if (!peer->makeDir()) return false;
  const std::string dir = peer->dir();
  const int port = freePort();
  std::string config = "Port " + std::to_string(port) +
                       "\nListenAddress 127.0.0.1\nHostKey " + dir + "/host_rsa\nHostKey " + dir +
                       "/host_dsa\nPidFile " + dir + "/sshd.pid\nUsePAM no\nStrictModes no\n";
  if (legacy) {
    config +=
        "Ciphers +aes128-cbc,aes256-cbc,3des-cbc\n"
        "KexAlgorithms +diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1\n"
        "HostKeyAlgorithms +ssh-rsa,ssh-dss\nPubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\n";
  }
  const std::string setup = "ssh-keygen -q -t rsa -b 2048 -N '' -f " + dir +
                            "/host_rsa && ssh-keygen -q -t dsa -N '' -f " + dir +
                            "/host_dsa && cat > " + dir + "/sshd_config <<'EOF'\n" + config + "EOF\n";
  if (std::system(setup.c_str()) != 0) return false;
  return peer->start("unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && "
                     "exec /usr/sbin/sshd -D -e -f " + dir + "/sshd_config'",
                     port);
}

inline bool startDropbear(PeerProcess* peer) {
  if (!peer->makeDir()) return false;
  const int port = freePort();
  const std::string key = peer->dir() + "/host_rsa";
  if (std::system(("dropbearkey -t rsa -f " + key + " >/dev/null 2>&1").c_str()) != 0) return false;
  return peer->start("/usr/sbin/dropbear -F -E -R -p 127.0.0.1:" + std::to_string(port) +
                         " -r " + key,
                     port);
}

inline bool startPythonServer(PeerProcess* peer, const std::string& library) {
  if (!peer->makeDir()) return false;
  const int port = freePort();
  return peer->start("timeout 30 /usr/bin/python3 " + sshDataPath("ssh_peer.py") + " " + library +
                         " server " + std::to_string(port),
                     port, true);
}

// What a peer says first: its identification line (without CR LF) and its first packet's payload,
// type byte first.
struct Hello {
  std::string idLine, kexinit;
};

inline bool readHello(int fd, Hello* hello) {
  timeval timeout{10, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string data;
  char buffer[8192];
  for (int i = 0; i < 200; i++) {
    const size_t lineEnd = data.find("SSH-") == std::string::npos ? std::string::npos
                                                                   : data.find('\n', data.find("SSH-"));
    if (lineEnd != std::string::npos && data.size() >= lineEnd + 5) {
      const std::string rest = data.substr(lineEnd + 1);
      const uint32_t length = (static_cast<uint8_t>(rest[0]) << 24) | (static_cast<uint8_t>(rest[1]) << 16) |
                              (static_cast<uint8_t>(rest[2]) << 8) | static_cast<uint8_t>(rest[3]);
      if (length > 65536) return false;
      if (rest.size() >= 4 + length) {
        const size_t start = data.find("SSH-");
        std::string line = data.substr(start, lineEnd - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        hello->idLine = line;
        const uint8_t padLength = static_cast<uint8_t>(rest[4]);
        hello->kexinit = rest.substr(5, length - 1 - padLength);
        return true;
      }
    }
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<size_t>(got));
  }
  return false;
}

// A server's hello: connect, send our identification, read its line and KEXINIT.
inline bool captureServerHello(int port, Hello* hello) {
  const int fd = connectPlain(port);
  if (fd < 0) return false;
  const bool ok = sendAll(fd, "SSH-2.0-quilvane\r\n") && readHello(fd, hello);
  ::close(fd);
  return ok;
}

// A client's hello: the client command is run against a listener of ours.
inline bool captureClientHello(const std::string& clientCommand, Hello* hello) {
  const int port = freePort();
  const int listener = listenPlain(port);
  if (listener < 0) return false;
  std::string command = clientCommand;
  const size_t at = command.find("PORT");
  if (at != std::string::npos) command.replace(at, 4, std::to_string(port));
  Background client("timeout 20 " + command + " >/dev/null 2>&1 </dev/null");
  const int fd = acceptWithin(listener, 20);
  ::close(listener);
  if (fd < 0) return false;
  const bool ok = sendAll(fd, "SSH-2.0-quilvane\r\n") && readHello(fd, hello);
  ::close(fd);
  client.join();
  return ok;
}

}  // namespace sesstest
