// A pop that got a record's payload looks for more without waiting: a request/answer exchange
// must not pay a pause per pop on top of the network's own time.
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/sessions/session_test_support.h"

namespace sesstest {
namespace {

using Clock = std::chrono::steady_clock;

class SessPerfPop : public SessionTest {};

TEST_F(SessPerfPop, EachPopReturnsAsSoonAsItsRecordIsIn) {
  const int session = create(QUIL_SESSION_SSL_SERVER);
  const int port = freePort();
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 5), 0);
  int fd = -1;
  std::thread client([&] { fd = connectPlain(port); });
  const int activated = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
  client.join();
  ASSERT_EQ(activated, 0);
  ASSERT_GE(fd, 0);

  // One small record per round, as a client's request; 100 rounds take a few milliseconds,
  // a pause of a few milliseconds per pop shows at once.
  const std::string body = "GET / HTTP/1.0\r\n\r\n";
  const std::string record = std::string{'\x17', '\x03', '\x03', '\x00',
                                         static_cast<char>(body.size())} + body;
  char buffer[2048];
  const auto start = Clock::now();
  for (int round = 0; round < 100; round++) {
    ASSERT_EQ(::send(fd, record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
    int popped = 0;
    ASSERT_EQ(quilPopData(session, buffer, sizeof(buffer), &popped), 0) << "round " << round;
    ASSERT_EQ(std::string(buffer, static_cast<size_t>(popped)), body) << "round " << round;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_LT(ms, 250.0);
  ::close(fd);
}

}  // namespace
}  // namespace sesstest
