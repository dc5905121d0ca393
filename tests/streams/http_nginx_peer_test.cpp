// The client read against nginx on loopback: a static file, its 404 page drained on a kept-alive
// connection, its lower-case "Connection: close" and a chunked (SSI) response. Skipped without
// nginx.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "tests/streams/http_fixture.h"

namespace qv::httptest {
namespace {

// Each test runs a private nginx on a free loopback port and reads from it over one client
// connection. SetUp writes the served files and the configuration to a temporary directory, forks
// the server and waits until the port is taken. A test calls connect once and then get, which
// sends a request and reads the answer into buffer_ and data_, where body finds it. Repeated get
// calls reuse the connection, so a reply that is not fully consumed would upset the next one.
// TearDown closes the stream before it stops the server.
class HttpNginxPeer : public nettest::NetTest {
 protected:
  void SetUp() override {
    if (std::system("test -x /usr/sbin/nginx || command -v nginx >/dev/null 2>&1") != 0) {
      // TearDown still runs after a skip, which is why it tests connected_, pid_ and dir_ before
      // it acts on them.
      GTEST_SKIP() << "nginx missing";
    }
    char dir[] = "/tmp/qv_nginx_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    port_ = nettest::nextFreePort();
    std::ofstream(dir_ + "/cert.der") << "0\x82 a certificate from the keyset";
    std::ofstream(dir_ + "/page.shtml") << "server-side included text";
    // The log, pid and temporary paths all point into the test's directory, so nginx needs no
    // write access to system directories. The keepalive_requests 1 setting under /once/ makes
    // nginx close after one response. SSI output has no length known in advance, so the .shtml
    // page goes out chunked.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off; master_process off; error_log " << dir_ << "/error.log; pid " << dir_
        << "/nginx.pid;\nevents {}\nhttp { access_log off; client_body_temp_path " << dir_
        << "; proxy_temp_path " << dir_ << "; fastcgi_temp_path " << dir_ << "; uwsgi_temp_path "
        << dir_ << "; scgi_temp_path " << dir_ << ";\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << dir_ << ";\n"
        << "    location /once/ { keepalive_requests 1; alias " << dir_ << "/; }\n"
        << "    location ~ \\.shtml$ { ssi on; ssi_types *; default_type application/pkix-cert; }\n  }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      const int devNull = ::open("/dev/null", O_WRONLY);
      dup2(devNull, 1);
      dup2(devNull, 2);
      const std::string conf = dir_ + "/nginx.conf";
      // The timeout command ends nginx after 20 seconds even if the test process dies before
      // TearDown.
      execlp("timeout", "timeout", "20", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(),
             static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit keeps the child from running on into the parent's test
      // code.
      _exit(127);
    }
    ASSERT_TRUE(waitForListener(port_));
  }
  void TearDown() override {
    if (connected_) {
      EXPECT_EQ(http_.close(), QUIL_OK);
    }
    // A pid of -1 means no child was started, and kill with -1 would signal every process the user
    // may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  void connect(const char* path) {
    HttpOverTcp* http = &http_;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    NetConnectInfo info = nettest::clientInfo(url.c_str(), port_);
    ErrorInfo errorInfo{};
    ASSERT_EQ(sNetConnect(&http->stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
    connected_ = true;
    // attach writes through stream.netStream, so it has to come after the connect.
    http->attach();
    ASSERT_EQ(sioctlSet(&http->stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_GET), QUIL_OK);
  }
  // A GET of path on the open connection (paths go in as the stream's own).
  int32_t get(const char* path) {
    HttpOverTcp* http = &http_;
    test::GuardedBuffer* buffer = &buffer_;
    HttpDataInfo* data = &data_;
    NetStreamInfo* netStream = http->stream.netStream;
    // Only the pointer is stored, so path must stay valid until the request is written; the tests
    // pass string literals.
    netStream->path = path;
    netStream->pathLength = static_cast<int32_t>(strlen(path));
    const HttpQueryInfo query{"name", 4, "a b", 3, nullptr, 0};
    EXPECT_EQ(initHttpInfo(data, buffer->data(), buffer->size(), 0, &query, nullptr), QUIL_OK);
    EXPECT_GE(swrite(&http->stream, data, sizeof(HttpDataInfo)), 0);
    // The same record and buffer serve both directions, so the record is set up again before the
    // response is read.
    EXPECT_EQ(initHttpInfo(data, buffer->data(), buffer->size(), 0, nullptr, nullptr), QUIL_OK);
    data->responseIsText = true;
    const int32_t status = sread(&http->stream, data, sizeof(HttpDataInfo));
    return status < 0 ? status : QUIL_OK;
  }
  std::string body() {
    return std::string(static_cast<char*>(data_.buffer), static_cast<size_t>(data_.bytesTransferred));
  }
  HttpOverTcp http_;
  bool connected_ = false;
  test::GuardedBuffer buffer_{1024};
  HttpDataInfo data_{};
  std::string dir_;
  int32_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(HttpNginxPeer, NotFoundPageDrainedThenFileServed) {
  connect("/cert.der");
  EXPECT_EQ(get("/missing.der"), QUIL_ERROR_NOTFOUND);
  // The 404 left an error on the stream; it is cleared so that the same connection can carry the
  // second request.
  sClearError(&http_.stream);
  ASSERT_EQ(get("/cert.der"), QUIL_OK) << nettest::streamErrorText(&http_.stream);
  EXPECT_EQ(body(), "0\x82 a certificate from the keyset");
}

TEST_F(HttpNginxPeer, LowerCaseConnectionCloseEndsTheConnection) {
  connect("/once/cert.der");
  ASSERT_EQ(get("/once/cert.der"), QUIL_OK);
  EXPECT_NE(http_.stream.netStream->nFlags & NSTREAM_FLAG_CONNCLOSED, 0);
  ASSERT_EQ(initHttpInfo(&data_, buffer_.data(), buffer_.size(), 0, nullptr, nullptr), QUIL_OK);
  int32_t count = 0;
  // With the connection marked closed, a further read reports completion instead of waiting for
  // another response.
  EXPECT_EQ(readResponseFunction(&http_.stream, &data_, sizeof(data_), &count), QUIL_ERROR_COMPLETE);
}

TEST_F(HttpNginxPeer, ChunkedResponseIsRead) {
  connect("/page.shtml");
  ASSERT_EQ(get("/page.shtml"), QUIL_OK) << nettest::streamErrorText(&http_.stream);
  EXPECT_EQ(body(), "server-side included text");
  // The chunk and its trailer were consumed: the connection is in step for the next request.
  ASSERT_EQ(get("/page.shtml"), QUIL_OK);
  EXPECT_EQ(body(), "server-side included text");
}

}  // namespace
}  // namespace qv::httptest
