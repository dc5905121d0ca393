// Connection set-up: argument refusals, the name/URL texts, time-outs, the local-host test that
// decides whether a proxy is asked, proxy discovery from the environment, and caller sockets.
#include <poll.h>

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>
#include <thread>

#include "tests/streams/net_fixture.h"

namespace qv::nettest {
namespace {

// Proxy options and proxy environment variables outlive a single connection, so the fixture
// removes both after each test. Left in place, one test's proxy would steer the connects of the
// next.
class NetSetup : public NetTest {
 protected:
  // Stores a string attribute on the default user object. The length comes from strlen, so the
  // terminator is not counted in it. The status is returned so that a test can stop when its
  // precondition was not met.
  static int32_t setOption(int32_t option, const char* value) {
    MessageData msgData;
    setMessageData(&msgData, const_cast<char*>(value), static_cast<int32_t>(strlen(value)));
    return krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                           &msgData, option);
  }
  // The status is dropped on purpose: most tests never set these options, so a failing delete
  // means nothing here.
  static void deleteOption(int32_t option) {
    (void)krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                          option);
  }
  void TearDown() override {
    deleteOption(QUIL_ATTR_OPT_NET_PROXYSERVER);
    deleteOption(QUIL_ATTR_OPT_NET_HTTPPROXY);
    // unsetenv succeeds for a name that isn't set, so no test has to record which of these it
    // changed.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "no_proxy"}) {
      unsetenv(name);
    }
  }
};

// Each row starts from an info block made by the helper and applies one edit, so the refusal can
// be traced to that edit. Bad arguments give QUIL_ERROR_INTERNAL, unlike a well-formed call that
// fails to open, which gives QUIL_ERROR_OPEN in the tests below.
TEST_F(NetSetup, ArgumentRefusalsTouchNothing) {
  struct Row {
    const char* name;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    void (*edit)(NetConnectInfo* info);
    bool server;
  };
  // Static so that the lambda below can take its address without a capture, which would stop it
  // converting to a function pointer.
  static int dummyContext = 0;
  const Row kRows[] = {
      {"no name", [](NetConnectInfo* i) { i->name = nullptr; i->nameLength = 0; }, false},
      {"name length 0", [](NetConnectInfo* i) { i->nameLength = 0; }, false},
      {"name too long", [](NetConnectInfo* i) { i->nameLength = 16384; }, false},
      {"name with socket", [](NetConnectInfo* i) { i->networkSocket = 3; }, false},
      {"socket option with name", [](NetConnectInfo* i) {
         // The name stays in place, so the conflict is between name and socket under an option
         // that asks for a socket.
         i->option = NET_OPTION_NETWORKSOCKET; i->networkSocket = 3; }, false},
      {"socket option without socket", [](NetConnectInfo* i) {
         // The name is removed too, which leaves the absent socket as the reason for the refusal.
         i->option = NET_OPTION_NETWORKSOCKET; i->name = nullptr; i->nameLength = 0; }, false},
      {"virtual without callbacks", [](NetConnectInfo* i) { i->option = NET_OPTION_VIRTUAL; }, false},
      {"half the callbacks", [](NetConnectInfo* i) {
         // Only the context is filled in. A virtual transport needs its callbacks as well, so a
         // partial set is refused like an empty one.
         i->option = NET_OPTION_VIRTUAL; i->virtualContext = makeCheckedWord(&dummyContext); }, false},
      {"broken complement", [](NetConnectInfo* i) { i->virtualRead.check = 0; }, false},
      {"user object 0", [](NetConnectInfo* i) { i->iUserObject = 0; }, false},
      {"user object 1024", [](NetConnectInfo* i) { i->iUserObject = 1024; }, false},
      {"option 5", [](NetConnectInfo* i) { i->option = 5; }, false},
      {"one extra pair", [](NetConnectInfo* i) { i->authName = "x"; i->authNameLength = 1; }, false},
      {"server with name", [](NetConnectInfo* i) { i->name = "host"; i->nameLength = 4; }, true},
      {"server socket option 3", [](NetConnectInfo* i) {
         i->option = NET_OPTION_NETWORKSOCKET_DUMMY; i->networkSocket = 3; }, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    NetConnectInfo info = row.server ? serverInfo(24999) : clientInfo("127.0.0.1", 443);
    row.edit(&info);
    Stream stream;
    // A recognisable fill instead of zeros: if the call cleared the stream before checking its
    // arguments, the type would read 0 rather than 0x5A5A5A5A.
    memset(&stream, 0x5A, sizeof(stream));
    ErrorInfo errorInfo{};
    const int32_t status = row.server ? sNetListen(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo)
                                      : sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo);
    EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
    EXPECT_EQ(stream.type, 0x5A5A5A5A);  // untouched
  }
  // The info block is left unedited here, so that the protocol values 0 and 4 are the only thing
  // wrong in the first two calls.
  NetConnectInfo info = clientInfo("127.0.0.1", 443);
  Stream stream{};
  ErrorInfo errorInfo{};
  EXPECT_EQ(sNetConnect(&stream, 0, &info, &errorInfo), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sNetConnect(&stream, 4, &info, &errorInfo), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, nullptr, &errorInfo), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sNetDisconnect(&stream), QUIL_ERROR_INTERNAL);  // no record
}

// A malformed name passes the argument checks and fails later as an open error with a text. The
// text differs by direction: "host name" for a connect, "interface name" for a listen.
TEST_F(NetSetup, InvalidNameTexts) {
  Stream stream{};
  ErrorInfo errorInfo{};
  // The hex escape ends at the n, which is no hex digit, so the name holds a single control byte
  // 01 between "host" and "name".
  NetConnectInfo info = clientInfo("host\x01name", 443);
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_ERROR_OPEN);
  EXPECT_EQ(errorText(errorInfo), "Invalid host name/URL");
  info = serverInfo(24999, "bad:port:x");
  EXPECT_EQ(sNetListen(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_ERROR_OPEN);
  EXPECT_EQ(errorText(errorInfo), "Invalid interface name/URL");
  // Checked once after both calls: neither failed open may leave a type behind in the stream.
  EXPECT_EQ(stream.type, STREAM_TYPE_NONE);
}

TEST_F(NetSetup, ConnectTimeoutIsAtLeastFive) {
  const int32_t port = nextFreePort();
  // Nobody accepts on this listener. The kernel completes the handshake from the listen backlog,
  // so the connect below succeeds all the same.
  const int listener = plainListen(port);
  ASSERT_GE(listener, 0);
  NetConnectInfo info = clientInfo("127.0.0.1", port, 0);
  info.connectTimeout = 2;
  Stream stream{};
  ErrorInfo errorInfo{};
  ASSERT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
  int32_t timeout = 0;
  // Until the stream is switched over, this query reports the connect time-out: 2 was asked for
  // and 5 comes back.
  EXPECT_EQ(sioctlGet(&stream, STREAM_IOCTL_READTIMEOUT, &timeout, 4), QUIL_OK);
  EXPECT_EQ(timeout, 5);
  // The read time-out of 0 stays 0 once switched to.
  EXPECT_EQ(sioctlSet(&stream, STREAM_IOCTL_USEREADTIMEOUT, TRUE_WORD), QUIL_OK);
  EXPECT_EQ(sioctlGet(&stream, STREAM_IOCTL_READTIMEOUT, &timeout, 4), QUIL_OK);
  EXPECT_EQ(timeout, 0);
  EXPECT_EQ(sNetDisconnect(&stream), QUIL_OK);
  ::close(listener);
}

// Plain listeners on every local form of the name, so a direct connect succeeds.
struct LocalListeners {
  // Owns the descriptors of the listeners that came up; the destructor closes them when the test
  // ends.
  std::vector<int> fds;
  // An address that can't be bound is skipped without an error here; a row that needs it then
  // shows up as a failed connect.
  void add(int family, const char* address, int32_t port) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Keeps the IPv6 socket out of the IPv4 port space, so it can use the same port number as the
    // IPv4 listeners.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    // Large enough and suitably aligned for either address family; the length set below tells bind
    // how much of it counts.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address, &v4->sin_addr);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, address, &v6->sin6_addr);
      length = sizeof(sockaddr_in6);
    }
    // The rows connect without anyone accepting, so their connections wait in this backlog of 8.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd, 8) == 0) {
      fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  ~LocalListeners() {
    for (int fd : fds) ::close(fd);
  }
};

TEST_F(NetSetup, LocalHostsSkipTheProxy) {
  // Nothing listens on this port, so a connect sent to the proxy is refused and ends in
  // QUIL_ERROR_PERMISSION. A direct connect reaches the listeners, which makes the status show
  // which route was taken.
  const int32_t deadPort = nextFreePort();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort);
  ASSERT_EQ(setOption(QUIL_ATTR_OPT_NET_PROXYSERVER, proxy.c_str()), QUIL_OK);
  const int32_t port = nextFreePort();
  LocalListeners listeners;
  listeners.add(AF_INET, "127.0.0.1", port);
  listeners.add(AF_INET, "127.9.9.9", port);
  // Without IPv6 the two ::1 rows expect QUIL_ERROR_OPEN. Even then the proxy must not be asked,
  // or they would end in QUIL_ERROR_PERMISSION.
  const bool ipv6 = hostHasIPv6();
  if (ipv6) listeners.add(AF_INET6, "::1", port);

  struct Row {
    const char* name;
    int32_t status;
  };
  const Row kRows[] = {
      {"localhost", QUIL_OK}, {"127.9.9.9", QUIL_OK}, {"[::1]", ipv6 ? QUIL_OK : QUIL_ERROR_OPEN},
      {"::1", ipv6 ? QUIL_OK : QUIL_ERROR_OPEN},
      {"lhost", QUIL_ERROR_PERMISSION},  // five characters, not local: the dead proxy is tried
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    NetConnectInfo info = clientInfo(row.name, port);
    Stream stream{};
    ErrorInfo errorInfo{};
    const int32_t status = sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo);
    EXPECT_EQ(status, row.status) << errorText(errorInfo);
    if (status == QUIL_OK) {
      EXPECT_EQ(sNetDisconnect(&stream), QUIL_OK);
    }
    if (row.status == QUIL_ERROR_PERMISSION) {
      // rfind from position 0 can match only at the very start, so this is a prefix test; the rest
      // of the text is left open.
      EXPECT_EQ(errorText(errorInfo).rfind("WSAECONNREFUSED", 0), 0u);
    }
  }
  // "LOCALHOST." may not resolve here, but it must never reach the dead proxy.
  NetConnectInfo info = clientInfo("LOCALHOST.", port);
  Stream stream{};
  ErrorInfo errorInfo{};
  const int32_t status = sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo);
  EXPECT_NE(status, QUIL_ERROR_PERMISSION) << errorText(errorInfo);
  if (status == QUIL_OK) {
    EXPECT_EQ(sNetDisconnect(&stream), QUIL_OK);
  }
}

// Both socket options run in turn over the same descriptor. The second round works only because
// the first disconnect left the socket open.
TEST_F(NetSetup, CallerSocketStaysOpen) {
  const int32_t port = nextFreePort();
  const int listener = plainListen(port);
  ASSERT_GE(listener, 0);
  const int fd = plainConnect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const int peer = ::accept(listener, nullptr, nullptr);
  for (const int32_t option : {NET_OPTION_NETWORKSOCKET, NET_OPTION_NETWORKSOCKET_DUMMY}) {
    SCOPED_TRACE(option);
    NetConnectInfo info;
    initNetConnectInfo(&info, DEFAULT_USER_HANDLE, 5, 5, option);
    info.networkSocket = fd;
    Stream stream{};
    ErrorInfo errorInfo{};
    ASSERT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
    EXPECT_EQ(swrite(&stream, "ab", 2), 2);
    // No half close of a caller's socket.
    EXPECT_EQ(sioctlSet(&stream, STREAM_IOCTL_CLOSESENDCHANNEL, TRUE_WORD), QUIL_ERROR_INTERNAL);
    // Clears any error the refused half close may have left, so that the disconnect is judged on
    // its own.
    stream.status = 0;
    EXPECT_EQ(sNetDisconnect(&stream), QUIL_OK);
    // With MSG_NOSIGNAL a socket that had been shut down fails this check instead of ending the
    // test program with SIGPIPE.
    EXPECT_EQ(::send(fd, "cd", 2, MSG_NOSIGNAL), 2);  // still ours, still connected
    char buffer[4] = {};
    // The two writes may arrive separately, so MSG_WAITALL waits for all four bytes. "ab" came
    // through the stream and "cd" from the raw descriptor, over one connection.
    EXPECT_EQ(::recv(peer, buffer, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
  }
  ::close(fd);
  ::close(peer);
  ::close(listener);
}

TEST_F(NetSetup, AutodetectFromTheEnvironment) {
  ASSERT_EQ(setOption(QUIL_ATTR_OPT_NET_PROXYSERVER, "[Autodetect]"), QUIL_OK);
  // The .example domain is reserved and has no real hosts. The same info serves all three
  // connects; only the environment changes between them.
  NetConnectInfo info = clientInfo("remote.example", 443);
  Stream stream{};
  ErrorInfo errorInfo{};
  // Nothing set, and the CGI-settable upper-case HTTP_PROXY is ignored.
  setenv("HTTP_PROXY", "http://127.0.0.1:3128", 1);
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_ERROR_OPEN);
  EXPECT_EQ(errorText(errorInfo), "Couldn't auto-detect HTTP proxy");
  char proxy[255];
  int32_t length = 0;
  // Asked directly, the lookup reports QUIL_ERROR_NOTFOUND; the connect above turned that into
  // QUIL_ERROR_OPEN with its own text. 14 is the length of "remote.example".
  EXPECT_EQ(findProxyUrl(proxy, 255, &length, "remote.example", 14, true), QUIL_ERROR_NOTFOUND);

  // https_proxy names a loopback listener: the transport connects there and sends its CONNECT;
  // a proxy that hangs up instead of answering fails the open.
  const int32_t port = nextFreePort();
  const int listener = plainListen(port);
  ASSERT_GE(listener, 0);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
  setenv("https_proxy", proxyUrl.c_str(), 1);
  std::string request;
  // The connect waits for the proxy's answer, so the peer has to accept, read and hang up on a
  // thread of its own.
  std::thread proxyPeer([&] {
    const int accepted = ::accept(listener, nullptr, nullptr);
    if (accepted < 0) return;
    char buffer[512];
    const ssize_t got = ::recv(accepted, buffer, sizeof(buffer), 0);
    if (got > 0) request.assign(buffer, static_cast<size_t>(got));
    ::close(accepted);
  });
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_ERROR_OPEN);
  // The thread fills request without a lock; it may be read only after this join.
  proxyPeer.join();
  EXPECT_EQ(request.rfind("CONNECT ", 0), 0u) << request;
  pollfd waiting{listener, POLLIN, 0};

  // no_proxy names the host: straight to it (which doesn't resolve), the proxy sees nothing.
  setenv("no_proxy", "localhost, .example", 1);
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_ERROR_OPEN);
  // The status equals that of the first connect, so only the text shows that detection was not
  // what failed.
  EXPECT_NE(errorText(errorInfo), "Couldn't auto-detect HTTP proxy");
  // A zero time-out makes poll look once and return. 0 means no connection is queued at the
  // proxy's listener.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
  ::close(listener);
}

TEST_F(NetSetup, HttpStreamsConnectThroughTheHttpLayer) {
  const int32_t port = nextFreePort();
  const int listener = plainListen(port);
  ASSERT_GE(listener, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pki";
  // The port in the URL wins over the 80 passed here: the accept below succeeds on the listener's
  // own port.
  NetConnectInfo info = clientInfo(url.c_str(), 80);
  Stream stream{};
  ErrorInfo errorInfo{};
  ASSERT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_HTTP, &info, &errorInfo), QUIL_OK);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(sNetDisconnect(&stream), QUIL_OK);
  // The disconnect closed the transport.
  char byte = 0;
  // A result of 0 is an orderly end of stream; a connection still open would block here.
  EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);
  ::close(accepted);
  ::close(listener);

  // A non-local HTTP stream with option 136 "[Autodetect]" and no http_proxy.
  ASSERT_EQ(setOption(QUIL_ATTR_OPT_NET_HTTPPROXY, "[Autodetect]"), QUIL_OK);
  info = clientInfo("http://remote.example/pki", 80);
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_HTTP, &info, &errorInfo), QUIL_ERROR_OPEN);
  EXPECT_EQ(errorText(errorInfo), "Couldn't auto-detect HTTP proxy");
}

// Needs no fixture, since list and host are both passed in and the environment plays no part.
TEST(NetProxyRules, NoProxyMatching) {
  struct Row {
    const char* list;
    const char* host;
    bool matches;
  };
  // An entry covers the domain itself and names below it, but only at a dot: "badexample.com" ends
  // in "example.com" and still doesn't match. Blanks around an entry and letter case are ignored,
  // and an empty entry matches nothing. A listed sub-domain doesn't cover its parent.
  const Row kRows[] = {
      {"*", "anything.example", true},        {"example.com", "example.com", true},
      {"example.com", "ca.example.com", true}, {".example.com", "ca.example.com", true},
      {"example.com", "badexample.com", false}, {"a.test, example.com ", "EXAMPLE.COM", true},
      {"a.test,,b.test", "c.test", false},      {"", "example.com", false},
      {"ca.example.com", "example.com", false},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(noProxyMatches(row.list, row.host, static_cast<int32_t>(strlen(row.host))),
              row.matches)
        << row.list << " / " << row.host;
  }
}

}  // namespace
}  // namespace qv::nettest
