// A peer that stops reading: the push leaves a packet half written, an explicit flush reports the
// time-out with its texts, and once the peer reads again a flush finishes the packet.
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "tests/sessions/session_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

class SessRwPartialWrite : public SessionTest {};

std::string drain(int fd, size_t atMost, int timeoutMs) {
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string data;
  char buffer[4096];
  for (int i = 0; i < 100000 && data.size() < atMost; i++) {
    const size_t want = std::min(sizeof(buffer), atMost - data.size());
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

TEST_F(SessRwPartialWrite, AStalledPeerLeavesAPacketThatALaterFlushCompletes) {
  const int port = freePort();
  const int listener = listenPlain(port);
  ASSERT_GE(listener, 0);
  const int ours = connectPlain(port);
  ASSERT_GE(ours, 0);
  const int small = 4096;
  (void)::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const int peer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(peer, 0);
  (void)::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, ours), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_WRITETIMEOUT, 1), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0);

  // Push until the session takes nothing more: a packet is then half written.
  std::string sent, chunk(16384, '\0');
  int pushed = -1;
  for (int i = 0; i < 200 && pushed != 0; i++) {
    for (size_t j = 0; j < chunk.size(); j++) chunk[j] = static_cast<char>(i + j * 3);
    ASSERT_EQ(quilPushData(session, chunk.data(), static_cast<int>(chunk.size()), &pushed), 0);
    sent += chunk.substr(0, static_cast<size_t>(pushed));
  }
  ASSERT_EQ(pushed, 0);
  const SessionInfo* info = sessionRecord(session);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->partialWrite, TRUE_WORD);

  EXPECT_EQ(quilFlushData(session), QUIL_ERROR_TIMEOUT);
  EXPECT_EQ(getString(session, QUIL_ATTR_GEN_ERRORMESSAGE),
            "Timeout during flush, no data could be written before the timeout of 1 seconds "
            "expired");
  // The peer takes some: a flush now gets part of the packet out (or, with the socket buffers
  // freed, all of it).
  std::string received = drain(peer, 96 * 1024, 500);
  const int second = quilFlushData(session);
  if (second != 0) {
    EXPECT_EQ(second, QUIL_ERROR_TIMEOUT);
    const std::string text = getString(session, QUIL_ATTR_GEN_ERRORMESSAGE);
    EXPECT_TRUE(std::regex_match(text, std::regex("Timeout during flush, (only [1-9][0-9]* bytes "
                                                  "were|no data could be) written before the "
                                                  "timeout of 1 seconds expired")))
        << text;
  }

  // With the peer reading again everything arrives, in order, as whole records.
  std::thread reader([&] { received += drain(peer, 1 << 24, 1500); });
  const int last = quilFlushData(session);
  EXPECT_EQ(last, 0) << getString(session, QUIL_ATTR_GEN_ERRORMESSAGE);
  EXPECT_EQ(info->partialWrite, 0);
  reader.join();
  std::string payload;
  size_t at = 0;
  for (int i = 0; i < 1000 && at + 5 <= received.size(); i++) {
    ASSERT_EQ(received[at], '\x17');
    const size_t length = (static_cast<uint8_t>(received[at + 3]) << 8) |
                          static_cast<uint8_t>(received[at + 4]);
    payload += received.substr(at + 5, length);
    at += 5 + length;
  }
  EXPECT_EQ(at, received.size());
  EXPECT_EQ(payload, sent);
  EXPECT_EQ(quilDestroyObject(session), 0);
  forget(session);
  ::close(peer);
}

}  // namespace
}  // namespace sesstest
