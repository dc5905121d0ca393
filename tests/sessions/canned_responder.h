// A responder for the request/response session tests that answers every POST with fixed bytes,
// whatever was asked, so that clients can be shown refusals and damaged answers.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/contexts/rsa_key_text.h"
#include "tests/sessions/session_peers.h"

namespace ocsptest {

using Bytes = std::vector<uint8_t>;

// An HTTP/1.0 responder on 127.0.0.1 whose every answer is the current content of answer.bin,
// with server.txt as its Server header.
class CannedResponder {
 public:
  bool start() {
    dir_ = sesstest::makeTempDir();
    port_ = sesstest::freePort();
    if (dir_.empty() || port_ < 0) return false;
    std::ofstream(dir_ + "/canned.py") << R"(import http.server, sys
class Canned(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def version_string(self):
        return open(sys.argv[2] + "/server.txt").read().strip()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = open(sys.argv[2] + "/answer.bin", "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/ocsp-response")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Canned).serve_forever()
)";
    serve(Bytes{0x30, 0x03, 0x0A, 0x01, 0x03}, "TestResponder/1.0");
    pid_ = sesstest::spawn({"/usr/bin/timeout", "60", "/usr/bin/python3", dir_ + "/canned.py",
                            std::to_string(port_), dir_},
                           dir_ + "/log");
    return pid_ > 0 && sesstest::waitForPort(port_);
  }
  void serve(const Bytes& answer, const std::string& server) {
    rsatest::writeFile(dir_ + "/answer.bin", answer);
    std::ofstream(dir_ + "/server.txt") << server << "\n";
  }
  int port() const { return port_; }
  ~CannedResponder() {
    sesstest::stopChild(pid_);
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace ocsptest
