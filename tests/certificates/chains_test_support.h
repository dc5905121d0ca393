// Shared by the chain and trust tests: byte helpers, a scratch folder, openssl-made certificate
// hierarchies, and hand-built certificate encodings for the table code (which reads only the
// fields that link a certificate to its issuer).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/certificates/shared_test_support.h"

namespace chainstest {

using Bytes = std::vector<uint8_t>;

using ::certtest::readFile;
using ::certtest::writeFile;
using ::certtest::toHex;

// Runs a shell command, its output discarded unless captured; true on exit status 0.
inline bool run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return status == 0;
}

// A folder under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvchainsXXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---- openssl-made certificates --------------------------------------------------------------

// A CA or end certificate signed by an issuer (or self-signed when issuer is empty), with the
// extensions given as extfile lines. Keys are RSA-2048; name is the file stem in dir.
struct CertPlan {
  std::string name;
  std::string subject;     // "/CN=..."
  std::string issuer;      // file stem of the issuer, "" for self-signed
  std::string extensions;  // extfile body for section "ext"
  std::string dates = "-days 3650";
  std::string key;  // reuse this stem's key instead of a new one
};

inline CertPlan certPlan(const std::string& name, const std::string& subject,
                         const std::string& issuer, const std::string& extensions,
                         const std::string& dates = "-days 3650", const std::string& key = "") {
  CertPlan plan;
  plan.name = name;
  plan.subject = subject;
  plan.issuer = issuer;
  plan.extensions = extensions;
  plan.dates = dates;
  plan.key = key;
  return plan;
}

inline bool makeCert(const TempDir& dir, const CertPlan& plan) {
  const std::string key = dir.file((plan.key.empty() ? plan.name : plan.key) + ".key");
  if (plan.key.empty() &&
      !run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key)) {
    return false;
  }
  writeFile(dir.file(plan.name + ".ext"), "[ext]\n" + plan.extensions + "\n");
  const std::string csr = dir.file(plan.name + ".csr");
  const std::string pem = dir.file(plan.name + ".pem");
  if (!run("openssl req -new -key " + key + " -subj '" + plan.subject + "' -out " + csr)) {
    return false;
  }
  std::string sign = "openssl x509 -req -in " + csr + " -sha256 " + plan.dates + " -extfile " +
                     dir.file(plan.name + ".ext") + " -extensions ext -out " + pem;
  if (plan.issuer.empty()) {
    sign += " -signkey " + key;
  } else {
    sign += " -CA " + dir.file(plan.issuer + ".pem") + " -CAkey " + dir.file(plan.issuer + ".key") +
            " -CAcreateserial -CAserial " + dir.file(plan.issuer + ".srl");
  }
  return run(sign) &&
         run("openssl x509 -in " + pem + " -outform DER -out " + dir.file(plan.name + ".der"));
}

inline const char* kCaExt =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always";
inline const char* kLeafExt =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always";

// root -> int -> leaf, plus an unrelated self-signed "other".
inline bool makeBasicHierarchy(const TempDir& dir) {
  return makeCert(dir, certPlan("root", "/O=Quilvane Test/CN=Chain Test Root", "", kCaExt)) &&
         makeCert(dir,
                  certPlan("int", "/O=Quilvane Test/CN=Chain Test Intermediate", "root", kCaExt)) &&
         makeCert(dir,
                  certPlan("leaf", "/O=Quilvane Test/CN=chain leaf.example", "int", kLeafExt)) &&
         makeCert(dir, certPlan("other", "/O=Quilvane Test/CN=Unrelated Root", "", kCaExt));
}

// ---- Hand-built encodings --------------------------------------------------------------------

inline Bytes derLength(size_t length) {
  if (length < 128) return {static_cast<uint8_t>(length)};
  Bytes octets;
  for (size_t value = length; value != 0; value >>= 8) {
    octets.insert(octets.begin(), static_cast<uint8_t>(value));
  }
  octets.insert(octets.begin(), static_cast<uint8_t>(0x80 | octets.size()));
  return octets;
}

inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const Bytes length = derLength(content.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes textOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Name ::= SEQUENCE { SET { SEQUENCE { id-at-commonName, UTF8String } } }
inline Bytes dnOf(const std::string& commonName) {
  const Bytes cnOid{0x06, 0x03, 0x55, 0x04, 0x03};
  return tlv(0x30, tlv(0x31, tlv(0x30, cat({cnOid, tlv(0x0C, textOf(commonName))}))));
}

inline Bytes extension(const Bytes& oid, const Bytes& value) {
  return tlv(0x30, cat({tlv(0x06, oid), tlv(0x04, value)}));
}

// A certificate-shaped encoding: the key is filler bytes chosen by keySeed, the signature is
// junk; only the layout matters to the code under test.
struct FakeCert {
  std::string subject;
  std::string issuer;
  uint8_t keySeed;
  Bytes ski;  // empty: no subjectKeyIdentifier
  Bytes aki;  // empty: no authorityKeyIdentifier
};

inline Bytes fakeCert(const FakeCert& shape) {
  const Bytes algo = tlv(
      0x30,
      cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), Bytes{0x05, 0x00}}));
  const Bytes validity =
      tlv(0x30, cat({tlv(0x17, textOf("260101000000Z")), tlv(0x17, textOf("350101000000Z"))}));
  Bytes keyBits(140, shape.keySeed);
  keyBits[0] = 0;
  const Bytes spki = tlv(
      0x30, cat({tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}),
                                Bytes{0x05, 0x00}})),
                 tlv(0x03, keyBits)}));
  Bytes extensions;
  if (!shape.ski.empty())
    extensions = cat({extensions, extension({0x55, 0x1D, 0x0E}, tlv(0x04, shape.ski))});
  if (!shape.aki.empty()) {
    extensions = cat({extensions, extension({0x55, 0x1D, 0x23}, tlv(0x30, tlv(0x80, shape.aki)))});
  }
  Bytes tbsBody = cat({tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, {shape.keySeed}), algo,
                       dnOf(shape.issuer), validity, dnOf(shape.subject), spki});
  if (!extensions.empty()) tbsBody = cat({tbsBody, tlv(0xA3, tlv(0x30, extensions))});
  return tlv(0x30, cat({tlv(0x30, tbsBody), algo, tlv(0x03, Bytes(65, 0x5A))}));
}

}  // namespace chainstest
