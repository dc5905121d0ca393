// Real peers for the session tests, each started and stopped by pid with bounded waits:
//  - a python3 http.server (under /usr/bin/python3) that echoes POST bodies, speaking HTTP/1.0
//    (one request per connection) or HTTP/1.1 keep-alive, and counting the connections it took;
//  - openssl s_client connecting to a port, its output kept in a file.
// A missing peer skips its test, and fails it under CI=true.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/sessions/session_test_support.h"

namespace sesstest {

inline bool peerAvailable(const char* path, const char* what) {
  if (::access(path, X_OK) == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << what << " is missing (" << path << ")";
  }
  return false;
}

inline std::string makeTempDir() {
  char pattern[] = "/tmp/qv-session-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  return dir != nullptr ? dir : "";
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The certificate attached to a private key the way a keyset read attaches it: as data only,
// the key being the private key it belongs to.
inline void attachCertificate(int key, const std::vector<uint8_t>& der) {
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  EXPECT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                                qv::OBJTYPE_CERTIFICATE),
            0);
  int32_t cert = info.objectHandle;
  EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_DEPENDENT), &cert,
                                qv::SETDEP_OPTION_INCREF),
            0);
  (void)qv::krnlSendNotifier(cert, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
}

// Stops a child: TERM, then KILL after about two seconds.
inline void stopChild(pid_t pid) {
  if (pid <= 0) return;
  (void)::kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  (void)::kill(pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
}

// A process from argv, stdout and stderr into logPath, stdin from /dev/null or kept open by
// a pipe (s_client ends when its input does).
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath,
                   int* stdinWriter = nullptr) {
  int pipeFds[2] = {-1, -1};
  if (stdinWriter != nullptr && ::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)::dup2(log, 1);
    (void)::dup2(log, 2);
    if (stdinWriter != nullptr) {
      (void)::dup2(pipeFds[0], 0);
      ::close(pipeFds[1]);
    } else {
      const int null = ::open("/dev/null", O_RDONLY);
      (void)::dup2(null, 0);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (stdinWriter != nullptr) {
    ::close(pipeFds[0]);
    *stdinWriter = pipeFds[1];
  }
  return pid;
}

// Whether something accepts connections on 127.0.0.1:port, within about five seconds.
inline bool waitForPort(int port) {
  for (int i = 0; i < 500; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (up) return true;
    ::usleep(10000);
  }
  return false;
}

class PythonEcho {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  // keepAlive: HTTP/1.1 with persistent connections, else HTTP/1.0.
  bool start(bool keepAlive) {
    dir_ = makeTempDir();
    port_ = freePort();
    if (dir_.empty() || port_ < 0) return false;
    const std::string script = dir_ + "/echo.py";
    std::ofstream(script) << R"(import http.server, sys
count = 0
class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = sys.argv[2]
    def setup(self):
        global count
        super().setup()
        count += 1
        with open(sys.argv[3], "w") as f:
            f.write(str(count))
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Echo).serve_forever()
)";
    pid_ = spawn({"/usr/bin/timeout", "60", kPython, script, std::to_string(port_),
                  keepAlive ? "HTTP/1.1" : "HTTP/1.0", dir_ + "/connections"},
                 dir_ + "/log");
    // The readiness probe is a connection too; the count starts after it.
    if (!waitForPort(port_)) return false;
    ::usleep(50000);
    baseConnections_ = connections();
    return true;
  }
  ~PythonEcho() {
    stopChild(pid_);
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  int port() const { return port_; }
  int connections() const {
    const std::string text = readFile(dir_ + "/connections");
    return (text.empty() ? 0 : std::atoi(text.c_str())) - baseConnections_;
  }
  std::string log() const { return readFile(dir_ + "/log"); }

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
  int baseConnections_ = 0;
};

}  // namespace sesstest
