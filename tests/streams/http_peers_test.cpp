// The HTTP layer against real peers on loopback: python's http.server as the server we read
// from, curl as a client of our server. Skipped when the tool is missing.
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/streams/http_fixture.h"

namespace qv::httptest {
namespace {

// The HTTP layer is run in both roles against common tools. As a client it fetches a present and
// an absent file from python's http.server, started as a child process. As a server it runs in a
// thread while curl, started through a shell, posts a body or sends a GET with a query. The main
// thread waits for the listener before starting a client, and joins the server thread before it
// looks at the results. A test is skipped if its tool is not installed.
bool haveTool(const char* tool) {
  const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}




class HttpPeers : public nettest::NetTest {};

TEST_F(HttpPeers, PythonHttpServerIsHttp10) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  char dir[] = "/tmp/qv_http_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The explicit length of 4 keeps the zero byte, at which a plain C string would end.
  const std::string body = std::string("0\x82\x01\x00", 4) + " certificate bytes for the keyset";
  test::writeWholeFile(std::string(dir) + "/cert.der", std::vector<uint8_t>(body.begin(), body.end()));
  const int32_t port = nettest::nextFreePort();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string portText = std::to_string(port);
    const int devNull = ::open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    // timeout limits the server to 20 seconds in case the test never reaches its kill.
    execlp("timeout", "timeout", "20", "python3", "-m", "http.server", "--bind", "127.0.0.1",
           portText.c_str(), "-d", dir, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(waitForListener(port));
  // Each file gets a new connection, because this server speaks HTTP/1.0 and closes after its
  // response.
  for (const char* file : {"/cert.der", "/missing.der"}) {
    HttpOverTcp http;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + file;
    NetConnectInfo info = nettest::clientInfo(url.c_str(), port);
    ErrorInfo errorInfo{};
    ASSERT_EQ(sNetConnect(&http.stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
    http.attach();
    ASSERT_EQ(sioctlSet(&http.stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_GET), QUIL_OK);
    // The value holds a space, which cannot stand unescaped in a request line. The server drops
    // the query when it looks up the file, so the path alone decides the result.
    const HttpQueryInfo query{"name", 4, "a b", 3, nullptr, 0};
    test::GuardedBuffer buffer(1024);
    HttpDataInfo data;
    ASSERT_EQ(initHttpInfo(&data, buffer.data(), buffer.size(), 0, &query, nullptr), QUIL_OK);
    ASSERT_GE(swrite(&http.stream, &data, sizeof(data)), 0);
    ASSERT_EQ(initHttpInfo(&data, buffer.data(), buffer.size(), 0, nullptr, nullptr), QUIL_OK);
    const int32_t status = sread(&http.stream, &data, sizeof(data));
    // The second character tells the two paths apart: 'c' for the file that exists, 'm' for the
    // missing one.
    if (file[1] == 'c') {
      EXPECT_GE(status, 0) << nettest::streamErrorText(&http.stream);
      EXPECT_EQ(std::string(static_cast<char*>(data.buffer), data.bytesTransferred), body);
    } else {
      EXPECT_EQ(status, QUIL_ERROR_NOTFOUND);
    }
    // Expected after the 404 as well, so the peer's version is noted whatever the status.
    EXPECT_NE(http.stream.netStream->nhFlags & HTTP_FLAG_HTTP10, 0);
    EXPECT_EQ(http.close(), QUIL_OK);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::system((std::string("rm -rf ") + dir).c_str());
}

// Our server answers curl with the POSTed body echoed back; curl prints what it received.
struct CurlCase {
  const char* name;
  // Pasted unchanged into a shell command, so a value with spaces needs its own quotes.
  const char* options;
};

TEST_F(HttpPeers, CurlPostsToOurServer) {
  if (!haveTool("curl")) GTEST_SKIP() << "curl missing";
  // The cases differ in how the body arrives: at once, announced by an Expect header that asks for
  // an interim 100 response, or from an HTTP/1.0 client.
  const CurlCase cases[] = {{"plain", ""},
                            {"expect", "-H 'Expect: 100-continue'"},
                            {"http1.0", "--http1.0"}};
  const std::string body(1000, 'k');
  char file[] = "/tmp/qv_http_body_XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  for (const CurlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case listens on a newly chosen port with a new stream, so nothing carries over from
    // the case before.
    const int32_t port = nettest::nextFreePort();
    HttpOverTcp http;
    int32_t readStatus = 1, writeStatus = 1;
    std::thread server([&] {
      test::GuardedBuffer buffer(4096);
      HttpDataInfo data;
      readStatus = http.listenAndRead(port, &buffer, &data);
      // The reply sends the request's bytes straight from the buffer they were read into, with the
      // received count as its length.
      if (readStatus >= 0) writeStatus = http.reply(&buffer, data.bytesTransferred);
    });
    ASSERT_TRUE(waitForListener(port));
    // --data-binary posts the file without altering it, and -m 5 ends curl if the server never
    // answers.
    const std::string command = std::string("curl -s -m 5 ") + c.options +
                                " -H 'Content-Type: application/ocsp-request' --data-binary @" +
                                file + " http://127.0.0.1:" + std::to_string(port) + "/ocsp";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string received;
    char chunk[4096];
    // fread may return less than a full chunk, so pieces are appended until it returns 0 at the
    // end of curl's output.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) received.append(chunk, n);
    pclose(pipe);
    // The join comes before the checks because the thread writes both statuses and uses http.
    server.join();
    EXPECT_GE(readStatus, 0) << nettest::streamErrorText(&http.stream);
    EXPECT_GE(writeStatus, 0);
    EXPECT_EQ(received, body);
    EXPECT_EQ(http.close(), QUIL_OK);
  }
  unlink(file);
}

TEST_F(HttpPeers, CurlGetFillsTheUri) {
  if (!haveTool("curl")) GTEST_SKIP() << "curl missing";
  const int32_t port = nettest::nextFreePort();
  HttpOverTcp http;
  // Declared outside the thread, so the parsed parts are still there after the server's own buffer
  // and record are gone.
  HttpUriInfo uri{};
  int32_t readStatus = 1;
  std::thread server([&] {
    test::GuardedBuffer buffer(4096);
    HttpDataInfo data;
    readStatus = http.listenAndRead(port, &buffer, &data, &uri);
    // The record is set up again without a buffer, since this answer carries only a status and no
    // body.
    if (readStatus < 0 || initHttpInfo(&data, nullptr, 0, 0, nullptr, nullptr) != QUIL_OK) return;
    // An error status in the record is turned into the matching HTTP code, so QUIL_ERROR_NOTFOUND
    // reaches curl as 404.
    data.reqStatus = QUIL_ERROR_NOTFOUND;
    (void)swrite(&http.stream, &data, sizeof(data));
  });
  ASSERT_TRUE(waitForListener(port));
  // curl throws the body away and prints just the status code, and the URL is in single quotes so
  // that the shell leaves ? and & alone.
  const std::string command = "curl -s -m 5 -o /dev/null -w '%{http_code}' "
                              "'http://127.0.0.1:" + std::to_string(port) +
                              "/pkiclient.exe?operation=GetCACert&message=CAIdentity'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char code[8] = {};
  // One byte is held back so that code keeps a terminating zero; n gives the length actually read.
  const size_t n = fread(code, 1, sizeof(code) - 1, pipe);
  pclose(pipe);
  server.join();
  EXPECT_GE(readStatus, 0) << nettest::streamErrorText(&http.stream);
  EXPECT_EQ(std::string(code, n), "404");
  // The query splits at the first = and the first &: "operation", then "GetCACert", and the rest
  // stays whole as extra data with its own = inside.
  EXPECT_EQ(std::string(uri.attribute, uri.attributeLength), "operation");
  EXPECT_EQ(std::string(uri.value, uri.valueLength), "GetCACert");
  EXPECT_EQ(std::string(uri.extraData, uri.extraDataLength), "message=CAIdentity");
  EXPECT_EQ(http.close(), QUIL_OK);
}

}  // namespace
}  // namespace qv::httptest
