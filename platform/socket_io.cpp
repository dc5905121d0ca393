// Socket calls: close-on-exec sockets, no SIGPIPE on send, transfers that never block (the caller
// waits with poll, under its time-out), and errno turned into Winsock numbers on every failure.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_api.h"

namespace qv::platform {

namespace {

// Wraps the system's socket calls so that a failure comes back as a nonzero Winsock number while
// results travel through out parameters. A socket is opened, then either connected or bound and
// accepted from; after that socketPoll does the waiting and socketRecv and socketSend move
// whatever is possible at that moment. The only state shared between calls is the thread's errno,
// which is why lastError is called directly after the failing call. This helper narrows the 64-bit
// handle to the descriptor the system expects.
[[nodiscard]] int fd(SocketHandle socket) noexcept { return static_cast<int>(socket); }

// Keeps a failure from looking like success: should errno be 0 after a failed call, the result is
// 20000 instead of 0.
[[nodiscard]] int32_t lastError() noexcept {
  const int32_t code = socketLastError();
  return code != 0 ? code : WSA_UNMAPPED_BASE;
}

[[nodiscard]] int64_t nowMs() noexcept {
  timespec now{};
  // The monotonic clock doesn't jump when the system time is set, so deadlines hold. 5 s and
  // 250000000 ns give 5250.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Bounds the loops that repeat a call after EINTR. A caller interrupted this many times in a row
// gets 20000 plus EINTR rather than a thread stuck in the loop.
constexpr int32_t kMaxInterruptRetries = 1000;

}  // namespace

SocketHandle socketOpen(const AddressList* entry) noexcept {
  const int descriptor =
      ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
  return descriptor < 0 ? SOCKET_HANDLE_INVALID : descriptor;
}

int32_t socketClose(SocketHandle socket) noexcept {
  // Linux releases the descriptor whatever close returns, so EINTR is never retried.
  return ::close(fd(socket)) == 0 ? 0 : lastError();
}

int32_t socketSetBlocking(SocketHandle socket, bool blocking) noexcept {
  const int flags = fcntl(fd(socket), F_GETFL, 0);
  if (flags < 0) return lastError();
  const int newFlags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // The write is skipped when the mode is already the wanted one.
  if (newFlags != flags && fcntl(fd(socket), F_SETFL, newFlags) < 0) return lastError();
  return 0;
}

int32_t socketSetNoDelay(SocketHandle socket) noexcept {
  const int on = 1;
  return setsockopt(fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : lastError();
}

// On a non-blocking socket a connection under way comes back as WSA_EINPROGRESS. The outcome is
// then found by waiting for POLL_WRITABLE with socketPoll and reading socketPendingError.
int32_t socketConnect(SocketHandle socket, const AddressList* entry) noexcept {
  if (::connect(fd(socket), entry->ai_addr, entry->ai_addrlen) == 0) return 0;
  return lastError();
}

int32_t socketBindListen(SocketHandle socket, const AddressList* entry, int32_t backlog) noexcept {
  const int on = 1;
  const int off = 0;
  // Has to come before bind, since a bound socket no longer accepts a change of IPV6_V6ONLY.
  if (entry->ai_family == AF_INET6 &&
      setsockopt(fd(socket), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
    return lastError();
  }
  if (setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return lastError();
  if (::bind(fd(socket), entry->ai_addr, entry->ai_addrlen) != 0) return lastError();
  if (::listen(fd(socket), backlog) != 0) return lastError();
  return 0;
}

// On failure *accepted is the invalid handle and *addressLength keeps the caller's value. On Linux
// the new socket doesn't inherit O_NONBLOCK from the listening one, so it starts out blocking.
int32_t socketAccept(SocketHandle listenSocket, SocketHandle* accepted, void* address,
                     int32_t* addressLength) noexcept {
  *accepted = SOCKET_HANDLE_INVALID;
  socklen_t length = static_cast<socklen_t>(*addressLength);
  const int descriptor =
      accept4(fd(listenSocket), static_cast<sockaddr*>(address), &length, SOCK_CLOEXEC);
  if (descriptor < 0) return lastError();
  *accepted = descriptor;
  *addressLength = static_cast<int32_t>(length);
  return 0;
}

int32_t socketRecv(SocketHandle socket, void* buffer, int32_t length, int32_t* received) noexcept {
  *received = 0;
  for (int32_t retry = 0; retry < kMaxInterruptRetries; retry++) {
    const ssize_t count = ::recv(fd(socket), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (count >= 0) {
      *received = static_cast<int32_t>(count);
      return 0;
    }
    // Only an interruption is worth repeating at once; WSA_EWOULDBLOCK leaves here too, so that
    // the caller can poll.
    if (errno != EINTR) return lastError();
  }
  return WSA_UNMAPPED_BASE + EINTR;
}

// May take only part of the data: with 1000 bytes given and *sent at 600, the caller goes on from
// byte 600 with the remaining 400.
int32_t socketSend(SocketHandle socket, const void* data, int32_t length, int32_t* sent) noexcept {
  *sent = 0;
  for (int32_t retry = 0; retry < kMaxInterruptRetries; retry++) {
    const ssize_t count =
        ::send(fd(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) {
      *sent = static_cast<int32_t>(count);
      return 0;
    }
    if (errno != EINTR) return lastError();
  }
  return WSA_UNMAPPED_BASE + EINTR;
}

int32_t socketShutdown(SocketHandle socket, bool both) noexcept {
  return ::shutdown(fd(socket), both ? SHUT_RDWR : SHUT_WR) == 0 ? 0 : lastError();
}

int32_t socketPendingError(SocketHandle socket, int32_t* pendingError) noexcept {
  int value = 0;
  socklen_t length = sizeof(value);
  *pendingError = 0;
  // Reading SO_ERROR also clears it, so the pending error is delivered once. The return value
  // tells only whether the query itself worked.
  if (getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &value, &length) != 0) return lastError();
  *pendingError = winsockErrorFromErrno(value);
  return 0;
}

int64_t monotonicMilliseconds() noexcept { return nowMs(); }

bool socketIsOpen(SocketHandle socket) noexcept {
  // F_GETFD changes nothing and fails on a descriptor that isn't open.
  return socket >= 0 && fcntl(fd(socket), F_GETFD) != -1;
}

int32_t socketPoll(SocketHandle socket, int32_t wanted, int32_t timeoutMs, int32_t* ready) noexcept {
  *ready = 0;
  pollfd entry{};
  entry.fd = fd(socket);
  entry.events = static_cast<short>(((wanted & POLL_READABLE) ? POLLIN : 0) |
                                    ((wanted & POLL_WRITABLE) ? POLLOUT : 0));
  // A fixed end point keeps interruptions from stretching the wait: with 500 ms asked for and a
  // signal after 200, the next round waits 300.
  const int64_t deadline = nowMs() + timeoutMs;
  int64_t waitMs = timeoutMs;
  for (int32_t retry = 0; retry < kMaxInterruptRetries; retry++) {
    const int result = ::poll(&entry, 1, static_cast<int>(waitMs));
    if (result == 0) return 0;
    if (result > 0) {
      // poll reports POLLHUP, POLLERR and POLLNVAL even when they weren't asked for, so *ready can
      // hold bits outside wanted. A hang-up counts as readable because the read then returns at
      // once.
      if (entry.revents & (POLLIN | POLLHUP)) *ready |= POLL_READABLE;
      if (entry.revents & POLLOUT) *ready |= POLL_WRITABLE;
      if (entry.revents & (POLLERR | POLLNVAL)) *ready |= POLL_ERROR;
      // A hang-up with an error pending is an error; a plain one lets the read see the close.
      if ((entry.revents & POLLHUP) && !(wanted & POLL_READABLE)) *ready |= POLL_ERROR;
      return 0;
    }
    if (errno != EINTR) return lastError();
    waitMs = deadline - nowMs();
    // Time used up by interruptions is an ordinary time-out: 0 with no bits set.
    if (waitMs <= 0) return 0;
  }
  return WSA_UNMAPPED_BASE + EINTR;
}

}  // namespace qv::platform
