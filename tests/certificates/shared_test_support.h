// Helpers that several areas' tests share: whole files, hex text, running a peer command and
// finding a fuzz target's seeds. Each area's header brings in the ones it uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace certtest {

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string toHex(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Standard output of a shell command; *status its exit status.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// A fuzz target's seed folder, beside the data folder that QV_TEST_DATA names.
inline std::filesystem::path corpusDir(const char* corpusName) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  return std::filesystem::path(dataDir != nullptr ? dataDir : "tests/certificates/data")
             .parent_path() /
         corpusName;
}

}  // namespace certtest
