// Loopback throughput of a network stream (swrite, and sread with partial reads, over the direct
// layer) beside a plain send/recv copy with the same 64 KiB chunks. Reports only. Set-up and close
// stay outside the timing: an orderly close waits for the peer's 500 ms re-check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/errors/error_info.h"
#include "core/kernel/kernel.h"
#include "bench/loopback.h"
#include "streams/net.h"

namespace {

using qv::DEFAULT_USER_HANDLE;
using qv::QUIL_OK;
using qv::TRUE_WORD;

using Clock = std::chrono::steady_clock;
constexpr int32_t kChunk = 64 * 1024;
constexpr int64_t kTotal = int64_t{1} << 30;  // 1 GiB
constexpr int32_t kTimeout = 5;
constexpr int kRounds = 3;
constexpr int64_t kMaxCalls = kTotal;  // a read returning 0 forever still ends

using benchnet::freePort;
using benchnet::listenerUp;
using benchnet::loopback;

// Reads kTotal bytes through read(buffer, length) (bytes, or negative), on the calling thread.
template <typename Read>
bool drain(Read read) {
  std::vector<uint8_t> buffer(kChunk);
  int64_t received = 0;
  for (int64_t calls = 0; received < kTotal && calls < kMaxCalls; calls++) {
    const int64_t got = read(buffer.data(), kChunk);
    if (got < 0) return false;
    received += got;
  }
  return received == kTotal;
}

template <typename Write>
bool fill(Write write) {
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  for (int64_t sent = 0; sent < kTotal;) {
    const int64_t put = write(chunk.data(), kChunk);
    if (put <= 0) return false;
    sent += put;
  }
  return true;
}

// Seconds for kTotal bytes through ours, or a negative value on failure.
double measureStream() {
  const int32_t port = freePort(26000);
  qv::Stream server{}, client{};
  std::atomic<int32_t> listenStatus{1};
  std::thread listener([&] {
    qv::NetConnectInfo info;
    qv::initNetConnectInfo(&info, DEFAULT_USER_HANDLE, kTimeout, kTimeout, qv::NET_OPTION_HOSTNAME);
    info.port = port;
    info.interface = "127.0.0.1";
    info.interfaceLength = 9;
    qv::ErrorInfo errorInfo{};
    listenStatus = qv::sNetListen(&server, qv::STREAM_PROTOCOL_TCP, &info, &errorInfo);
  });
  if (!listenerUp(port)) {
    listener.detach();
    return -1;
  }
  qv::NetConnectInfo info;
  qv::initNetConnectInfo(&info, DEFAULT_USER_HANDLE, kTimeout, kTimeout, qv::NET_OPTION_HOSTNAME);
  info.name = "127.0.0.1";
  info.nameLength = 9;
  info.port = port;
  qv::ErrorInfo errorInfo{};
  const int32_t connectStatus = qv::sNetConnect(&client, qv::STREAM_PROTOCOL_TCP, &info, &errorInfo);
  if (connectStatus != QUIL_OK) {
    std::printf("connect failed: %d %.*s\n", connectStatus, errorInfo.errorStringLength,
                errorInfo.errorString);
    const int unblock = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    (void)::connect(unblock, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    listener.join();
    ::close(unblock);
    if (listenStatus == QUIL_OK) (void)qv::sNetDisconnect(&server);
    return -1;
  }
  listener.join();
  if (listenStatus != QUIL_OK) {
    (void)qv::sNetDisconnect(&client);
    return -1;
  }
  // The connect time-out is in force until switched; partial reads return what has arrived.
  if (qv::sioctlSet(&server, qv::STREAM_IOCTL_READTIMEOUT, kTimeout) != QUIL_OK ||
      qv::sioctlSet(&client, qv::STREAM_IOCTL_WRITETIMEOUT, kTimeout) != QUIL_OK ||
      qv::sioctlSet(&server, qv::STREAM_IOCTL_PARTIALREAD, TRUE_WORD) != QUIL_OK) {
    (void)qv::sNetDisconnect(&client);
    (void)qv::sNetDisconnect(&server);
    return -1;
  }

  bool readOK = false;
  const auto start = Clock::now();
  std::thread reader([&] {
    readOK = drain([&](uint8_t* buffer, int32_t length) -> int64_t {
      return qv::sread(&server, buffer, length);
    });
  });
  const bool writeOK = fill([&](const uint8_t* data, int32_t length) -> int64_t {
    return qv::swrite(&client, data, length);
  });
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)qv::sNetDisconnect(&client);
  (void)qv::sNetDisconnect(&server);
  return readOK && writeOK ? seconds : -1;
}

// The same copy over plain sockets (TCP_NODELAY on both ends, as our transport sets it).
double measurePlain() {
  const int32_t port = freePort(26300);
  const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in address = loopback(port);
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd, 1) != 0) {
    ::close(listenFd);
    return -1;
  }
  const int clientFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(clientFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(clientFd);
    ::close(listenFd);
    return -1;
  }
  const int serverFd = ::accept(listenFd, nullptr, nullptr);
  ::close(listenFd);
  setsockopt(clientFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  bool readOK = false;
  const auto start = Clock::now();
  std::thread reader([&] {
    readOK = drain([&](uint8_t* buffer, int32_t length) -> int64_t {
      const ssize_t got = ::recv(serverFd, buffer, static_cast<size_t>(length), 0);
      return got > 0 ? got : -1;
    });
  });
  const bool writeOK = fill([&](const uint8_t* data, int32_t length) -> int64_t {
    return ::send(clientFd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  });
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(clientFd);
  ::close(serverFd);
  return readOK && writeOK ? seconds : -1;
}

}  // namespace

int main() {
  if (quilInit() != QUIL_OK) {
    std::printf("library start failed\n");
    return 1;
  }
  // Loopback figures swing from run to run: alternate the two and keep each one's best.
  double ours = 0, plain = 0;
  for (int round = 0; round < kRounds; round++) {
    const double oursSeconds = measureStream(), plainSeconds = measurePlain();
    if (oursSeconds < 0 || plainSeconds < 0) {
      ours = plain = -1;
      break;
    }
    if (ours == 0 || oursSeconds < ours) ours = oursSeconds;
    if (plain == 0 || plainSeconds < plain) plain = plainSeconds;
  }
  (void)quilEnd();
  const double megabytes = static_cast<double>(kTotal) / 1e6;
  std::printf("1 GiB over loopback, %d KiB chunks, best of %d\n", kChunk / 1024, kRounds);
  if (ours <= 0 || plain <= 0) {
    std::printf("  a run failed (stream %.3f s, plain %.3f s)\n", ours, plain);
    return 1;
  }
  std::printf("  network stream  %9.1f MB/s\n", megabytes / ours);
  std::printf("  plain send/recv %9.1f MB/s\n", megabytes / plain);
  std::printf("  ratio stream/plain %.2fx (target at least 0.90x)\n", plain / ours);
  return 0;
}
