// The client read over the virtual transport: status lines, header rules, bodies and the state
// a kept-alive connection is left in.
#include <string>

#include "tests/streams/http_fixture.h"

namespace qv::httptest {
namespace {

// Feeds the client reader whole peer transcripts and checks the status, error text, body and
// connection flags. response() and lengthHeader() assemble the peer's text, which a test puts in
// channel_.incoming; read() then sets up an HttpDataInfo over body_ and passes it to readMessage.
// Unread bytes can sit in the channel and in the stream's own buffer, so tests that run unrelated
// exchanges on one stream reset both. Tests that leave them alone check that the next read starts
// at the right byte or is refused.
std::string response(const std::string& headers, const std::string& body) {
  // Each header passed in must bring its own line end. The one added here is the blank line that
  // closes the header, so with no headers it directly follows the status line.
  return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}
std::string lengthHeader(size_t length) {
  return "Content-Type: application/ocsp-response\r\nContent-Length: " + std::to_string(length) +
         "\r\n";
}

// text is searched for as a substring, so a row can pin just the end of a long message. body is
// compared only in rows that expect QUIL_OK.
struct ReadCase {
  const char* name;
  std::string peer;
  int32_t status;
  const char* text;  // expected inside the error text, or empty
  std::string body;
};

class HttpClientRead : public HttpTest {
 protected:
  void SetUp() override { open(); }
  int32_t read(HttpDataInfo* info, bool resize = false) {
    EXPECT_EQ(initHttpInfo(info, body_.data(), body_.size(), 0, nullptr, nullptr), QUIL_OK);
    info->bufferResize = resize;
    return readMessage(info);
  }
  // Goes through info.buffer and not body_, because a read that resizes may have moved the data,
  // and counts bytes, so a body may hold zeros.
  std::string bodyOf(const HttpDataInfo& info) {
    return std::string(static_cast<const char*>(info.buffer),
                       static_cast<size_t>(info.bytesTransferred));
  }
};

TEST_F(HttpClientRead, CaseTable) {
  const std::string ten = "0123456789";
  const std::string fifty(50 * 8, 'x');
  std::string lines50, lines51;
  // 49 lines here and the Content-Length line added by the row make 50, the most allowed; lines51
  // has one more. The status line and the blank line don't count.
  for (int i = 0; i < 49; i++) lines50 += "X-Pad: " + std::to_string(i) + "\r\n";
  lines51 = lines50 + "X-Pad: last\r\n";
  const ReadCase cases[] = {
      {"200 with 10 bytes", response(lengthHeader(10), ten), QUIL_OK, "", ten},
      {"four 100s", std::string("HTTP/1.1 100 Continue\r\n\r\n") + "HTTP/1.1 100 Continue\r\n\r\n" +
                        "HTTP/1.1 100 Continue\r\n\r\n" + "HTTP/1.1 100 Continue\r\n\r\n" +
                        response(lengthHeader(10), ten),
       QUIL_OK, "", ten},
      {"five 100s", [] {
         // Four interim answers and the 200 make five messages, which the row above accepts. With
         // five of them the 200 would be the sixth, so it isn't reached although it is well
         // formed.
         std::string all;
         for (int i = 0; i < 5; i++) all += "HTTP/1.1 100 Continue\r\n\r\n";
         return all + "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
       }(), QUIL_ERROR_READ, "Encountered more than 5 HTTP retry/redirect requests", ""},
      {"short line", "HTTP/1.\r\n\r\n", QUIL_ERROR_BADDATA, "Invalid first HTTP header line length 7", ""},
      {"not HTTP", "SSH-2.0-peer\r\n", QUIL_ERROR_BADDATA, "Expected HTTP header, got 'SSH-2.0-peer'", ""},
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", QUIL_ERROR_BADDATA, "Expected HTTP header", ""},
      {"no status", "HTTP/1.1\r\n\r\n", QUIL_ERROR_BADDATA, "Missing HTTP status code", ""},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", QUIL_ERROR_BADDATA, "Invalid/missing HTTP response status code '20'", ""},
      {"letters", "HTTP/1.1 2x0 OK\r\n\r\n", QUIL_ERROR_BADDATA, "Invalid HTTP response status code '2x0'", ""},
      {"status 600", "HTTP/1.1 600 Odd\r\n\r\n", QUIL_ERROR_BADDATA, "Invalid HTTP response status code '600'", ""},
      {"no reason", "HTTP/1.1 200\r\n\r\n", QUIL_ERROR_BADDATA, "Missing HTTP response status text following response status 200", ""},
      {"unlisted status", "HTTP/1.1 499 Odd\r\n\r\n", QUIL_ERROR_READ, "HTTP response status: Client Closed Request", ""},
      {"unlisted 418+", "HTTP/1.1 477 Odd\r\n\r\n", QUIL_ERROR_READ, "HTTP response status: Bad Request", ""},
      {"control byte", "HTTP/1.1 200 O\x01K\r\n\r\n", QUIL_ERROR_BADDATA, "Invalid HTTP header line 1: Invalid character 0x01", ""},
      {"one chunk", response("Transfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n"), QUIL_OK, "", "abcde"},
      {"chunk extension", response("Transfer-Encoding: Chunked\r\n", "5;ext=1\r\nabcde\r\n0\r\n\r\n"), QUIL_OK, "", "abcde"},
      {"second chunk", response("Transfer-Encoding: chunked\r\n", "5\r\nabcde\r\n3\r\nfgh\r\n0\r\n\r\n"), QUIL_ERROR_BADDATA, "Unexpected additional data following HTTP chunked data", ""},
      {"chunk 10000", response("Transfer-Encoding: chunked\r\n", "10000\r\n"), QUIL_ERROR_BADDATA, "Invalid length '10000' for HTTP chunked encoding, line 4", ""},
      {"empty chunk line", response("Transfer-Encoding: chunked\r\n", "\r\n"), QUIL_ERROR_BADDATA, "Missing HTTP chunk length, line 4", ""},
      {"chunked then length", response("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", ""), QUIL_ERROR_BADDATA, "Duplicate HTTP 'Content-Length:' header, line 3", ""},
      {"length then chunked", response("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", ""), QUIL_ERROR_BADDATA, "Spurious HTTP 'Content-Length:' header for Chunked encoding, line 3", ""},
      {"bad encoding", response("Transfer-Encoding: gzip\r\n", ""), QUIL_ERROR_BADDATA, "Invalid HTTP transfer encoding method 'gzip', expected 'Chunked', line 2", ""},
      {"duplicate length", response("Content-Length: 5\r\nContent-Length: 5\r\n", "abcde"), QUIL_ERROR_BADDATA, "Duplicate HTTP 'Content-Length:' header, line 3", ""},
      {"duplicate connection", response("Connection: keep-alive\r\nConnection: close\r\nContent-Length: 5\r\n", "abcde"), QUIL_ERROR_BADDATA, "Duplicate HTTP 'Connection:' header, line 3", ""},
      {"bad length", response("Content-Length: 12a\r\n", ""), QUIL_ERROR_BADDATA, "Invalid HTTP content length '12a', line 2", ""},
      {"huge length", response("Content-Length: 268435456\r\n", ""), QUIL_ERROR_BADDATA, "Invalid HTTP content length '268435456', line 2", ""},
      {"bad type", response("Content-Type: x\r\nContent-Length: 5\r\n", "abcde"), QUIL_ERROR_BADDATA, "Invalid HTTP content type 'x', line 2", ""},
      {"bad subtype", response("Content-Type: application/x\r\nContent-Length: 5\r\n", "abcde"), QUIL_ERROR_BADDATA, "Invalid HTTP content subtype 'application/x', line 2", ""},
      {"gzip content", response("Content-Encoding: gzip\r\nContent-Length: 5\r\n", "abcde"), QUIL_ERROR_BADDATA, "Invalid HTTP content encoding method 'gzip', expected 'Identity', line 2", ""},
      {"base64 transfer", response("Content-Transfer-Encoding: base64\r\nContent-Length: 5\r\n", "abcde"), QUIL_ERROR_BADDATA, "expected 'Identity' or 'Binary', line 2", ""},
      {"binary transfer", response("Content-Transfer-Encoding: binary\r\nContent-Length: 5\r\n", "abcde"), QUIL_OK, "", "abcde"},
      {"bad warning", response("Warning: soon\r\nContent-Length: 5\r\n", "abcde"), QUIL_ERROR_BADDATA, "Invalid HTTP warning information 'soon', line 2", ""},
      {"empty value", response("Content-Length:\r\n", ""), QUIL_ERROR_BADDATA, "Missing HTTP header value for 'Content-Length:' token, line 2", ""},
      {"50 lines", response(lines50 + "Content-Length: 5\r\n", "abcde"), QUIL_OK, "", "abcde"},
      {"51 lines", response(lines51 + "Content-Length: 5\r\n", "abcde"), QUIL_ERROR_OVERFLOW, "Received too many HTTP header lines (more than 50)", ""},
      {"no length", response("", "abcde"), QUIL_ERROR_BADDATA, "Missing HTTP length", ""},
      {"length 0", response("Content-Length: 0\r\n", ""), QUIL_ERROR_UNDERFLOW, "Invalid HTTP content length 0 bytes, expected 5...1024 bytes", ""},
      {"length 4", response("Content-Length: 4\r\n", "abcd"), QUIL_ERROR_UNDERFLOW, "Invalid HTTP content length 4 bytes, expected 5...1024 bytes", ""},
      {"short body", response("Content-Length: 10\r\n", "abcde"), QUIL_ERROR_TIMEOUT, "only got 5 of 10 bytes", ""},
      {"too long", response("Content-Length: 1025\r\n", ""), QUIL_ERROR_OVERFLOW, "expected 5...1024 bytes", ""},
      {"text body", response("Content-Type: text/plain\r\nContent-Length: 12\r\n", "Server\x01 busy"), QUIL_ERROR_READ, "HTTP server reported: 'Server. busy'", ""},
      {"301 after GET", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere.example/\r\nContent-Length: 0\r\n\r\n", QUIL_ERROR_READ, "Received invalid HTTP 301 redirect during message exchange", ""},
      {"bad location", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n", QUIL_ERROR_BADDATA, "Invalid HTTP redirect location '/elsewhere', line 2", ""},
      {"unknown headers", response("X-Thing: 1\r\nDate: today\r\nContent-Length: 5\r\n", "abcde"), QUIL_OK, "", "abcde"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    channel_ = Channel{};
    channel_.incoming = c.peer;
    // The stream may have read ahead in the last case. Without this, its leftover bytes would be
    // parsed in front of the new response.
    stream_.bufPos = stream_.bufEnd = 0;
    // An earlier row may have set the closed flag, and the next read would then be refused.
    // nFlagsCheck is the bitwise complement of nFlags, so it has to be rewritten after each direct
    // change.
    netStream()->nFlags &= ~NSTREAM_FLAG_CONNCLOSED;
    netStream()->nFlagsCheck = ~netStream()->nFlags;
    // Each row is read as the answer to a POST, which gives a redirect the "during message
    // exchange" wording.
    setHttpFlags(HTTP_FLAG_POST);
    // Old error text could satisfy the search below on its own.
    clearErrorText();
    clearStreamError();
    HttpDataInfo info;
    EXPECT_EQ(read(&info), c.status);
    if (c.text[0] != '\0') {
      EXPECT_NE(errorText().find(c.text), std::string::npos) << errorText();
    }
    if (c.status == QUIL_OK) {
      EXPECT_EQ(bodyOf(info), c.body);
      EXPECT_EQ(info.bytesAvail, static_cast<int32_t>(c.body.size()));
    }
  }
}

TEST_F(HttpClientRead, RedirectsAfterGetAndPost) {
  for (const int code : {301, 302, 307}) {
    for (const bool isGet : {true, false}) {
      SCOPED_TRACE(std::to_string(code) + (isGet ? " GET" : " POST"));
      channel_ = Channel{};
      channel_.incoming = "HTTP/1.1 " + std::to_string(code) +
                          " Moved\r\nLocation: http://other.example/x\r\nContent-Length: 0\r\n\r\n";
      stream_.bufPos = stream_.bufEnd = 0;
      setHttpFlags(isGet ? HTTP_FLAG_GET : HTTP_FLAG_POST);
      clearStreamError();
      HttpDataInfo info;
      // Both kinds of request fail with the same status, and neither follows the Location; only
      // the text tells them apart.
      EXPECT_EQ(read(&info), QUIL_ERROR_READ);
      const std::string expected = isGet ? "Unable to process HTTP " + std::to_string(code) + " redirect"
                                         : "Received invalid HTTP " + std::to_string(code) +
                                               " redirect during message exchange";
      // The text isn't cleared between passes, but the code and the wording differ in each, so an
      // old message can't match.
      EXPECT_NE(errorText().find(expected), std::string::npos) << errorText();
    }
  }
}

// A 404's body is read past, so the next response on the connection parses from its start.
TEST_F(HttpClientRead, SoftErrorBodyIsDrained) {
  const std::string notFound(20, 'n');
  channel_.incoming = "HTTP/1.1 404 Not Found\r\nContent-Length: 20\r\n\r\n" + notFound +
                      response(lengthHeader(10), "0123456789");
  HttpDataInfo info;
  EXPECT_EQ(read(&info), QUIL_ERROR_NOTFOUND);
  EXPECT_NE(errorText().find("HTTP response status: Not Found"), std::string::npos);
  clearStreamError();
  // One byte too few or too many taken by the drain would put this read off the start of
  // "HTTP/1.1", and it would fail.
  EXPECT_EQ(read(&info), QUIL_OK);
  EXPECT_EQ(bodyOf(info), "0123456789");
}

TEST_F(HttpClientRead, SoftErrorChunkedBodyIsDrained) {
  // The drain has 14 bytes to take: "4" and "0" with their line ends, the four of "nope" with its
  // line end, and the blank line after them.
  channel_.incoming = "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n" +
                      response(lengthHeader(10), "0123456789");
  HttpDataInfo info;
  EXPECT_EQ(read(&info), QUIL_ERROR_NOTFOUND);
  clearStreamError();
  EXPECT_EQ(read(&info), QUIL_OK);
  EXPECT_EQ(bodyOf(info), "0123456789");
}

// A body beyond the caller's limit, or one without a length, can't be skipped: the connection is
// marked closed rather than parsed from the middle of the old body.
TEST_F(HttpClientRead, UndrainableSoftErrorClosesTheConnection) {
  // 5000 is over the 1024-byte limit of the buffer, and the other pass announces no length.
  for (const std::string& headers : {std::string("Content-Length: 5000\r\n"), std::string()}) {
    channel_ = Channel{};
    channel_.incoming = "HTTP/1.1 500 Internal Server Error\r\n" + headers + "\r\n" +
                        response(lengthHeader(10), "0123456789");
    stream_.bufPos = stream_.bufEnd = 0;
    netStream()->nFlags &= ~NSTREAM_FLAG_CONNCLOSED;
    netStream()->nFlagsCheck = ~netStream()->nFlags;
    clearStreamError();
    HttpDataInfo info;
    EXPECT_EQ(read(&info), QUIL_ERROR_READ);
    EXPECT_TRUE(hasNetFlag(NSTREAM_FLAG_CONNCLOSED));
  }
}

// A header that fails leaves a body of unknown length behind: the next read ends at once.
TEST_F(HttpClientRead, HeaderFailureNeverParsesTheOldBody) {
  // The old body opens with a status line of its own, so a reader that went on from the unread
  // bytes would take it for a new response. The valid response behind it must not be reached
  // either.
  channel_.incoming = response("Content-Type: x\r\nContent-Length: 30\r\n",
                               "HTTP/1.1 200 OK\r\nContent-Len") +
                      response(lengthHeader(10), "0123456789");
  HttpDataInfo info;
  EXPECT_EQ(read(&info), QUIL_ERROR_BADDATA);
  clearStreamError();
  EXPECT_LT(read(&info), 0);
  EXPECT_TRUE(hasNetFlag(NSTREAM_FLAG_CONNCLOSED));
}

TEST_F(HttpClientRead, ConnectionCloseSpellings) {
  // The two scrambled names are known from real servers and count as Connection. Name and value
  // are matched without regard to case.
  for (const char* header : {"Connection: Close", "NnCoection: Close", "Cneonction: Close",
                             "connection: close"}) {
    SCOPED_TRACE(header);
    channel_ = Channel{};
    channel_.incoming = response(std::string(header) + "\r\nContent-Length: 5\r\n", "abcde");
    stream_.bufPos = stream_.bufEnd = 0;
    netStream()->nFlags &= ~NSTREAM_FLAG_CONNCLOSED;
    netStream()->nFlagsCheck = ~netStream()->nFlags;
    clearStreamError();
    HttpDataInfo info;
    // The close takes effect after this answer: its body is still delivered, and only the next
    // read is refused.
    EXPECT_EQ(read(&info), QUIL_OK);
    EXPECT_TRUE(hasNetFlag(NSTREAM_FLAG_CONNCLOSED));
    EXPECT_EQ(initHttpInfo(&info, body_.data(), body_.size(), 0, nullptr, nullptr), QUIL_OK);
    int32_t count = 0;
    EXPECT_EQ(readResponseFunction(&stream_, &info, sizeof(info), &count), QUIL_ERROR_COMPLETE);
    EXPECT_NE(errorText().find("Peer has closed the connection via HTTP 'Connection: close'"),
              std::string::npos);
  }
}

TEST_F(HttpClientRead, Http10PeerIsMarked) {
  channel_.incoming = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabcde";
  HttpDataInfo info;
  EXPECT_EQ(read(&info), QUIL_OK);
  EXPECT_NE(netStream()->nhFlags & HTTP_FLAG_HTTP10, 0);
  // Without keep-alive an HTTP/1.0 peer closes after its answer.
  EXPECT_TRUE(hasNetFlag(NSTREAM_FLAG_CONNCLOSED));
}

TEST_F(HttpClientRead, Http10KeepAliveKeepsTheConnection) {
  channel_.incoming = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nabcde";
  HttpDataInfo info;
  EXPECT_EQ(read(&info), QUIL_OK);
  EXPECT_FALSE(hasNetFlag(NSTREAM_FLAG_CONNCLOSED));
}

TEST_F(HttpClientRead, ServerKinds) {
  // The match ignores case, as "microsoft-iis/6.0" shows, and an unknown server is 0.
  // peerServerType isn't reset between passes, so nginx, coming after a row that gives 1, has to
  // bring it back to 0.
  const std::pair<const char*, int32_t> kinds[] = {
      {"Microsoft-IIS/8.5", 3}, {"Microsoft-IIS/7.0", 2}, {"microsoft-iis/6.0", 1},
      {"Microsoft-HTTPAPI/2.0", 1}, {"nginx/1.22.1", 0}};
  for (const auto& [server, type] : kinds) {
    channel_ = Channel{};
    channel_.incoming = response("Server: " + std::string(server) + "\r\nContent-Length: 5\r\n", "abcde");
    stream_.bufPos = stream_.bufEnd = 0;
    HttpDataInfo info;
    EXPECT_EQ(read(&info), QUIL_OK);
    EXPECT_EQ(netStream()->peerServerType, type) << server;
  }
}

TEST_F(HttpClientRead, DerLikeTextBodyIsData) {
  std::string der(300, 'A');
  // 0x30 0x82 starts a DER SEQUENCE whose length is in the next two bytes: 0x0128 is 296, and with
  // the 4 header bytes that makes the 300 sent. Without this a text/plain body would be read as a
  // server's message and fail, as in the case table.
  der[0] = 0x30;
  der[1] = static_cast<char>(0x82);
  der[2] = 0x01;
  der[3] = 0x28;
  channel_.incoming = response("Content-Type: text/plain\r\nContent-Length: 300\r\n", der);
  HttpDataInfo info;
  EXPECT_EQ(read(&info), QUIL_OK);
  EXPECT_EQ(info.bytesTransferred, 300);
}

TEST_F(HttpClientRead, ResizeAndItsLimit) {
  // With bufferResize on, the reader may replace the buffer, so it has to be one from
  // safeBufferAlloc and not an ordinary array.
  void* start = safeBufferAlloc(MIN_SAFEBUFFER_ALLOC);
  ASSERT_NE(start, nullptr);
  safeBufferInit(start, 1024);  // a caller's 1024-byte guarded buffer
  HttpDataInfo info;
  ASSERT_EQ(initHttpInfo(&info, start, 1024, 0, nullptr, nullptr), QUIL_OK);
  info.bufferResize = true;
  const std::string body(6000, 'b');
  channel_.incoming = response(lengthHeader(body.size()), body);
  EXPECT_EQ(readMessage(&info), QUIL_OK);
  EXPECT_EQ(info.bytesTransferred, 6000);
  EXPECT_GE(info.bufSize, 8192);
  EXPECT_EQ(memcmp(info.buffer, body.data(), body.size()), 0);
  // The growth can leave start behind, so the pointer to free is the one now in info.
  safeBufferFree(info.buffer);

  channel_ = Channel{};
  stream_.bufPos = stream_.bufEnd = 0;
  // 8388608 is 8 * 1024 * 1024, the ceiling even with resizing; this is one byte more. No body
  // follows, so the announced length alone brings the refusal.
  channel_.incoming = response("Content-Length: 8388609\r\n", "");
  EXPECT_EQ(read(&info, true), QUIL_ERROR_OVERFLOW);
  EXPECT_NE(errorText().find("expected 5...8388608 bytes"), std::string::npos);
}

TEST_F(HttpClientRead, PeerTextIsCut) {
  channel_.incoming = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(200, 'q') + "\r\n\r\n";
  HttpDataInfo info;
  EXPECT_EQ(read(&info), QUIL_ERROR_BADDATA);
  // The peer sent a type of 200 characters; a text under 120 can't hold them all, so the quoted
  // value has been cut.
  EXPECT_LT(errorText().size(), 120u);
}

}  // namespace
}  // namespace qv::httptest
