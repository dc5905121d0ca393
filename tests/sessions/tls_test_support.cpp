// The TLS tests' stand-ins, behind the library's test hooks, and the openssl-made certificates.
#include "tests/sessions/tls_test_support.h"

#include <cstdlib>
#include <fstream>

#include "core/services/object_stream.h"
#include "core/services/test_hooks.h"
#include "tests/contexts/rsa_key_text.h"

namespace tlstest {
namespace {

// The hook functions pass each call from the library to whatever function a test has stored in the
// one shared Seams object, and answer QUIL_ERROR_NOTAVAIL where it stored none. The library gets
// their table from tlsSeamsHook, and only while installed is set. The certificates come from a
// single openssl script run at the first pki() call, and the fixture's key helpers read their
// files from that directory. Seams outlives a test, so it has to be reset between tests.
int32_t hookInitCrypt(qv::SessionInfo* s, qv::SSLHandshakeInfo* h) noexcept {
  return seams().initCrypt ? seams().initCrypt(s, h) : QUIL_ERROR_NOTAVAIL;
}
int32_t hookBegin(qv::SessionInfo* s, qv::SSLHandshakeInfo* h) noexcept {
  return seams().begin ? seams().begin(s, h) : QUIL_ERROR_NOTAVAIL;
}
int32_t hookExchange(qv::SessionInfo* s, qv::SSLHandshakeInfo* h) noexcept {
  return seams().exchange ? seams().exchange(s, h) : QUIL_ERROR_NOTAVAIL;
}
int32_t hookComplete(qv::SessionInfo* s, qv::SSLHandshakeInfo* h, bool client,
                     bool resumed) noexcept {
  return seams().complete ? seams().complete(s, h, client, resumed) : QUIL_ERROR_NOTAVAIL;
}
void hookAlert(qv::SessionInfo*, int32_t level, int32_t number) noexcept {
  seams().alerts.emplace_back(level, number);
}

constexpr qv::testhooks::TlsSeams kSeams = {hookInitCrypt, hookBegin, hookExchange, hookComplete,
                                            hookAlert};

// Leaves ready false when any step fails, since the commands are joined by && and the first
// failure ends the chain. The directory name is kept even then, so that PkiHolder can remove a
// half-filled directory.
Pki makePki() {
  Pki result;
  result.dir = sesstest::makeTempDir();
  // Without this return an empty dir would turn the paths below into "/ca.ext" and the like, at
  // the root of the file system.
  if (result.dir.empty()) return result;
  std::ofstream(result.dir + "/ca.ext") << "basicConstraints=critical,CA:TRUE\n"
                                           "keyUsage=keyCertSign,cRLSign\n";
  std::ofstream(result.dir + "/sig.ext") << "keyUsage=critical,digitalSignature\n";
  std::ofstream(result.dir + "/enc.ext") << "keyUsage=critical,keyEncipherment\n";
  std::ofstream(result.dir + "/leaf.ext") << "keyUsage=critical,digitalSignature,keyEncipherment\n";
  // The $(...) is left for the shell, which runs it afresh wherever this text is inserted, so each
  // certificate signed with it gets its own random 8-byte serial number.
  const std::string validity = " -days 3000 -set_serial 0x$(openssl rand -hex 8)";
  // Names are relative to the directory entered first, and order matters: an issuer's key and
  // certificate must exist before anything is signed with them. The loops need "|| exit 1" because
  // a loop returns only its last command's status, which would hide an earlier failure.
  const std::string script =
      "cd " + result.dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem"
      " -subj '/CN=TLS Test Root' -days 3000 -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=keyCertSign,cRLSign"
      " && openssl req -new -newkey rsa:2048 -nodes -keyout inter.key -subj '/CN=TLS Test Inter'"
      " -out inter.csr && openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key"
      " -extfile ca.ext -out inter.pem" + validity +
      " && openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj /CN=server.example"
      " -out leaf.csr && openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key"
      " -extfile leaf.ext -out leaf.pem" + validity +
      " && openssl req -x509 -newkey rsa:4096 -nodes -keyout big.key -out big.pem"
      " -subj /CN=big.example -days 3000"
      " && openssl dsaparam -out dsa.param 2048 && openssl gendsa -out dsa.key dsa.param"
      " && openssl req -new -key dsa.key -subj /CN=dsa.example -out dsa.csr"
      " && openssl x509 -req -in dsa.csr -CA root.pem -CAkey root.key -extfile sig.ext"
      " -out dsa.pem" + validity +
      " && for k in signonly enconly; do openssl req -new -newkey rsa:2048 -nodes -keyout $k.key"
      " -subj /CN=$k.example -out $k.csr || exit 1; done"
      " && openssl x509 -req -in signonly.csr -CA root.pem -CAkey root.key -extfile sig.ext"
      " -out signonly.pem" + validity +
      " && openssl x509 -req -in enconly.csr -CA root.pem -CAkey root.key -extfile enc.ext"
      " -out enconly.pem" + validity +
      " && cat leaf.pem inter.pem root.pem > chain.pem"
      " && openssl crl2pkcs7 -nocrl -certfile chain.pem -outform DER -out chain.p7b"
      " && for c in root inter leaf big dsa signonly enconly; do"
      " openssl x509 -in $c.pem -outform DER -out $c.der || exit 1;"
      " openssl x509 -in $c.pem -noout -fingerprint -sha1 > $c.sha1 || exit 1;"
      " openssl x509 -in $c.pem -noout -fingerprint -sha256 > $c.sha256 || exit 1; done";
  // The parentheses make one subshell, so the redirection silences every command and an "exit 1"
  // inside a loop gives the status tested here.
  result.ready = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  return result;
}

// Ties the directory's life to the static in pki(): it is deleted when the program exits normally,
// not after each test.
struct PkiHolder {
  Pki pki = makePki();
  ~PkiHolder() {
    if (!pki.dir.empty()) (void)std::system(("rm -rf " + pki.dir).c_str());
  }
};

}  // namespace

Seams& seams() {
  static Seams instance;
  return instance;
}

// Assigning a fresh object drops the functions, the recorded alerts and the delay count together,
// and clears installed, so tlsSeamsHook returns null again.
void resetSeams() { seams() = Seams{}; }

// The static runs the slow key generation once. A failed run is remembered too: later calls return
// the same Pki with ready false and don't try again.
const Pki& pki() {
  static const PkiHolder holder;
  return holder.pki;
}

Bytes Pki::der(const std::string& name) const { return file(name + ".der"); }
Bytes Pki::file(const std::string& name) const { return rsatest::readFile(dir + "/" + name); }

Bytes Pki::fingerprint(const std::string& name, bool sha2) const {
  // "SHA1 Fingerprint=AB:CD:..." as openssl x509 prints it.
  const std::string text = sesstest::readFile(dir + "/" + name + (sha2 ? ".sha256" : ".sha1"));
  // Collecting starts after the '=' because the label itself holds hex digits, such as the A and 1
  // of "SHA1". "SHA1 Fingerprint=AB:CD" gives "ABCD", and a text without '=' gives an empty
  // result.
  const size_t start = text.find('=');
  if (start == std::string::npos) return {};
  std::string hex;
  for (size_t i = start + 1; i < text.size(); i++) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
  }
  return rsatest::fromHex(hex);
}

// Most significant byte first: 300 is appended as 00 01 2C. Bits above the low 24 are dropped, so
// the value must stay below 16777216.
void appendUint24(Bytes* out, size_t value) {
  out->push_back(static_cast<uint8_t>(value >> 16));
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

Bytes certificateMessage(const std::vector<Bytes>& certs) {
  Bytes list;
  for (const Bytes& cert : certs) {
    appendUint24(&list, cert.size());
    list.insert(list.end(), cert.begin(), cert.end());
  }
  Bytes message = {qv::TLS_HAND_CERTIFICATE};
  // The extra 3 counts the list's own length field. One 500-byte certificate makes a list of 503
  // and a body of 506, so the message starts 0B 00 01 FA 00 01 F7 00 01 F4. No certificates give
  // 0B 00 00 03 00 00 00.
  appendUint24(&message, list.size() + 3);
  appendUint24(&message, list.size());
  message.insert(message.end(), list.begin(), list.end());
  return message;
}

int TlsTest::rsaKey(int32_t actionPerms) {
  int key = -1;
  EXPECT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
  keep(key);
  EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "tls key", 7), 0);
  const std::string keyText = pki().ready ? pki().dir + "/leaf.key" : std::string();
  // With no openssl files the key is generated instead, so tests that need just some RSA key still
  // run, but it then matches none of the certificates.
  if (!keyText.empty()) {
    const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(keyText), false);
    EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)),
              0);
  } else {
    EXPECT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 128), 0);
    EXPECT_EQ(quilGenerateKey(key), 0);
  }
  if (actionPerms >= 0) {
    EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &actionPerms,
                                  qv::QUIL_IATTR_ACTIONPERMS),
              0);
  }
  return key;
}

// The private key is the leaf's whatever certName says, so "big" or "signonly" pairs it with a
// certificate for a different key. Needs pki().ready, as the certificate is read from its files.
int TlsTest::rsaKeyWithCert(const std::string& certName, int32_t actionPerms) {
  const int key = rsaKey(-1);
  const bool isChain = certName == "chain";
  const Bytes der = isChain ? pki().file("chain.p7b") : pki().der(certName);
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info,
                                 isChain ? QUIL_CERTTYPE_CERTCHAIN : QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = qv::CERTSTREAM_OPTION_DATAONLY;
  // The info only points into der, which therefore has to live until the create message has
  // returned.
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  EXPECT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                                qv::OBJTYPE_CERTIFICATE),
            0);
  int32_t cert = info.objectHandle;
  // INCREF has the key take its own reference to the certificate. The one from creation is then
  // given up, leaving the key as the holder, so callers have only the key to clean up.
  EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_DEPENDENT), &cert,
                                qv::SETDEP_OPTION_INCREF),
            0);
  (void)qv::krnlSendNotifier(cert, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  if (actionPerms >= 0) {
    EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &actionPerms,
                                  qv::QUIL_IATTR_ACTIONPERMS),
              0);
  }
  return key;
}

}  // namespace tlstest

namespace qv::testhooks {

const TlsSeams* tlsSeamsHook() noexcept { return tlstest::seams().installed ? &tlstest::kSeams : nullptr; }

// Random delays don't sleep in this program; the TLS tests count them.
int32_t throttleSleepHook(int32_t) noexcept {
  tlstest::seams().delays++;
  return 0;
}

}  // namespace qv::testhooks
