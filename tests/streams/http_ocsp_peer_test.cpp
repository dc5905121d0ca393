// The HTTP layer against the openssl ocsp client (an HTTP/1.0 peer) and responder on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/streams/http_fixture.h"
#include "tests/streams/net_namespace.h"

namespace qv::httptest {
namespace {


// A CA, an end-entity certificate, an OCSP request for it and the responder's answer.
class HttpOcspPeer : public nettest::NetTest {
 protected:
  // Builds the keys, certificates, request and reference answer with the openssl tool, so both
  // tests exchange real DER messages.
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl missing";
    char dir[] = "/tmp/qv_ocsp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The steps are joined with && because each needs files from earlier ones, and a failure
    // anywhere then gives a nonzero exit code. The index is empty, so the responder knows nothing
    // of the certificate; the tests are about carrying the bytes, not about the status inside the
    // answer.
    const std::string script =
        "cd " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
        "-subj /CN=TestCA -days 30 && openssl req -newkey rsa:2048 -nodes -keyout ee.key -out ee.csr "
        "-subj /CN=ee && openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out ee.pem -days 30 && openssl ocsp -issuer ca.pem -cert ee.pem -reqout req.der -no_nonce "
        "&& touch index.txt && openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem "
        "-reqin req.der -respout resp.der";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    request_ = test::readWholeFile(dir_ + "/req.der");
    response_ = test::readWholeFile(dir_ + "/resp.der");
  }
  void TearDown() override {
    // dir_ stays empty when SetUp skips or cannot create the directory, and then there is nothing
    // to remove.
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
  std::vector<uint8_t> request_, response_;
};


TEST_F(HttpOcspPeer, OpensslClientTakesOurReply) {
  const int32_t port = nettest::nextFreePort();
  HttpOverTcp http;
  // Both start at 1, which passes the checks below. If the read fails, writeStatus keeps that
  // value and the failure shows up in readStatus alone.
  int32_t readStatus = 1, writeStatus = 1;
  std::vector<uint8_t> received;
  // The server needs its own thread because listenAndRead blocks until the openssl client, started
  // from the main thread, has connected.
  std::thread server([&] {
    test::GuardedBuffer buffer(4096);
    HttpDataInfo data;
    readStatus = http.listenAndRead(port, &buffer, &data);
    if (readStatus < 0) return;
    // The request is copied out first, since the reply is built in the same buffer and overwrites
    // it.
    received.assign(buffer.data(), buffer.data() + data.bytesTransferred);
    memcpy(buffer.data(), response_.data(), response_.size());
    writeStatus = http.reply(&buffer, static_cast<int32_t>(response_.size()));
  });
  ASSERT_TRUE(waitForListener(port));
  // The client saves the response it got to got.der. With -noverify its exit code does not depend
  // on the signature, and the byte comparison below checks the content instead.
  const std::string command = "cd " + dir_ + " && timeout 10 openssl ocsp -reqin req.der -url "
                              "http://127.0.0.1:" + std::to_string(port) +
                              "/ -respout got.der -noverify >/dev/null 2>&1";
  const int exitCode = std::system(command.c_str());
  // The thread writes the statuses and received, so they may be read only after the join.
  server.join();
  EXPECT_GE(readStatus, 0) << nettest::streamErrorText(&http.stream);
  EXPECT_GE(writeStatus, 0);
  EXPECT_EQ(received, request_);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(test::readWholeFile(dir_ + "/got.der"), response_);
  EXPECT_EQ(http.close(), QUIL_OK);
}

TEST_F(HttpOcspPeer, OurClientPostsToOpensslResponder) {
  // openssl ocsp -port binds every interface.
  QV_IN_NET_NAMESPACE();
  const int32_t port = nettest::nextFreePort();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    // The arguments below name the index, key and certificate by relative path, so the child must
    // first be in dir_.
    if (chdir(dir_.c_str()) != 0) _exit(127);
    const std::string portText = std::to_string(port);
    // With -nrequest 1 the responder exits by itself after one answer, which lets the waitpid
    // below return without a kill. The 15 second timeout covers the case where no request arrives.
    execlp("timeout", "timeout", "15", "openssl", "ocsp", "-index", "index.txt", "-port",
           portText.c_str(), "-rsigner", "ca.pem", "-rkey", "ca.key", "-CA", "ca.pem",
           "-nrequest", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(waitForListener(port));
  HttpOverTcp http;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  NetConnectInfo info = nettest::clientInfo(url.c_str(), port);
  ErrorInfo errorInfo{};
  ASSERT_EQ(sNetConnect(&http.stream, STREAM_PROTOCOL_TCP, &info, &errorInfo), QUIL_OK);
  http.attach();
  test::GuardedBuffer buffer(4096);
  memcpy(buffer.data(), request_.data(), request_.size());
  HttpDataInfo data;
  ASSERT_EQ(initHttpInfo(&data, buffer.data(), buffer.size(), static_cast<int32_t>(request_.size()),
                         nullptr, nullptr),
            QUIL_OK);
  data.contentType = "application/ocsp-request";
  // The length goes with the pointer and must match the text: 11 characters, a slash and 12 more
  // make 24.
  data.contentTypeLen = 24;
  ASSERT_GE(swrite(&http.stream, &data, sizeof(data)), 0);
  // Resets the record for reading; the response then overwrites the request in the same buffer.
  ASSERT_EQ(initHttpInfo(&data, buffer.data(), buffer.size(), 0, nullptr, nullptr), QUIL_OK);
  ASSERT_GE(sread(&http.stream, &data, sizeof(data)), 0) << nettest::streamErrorText(&http.stream);
  test::writeWholeFile(dir_ + "/ours.der",
                       std::vector<uint8_t>(buffer.data(), buffer.data() + data.bytesTransferred));
  EXPECT_EQ(http.close(), QUIL_OK);
  waitpid(pid, nullptr, 0);
  // The signature is checked against the CA here, so a response damaged on its way through the
  // HTTP layer would make openssl fail.
  const std::string check = "cd " + dir_ +
                            " && openssl ocsp -respin ours.der -CAfile ca.pem -resp_text "
                            ">/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace qv::httptest
