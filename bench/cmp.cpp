// CMP transactions per second, run inside a network namespace of its own (the openssl cmp mock
// server binds every interface): signed cr transactions against one mock with kept-alive
// connections, by `openssl cmp -cmd cr -repeat N` and by our client with a session per
// transaction, RSA-2048 throughout. It prints the figures and the ratio and never asserts.
// Issue rates against our own server need the CA store and are not measured yet.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/peer_process.h"
#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

constexpr int kPort = 18391;
constexpr int kRepeat = 40;
std::string dir;

std::string path(const std::string& name) { return dir + "/" + name; }
using benchpeer::seconds;
using benchpeer::sh;

bool makePki() {
  char pattern[] = "/tmp/qv-bench-cmp-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  dir = pattern;
  std::FILE* cnf = std::fopen(path("ca.cnf").c_str(), "w");
  if (cnf == nullptr) return false;
  std::fputs("[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Bench CA\n[ca]\n"
             "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,"
             "digitalSignature\nsubjectKeyIdentifier=hash\n[ee]\nbasicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\nsubjectKeyIdentifier=hash\n"
             "authorityKeyIdentifier=keyid\n",
             cnf);
  std::fclose(cnf);
  const std::string o = "openssl ";
  int status = 0;
  for (const char* key : {"ca", "client", "new"}) {
    status |= sh(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path(key) + ".key");
  }
  status |= sh(o + "req -x509 -new -key " + path("ca.key") + " -config " + path("ca.cnf") +
               " -extensions ca -days 30 -out " + path("ca.pem"));
  for (const char* name : {"client", "new"}) {
    status |= sh(o + "req -new -key " + path(name) + ".key -subj /CN=" + name + " -out " +
                 path(name) + ".csr");
    status |= sh(o + "x509 -req -in " + path(name) + ".csr -CA " + path("ca.pem") + " -CAkey " +
                 path("ca.key") + " -CAcreateserial -extfile " + path("ca.cnf") +
                 " -extensions ee -days 30 -out " + path(name) + ".pem");
    status |= sh(o + "x509 -in " + path(name) + ".pem -outform DER -out " + path(name) + ".der");
  }
  status |= sh(o + "x509 -in " + path("ca.pem") + " -outform DER -out " + path("ca.der"));
  return status == 0;
}

pid_t startMock() {
  return benchpeer::startPeer({"/usr/bin/timeout", "300", "/usr/bin/openssl", "cmp", "-port",
                               std::to_string(kPort), "-srv_cert", path("ca.pem"), "-srv_key",
                               path("ca.key"), "-rsp_cert", path("new.pem"), "-srv_trusted",
                               path("ca.pem"), "-srv_untrusted", path("client.pem"),
                               "-keep_alive", "2", "-max_msgs", "0"},
                              kPort);
}

int loadKey(const std::string& file, bool isPublic) {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) != 0) return -1;
  (void)quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, file.data(), static_cast<int>(file.size()));
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(file), isPublic);
  if (quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) != 0) return -1;
  return key;
}

int importDer(const std::string& file) {
  const rsatest::Bytes der = rsatest::readFile(file);
  int cert = -1;
  return quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert) == 0 ? cert : -1;
}

// The client key with its certificate attached, as a keyset read gives it.
bool attachCert(int key, const std::string& file) {
  const rsatest::Bytes der = rsatest::readFile(file);
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  if (qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT),
                          &info, qv::OBJTYPE_CERTIFICATE) != 0) {
    return false;
  }
  int32_t handle = info.objectHandle;
  const bool ok = qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_DEPENDENT), &handle,
                                      qv::SETDEP_OPTION_INCREF) == 0;
  (void)qv::krnlSendNotifier(handle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  return ok;
}

double ourClientRate() {
  if (quilInit() != 0) return 0;
  const int clientKey = loadKey(path("client.key"), false);
  const int ca = importDer(path("ca.der"));
  int request = -1;
  double rate = 0;
  if (clientKey != -1 && ca != -1 && attachCert(clientKey, path("client.der")) &&
      quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_CRMF_REQUEST) == 0) {
    const int publicKey = loadKey(path("new.key"), true), privateKey = loadKey(path("new.key"), false);
    (void)quilSetAttribute(request, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, publicKey);
    (void)quilSetAttributeString(request, QUIL_ATTR_DN_COMMONNAME, "new", 3);
    if (quilSignCert(request, privateKey) == 0) {
      const auto start = std::chrono::steady_clock::now();
      int done = 0;
      for (; done < kRepeat; done++) {
        int session = -1;
        if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_CMP) != 0) break;
        (void)quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, kPort);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, 2);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, clientKey);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, ca);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request);
        const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
        (void)quilDestroySession(session);
        if (status != 0) {
          std::printf("our client failed: %d\n", status);
          break;
        }
      }
      rate = done == kRepeat ? done / seconds(start) : 0;
    }
  }
  (void)quilEnd();
  return rate;
}

double opensslRate() {
  const auto start = std::chrono::steady_clock::now();
  const int status = sh("timeout 120 openssl cmp -cmd cr -server 127.0.0.1:" + std::to_string(kPort) +
                        " -cert " + path("client.pem") + " -key " + path("client.key") +
                        " -srvcert " + path("ca.pem") + " -newkey " + path("new.key") +
                        " -subject /CN=new -keep_alive 2 -repeat " + std::to_string(kRepeat) +
                        " -certout " + path("out.pem"));
  return status == 0 ? kRepeat / seconds(start) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int outside = benchpeer::runInNamespace(argv[0], "cmp");
  if (outside >= 0) return outside;
  (void)argc;
  if (!makePki()) {
    std::printf("cmp: couldn't make the test PKI with openssl\n");
    return 0;
  }
  const pid_t mock = startMock();
  const double openssl = opensslRate();
  const double ours = ourClientRate();
  benchpeer::stopPeer(mock);
  (void)std::system(("rm -rf " + dir).c_str());
  std::printf("signed cr transactions against the openssl mock, RSA-2048, %d each\n", kRepeat);
  std::printf("  openssl cmp -repeat:          %8.1f /s\n", openssl);
  std::printf("  ours, a session per transaction: %8.1f /s\n", ours);
  if (openssl > 0) std::printf("  ratio ours/openssl:            %8.2f (target 0.8)\n", ours / openssl);
  return 0;
}
