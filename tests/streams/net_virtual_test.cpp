// The virtual transport (a caller's callbacks) and the buffered transport I/O above it.
#include <string>
#include <vector>

#include "core/services/services.h"
#include "tests/streams/net_fixture.h"
#include "tests/streams/stream_test_support.h"

namespace qv::nettest {
namespace {

// The far end of the tunnel, held in memory. The callbacks reach it through their context pointer,
// so a test can preset what reads deliver and inspect what was written.
struct Channel {
  std::string incoming;          // what reads deliver
  size_t readPos = 0;
  // Counted before the failure check, so failed and empty reads are included.
  int32_t readCalls = 0;
  std::vector<std::string> writes;  // one entry per write call; "<flush>" for a flush
  bool failReads = false;
};

// Delivers the smaller of the requested length and what is left. Once everything has been read it
// reports 0 bytes with QUIL_OK, which stands for "nothing there now" rather than an error.
int32_t channelRead(void* context, void* buffer, int32_t length, int32_t* bytesRead) {
  auto* channel = static_cast<Channel*>(context);
  channel->readCalls++;
  if (channel->failReads) return QUIL_ERROR_READ;
  const size_t count = std::min<size_t>(static_cast<size_t>(length),
                                        channel->incoming.size() - channel->readPos);
  memcpy(buffer, channel->incoming.data() + channel->readPos, count);
  channel->readPos += count;
  *bytesRead = static_cast<int32_t>(count);
  return QUIL_OK;
}

// Takes all bytes at once, so partial writes don't occur in these tests. A null pointer is the
// flush signal and must be caught before the string is built from it.
int32_t channelWrite(void* context, const void* data, int32_t length, int32_t* bytesWritten) {
  auto* channel = static_cast<Channel*>(context);
  channel->writes.push_back(data == nullptr ? "<flush>"
                                            : std::string(static_cast<const char*>(data),
                                                          static_cast<size_t>(length)));
  *bytesWritten = length;
  return QUIL_OK;
}

// Supplies the text for a failure that a callback reported only as a status. 20 is the length of
// the text without its terminator.
void channelError(void* /*context*/, ErrorInfo* errorInfo) {
  setErrorString(errorInfo, "the tunnel went away", 20);
}

// Each test gets a stream already connected over the callbacks, and the disconnect must succeed
// even after a test that made reads fail.
class NetVirtual : public NetTest {
 protected:
  void SetUp() override {
    NetConnectInfo info;
    initNetConnectInfo(&info, DEFAULT_USER_HANDLE, 5, 5, NET_OPTION_VIRTUAL);
    info.name = "tunnel.example";
    info.nameLength = 14;
    info.port = 443;
    setNetConnectVirtual(&info, channelRead, channelWrite, channelError, &channel_);
    ErrorInfo errorInfo{};
    ASSERT_EQ(sNetConnect(&stream_, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
  }
  void TearDown() override { EXPECT_EQ(sNetDisconnect(&stream_), QUIL_OK); }

  // Gives the stream the read-ahead and write-behind buffers the HTTP layer would have.
  void attachBuffers() {
    // The stream only borrows these buffers. They are fixture members, so they are still there
    // when TearDown disconnects.
    stream_.buffer = readBuffer_.data();
    stream_.bufSize = readBuffer_.size();
    stream_.netStream->writeBuffer = writeBuffer_.data();
    stream_.netStream->writeBufSize = writeBuffer_.size();
  }

  // Its address is given to the connect, so it has to stay valid until the disconnect; as a member
  // it does.
  Channel channel_;
  Stream stream_{};
  test::GuardedBuffer readBuffer_{4096};
  test::GuardedBuffer writeBuffer_{4096};
};

TEST_F(NetVirtual, ReadsAndWritesThroughTheCallbacks) {
  channel_.incoming = "response";
  char buffer[16] = {};
  EXPECT_EQ(sread(&stream_, buffer, 8), 8);
  EXPECT_EQ(std::string(buffer, 8), "response");
  EXPECT_EQ(swrite(&stream_, "request", 7), 7);
  ASSERT_EQ(channel_.writes.size(), 1u);
  EXPECT_EQ(channel_.writes[0], "request");
  EXPECT_EQ(std::string(stream_.netStream->host, 14), "tunnel.example");
}

TEST_F(NetVirtual, NonBlockingReadNeverCallsTheCaller) {
  uint8_t buffer[4];
  // Starts at 5 so that the 0 expected below must have been written by the call.
  int32_t count = 5;
  EXPECT_EQ(callTransportRead(stream_.netStream, buffer, 4, &count, TRANSPORT_FLAG_NONBLOCKING),
            QUIL_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(channel_.readCalls, 0);
  // A flag value of 1 is refused for a read instead of being ignored.
  EXPECT_EQ(callTransportRead(stream_.netStream, buffer, 4, &count, 1), QUIL_ERROR_INTERNAL);
}

// The callback's status comes back unchanged from sread, and the text from channelError ends up on
// the stream.
TEST_F(NetVirtual, FailingCallbackLeavesItsText) {
  channel_.failReads = true;
  char buffer[4];
  EXPECT_EQ(sread(&stream_, buffer, 4), QUIL_ERROR_READ);
  EXPECT_EQ(streamErrorText(&stream_), "the tunnel went away");
}

// The flush is a second call with a null pointer after the data. The reported count stays at the 4
// bytes of the body.
TEST_F(NetVirtual, FlushWritesAgainWithNoData) {
  int32_t count = 0;
  EXPECT_EQ(callTransportWrite(stream_.netStream, reinterpret_cast<const uint8_t*>("body"), 4,
                               &count, TRANSPORT_FLAG_FLUSH),
            QUIL_OK);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(channel_.writes.size(), 2u);
  EXPECT_EQ(channel_.writes[0], "body");
  EXPECT_EQ(channel_.writes[1], "<flush>");
}

TEST_F(NetVirtual, BufferedReadKeepsOrder) {
  attachBuffers();
  memcpy(stream_.buffer, "012", 3);
  // Marks three bytes as already read ahead. The request for 10 takes these first and needs 7
  // more, "3456789", from the channel, which leaves "xyz" over.
  stream_.bufEnd = 3;
  channel_.incoming = "3456789xyz";
  uint8_t buffer[10] = {};
  int32_t count = 0;
  ASSERT_EQ(bufferedTransportRead(&stream_, buffer, 10, &count), QUIL_OK);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");
  // What came along stays buffered for the next read, served byte by byte.
  ASSERT_EQ(bufferedTransportRead(&stream_, buffer, 1, &count), QUIL_OK);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(stream_.status, QUIL_OK);
}

TEST_F(NetVirtual, HeaderAndSmallBodyLeaveInOneWrite) {
  attachBuffers();
  int32_t count = 0;
  const std::string header = "POST /pki HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  ASSERT_EQ(bufferedTransportWrite(&stream_, reinterpret_cast<const uint8_t*>(header.data()),
                                   static_cast<int32_t>(header.size()), &count, false),
            QUIL_OK);
  EXPECT_EQ(count, static_cast<int32_t>(header.size()));
  // Without the flush argument the header only sits in the write buffer; the body and its flush
  // then push both out together.
  EXPECT_TRUE(channel_.writes.empty());
  ASSERT_EQ(bufferedTransportWrite(&stream_, reinterpret_cast<const uint8_t*>("body"), 4, &count,
                                   true),
            QUIL_OK);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(channel_.writes.size(), 2u);  // one transport write, then its flush
  EXPECT_EQ(channel_.writes[0], header + "body");
  // The buffer must be empty again, or the header would go out a second time with the next
  // request.
  EXPECT_EQ(stream_.netStream->writeBufEnd, 0);
  // A body larger than the buffer goes out behind the pending bytes.
  const std::string big(5000, 'b');
  channel_.writes.clear();
  ASSERT_EQ(bufferedTransportWrite(&stream_, reinterpret_cast<const uint8_t*>("hdr"), 3, &count,
                                   false),
            QUIL_OK);
  ASSERT_EQ(bufferedTransportWrite(&stream_, reinterpret_cast<const uint8_t*>(big.data()), 5000,
                                   &count, true),
            QUIL_OK);
  EXPECT_EQ(count, 5000);
  // 3 + 5000 bytes can't fit into 4096, so more than one write is allowed. Only the joined bytes
  // and their order are checked, with the flush entries left out.
  std::string sent;
  for (const std::string& write : channel_.writes) {
    if (write != "<flush>") sent += write;
  }
  EXPECT_EQ(sent, "hdr" + big);
}

}  // namespace
}  // namespace qv::nettest
