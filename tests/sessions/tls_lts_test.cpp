// TLS-LTS between our own client and server (no packaged peer speaks it): the handshake bytes
// are captured by a relay between the two and read back independently by python3, the cached
// session carries the option and resumes with it, and a TLS 1.1 server leaves it out.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "sessions/session_cache.h"
#include "tests/sessions/tls_hello_support.h"
#include "tests/sessions/tls_hs_peers.h"
#include "tests/sessions/tls_lts_check.h"

namespace tlstest {
namespace {

using sesstest::setString;

// Relays one connection from its own port to the server's, keeping each direction's bytes.
class Relay {
 public:
  explicit Relay(int serverPort) : serverPort_(serverPort) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() { join(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return listener_.port(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string toServer, toClient;

 private:
  int connectServer() const {
    for (int i = 0; i < 500; i++) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(serverPort_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
      ::close(fd);
      ::usleep(10000);
    }
    return -1;
  }
  void run() {
    const int client = listener_.accept(10);
    if (client < 0) return;
    const int server = connectServer();
    if (server < 0) {
      ::close(client);
      return;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open[2] = {true, true};
    char buffer[16384];
    // At most about 20 seconds; each side's end of data is passed on as a half close.
    for (int i = 0; i < 2000 && (open[0] || open[1]); i++) {
      ends[0].events = open[0] ? POLLIN : 0;
      ends[1].events = open[1] ? POLLIN : 0;
      if (::poll(ends, 2, 10) < 0) break;
      for (int side = 0; side < 2; side++) {
        if (!open[side] || (ends[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(ends[side].fd, buffer, sizeof(buffer));
        const int other = ends[1 - side].fd;
        if (got <= 0) {
          open[side] = false;
          (void)::shutdown(other, SHUT_WR);
          continue;
        }
        (side == 0 ? toServer : toClient).append(buffer, static_cast<size_t>(got));
        (void)!::write(other, buffer, static_cast<size_t>(got));
      }
    }
    ::close(client);
    ::close(server);
  }
  Listener listener_;
  int serverPort_;
  std::thread thread_;
};

class TlsLts : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    // The library's own phases, with the server's completion noting the cached secret and
    // metadata, and each side whether it resumed.
    watchAlerts();
    seams().complete = [this](qv::SessionInfo* s, qv::SSLHandshakeInfo* h, bool client,
                              bool resumed) {
      const int32_t status = qv::completeHandshakeTLS(s, h, client, resumed);
      std::lock_guard<std::mutex> lock(mutex_);
      (client ? clientResumed_ : serverResumed_) = resumed;
      if (client) suite_ = h->cipherSuite;
      if (status == 0 && !client) noteCachedSession(s, h);
      return status;
    };
  }
  void noteCachedSession(qv::SessionInfo* s, qv::SSLHandshakeInfo* h) {
    uint8_t key[qv::TLS_CACHE_KEY_MAX];
    int32_t keyLength = 0;
    ASSERT_EQ(qv::getServerCacheKey(s, h, key, sizeof(key), &keyLength), 0);
    qv::ScoreboardLookupResult result{};
    if (qv::lookupScoreboardEntry(qv::sslSessionInfo(s)->scoreboardInfo.get(),
                                  qv::SCOREBOARD_LOOKUP_KEY_NOALT, key, keyLength, &result) >= 0) {
      const auto* data = static_cast<const uint8_t*>(result.data);
      masterSecret_.assign(data, data + result.dataSize);
      cachedMetadata_ = result.metadata;
    }
    qv::platform::wipeMemory(&result, sizeof(result));
  }
  // What our server holds decides the suite family: DHE-RSA with a signing key, RSA key
  // transport with a key that only decrypts, DHE-PSK with user names and no key.
  enum class Kind { DHE_RSA, RSA, DHE_PSK };
  int server(int port, int version, Kind kind) {
    const int session = create(QUIL_SESSION_SSL_SERVER);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, version), 0);
    if (kind == Kind::DHE_PSK) {
      setPskUser(session);
    } else {
      const int32_t perms = kind == Kind::RSA
                                ? qv::mkActionPerm(qv::MSG_CTX_DECRYPT, qv::ACTION_PERM_ALL)
                                : -1;
      EXPECT_EQ(
          quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("chain", perms)), 0);
    }
    return session;
  }
  int client(int port, int version, Kind kind) {
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "localhost"), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, version), 0);
    setClientTrust(session, kind == Kind::DHE_PSK);
    return session;
  }
  // One connection from our client to our server (through the relay when one is given), with a
  // line echoed; the client's activation status.
  int connectOnce(int serverPort, int clientPort, int version, int* serverStatus,
                  Kind kind = Kind::DHE_RSA) {
    const int serverSession = server(serverPort, version, kind);
    std::thread serving([&] {
      *serverStatus = quilSetAttribute(serverSession, QUIL_ATTR_SESS_ACTIVE, 1);
      if (*serverStatus == 0) (void)echoBack(serverSession, 5);
    });
    if (!waitForListen(serverPort)) ADD_FAILURE() << "our server isn't listening";
    const int clientSession = client(clientPort, version, kind);
    const int status = quilSetAttribute(clientSession, QUIL_ATTR_SESS_ACTIVE, 1);
    EXPECT_EQ(status, 0) << sessionError(clientSession);
    if (status == 0) {
      EXPECT_EQ(roundTrip(clientSession, "ping\n"), "ping\n");
      protocolFlags_ = clientFlags(clientSession);
    }
    (void)quilDestroySession(clientSession);
    forget(clientSession);
    serving.join();
    EXPECT_EQ(*serverStatus, 0) << sessionError(serverSession);
    (void)quilDestroySession(serverSession);
    forget(serverSession);
    return status;
  }
  static int32_t clientFlags(int session) {
    return qv::tlsProtocolFlags(sesstest::sessionRecord(session));
  }
  std::mutex mutex_;
  bool clientResumed_ = false, serverResumed_ = false;
  Bytes masterSecret_;
  int32_t cachedMetadata_ = -1;
  int32_t protocolFlags_ = 0;
  int suite_ = 0;
};

std::string runChecker(const std::string& dir, const std::string& leafPem, bool withMaster) {
  std::ofstream(dir + "/check.py") << kLtsChecker;
  const std::string command = "timeout 30 /usr/bin/python3 " + dir + "/check.py " + dir + " " +
                              leafPem + (withMaster ? "" : " nomaster") + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  for (int i = 0; i < 1000 && std::fgets(buffer, sizeof(buffer), pipe) != nullptr; i++) {
    output += buffer;
  }
  (void)::pclose(pipe);
  return output;
}

TEST_F(TlsLts, HandshakeBytesReadBackIndependently) {
  if (!needOpenssl() || !sesstest::peerAvailable("/usr/bin/python3", "python3")) return;
  const int serverPort = sesstest::freePort();
  Relay relay(serverPort);
  int serverStatus = -1;
  ASSERT_EQ(connectOnce(serverPort, relay.port(), 3, &serverStatus), 0);
  relay.join();
  // LTS brings the extended master secret and encrypt-then-MAC, and the cache keeps all three.
  EXPECT_EQ(protocolFlags_ & 0xE00, 0xE00);
  EXPECT_EQ(cachedMetadata_, 0xE00);
  ASSERT_EQ(masterSecret_.size(), 48u);
  const std::string dir = sesstest::makeTempDir();
  std::ofstream(dir + "/c2s", std::ios::binary) << relay.toServer;
  std::ofstream(dir + "/s2c", std::ios::binary) << relay.toClient;
  std::ofstream(dir + "/master") << toHexText(
      std::string(masterSecret_.begin(), masterSecret_.end()));
  const std::string output = runChecker(dir, pki().dir + "/leaf.pem", true);
  (void)std::system(("rm -rf " + dir).c_str());
  EXPECT_NE(output.find("done"), std::string::npos) << output;
  EXPECT_EQ(output.find("bad "), std::string::npos) << output;
  EXPECT_NE(output.find("ok server Finished is 32 bytes"), std::string::npos) << output;
}

// Every suite family keeps the option through a full handshake and a resumed one.
TEST_F(TlsLts, EachSuiteFamilyResumesWithTheOption) {
  if (!needOpenssl()) return;
  struct Case {
    Kind kind;
    int suite;
  };
  const Case cases[] = {{Kind::DHE_RSA, 0x0067}, {Kind::RSA, 0x003C}, {Kind::DHE_PSK, 0x00B2}};
  std::vector<int> ports;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    // A port of its own (the kernel's pick), so that the client's cache holds nothing for it.
    int port = Listener().port();
    for (int i = 0; i < 100 && std::find(ports.begin(), ports.end(), port) != ports.end(); i++) {
      port = Listener().port();
    }
    ports.push_back(port);
    int serverStatus = -1;
    cachedMetadata_ = -1;
    ASSERT_EQ(connectOnce(port, port, 3, &serverStatus, c.kind), 0);
    EXPECT_EQ(suite_, c.suite);
    EXPECT_FALSE(clientResumed_);
    EXPECT_EQ(cachedMetadata_, 0xE00);
    ASSERT_EQ(connectOnce(port, port, 3, &serverStatus, c.kind), 0);
    EXPECT_TRUE(clientResumed_);
    EXPECT_TRUE(serverResumed_);
    EXPECT_EQ(protocolFlags_ & 0xE00, 0xE00);
  }
}

// Below TLS 1.2 the server answers encrypt-then-MAC and the extended master secret only.
TEST_F(TlsLts, TlsOneOneLeavesItOut) {
  if (!needOpenssl()) return;
  const int port = sesstest::freePort();
  int serverStatus = -1;
  ASSERT_EQ(connectOnce(port, port, 2, &serverStatus), 0);
  EXPECT_EQ(protocolFlags_ & 0xE00, 0x600);
  EXPECT_EQ(cachedMetadata_, 0x600);
}

// A peer that doesn't know the option ignores our offer of it, and we go on without it.
TEST_F(TlsLts, OpensslServerIgnoresTheOffer) {
  if (!needOpenssl()) return;
  Peer server;
  const int port = sesstest::freePort();
  server.start({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                "1", "-cert", pki().dir + "/leaf.pem", "-key", pki().dir + "/leaf.key", "-tls1_2",
                "-cipher", "DHE-RSA-AES128-SHA256", "-rev", "-msg"});
  ASSERT_TRUE(server.waitFor("ACCEPT")) << server.log();
  const int session = client(port, 3, Kind::DHE_RSA);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0)
      << sessionError(session) << server.log();
  EXPECT_EQ(roundTrip(session, "hello\n"), "olleh\n");
  EXPECT_EQ(clientFlags(session) & 0xE00, 0x600);
  // The ClientHello it dumped carries the empty extension.
  const Bytes hello = dumpedMessage(server.log(), "ClientHello");
  const Bytes lts = {0x00, 0x1a, 0x00, 0x00};
  EXPECT_NE(std::search(hello.begin(), hello.end(), lts.begin(), lts.end()), hello.end())
      << server.log();
  (void)quilDestroySession(session);
  forget(session);
}

class TlsLtsHello : public TlsHelloTest {};

// A client takes the option from a TLS 1.2 server hello and refuses it from an older one.
TEST_F(TlsLtsHello, ClientTakesItOnlyAtTls12) {
  for (const int minor : {3, 2}) {
    SCOPED_TRACE(minor);
    HelloSpec spec;
    spec.minor = minor;
    spec.suites = {0x002F};
    spec.extensions = extensionBlock({extension(26)});
    const HelloResult result = readHello(helloMessage(spec, false), false, minor);
    if (minor == 3) {
      EXPECT_EQ(result.status, 0) << result.text;
      EXPECT_NE(result.flags & qv::TLS_PFLAG_LTS, 0);
    } else {
      EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
      EXPECT_EQ(result.text,
                "Server asked for TLS-LTS with protocol version 3.2, which only TLS 1.2 allows");
    }
  }
}

}  // namespace
}  // namespace tlstest
