// Helpers of the name tests: reading and writing names through memory streams, and the peers
// (openssl, python3-asn1crypto) that make and check names in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "certificates/dn_internal.h"
#include "streams/stream.h"
#include "tests/certificates/shared_test_support.h"

namespace dntest {

using Bytes = std::vector<uint8_t>;

// A name head that frees its components when it goes.
struct Name {
  qv::DnList list;
  Name() { list.set(nullptr); }
  ~Name() { qv::deleteDN(&list); }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  qv::DnComponent* head() const { return list.get(); }
};

inline int32_t readName(const Bytes& encoded, qv::DnList* list) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, encoded.data(), static_cast<int32_t>(encoded.size()));
  const int32_t status = qv::readDN(&stream, list);
  (void)qv::sMemDisconnect(&stream);
  return status;
}

// The DER of a name, empty when writing fails; the size query must agree with what is written.
inline Bytes writeName(const qv::DnList* list, int32_t tag = qv::TAG_DEFAULT) {
  const int32_t size = qv::sizeofDN(list);
  if (size <= 0) return {};
  Bytes out(static_cast<size_t>(size));
  qv::Stream stream{};
  qv::sMemOpen(&stream, out.data(), size);
  const int32_t status = qv::writeDN(&stream, list, tag);
  const int32_t written = qv::stell(&stream);
  (void)qv::sMemDisconnect(&stream);
  if (status != 0 || written != size) return {};
  return out;
}

inline Bytes hexBytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string toHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A native 16-bit string as the interface takes it.
inline Bytes wide(const std::u16string& text) {
  Bytes out(text.size() * 2);
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Runs a shell command, giving its standard output; *exitCode its status.
inline std::string run(const std::string& command, int* exitCode = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (exitCode != nullptr) *exitCode = -1;
    return output;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

inline bool havePeers() {
  int a = 0, b = 0;
  (void)run("openssl version >/dev/null 2>&1", &a);
  (void)run("/usr/bin/python3 -c 'import asn1crypto' >/dev/null 2>&1", &b);
  return a == 0 && b == 0;
}

// Skips (or, under CI=true, fails) a test whose peers are missing.
#define DN_REQUIRE_PEERS()                                                     \
  do {                                                                         \
    if (!dntest::havePeers()) {                                                \
      const char* ci = std::getenv("CI");                                      \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "no peers";    \
      GTEST_SKIP() << "openssl or python3-asn1crypto missing";                 \
    }                                                                          \
  } while (0)

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/qv_dn_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) path = made;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using ::certtest::readFile;

inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The subject Name of a self-signed certificate that openssl makes from -subj (UTF-8); bmp: the
// string mask that gives BMPString. Cut out of the certificate with asn1parse -strparse.
inline Bytes opensslSubject(const TempDir& dir, const std::string& subject, bool bmp = false) {
  const std::string config = dir.file("req.cnf");
  {
    std::ofstream cnf(config);
    cnf << "[req]\ndistinguished_name=dn\nprompt=no\n"
        << (bmp ? "string_mask=MASK:0x800\n" : "string_mask=utf8only\n") << "[dn]\nCN=x\n";
  }
  const std::string cert = dir.file("subject.der");
  int status = 0;
  (void)run("openssl req -new -x509 -config " + config + " -utf8 -subj " + shellQuote(subject) +
                " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                dir.file("key.pem") + " -outform DER -out " + cert + " >/dev/null 2>&1",
            &status);
  if (status != 0) return {};
  // Certificate > tbsCertificate (offset 4) > its sixth element, the subject.
  const std::string listing =
      run("openssl asn1parse -inform DER -in " + cert + " -strparse 4 2>/dev/null");
  // Depth-1 elements of the TBSCertificate: [0] version (v3 only), serial, algorithm, issuer,
  // validity, subject.
  std::vector<std::pair<int, int>> elements;
  bool hasVersion = false;
  size_t start = 0;
  while (start < listing.size()) {
    const size_t end = listing.find('\n', start);
    const std::string line = listing.substr(start, end - start);
    start = (end == std::string::npos) ? listing.size() : end + 1;
    int offset = 0, depth = 0, headerLength = 0, length = 0;
    if (std::sscanf(line.c_str(), "%d:d=%d hl=%d l=%d", &offset, &depth, &headerLength, &length) ==
            4 &&
        depth == 1) {
      if (elements.empty()) hasVersion = line.find("cont [ 0 ]") != std::string::npos;
      elements.push_back({offset, headerLength + length});
    }
  }
  if (elements.size() < 6) return {};
  const std::string tbs = dir.file("tbs.der");
  (void)run("openssl asn1parse -inform DER -in " + cert + " -strparse 4 -noout -out " + tbs +
                " >/dev/null 2>&1",
            &status);
  const Bytes tbsBytes = readFile(tbs);
  const auto [offset, length] = elements[hasVersion ? 5 : 4];
  if (status != 0 || static_cast<size_t>(offset + length) > tbsBytes.size()) return {};
  return Bytes(tbsBytes.begin() + offset, tbsBytes.begin() + offset + length);
}

// asn1crypto's view of a Name: one line per RDN, "oid=codepoints-in-hex" joined by "+".
inline std::string pythonNameView(const TempDir& dir, const Bytes& name) {
  const std::string input = dir.file("name.der");
  writeFile(input, name);
  const std::string script = dir.file("view.py");
  {
    std::ofstream py(script);
    py << "import sys\nfrom asn1crypto import x509\n"
          "n = x509.Name.load(open(sys.argv[1], 'rb').read())\n"
          "for rdn in n.chosen:\n"
          "    parts = []\n"
          "    for ava in rdn:\n"
          "        v = ava['value'].chosen if hasattr(ava['value'], 'chosen') else ava['value']\n"
          "        t = {12: 'UTF8String', 19: 'PrintableString', 20: 'TeletexString',\n"
          "             22: 'IA5String', 30: 'BMPString'}.get(v.tag, v.__class__.__name__)\n"
          "        try:\n"
          "            s = v.contents.decode('latin-1') if v.tag == 20 else v.native\n"
          "            s = s.encode('utf-16-be').hex()\n"
          "        except Exception:\n"
          "            s = '?'\n"
          "        parts.append(ava['type'].dotted + '=' + t + ':' + s)\n"
          "    print('+'.join(parts))\n";
  }
  return run("/usr/bin/python3 " + script + " " + input + " 2>&1");
}

}  // namespace dntest
