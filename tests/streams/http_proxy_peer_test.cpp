// The proxy exchange against an in-test CONNECT proxy on loopback, over a real TCP stream
// without HTTP buffers (what a TLS or SSH stream through option 134 is).
#include <string>
#include <thread>

#include "tests/streams/http_fixture.h"

namespace qv::httptest {
namespace {

// Accepts one client, reads its request header, answers with reply and then the target's first
// bytes; reports the request and whether the client closed afterwards.
struct ConnectProxy {
  int listener = -1;
  std::string request;
  bool clientClosed = false;
  std::thread thread;

  void start(int32_t port, std::string reply) {
    listener = nettest::plainListen(port);
    thread = std::thread([this, reply] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char byte = 0;
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 4096 &&
             ::recv(fd, &byte, 1, 0) == 1) {
        request += byte;
      }
      (void)::send(fd, reply.data(), reply.size(), 0);
      clientClosed = ::recv(fd, &byte, 1, 0) == 0;
      ::close(fd);
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
    if (listener >= 0) ::close(listener);
  }
};

class HttpProxyPeer : public nettest::NetTest {
 protected:
  // A TCP stream to the proxy that believes it is going to target:targetPort.
  void connect(int32_t proxyPort, const char* target, int32_t targetPort) {
    NetConnectInfo info = nettest::clientInfo("127.0.0.1", proxyPort);
    ErrorInfo errorInfo{};
    ASSERT_EQ(sNetConnect(&stream_, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
    stream_.netStream->host = target;
    stream_.netStream->hostLength = static_cast<int32_t>(strlen(target));
    stream_.netStream->port = targetPort;
  }
  Stream stream_{};
};

TEST_F(HttpProxyPeer, TunnelThenTheTargetsBytes) {
  for (const int32_t targetPort : {8443, 80}) {
    const int32_t port = nettest::nextFreePort();
    ConnectProxy proxy;
    proxy.start(port, "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-target\r\n");
    connect(port, "target.example", targetPort);
    const CheckedWord readBefore = stream_.netStream->readFunction;
    const int32_t flagsBefore = stream_.netStream->nFlags;
    ErrorInfo errorInfo{};
    EXPECT_EQ(httpProxyConnect(&stream_, &errorInfo), QUIL_OK) << errorInfo.errorString;
    EXPECT_EQ(stream_.netStream->readFunction.value, readBefore.value);
    EXPECT_EQ(stream_.netStream->nFlags, flagsBefore);
    char banner[16] = {};
    EXPECT_EQ(sread(&stream_, banner, 16), 16);  // the direct layer again, nothing lost
    EXPECT_EQ(std::string(banner, 16), "SSH-2.0-target\r\n");
    EXPECT_EQ(sNetDisconnect(&stream_), QUIL_OK);
    proxy.join();
    const std::string expected = targetPort == 80 ? "CONNECT target.example HTTP/1.1\r\n"
                                                  : "CONNECT target.example:8443 HTTP/1.1\r\n";
    EXPECT_EQ(proxy.request.substr(0, expected.size()), expected);
  }
}

TEST_F(HttpProxyPeer, RefusalClosesTheTransport) {
  const int32_t port = nettest::nextFreePort();
  ConnectProxy proxy;
  proxy.start(port, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  connect(port, "target.example", 8443);
  ErrorInfo errorInfo{};
  EXPECT_EQ(httpProxyConnect(&stream_, &errorInfo), QUIL_ERROR_OPEN);
  EXPECT_NE(std::string(errorInfo.errorString).find("Proxy Authentication Required"),
            std::string::npos);
  proxy.join();
  EXPECT_TRUE(proxy.clientClosed);
  EXPECT_EQ(sNetDisconnect(&stream_), QUIL_OK);
}

}  // namespace
}  // namespace qv::httptest
