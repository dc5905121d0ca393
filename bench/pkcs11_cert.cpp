// A token certificate by label from SoftHSM2: quilGetPublicKey by name (the template search,
// the chain import through the certificate enumeration, the certificate object and its key
// context), beside the bare module calls on the same module and token (C_FindObjectsInit /
// C_FindObjects / C_FindObjectsFinal by label, C_GetAttributeValue of CKA_VALUE, d2i_X509).
// Prints the figures and the ratio; never asserts. Target: within 2x.
// Run from the repository root: ./build/bench_pkcs11_cert
#include <dlfcn.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/op_rate.h"
#include "core/kernel/kernel.h"
#include "core/sync/sync.h"
#include "devices/pkcs11.h"

namespace {

using benchrate::perSecond;
using namespace qv;

// Each figure is measured this many times and main keeps the fastest, so one round slowed by other
// load on the machine does not set the result.
constexpr int ROUNDS = 3;
const char* const kModules[] = {"/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
                                "/usr/lib/softhsm/libsofthsm2.so"};
// Must match the PIN spelled out in makeToken's commands. It is passed with length 4, without the
// terminating zero.
const char kPin[] = "1234";

// Returns the raw status of std::system, so 0 means the shell started and the command succeeded.
// The redirection is added at the end and would cover just the last command of a list or pipeline.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The first readable path wins. An empty string means neither exists, which main treats as a
// skipped benchmark and not as a failure.
std::string modulePath() {
  for (const char* path : kModules) {
    if (access(path, R_OK) == 0) return path;
  }
  return {};
}

// A token in a temporary folder with a key pair and its certificate under label "bench".
bool makeToken(const std::string& dir, const std::string& module) {
  const std::string key = dir + "/bench.key", der = dir + "/bench.der";
  FILE* conf = std::fopen((dir + "/softhsm2.conf").c_str(), "w");
  if (conf == nullptr) return false;
  std::fprintf(conf, "directories.tokendir = %s/tokens\nobjectstore.backend = file\n"
               "log.level = ERROR\n", dir.c_str());
  std::fclose(conf);
  // Set in this process so that the tools started through sh inherit it and the module loaded here
  // later finds the same token folder.
  setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
  // The order matters: the token folder must exist before the token is initialised, and the key
  // before its certificate. The chain stops at the first step that fails.
  if (sh("mkdir -p " + dir + "/tokens") != 0 ||
      sh("softhsm2-util --init-token --free --label benchtok --so-pin 12345678 --pin 1234") != 0 ||
      sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key) != 0 ||
      sh("openssl req -x509 -key " + key + " -subj /CN=bench -days 30 -outform DER -out " + der) !=
          0) {
    return false;
  }
  // The object ID is the SHA-1 of the DER public key. sha1sum prints 40 hex digits before the file
  // name, so reading 40 bytes into the zeroed 41-byte array leaves a terminated string.
  FILE* pipe = popen(("openssl pkey -in " + key + " -pubout -outform DER | sha1sum").c_str(), "r");
  char id[41] = {};
  if (pipe == nullptr || std::fread(id, 1, 40, pipe) != 40) return false;
  pclose(pipe);
  // Key pair and certificate get the same ID and label, which ties them together on the token and
  // lets the search by "bench" find the certificate.
  return sh("softhsm2-util --import " + key + " --token benchtok --label bench --id " + id +
            " --pin 1234") == 0 &&
         sh("pkcs11-tool --module " + module + " --token-label benchtok --login --pin 1234 "
            "--write-object " + der + " --type cert --id " + id + " --label bench") == 0;
}

}  // namespace

int main() {
  const std::string module = modulePath();
  if (module.empty() || access("/usr/bin/pkcs11-tool", X_OK) != 0) {
    std::printf("softhsm2 or pkcs11-tool is not installed\n");
    return 0;
  }
  // mkdtemp replaces the X characters in place, so this has to be a writable array. Afterwards it
  // holds the real folder name.
  char pattern[] = "/tmp/qv-bench-p11-XXXXXX";
  if (mkdtemp(pattern) == nullptr || !makeToken(pattern, module)) {
    std::printf("token set-up failed\n");
    return 1;
  }
  setenv("XDG_DATA_HOME", (std::string(pattern) + "/data").c_str(), 1);
  if (quilInit() != 0 || qv::krnlWaitSemaphore(qv::SEMAPHORE_DRIVERBIND) != qv::TRUE_WORD) return 1;
  // Asked after the wait on the driver semaphore. If no driver is bound yet, the module found
  // above is registered as driver 1 and bound here.
  if (!qv::pkcs11DriversLoaded()) {
    if (quilSetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_PKCS11_DRIVER1, module.c_str(),
                               static_cast<int>(module.size())) != 0 ||
        qv::deviceInitPKCS11() != 0) {
      std::printf("module binding failed\n");
      return 1;
    }
  }
  int device = -1;
  if (quilDeviceOpen(&device, QUIL_UNUSED, QUIL_DEVICE_PKCS11, "[Autodetect]::benchtok") != 0 ||
      quilSetAttributeString(device, QUIL_ATTR_DEV_AUTHENT_USER, kPin, 4) != 0) {
    std::printf("token open failed\n");
    return 1;
  }
  // The same module and session the device uses, for the bare calls.
  void* record = nullptr;
  if (qv::krnlAcquireObject(device, qv::OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED) != 0) return 1;
  // Function list and session are borrowed from the open device, so the bare calls must finish
  // before quilDeviceClose.
  const qv::Pkcs11Info* info = qv::pkcs11InfoOf(static_cast<qv::DeviceInfo*>(record));
  CK_FUNCTION_LIST* functions = info->functionList;
  const CK_SESSION_HANDLE session = info->hSession;
  (void)qv::krnlReleaseObject(device);

  // Destroying the certificate is part of the timed body, so handles do not pile up over the run.
  auto library = [&] {
    int cert = -1;
    if (quilGetPublicKey(device, &cert, QUIL_KEYID_NAME, "bench") != 0) return false;
    return quilDestroyCert(cert) == 0;
  };
  auto bare = [&] {
    CK_OBJECT_CLASS certClass = qv::CKO_CERTIFICATE;
    char label[] = "bench";
    // The label length is 5, without the terminating zero, because PKCS #11 strings are counted.
    CK_ATTRIBUTE query[] = {{qv::CKA_CLASS, &certClass, sizeof(certClass)},
                            {qv::CKA_LABEL, label, 5}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (functions->C_FindObjectsInit(session, query, 2) != qv::CKR_OK) return false;
    // The result is checked after C_FindObjectsFinal: a search left open would make the next
    // C_FindObjectsInit on this session fail.
    const CK_RV result = functions->C_FindObjects(session, &object, 1, &found);
    (void)functions->C_FindObjectsFinal(session);
    if (result != qv::CKR_OK || found != 1) return false;
    unsigned char value[4096];
    // ulValueLen goes in as the buffer size and comes back as the certificate's length. A
    // certificate above 4096 bytes fails the call.
    CK_ATTRIBUTE entry{qv::CKA_VALUE, value, sizeof(value)};
    if (functions->C_GetAttributeValue(session, object, &entry, 1) != qv::CKR_OK) return false;
    // d2i_X509 advances the pointer it is given, hence the separate cursor.
    const unsigned char* p = value;
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(entry.ulValueLen));
    X509_free(x509);
    return x509 != nullptr;
  };
  // The certificate import alone, for where the time goes.
  std::vector<unsigned char> der;
  {
    FILE* file = std::fopen((std::string(pattern) + "/bench.der").c_str(), "rb");
    unsigned char buffer[4096];
    const size_t n = file != nullptr ? std::fread(buffer, 1, sizeof(buffer), file) : 0;
    if (file != nullptr) std::fclose(file);
    der.assign(buffer, buffer + n);
  }
  auto import = [&] {
    int cert = -1;
    if (quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert) != 0) {
      return false;
    }
    return quilDestroyCert(cert) == 0;
  };
  double ours = 0, theirs = 0, imports = 0;
  for (int round = 0; round < ROUNDS; round++) {
    ours = std::max(ours, perSecond(library));
    theirs = std::max(theirs, perSecond(bare));
    imports = std::max(imports, perSecond(import));
  }
  std::printf("certificate import alone (quilImportCert + destroy): %.0f/s\n", imports);
  // The ratio is bare rate over library rate: 6000/s against 3000/s prints 2.00x, just on target.
  std::printf("token certificate by label: quilGetPublicKey %.0f/s, module calls + d2i_X509 %.0f/s,"
              " ratio %.2fx (target within 2x)\n",
              ours, theirs, ours > 0 ? theirs / ours : 0.0);
  (void)quilDeviceClose(device);
  (void)quilEnd();
  (void)sh(std::string("rm -rf ") + pattern);
  return 0;
}
