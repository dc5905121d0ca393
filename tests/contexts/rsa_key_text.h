// RSA keys as named hex components: openssl rsa -text read back, and the component record the
// capability loads. Shared by the RSA tests and the RSA benchmark (no test framework here).
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "include/quilvane.h"

namespace rsatest {

using Bytes = std::vector<uint8_t>;
// Hex without prefix, most significant first, per component name (n e d p q u e1 e2).
using Components = std::map<std::string, std::string>;

// The fallback is a relative path, so without QV_TEST_DATA the program has to run from the
// directory that contains tests/.
inline std::string dataPath(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/contexts/data") + "/" + name;
}

// The process id keeps test programs running at the same time apart; within one process the same
// name gives the same path.
inline std::string tempPath(const std::string& name) {
  return "/tmp/qv_rsa_" + std::to_string(::getpid()) + "_" + name;
}

// Runs a shell command; its standard output (stderr dropped) and exit status.
inline std::string run(const std::string& command, int* exitStatus = nullptr) {
  std::string output;
  if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    // pclose returns a wait status, not an exit code. A command ended by a signal is reported as
    // -1, like one that could not be started.
    const int status = pclose(pipe);
    if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else if (exitStatus != nullptr) {
    *exitStatus = -1;
  }
  return output;
}

inline void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes fromHex(std::string hex) {
  // An odd digit count gets a leading zero, so "3" becomes the single byte 0x03. An empty string
  // gives no bytes.
  if (hex.size() % 2 != 0) hex = "0" + hex;
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}
inline std::string toHex(const Bytes& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string stripZeros(const std::string& hex) {
  // "00c3" becomes "c3"; an empty or all-zero string becomes "0", so the result has at least one
  // digit.
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// The components of a PEM or DER key file, through openssl rsa -text.
inline Components readKeyFile(const std::string& path) {
  // If openssl fails, the text is empty and so is the returned map; callers notice through at() or
  // the number of components.
  const std::string text = run("openssl rsa -in " + path + " -text -noout");
  static const std::map<std::string, std::string> kNames = {
      {"modulus", "n"}, {"privateExponent", "d"}, {"prime1", "p"},        {"prime2", "q"},
      {"exponent1", "e1"}, {"exponent2", "e2"},   {"coefficient", "u"}};
  Components out;
  std::istringstream lines(text);
  std::string line, current;
  while (std::getline(lines, line)) {
    // openssl prints this one on a single line, as in "publicExponent: 65537 (0x10001)", so the
    // hex between "(0x" and ")" is taken.
    if (line.rfind("publicExponent:", 0) == 0) {
      const size_t open = line.find("(0x");
      out["e"] = line.substr(open + 3, line.find(')') - open - 3);
      current.clear();
      continue;
    }
    if (!line.empty() && line[0] != ' ') {
      const std::string name = line.substr(0, line.find(':'));
      // A line that is not indented starts a new field. An unknown name clears current, so the
      // indented lines under it are skipped.
      current = kNames.count(name) != 0 ? kNames.at(name) : "";
      continue;
    }
    if (current.empty()) continue;
    for (char c : line) {
      // Drops the indentation and the colons between bytes, joining a value that spans several
      // lines.
      if (std::isxdigit(static_cast<unsigned char>(c))) out[current] += c;
    }
  }
  // openssl puts a 00 byte before a number whose top bit is set. Without it, equal values compare
  // equal as strings.
  for (auto& [name, value] : out) value = stripZeros(value);
  return out;
}

// Counts four bits for each digit after the first, plus the significant bits of the first: "10001"
// gives 4 * 4 + 1 = 17.
inline int32_t bitLength(const std::string& hex) {
  const std::string h = stripZeros(hex);
  if (h == "0") return 0;
  const int32_t top = static_cast<int32_t>(std::stoul(h.substr(0, 1), nullptr, 16));
  int32_t topBits = 0;
  for (int32_t v = top; v != 0; v >>= 1) topBits++;
  return static_cast<int32_t>(4 * (h.size() - 1)) + topBits;
}

// A component record; absent names stay zero-length.
inline RsaKeyComponents makeRecord(const Components& key, bool isPublic) {
  RsaKeyComponents record{};
  record.isPublicKey = isPublic ? 1 : 0;
  const struct {
    const char* name;
    unsigned char* value;
    int* length;
  } fields[] = {{"n", record.n, &record.nLen},    {"e", record.e, &record.eLen},
                {"d", record.d, &record.dLen},    {"p", record.p, &record.pLen},
                {"q", record.q, &record.qLen},    {"u", record.u, &record.uLen},
                {"e1", record.e1, &record.e1Len}, {"e2", record.e2, &record.e2Len}};
  for (const auto& field : fields) {
    // A full private key can be passed with isPublic set; its private parts are left out here.
    if (isPublic && std::string(field.name) != "n" && std::string(field.name) != "e") continue;
    const auto it = key.find(field.name);
    if (it == key.end()) continue;
    const Bytes bytes = fromHex(stripZeros(it->second));
    // Bytes start at the front of the array, most significant first, and the length is in bits: e
    // = 10001 is stored as 01 00 01 with eLen 17. The copy has no bounds check, so a value must
    // fit its array.
    std::copy(bytes.begin(), bytes.end(), field.value);
    *field.length = bitLength(it->second);
  }
  return record;
}

}  // namespace rsatest
