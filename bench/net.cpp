// Loopback throughput of a network stream (swrite, and sread with partial reads, over the direct
// layer) beside a plain send/recv copy with the same 64 KiB chunks. Reports only. Set-up and close
// stay outside the timing: an orderly close waits for the peer's 500 ms re-check. Beside the wall
// clock it reports the CPU time both ends spent, which a loaded machine disturbs far less.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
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
constexpr int kRounds = 7;
constexpr int64_t kMaxCalls = kTotal;  // a read returning 0 forever still ends

using benchnet::freePort;
using benchnet::listenerUp;
using benchnet::loopback;

// Wall-clock and CPU seconds (both threads, user and system) of one copy; negative on failure.
struct Timing {
  double seconds = -1;
  double cpuSeconds = -1;
};

double threadCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  const auto toSeconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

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

// Runs the reader on its own thread and the writer on this one, timing both.
template <typename Read, typename Write>
Timing timeCopy(Read read, Write write) {
  bool readOK = false;
  double readerCpu = 0;
  const double writerCpuStart = threadCpuSeconds();
  const auto start = Clock::now();
  std::thread reader([&] {
    const double cpuStart = threadCpuSeconds();
    readOK = drain(read);
    readerCpu = threadCpuSeconds() - cpuStart;
  });
  const bool writeOK = fill(write);
  reader.join();
  Timing timing;
  if (!readOK || !writeOK) return timing;
  timing.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  timing.cpuSeconds = readerCpu + threadCpuSeconds() - writerCpuStart;
  return timing;
}

// Reads kTotal bytes through read(buffer, length) (bytes, or negative), on the calling thread.
// kTotal bytes through ours.
Timing measureStream() {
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
    return {};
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
    return {};
  }
  listener.join();
  if (listenStatus != QUIL_OK) {
    (void)qv::sNetDisconnect(&client);
    return {};
  }
  // The connect time-out is in force until switched; partial reads return what has arrived.
  if (qv::sioctlSet(&server, qv::STREAM_IOCTL_READTIMEOUT, kTimeout) != QUIL_OK ||
      qv::sioctlSet(&client, qv::STREAM_IOCTL_WRITETIMEOUT, kTimeout) != QUIL_OK ||
      qv::sioctlSet(&server, qv::STREAM_IOCTL_PARTIALREAD, TRUE_WORD) != QUIL_OK) {
    (void)qv::sNetDisconnect(&client);
    (void)qv::sNetDisconnect(&server);
    return {};
  }

  const Timing timing = timeCopy(
      [&](uint8_t* buffer, int32_t length) -> int64_t { return qv::sread(&server, buffer, length); },
      [&](const uint8_t* data, int32_t length) -> int64_t {
        return qv::swrite(&client, data, length);
      });
  (void)qv::sNetDisconnect(&client);
  (void)qv::sNetDisconnect(&server);
  return timing;
}

// The same copy over plain sockets (TCP_NODELAY on both ends, as our transport sets it).
Timing measurePlain() {
  const int32_t port = freePort(26300);
  const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in address = loopback(port);
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd, 1) != 0) {
    ::close(listenFd);
    return {};
  }
  const int clientFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(clientFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(clientFd);
    ::close(listenFd);
    return {};
  }
  const int serverFd = ::accept(listenFd, nullptr, nullptr);
  ::close(listenFd);
  setsockopt(clientFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  const Timing timing = timeCopy(
      [&](uint8_t* buffer, int32_t length) -> int64_t {
        const ssize_t got = ::recv(serverFd, buffer, static_cast<size_t>(length), 0);
        return got > 0 ? got : -1;
      },
      [&](const uint8_t* data, int32_t length) -> int64_t {
        return ::send(clientFd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
      });
  ::close(clientFd);
  ::close(serverFd);
  return timing;
}

}  // namespace

int main() {
  if (quilInit() != QUIL_OK) {
    std::printf("library start failed\n");
    return 1;
  }
  // Loopback figures swing from run to run: alternate the two, keep each one's best, and the
  // median of the ratios of back-to-back pairs.
  Timing ours, plain;
  std::vector<double> pairRatios;
  bool failed = false;
  for (int round = 0; round < kRounds && !failed; round++) {
    const Timing oursRun = measureStream(), plainRun = measurePlain();
    failed = oursRun.seconds < 0 || plainRun.seconds < 0;
    if (!failed) pairRatios.push_back(plainRun.seconds / oursRun.seconds);
    for (auto [best, run] : {std::pair{&ours, &oursRun}, std::pair{&plain, &plainRun}}) {
      if (best->seconds < 0 || run->seconds < best->seconds) best->seconds = run->seconds;
      if (best->cpuSeconds < 0 || run->cpuSeconds < best->cpuSeconds) {
        best->cpuSeconds = run->cpuSeconds;
      }
    }
  }
  (void)quilEnd();
  const double megabytes = static_cast<double>(kTotal) / 1e6;
  std::printf("1 GiB over loopback, %d KiB chunks, best of %d\n", kChunk / 1024, kRounds);
  if (failed) {
    std::printf("  a run failed\n");
    return 1;
  }
  std::printf("  network stream  %9.1f MB/s  %6.3f CPU s\n", megabytes / ours.seconds,
              ours.cpuSeconds);
  std::printf("  plain send/recv %9.1f MB/s  %6.3f CPU s\n", megabytes / plain.seconds,
              plain.cpuSeconds);
  std::printf("  ratio stream/plain %.2fx (target at least 0.90x), CPU time %.2fx\n",
              plain.seconds / ours.seconds, ours.cpuSeconds / plain.cpuSeconds);
  std::sort(pairRatios.begin(), pairRatios.end());
  std::printf("  median ratio of back-to-back pairs %.2fx\n", pairRatios[pairRatios.size() / 2]);
  return 0;
}
