// OCSP responses per second over loopback, from our responder (a SQLite database keyset, an
// RSA-2048 responder key) and from openssl ocsp -index -port with the same key, certificate and
// one good entry, both driven by the same loop of our OCSP client sessions; beside them
// libcrypto's floor, OCSP_basic_sign and i2d_OCSP_RESPONSE per response. The listeners bind
// every interface, so the program runs itself again inside a network namespace (root and
// unshare). Reports only. Run from the repository root: ./build/bench_ocsp
#include <fcntl.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/op_rate.h"
#include "core/kernel/kernel.h"
#include "quilvane.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kOurPort = 18091;
constexpr int kOpensslPort = 18092;

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

std::string dir;
std::string path(const std::string& name) { return dir + "/" + name; }

int importCert(const std::string& name) {
  const Bytes der = rsatest::readFile(path(name + ".der"));
  int cert = -1;
  require(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert) == 0,
          name.c_str());
  return cert;
}

int responderKey() {
  int key = -1;
  require(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "key");
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "responder", 9) == 0, "label");
  const RsaKeyComponents record =
      rsatest::makeRecord(rsatest::readKeyFile(path("responder.key")), false);
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) == 0,
          "key load");
  const Bytes der = rsatest::readFile(path("responder.der"));
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  require(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                              qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                              qv::OBJTYPE_CERTIFICATE) == 0,
          "certificate");
  int32_t cert = info.objectHandle;
  require(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_DEPENDENT), &cert,
                              qv::SETDEP_OPTION_INCREF) == 0,
          "attach");
  (void)qv::krnlSendNotifier(cert, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  return key;
}

// One exchange of a fresh client session: whether the answer was taken.
bool ask(int port, int request) {
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_OCSP) != 0) return false;
  bool ok = quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9) == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port) == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request) == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) == 0;
  int response = -1;
  if (ok && quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &response) == 0) {
    (void)quilDestroyCert(response);
  } else {
    ok = false;
  }
  (void)quilDestroySession(session);
  return ok;
}

bool listening(int port) {
  char wanted[16];
  std::snprintf(wanted, sizeof(wanted), ":%04X ", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find(wanted);
      if (at != std::string::npos && at < 40 && line.find(" 0A ") != std::string::npos) return true;
    }
  }
  return false;
}
void waitListening(int port) {
  for (int i = 0; i < 500 && !listening(port); i++) ::usleep(10000);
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
  const double rate = benchrate::perSecond([&] {
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, ca);
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    bool ok = OCSP_basic_add1_status(basic, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, now,
                                     nullptr) != nullptr &&
              OCSP_basic_sign(basic, signer, key, EVP_sha256(), nullptr, OCSP_NOCERTS) == 1;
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
  dir = (std::filesystem::temp_directory_path() / ("qv_bench_ocsp_" + std::to_string(getpid())))
            .string();
  std::filesystem::create_directories(dir + "/home");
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
  require(std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0, "openssl PKI");
  std::ofstream(dir + "/odbcinst.ini")
      << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
  std::ofstream(dir + "/odbc.ini") << "[qvbench]\nDriver=SQLite3\nDatabase=" << dir
                                   << "/certs.db\nTimeout=100000\n";
  setenv("ODBCSYSINI", dir.c_str(), 1);
  setenv("HOME", (dir + "/home").c_str(), 1);
  require(quilInit() == 0, "quilInit");
  int keyset = -1;
  require(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, "qvbench", QUIL_KEYOPT_CREATE) == 0,
          "keyset");
  const int ca = importCert("ca"), good = importCert("good"), responder = importCert("responder");
  require(quilAddPublicKey(keyset, ca) == 0 && quilAddPublicKey(keyset, good) == 0, "store");
  for (const int cert : {ca, responder}) {
    int32_t handle = cert;
    require(qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_USER_TRUST_MGMT),
                                &handle, qv::MSG_TRUSTMGMT_ADD) == 0,
            "trust");
  }
  int request = -1;
  require(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_OCSP_REQUEST) == 0 &&
              quilSetAttribute(request, QUIL_ATTR_CERT_CACERTIFICATE, ca) == 0 &&
              quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, good) == 0,
          "request");
  const int key = responderKey();

  // Our responder: one server session per request, as an application runs it.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      int session = -1;
      if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_OCSP_SERVER) != 0) break;
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, kOurPort);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_KEYSET, keyset);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
      (void)quilDestroySession(session);
    }
  });
  const double ours = benchrate::perSecond([&] {
    waitListening(kOurPort);
    return ask(kOurPort, request);
  });
  stop = true;
  waitListening(kOurPort);
  (void)ask(kOurPort, request);  // lets the last server session end
  server.join();

  const pid_t openssl = fork();
  if (openssl == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    (void)dup2(null, 1);
    (void)dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execlp("openssl", "openssl", "ocsp", "-index", "index.txt", "-port",
           std::to_string(kOpensslPort).c_str(), "-rsigner", "responder.pem", "-rkey",
           "responder.key", "-CA", "ca.pem", static_cast<char*>(nullptr));
    _exit(127);
  }
  waitListening(kOpensslPort);
  const double theirs = benchrate::perSecond([&] { return ask(kOpensslPort, request); });
  (void)kill(openssl, SIGTERM);
  (void)waitpid(openssl, nullptr, 0);
  const double floor = libcryptoFloor();

  std::printf("OCSP responses per second (our client sessions over loopback)\n");
  std::printf("  our responder (SQLite keyset)     %10.1f\n", ours);
  std::printf("  openssl ocsp -index -port         %10.1f\n", theirs);
  std::printf("  libcrypto sign + encode only      %10.1f\n", floor);
  if (theirs > 0) std::printf("  ours / openssl responder          %10.2fx (target 0.8x)\n", ours / theirs);
  if (floor > 0) std::printf("  ours / libcrypto floor            %10.2fx\n", ours / floor);
  for (const int object : {request, key, ca, good, responder}) (void)quilDestroyObject(object);
  (void)quilKeysetClose(keyset);
  (void)quilEnd();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  if (std::getenv("QV_NET_NAMESPACE") != nullptr) return runInside();
  if (geteuid() != 0 || std::system("command -v unshare >/dev/null 2>&1") != 0) {
    std::printf("needs a network namespace (root and unshare)\n");
    return 0;
  }
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  const std::string command = std::string("unshare --net sh -c 'ip link set lo up && ") +
                              "QV_NET_NAMESPACE=1 exec " + self + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
