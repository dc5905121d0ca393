// Sockets, readiness waits, the resolver and ICMP: every network call of the library lives behind
// these functions. Failures come back as Winsock error numbers (errno translated first), so that
// the transport's error table and its texts are the same on every platform.
#pragma once

#include <cstdint>

struct addrinfo;  // the resolver's list, handed around opaquely

namespace qv::platform {

// A socket as the library keeps it: a descriptor here, a SOCKET-sized value on Win64. The invalid
// value is -1, never 0 (descriptor 0 is a real descriptor).
using SocketHandle = int64_t;
inline constexpr SocketHandle SOCKET_HANDLE_INVALID = -1;

// Winsock error numbers the transport looks at.
inline constexpr int32_t WSA_EWOULDBLOCK = 10035;
inline constexpr int32_t WSA_EINPROGRESS = 10036;
inline constexpr int32_t WSA_EMSGSIZE = 10040;
inline constexpr int32_t WSA_EADDRNOTAVAIL = 10049;
inline constexpr int32_t WSA_ENETDOWN = 10050;
inline constexpr int32_t WSA_ENETUNREACH = 10051;
inline constexpr int32_t WSA_ENETRESET = 10052;
inline constexpr int32_t WSA_ECONNABORTED = 10053;
inline constexpr int32_t WSA_ECONNRESET = 10054;
inline constexpr int32_t WSA_ENOBUFS = 10055;
inline constexpr int32_t WSA_ENOTCONN = 10057;
inline constexpr int32_t WSA_ETIMEDOUT = 10060;
inline constexpr int32_t WSA_ECONNREFUSED = 10061;
inline constexpr int32_t WSA_EHOSTUNREACH = 10065;
// An errno without a Winsock counterpart becomes this plus errno: no table row uses that range.
inline constexpr int32_t WSA_UNMAPPED_BASE = 20000;

// The Winsock number of an errno value (0 stays 0).
[[nodiscard]] int32_t winsockErrorFromErrno(int32_t errnoValue) noexcept;
// The Winsock number of the calling thread's last socket error.
[[nodiscard]] int32_t socketLastError() noexcept;

// ---- Resolver ----------------------------------------------------------------------------------

using AddressList = ::addrinfo;

// getaddrinfo with numeric service and address-configured flags (plus passive for servers). A
// passive wildcard lists the IPv6 any address first, so one dual-stack socket serves both families.
// 0, or the resolver's nonzero code with its text (terminated, at most textSize - 1 characters).
[[nodiscard]] int32_t addressResolve(AddressList** list, const char* name, const char* service,
                                     bool passive, bool datagram, char* errorText,
                                     int32_t textSize) noexcept;
void addressFree(AddressList* list) noexcept;
[[nodiscard]] const AddressList* addressNext(const AddressList* entry) noexcept;
// 4 for IPv4, 6 for IPv6, 0 for anything else.
[[nodiscard]] int32_t addressFamily(const AddressList* entry) noexcept;
[[nodiscard]] bool addressIsDatagram(const AddressList* entry) noexcept;
[[nodiscard]] const void* addressBytes(const AddressList* entry, int32_t* length) noexcept;
// getnameinfo with numeric host and service; 0 or nonzero. Both texts terminated.
[[nodiscard]] int32_t addressToText(const void* address, int32_t addressLength, char* host,
                                    int32_t hostSize, char* service, int32_t serviceSize) noexcept;

// ---- Sockets -----------------------------------------------------------------------------------

// A socket of the entry's family and type, close-on-exec; SOCKET_HANDLE_INVALID on failure.
[[nodiscard]] SocketHandle socketOpen(const AddressList* entry) noexcept;
// 0 or the Winsock error.
[[nodiscard]] int32_t socketClose(SocketHandle socket) noexcept;
[[nodiscard]] int32_t socketSetBlocking(SocketHandle socket, bool blocking) noexcept;
[[nodiscard]] int32_t socketSetNoDelay(SocketHandle socket) noexcept;
[[nodiscard]] int32_t socketConnect(SocketHandle socket, const AddressList* entry) noexcept;
// IPv6: IPV6_V6ONLY off; SO_REUSEADDR (never SO_REUSEPORT); bind; listen.
[[nodiscard]] int32_t socketBindListen(SocketHandle socket, const AddressList* entry,
                                       int32_t backlog) noexcept;
// The accepted socket (close-on-exec) and the client's address (*addressLength in: the size).
[[nodiscard]] int32_t socketAccept(SocketHandle listenSocket, SocketHandle* accepted,
                                   void* address, int32_t* addressLength) noexcept;
// recv of what has arrived, never waiting (WSA_EWOULDBLOCK when nothing has): *received 0 means
// the peer closed in order.
[[nodiscard]] int32_t socketRecv(SocketHandle socket, void* buffer, int32_t length,
                                 int32_t* received) noexcept;
// send of what fits now, never waiting (a blocking send of a large buffer could outlast the
// caller's time-out), without SIGPIPE.
[[nodiscard]] int32_t socketSend(SocketHandle socket, const void* data, int32_t length,
                                 int32_t* sent) noexcept;
// Shuts down the sending direction (both: FALSE) or both directions, which wakes a blocked reader.
[[nodiscard]] int32_t socketShutdown(SocketHandle socket, bool both) noexcept;
// The socket's pending error (SO_ERROR) as a Winsock number.
[[nodiscard]] int32_t socketPendingError(SocketHandle socket, int32_t* pendingError) noexcept;
// Whether a descriptor is open at all (tests and checks).
[[nodiscard]] bool socketIsOpen(SocketHandle socket) noexcept;

// Readiness bits of socketPoll.
inline constexpr int32_t POLL_READABLE = 1;
inline constexpr int32_t POLL_WRITABLE = 2;
inline constexpr int32_t POLL_ERROR = 4;

// poll (never select: a descriptor from 1024 up would overflow an fd_set); an interrupted wait is
// resumed for the time left. *ready := the bits that came up (0 on time-out). 0 or the error.
[[nodiscard]] int32_t socketPoll(SocketHandle socket, int32_t wanted, int32_t timeoutMs,
                                 int32_t* ready) noexcept;

// Milliseconds of a monotonic clock, for time-outs finer than the second timers.
[[nodiscard]] int64_t monotonicMilliseconds() noexcept;

// ---- ICMP ---------------------------------------------------------------------------------------

// An IPv4 ICMP socket: raw when privileged (replies carry their IP header), else an unprivileged
// ICMP datagram socket where the system allows one (replies start with the ICMP header).
[[nodiscard]] SocketHandle icmpOpen(bool* repliesHaveIpHeader) noexcept;
[[nodiscard]] int32_t icmpSendTo(SocketHandle socket, const void* packet, int32_t length,
                                 const AddressList* entry) noexcept;
[[nodiscard]] int32_t icmpRecv(SocketHandle socket, void* buffer, int32_t length,
                               int32_t* received) noexcept;

}  // namespace qv::platform
