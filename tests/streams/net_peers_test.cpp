// Real peers on loopback: curl and openssl reach our listener, and our client reads from
// openssl s_server and python's http.server.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/streams/net_fixture.h"
#include "tests/streams/stream_test_support.h"

namespace qv::nettest {
namespace {

class NetPeers : public NetTest {};

// The shell's exit status tells whether the tool is on the PATH, so a test can skip where it isn't
// installed.
bool haveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A peer in the background, killed (and reaped) when the test is done.
struct Peer {
  // Stays -1 when fork fails, and the destructor then signals nothing.
  pid_t pid = -1;
  explicit Peer(const std::string& command) {
    pid = fork();
    if (pid == 0) {
      // A process group of its own lets the destructor reach everything the shell starts, such as
      // both sides of a pipe.
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied from
      // the test program.
      _exit(127);
    }
  }
  ~Peer() {
    if (pid > 0) {
      // The negative pid signals the whole group. The second kill covers a child that hasn't
      // reached setpgid yet, when no such group exists.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Our server's first bytes from a client started once we listen.
std::string firstBytesFrom(const std::string& clientCommand, int32_t port, int32_t length) {
  ServerThread server;
  // start() comes before the client is launched, so the client finds a listener, and join() then
  // waits for sNetListen to finish with it.
  server.start(port, "127.0.0.1");
  Peer client(clientCommand);
  server.join();
  // The text comes back as the result, so the caller's comparison fails with the reason in its
  // message.
  if (server.status != QUIL_OK) return "listen failed: " + errorText(server.errorInfo);
  // Partial reads let sread return what has arrived, even if it is less than length.
  EXPECT_EQ(sioctlSet(&server.stream, STREAM_IOCTL_PARTIALREAD, TRUE_WORD), QUIL_OK);
  std::string bytes(static_cast<size_t>(length), '\0');
  const int32_t count = sread(&server.stream, bytes.data(), length);
  EXPECT_EQ(sNetDisconnect(&server.stream), QUIL_OK);
  return count > 0 ? bytes.substr(0, static_cast<size_t>(count)) : std::string();
}

// Our client connects (retrying while the peer starts) and sends a request.
int32_t connectWhenReady(Stream* stream, int32_t port) {
  // A refused connection gives this status, so it means the peer isn't listening yet. Starting
  // with it lets the loop run, and any other status ends it. The pauses add up to 100 * 50 ms,
  // about five seconds.
  int32_t status = QUIL_ERROR_PERMISSION;
  for (int attempt = 0; attempt < 100 && status == QUIL_ERROR_PERMISSION; attempt++) {
    NetConnectInfo info = clientInfo("127.0.0.1", port, 5);
    ErrorInfo errorInfo{};
    status = sNetConnect(stream, STREAM_PROTOCOL_TCP, &info, &errorInfo);
    if (status == QUIL_ERROR_PERMISSION) usleep(50000);
  }
  if (status == QUIL_OK) (void)sioctlSet(stream, STREAM_IOCTL_PARTIALREAD, TRUE_WORD);
  return status;
}

std::string readSome(Stream* stream, int32_t length) {
  std::string bytes(static_cast<size_t>(length), '\0');
  // A count of zero and a negative error status both become an empty string.
  const int32_t count = sread(stream, bytes.data(), length);
  return count > 0 ? bytes.substr(0, static_cast<size_t>(count)) : std::string();
}

TEST_F(NetPeers, CurlReachesOurListener) {
  if (!haveTool("curl")) GTEST_SKIP() << "no curl";
  const int32_t port = nextFreePort();
  // Our side never answers the request, so -m 3 limits how long curl waits. Three bytes are enough
  // for the method.
  const std::string got = firstBytesFrom(
      "curl -s -m 3 http://127.0.0.1:" + std::to_string(port) + "/pki >/dev/null 2>&1", port, 3);
  EXPECT_EQ(got, "GET");
}

TEST_F(NetPeers, OpensslClientReachesOurListener) {
  if (!haveTool("openssl")) GTEST_SKIP() << "no openssl";
  const int32_t port = nextFreePort();
  // The sleep keeps the client's standard input open for three seconds; at end of input s_client
  // could quit early.
  const std::string got = firstBytesFrom(
      "sleep 3 | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
          " >/dev/null 2>&1",
      port, 1);
  // Guards the index below, and also stops here if the helper returned its "listen failed" text.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(got[0]), 0x16);  // a TLS handshake record
}

TEST_F(NetPeers, OurClientReadsFromOpensslServer) {
  if (!haveTool("openssl")) GTEST_SKIP() << "no openssl";
  const std::string dir = test::freshDir("s_server");
  // Makes a throwaway self-signed certificate. -nodes leaves the key unencrypted, so the server
  // starts without asking for a passphrase.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 "
                         "-keyout " + dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  const int32_t port = nextFreePort();
  Peer server("openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
              dir + "/cert.pem -key " + dir + "/key.pem >/dev/null 2>&1");
  Stream stream{};
  ASSERT_EQ(connectWhenReady(&stream, port), QUIL_OK);
  // Not a ClientHello: the server answers with a TLS alert record (or closes at once).
  EXPECT_EQ(swrite(&stream, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  // Seven bytes hold a whole plaintext alert: a 5-byte record header and 2 bytes of alert. The
  // first byte is the record type, checked only if something arrived.
  const std::string reply = readSome(&stream, 7);
  if (!reply.empty()) {
    EXPECT_EQ(static_cast<uint8_t>(reply[0]), 0x15);
  }
  EXPECT_EQ(sNetDisconnect(&stream), QUIL_OK);
}

TEST_F(NetPeers, OurClientReadsFromPythonHttpServer) {
  if (!haveTool("python3")) GTEST_SKIP() << "no python3";
  const std::string dir = test::freshDir("http_server");
  test::writeWholeFile(dir + "/index.html", {'h', 'e', 'l', 'l', 'o'});
  const int32_t port = nextFreePort();
  // The cd makes the fresh directory the served root, and exec puts python in the shell's place,
  // so the pid held by Peer is the server itself.
  Peer server("cd " + dir + " && exec python3 -m http.server --bind 127.0.0.1 " +
              std::to_string(port) + " >/dev/null 2>&1");
  Stream stream{};
  ASSERT_EQ(connectWhenReady(&stream, port), QUIL_OK);
  // The blank line at the end completes the request header; without it the server would keep
  // waiting.
  const std::string request = "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(swrite(&stream, request.data(), static_cast<int32_t>(request.size())),
            static_cast<int32_t>(request.size()));
  // Fifteen bytes fit "HTTP/1.0 200 OK"; the check compares the first twelve, up to the status
  // code.
  const std::string reply = readSome(&stream, 15);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200") << reply;
  EXPECT_EQ(sNetDisconnect(&stream), QUIL_OK);
}

}  // namespace
}  // namespace qv::nettest
