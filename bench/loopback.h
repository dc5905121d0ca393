// Loopback helpers shared by the network benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace benchnet {

inline sockaddr_in loopback(int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port in the transport's range, below the ephemeral block, that nobody holds.
inline int32_t freePort(int32_t from) {
  for (int32_t port = from; port < from + 200; port++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// Until someone listens on the port, without connecting (our server would take a probe for its
// client).
inline bool listenerUp(int32_t port) {
  for (int i = 0; i < 400; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = loopback(port);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0;
    ::close(fd);
    if (taken) return true;
    usleep(5000);
  }
  return false;
}

}  // namespace benchnet
