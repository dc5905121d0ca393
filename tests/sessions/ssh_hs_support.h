// Shared by the SSH session tests: keys of ours in OpenSSH's text form, an sshd per test with its
// own configuration, pins from a host key's public file, and sessions of ours driven to the end
// of their data. Every peer is started from a temporary folder and stopped by its pid.
#pragma once

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/services/services.h"
#include "tests/sessions/ssh_peers.h"

namespace sesstest {

inline std::string base64Encode(const std::string& data) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) |
                       (static_cast<uint8_t>(data[i + 1]) << 8) | static_cast<uint8_t>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string base64Decode(const std::string& text) {
  std::string out;
  uint32_t value = 0;
  int bits = 0;
  for (const char ch : text) {
    int digit = -1;
    if (ch >= 'A' && ch <= 'Z') digit = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') digit = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') digit = ch - '0' + 52;
    else if (ch == '+') digit = 62;
    else if (ch == '/') digit = 63;
    else continue;
    value = (value << 6) | static_cast<uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

inline std::string readFile(const std::string& path) {
  return runCommand("cat '" + path + "' 2>/dev/null");
}

// The SHA-1 of a key's parameters (the blob after its name) from an OpenSSH public-key file.
inline std::string pinFromPublicFile(const std::string& path) {
  const std::string line = readFile(path);
  const size_t space = line.find(' ');
  if (space == std::string::npos) return {};
  const size_t end = line.find_first_of(" \n", space + 1);
  const std::string blob = base64Decode(line.substr(space + 1, end - space - 1));
  if (blob.size() < 8) return {};
  const uint32_t nameLength = (static_cast<uint8_t>(blob[0]) << 24) |
                              (static_cast<uint8_t>(blob[1]) << 16) |
                              (static_cast<uint8_t>(blob[2]) << 8) | static_cast<uint8_t>(blob[3]);
  if (4 + nameLength > blob.size()) return {};
  const std::string params = blob.substr(4 + nameLength);
  uint8_t sha1[20];
  qv::hashData(sha1, 20, params.data(), static_cast<int32_t>(params.size()));
  return std::string(reinterpret_cast<char*>(sha1), 20);
}

// A key of ours (bits for RSA, DSA has its one size).
inline int makeKey(int algo, int bytes) {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, algo) != 0) return -1;
  (void)setString(key, QUIL_ATTR_CTX_LABEL, "ssh key");
  if (algo == QUIL_ALGO_RSA) (void)quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, bytes);
  if (quilGenerateKey(key) != 0) {
    (void)quilDestroyObject(key);
    return -1;
  }
  return key;
}

// The key's blob (without its total length) and its OpenSSH public-key line.
inline std::string keyBlob(int key) {
  uint8_t buffer[2176];
  qv::MessageData msgData;
  qv::setMessageData(&msgData, buffer, sizeof(buffer));
  if (qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msgData,
                          qv::QUIL_IATTR_KEY_SSH) != 0 ||
      msgData.length < 8) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(buffer) + 4, static_cast<size_t>(msgData.length - 4));
}
inline std::string authorizedKeyLine(int key) {
  const std::string blob = keyBlob(key);
  if (blob.size() < 8) return {};
  const uint32_t nameLength = static_cast<uint8_t>(blob[3]);
  return blob.substr(4, nameLength) + " " + base64Encode(blob) + " quilvane-test\n";
}

struct SshdOptions {
  bool legacy = true;
  std::string forceCommand = "echo hello from sshd";
  std::string authorizedKeys;   // lines for root's authorized keys
  std::string extraConfig;
};

// sshd as root with RSA and DSA host keys, public keys only, no pty, one forced command.
inline bool startSshdWith(PeerProcess* peer, const SshdOptions& options) {
  if (!peer->makeDir()) return false;
  const std::string dir = peer->dir();
  const int port = freePort();
  // sshd keeps the first value it reads for a keyword: the test's own lines go first.
  std::string config = options.extraConfig + "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                       dir + "/host_rsa\nHostKey " + dir + "/host_dsa\nPidFile " + dir +
                       "/sshd.pid\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
                       "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                       "PermitTTY no\nLogLevel VERBOSE\nAuthorizedKeysFile " + dir +
                       "/authorized_keys\nForceCommand " + options.forceCommand + "\n";
  if (options.legacy) {
    config +=
        "Ciphers +aes128-cbc,aes256-cbc,3des-cbc\n"
        "KexAlgorithms +diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1\n"
        "HostKeyAlgorithms +ssh-rsa,ssh-dss\nPubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\n";
  }
  const std::string setup = "ssh-keygen -q -t rsa -b 2048 -N '' -f " + dir +
                            "/host_rsa && ssh-keygen -q -t dsa -N '' -f " + dir +
                            "/host_dsa && cat > " + dir + "/sshd_config <<'EOF'\n" + config +
                            "EOF\ncat > " + dir + "/authorized_keys <<'EOF'\n" +
                            options.authorizedKeys + "EOF\n";
  if (std::system(setup.c_str()) != 0) return false;
  return peer->start("unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && "
                     "exec /usr/sbin/sshd -D -e -f " + dir + "/sshd_config'",
                     port);
}

// The SSH session tests' fixture: a server session of ours on the connection a peer makes.
class SshHsTest : public SshTest {
 protected:
  // Accepts on the listener (and closes it), then a server session with the host key (and the
  // keyset for public keys) on that connection; -1 when no connection came.
  int serverOn(int listener, int hostKey, int keyset = -1, int readTimeout = 20) {
    const int fd = acceptWithin(listener, 20);
    ::close(listener);
    if (fd < 0) return -1;
    track(fd);
    const int server = create(QUIL_SESSION_SSH_SERVER);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_NETWORKSOCKET, fd), 0);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, hostKey), 0);
    if (keyset >= 0) {
      EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_KEYSET, keyset), 0);
    }
    (void)quilSetAttribute(server, QUIL_ATTR_OPT_NET_READTIMEOUT, readTimeout);
    return server;
  }
};

// Reads from the session until it ends; *endStatus gets the status that ended it.
inline std::string popAll(int session, int* endStatus, size_t limit = 1u << 30) {
  std::string data;
  std::vector<char> buffer(65536);
  *endStatus = 0;
  for (int i = 0; i < 1000000 && data.size() < limit; i++) {
    int copied = 0;
    const int status = quilPopData(session, buffer.data(), static_cast<int>(buffer.size()), &copied);
    if (copied > 0) data.append(buffer.data(), static_cast<size_t>(copied));
    if (status != 0) {
      *endStatus = status;
      return data;
    }
  }
  return data;
}

}  // namespace sesstest

namespace sesstest {

// A relay between a client and a server that, in one direction, puts a plaintext SSH_MSG_IGNORE
// in front of the sender's SSH_MSG_NEWKEYS: every protected packet after it then carries a
// sequence number the receiver doesn't expect.
class InsertingProxy {
 public:
  // fromServer: insert into what the server sends (else into what the client sends).
  InsertingProxy(int serverPort, bool fromServer) : fromServer_(fromServer) {
    port_ = freePort();
    listener_ = listenPlain(port_);
    thread_ = std::thread([this, serverPort] { run(serverPort); });
  }
  ~InsertingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  bool inserted() const { return inserted_; }

 private:
  void run(int serverPort) {
    const int client = acceptWithin(listener_, 20);
    if (client < 0) return;
    const int server = connectPlain(serverPort);
    if (server < 0) {
      ::close(client);
      return;
    }
    std::string pending[2];  // bytes of the inserting direction not yet passed on
    bool seenId = false;
    for (int i = 0; i < 3000 && !stop_; i++) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 10) <= 0) continue;
      bool closed = false;
      for (int side = 0; side < 2; side++) {
        if ((fds[side].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buffer[65536];
        const ssize_t got = ::recv(fds[side].fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
          closed = true;
          break;
        }
        const int to = side == 0 ? server : client;
        const bool inserting = (side == 1) == fromServer_ && !inserted_;
        if (!inserting) {
          (void)sendAll(to, std::string(buffer, static_cast<size_t>(got)));
          continue;
        }
        std::string& data = pending[side];
        data.append(buffer, static_cast<size_t>(got));
        if (!seenId) {
          const size_t end = data.find('\n');
          if (end == std::string::npos) continue;
          (void)sendAll(to, data.substr(0, end + 1));
          data.erase(0, end + 1);
          seenId = true;
        }
        // Whole plaintext packets pass one by one until NEWKEYS.
        while (data.size() >= 6 && !inserted_) {
          const uint32_t length = (static_cast<uint8_t>(data[0]) << 24) |
                                  (static_cast<uint8_t>(data[1]) << 16) |
                                  (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
          if (data.size() < 4 + length) break;
          if (data[5] == '\x15') {
            (void)sendAll(to, plainPacket(std::string("\x02") + sshString("inserted")));
            inserted_ = true;
          }
          (void)sendAll(to, data.substr(0, 4 + length));
          data.erase(0, 4 + length);
        }
        if (inserted_ && !data.empty()) {
          (void)sendAll(to, data);
          data.clear();
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }
  bool fromServer_;
  int port_ = -1, listener_ = -1;
  std::atomic<bool> stop_{false}, inserted_{false};
  std::thread thread_;
};

}  // namespace sesstest
