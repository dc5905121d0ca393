// Session data throughput over loopback: 1 GiB pushed through a client session and popped from a
// server session of a minimal stream protocol (5-byte headers, 16 KiB packets) in 64 KiB chunks,
// beside plain send/recv of the same chunks; and session-cache adds and lookups per second from
// 1 and from 8 threads. Set-up and close stay outside the timing. Target: at least 0.85x the
// plain copy. It reports, never asserts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "core/services/test_hooks.h"
#include "sessions/session.h"
#include "sessions/session_cache.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr int32_t kChunk = 64 * 1024;
constexpr int64_t kTotal = int64_t{1} << 30;
constexpr int32_t kHeader = 5;
constexpr int32_t kPacket = 16384;

constexpr ProtocolInfo kBenchProtocol = {0, 0, 4433, REQATTR_NONE, REQATTR_NONE, 3, 1, 3, 0, 0,
                                         kPacket + 512, kHeader, kPacket};

void benchShutdown(SessionInfo*) noexcept {}
int32_t benchHandshake(SessionInfo*) noexcept { return QUIL_OK; }
int32_t benchGetAttribute(SessionInfo*, void*, int32_t) noexcept { return QUIL_ERROR_NOTFOUND; }
int32_t benchSetAttribute(SessionInfo*, const void*, int32_t) noexcept { return QUIL_OK; }

int32_t benchReadHeader(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  *readState = READSTATE_NONE;
  uint8_t* header = sessionInfo->receiveBuffer + sessionInfo->receiveBufEnd;
  const int32_t status = readFixedHeader(sessionInfo, header, kHeader);
  if (status == QUIL_STATUS_SPECIAL) return 0;
  if (status < 0) return status;
  const int32_t length = (header[3] << 8) | header[4];
  if (length < 1 || length > sessionInfo->maxPacketSize) {
    *readState = READSTATE_FATAL;
    return QUIL_ERROR_BADDATA;
  }
  sessionInfo->pendingPacketLength = sessionInfo->pendingPacketRemaining = length;
  *readState = READSTATE_NOOP;
  return QUIL_STATUS_SPECIAL;
}

int32_t benchProcessBody(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  *readState = READSTATE_NONE;
  return sessionInfo->pendingPacketLength;
}

int32_t benchPrepare(SessionInfo* sessionInfo) noexcept {
  const int32_t length = sessionInfo->sendBufPos - sessionInfo->sendBufStartOfs;
  uint8_t* header = sessionInfo->sendBuffer + sessionInfo->sendBufStartOfs - kHeader;
  header[0] = 0x17;
  header[1] = header[2] = 3;
  header[3] = static_cast<uint8_t>(length >> 8);
  header[4] = static_cast<uint8_t>(length);
  return sessionInfo->sendBufPos;
}

int32_t fillBench(SessionInfo* sessionInfo) noexcept {
  sessionInfo->protocolInfo.set(&kBenchProtocol);
  sessionInfo->shutdownFunction = makeCheckedWord(&benchShutdown);
  sessionInfo->transactFunction = makeCheckedWord(&benchHandshake);
  sessionInfo->getAttributeFunction = makeCheckedWord(&benchGetAttribute);
  sessionInfo->setAttributeFunction = makeCheckedWord(&benchSetAttribute);
  sessionInfo->readHeaderFunction = makeCheckedWord(&benchReadHeader);
  sessionInfo->processBodyFunction = makeCheckedWord(&benchProcessBody);
  sessionInfo->preparePacketFunction = makeCheckedWord(&benchPrepare);
  return QUIL_OK;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for the copy through a session pair, or a negative value on failure.
double sessionCopy(int32_t port) {
  std::atomic<int> serverState{0};  // 1 created and activating, 2 open, -1 failed
  std::atomic<bool> go{false};
  double popSeconds = -1;
  std::thread server([&] {
    int session = -1;
    if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL_SERVER) != 0) {
      serverState = -1;
      return;
    }
    serverState = 1;
    if (quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port) != 0 ||
        quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 30) != 0 ||
        quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) != 0) {
      serverState = -1;
      (void)quilDestroyObject(session);
      return;
    }
    serverState = 2;
    std::vector<uint8_t> buffer(kChunk);
    while (!go) std::this_thread::yield();
    const auto start = Clock::now();
    int64_t received = 0;
    for (int64_t calls = 0; received < kTotal && calls < kTotal; calls++) {
      int copied = 0;
      if (quilPopData(session, buffer.data(), kChunk, &copied) != 0) break;
      received += copied;
    }
    if (received == kTotal) popSeconds = seconds(start);
    (void)quilDestroyObject(session);
  });
  while (serverState == 0) std::this_thread::yield();
  bool ok = serverState > 0 && benchnet::listenerUp(port);
  int session = -1;
  ok = ok && quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL) == 0;
  ok = ok && quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9) == 0 &&
       quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port) == 0 &&
       quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) == 0;
  while (ok && serverState == 1) std::this_thread::yield();
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  go = true;
  for (int64_t sent = 0; ok && sent < kTotal;) {
    int copied = 0;
    ok = quilPushData(session, chunk.data(), kChunk, &copied) == 0;
    sent += copied;
  }
  ok = ok && quilFlushData(session) == 0;
  server.join();
  if (session != -1) (void)quilDestroyObject(session);
  return ok ? popSeconds : -1;
}

double plainCopy(int32_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in address = benchnet::loopback(port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0) {
    ::close(listener);
    return -1;
  }
  double recvSeconds = -1;
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> buffer(kChunk);
    const auto start = Clock::now();
    int64_t received = 0;
    while (received < kTotal) {
      const ssize_t got = ::recv(fd, buffer.data(), kChunk, 0);
      if (got <= 0) break;
      received += got;
    }
    if (received == kTotal) recvSeconds = seconds(start);
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  for (int64_t sent = 0; ok && sent < kTotal;) {
    const ssize_t put = ::send(fd, chunk.data(), kChunk, 0);
    ok = put > 0;
    sent += put;
  }
  server.join();
  ::close(fd);
  ::close(listener);
  return ok ? recvSeconds : -1;
}

// Cache operations (an add and a lookup of its key) per second over all threads.
double cacheRate(int threads) {
  void* storage = getScoreboardInfoStorage();
  std::atomic<int64_t> operations{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      uint8_t key[16] = {}, data[48] = {};
      int64_t done = 0;
      for (uint32_t i = 0; !stop; i++) {
        memcpy(key, &t, sizeof(t));
        memcpy(key + 4, &i, sizeof(i));
        ScoreboardLookupResult value{};
        value.data = data;
        value.dataSize = sizeof(data);
        (void)addScoreboardEntry(storage, key, sizeof(key), &value);
        ScoreboardLookupResult found{};
        (void)lookupScoreboardEntry(storage, SCOREBOARD_LOOKUP_KEY_NOALT, key, sizeof(key),
                                    &found);
        done += 2;
      }
      operations += done;
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  return static_cast<double>(operations) / seconds(start);
}

}  // namespace

namespace qv::testhooks {

SessionFillerHook sessionFillerHook(int32_t sessionType) noexcept {
  return (sessionType == QUIL_SESSION_SSL || sessionType == QUIL_SESSION_SSL_SERVER) ? fillBench
                                                                                     : nullptr;
}

}  // namespace qv::testhooks

int main() {
  if (quilInit() != 0) {
    std::printf("session_io: the library did not start\n");
    return 1;
  }
  const double plain = plainCopy(benchnet::freePort(23400));
  const double session = sessionCopy(benchnet::freePort(23600));
  const double mb = static_cast<double>(kTotal) / 1e6;
  const double plainRate = plain > 0 ? mb / plain : 0, sessionRate = session > 0 ? mb / session : 0;
  std::printf(
      "1 GiB over loopback in 64 KiB chunks, MB/s:  sessions %8.0f   plain send/recv %8.0f   "
      "ratio %.2f (target >= 0.85)\n",
      sessionRate, plainRate, plainRate > 0 ? sessionRate / plainRate : 0.0);
  std::printf("session cache, add + lookup operations/s:  1 thread %10.0f   8 threads %10.0f\n",
              cacheRate(1), cacheRate(8));
  (void)quilEnd();
  return 0;
}
