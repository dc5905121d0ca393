// The writers byte for byte over the virtual transport: request forms, escaping, the server's
// responses and error replies, and the proxy exchange.
#include <string>

#include "tests/streams/http_fixture.h"

namespace qv::httptest {
namespace {

// Compares what the HTTP writers put on an in-memory channel with literal requests and replies.
// send packs body, content type, query and status into an HttpDataInfo and hands it to
// writeMessage; the shape of the output depends on the URL and side given to open and on the HTTP
// flags or request type set before the send. Tests that send more than once replace the channel
// where earlier output would mix with the new. The proxy tests also load the channel with the
// proxy's answer, because httpProxyConnect writes its request and reads the reply within one call.
class HttpWrite : public HttpTest {
 protected:
  int32_t send(const void* data, int32_t length, const char* type = "application/pkixcmp",
               const HttpQueryInfo* query = nullptr, int32_t reqStatus = 0) {
    HttpDataInfo info;
    EXPECT_EQ(initHttpInfo(&info, body_.data(), body_.size(), length, query, nullptr), QUIL_OK);
    // Requests without a body pass null data with length 0, and memcpy must not be given a null
    // pointer. A longer body has to fit into body_.
    if (length > 0) memcpy(body_.data(), data, static_cast<size_t>(length));
    // With a null type no content type is set, and the expected GET and CONNECT requests have no
    // Content-Type line.
    if (type != nullptr) {
      info.contentType = type;
      info.contentTypeLen = static_cast<int32_t>(strlen(type));
    }
    info.reqStatus = reqStatus;
    return writeMessage(&info);
  }
};

TEST_F(HttpWrite, KeysetGetWithEscapedValue) {
  open("http://certs.example.com/search");
  setHttpFlags(HTTP_FLAG_GET);
  const char value[] = "a b&c\xE9";
  // The value is 6 bytes long: the blank becomes '+', '&' becomes %26 and the byte E9 becomes %E9,
  // while the letters pass unchanged.
  const HttpQueryInfo query{"email", 5, value, 6, nullptr, 0};
  EXPECT_EQ(send(nullptr, 0, nullptr, &query), QUIL_OK);
  ASSERT_EQ(channel_.writes.size(), 1u);
  EXPECT_EQ(channel_.writes[0],
            "GET /search?email=a+b%26c%E9 HTTP/1.1\r\nHost: certs.example.com\r\n"
            "Connection: keep-alive\r\n\r\n");
}

TEST_F(HttpWrite, PostOf100BytesInOneWrite) {
  open();
  const std::string body(100, 'B');
  EXPECT_EQ(send(body.data(), 100), QUIL_OK);
  // Header and body must leave together in a single transport write.
  ASSERT_EQ(channel_.writes.size(), 1u);
  EXPECT_EQ(channel_.writes[0],
            "POST /pki HTTP/1.1\r\nHost: ca.example.com\r\nConnection: keep-alive\r\n"
            "Content-Type: application/pkixcmp\r\nContent-Length: 100\r\n"
            "Cache-Control: no-cache, no-store\r\n\r\n" + body);
}

TEST_F(HttpWrite, ProxyTargets) {
  // Through a proxy the request line holds the absolute URL. The port appears only when the URL
  // names one: 8080 is kept, and nothing is added to the second.
  for (const auto& [url, target] :
       {std::pair{"http://ca.example.com:8080/pki", "POST http://ca.example.com:8080/pki HTTP/1.1"},
        std::pair{"http://ca.example.com/pki", "POST http://ca.example.com/pki HTTP/1.1"}}) {
    channel_ = Channel{};
    // Each URL needs a newly opened stream, so the one from the previous pass is detached from its
    // buffer and disconnected first.
    if (opened_) {
      stream_.buffer = nullptr;
      stream_.bufSize = 0;
      ASSERT_EQ(sNetDisconnect(&stream_), QUIL_OK);
      opened_ = false;
    }
    open(url);
    setHttpFlags(HTTP_FLAG_POST | HTTP_FLAG_PROXY);
    EXPECT_EQ(send("12345", 5), QUIL_OK);
    // The 2 extra characters take in the CR LF, which proves that nothing follows the version on
    // that line.
    EXPECT_EQ(channel_.written().substr(0, strlen(target) + 2), std::string(target) + "\r\n");
  }
}

TEST_F(HttpWrite, ConnectRequest) {
  open("http://target.example.com:8443/");
  // The tunnel flag turns the target into host:port without scheme or path; the Host line carries
  // the name alone.
  setHttpFlags(HTTP_FLAG_TUNNEL);
  EXPECT_EQ(send(nullptr, 0, nullptr), QUIL_OK);
  EXPECT_EQ(channel_.written(),
            "CONNECT target.example.com:8443 HTTP/1.1\r\nHost: target.example.com\r\n"
            "Connection: keep-alive\r\n\r\n");
}

TEST_F(HttpWrite, Http10TrailerAndLastMessage) {
  open("http://ca.example.com/pki");
  setHttpFlags(HTTP_FLAG_POST | HTTP_FLAG_HTTP10);
  EXPECT_EQ(send("12345", 5), QUIL_OK);
  // 50 characters are the request line (20), the Connection line (24) and the first 6 of the next
  // header, so a Host line in between would show up.
  EXPECT_EQ(channel_.written().substr(0, 50),
            "POST /pki HTTP/1.0\r\nConnection: keep-alive\r\nConten");
  channel_ = Channel{};
  setHttpFlags(HTTP_FLAG_POST);
  // Marks the next message as the connection's last, which the writer announces with close in
  // place of keep-alive.
  EXPECT_EQ(sioctlSet(&stream_, STREAM_IOCTL_LASTMESSAGE, TRUE_WORD), QUIL_OK);
  EXPECT_EQ(send("12345", 5), QUIL_OK);
  EXPECT_NE(channel_.written().find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(HttpWrite, GetWithQueryIsOneRequestLine) {
  open("http://scep.example.com/cgi-bin/pkiclient.exe");
  EXPECT_EQ(sioctlSet(&stream_, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_POST_AS_GET), QUIL_OK);
  const HttpQueryInfo query{"operation", 9, "PKIOperation", 12, "message=", 8};
  // The 8 data bytes are appended directly after "message=" in the URI and no body is sent. They
  // are already escaped and go out as they are: %2B does not turn into %252B.
  EXPECT_EQ(send("TUlJQ%2B", 8, nullptr, &query), QUIL_OK);
  EXPECT_EQ(channel_.written(),
            "GET /cgi-bin/pkiclient.exe?operation=PKIOperation&message=TUlJQ%2B HTTP/1.1\r\n"
            "Host: scep.example.com\r\nConnection: keep-alive\r\n\r\n");
}

// Data that would end the request line and add headers of its own is refused before sending.
TEST_F(HttpWrite, RequestLineInjectionRefused) {
  open("http://scep.example.com/pki");
  EXPECT_EQ(sioctlSet(&stream_, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_POST_AS_GET), QUIL_OK);
  const HttpQueryInfo query{"operation", 9, "PKIOperation", 12, "message=", 8};
  EXPECT_EQ(send("a HTTP/1.1\r\nX-Evil: 1", 21, nullptr, &query), QUIL_ERROR_BADDATA);
  // Removes the first refusal's error so that the second send is judged by its own data, which
  // this time comes through extraData.
  clearStreamError();
  setHttpFlags(HTTP_FLAG_GET);
  const HttpQueryInfo extra{"name", 4, "x", 1, "k=v\r\nX-Evil: 1", 15};
  EXPECT_EQ(send(nullptr, 0, nullptr, &extra), QUIL_ERROR_BADDATA);
  EXPECT_TRUE(channel_.writes.empty());
}

TEST_F(HttpWrite, ServerResponses) {
  open("http://localhost/", true);
  EXPECT_EQ(send("0123456789", 10, "application/ocsp-response"), QUIL_OK);
  EXPECT_EQ(channel_.written(),
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: application/ocsp-response\r\n"
            "Content-Length: 10\r\nCache-Control: no-cache, no-store\r\n\r\n0123456789");
  // A non-zero reqStatus makes the server writer send a bare status reply. Unlike the reader's
  // refusals, these have no Connection: close line.
  const std::pair<int32_t, const char*> errors[] = {
      {QUIL_ERROR_NOTFOUND, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {QUIL_ERROR_PERMISSION, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"},
      {QUIL_ERROR_BADDATA, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}};
  for (const auto& [status, reply] : errors) {
    channel_ = Channel{};
    EXPECT_EQ(send(nullptr, 0, nullptr, nullptr, status), QUIL_OK);
    EXPECT_EQ(channel_.written(), reply);
  }
  // An HTTP/1.0 peer is answered in its version: one that asked for keep-alive keeps the
  // connection, one that didn't (the reader marked the answer as the last) gets its end.
  channel_ = Channel{};
  setHttpFlags(HTTP_FLAG_POST | HTTP_FLAG_HTTP10);
  EXPECT_EQ(send("0123456789", 10, "application/ocsp-response"), QUIL_OK);
  // 17 characters of status line and 24 of the Connection line make 41; the closing variant below
  // is 17 and 19, so 36.
  EXPECT_EQ(channel_.written().substr(0, 41), "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n");
  EXPECT_FALSE(hasNetFlag(NSTREAM_FLAG_LASTMSG));
  channel_ = Channel{};
  setNetFlags(netStream(), NSTREAM_FLAG_LASTMSG);
  EXPECT_EQ(send("0123456789", 10, "application/ocsp-response"), QUIL_OK);
  EXPECT_EQ(channel_.written().substr(0, 36), "HTTP/1.0 200 OK\r\nConnection: close\r\n");
}

TEST_F(HttpWrite, ShortTransportWriteTimesOut) {
  open();
  // The header alone is longer than 10 bytes, so the message can't be complete, and the writer
  // must report a timeout instead of success.
  channel_.shortWrite = 10;
  EXPECT_EQ(send("12345", 5), QUIL_ERROR_TIMEOUT);
  EXPECT_NE(errorText().find("HTTP write timed out before all data could be written"),
            std::string::npos);
}

// Needs no send helper, because httpProxyConnect builds the CONNECT request itself.
class HttpProxyExchange : public HttpTest {};

TEST_F(HttpProxyExchange, TunnelAcceptedAndLayerRestored) {
  for (const auto& [url, line] :
       {std::pair{"http://target.example.com:8443/", "CONNECT target.example.com:8443 HTTP/1.1\r\n"},
        std::pair{"http://target.example.com/", "CONNECT target.example.com HTTP/1.1\r\n"}}) {
    SCOPED_TRACE(url);
    if (opened_) {
      stream_.buffer = nullptr;
      stream_.bufSize = 0;
      ASSERT_EQ(sNetDisconnect(&stream_), QUIL_OK);
    }
    channel_ = Channel{};
    open(url);
    // Taken after open and before the exchange: whatever httpProxyConnect changes for its HTTP
    // dialogue must be back in place when it returns, or later reads would go through the wrong
    // layer.
    const CheckedWord readBefore = netStream()->readFunction;
    const int32_t flagsBefore = netStream()->nFlags;
    const int32_t httpFlagsBefore = netStream()->nhFlags;
    channel_.incoming = "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-banner";
    ErrorInfo errorInfo{};
    EXPECT_EQ(httpProxyConnect(&stream_, &errorInfo), QUIL_OK);
    EXPECT_EQ(channel_.written().substr(0, strlen(line)), line);
    EXPECT_EQ(netStream()->readFunction.value, readBefore.value);
    EXPECT_EQ(netStream()->nFlags, flagsBefore);
    EXPECT_EQ(netStream()->nhFlags, httpFlagsBefore);
  }
}

TEST_F(HttpProxyExchange, RawStreamLeavesTheTargetsBytes) {
  open("http://target.example.com:8443/");
  stream_.buffer = nullptr;  // a TCP stream has no HTTP buffers
  stream_.bufSize = 0;
  netStream()->writeBuffer = nullptr;
  netStream()->writeBufSize = 0;
  channel_.incoming = "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-banner";
  ErrorInfo errorInfo{};
  EXPECT_EQ(httpProxyConnect(&stream_, &errorInfo), QUIL_OK) << errorInfo.errorString;
  // Reading has to stop exactly behind the empty line. The reply header is 19 bytes long, so
  // readPos must be 19 with the 14 banner bytes still waiting; reading ahead would take them from
  // the protocol that uses the tunnel.
  EXPECT_EQ(channel_.incoming.substr(channel_.readPos), "SSH-2.0-banner");
  // Any buffer used during the exchange must be unhooked again, or the stream would keep a pointer
  // to it.
  EXPECT_EQ(stream_.buffer, nullptr);
}

TEST_F(HttpProxyExchange, RefusalIsOpenError) {
  open("http://target.example.com:8443/");
  channel_.incoming =
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
  ErrorInfo errorInfo{};
  EXPECT_EQ(httpProxyConnect(&stream_, &errorInfo), QUIL_ERROR_OPEN);
  // The text is taken by its stored length instead of relying on a terminator.
  const std::string text(errorInfo.errorString, static_cast<size_t>(errorInfo.errorStringLength));
  EXPECT_NE(text.find("Proxy Authentication Required"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::httptest
