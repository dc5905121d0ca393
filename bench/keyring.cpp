// Key ring and HTTP keyset speed. (1) Finding the last key of a 1000-key public ring (a 50-key gpg
// export repeated, its last key unique) through the keyset, in MB/s, beside `gpg --list-packets`
// over the same ring with its output discarded. (2) Fetches per second of a small certificate
// over one keep-alive connection from a loopback server thread, beside curl fetching the same
// 1000 URLs in one run with libcrypto's d2i_X509 on each body. Reports only.
// Run from the repository root: ./build/bench_keyring
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quilvane.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Ends the whole process on failure, so callers carry on without checking. The temporary directory
// made in main then stays on disk, as its removal is the last step of a full run.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Returns the status from std::system, which is 0 only when the shell command itself exited with
// 0; that is why callers compare with 0.
int run(const std::string& command) { return std::system(command.c_str()); }

// A file that cannot be opened gives an empty vector, not an error.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- (1) the ring scan ----------------------------------------------------------------------

void ringScan(const std::string& dir) {
  // A home directory of its own keeps the generated keys out of the user's key ring.
  const std::string gpg = "gpg --homedir " + dir + "/home --batch --passphrase '' ";
  std::filesystem::create_directories(dir + "/home");
  for (int i = 0; i < 50; i++) {
    require(run(gpg + "--quick-gen-key 'User " + std::to_string(i) + " <user" + std::to_string(i) +
                "@example.org>' rsa1024 sign never >/dev/null 2>&1") == 0,
            "gpg key generation");
  }
  // The pattern matches the address part shared by all 50 user IDs, so one export yields them all.
  // The last key uses another domain, which keeps it out of the repeated part and makes its name
  // unique in the ring.
  require(run(gpg + "--export 'example.org' > " + dir + "/fifty.gpg 2>/dev/null") == 0, "export");
  require(run(gpg + "--quick-gen-key 'Last <last@example.net>' rsa1024 sign never >/dev/null 2>&1") ==
              0,
          "gpg key generation");
  require(run(gpg + "--export last@example.net > " + dir + "/last.gpg 2>/dev/null") == 0, "export");
  const Bytes fifty = readAll(dir + "/fifty.gpg"), last = readAll(dir + "/last.gpg");
  Bytes ring;
  // 20 copies of 50 keys plus the last one make 1001. The searched key has to stay at the end, so
  // that a front-to-back scan passes over all the others.
  for (int i = 0; i < 20; i++) ring.insert(ring.end(), fifty.begin(), fifty.end());
  ring.insert(ring.end(), last.begin(), last.end());
  const std::string ringPath = dir + "/ring.gpg";
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before the keyset opens it.
  std::ofstream(ringPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(ring.data()), static_cast<std::streamsize>(ring.size()));
  const double megabytes = static_cast<double>(ring.size()) / 1e6;

  int keyset = -1;
  require(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, ringPath.c_str(),
                         QUIL_KEYOPT_READONLY) == 0,
          "ring open");
  constexpr int kRounds = 20;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; i++) {
    int key = -1;
    require(quilGetPublicKey(keyset, &key, QUIL_KEYID_NAME, "last@example.net") == 0, "lookup");
    (void)quilDestroyContext(key);
  }
  // Each lookup counts as the whole ring, since its match lies at the end: a 0.5 MB ring found 20
  // times in 0.05 s is 200 MB/s. Opening the keyset is outside the timing.
  const double ours = megabytes * kRounds / seconds(start);
  (void)quilKeysetClose(keyset);
  start = Clock::now();
  // Each of the five runs starts a shell and a gpg process, and that start-up counts in gpg's
  // time.
  for (int i = 0; i < 5; i++) {
    require(run("gpg --homedir " + dir + "/home --list-packets " + ringPath +
                " >/dev/null 2>&1") == 0,
            "gpg --list-packets");
  }
  const double theirs = megabytes * 5 / seconds(start);
  (void)run("gpgconf --homedir " + dir + "/home --kill all >/dev/null 2>&1");
  std::printf("ring scan, %zu bytes, last of 1001 keys: %.1f MB/s; gpg --list-packets %.1f MB/s;"
              " ratio %.2f\n",
              ring.size(), ours, theirs, ours / theirs);
}

// ---- (2) HTTP fetches -------------------------------------------------------------------------

struct Server {
  // Owned by the thread that calls start and finish, while serve runs on the member thread. body
  // must be filled before start, because serve builds its one response from it at the beginning;
  // stop is atomic because both threads use it.
  int listenSocket = -1;
  int port = 0;
  Bytes body;
  std::atomic<bool> stop{false};
  std::thread thread;

  // An ephemeral port the library takes in a URL (at most 49151).
  void start() {
    // The port in the address stays 0, so the system picks one. If it picks 53124, that socket is
    // closed and another is tried; 40211 would end the loop.
    for (int i = 0; i < 1000 && (port == 0 || port > 49151); i++) {
      if (listenSocket >= 0) close(listenSocket);
      listenSocket = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      require(bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0,
              "bind");
      socklen_t length = sizeof(address);
      // bind does not write the chosen port back into the address, so it has to be asked for here.
      getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin_port);
    }
    require(listen(listenSocket, 8) == 0, "listen");
    // The socket already listens when the thread starts, so a client may connect as soon as start
    // returns, even before the first accept.
    thread = std::thread([this] { serve(); });
  }
  // Each connection in turn: every request gets the certificate, kept alive.
  void serve() {
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/pkix-cert\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string response = header + std::string(body.begin(), body.end());
    while (!stop) {
      const int connection = accept(listenSocket, nullptr, nullptr);
      // The way out for an idle server: finish shuts the listening socket down, which makes the
      // waiting accept fail.
      if (connection < 0) return;
      std::string pending;
      char buffer[4096];
      for (;;) {
        const ssize_t got = read(connection, buffer, sizeof(buffer));
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        // A request may arrive in pieces, or share a read with the next, so text gathers in
        // pending until a blank line ends it. With 100 bytes held and the blank line at 86, 90 are
        // erased and 10 wait for more. Requests are taken to have no body.
        for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
          pending.erase(0, end + 4);
          if (write(connection, response.data(), response.size()) < 0) break;
        }
      }
      close(connection);
    }
  }
  void finish() {
    stop = true;
    // On Linux it is the shutdown that wakes a blocked accept; close alone would not. join also
    // waits for serve to leave its read loop, so clients must have closed their connections by
    // now.
    shutdown(listenSocket, SHUT_RDWR);
    close(listenSocket);
    thread.join();
  }
};

void httpFetches(const std::string& dir) {
  require(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -subj "
              "'/CN=alice' -addext 'subjectAltName=email:alice@example.org' -outform DER -out " +
              dir + "/cert.der >/dev/null 2>&1") == 0,
          "openssl req");
  Server server;
  server.body = readAll(dir + "/cert.der");
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/certs";
  int keyset = -1;
  require(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_HTTP, url.c_str(),
                         QUIL_KEYOPT_READONLY) == 0,
          "HTTP keyset open");
  constexpr int kFetches = 1000;
  auto start = Clock::now();
  for (int i = 0; i < kFetches; i++) {
    int certificate = -1;
    require(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "alice") == 0, "fetch");
    (void)quilDestroyCert(certificate);
  }
  const double ours = kFetches / seconds(start);
  (void)quilKeysetClose(keyset);

  // One curl run over all the URLs reuses its connection.
  std::string config;
  // Each URL needs its own output entry, as curl pairs them in order; a single one would cover
  // only the first transfer.
  for (int i = 0; i < kFetches; i++) config += "url = \"" + url + "?name=alice\"\noutput = \"/dev/null\"\n";
  std::ofstream(dir + "/curl.conf") << config;
  // curl runs after the keyset is closed, because serve handles one connection at a time and would
  // leave a second client waiting.
  start = Clock::now();
  require(run("curl -s -K " + dir + "/curl.conf >/dev/null 2>&1") == 0, "curl");
  // Fetching and parsing are timed apart and added up, to match a library call that returns a
  // certificate object: 0.20 s of curl and 0.05 s of parsing give 4000/s.
  double curlTime = seconds(start);
  start = Clock::now();
  for (int i = 0; i < kFetches; i++) {
    // d2i_X509 moves this pointer past what it parsed, so it starts again at the body for each
    // certificate.
    const unsigned char* p = server.body.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(server.body.size()));
    require(cert != nullptr, "d2i_X509");
    X509_free(cert);
  }
  curlTime += seconds(start);
  const double theirs = kFetches / curlTime;
  server.finish();
  std::printf("HTTP fetches of a %zu-byte certificate: %.0f/s; curl with d2i_X509 %.0f/s; "
              "ratio %.2f\n",
              server.body.size(), ours, theirs, ours / theirs);
}

}  // namespace

int main() {
  require(quilInit() == 0, "quilInit");
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array, copied
  // only after the call.
  char pattern[] = "/tmp/qv_bench_keyring_XXXXXX";
  require(mkdtemp(pattern) != nullptr, "mkdtemp");
  const std::string dir = pattern;
  ringScan(dir);
  httpFetches(dir);
  std::filesystem::remove_all(dir);
  (void)quilEnd();
  return 0;
}
