// Shared by the network stream tests: a started library, loopback ports from a fixed block, plain
// socket helpers and a server stream that listens on its own thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/errors/error_info.h"
#include "core/kernel/kernel.h"
#include "streams/net.h"
#include "streams/net_internal.h"

namespace qv::nettest {

// Ports inside the transport's 21..49150 and below the ephemeral range.
inline int32_t nextFreePort() {
  // The process id picks the starting port, so test programs running side by side tend to begin
  // apart: pid 1234 gives 34 * 20 = 680 and a start at 24680, and the highest start is 27980. The
  // counter is static and atomic, so one process never gets the same port from two calls.
  static std::atomic<int32_t> next{24000 + static_cast<int32_t>(getpid() % 200) * 20};
  for (int attempt = 0; attempt < 200; attempt++) {
    const int32_t port = next++;
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    // With V6ONLY off the wildcard bind covers IPv4 as well, so a port held by an IPv4 socket also
    // counts as taken.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_any;
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (free) return port;  // EADDRINUSE: the next one
  }
  // 0 means that 200 ports in a row were refused.
  return 0;
}

// Binds ::1 with port 0, which lets the kernel choose. A host may create IPv6 sockets and still
// have no IPv6 loopback address, and the bind is what shows that.
inline bool hostHasIPv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// A plain listening socket on 127.0.0.1 (the peer the tests control byte by byte).
inline int plainListen(int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  // Lets the bind succeed while earlier connections on this port linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 5) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int plainConnect(const char* address, int32_t port) {
  const bool v6 = strchr(address, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int result = -1;
  if (v6) {
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &target.sin6_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  } else {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &target.sin_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool noDelaySet(SocketHandle socket) {
  int value = 0;
  socklen_t length = sizeof(value);
  return getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 &&
         value != 0;
}

// Takes the length from the record and doesn't look for a terminator.
inline std::string errorText(const ErrorInfo& info) {
  return std::string(info.errorString, static_cast<size_t>(info.errorStringLength));
}

inline std::string streamErrorText(Stream* stream) {
  ErrorInfo info{};
  sNetGetErrorInfo(stream, &info);
  return errorText(info);
}

// The timeout argument replaces only the first of the two time-outs; the second stays 5.
inline NetConnectInfo clientInfo(const char* name, int32_t port, int32_t timeout = 5) {
  NetConnectInfo info;
  initNetConnectInfo(&info, DEFAULT_USER_HANDLE, timeout, 5, NET_OPTION_HOSTNAME);
  info.name = name;
  info.nameLength = static_cast<int32_t>(strlen(name));
  info.port = port;
  return info;
}

inline NetConnectInfo serverInfo(int32_t port, const char* interface = nullptr) {
  NetConnectInfo info;
  initNetConnectInfo(&info, DEFAULT_USER_HANDLE, 5, 5, NET_OPTION_HOSTNAME);
  info.port = port;
  if (interface != nullptr) {
    info.interface = interface;
    info.interfaceLength = static_cast<int32_t>(strlen(interface));
  }
  return info;
}

// sNetListen on its own thread; join() waits for it (after a client connected).
struct ServerThread {
  Stream stream{};
  ErrorInfo errorInfo{};
  // Stays 1 until sNetListen returns. The stream and errorInfo are plain members that the thread
  // writes, so read them only after join().
  std::atomic<int32_t> status{1};
  std::thread thread;

  void start(int32_t port, const char* interface = nullptr) {
    // The thread holds this and the raw interface pointer: the object must stay in place, and the
    // string alive, until join(). Destroying a std::thread that is still joinable ends the
    // program.
    thread = std::thread([this, port, interface] {
      const NetConnectInfo info = serverInfo(port, interface);
      status = sNetListen(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo);
    });
    // Wait until the listening socket exists, so a client never races the bind.
    for (int i = 0; i < 400; i++) {
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int on = 1;
      setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      // True when the probe's bind fails. The probe binds instead of connecting, because a
      // connection could be accepted by sNetListen in place of the test's real client.
      const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
      ::close(probe);
      if (bound) return;  // EADDRINUSE: someone listens there
      // 400 rounds of 5 ms give the listener about two seconds, after which start() returns
      // anyway.
      usleep(5000);
    }
  }
  void join() {
    // The check makes join() harmless before start() or when called twice.
    if (thread.joinable()) thread.join();
  }
};

// A started library for the whole suite.
class NetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(quilInit(), QUIL_OK); }
  static void TearDownTestSuite() { EXPECT_EQ(quilEnd(), QUIL_OK); }
};

}  // namespace qv::nettest
