// Listeners sharing one pooled listening socket: a client wakes all of them, one takes it, and the
// others keep waiting for the next client instead of failing and giving up the socket.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sync/sync.h"
#include "tests/streams/net_fixture.h"

namespace qv::nettest {
namespace {

using namespace std::chrono_literals;

class TcpSharedListen : public NetTest {};

// The reference count of the pooled listening socket bound to the port (0: none).
int32_t listenersOn(int32_t port) {
  if (krnlEnterMutex(MUTEX_SOCKETPOOL) != QUIL_OK) return 0;
  const SocketInfo* pool = getSocketPool();
  int32_t refCount = 0;
  for (int32_t i = 0; i < SOCKETPOOL_SIZE && refCount == 0; i++) {
    if (pool[i].netSocket == SOCKET_INVALID || pool[i].addrChecksum == 0) continue;
    sockaddr_in6 address{};
    socklen_t length = sizeof(address);
    if (getsockname(static_cast<int>(pool[i].netSocket), reinterpret_cast<sockaddr*>(&address),
                    &length) == 0 &&
        ntohs(address.sin6_port) == port) {
      refCount = pool[i].refCount;
    }
  }
  krnlExitMutex(MUTEX_SOCKETPOOL);
  return refCount;
}

using ServerList = std::vector<std::unique_ptr<ServerThread>>;

int32_t finishedCount(const ServerList& servers) {
  int32_t count = 0;
  for (const auto& server : servers) count += server->status.load() != 1 ? 1 : 0;
  return count;
}

// Starts listeners on one port; with `settle`, returns once all share the socket and have had
// time to go on into their wait.
ServerList startListeners(int32_t port, int32_t count, bool settle) {
  ServerList servers;
  for (int32_t i = 0; i < count; i++) {
    servers.push_back(std::make_unique<ServerThread>());
    servers.back()->start(port);
  }
  if (settle) {
    for (int32_t i = 0; i < 2000 && listenersOn(port) < count; i++) usleep(1000);
    usleep(20000);
  }
  return servers;
}

// Holds the first two listeners between seeing the client and accepting it until both have seen
// it, so exactly one of them finds the queue empty: the race, every time.
struct AcceptRace {
  std::mutex mutex;
  std::condition_variable changed;
  int32_t clientSeen = 0;
  int32_t waitingAgain = 0;
};
AcceptRace* race = nullptr;

void holdBothAtAccept(AcceptStage stage) noexcept {
  std::unique_lock<std::mutex> lock(race->mutex);
  if (stage == AcceptStage::WAITING_AGAIN) {
    race->waitingAgain++;
  } else if (++race->clientSeen <= 2) {
    race->changed.notify_all();
    race->changed.wait_for(lock, 5s, [] { return race->clientSeen >= 2; });
  }
  race->changed.notify_all();
}

// Installs the hold for one test and takes it away again however the test ends.
struct HoldInstalled {
  explicit HoldInstalled(AcceptRace* state) {
    race = state;
    setAcceptStageHook(holdBothAtAccept);
  }
  ~HoldInstalled() {
    setAcceptStageHook(nullptr);
    race = nullptr;
  }
};

TEST_F(TcpSharedListen, TheListenerThatLosesTheClientWaitsForTheNext) {
  const int32_t port = nextFreePort();
  AcceptRace state;
  const HoldInstalled hold(&state);
  const ServerList servers = startListeners(port, 2, false);  // the hold makes timing moot
  const int clientA = plainConnect("127.0.0.1", port);
  ASSERT_GE(clientA, 0);
  {
    // The loser either goes back to waiting or fails (which signals nothing: hence the slices).
    std::unique_lock<std::mutex> lock(state.mutex);
    for (int32_t i = 0; i < 500 && state.waitingAgain == 0 && finishedCount(servers) < 2; i++) {
      state.changed.wait_for(lock, 10ms);
    }
    EXPECT_EQ(state.clientSeen, 2);
    EXPECT_EQ(state.waitingAgain, 1);
  }
  EXPECT_EQ(listenersOn(port), 2);  // the loser kept its share
  const int clientB = plainConnect("127.0.0.1", port);
  ASSERT_GE(clientB, 0);
  for (const auto& server : servers) {
    server->join();
    EXPECT_EQ(server->status.load(), QUIL_OK) << errorText(server->errorInfo);
    if (server->status.load() == QUIL_OK) {
      EXPECT_EQ(sNetDisconnect(&server->stream), QUIL_OK);
    }
  }
  EXPECT_EQ(listenersOn(port), 0);
  ::close(clientA);
  ::close(clientB);
}

// Without any hold: every client wakes all the waiters still there, and on several cores a few
// of them reach accept after the winner emptied the queue. None may fail.
TEST_F(TcpSharedListen, ManyWaitersOneClientAtATime) {
  constexpr int32_t kListeners = 8;
  constexpr int32_t kRounds = 10;
  int32_t lost = 0;
  std::string firstLoss;
  for (int32_t round = 0; round < kRounds && lost == 0; round++) {
    const int32_t port = nextFreePort();
    const ServerList servers = startListeners(port, kListeners, true);
    EXPECT_EQ(listenersOn(port), kListeners);
    // One client at a time, each once the one before was taken; a stray failure still ends
    // every listener so that all can be joined.
    std::vector<int> clients;
    for (int32_t done = 0, sent = 0; done < kListeners && sent < 2 * kListeners; sent++) {
      const int client = plainConnect("127.0.0.1", port);
      EXPECT_GE(client, 0);
      if (client >= 0) clients.push_back(client);
      for (int32_t i = 0; i < 4000 && finishedCount(servers) == done; i++) usleep(500);
      done = finishedCount(servers);
    }
    EXPECT_EQ(finishedCount(servers), kListeners);
    for (const auto& server : servers) {
      server->join();
      if (server->status.load() == QUIL_OK) {
        EXPECT_EQ(sNetDisconnect(&server->stream), QUIL_OK);
      } else if (lost++ == 0) {
        firstLoss = errorText(server->errorInfo);
      }
    }
    for (const int client : clients) ::close(client);
    EXPECT_EQ(listenersOn(port), 0);
  }
  EXPECT_EQ(lost, 0) << firstLoss;
}

// Shutdown while several wait on one listening socket: every one fails promptly, each gives up
// its share once, and the descriptor is closed by the last.
TEST_F(TcpSharedListen, ShutdownWakesEveryWaiter) {
  constexpr int32_t kListeners = 3;
  const int32_t port = nextFreePort();
  const ServerList servers = startListeners(port, kListeners, true);
  EXPECT_EQ(listenersOn(port), kListeners);
  netSignalShutdown();
  for (int32_t i = 0; i < 4000 && finishedCount(servers) < kListeners; i++) usleep(500);
  EXPECT_EQ(finishedCount(servers), kListeners);
  for (const auto& server : servers) {
    server->join();
    EXPECT_LT(server->status.load(), 0);
  }
  EXPECT_EQ(listenersOn(port), 0);
  const int listener = plainListen(port);  // nothing holds the address any more
  EXPECT_GE(listener, 0);
  ::close(listener);
  netEndTCP();
  EXPECT_EQ(netInitTCP(), QUIL_OK);
}

}  // namespace
}  // namespace qv::nettest
