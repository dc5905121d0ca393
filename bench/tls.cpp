// TLS handshakes and bulk data on loopback, both roles, beside openssl on the same work:
//  - full and resumed handshakes per second with AES128-SHA256 and DHE-RSA-AES128-SHA256: our
//    client against openssl s_server -www, and openssl s_time -new / -reuse against our server,
//    beside s_time against s_server; closing is outside the timing; server CPU per handshake;
//  - bulk MB/s with AES128-SHA256 (encrypt-then-MAC on, then off): our client fetching from
//    s_server -WWW beside curl on the same server, and curl fetching from our server beside
//    s_server -WWW.
// Reports figures and ratios only. Run from the repository root: ./build/bench_tls [MiB]
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "core/kernel/kernel.h"
#include "core/services/object_stream.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using Clock = std::chrono::steady_clock;
// Relative to the repository root until main swaps in the absolute path. The bulk rounds change
// into gDir before starting s_server, which would then no longer find a relative -key path.
std::string gKeyPath = "tests/contexts/data/rsa_openssl_2048.pem";
// Seconds of summed activation time that each clientHandshakes run collects, matching the -time 3
// given to s_time.
constexpr double kSeconds = 3.0;

// Absolute path of the temporary folder holding cert.pem, cert.der and big.bin. main must set it
// before opensslServer or privateKey runs, as both build file names from it.
std::string gDir;

// Ends the benchmark with status 1 at the first failed setup step. Failures inside a measurement
// are handled differently: they end the loop or yield a figure of 0.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Collects standard output until the command closes it. pclose then waits for the shell, which is
// what makes the command's CPU time visible to childrenCpu. If popen fails the result is an empty
// string, which sTime and curlSpeed turn into 0.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got;
  while (pipe != nullptr && (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
  if (pipe != nullptr) (void)pclose(pipe);
  return out;
}

// Starts a program without waiting for it. The caller owns the returned pid and must pass it to
// stop, which also reaps it. A failed exec isn't reported here: the child exits with 127 and
// opensslServer notices because the port never opens.
pid_t spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's standard streams go to /dev/null so that server output can't mix with the
    // printed table.
    const int null = ::open("/dev/null", O_RDWR);
    (void)::dup2(null, 0);
    (void)::dup2(null, 1);
    (void)::dup2(null, 2);
    // execv wants a null-terminated array of mutable pointers. They point into argv's strings,
    // which stay alive until the exec replaces the process. There is no PATH search, so argv[0]
    // must be a full path.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  (void)::kill(pid, SIGTERM);
  (void)::waitpid(pid, nullptr, 0);
}

// CPU seconds a process has used, from /proc.
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field of stat is the command name in parentheses and may itself hold spaces or
  // parentheses, so parsing starts after the last ')'. Skipping two characters lands on field 3,
  // the state.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Numbering follows proc(5), where fields 14 and 15 are user and system time in clock ticks. At
  // 100 ticks per second, 230 + 20 ticks give 2.5 seconds.
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the calling thread alone, so ourClientBulk must take both readings on the thread that
// does the reading.
double threadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Retries a plain TCP connect with 10 ms pauses, so it gives up after about 5 seconds. The
// successful probe is closed without a handshake, and the server sees it as a connection that ends
// at once.
bool waitForPort(int port) {
  for (int i = 0; i < 500; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = benchnet::loopback(port);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (up) return true;
    ::usleep(10000);
  }
  return false;
}

// Returns once the port accepts connections, so callers can measure straight away. mode is -www
// for a status page or -WWW for files, which s_server looks up relative to the working directory
// it inherits from this process.
pid_t opensslServer(int port, const std::string& cipher, const std::string& mode,
                    bool noEtm = false, bool noCache = false) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",
                                   "127.0.0.1:" + std::to_string(port), "-cert", gDir + "/cert.pem",
                                   "-key", gKeyPath, "-tls1_2", "-cipher", cipher, mode, "-quiet"};
  if (noEtm) argv.push_back("-no_etm");
  if (noCache) argv.push_back("-no_cache");
  const pid_t pid = spawn(argv);
  require(waitForPort(port), "s_server start");
  return pid;
}

// Builds the server's key in two parts: an RSA context loaded from the PEM file, then the
// certificate from cert.der attached to it as a dependent object. The caller owns the returned
// handle; OurServer's thread destroys it when its loop ends.
int privateKey() {
  int key = -1;
  require(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "key context");
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "bench tls key", 13) == 0, "label");
  // The components travel as one fixed-size record, which is why its address and sizeof are passed
  // rather than a string.
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(gKeyPath), false);
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) == 0,
          "key load");
  std::ifstream in(gDir + "/cert.der", std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = qv::CERTSTREAM_OPTION_DATAONLY;
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  require(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                              qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                              qv::OBJTYPE_CERTIFICATE) == 0,
          "certificate import");
  // The attach asks for its own reference (SETDEP_OPTION_INCREF), so the one held since creation
  // is dropped afterwards. From then on the certificate lives as long as the key holds it.
  int32_t cert = info.objectHandle;
  require(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_DEPENDENT), &cert,
                              qv::SETDEP_OPTION_INCREF) == 0,
          "certificate attach");
  (void)qv::krnlSendNotifier(cert, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  return key;
}

// Raw SHA-1 fingerprint of the test certificate, 20 bytes decoded by main. It must be filled
// before the first clientSession call, which hands it to the session to identify the self-signed
// server.
std::string gPin;

// Only prepares the session: the connection and handshake happen when the caller sets
// QUIL_ATTR_SESS_ACTIVE, so they can be timed apart from this setup. The caller destroys the
// session.
int clientSession(int port) {
  int session = -1;
  require(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL) == 0, "client session");
  (void)quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "localhost", 9);
  (void)quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port);
  (void)quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, gPin.data(),
                               static_cast<int>(gPin.size()));
  return session;
}

// Our client's handshakes per second against s_server -www: full ones against a server that
// caches nothing, resumed ones against one that does.
void clientHandshakes(const std::string& cipher, int port, double* full, double* resumed) {
  // Each pass gets a fresh s_server, so the resumed pass begins with an empty server cache and its
  // first handshake is a full one.
  for (const bool resume : {false, true}) {
    const pid_t server = opensslServer(port, cipher, "-www", false, !resume);
    int count = 0;
    double timed = 0;
    // The limit applies to summed handshake time, not to elapsed time, so creating and destroying
    // sessions makes the loop run longer without changing the rate. For example, 600 handshakes in
    // 3.0 timed seconds give 200 per second.
    while (timed < kSeconds) {
      const int session = clientSession(port);
      const auto start = Clock::now();
      const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
      timed += std::chrono::duration<double>(Clock::now() - start).count();
      (void)quilDestroySession(session);
      // A failed handshake ends the pass. Its time is already added but it isn't counted, so a
      // failure on the first try gives a rate of 0.
      if (status != 0) break;
      count++;
    }
    (resume ? *resumed : *full) = timed > 0 ? count / timed : 0;
    stop(server);
  }
}

// Has s_time connect repeatedly for 3 seconds and reads the rate from its report. It returns 0
// when the expected line is absent, which ratio then prints without dividing by it.
double sTime(int port, const std::string& cipher, bool reuse) {
  const std::string out = run("/usr/bin/openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                              " -www / -cipher " + cipher + (reuse ? " -reuse" : " -new") +
                              " -time 3 2>/dev/null");
  // "N connections in T real seconds"
  const size_t at = out.rfind(" connections in ");
  // The search runs from the end because s_time prints an earlier line with the same words for
  // user time; the last one is for real time.
  if (at == std::string::npos) return 0;
  // The count is the text from the start of that line up to the match, and the seconds follow the
  // 16 characters of " connections in ". "900 connections in 3 real seconds" gives 300.
  const size_t begin = out.rfind('\n', at) + 1;
  const double connections = std::atof(out.substr(begin, at - begin).c_str());
  const double seconds = std::atof(out.substr(at + 16).c_str());
  return seconds > 0 ? connections / seconds : 0;
}

// Our server answering each connection with a small page or size bytes, until stopped.
struct OurServer {
  // Set to false by finish on the main thread and read by the server thread, between connections
  // and between blocks of a reply, hence atomic.
  std::atomic<bool> running{true};
  // Successful activations, counted by the server thread. main reads it before and after an s_time
  // run and uses the difference.
  std::atomic<int> handshakes{0};
  std::thread thread;
  int listener = -1, port = 0;
  // Binds and listens before the thread starts, so clients can connect as soon as this returns and
  // need no waitForPort. Every start must be paired with finish, because destroying a std::thread
  // that is still joinable terminates the program.
  void start(long long size) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    port = benchnet::freePort(23000);
    const sockaddr_in address = benchnet::loopback(port);
    require(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                ::listen(listener, 64) == 0,
            "listen");
    const int key = privateKey();
    thread = std::thread([this, key, size] {
      std::vector<char> block(16384, 'x');
      // Connections are served one after another on this single thread, which lets cpuNow stand
      // for the whole server's work.
      while (running) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) break;
        // The socket is ours to set up, as s_server does for its own: the last record and the
        // close alert leave at once instead of waiting for the peer's acknowledgement.
        const int noDelay = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        int session = -1;
        (void)quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL_SERVER);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, fd);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key);
        // Setting this attribute runs the handshake on the accepted socket. If it fails, the reply
        // is skipped, the session and socket are still released and the loop goes on to the next
        // client.
        const int activation = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
        if (activation == 0) {
          handshakes++;
          // The request is read but not examined: every path gets the same reply of size bytes.
          char request[2048];
          int got = 0;
          (void)quilPopData(session, request, sizeof(request), &got);
          const std::string header = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                     std::to_string(size) + "\r\n\r\n";
          int copied = 0;
          (void)quilPushData(session, header.data(), static_cast<int>(header.size()), &copied);
          // Sends whole blocks and then the remainder: a size of 20000 goes out as 16384 and 3616
          // bytes. A failed push, such as after the client leaves, ends the reply early.
          for (long long sent = 0; sent < size && running; sent += static_cast<long long>(block.size())) {
            const int length = static_cast<int>(std::min<long long>(size - sent, block.size()));
            if (quilPushData(session, block.data(), length, &copied) != 0) break;
          }
          (void)quilFlushData(session);
        }
        (void)quilDestroySession(session);
        ::close(fd);
      }
      (void)quilDestroyContext(key);
    });
  }
  // CPU seconds the server thread has used so far.
  double cpuNow() {
    // Reads the server thread's CPU clock from another thread. Call it only between start and
    // finish, while the thread handle is valid. It gives 0 if the clock can't be read.
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &now) != 0) {
      return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  void finish() {
    // Cleared before the accept is woken, so the thread finds it false when it next tests the loop
    // condition. The listener is closed only after the join, because the thread still uses it
    // until then.
    running = false;
    ::shutdown(listener, SHUT_RDWR);
    // Wake a blocking accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = benchnet::loopback(port);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::close(fd);
    thread.join();
    ::close(listener);
  }
};

// CPU seconds of the children reaped so far (curl, once its pipe is closed).
double childrenCpu() {
  // The kernel adds a child's time only once it has been waited for. A running s_server is
  // therefore left out, and a difference taken around run covers just the shell and curl.
  rusage usage{};
  (void)getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Returns curl's average download speed in units of 10^6 bytes per second. It caps the version at
// TLS 1.2 because the named cipher belongs to that version, and -k accepts the self-signed
// certificate.
double curlSpeed(int port, double* cpu = nullptr) {
  const double cpuStart = childrenCpu();
  const std::string out = run("/usr/bin/curl -sk --tls-max 1.2 --ciphers AES128-SHA256 -o /dev/null"
                              " -w '%{speed_download}' https://127.0.0.1:" + std::to_string(port) +
                              "/big.bin");
  if (cpu != nullptr) *cpu = childrenCpu() - cpuStart;
  return std::atof(out.c_str()) / 1e6;
}

// Our client reading size bytes of /big.bin from s_server -WWW.
double ourClientBulk(int port, long long size, double* cpu) {
  // Both clocks start after the handshake and the request, so the figure covers the transfer
  // alone. If activation fails it returns 0 and leaves *cpu as the caller set it.
  const int session = clientSession(port);
  if (quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) != 0) {
    (void)quilDestroySession(session);
    return 0;
  }
  const std::string get = "GET /big.bin HTTP/1.0\r\n\r\n";
  int copied = 0;
  (void)quilPushData(session, get.data(), static_cast<int>(get.size()), &copied);
  (void)quilFlushData(session);
  std::vector<char> buffer(65536);
  long long total = 0;
  const auto start = Clock::now();
  const double cpuStart = threadCpu();
  while (total < size) {
    int got = 0;
    // An error or an empty read ends the loop before size is reached. The speed is then worked out
    // from the bytes that did arrive, the reply's header among them.
    if (quilPopData(session, buffer.data(), static_cast<int>(buffer.size()), &got) != 0 || got == 0) break;
    total += got;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *cpu = threadCpu() - cpuStart;
  (void)quilDestroySession(session);
  return seconds > 0 ? static_cast<double>(total) / seconds / 1e6 : 0;
}

// A quotient above 1 means ours is faster. Two spaces plus 58 columns line up with the 60-column
// heading printed by main.
void ratio(const char* what, double ours, double theirs) {
  std::printf("  %-58s %10.1f  %10.1f  %5.2fx\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const long long mebibytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  const long long size = mebibytes * 1024 * 1024;
  char absolute[4096];
  require(::realpath(gKeyPath.c_str(), absolute) != nullptr, "key file (run from the repository root)");
  gKeyPath = absolute;
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/qv-bench-tls-XXXXXX";
  require(::mkdtemp(pattern) != nullptr, "temporary folder");
  gDir = pattern;
  // The commands are chained with &&, so any failing step fails the whole check. truncate makes
  // big.bin a file of zeros of the wanted length without writing its data.
  require(std::system(("openssl req -x509 -key " + std::string(gKeyPath) + " -subj /CN=localhost"
                       " -days 30 -out " + gDir + "/cert.pem 2>/dev/null && openssl x509 -in " +
                       gDir + "/cert.pem -outform DER -out " + gDir + "/cert.der && truncate -s " +
                       std::to_string(size) + " " + gDir + "/big.bin")
                          .c_str()) == 0,
          "certificate and file");
  const std::string fingerprint = run("openssl x509 -in " + gDir + "/cert.pem -noout -fingerprint -sha1");
  // Decodes the pairs after '=' in steps of three to pass over the colons: "AB:1F" becomes bytes
  // 0xAB and 0x1F. The bound stops the loop at the trailing newline.
  for (size_t i = fingerprint.find('=') + 1; i + 1 < fingerprint.size(); i += 3) {
    gPin.push_back(static_cast<char>(std::stoi(fingerprint.substr(i, 2), nullptr, 16)));
  }
  require(quilInit() == 0, "init");
  std::printf("%-60s %10s  %10s  %s\n", "handshakes/s", "ours", "openssl", "ratio");
  int port = benchnet::freePort(21000);
  for (const char* cipher : {"AES128-SHA256", "DHE-RSA-AES128-SHA256"}) {
    double full = 0, resumed = 0;
    clientHandshakes(cipher, port, &full, &resumed);
    const pid_t reference = opensslServer(port, cipher, "-www");
    const double fullRef = sTime(port, cipher, false), resumedRef = sTime(port, cipher, true);
    const double serverCpuStart = processCpu(reference);
    // Another run of full handshakes between two CPU readings, so the resumed ones don't dilute
    // the cost. The rate times 3 seconds estimates the number of handshakes, and the tiny addend
    // prevents a division by zero if s_time reported nothing.
    const double cpuProbe = sTime(port, cipher, false);
    const double serverCpuRef = (processCpu(reference) - serverCpuStart) / (cpuProbe * 3 + 1e-9);
    stop(reference);
    OurServer ours;
    // Two bytes of body keep the reply small, so the handshake dominates each connection.
    ours.start(2);
    // CPU of full handshakes only, as for s_server.
    const double cpuBefore = ours.cpuNow();
    const int handshakesBefore = ours.handshakes;
    const double fullOurs = sTime(ours.port, cipher, false);
    // Taken before the resumed run below, so the count and the CPU time cover the same
    // connections.
    const int fullHandshakes = ours.handshakes - handshakesBefore;
    const double serverCpuOurs =
        fullHandshakes > 0 ? (ours.cpuNow() - cpuBefore) / fullHandshakes : 0;
    const double resumedOurs = sTime(ours.port, cipher, true);
    ours.finish();
    std::printf("%s\n", cipher);
    ratio("our client -> s_server -www, full (vs s_time -new)", full, fullRef);
    ratio("our client -> s_server -www, resumed (vs s_time -reuse)", resumed, resumedRef);
    ratio("s_time -new -> our server (vs s_server)", fullOurs, fullRef);
    ratio("s_time -reuse -> our server (vs s_server)", resumedOurs, resumedRef);
    std::printf("  server CPU ms per full handshake: ours %.2f, s_server %.2f\n",
                serverCpuOurs * 1000, serverCpuRef * 1000);
    port = benchnet::freePort(port + 1);
  }
  std::printf("\nbulk MB/s over %lld MiB, AES128-SHA256\n", mebibytes);
  for (const bool noEtm : {false, true}) {
    // s_server -WWW opens big.bin relative to its working directory, which it inherits when
    // spawned, so this must come before opensslServer.
    require(::chdir(gDir.c_str()) == 0, "into the file's folder");
    const pid_t server = opensslServer(port, "AES128-SHA256", "-WWW", noEtm);
    double oursCpu = 0, curlCpu = 0;
    // Three readings split one server's CPU between its two clients: 1.2, 2.0 and 3.1 seconds mean
    // 0.8 for ours and 1.1 for curl.
    const double serverCpuStart = processCpu(server);
    const double oursClient = ourClientBulk(port, size, &oursCpu);
    const double serverCpuMiddle = processCpu(server);
    const double curlRef = curlSpeed(port, &curlCpu);
    const double serverCpuEnd = processCpu(server);
    stop(server);
    std::printf("%s\n", noEtm ? "encrypt-then-MAC off (s_server -no_etm)" : "encrypt-then-MAC on");
    ratio("our client <- s_server -WWW (vs curl)", oursClient, curlRef);
    // When s_server can't keep up, both clients wait on it: their own CPU tells them apart, and
    // s_server's own CPU shows what each client's way of reading costs the sender.
    const double gibibytes = static_cast<double>(size) / (1024.0 * 1024 * 1024);
    std::printf("  client CPU s per GiB: ours %.2f, curl %.2f\n", oursCpu / gibibytes,
                curlCpu / gibibytes);
    std::printf("  s_server CPU s per GiB: serving ours %.2f, serving curl %.2f\n",
                (serverCpuMiddle - serverCpuStart) / gibibytes,
                (serverCpuEnd - serverCpuMiddle) / gibibytes);
    if (!noEtm) {
      // curl offers encrypt-then-MAC, which our server takes.
      OurServer ours;
      ours.start(size);
      // curlRef comes from this same round, so both sides of the ratio ran with encrypt-then-MAC
      // on offer.
      ratio("curl <- our server (vs curl <- s_server -WWW)", curlSpeed(ours.port), curlRef);
      ours.finish();
    }
    port = benchnet::freePort(port + 1);
  }
  (void)quilEnd();
  (void)std::system(("rm -rf " + gDir).c_str());
  return 0;
}
