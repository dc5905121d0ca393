// Requests per second served on loopback: our HTTP server (a POST of 1 KiB answered with 1 KiB,
// keep-alive) beside nginx answering the same exchange with `return 200` of the same size. One
// small load client over plain sockets drives both with the same connections and request count.
// Reports only; without nginx on the machine, ours is reported alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/error_info.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "streams/http.h"
#include "bench/loopback.h"
#include "streams/net.h"

namespace {

using qv::DEFAULT_USER_HANDLE;
using qv::QUIL_OK;
using Clock = std::chrono::steady_clock;

// Each connection has one client thread, and on our side one server thread too. The total is 4 x
// 10000 = 40000 requests.
constexpr int32_t kConnections = 4;
constexpr int32_t kRequestsPerConnection = 10000;
constexpr int32_t kBodySize = 1024;
constexpr int32_t kTimeout = 5;
constexpr double kDeadlineSeconds = 15;  // a stuck run gives up instead of hanging

using benchnet::freePort;
using benchnet::listenerUp;
using benchnet::loopback;

// ---- The load client -------------------------------------------------------------------------------

struct LoadConnection {
  // -1 marks the absence of a socket, which is what closeAll tests.
  int fd = -1;
  std::string pending;  // bytes received beyond the last response

  // Reads one response with a Content-Length body; false on anything else.
  bool readResponse() {
    char buffer[16384];
    size_t headerEnd = std::string::npos;
    // pending is searched before each recv, so a header that came with the previous response is
    // used without waiting. The pass limit stops a peer that never ends its header.
    for (int i = 0; i < 1000 && (headerEnd = pending.find("\r\n\r\n")) == std::string::npos; i++) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<size_t>(got));
    }
    if (headerEnd == std::string::npos || pending.compare(0, 12, "HTTP/1.1 200") != 0) return false;
    size_t length = 0;
    bool haveLength = false;
    // The walk starts after the status line. The last header line ends at headerEnd itself, so the
    // next start is headerEnd + 2 and the loop stops.
    for (size_t line = pending.find("\r\n") + 2; line < headerEnd;) {
      const size_t end = pending.find("\r\n", line);
      // Header names are case-insensitive, hence strncasecmp. The length test asks for at least
      // one character after the 15 of the name and colon.
      if (end - line > 15 && strncasecmp(pending.c_str() + line, "Content-Length:", 15) == 0) {
        length = std::strtoul(pending.c_str() + line + 15, nullptr, 10);
        haveLength = true;
      }
      line = end + 2;
    }
    if (!haveLength) return false;
    // The 4 is the blank-line separator: with headerEnd at 120 and a 1024-byte body, the response
    // ends at 1148.
    const size_t total = headerEnd + 4 + length;
    for (int i = 0; i < 1000 && pending.size() < total; i++) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<size_t>(got));
    }
    // A body of another size is refused, so a rate is reported only when both servers moved the
    // same amount of data.
    if (pending.size() < total || length != static_cast<size_t>(kBodySize)) return false;
    pending.erase(0, total);
    return true;
  }
};

std::string makeRequest() {
  std::string request =
      "POST /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " + std::to_string(kBodySize) + "\r\n\r\n";
  request.append(static_cast<size_t>(kBodySize), 'q');
  return request;
}

bool connectOne(int32_t port, LoadConnection* connection) {
  connection->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  // On failure the socket stays in fd, and closing it is left to the caller.
  if (::connect(connection->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return false;
  }
  // Without Nagle's algorithm a small segment is not held back until earlier data is acknowledged,
  // which would measure delays instead of the server.
  const int on = 1;
  setsockopt(connection->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // A silent server makes recv fail after kTimeout seconds, so the client thread gets back to
  // report a failure.
  const timeval limit{kTimeout, 0};
  setsockopt(connection->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return true;
}

void closeAll(std::vector<LoadConnection>& connections) {
  for (auto& connection : connections) {
    if (connection.fd >= 0) ::close(connection.fd);
    // Resetting fd makes a second call harmless: runLoad closes the connections and its callers
    // close them again.
    connection.fd = -1;
  }
}

// Requests per second over connected keep-alive connections (closed afterwards), or a negative
// value on failure.
double runLoad(std::vector<LoadConnection>& connections) {
  const std::string request = makeRequest();
  std::atomic<int32_t> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& connection : connections) {
    // Each thread holds a pointer to its own element, so the vector must not be resized until the
    // threads are joined.
    threads.emplace_back([&, c = &connection] {
      for (int32_t i = 0; i < kRequestsPerConnection; i++) {
        // The deadline is checked between requests. A partial send counts as a failure, and
        // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
        // SIGPIPE that would end the process.
        if (std::chrono::duration<double>(Clock::now() - start).count() > kDeadlineSeconds ||
            ::send(c->fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()) ||
            !c->readResponse()) {
          failures++;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The clock is read after the joins, so the slowest connection sets the time: 40000 requests in
  // 2 s give 20000 per second.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  closeAll(connections);
  if (failures != 0) return -1;
  return static_cast<double>(kConnections) * kRequestsPerConnection / seconds;
}

// ---- Our server: one listening stream per connection, sharing the pooled socket --------------------

struct GuardedBlock {
  void* data = qv::safeBufferAlloc(qv::MIN_SAFEBUFFER_ALLOC);
  ~GuardedBlock() { if (data != nullptr) qv::safeBufferFree(data); }
};

// Serves one client until it closes: read a POST, answer with the same-sized body. *listened turns
// 1 (or -1) once sNetListen has returned.
void serveConnection(int32_t port, std::atomic<int32_t>* listened, std::atomic<int32_t>* errors) {
  // The blocks are declared before the stream and freed on return, so they outlive its use of
  // them, sNetDisconnect included.
  GuardedBlock readBuffer, writeBuffer, body;
  qv::NetConnectInfo info;
  qv::initNetConnectInfo(&info, DEFAULT_USER_HANDLE, kTimeout, kTimeout, qv::NET_OPTION_HOSTNAME);
  info.port = port;
  info.interface = "127.0.0.1";
  info.interfaceLength = 9;
  qv::Stream stream{};
  qv::ErrorInfo errorInfo{};
  // A failed allocation skips the listen. The -1 stored below ends measureOurs's wait at once
  // instead of letting it run out.
  if (readBuffer.data == nullptr || writeBuffer.data == nullptr || body.data == nullptr ||
      qv::sNetListen(&stream, qv::STREAM_PROTOCOL_TCP, &info, &errorInfo) != QUIL_OK) {
    (*errors)++;
    *listened = -1;
    return;
  }
  *listened = 1;
  // The buffers are attached after sNetListen because the stream starts out zeroed and netStream
  // is null until then.
  stream.buffer = static_cast<uint8_t*>(readBuffer.data);
  stream.bufSize = qv::MIN_SAFEBUFFER_ALLOC;
  stream.netStream->writeBuffer = static_cast<uint8_t*>(writeBuffer.data);
  stream.netStream->writeBufSize = qv::MIN_SAFEBUFFER_ALLOC;
  qv::setStreamLayerHTTP(stream.netStream);
  (void)qv::sioctlSet(&stream, qv::STREAM_IOCTL_READTIMEOUT, kTimeout);
  for (int32_t i = 0; i < kRequestsPerConnection; i++) {
    qv::HttpDataInfo data;
    // data is prepared twice over the same body block: with length 0 to receive the POST, then
    // with kBodySize to send the answer. A request of any other size counts as an error.
    if (qv::initHttpInfo(&data, body.data, qv::MIN_SAFEBUFFER_ALLOC, 0, nullptr, nullptr) != QUIL_OK ||
        qv::sread(&stream, &data, sizeof(data)) < 0 || data.bytesAvail != kBodySize ||
        qv::initHttpInfo(&data, body.data, qv::MIN_SAFEBUFFER_ALLOC, kBodySize, nullptr, nullptr) !=
            QUIL_OK) {
      (*errors)++;
      break;
    }
    data.contentType = "application/octet-stream";
    data.contentTypeLen = 24;
    if (qv::swrite(&stream, &data, sizeof(data)) < 0) {
      (*errors)++;
      break;
    }
  }
  // The read buffer belongs to readBuffer, so the stream lets go of it before it is disconnected.
  stream.buffer = nullptr;
  stream.bufSize = 0;
  (void)qv::sNetDisconnect(&stream);
}

// Listeners sharing one pooled socket all wake on a connection and the losers of the accept give
// up, so each server stream gets its client before the next one listens.
double measureOurs() {
  const int32_t port = freePort(27000);
  std::atomic<int32_t> errors{0};
  // The vector gets its full size at once because atomics cannot be moved and the threads keep
  // pointers to the elements.
  std::vector<std::atomic<int32_t>> listened(kConnections);
  std::vector<std::thread> servers;
  std::vector<LoadConnection> connections(kConnections);
  bool connected = true;
  for (int32_t i = 0; i < kConnections && connected; i++) {
    listened[i] = 0;
    servers.emplace_back(serveConnection, port, &listened[i], &errors);
    connected = listenerUp(port) && connectOne(port, &connections[i]);
    // Polling every 5 ms for at most 1000 passes gives the server about 5 seconds to report. Only
    // then does the next one start.
    for (int wait = 0; connected && wait < 1000 && listened[i] == 0; wait++) usleep(5000);
    connected = connected && listened[i] == 1;
  }
  const double rate = connected ? runLoad(connections) : -1;
  closeAll(connections);
  // A server still waiting for its client (set-up failed) gets one that closes at once.
  for (int32_t i = 0; i < static_cast<int32_t>(servers.size()); i++) {
    // A nonzero value means that this server's listen call has returned, so it needs no client to
    // release it. The loop after this one joins it.
    if (listened[i] != 0) continue;
    LoadConnection unblock;
    (void)connectOne(port, &unblock);
    servers[i].join();
    if (unblock.fd >= 0) ::close(unblock.fd);
  }
  for (auto& server : servers) {
    if (server.joinable()) server.join();
  }
  // One server error voids the result even if the clients finished their load.
  return errors != 0 ? -1 : rate;
}

// ---- nginx, in a private prefix under /tmp ------------------------------------------------------------

bool haveNginx() { return std::system("command -v nginx >/dev/null 2>&1") == 0; }

double measureNginx() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char prefix[] = "/tmp/qv_bench_http_XXXXXX";
  if (mkdtemp(prefix) == nullptr) return -1;
  const std::string dir = prefix;
  const int32_t port = freePort(27300);
  const std::string body(static_cast<size_t>(kBodySize), 'r');
  // The pid file, error log and temporary paths all lie in the private directory, so no
  // system-wide nginx paths are needed. keepalive_requests is far above the 10000 sent on each
  // connection, so nginx does not close one in the middle of the run.
  const std::string config =
      "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n" +
      "events { worker_connections 64; }\n"
      "http {\n  access_log off;\n  default_type application/octet-stream;\n"
      "  keepalive_requests 100000;\n  client_body_temp_path " + dir + "/body;\n"
      "  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n"
      "  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n"
      "    location / { return 200 \"" + body + "\"; }\n  }\n}\n";
  const std::string configPath = dir + "/nginx.conf";
  FILE* file = std::fopen(configPath.c_str(), "w");
  if (file == nullptr) return -1;
  std::fputs(config.c_str(), file);
  std::fclose(file);
  // Start and stop share the same prefix and configuration, which is how the stop command finds
  // the right pid file.
  const std::string base = "nginx -p " + dir + " -c " + configPath;
  double rate = -1;
  if (std::system((base + " 2>" + dir + "/start.log").c_str()) == 0 && listenerUp(port)) {
    std::vector<LoadConnection> connections(kConnections);
    bool connected = true;
    for (auto& connection : connections) connected = connected && connectOne(port, &connection);
    rate = connected ? runLoad(connections) : -1;
    closeAll(connections);
  }
  (void)std::system((base + " -s stop 2>/dev/null").c_str());
  // nginx removes its pid file when it exits. Waiting for that, for about 2 seconds at most, keeps
  // the directory from being deleted under a running server.
  for (int i = 0; i < 200 && access((dir + "/nginx.pid").c_str(), F_OK) == 0; i++) usleep(10000);
  (void)std::system(("rm -rf " + dir).c_str());
  return rate;
}

}  // namespace

int main() {
  if (quilInit() != QUIL_OK) {
    std::printf("library start failed\n");
    return 1;
  }
  const double ours = measureOurs();
  (void)quilEnd();
  std::printf("POST of %d bytes answered with %d bytes, keep-alive, %d connections x %d requests\n",
              kBodySize, kBodySize, kConnections, kRequestsPerConnection);
  if (ours < 0) {
    std::printf("  our server: run failed\n");
  } else {
    std::printf("  our server %10.0f requests/s\n", ours);
  }
  if (!haveNginx()) {
    std::printf("  nginx: not installed, ours reported alone\n");
    // A missing nginx is not an error: the exit code then depends on our run alone.
    return ours < 0 ? 1 : 0;
  }
  const double nginx = measureNginx();
  if (nginx < 0) {
    std::printf("  nginx: run failed\n");
    return 1;
  }
  std::printf("  nginx      %10.0f requests/s\n", nginx);
  // A failed run of ours is -1, which would print a meaningless negative ratio.
  if (ours > 0) std::printf("  ratio ours/nginx %.2fx\n", ours / nginx);
  return ours < 0 ? 1 : 0;
}
