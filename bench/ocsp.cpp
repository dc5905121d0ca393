// OCSP responses per second over loopback, from our responder (a SQLite database keyset, an
// RSA-2048 responder key) and from openssl ocsp -index -port with the same key, certificate and
// one good entry, both driven by the same loop of our OCSP client sessions; beside them
// libcrypto's floor, OCSP_basic_sign and i2d_OCSP_RESPONSE per response. The listeners bind
// every interface, so the program runs itself again inside a network namespace (root and
// unshare). Reports only. Run from the repository root: ./build/bench_ocsp
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/op_rate.h"
#include "bench/session_objects.h"
#include "core/kernel/kernel.h"
#include "quilvane.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kOurPort = 18091;
constexpr int kOpensslPort = 18092;

// Any failed set-up step ends the process with status 1 after printing its name, so the callers
// below carry on without checking results themselves.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Working directory of the inner run. runInside sets it before anything else, because path() and
// the certificate and key readers build their file names from it.
std::string dir;
std::string path(const std::string& name) { return dir + "/" + name; }

// Reads the DER file the openssl script wrote under this name. The caller owns the returned
// handle; runInside destroys all three at its end.
int importCert(const std::string& name) {
  const Bytes der = rsatest::readFile(path(name + ".der"));
  int cert = -1;
  require(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert) == 0,
          name.c_str());
  return cert;
}

// Loads the same responder.key file that the openssl responder gets with -rkey and that
// libcryptoFloor reads, so all three rates rest on the same signing key. The 9 is the length of
// the label without its terminator.
int responderKey() {
  int key = -1;
  require(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "key");
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "responder", 9) == 0, "label");
  const RsaKeyComponents record =
      rsatest::makeRecord(rsatest::readKeyFile(path("responder.key")), false);
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) == 0,
          "key load");
  require(benchpki::attachCert(key, path("responder.der")), "certificate attach");
  return key;
}

// One exchange of a fresh client session: whether the answer was taken.
bool ask(int port, int request) {
  // The && chain stops at the first refused setting, and the active attribute goes last because it
  // starts the exchange with the server, port and request already in place.
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_OCSP) != 0) return false;
  bool ok = quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9) == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port) == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request) == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) == 0;
  int response = -1;
  // A readable response object is the measure of success; its contents aren't examined. It is a
  // separate object, so it is destroyed here on every exchange, and the session after it on both
  // paths.
  if (ok && quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &response) == 0) {
    (void)quilDestroyCert(response);
  } else {
    ok = false;
  }
  (void)quilDestroySession(session);
  return ok;
}

// CPU clock ticks a process has used, from /proc.
long processTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so the search runs from the end. A process that is gone gives empty text and 0 ticks.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the parenthesis and the space after it makes the state letter the first word read,
  // which is field 3. Counting from there, fields 14 and 15 are user and system time, and their
  // sum is returned.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());
  }
  return ticks;
}

// Whether someone listens on the port: a bind probe (refused only by a listener, since both
// sides reuse addresses) costs microseconds where reading /proc/net/tcp costs milliseconds,
// which would be charged to every request of our one-session-per-request responder.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The probe binds but doesn't listen, and closes at once, so it leaves the port free for the
  // responder that is about to take it.
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0;
  ::close(fd);
  return taken;
}
// Gives up after 50000 sleeps of 100 microseconds, at least five seconds, without reporting it:
// the exchange that follows then fails and shows the problem.
void waitListening(int port) {
  for (int i = 0; i < 50000 && !listening(port); i++) ::usleep(100);
}

// libcrypto's own cost of a response: sign a basic response with one good entry, encode it.
double libcryptoFloor() {
  FILE* f = std::fopen(path("responder.pem").c_str(), "r");
  X509* signer = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(path("responder.key").c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(path("ca.pem").c_str(), "r");
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(path("good.pem").c_str(), "r");
  X509* leaf = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  require(signer != nullptr && key != nullptr && ca != nullptr && leaf != nullptr, "PEM");
  // The files are parsed before this point, so the rate covers building, signing and encoding
  // alone.
  const double rate = benchrate::perSecond([&] {
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    // The null digest selects SHA-1 for the certificate ID, which is built from the leaf's serial
    // number and the issuer's name and key.
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, ca);
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    // The status call copies the ID and the time, so both are still ours to free below.
    // OCSP_NOCERTS leaves the signer's certificate out of the response.
    bool ok = OCSP_basic_add1_status(basic, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, now,
                                     nullptr) != nullptr &&
              OCSP_basic_sign(basic, signer, key, EVP_sha256(), nullptr, OCSP_NOCERTS) == 1;
    // The response holds an encoded copy of the basic response, so both objects are freed
    // separately. The free functions accept null, which lets a failed step run through the same
    // clean-up.
    OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char* der = nullptr;
    ok = ok && response != nullptr && i2d_OCSP_RESPONSE(response, &der) > 0;
    OPENSSL_free(der);
    OCSP_RESPONSE_free(response);
    ASN1_TIME_free(now);
    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(basic);
    return ok;
  });
  X509_free(signer);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(key);
  return rate;
}

int runInside() {
  // The process ID in the name keeps two runs at the same time out of each other's files.
  dir = (std::filesystem::temp_directory_path() / ("qv_bench_ocsp_" + std::to_string(getpid())))
            .string();
  std::filesystem::create_directories(dir + "/home");
  // Builds a CA, a responder certificate with the OCSPSigning usage and a leaf with serial 0x1001.
  // The index line at the end names the same serial in hex, 1001, and marks it V for valid, which
  // is how openssl ocsp finds the good entry. The && links make one failed command fail the whole
  // script.
  const std::string script =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
      " -subj '/CN=Bench CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign"
      " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
      "extendedKeyUsage=OCSPSigning\\n' > resp.ext && printf 'basicConstraints=CA:FALSE\\n' > ee.ext"
      " && openssl req -newkey rsa:2048 -nodes -keyout responder.key -subj /CN=responder -out r.csr"
      " && openssl x509 -req -in r.csr -CA ca.pem -CAkey ca.key -set_serial 0x2001 -days 30"
      " -extfile resp.ext -out responder.pem"
      " && openssl req -newkey rsa:2048 -nodes -keyout good.key -subj /CN=good -out g.csr"
      " && openssl x509 -req -in g.csr -CA ca.pem -CAkey ca.key -set_serial 0x1001 -days 30"
      " -extfile ee.ext -out good.pem"
      " && for c in ca responder good; do openssl x509 -in $c.pem -outform DER -out $c.der; done"
      " && printf 'V\\t301231000000Z\\t\\t1001\\tunknown\\t/CN=good\\n' > index.txt";
  // The parentheses make the redirection cover every command of the chain and not just the last.
  require(std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0, "openssl PKI");
  std::ofstream(dir + "/odbcinst.ini")
      << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
  std::ofstream(dir + "/odbc.ini") << "[qvbench]\nDriver=SQLite3\nDatabase=" << dir
                                   << "/certs.db\nTimeout=100000\n";
  // ODBCSYSINI points unixODBC at the two files just written, so the data source qvbench resolves
  // here and not in the machine's own configuration. It has to be set before the keyset is opened.
  setenv("ODBCSYSINI", dir.c_str(), 1);
  setenv("HOME", (dir + "/home").c_str(), 1);
  require(quilInit() == 0, "quilInit");
  int keyset = -1;
  require(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, "qvbench", QUIL_KEYOPT_CREATE) == 0,
          "keyset");
  const int ca = importCert("ca"), good = importCert("good"), responder = importCert("responder");
  // The CA and the leaf go into the database our responder answers from; the responder's own
  // certificate is attached to its key instead.
  require(quilAddPublicKey(keyset, ca) == 0 && quilAddPublicKey(keyset, good) == 0, "store");
  for (const int cert : {ca, responder}) {
    // The message takes the handle by address, hence a local copy that can be modified.
    int32_t handle = cert;
    require(qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_USER_TRUST_MGMT),
                                &handle, qv::MSG_TRUSTMGMT_ADD) == 0,
            "trust");
  }
  // One request object serves every exchange with both responders, so neither is asked for
  // anything different. The issuer is set along with the leaf because a certificate ID depends on
  // both.
  int request = -1;
  require(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_OCSP_REQUEST) == 0 &&
              quilSetAttribute(request, QUIL_ATTR_CERT_CACERTIFICATE, ca) == 0 &&
              quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, good) == 0,
          "request");
  const int key = responderKey();

  // Our responder: one server session per request, as an application runs it.
  std::atomic<bool> stop{false};
  // ended counts the server sessions already destroyed, and the client side compares it with asked
  // to know when the server has caught up. exited tells the closing loop that the thread has left.
  std::atomic<int> ended{0};
  std::atomic<bool> exited{false};
  std::atomic<int64_t> serverCpuUs{0};
  std::thread server([&] {
    while (!stop) {
      int session = -1;
      if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_OCSP_SERVER) != 0) break;
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, kOurPort);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_KEYSET, keyset);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
      (void)quilDestroySession(session);
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      // Stored before ended goes up, so whoever sees the new count also sees CPU time at least
      // that recent. For example, 2 s and 345678900 ns become 2345678 microseconds.
      serverCpuUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      ended++;
    }
    exited = true;
  });
  // Each session's listener closes with it: the next request waits for that, then for the next
  // listener, or it could land in the old one's queue and be reset.
  int asked = 0;
  int64_t cpuStart = -1;
  int endedStart = 0;
  const double ours = benchrate::perSecond([&] {
    // The baseline is taken on the first call that finds the server caught up. The server then
    // waits for a request, so the CPU time and the count read here belong to the same moment.
    if (cpuStart < 0 && asked > 0 && ended >= asked) {
      cpuStart = serverCpuUs;  // from the end of the first exchange on
      endedStart = ended;
    }
    // Order matters: first the old session must be gone, then the new listener up, and then asked
    // rises for the request about to go out. The wait is bounded to about four seconds.
    for (int i = 0; i < 200000 && ended < asked; i++) ::usleep(20);
    waitListening(kOurPort);
    asked++;
    return ask(kOurPort, request);
  });
  // Every session has ended once the next one listens or the loop stops.
  for (int i = 0; i < 200000 && ended < asked; i++) ::usleep(20);
  // Average over the sessions since the baseline: a CPU difference of 1200000 microseconds over
  // 400 sessions gives 3.00 ms. Without a baseline or a later session the figure is 0.
  const double ourCpuMs = cpuStart >= 0 && ended > endedStart
                              ? static_cast<double>(serverCpuUs - cpuStart) / 1000.0 /
                                    (ended - endedStart)
                              : 0;
  // At most one more session starts after the stop: a request lets it end.
  stop = true;
  // The server tests stop between sessions, so it may be waiting inside one. Asking again only
  // when ended has reached asked keeps to one outstanding request at a time.
  for (int i = 0; i < 50000 && !exited; i++) {
    if (ended >= asked && listening(kOurPort)) {
      asked++;
      (void)ask(kOurPort, request);
    }
    ::usleep(100);
  }
  // The thread uses key, keyset and these counters by reference, so it has to be gone before they
  // are destroyed and before the fork.
  server.join();

  const pid_t openssl = fork();
  if (openssl == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    (void)dup2(null, 1);
    (void)dup2(null, 2);
    // The file names below are relative to the working directory. Changing it in the child leaves
    // the parent's alone, and _exit avoids running the parent's exit handlers or flushing its
    // buffered output twice.
    if (chdir(dir.c_str()) != 0) _exit(127);
    execlp("openssl", "openssl", "ocsp", "-index", "index.txt", "-port",
           std::to_string(kOpensslPort).c_str(), "-rsigner", "responder.pem", "-rkey",
           "responder.key", "-CA", "ca.pem", static_cast<char*>(nullptr));
    _exit(127);
  }
  waitListening(kOpensslPort);
  // Read once the port is up, so the start of openssl isn't charged to its responses.
  const long cpuTicksStart = processTicks(openssl);
  int theirCount = 0;
  const double theirs = benchrate::perSecond([&] {
    theirCount++;
    return ask(kOpensslPort, request);
  });
  // Has to be read before waitpid removes the process from /proc. With 100 ticks a second, 150
  // ticks over 500 requests give 3.00 ms each.
  const double theirCpuMs =
      theirCount > 0 ? static_cast<double>(processTicks(openssl) - cpuTicksStart) * 1000.0 /
                           static_cast<double>(sysconf(_SC_CLK_TCK)) / theirCount
                     : 0;
  (void)kill(openssl, SIGTERM);
  (void)waitpid(openssl, nullptr, 0);
  const double floor = libcryptoFloor();

  std::printf("OCSP responses per second (our client sessions over loopback)\n");
  std::printf("  our responder (SQLite keyset)     %10.1f\n", ours);
  std::printf("  openssl ocsp -index -port         %10.1f\n", theirs);
  std::printf("  libcrypto sign + encode only      %10.1f\n", floor);
  std::printf("  server CPU ms per response: ours %.2f, openssl %.2f\n", ourCpuMs, theirCpuMs);
  // A rate of 0 stands for a failed exchange, so the ratio is left out and not divided by zero.
  if (theirs > 0) std::printf("  ours / openssl responder          %10.2fx (target 0.8x)\n", ours / theirs);
  if (floor > 0) std::printf("  ours / libcrypto floor            %10.2fx\n", ours / floor);
  for (const int object : {request, key, ca, good, responder}) (void)quilDestroyObject(object);
  (void)quilKeysetClose(keyset);
  (void)quilEnd();
  // The SQLite database lives in this directory, so it goes after the keyset is closed.
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  // The variable is set by the command below, which is how the second start of this program knows
  // it is already inside the namespace.
  if (std::getenv("QV_NET_NAMESPACE") != nullptr) return runInside();
  if (geteuid() != 0 || std::system("command -v unshare >/dev/null 2>&1") != 0) {
    std::printf("needs a network namespace (root and unshare)\n");
    return 0;
  }
  // readlink doesn't terminate its result: the zero fill and the byte held back do.
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  // A new network namespace starts with its loopback interface down, so it is brought up first.
  // exec puts this program in the shell's place, and its exit status comes back through unshare.
  const std::string command = std::string("unshare --net sh -c 'ip link set lo up && ") +
                              "QV_NET_NAMESPACE=1 exec " + self + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
