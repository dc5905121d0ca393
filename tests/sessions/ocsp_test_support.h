// The OCSP tests' public-key infrastructure, made once per run by openssl in a temporary folder:
// a CA with three end-entity certificates (good and revoked in the responder's index, one it
// doesn't know), responders with and without id-kp-OCSPSigning, and a second CA with a responder
// of its own. Keys with their certificates attached, requests, and openssl ocsp as a responder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/contexts/rsa_key_text.h"
#include "tests/sessions/session_peers.h"
#include "tests/streams/net_namespace.h"

namespace ocsptest {

using namespace qv;
using Bytes = std::vector<uint8_t>;

// Inside the test's own network namespace every port is free; the certificates name this one.
constexpr int kResponderPort = 18080;

struct OcspPki {
  std::string dir;
  bool ready = false;

  OcspPki() {
    dir = sesstest::makeTempDir();
    if (dir.empty()) return;
    const std::string ca =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    const std::string script =
        "cd " + dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
        " -subj '/CN=OCSP Test CA'" + ca +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -days 30"
        " -subj '/CN=OCSP Other CA'" + ca +
        " && printf 'basicConstraints=CA:FALSE\\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
        std::to_string(kResponderPort) +
        "/\\n' > ee.ext"
        " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
        "extendedKeyUsage=OCSPSigning\\n' > resp.ext"
        " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n' > noeku.ext"
        " && mk() { openssl req -newkey rsa:2048 -nodes -keyout $1.key -subj \"/CN=$1\" -out $1.csr"
        " && openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -set_serial $3 -days 30"
        " -extfile $4.ext -out $1.pem && openssl x509 -in $1.pem -outform DER -out $1.der; }"
        " && mk good ca 0x1001 ee && mk revoked ca 0x1002 ee && mk unknown ca 0x1003 ee"
        " && mk responder ca 0x2001 resp && mk noeku ca 0x2002 noeku && mk responder2 ca2 0x2003 resp"
        " && openssl x509 -in ca.pem -outform DER -out ca.der"
        " && openssl x509 -in ca2.pem -outform DER -out ca2.der"
        " && printf 'V\\t301231000000Z\\t\\t1001\\tunknown\\t/CN=good\\n"
        "R\\t301231000000Z\\t250101000000Z\\t1002\\tunknown\\t/CN=revoked\\n' > index.txt"
        " && printf 'unique_subject = no\\n' > index.txt.attr";
    ready = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~OcspPki() {
    if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

inline const OcspPki& pki() {
  static const OcspPki instance;
  return instance;
}

inline int importCert(const std::string& name) {
  const Bytes der = rsatest::readFile(pki().path(name + ".der"));
  int cert = -1;
  EXPECT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert), 0)
      << name;
  return cert;
}

// Through the trust manager itself: the certificate attribute trusts only CAs, while a
// configured responder certificate (as the configuration file holds it) needn't be one.
inline void setTrusted(int cert, bool trusted) {
  int32_t handle = cert;
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_TRUST_MGMT), &handle,
                            trusted ? MSG_TRUSTMGMT_ADD : MSG_TRUSTMGMT_DELETE),
            0);
}

// The private key of `name` with its certificate attached, as a keyset read gives it.
inline int keyWithCert(const std::string& name) {
  int key = -1;
  EXPECT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
  EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, name.c_str(),
                                   static_cast<int>(name.size())),
            0);
  const RsaKeyComponents record =
      rsatest::makeRecord(rsatest::readKeyFile(pki().path(name + ".key")), false);
  EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)), 0);
  sesstest::attachCertificate(key, rsatest::readFile(pki().path(name + ".der")));
  return key;
}

// An unsigned OCSP request for the certificate, issued by ca.
inline int makeRequest(int ca, int cert) {
  int request = -1;
  EXPECT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_OCSP_REQUEST), 0);
  EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CACERTIFICATE, ca), 0);
  EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, cert), 0);
  return request;
}

// Whether something listens on the port, from the kernel's socket tables: a probe connection
// would be taken as the one request a listener is waiting for. Within about five seconds.
inline bool waitForListener(int port) {
  char wanted[16];
  std::snprintf(wanted, sizeof(wanted), ":%04X ", port);
  for (int i = 0; i < 500; i++) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream lines(sesstest::readFile(table));
      std::string line;
      while (std::getline(lines, line)) {
        // local_address rem_address st: a listener is state 0A.
        const size_t at = line.find(wanted);
        if (at != std::string::npos && at < 40 && line.find(" 0A ") != std::string::npos) {
          return true;
        }
      }
    }
    ::usleep(10000);
  }
  return false;
}

inline std::string sessionErrorText(int session) {
  char text[600] = {};
  int length = 0;
  if (quilGetAttributeString(session, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length) != 0) return "";
  return std::string(text, static_cast<size_t>(length));
}

// curl posting a file to 127.0.0.1:port while `serve` (a session's activation) answers; curl is
// reaped, or stopped when it is left without an answer and would go on retrying.
template <typename Serve>
int postWithCurl(int port, const std::string& contentType, const std::string& file,
                 const std::string& out, Serve serve) {
  (void)std::remove(out.c_str());
  const pid_t curl = sesstest::spawn(
      {"/usr/bin/curl", "-s", "--max-time", "10", "--retry", "20", "--retry-connrefused",
       "--retry-delay", "0", "-H", "Content-Type: " + contentType, "--data-binary", "@" + file,
       "-o", out, "http://127.0.0.1:" + std::to_string(port) + "/"},
      out + ".log");
  const int status = serve();
  bool ended = false;
  for (int i = 0; i < 300 && !ended; i++) {
    ended = ::waitpid(curl, nullptr, WNOHANG) == curl;
    if (!ended) ::usleep(10000);
  }
  if (!ended) sesstest::stopChild(curl);
  return status;
}

// openssl ocsp -port answering exactly one request, stopped by pid on every path. A probe
// connection would hold up its single-threaded loop: it is ready once it says so.
class OpensslResponder {
 public:
  bool start(int port, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "20", "/usr/bin/openssl", "ocsp",
                                     "-index", pki().path("index.txt"), "-port",
                                     std::to_string(port), "-CA", pki().path("ca.pem"),
                                     "-nrequest", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    log_ = pki().path("responder_" + std::to_string(port) + ".log");
    (void)std::remove(log_.c_str());
    pid_ = sesstest::spawn(argv, log_);
    for (int i = 0; i < 500 && pid_ > 0; i++) {
      if (sesstest::readFile(log_).find("waiting for OCSP client connections") !=
          std::string::npos) {
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }
  std::string log() const { return sesstest::readFile(log_); }
  ~OpensslResponder() { sesstest::stopChild(pid_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// The responder key and certificate options for openssl ocsp.
inline std::vector<std::string> signer(const std::string& name, const std::string& key) {
  return {"-rsigner", pki().path(name + ".pem"), "-rkey", pki().path(key + ".key")};
}

}  // namespace ocsptest
