// Session set-up over loopback: client and server session pairs (create, name and port, activate
// with connect, accept and an empty handshake, destroy) per second, beside plain socket connect,
// accept and close on the same machine; and the cost of adding 1000 user-name and password pairs
// to a server. The sessions run a minimal stream protocol installed through the filler hook.
// Target: at least 0.5x the plain rate. It reports, never asserts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bench/loopback.h"
#include "bench/op_rate.h"
#include "core/services/test_hooks.h"
#include "sessions/session.h"

namespace {

using namespace qv;

constexpr ProtocolInfo kBenchProtocol = {0, 0,     4433, REQATTR_NONE, REQATTR_NONE, 3, 1, 3, 0,
                                         0, 16896, 5,    16384};

void benchShutdown(SessionInfo*) noexcept {}
int32_t benchHandshake(SessionInfo*) noexcept { return QUIL_OK; }
int32_t benchGetAttribute(SessionInfo*, void*, int32_t) noexcept { return QUIL_ERROR_NOTFOUND; }
int32_t benchSetAttribute(SessionInfo*, const void*, int32_t) noexcept { return QUIL_OK; }
int32_t benchRead(SessionInfo*, int32_t* readState) noexcept {
  *readState = READSTATE_NONE;
  return 0;
}
int32_t benchPrepare(SessionInfo* sessionInfo) noexcept { return sessionInfo->sendBufPos; }

int32_t fillBench(SessionInfo* sessionInfo) noexcept {
  sessionInfo->protocolInfo.set(&kBenchProtocol);
  sessionInfo->shutdownFunction = makeCheckedWord(&benchShutdown);
  sessionInfo->transactFunction = makeCheckedWord(&benchHandshake);
  sessionInfo->getAttributeFunction = makeCheckedWord(&benchGetAttribute);
  sessionInfo->setAttributeFunction = makeCheckedWord(&benchSetAttribute);
  sessionInfo->readHeaderFunction = makeCheckedWord(&benchRead);
  sessionInfo->processBodyFunction = makeCheckedWord(&benchRead);
  sessionInfo->preparePacketFunction = makeCheckedWord(&benchPrepare);
  return QUIL_OK;
}

// A server on its own thread, one accepted connection per round; the client side waits for it to
// listen before connecting.
class ServerLoop {
 public:
  template <typename Round>
  explicit ServerLoop(Round round) : thread_([this, round] { run(round); }) {}
  ~ServerLoop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      pending_++;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Starts one server round; returns once it is about to listen.
  void begin() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      pending_++;
    }
    wake_.notify_all();
  }
  bool finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return completed_ == rounds_; });
    return ok_;
  }

 private:
  template <typename Round>
  void run(Round round) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return pending_ > 0; });
        pending_--;
        if (stop_) return;
        rounds_++;
      }
      const bool ok = round();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ok_ = ok_ && ok;
        completed_++;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  int pending_ = 0, rounds_ = 0, completed_ = 0;
  bool stop_ = false, ok_ = true;
  std::thread thread_;
};

// Until the server listens, probing by bind every 100 us so the probe's grain doesn't set the
// rate (connecting would hand the probe to the server as its client).
bool listening(int32_t port) {
  for (int i = 0; i < 50000; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = benchnet::loopback(port);
    const bool taken =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0;
    ::close(fd);
    if (taken) return true;
    usleep(100);
  }
  return false;
}

double sessionPairRate(int32_t port) {
  ServerLoop server([port] {
    int session = -1;
    if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL_SERVER) != 0) return false;
    const bool ok = quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port) == 0 &&
                    quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) == 0;
    return quilDestroyObject(session) == 0 && ok;
  });
  return benchrate::perSecond([&] {
    server.begin();
    if (!listening(port)) return false;
    int session = -1;
    if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL) != 0) return false;
    const bool ok =
        quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9) == 0 &&
        quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port) == 0 &&
        quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) == 0;
    return quilDestroyObject(session) == 0 && ok && server.finish();
  });
}

double plainPairRate(int32_t port) {
  ServerLoop server([port] {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = benchnet::loopback(port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1) != 0) {
      ::close(listener);
      return false;
    }
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  });
  return benchrate::perSecond([&] {
    server.begin();
    if (!listening(port)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = benchnet::loopback(port);
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok && server.finish();
  });
}

// Milliseconds to add 1000 user-name and password pairs to a server session.
double userPairMilliseconds() {
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL_SERVER) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < 1000 && ok; i++) {
    const std::string name = "user" + std::to_string(i);
    const std::string password = "password" + std::to_string(i);
    ok = quilSetAttributeString(session, QUIL_ATTR_SESS_USERNAME, name.data(),
                                static_cast<int>(name.size())) == 0 &&
         quilSetAttributeString(session, QUIL_ATTR_SESS_PASSWORD, password.data(),
                                static_cast<int>(password.size())) == 0;
  }
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  (void)quilDestroyObject(session);
  return ok ? elapsed : -1;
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
    std::printf("session_setup: the library did not start\n");
    return 1;
  }
  const int32_t port = benchnet::freePort(23000);
  const double plain = plainPairRate(port);
  const double sessions = sessionPairRate(port);
  std::printf(
      "loopback set-up, pairs/s:  sessions %9.0f   plain sockets %9.0f   ratio %.2f "
      "(target >= 0.50)\n",
      sessions, plain, plain > 0 ? sessions / plain : 0.0);
  std::printf("1000 user-name and password pairs on a server: %.1f ms\n", userPairMilliseconds());
  (void)quilEnd();
  return 0;
}
