// Loopback pairs: our server and client streams, and a plain peer the test controls byte by byte.
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>

#include "core/services/services.h"
#include "tests/streams/net_fixture.h"
#include "tests/streams/net_namespace.h"

namespace qv::nettest {
namespace {

class NetLoopback : public NetTest {};

int32_t getInt(Stream* stream, int32_t code, int32_t* value) {
  return sioctlGet(stream, code, value, 4);
}

// A client stream to a plain peer on 127.0.0.1; *peer := the accepted descriptor.
int32_t connectToPlainPeer(Stream* stream, int32_t* peer, int32_t timeout = 5) {
  const int32_t port = nextFreePort();
  const int listener = plainListen(port);
  if (listener < 0) return QUIL_ERROR_OPEN;
  const NetConnectInfo info = clientInfo("127.0.0.1", port, timeout);
  ErrorInfo errorInfo{};
  const int32_t status = sNetConnect(stream, STREAM_PROTOCOL_TCP, &info, &errorInfo);
  *peer = status == QUIL_OK ? ::accept(listener, nullptr, nullptr) : -1;
  ::close(listener);
  if (status == QUIL_OK) {
    // The connect time-out is in force until the caller switches: use the read time-out now.
    EXPECT_EQ(sioctlSet(stream, STREAM_IOCTL_READTIMEOUT, timeout), QUIL_OK);
  }
  return status;
}

TEST_F(NetLoopback, ListenAnswersBothFamiliesWithPeerDetails) {
  switch (enterNetworkNamespace("NetLoopback.ListenAnswersBothFamiliesWithPeerDetails")) {
    case Namespace::kUnavailable:
      GTEST_SKIP() << "needs a network namespace (root and unshare)";
    case Namespace::kRanChild:
      return;
    case Namespace::kInside:
      break;
  }
  std::vector<const char*> clients = {"127.0.0.1"};
  if (hostHasIPv6()) clients.push_back("::1");
  for (const char* clientHost : clients) {
    SCOPED_TRACE(clientHost);
    const int32_t port = nextFreePort();
    ServerThread server;
    server.start(port);
    Stream client{};
    const NetConnectInfo info = clientInfo(clientHost, port);
    ErrorInfo errorInfo{};
    const int32_t status = sNetConnect(&client, STREAM_PROTOCOL_TCP, &info, &errorInfo);
    if (status != QUIL_OK) {
      const int unblock = plainConnect("127.0.0.1", port);  // let the server thread finish
      server.join();
      ::close(unblock);
      FAIL() << status << " " << errorText(errorInfo);
    }
    server.join();
    ASSERT_EQ(server.status, QUIL_OK) << errorText(server.errorInfo);

    char address[64] = {};
    int32_t length = 0;
    int32_t peerPort = 0;
    ASSERT_EQ(getInt(&server.stream, STREAM_IOCTL_PEERADDRESSLEN, &length), QUIL_OK);
    ASSERT_EQ(sioctlGet(&server.stream, STREAM_IOCTL_PEERADDRESS, address, 64), QUIL_OK);
    const std::string peer(address, static_cast<size_t>(length));
    const std::string expected = std::string(clientHost);
    EXPECT_EQ(peer.substr(peer.size() - expected.size()), expected) << peer;
    EXPECT_EQ(sioctlGet(&server.stream, STREAM_IOCTL_PEERADDRESS, address, 2), QUIL_ERROR_OVERFLOW);
    EXPECT_EQ(getInt(&server.stream, STREAM_IOCTL_PEERPORT, &peerPort), QUIL_OK);
    EXPECT_GT(peerPort, 0);
    EXPECT_EQ(server.stream.status, QUIL_OK);

    // The client knows no peer address: refused, not latched.
    EXPECT_EQ(sioctlGet(&client, STREAM_IOCTL_PEERADDRESS, address, 64), QUIL_ERROR_NOTFOUND);
    EXPECT_EQ(getInt(&client, STREAM_IOCTL_PEERPORT, &peerPort), QUIL_ERROR_NOTFOUND);
    EXPECT_EQ(client.status, QUIL_OK);

    EXPECT_TRUE(noDelaySet(client.netStream->netSocket));
    EXPECT_TRUE(noDelaySet(server.stream.netStream->netSocket));

    // Data both ways.
    EXPECT_EQ(swrite(&client, "hello", 5), 5);
    char buffer[8] = {};
    EXPECT_EQ(sread(&server.stream, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // A half close: the server sees the end, and the connection state turns FALSE.
    int32_t connected = 0;
    EXPECT_EQ(getInt(&server.stream, STREAM_IOCTL_CONNSTATE, &connected), QUIL_OK);
    EXPECT_EQ(connected, TRUE_WORD);
    ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_CLOSESENDCHANNEL, TRUE_WORD), QUIL_OK);
    EXPECT_EQ(sread(&server.stream, buffer, 1), QUIL_ERROR_READ);
    EXPECT_NE(streamErrorText(&server.stream).find("closed the connection (recv() == 0)"),
              std::string::npos);
    // The read latched its error in the stream, so ask the record directly.
    EXPECT_TRUE(hasNetFlag(server.stream.netStream, NSTREAM_FLAG_CONNCLOSED));
    // The client can still be written to by the server after its own half close.
    EXPECT_EQ(sNetDisconnect(&server.stream), QUIL_OK);
    EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
  }
}

TEST_F(NetLoopback, ConnStateTurnsFalseAfterPeerClose) {
  Stream client{};
  int32_t peer = -1;
  ASSERT_EQ(connectToPlainPeer(&client, &peer), QUIL_OK);
  ::close(peer);
  char buffer[4];
  EXPECT_EQ(sread(&client, buffer, 4), QUIL_ERROR_READ);
  client.status = 0;  // look at the record's own state, past the latched read error
  int32_t connected = 0;
  EXPECT_EQ(getInt(&client, STREAM_IOCTL_CONNSTATE, &connected), QUIL_OK);
  EXPECT_EQ(connected, FALSE_WORD);
  EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
}

TEST_F(NetLoopback, ShortReadsAndTimeouts) {
  Stream client{};
  int32_t peer = -1;
  ASSERT_EQ(connectToPlainPeer(&client, &peer, 1), QUIL_OK);
  char buffer[8] = {};

  // Three of five bytes, then nothing: a time-out with the count, not latched.
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  EXPECT_EQ(sread(&client, buffer, 5), QUIL_ERROR_TIMEOUT);
  EXPECT_EQ(streamErrorText(&client), "Read timed out with 3 of 5 bytes read");
  EXPECT_EQ(client.status, QUIL_OK);

  // With partial reads the same is a count.
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_PARTIALREAD, TRUE_WORD), QUIL_OK);
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  EXPECT_EQ(sread(&client, buffer, 5), 3);

  // Time-out 0: nothing waiting is 0 bytes, no error.
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_READTIMEOUT, 0), QUIL_OK);
  EXPECT_EQ(sread(&client, buffer, 5), 0);
  int32_t timeout = -1;
  EXPECT_EQ(getInt(&client, STREAM_IOCTL_READTIMEOUT, &timeout), QUIL_OK);
  EXPECT_EQ(timeout, 0);

  // Time-out 1 on a connection that has had data: the select text, singular.
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_READTIMEOUT, 1), QUIL_OK);
  EXPECT_EQ(sread(&client, buffer, 5), QUIL_ERROR_TIMEOUT);
  EXPECT_EQ(streamErrorText(&client), "Timeout on read (select()) after 1 second");

  // A peer close is a read error with the recv() == 0 text.
  ::close(peer);
  EXPECT_EQ(sread(&client, buffer, 5), QUIL_ERROR_READ);
  EXPECT_EQ(streamErrorText(&client),
            "No data was read because the remote system closed the connection (recv() == 0)");
  EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
}

TEST_F(NetLoopback, ControlCodeRules) {
  Stream client{};
  int32_t peer = -1;
  ASSERT_EQ(connectToPlainPeer(&client, &peer, 5), QUIL_OK);
  struct Row {
    int32_t code;
    int32_t value;
    int32_t status;
  };
  // Each refusal latches, so each row gets a fresh error state.
  const Row kRows[] = {
      {STREAM_IOCTL_PARTIALWRITE, TRUE_WORD, QUIL_OK},
      {STREAM_IOCTL_PARTIALWRITE, 7, QUIL_ERROR_INTERNAL},
      {STREAM_IOCTL_READTIMEOUT, 301, QUIL_ERROR_INTERNAL},
      {STREAM_IOCTL_WRITETIMEOUT, 300, QUIL_OK},
      {STREAM_IOCTL_USEREADTIMEOUT, TRUE_WORD, QUIL_OK},
      {STREAM_IOCTL_IOBUFFER, 0, QUIL_ERROR_INTERNAL},
      {STREAM_IOCTL_LASTMESSAGE, TRUE_WORD, QUIL_ERROR_INTERNAL},  // HTTP streams only
      {STREAM_IOCTL_HTTPREQTYPE, 1, QUIL_ERROR_INTERNAL},
      {STREAM_IOCTL_CLOSESENDCHANNEL, FALSE_WORD, QUIL_ERROR_INTERNAL},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.code);
    client.status = 0;
    EXPECT_EQ(sioctlSet(&client, row.code, row.value), row.status);
  }
  client.status = 0;
  int32_t timeout = 0;
  EXPECT_EQ(getInt(&client, STREAM_IOCTL_READTIMEOUT, &timeout), QUIL_OK);
  EXPECT_EQ(timeout, 5);  // the saved read time-out
  int32_t serverType = -1;
  EXPECT_EQ(getInt(&client, STREAM_IOCTL_HTTPSERVERTYPE, &serverType), QUIL_OK);
  EXPECT_EQ(serverType, 0);
  // Time-out 0 can't be swapped for the saved one.
  ASSERT_EQ(sioctlSet(&client, STREAM_IOCTL_READTIMEOUT, 0), QUIL_OK);
  EXPECT_EQ(sioctlSet(&client, STREAM_IOCTL_USEREADTIMEOUT, TRUE_WORD), QUIL_ERROR_INTERNAL);
  client.status = 0;
  ErrorInfo custom{};
  setErrorString(&custom, "copied in from elsewhere", 24);
  EXPECT_EQ(sioctlSetString(&client, STREAM_IOCTL_ERRORINFO, &custom, sizeof(custom)), QUIL_OK);
  EXPECT_EQ(streamErrorText(&client), "copied in from elsewhere");
  ::close(peer);
  EXPECT_EQ(sNetDisconnect(&client), QUIL_OK);
}

TEST_F(NetLoopback, ConnectFailures) {
  // A closed port: refused, with the ping finding appended where ICMP is available.
  const int32_t port = nextFreePort();
  Stream stream{};
  NetConnectInfo info = clientInfo("127.0.0.1", port);
  ErrorInfo errorInfo{};
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_ERROR_PERMISSION);
  const std::string refused = errorText(errorInfo);
  EXPECT_EQ(refused.rfind("WSAECONNREFUSED: The attempt to connect was rejected", 0), 0u);
  if (geteuid() == 0) {
    EXPECT_NE(refused.find(", however an ICMP ping to the host succeeded"), std::string::npos)
        << refused;
  }
  EXPECT_EQ(stream.type, STREAM_TYPE_NONE);

  // An unresolvable name: the resolver's own text.
  info = clientInfo("nonexistent.invalid", 443);
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_ERROR_OPEN);
  const std::string resolverText = errorText(errorInfo);
  EXPECT_FALSE(resolverText.empty());
  NetStreamInfo record;
  initNetStreamInfo(&record);
  platform::AddressList* list = nullptr;
  EXPECT_EQ(getAddressInfo(&record, &list, "nonexistent.invalid", 19, 443, false, false),
            QUIL_ERROR_OPEN);
  EXPECT_EQ(record.persistentStatus, QUIL_ERROR_OPEN);  // latched
  EXPECT_EQ(std::string(record.errorInfo.errorString), resolverText);

  // A service name: refused before any lookup, not latched.
  info = clientInfo("_ldap._tcp.example", 389);
  EXPECT_EQ(sNetConnect(&stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(errorText(errorInfo), "DNS SRV services not available");
  initNetStreamInfo(&record);
  EXPECT_EQ(getAddressInfo(&record, &list, "_ldap._tcp.example", 18, 389, false, false),
            QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(record.persistentStatus, 0);
  // Ports the resolver doesn't take.
  EXPECT_EQ(getAddressInfo(&record, &list, "127.0.0.1", 9, 49151, false, false),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getAddressInfo(&record, &list, nullptr, 0, 443, false, false), QUIL_ERROR_INTERNAL);
}

TEST_F(NetLoopback, UnknownPeerAddressStaysUnknown) {
  char address[CLIENT_ADDRESS_SIZE];
  int32_t length = 0;
  int32_t port = 1;
  const uint8_t garbage[16] = {0xFF, 0xFF};
  (void)getNameInfo(garbage, 16, address, CLIENT_ADDRESS_SIZE, &length, &port);
  EXPECT_EQ(std::string(address, static_cast<size_t>(length)), "<Unknown>");
  EXPECT_EQ(port, 0);
  // The longest numeric IPv6 address fits.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(4433);
  inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", &v6.sin6_addr);
  (void)getNameInfo(&v6, sizeof(v6), address, CLIENT_ADDRESS_SIZE, &length, &port);
  EXPECT_GT(length, 32);
  EXPECT_NE(std::string(address, static_cast<size_t>(length)), "<Unknown>");
  EXPECT_EQ(port, 4433);
}

}  // namespace
}  // namespace qv::nettest
