// Shared by the HTTP layer tests: an HTTP stream over the virtual transport whose peer bytes and
// writes the test controls byte for byte.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/services/services.h"
#include "streams/http.h"
#include "streams/http_internal.h"
#include "tests/streams/net_fixture.h"
#include "tests/streams/stream_test_support.h"

namespace qv::httptest {

struct Channel {
  std::string incoming;  // what the peer sends
  size_t readPos = 0;
  size_t maxRead = 0;  // 0: whatever is asked
  std::vector<std::string> writes;  // one entry per transport write, flushes not recorded
  int32_t shortWrite = -1;  // accept only this many bytes per write when >= 0

  std::string written() const {
    std::string all;
    for (const auto& write : writes) all += write;
    return all;
  }
};

inline int32_t channelRead(void* context, void* buffer, int32_t length, int32_t* bytesRead) {
  auto* channel = static_cast<Channel*>(context);
  size_t count = std::min<size_t>(static_cast<size_t>(length),
                                  channel->incoming.size() - channel->readPos);
  if (channel->maxRead > 0) count = std::min(count, channel->maxRead);
  memcpy(buffer, channel->incoming.data() + channel->readPos, count);
  channel->readPos += count;
  *bytesRead = static_cast<int32_t>(count);
  return QUIL_OK;
}

inline int32_t channelWrite(void* context, const void* data, int32_t length, int32_t* bytesWritten) {
  auto* channel = static_cast<Channel*>(context);
  *bytesWritten = 0;
  if (data == nullptr) return QUIL_OK;  // flush
  const int32_t taken = channel->shortWrite >= 0 ? std::min(channel->shortWrite, length) : length;
  channel->writes.emplace_back(static_cast<const char*>(data), static_cast<size_t>(taken));
  *bytesWritten = taken;
  return QUIL_OK;
}

inline void channelError(void* /*context*/, ErrorInfo* errorInfo) {
  setErrorString(errorInfo, "virtual peer failed", 19);
}

// Until someone listens on the port (a bind that fails), without connecting to it: our server
// would take the probe for its client, and a one-request responder would spend its request.
inline bool waitForListener(int32_t port) {
  for (int i = 0; i < 400; i++) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const bool taken = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
    ::close(probe);
    if (taken) return true;
    usleep(5000);
  }
  return false;
}

// A TCP stream given the HTTP layer, as sNetConnect/sNetListen will for protocol 3.
struct HttpOverTcp {
  Stream stream{};
  test::GuardedBuffer readBuffer{4096}, writeBuffer{4096};
  void attach() {
    stream.buffer = readBuffer.data();
    stream.bufSize = readBuffer.size();
    stream.netStream->writeBuffer = writeBuffer.data();
    stream.netStream->writeBufSize = writeBuffer.size();
    setStreamLayerHTTP(stream.netStream);
  }
  // Server side: waits for one client on 127.0.0.1, then reads one request into buffer.
  int32_t listenAndRead(int32_t port, test::GuardedBuffer* buffer, HttpDataInfo* data,
                        HttpUriInfo* uriInfo = nullptr) {
    const NetConnectInfo info = nettest::serverInfo(port, "127.0.0.1");
    ErrorInfo errorInfo{};
    int32_t status = sNetListen(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo);
    if (status != QUIL_OK) return status;
    attach();
    if (uriInfo != nullptr) {
      status = sioctlSet(&stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_ANY);
      if (status != QUIL_OK) return status;
    }
    status = initHttpInfo(data, buffer->data(), buffer->size(), 0, nullptr, uriInfo);
    return status != QUIL_OK ? status : sread(&stream, data, sizeof(HttpDataInfo));
  }
  // Sends the first length bytes of buffer as an OCSP response.
  int32_t reply(test::GuardedBuffer* buffer, int32_t length) {
    HttpDataInfo data;
    const int32_t status = initHttpInfo(&data, buffer->data(), buffer->size(), length, nullptr, nullptr);
    if (status != QUIL_OK) return status;
    data.contentType = "application/ocsp-response";
    data.contentTypeLen = 25;
    return swrite(&stream, &data, sizeof(data));
  }
  int32_t close() {
    stream.buffer = nullptr;
    stream.bufSize = 0;
    return sNetDisconnect(&stream);
  }
};

class HttpTest : public nettest::NetTest {
 protected:
  // An HTTP stream to name (a URL: host, port and path) over the virtual transport.
  void open(const char* name = "http://ca.example.com/pki", bool isServer = false) {
    NetConnectInfo info;
    initNetConnectInfo(&info, DEFAULT_USER_HANDLE, 5, 5, NET_OPTION_VIRTUAL);
    info.name = name;
    info.nameLength = static_cast<int32_t>(strlen(name));
    info.port = 80;
    setNetConnectVirtual(&info, channelRead, channelWrite, channelError, &channel_);
    ErrorInfo errorInfo{};
    ASSERT_EQ(sNetConnect(&stream_, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
    opened_ = true;
    stream_.buffer = readBuffer_.data();
    stream_.bufSize = readBuffer_.size();
    netStream()->writeBuffer = writeBuffer_.data();
    netStream()->writeBufSize = writeBuffer_.size();
    setStreamLayerHTTP(netStream());
    if (isServer) {
      netStream()->nFlags |= NSTREAM_FLAG_ISSERVER;
      netStream()->nFlagsCheck = ~netStream()->nFlags;
    }
  }
  void TearDown() override {
    if (opened_) {
      stream_.buffer = nullptr;
      stream_.bufSize = 0;
      EXPECT_EQ(sNetDisconnect(&stream_), QUIL_OK);
    }
  }

  NetStreamInfo* netStream() { return stream_.netStream; }
  void setHttpFlags(int32_t flags) {
    netStream()->nhFlags = flags;
    netStream()->nhFlagsCheck = ~flags;
  }
  bool hasNetFlag(int32_t flag) { return (netStream()->nFlags & flag) != 0; }
  std::string errorText() { return nettest::streamErrorText(&stream_); }
  void clearErrorText() { clearErrorString(&netStream()->errorInfo); }

  // One sread of a message into the record; the status (0 for success).
  int32_t readMessage(HttpDataInfo* info) {
    const int32_t status = sread(&stream_, info, sizeof(HttpDataInfo));
    return status < 0 ? status : QUIL_OK;
  }
  int32_t writeMessage(HttpDataInfo* info) {
    const int32_t status = swrite(&stream_, info, sizeof(HttpDataInfo));
    return status < 0 ? status : QUIL_OK;
  }
  void clearStreamError() { sClearError(&stream_); }

  Channel channel_;
  Stream stream_{};
  bool opened_ = false;
  test::GuardedBuffer readBuffer_{4096};
  test::GuardedBuffer writeBuffer_{4096};
  test::GuardedBuffer body_{1024};
};

}  // namespace qv::httptest
