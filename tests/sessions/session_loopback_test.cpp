// Sessions over loopback against independent peers: openssl s_client and plain sockets as clients
// of a listening session, a python3 http.server echo for the request/response protocol, and the
// close of a connection as the peer sees it.
#include <sys/socket.h>

#include <thread>

#include "tests/sessions/session_peers.h"

namespace sesstest {
namespace {

using namespace qv;

// Pairs the public calls with a look at the session's own record, where the client's name and port
// are stored as items.
class SessionLoopback : public SessionTest {
 protected:
  // On a server session this waits for a client, so the tests start their peer first, as a process
  // or a thread.
  int activate(int session) { return quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1); }

  // An absent item gives an empty string, so a comparison fails with a readable message instead of
  // dereferencing null.
  static std::string itemText(const SessionInfo* record, int32_t attribute) {
    const SessionAttributeItem* item = findSessionInfo(record, attribute);
    return item == nullptr ? std::string()
                           : std::string(static_cast<const char*>(item->value), item->valueLength);
  }
  // -1 can't be mistaken for a port, so an absent item fails the port checks.
  static int itemNumber(const SessionInfo* record, int32_t attribute) {
    const SessionAttributeItem* item = findSessionInfo(record, attribute);
    return item == nullptr ? -1 : item->intValue;
  }
  // The hash value of a context, or empty.
  static std::string hashValue(int context) {
    // 64 bytes is the size of the largest SHA-2 digest.
    char value[64];
    int length = 0;
    if (quilGetAttributeString(context, QUIL_ATTR_CTX_HASHVALUE, value, &length) != 0) return {};
    return std::string(value, static_cast<size_t>(length));
  }
  // Hashes with the library itself, so the result can be compared directly with the hash value of
  // a response context.
  static std::string sha256(const std::string& data) {
    int hash = -1;
    if (quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2) != 0) return {};
    // The encrypt call takes a writable buffer, so it works on a copy and leaves the caller's
    // string alone. The second call, with length 0, marks the end of the data; the hash value is
    // read only after it.
    std::string copy = data;
    (void)quilEncrypt(hash, copy.data(), static_cast<int>(copy.size()));
    (void)quilEncrypt(hash, copy.data(), 0);
    // Read before the context is destroyed, as the value goes with it.
    const std::string value = hashValue(hash);
    (void)quilDestroyObject(hash);
    return value;
  }
};

TEST_F(SessionLoopback, OpensslClientReachesAListeningSession) {
  if (!peerAvailable("/usr/bin/openssl", "openssl")) GTEST_SKIP() << "no openssl";
  const std::string dir = makeTempDir();
  const int port = freePort();
  const int server = create(QUIL_SESSION_SSL_SERVER);
  ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  int input = -1;
  // The input pipe is held open until the session has been destroyed, because s_client would quit
  // at the end of its input. The timeout command bounds its life if the test stops early.
  const pid_t client = spawn({"/usr/bin/timeout", "20", "/usr/bin/openssl", "s_client", "-connect",
                              "127.0.0.1:" + std::to_string(port)},
                             dir + "/s_client.log", &input);
  ASSERT_EQ(activate(server), 0);
  // The peer's first byte: a TLS handshake record.
  SessionInfo* record = sessionRecord(server);
  uint8_t first = 0;
  int32_t got = 0;
  // A read that returns 0 is tried again, up to five times in all. An error is negative, so it
  // ends the loop at once and fails the check below.
  for (int i = 0; i < 5 && got == 0; i++) got = sread(&record->stream, &first, 1);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(first, 0x16);
  const std::string clientName = itemText(record, QUIL_ATTR_SESS_CLIENT_NAME);
  // A dual-stack listener sees an IPv4 client under its IPv4-mapped IPv6 address, so either
  // spelling is right depending on how the port was bound.
  EXPECT_TRUE(clientName == "127.0.0.1" || clientName == "::ffff:127.0.0.1") << clientName;
  EXPECT_GT(itemNumber(record, QUIL_ATTR_SESS_CLIENT_PORT), 0);
  ASSERT_EQ(quilDestroyObject(server), 0);
  forget(server);
  ::close(input);
  stopChild(client);
  (void)std::system(("rm -rf " + dir).c_str());
}

// The recorded port is compared with the one the client's own socket reports, not just checked for
// being present.
TEST_F(SessionLoopback, TheServerRecordsItsClientsAddressAndPort) {
  struct Family {
    int family;
    const char* address;
  };
  for (const Family f : {Family{AF_INET, "127.0.0.1"}, Family{AF_INET6, "::1"}}) {
    SCOPED_TRACE(f.address);
    const int port = freePort();
    const int server = create(QUIL_SESSION_SSL_SERVER);
    ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    // Written by the peer thread and read here only after join, which is what makes the unlocked
    // sharing valid.
    int client = -1, clientPort = -1;
    bool usedFamily = false;
    // The client needs its own thread because activate doesn't return until someone has connected.
    // It makes up to 200 attempts about 10 ms apart, so it can start before the listener is ready.
    std::thread peer([&] {
      // An IPv6 client that can't get through falls back to IPv4, so the listen ends either way.
      for (int attempt = 0; attempt < 200 && client < 0; attempt++) {
        // Every attempt gets a new socket, as a socket whose connect failed can't be portably used
        // again.
        const int fd = ::socket(f.family, SOCK_STREAM, 0);
        // Large enough for either family. The length passed to connect must still be that of the
        // address actually filled in.
        sockaddr_storage address{};
        socklen_t length = 0;
        if (f.family == AF_INET6) {
          auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
          v6->sin6_family = AF_INET6;
          v6->sin6_addr = in6addr_loopback;
          v6->sin6_port = htons(static_cast<uint16_t>(port));
          length = sizeof(*v6);
        } else {
          auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
          v4->sin_family = AF_INET;
          v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          v4->sin_port = htons(static_cast<uint16_t>(port));
          length = sizeof(*v4);
        }
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
          // Keeping the descriptor ends the loop and leaves the connection open until the checks
          // are done.
          client = fd;
          usedFamily = true;
        } else if (fd >= 0) {
          ::close(fd);
        }
        ::usleep(10000);
      }
      // Reached without a client only when every attempt failed. usedFamily then stays false, so
      // the address check is skipped while the port check still applies.
      if (client < 0) client = connectPlain(port);
      sockaddr_storage own{};
      socklen_t ownLength = sizeof(own);
      (void)::getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownLength);
      // Chosen by the family of the connected socket and not by f.family, since the fallback may
      // have used IPv4 in the IPv6 round.
      clientPort =
          ntohs(own.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&own)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&own)->sin_port);
    });
    ASSERT_EQ(activate(server), 0);
    // clientPort isn't final until the thread has ended: activate may return before the thread has
    // called getsockname.
    peer.join();
    const SessionInfo* record = sessionRecord(server);
    EXPECT_EQ(itemNumber(record, QUIL_ATTR_SESS_CLIENT_PORT), clientPort);
    if (usedFamily) {
      const std::string name = itemText(record, QUIL_ATTR_SESS_CLIENT_NAME);
      EXPECT_TRUE(name == f.address || name == "::ffff:127.0.0.1") << name;
    } else {
      std::cout << "[ note ] no IPv6 listener on ::1 here\n";
    }
    ::close(client);
    ASSERT_EQ(quilDestroyObject(server), 0);
    forget(server);
  }
}

TEST_F(SessionLoopback, AnHttp10ExchangeClosesWithItsResponseReadable) {
  if (!peerAvailable(PythonEcho::kPython, "python3")) GTEST_SKIP() << "no python3";
  PythonEcho echo;
  ASSERT_TRUE(echo.start(false)) << echo.log();
  const int session = create(QUIL_SESSION_OCSP);
  // Port and path are given inside the URL here; the keep-alive test sets the port as a separate
  // attribute.
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME,
                      "http://127.0.0.1:" + std::to_string(echo.port()) + "/echo"),
            0);
  // The same session is activated twice. As the first connection is gone by then, the second round
  // has to open a new one.
  for (int exchange = 1; exchange <= 2; exchange++) {
    // The body differs in each round, so an answer left over from the round before can't match.
    state().requestBody = "request number " + std::to_string(exchange);
    ASSERT_EQ(activate(session), 0) << getString(session, QUIL_ATTR_GEN_ERRORMESSAGE);
    EXPECT_EQ(state().lastResponse, state().requestBody);
    int value = -1;
    ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_CONNECTIONACTIVE, &value), 0);
    EXPECT_EQ(value, 0) << "the peer closed after its answer";
    // The response outlives the closed connection.
    int response = -1;
    // The response arrives as an object of its own, which is destroyed in each round after its
    // hash has been compared.
    ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &response), 0);
    EXPECT_EQ(hashValue(response), sha256(state().requestBody));
    (void)quilDestroyObject(response);
    // One connection after the first round and two after the second; the echo's readiness probe
    // isn't counted.
    EXPECT_EQ(echo.connections(), exchange);
  }
}

TEST_F(SessionLoopback, KeepAliveReusesTheConnection) {
  if (!peerAvailable(PythonEcho::kPython, "python3")) GTEST_SKIP() << "no python3";
  PythonEcho echo;
  ASSERT_TRUE(echo.start(true)) << echo.log();
  const int session = create(QUIL_SESSION_OCSP);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1/echo"), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, echo.port()), 0);
  // Remembers the stream of the first exchange so that later ones can be compared with it.
  const NetStreamInfo* connection = nullptr;
  for (int exchange = 1; exchange <= 3; exchange++) {
    // Bodies of 1000, 2000 and 3000 bytes: the changing length exposes a stale response, or bytes
    // left unread on the shared connection.
    state().requestBody = std::string(static_cast<size_t>(exchange) * 1000, 'k');
    ASSERT_EQ(activate(session), 0) << getString(session, QUIL_ATTR_GEN_ERRORMESSAGE);
    EXPECT_EQ(state().lastResponse, state().requestBody);
    int value = -1;
    ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_CONNECTIONACTIVE, &value), 0);
    EXPECT_EQ(value, 1);
    const SessionInfo* record = sessionRecord(session);
    if (connection == nullptr) connection = record->stream.netStream;
    // An equal pointer alone could be a new stream at a reused address, so the peer's connection
    // count below gives the independent proof.
    EXPECT_EQ(record->stream.netStream, connection);
  }
  EXPECT_EQ(echo.connections(), 1);
  EXPECT_EQ(state().exchanges, 3);
}

TEST_F(SessionLoopback, ARequestResponseServerAnswersCurl) {
  if (!peerAvailable("/usr/bin/curl", "curl")) GTEST_SKIP() << "no curl";
  const std::string dir = makeTempDir();
  const int port = freePort();
  const int server = create(QUIL_SESSION_OCSP_SERVER);
  ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  const std::string body = "a request from curl, long enough for the HTTP layer";
  // curl may run before the session listens. It retries refused connections up to 20 times, so the
  // start order doesn't matter.
  const pid_t client =
      spawn({"/usr/bin/curl", "-s", "--max-time", "10", "--retry", "20", "--retry-connrefused",
             "--retry-delay", "0", "-H", "Content-Type: application/octet-stream", "--data-binary",
             body, "-o", dir + "/answer", "http://127.0.0.1:" + std::to_string(port) + "/status"},
            dir + "/curl.log");
  ASSERT_EQ(activate(server), 0) << getString(server, QUIL_ATTR_GEN_ERRORMESSAGE);
  int status = -1;
  // Waits for curl to finish by itself instead of using stopChild, because its exit status is part
  // of the result and a signal would spoil it.
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir + "/curl.log");
  // The session sends the request body back, so curl's output file must equal what it posted.
  EXPECT_EQ(readFile(dir + "/answer"), body);
  EXPECT_EQ(state().exchanges, 1);
  // A substring search, so the plain and the IPv4-mapped form of the address both pass.
  EXPECT_NE(itemText(sessionRecord(server), QUIL_ATTR_SESS_CLIENT_NAME).find("127.0.0.1"),
            std::string::npos);
  (void)std::system(("rm -rf " + dir).c_str());
}

// A client session connected to a plain listener; the test holds the accepted end.
struct PlainPeer {
  // -1 marks a descriptor that isn't open; the destructor closes only the others.
  int listener = -1, accepted = -1;
  int port = -1;
  // A constructor can't return a failure, so tests check that listener isn't negative before using
  // the peer.
  PlainPeer() {
    port = freePort();
    listener = listenPlain(port);
  }
  ~PlainPeer() {
    if (accepted >= 0) ::close(accepted);
    if (listener >= 0) ::close(listener);
  }
  // Blocks unless a connection is pending, so it is called after activate. No thread is needed:
  // the kernel completes the client's connect from the listen backlog before anyone accepts.
  void accept() { accepted = ::accept(listener, nullptr, nullptr); }
};

// The linger time follows the read timeout but is held between 5 and 15: a timeout of 1 is raised
// to 5, 10 is used as it is, and 60 is cut to 15.
TEST_F(SessionLoopback, CloseLingersWithinItsBoundsAndThePeerSeesTheEnd) {
  struct Case {
    int readTimeout, linger;
  };
  for (const Case c : {Case{1, 5}, Case{10, 10}, Case{60, 15}}) {
    SCOPED_TRACE(c.readTimeout);
    PlainPeer peer;
    ASSERT_GE(peer.listener, 0);
    const int session = create(QUIL_SESSION_SSL);
    ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, peer.port), 0);
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, c.readTimeout), 0);
    ASSERT_EQ(activate(session), 0);
    peer.accept();
    // The accepted end has to be held before the destroy, as it is where the close is observed.
    ASSERT_GE(peer.accepted, 0);
    ASSERT_EQ(quilDestroyObject(session), 0);
    forget(session);
    EXPECT_EQ(state().lingerSeen, c.linger);
    bool eof = false;
    (void)readUntilEof(peer.accepted, 3, &eof);
    // The end of the stream shows that the destroy really closed the connection, beyond choosing a
    // linger value.
    EXPECT_TRUE(eof);
  }
}

// Here the session is still open when the library shuts down, so quilEnd has to close it.
TEST_F(SessionLoopback, ShutdownLingersTwoSeconds) {
  PlainPeer peer;
  ASSERT_GE(peer.listener, 0);
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, peer.port), 0);
  ASSERT_EQ(activate(session), 0);
  peer.accept();
  forget(session);
  // The shutdown reports the session that was left behind, yet still closes it, as the checks
  // below show.
  EXPECT_EQ(quilEnd(), QUIL_ERROR_INCOMPLETE);
  // The read timeout plays no part here: 2 is below the 5 that is the least an ordinary destroy
  // uses.
  EXPECT_EQ(state().lingerSeen, 2);
  bool eof = false;
  (void)readUntilEof(peer.accepted, 3, &eof);
  EXPECT_TRUE(eof);
  // Starts the library again, so that the shutdown doesn't carry over into whatever runs next in
  // this process.
  ASSERT_EQ(quilInit(), 0);
}

TEST_F(SessionLoopback, ACallersSocketIsNeverClosed) {
  int pair[2];
  // pair[0] is handed to the session and pair[1] plays the peer. Both descriptors stay the test's
  // to close.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair[0]), 0);
  ASSERT_EQ(activate(session), 0);
  ASSERT_EQ(quilDestroyObject(session), 0);
  forget(session);
  // The session's own shutdown step still runs on a caller's socket; only the closing of the
  // socket is left out.
  EXPECT_EQ(state().shutdowns, 1);
  // Seeing no end of stream on the peer's side rules out both a full close and a shutdown of the
  // sending direction.
  bool eof = false;
  (void)readUntilEof(pair[1], 1, &eof);
  EXPECT_FALSE(eof) << "the caller's socket was closed or half-closed";
  // A byte sent through pair[0] after the destroy proves that the descriptor is still open and
  // connected.
  EXPECT_EQ(::send(pair[0], "y", 1, 0), 1);
  char byte = 0;
  EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 1);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace sesstest
