// The socket pool: shared listening sockets, its limits, and shutdown waking blocked readers
// without ever closing a descriptor twice.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "core/sync/sync.h"
#include "tests/streams/net_fixture.h"

namespace qv::nettest {
namespace {

class TcpPool : public NetTest {};

struct Resolved {
  platform::AddressList* list = nullptr;
  explicit Resolved(const char* host, int32_t port) {
    char text[256];
    (void)platform::addressResolve(&list, host, std::to_string(port).c_str(), true, false, text,
                                   256);
  }
  ~Resolved() { platform::addressFree(list); }
};

// A new listening socket for the address, bound and listening (the pool mutex released).
int32_t listenOn(const platform::AddressList* address, SocketHandle* socket) {
  const int32_t status = newListenSocket(socket, address);
  if (status != QUIL_STATUS_SPECIAL) return status;
  const int32_t error = platform::socketBindListen(*socket, address, 5);
  if (error != 0) deleteSocket(*socket);
  krnlExitMutex(MUTEX_SOCKETPOOL);
  return error == 0 ? QUIL_OK : QUIL_ERROR_OPEN;
}

TEST_F(TcpPool, ListenersShareOneSocket) {
  const int32_t port = nextFreePort();
  Resolved address("127.0.0.1", port);
  ASSERT_NE(address.list, nullptr);
  SocketHandle first = SOCKET_INVALID;
  SocketHandle second = SOCKET_INVALID;
  ASSERT_EQ(listenOn(address.list, &first), QUIL_OK);
  ASSERT_EQ(newListenSocket(&second, address.list), QUIL_OK);  // shared, no bind
  EXPECT_EQ(first, second);
  EXPECT_EQ(getSocketRefCount(first), 2);
  deleteSocket(second);
  EXPECT_EQ(getSocketRefCount(first), 1);
  const int client = plainConnect("127.0.0.1", port);  // still listening
  EXPECT_GE(client, 0);
  ::close(client);

  // The 10001st sharer is refused.
  SocketInfo* pool = getSocketPool();
  SocketInfo* entry = nullptr;
  for (int32_t i = 0; i < SOCKETPOOL_SIZE; i++) {
    if (pool[i].netSocket == first) entry = &pool[i];
  }
  ASSERT_NE(entry, nullptr);
  entry->refCount = SOCKETPOOL_MAX_SHARERS;
  EXPECT_EQ(newListenSocket(&second, address.list), QUIL_ERROR_OVERFLOW);
  entry->refCount = 1;
  deleteSocket(first);
  EXPECT_EQ(getSocketRefCount(first), 0);
}

TEST_F(TcpPool, FullPoolRefuses) {
  Resolved address("127.0.0.1", 443);
  ASSERT_NE(address.list, nullptr);
  std::vector<SocketHandle> sockets;
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i <= SOCKETPOOL_SIZE && status == QUIL_OK; i++) {
    SocketHandle socket = SOCKET_INVALID;
    status = newSocket(&socket, address.list, false);
    if (status == QUIL_OK) sockets.push_back(socket);
  }
  EXPECT_EQ(status, QUIL_ERROR_OVERFLOW);
  EXPECT_LE(sockets.size(), static_cast<size_t>(SOCKETPOOL_SIZE));
  // An accepted socket has no room either.
  const int extra = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(addSocket(extra), QUIL_ERROR_OVERFLOW);
  ::close(extra);
  for (const SocketHandle socket : sockets) deleteSocket(socket);
  for (const SocketHandle socket : sockets) EXPECT_FALSE(platform::socketIsOpen(socket) &&
                                                         getSocketRefCount(socket) != 0);
}

TEST_F(TcpPool, ShutdownWakesABlockedReader) {
  const int32_t port = nextFreePort();
  const int listener = plainListen(port);
  ASSERT_GE(listener, 0);
  NetConnectInfo info = clientInfo("127.0.0.1", port, 30);
  Stream client{};
  ErrorInfo errorInfo{};
  ASSERT_EQ(sNetConnect(&client, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_READTIMEOUT, 30), QUIL_OK);
  const int peer = ::accept(listener, nullptr, nullptr);
  const SocketHandle clientSocket = client.netStream->netSocket;

  std::atomic<int32_t> readStatus{1};
  std::thread reader([&] {
    char buffer[16];
    readStatus = sread(&client, buffer, 16);
  });
  usleep(100000);  // let the reader block in its wait
  const auto start = std::chrono::steady_clock::now();
  netSignalShutdown();
  reader.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(readStatus, 0);  // failed, long before its 30-second time-out
  std::printf("  read failed %lld ms after the shutdown signal\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  // The descriptor is still the pool's until its owner lets go: nothing reused it.
  EXPECT_TRUE(platform::socketIsOpen(clientSocket));
  EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
  EXPECT_EQ(getSocketRefCount(clientSocket), 0);
  // A descriptor opened afterwards (likely the same number) is never touched by the pool.
  const int later = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(later, 0);
  netSignalShutdown();
  netEndTCP();
  EXPECT_NE(fcntl(later, F_GETFD), -1);
  EXPECT_EQ(::close(later), 0);  // open until now: nobody closed it behind our back
  EXPECT_EQ(netInitTCP(), QUIL_OK);
  ::close(peer);
  ::close(listener);
}

}  // namespace
}  // namespace qv::nettest

namespace qv::nettest {
namespace {

TEST(TcpReadRate, ExtensionOnlyForAReasonableRate) {
  struct Row {
    int32_t bytes, timeout;
    int64_t msLeft;
    bool extends;
  };
  const Row kRows[] = {
      {5000, 5, 4000, true},    // 1000 bytes per second of time-out, near expiry
      {4995, 5, 4000, false},   // exactly 999 per second: a trickle
      {5000, 5, 5000, false},   // not yet near expiry
      {100, 5, 100, false},     {1000000, 30, 0, true},
  };
  for (const Row& row : kRows) {
    const int32_t extension = readTimerExtension(row.bytes, row.timeout, row.msLeft);
    if (row.extends) {
      EXPECT_GE(extension, 2000);
      EXPECT_LE(extension, 6000);
    } else {
      EXPECT_EQ(extension, 0) << row.bytes;
    }
  }
}

class TcpBlockingRead : public NetTest {};

// A steady peer: a blocking read of several megabytes completes in one call.
TEST_F(TcpBlockingRead, SteadyPeerCompletesALargeRead) {
  const int32_t port = nextFreePort();
  const int listener = plainListen(port);
  ASSERT_GE(listener, 0);
  NetConnectInfo info = clientInfo("127.0.0.1", port, 5);
  Stream client{};
  ErrorInfo errorInfo{};
  ASSERT_EQ(sNetConnect(&client, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
  const int peer = ::accept(listener, nullptr, nullptr);
  constexpr int32_t kSize = 4 * 1024 * 1024;
  std::thread sender([peer] {
    std::vector<uint8_t> chunk(65536, 0x5A);
    for (int32_t sent = 0; sent < kSize; sent += 65536) {
      if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  std::vector<uint8_t> buffer(kSize);
  int32_t count = 0;
  EXPECT_EQ(readSocketFunction(client.netStream, buffer.data(), kSize, &count,
                               TRANSPORT_FLAG_BLOCKING),
            QUIL_OK);
  EXPECT_EQ(count, kSize);
  sender.join();
  EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
  ::close(peer);
  ::close(listener);
}

}  // namespace
}  // namespace qv::nettest
