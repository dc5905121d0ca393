// A small PKI made with the openssl command line in a temporary folder, for the verdict and
// signing tests and the benchmark: RSA-2048 keys, roots, CAs and leaves with chosen extensions
// and dates, and the two peers' verdicts on a chain (openssl verify -x509_strict, certtool).
// faketime sets openssl's clock for certificates that are expired or not yet valid.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/contexts/rsa_key_text.h"

namespace checkspeer {

using Bytes = std::vector<uint8_t>;
using rsatest::readFile;
using rsatest::run;
using rsatest::writeFile;

class Pki {
 public:
  Pki() {
    char pattern[] = "/tmp/qv_checks_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
  }
  ~Pki() {
    if (dir_ != "/tmp") run("rm -rf " + dir_);
  }
  explicit Pki(bool isKeyStore) : Pki() {
    if (isKeyStore) {
      const std::string dir = dir_;
      keyStoreDir() = dir;
      std::atexit([] { run("rm -rf " + keyStoreDir()); });
    }
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // An RSA-2048 key file, made once per name and process (key generation dominates otherwise).
  std::string key(const std::string& name) {
    static Pki* keyStore = new Pki(true);  // lives until exit; its folder goes with the process
    const std::string file = keyStore->path(name + ".key");
    if (keyStore->keys_.count(name) == 0) {
      run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + file);
      keyStore->keys_[name] = file;
    }
    return file;
  }

  // A self-signed certificate <name>.pem with the extension lines given (openssl config syntax).
  std::string root(const std::string& name, const std::string& cn, const std::string& keyName,
                   const std::string& extensions, const std::string& clock = "") {
    writeConfig(name, cn, extensions);
    run(faketime(clock) + "openssl req -x509 -new -sha256 -days 365 -set_serial 0x" + serial() +
        " -key " + key(keyName) + " -config " + path(name + ".cnf") + " -extensions ext -out " +
        path(name + ".pem"));
    return path(name + ".pem");
  }

  // A certificate <name>.pem for keyName's key, issued by issuer (a name made before).
  std::string issue(const std::string& name, const std::string& cn, const std::string& keyName,
                    const std::string& issuer, const std::string& issuerKey,
                    const std::string& extensions, const std::string& clock = "",
                    int days = 365) {
    writeConfig(name, cn, extensions);
    run("openssl req -new -key " + key(keyName) + " -config " + path(name + ".cnf") + " -out " +
        path(name + ".csr"));
    run(faketime(clock) + "openssl x509 -req -sha256 -days " + std::to_string(days) +
        " -set_serial 0x" + serial() + " -in " + path(name + ".csr") + " -CA " +
        path(issuer + ".pem") + " -CAkey " + key(issuerKey) + " -extfile " +
        path(name + ".cnf") + " -extensions ext -out " + path(name + ".pem"));
    return path(name + ".pem");
  }

  Bytes der(const std::string& name) {
    run("openssl x509 -in " + path(name + ".pem") + " -outform DER -out " + path(name + ".der"));
    return readFile(path(name + ".der"));
  }
  // Writes a changed DER form back as <name>.pem.
  void replace(const std::string& name, const Bytes& der) {
    writeFile(path(name + ".der"), der);
    run("openssl x509 -inform DER -in " + path(name + ".der") + " -out " + path(name + ".pem"));
  }
  // The certificates as a PKCS #7 certificate set (DER), in the order given.
  Bytes certSet(const std::vector<std::string>& names) {
    std::string command = "openssl crl2pkcs7 -nocrl -outform DER -out " + path("set.p7");
    for (const std::string& name : names) command += " -certfile " + path(name + ".pem");
    run(command);
    return readFile(path("set.p7"));
  }

  // openssl verify -x509_strict: true when it accepts leaf through the untrusted certificates.
  bool opensslAccepts(const std::string& root, const std::vector<std::string>& untrusted,
                      const std::string& leaf) {
    std::string bundle = path("untrusted.pem");
    run("rm -f " + bundle);
    for (const std::string& name : untrusted) run("cat " + path(name + ".pem") + " >> " + bundle);
    int status = -1;
    run("openssl verify -x509_strict -CAfile " + path(root + ".pem") +
            (untrusted.empty() ? "" : " -untrusted " + bundle) + " " + path(leaf + ".pem"),
        &status);
    return status == 0;
  }
  // certtool --verify of leaf and the untrusted certificates against the root.
  bool certtoolAccepts(const std::string& root, const std::vector<std::string>& untrusted,
                       const std::string& leaf) {
    const std::string chain = path("chain.pem");
    run("cat " + path(leaf + ".pem") + " > " + chain);
    for (const std::string& name : untrusted) run("cat " + path(name + ".pem") + " >> " + chain);
    int status = -1;
    run("certtool --verify --load-ca-certificate " + path(root + ".pem") + " --infile " + chain,
        &status);
    return status == 0;
  }

 private:
  static std::string& keyStoreDir() {
    static std::string dir;
    return dir;
  }
  void writeConfig(const std::string& name, const std::string& cn, const std::string& ext) {
    const std::string text = "[req]\nprompt=no\ndistinguished_name=dn\n[dn]\nCN=" + cn +
                             "\n[ext]\n" + ext + "\n";
    writeFile(path(name + ".cnf"), Bytes(text.begin(), text.end()));
  }
  std::string serial() {
    char text[16];
    std::snprintf(text, sizeof(text), "%04X%02X", 0x5100 + serialCount_++, 0x11);
    return text;
  }
  static std::string faketime(const std::string& clock) {
    return clock.empty() ? "" : "faketime '" + clock + "' ";
  }

  std::string dir_;
  std::map<std::string, std::string> keys_;
  int serialCount_ = 1;
};

// The usual extension lines.
inline const char* const kRootExt =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash";
inline const char* const kCaExt =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid";
inline const char* const kLeafExt =
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    "subjectAltName=DNS:leaf.example.com";

}  // namespace checkspeer
