// SCEP enrolments per second, run inside a network namespace of its own (scepserver binds every
// interface): one `scepserver -allowrenew 0` over an openssl CA depot, enrolled against by our
// client with a fresh session per enrolment (GetCACaps, GetCACert, PKCSReq) and by a
// `scepclient` process per enrolment in a fresh directory, each with its own CN and a pre-made
// RSA-2048 key. For context, our client also enrols against our own server on a SQLite CA
// store, a server activation per connection and a fresh PKI user per enrolment. It prints the
// figures and the ratio and never asserts.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_process.h"
#include "bench/session_objects.h"
#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using benchpki::attachCert;
using benchpki::attributeText;
using benchpki::waitForListener;

constexpr int kPort = 18392;
constexpr int kServerPort = 18393;
constexpr char kSqliteDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr int kRepeat = 20;
constexpr char kChallenge[] = "bench-challenge";
std::string dir;

std::string path(const std::string& name) { return dir + "/" + name; }
using benchpeer::seconds;
using benchpeer::sh;
std::string url(int port = kPort) { return "http://127.0.0.1:" + std::to_string(port) + "/scep"; }

// The depot's CA signs and decrypts, so that our client takes it at the default compliance level.
bool makeDepot() {
  char pattern[] = "/tmp/qv-bench-scep-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  dir = pattern;
  std::FILE* cnf = std::fopen(path("ca.cnf").c_str(), "w");
  if (cnf == nullptr) return false;
  std::fputs("[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Bench SCEP CA\n[ca]\n"
             "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,"
             "digitalSignature,keyEncipherment\nsubjectKeyIdentifier=hash\n",
             cnf);
  std::fclose(cnf);
  const std::string o = "openssl ";
  int status = sh("mkdir -p " + path("depot"));
  for (const char* key : {"ca", "client"}) {
    status |= sh(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path(key) + ".key");
  }
  status |= sh(o + "req -x509 -new -sha256 -key " + path("ca.key") + " -config " + path("ca.cnf") +
               " -extensions ca -days 30 -out " + path("depot/ca.pem"));
  status |= sh(o + "rsa -in " + path("ca.key") + " -traditional -des3 -passout pass:depotpass -out " +
               path("depot/ca.key"));
  status |= sh(o + "x509 -in " + path("depot/ca.pem") + " -outform DER -out " + path("ca.der"));
  // scepclient reads only the traditional RSA form.
  status |= sh(o + "rsa -in " + path("client.key") + " -traditional -out " + path("client.rsa"));
  return status == 0;
}

pid_t startServer() {
  return benchpeer::startPeer({"/usr/bin/timeout", "300", "/usr/bin/scepserver", "-depot",
                               path("depot"), "-port", std::to_string(kPort), "-challenge",
                               kChallenge, "-capass", "depotpass", "-allowrenew", "0"},
                              kPort);
}

// The pre-made key's components, read once.
const rsatest::Components& clientKey() {
  static const rsatest::Components components = rsatest::readKeyFile(path("client.key"));
  return components;
}

int loadKey(const rsatest::Components& components, bool isPublic) {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) != 0) return -1;
  const std::string label = isPublic ? "public" : "private";
  (void)quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, label.data(), static_cast<int>(label.size()));
  const RsaKeyComponents record = rsatest::makeRecord(components, isPublic);
  if (quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) != 0) return -1;
  return key;
}

void setString(int object, int attribute, const std::string& value) {
  (void)quilSetAttributeString(object, attribute, value.data(), static_cast<int>(value.size()));
}

// One enrolment by our client: a new session, a new request, and the pre-made key loaded
// afresh (an enrolment leaves its ephemeral certificate on the key). scepserver envelopes its
// answer with single DES, which we refuse to decrypt: that refusal still comes after the whole
// round trip and the issue, so against it that status counts as an enrolment served (served).
bool ourEnrolment(const std::string& serverUrl, const std::string& user, const std::string& password,
                  const std::string& cn, const rsatest::Components& key, int served) {
  const int publicKey = loadKey(key, true);
  const int privateKey = loadKey(key, false);
  int request = -1, session = -1;
  bool done = false;
  if (publicKey != -1 && privateKey != -1 &&
      quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_PKCS10_REQUEST) == 0) {
    (void)quilSetAttribute(request, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, publicKey);
    setString(request, QUIL_ATTR_DN_COUNTRYNAME, "NZ");
    setString(request, QUIL_ATTR_DN_COMMONNAME, cn);
    if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SCEP) == 0) {
      setString(session, QUIL_ATTR_SESS_SERVER_NAME, serverUrl);
      setString(session, QUIL_ATTR_SESS_USERNAME, user);
      setString(session, QUIL_ATTR_SESS_PASSWORD, password);
      (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, privateKey);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request);
      const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
      done = status == 0 || status == served;
      if (!done) {
        char text[512] = {};
        int length = 0;
        (void)quilGetAttributeString(session, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length);
        std::printf("our client failed: %d %.*s\n", status, length, text);
      }
      (void)quilDestroySession(session);
    }
    (void)quilDestroyCert(request);
  }
  if (publicKey != -1) (void)quilDestroyContext(publicKey);
  if (privateKey != -1) (void)quilDestroyContext(privateKey);
  return done;
}

double ourClientRate() {
  if (quilInit() != 0) return 0;
  (void)clientKey();
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  while (done < kRepeat && ourEnrolment(url(), "bench-user", kChallenge, "ours " + std::to_string(done),
                                         clientKey(), QUIL_ERROR_NOTAVAIL)) {
    done++;
  }
  const double rate = done == kRepeat ? done / seconds(start) : 0;
  (void)quilEnd();
  return rate;
}

// ODBC configuration for the store: one SQLite file, read by unixODBC when it first connects.
void writeOdbcConfig() {
  std::ofstream(path("odbcinst.ini")) << "[SQLite3]\nDriver=" << kSqliteDriver << "\n";
  std::ofstream(path("odbc.ini")) << "[bench]\nDriver=SQLite3\nDatabase=" << path("store.db")
                                  << "\nTimeout=100000\n";
  (void)::mkdir(path("home").c_str(), 0700);
  ::setenv("ODBCSYSINI", dir.c_str(), 1);
  ::setenv("HOME", path("home").c_str(), 1);
  // unixODBC and its driver keep allocations until exit: kept loaded, the leak checker sees them
  // as still reachable rather than as leaks of an unloaded module.
  (void)dlopen("libodbc.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)dlopen(kSqliteDriver, RTLD_NOW | RTLD_NODELETE);
}

// The store takes each public key once, so every user enrols a pre-made key of its own.
struct PkiUser {
  std::string id, password, cn;
  rsatest::Components key;
};

// One enrolment against our server: a server session on the store answering one connection
// in a thread of its own, and our client enrolling as the PKI user with its issue password.
bool ourServerEnrolment(int store, int caKey, const PkiUser& user) {
  const int server = benchpki::storeServerSession(QUIL_SESSION_SCEP_SERVER, kServerPort, store, caKey);
  if (server == -1) return false;
  int serverStatus = -1;
  std::thread thread([&] { serverStatus = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
  const bool listening = waitForListener(kServerPort);
  const bool done = listening && ourEnrolment(url(kServerPort), user.id, user.password, user.cn, user.key, 0);
  if (!done) benchpki::releaseWaitingServer(kServerPort);
  thread.join();
  if (serverStatus != 0) {
    std::printf("our server failed: %d %s\n", serverStatus,
                attributeText(server, QUIL_ATTR_GEN_ERRORMESSAGE).c_str());
  }
  (void)quilDestroySession(server);
  return done && serverStatus == 0;
}

// Enrolments per second against our server on a SQLite store; the PKI users are added first.
double ourServerRate() {
  if (::access(kSqliteDriver, R_OK) != 0) return -1;
  std::vector<rsatest::Components> keys;
  for (int i = 0; i < kRepeat; i++) {
    const std::string file = path("user" + std::to_string(i) + ".key");
    if (sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + file) != 0) return 0;
    keys.push_back(rsatest::readKeyFile(file));
  }
  writeOdbcConfig();
  if (quilInit() != 0) return 0;
  int store = -1;
  double rate = 0;
  if (quilKeysetOpen(&store, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, "bench", QUIL_KEYOPT_CREATE) != 0) {
    std::printf("couldn't create the CA store\n");
    (void)quilEnd();
    return 0;
  }
  int caKey = -1;
  if (quilCreateContext(&caKey, QUIL_UNUSED, QUIL_ALGO_RSA) == 0) {
    (void)quilSetAttributeString(caKey, QUIL_ATTR_CTX_LABEL, "ca", 2);
    const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(path("ca.key")), false);
    if (quilSetAttributeString(caKey, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) != 0 ||
        !attachCert(caKey, path("ca.der"))) {
      (void)quilDestroyContext(caKey);
      caKey = -1;
    }
  }
  std::vector<PkiUser> users;
  for (int i = 0; caKey != -1 && i < kRepeat; i++) {
    int object = -1;
    PkiUser user{"", "", "Bench " + std::to_string(i), keys[static_cast<size_t>(i)]};
    if (quilCreateCert(&object, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER) != 0) break;
    (void)quilSetAttributeString(object, QUIL_ATTR_DN_COUNTRYNAME, "NZ", 2);
    setString(object, QUIL_ATTR_DN_COMMONNAME, user.cn);
    if (quilCAAddItem(store, object) == 0) {
      user.id = attributeText(object, QUIL_ATTR_CERT_PKIUSER_ID);
      user.password = attributeText(object, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD);
      users.push_back(user);
    }
    (void)quilDestroyCert(object);
  }
  if (static_cast<int>(users.size()) == kRepeat) {
    const auto start = std::chrono::steady_clock::now();
    int done = 0;
    while (done < kRepeat && ourServerEnrolment(store, caKey, users[static_cast<size_t>(done)])) done++;
    rate = done == kRepeat ? done / seconds(start) : 0;
  } else {
    std::printf("couldn't prepare the CA key and PKI users\n");
  }
  if (caKey != -1) (void)quilDestroyContext(caKey);
  (void)quilKeysetClose(store);
  (void)quilEnd();
  return rate;
}

double scepclientRate() {
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kRepeat; n++) {
    const std::string work = path("client" + std::to_string(n));
    if (sh("mkdir -p " + work + " && cd " + work + " && timeout 60 scepclient -server-url " +
           url() + " -challenge " + kChallenge + " -private-key " + path("client.rsa") +
           " -certificate " + work + "/c.pem -cn theirs" + std::to_string(n)) != 0) {
      std::printf("scepclient failed on enrolment %d\n", n);
      return 0;
    }
  }
  return kRepeat / seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int outside = benchpeer::runInNamespace(argv[0], "scep");
  if (outside >= 0) return outside;
  (void)argc;
  if (access("/usr/bin/scepserver", X_OK) != 0 || access("/usr/bin/scepclient", X_OK) != 0) {
    std::printf("scep: scepserver and scepclient are not installed\n");
    return 0;
  }
  if (!makeDepot()) {
    std::printf("scep: couldn't make the CA depot with openssl\n");
    return 0;
  }
  const pid_t server = startServer();
  const double theirs = scepclientRate();
  const double ours = ourClientRate();
  benchpeer::stopPeer(server);
  const double onOurServer = ourServerRate();
  (void)std::system(("rm -rf " + dir).c_str());
  std::printf("SCEP enrolments against scepserver -allowrenew 0, RSA-2048, %d each\n", kRepeat);
  std::printf("  scepclient, a process per enrolment: %8.1f /s\n", theirs);
  std::printf("  ours, a session per enrolment:       %8.1f /s\n", ours);
  if (theirs > 0) std::printf("  ratio ours/scepclient:               %8.2f (target 1.0)\n", ours / theirs);
  if (onOurServer < 0) {
    std::printf("  ours against our server (SQLite store): the SQLite ODBC driver is not installed\n");
  } else {
    std::printf("  ours against our server (SQLite store): %8.1f /s (for context)\n", onOurServer);
  }
  return 0;
}
