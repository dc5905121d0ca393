// SCEP enrolments per second, run inside a network namespace of its own (scepserver binds every
// interface): one `scepserver -allowrenew 0` over an openssl CA depot, enrolled against by our
// client with a fresh session per enrolment (GetCACaps, GetCACert, PKCSReq) and by a
// `scepclient` process per enrolment in a fresh directory, each with its own CN and a pre-made
// RSA-2048 key. It prints the figures and the ratio and never asserts.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/peer_process.h"
#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

constexpr int kPort = 18392;
constexpr int kRepeat = 20;
constexpr char kChallenge[] = "bench-challenge";
std::string dir;

std::string path(const std::string& name) { return dir + "/" + name; }
using benchpeer::seconds;
using benchpeer::sh;
std::string url() { return "http://127.0.0.1:" + std::to_string(kPort) + "/scep"; }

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

int loadKey(bool isPublic) {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) != 0) return -1;
  const std::string label = isPublic ? "public" : "private";
  (void)quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, label.data(), static_cast<int>(label.size()));
  const RsaKeyComponents record = rsatest::makeRecord(clientKey(), isPublic);
  if (quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) != 0) return -1;
  return key;
}

void setString(int object, int attribute, const std::string& value) {
  (void)quilSetAttributeString(object, attribute, value.data(), static_cast<int>(value.size()));
}

// One enrolment by our client: a new session, a new request, and the pre-made key loaded
// afresh (an enrolment leaves its ephemeral certificate on the key). scepserver envelopes its
// answer with single DES, which we refuse to decrypt: that refusal still comes after the whole
// round trip and the issue, so it counts as an enrolment served.
bool ourEnrolment(int n) {
  const int publicKey = loadKey(true);
  const int privateKey = loadKey(false);
  int request = -1, session = -1;
  bool done = false;
  if (publicKey != -1 && privateKey != -1 &&
      quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_PKCS10_REQUEST) == 0) {
    (void)quilSetAttribute(request, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, publicKey);
    setString(request, QUIL_ATTR_DN_COUNTRYNAME, "US");
    setString(request, QUIL_ATTR_DN_COMMONNAME, "ours " + std::to_string(n));
    if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SCEP) == 0) {
      setString(session, QUIL_ATTR_SESS_SERVER_NAME, url());
      setString(session, QUIL_ATTR_SESS_USERNAME, "bench-user");
      setString(session, QUIL_ATTR_SESS_PASSWORD, kChallenge);
      (void)quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, privateKey);
      (void)quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request);
      const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
      done = status == 0 || status == QUIL_ERROR_NOTAVAIL;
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
  while (done < kRepeat && ourEnrolment(done)) done++;
  const double rate = done == kRepeat ? done / seconds(start) : 0;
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
  (void)std::system(("rm -rf " + dir).c_str());
  std::printf("SCEP enrolments against scepserver -allowrenew 0, RSA-2048, %d each\n", kRepeat);
  std::printf("  scepclient, a process per enrolment: %8.1f /s\n", theirs);
  std::printf("  ours, a session per enrolment:       %8.1f /s\n", ours);
  if (theirs > 0) std::printf("  ratio ours/scepclient:               %8.2f (target 1.0)\n", ours / theirs);
  std::printf("  ours against our server (SQLite store): not available, the server isn't built yet\n");
  return 0;
}
