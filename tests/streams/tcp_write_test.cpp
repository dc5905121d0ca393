// Writes to a peer that stops reading: a transfer larger than the socket buffers still ends at the
// write time-out with the bytes that went out, instead of blocking in send.
#include <unistd.h>

#include <atomic>
#include <vector>

#include "tests/streams/net_fixture.h"

namespace qv::nettest {
namespace {

class TcpWrite : public NetTest {};

TEST_F(TcpWrite, PeerThatStopsReadingEndsAtTheTimeout) {
  constexpr int32_t kLength = 32 * 1024 * 1024;  // far more than loopback buffers hold
  const int32_t port = nextFreePort();
  const int listener = plainListen(port);
  ASSERT_GE(listener, 0);
  NetConnectInfo info = clientInfo("127.0.0.1", port);
  Stream client{};
  ErrorInfo errorInfo{};
  ASSERT_EQ(sNetConnect(&client, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
  int peer = ::accept(listener, nullptr, nullptr);  // and never reads
  ASSERT_GE(peer, 0);
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_WRITETIMEOUT, 1), QUIL_OK);

  std::vector<uint8_t> data(kLength, 0x5A);
  std::atomic<int32_t> writeStatus{1};
  std::thread writer([&] { writeStatus = swrite(&client, data.data(), kLength); });
  for (int i = 0; i < 2000 && writeStatus.load() == 1; i++) usleep(5000);
  const bool finished = writeStatus.load() != 1;
  if (!finished) {
    ::close(peer);  // unread data: a reset, which frees a writer stuck in send
    peer = -1;
  }
  writer.join();
  EXPECT_TRUE(finished) << "the write outlasted its time-out by far";
  EXPECT_EQ(writeStatus.load(), QUIL_ERROR_TIMEOUT);
  const std::string text = streamErrorText(&client);
  EXPECT_EQ(text.rfind("Write timed out with ", 0), 0u) << text;
  EXPECT_NE(text.find(" of 33554432 bytes written"), std::string::npos) << text;
  EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
  if (peer >= 0) ::close(peer);
  ::close(listener);
}

}  // namespace
}  // namespace qv::nettest
