// ICMP echo for the connection diagnosis: a raw socket when privileged, else the unprivileged
// ICMP datagram socket where the system's ping group range allows it.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket_api.h"

namespace qv::platform {

// Opens an IPv4 ICMP socket and moves single packets through it, with one system call per send or
// receive. The flag set at opening belongs with the socket for as long as it is used: it tells the
// caller whether the ICMP header in a reply from icmpRecv sits behind an IP header or at byte 0.
// Interrupted transfers aren't resumed here; they come back as an error number.
SocketHandle icmpOpen(bool* repliesHaveIpHeader) noexcept {
  *repliesHaveIpHeader = true;
  int descriptor = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (descriptor >= 0) return descriptor;
  descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (descriptor < 0) return SOCKET_HANDLE_INVALID;
  *repliesHaveIpHeader = false;
  return descriptor;
}

int32_t icmpSendTo(SocketHandle socket, const void* packet, int32_t length,
                   const AddressList* entry) noexcept {
  sockaddr_in target{};
  // The length check keeps the cast below from reading past a shorter address.
  if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(target)) return WSA_EADDRNOTAVAIL;
  const auto* source = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
  target.sin_family = AF_INET;
  // Only the address is taken over; the port stays 0, as ICMP has none.
  target.sin_addr = source->sin_addr;
  const ssize_t sent = ::sendto(static_cast<int>(socket), packet, static_cast<size_t>(length),
                                MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                                sizeof(target));
  if (sent == length) return 0;
  // A short count sets no errno, so it gets a code of its own.
  return sent < 0 ? socketLastError() : WSA_EMSGSIZE;
}

int32_t icmpRecv(SocketHandle socket, void* buffer, int32_t length, int32_t* received) noexcept {
  *received = 0;
  // No MSG_DONTWAIT here: on a blocking socket this waits until a packet comes.
  const ssize_t count = ::recvfrom(static_cast<int>(socket), buffer, static_cast<size_t>(length),
                                   0, nullptr, nullptr);
  if (count < 0) return socketLastError();
  *received = static_cast<int32_t>(count);
  return 0;
}

}  // namespace qv::platform
