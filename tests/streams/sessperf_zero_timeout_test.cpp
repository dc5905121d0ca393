// Reads that take only what has already arrived must not sleep: the session read path makes one
// after every record with payload and the HTTP layer one after every refill of its buffer, so a
// fixed pause there is paid on every exchange.
#include <chrono>
#include <string>

#include "tests/streams/net_fixture.h"

namespace qv::nettest {
namespace {

using Clock = std::chrono::steady_clock;

// Well above what 100 immediate reads cost even under the sanitizers, well below 100 pauses of
// a few milliseconds.
constexpr int kRounds = 100;
constexpr double kBudgetMs = 250.0;

class SessPerfZeroTimeout : public NetTest {};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A connected client stream of the given protocol and the plain peer's descriptor.
bool connectPair(int32_t protocol, Stream* stream, int* peer) {
  const int32_t port = nextFreePort();
  const int listener = plainListen(port);
  if (listener < 0) return false;
  const std::string name = protocol == STREAM_PROTOCOL_HTTP
                               ? "http://127.0.0.1:" + std::to_string(port) + "/pki"
                               : std::string("127.0.0.1");
  const NetConnectInfo info = clientInfo(name.c_str(), port);
  ErrorInfo errorInfo{};
  const bool connected = sNetConnect(stream, protocol, &info, &errorInfo) == QUIL_OK;
  *peer = connected ? ::accept(listener, nullptr, nullptr) : -1;
  ::close(listener);
  return connected && *peer >= 0;
}

TEST_F(SessPerfZeroTimeout, EmptySocketAnswersAtOnceAndWaitingDataIsTaken) {
  Stream client{};
  int peer = -1;
  ASSERT_TRUE(connectPair(STREAM_PROTOCOL_TCP, &client, &peer));
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_PARTIALREAD, TRUE_WORD), QUIL_OK);
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_READTIMEOUT, 0), QUIL_OK);
  char buffer[16] = {};

  const auto start = Clock::now();
  for (int i = 0; i < kRounds; i++) {
    ASSERT_EQ(sread(&client, buffer, 5), 0) << "round " << i;
  }
  EXPECT_LT(msSince(start), kBudgetMs);

  // What is already there still comes back whole, and the connection stays usable.
  ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
  int32_t got = 0;
  for (int i = 0; i < 1000 && got == 0; i++) {
    got = sread(&client, buffer, 5);
    if (got == 0) usleep(1000);
  }
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(client.status, QUIL_OK);
  EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
  ::close(peer);
}

TEST_F(SessPerfZeroTimeout, BufferedReadDoesNotPauseAfterItsRefill) {
  Stream client{};
  int peer = -1;
  ASSERT_TRUE(connectPair(STREAM_PROTOCOL_HTTP, &client, &peer));
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_READTIMEOUT, 5), QUIL_OK);
  uint8_t buffer[16] = {};

  // Each refill reads what was asked for, then looks once more for whatever else is waiting:
  // finding nothing there must cost nothing.
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; i++) {
    const char text[] = "0123456789";
    ASSERT_EQ(::send(peer, text, 10, 0), 10);
    int32_t count = 0;
    ASSERT_EQ(bufferedTransportRead(&client, buffer, 10, &count), QUIL_OK) << "round " << i;
    ASSERT_EQ(count, 10);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), text);
  }
  EXPECT_LT(msSince(start), kBudgetMs);
  EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
  ::close(peer);
}

}  // namespace
}  // namespace qv::nettest
