// Helpers of the mechanism tests: hex, the openssl-computed vector file, and running a shell
// command (openssl, gpg) to compare with a real peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv::mechtest {

using Bytes = std::vector<uint8_t>;

// Takes digits in pairs, so an odd last digit is dropped: "abc" gives the single byte 0xab. Text
// that isn't hex makes std::stoi throw, which fails the test.
inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}
// The digits are lower case; comparisons with gpg's upper-case output have to convert first.
inline std::string toHex(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
inline std::string toHex(const Bytes& data) { return toHex(data.data(), data.size()); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The default path is relative, so without QV_TEST_DATA the tests must run from the directory that
// contains tests/.
inline std::string dataPath(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/" + name;
}

// Runs a shell command and returns its standard output; *status gets the exit status.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  // The pipe carries standard output alone; a command whose error messages matter has to redirect
  // them with 2>&1.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // pclose waits for the command and returns its wait status, not the bare exit code: on Linux an
  // exit code of 1 arrives as 256. Comparing with 0 is the dependable test for success.
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// One line of derive_vectors.txt.
struct DeriveVector {
  std::string name;
  int32_t mechanism, hashAlgo, hashParam, iterations;
  Bytes input, salt, output;
};
// A file that can't be opened gives an empty list and no error, so a caller that loops over the
// rows should first check that there are some.
inline std::vector<DeriveVector> readDeriveVectors() {
  std::vector<DeriveVector> rows;
  std::ifstream in(dataPath("derive_vectors.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    DeriveVector v;
    std::string input, salt, output;
    // Fields are separated by whitespace, so an empty input or salt can't be written as nothing:
    // the later fields would move up by one.
    fields >> v.name >> v.mechanism >> v.hashAlgo >> v.hashParam >> v.iterations >> input >>
        salt >> output;
    v.input = fromHex(input);
    v.salt = fromHex(salt);
    v.output = fromHex(output);
    rows.push_back(v);
  }
  return rows;
}

using DeriveFn = int32_t (*)(void*, void*) noexcept;
// An unlisted mechanism gives a null pointer, which must be checked before the call.
inline DeriveFn deriveFunction(int32_t mechanism) {
  switch (mechanism) {
    case MECHANISM_DERIVE_PBKDF2: return derivePBKDF2;
    case MECHANISM_DERIVE_SSL: return deriveSSL;
    case MECHANISM_DERIVE_TLS: return deriveTLS;
    case MECHANISM_DERIVE_TLS12: return deriveTLS12;
    case MECHANISM_DERIVE_CMP: return deriveCMP;
    case MECHANISM_DERIVE_PGP: return derivePGP;
    default: return nullptr;
  }
}

// Calls a derive function with a fresh output buffer pre-filled with 0xAA.
struct DeriveCall {
  int32_t status;
  Bytes output;
};
// The 0xAA filling lets a test tell output that was left untouched from output that was zeroed or
// derived. The info record points into call.output, so the function writes straight into the
// result.
inline DeriveCall callDerive(DeriveFn fn, int32_t outLength, const Bytes& input, int32_t hashAlgo,
                             int32_t hashParam, const Bytes& salt, int32_t iterations) {
  DeriveCall call{0, Bytes(static_cast<size_t>(outLength), 0xAA)};
  MechanismDeriveInfo info{call.output.data(), outLength, input.data(),
                           static_cast<int32_t>(input.size()), hashAlgo, hashParam,
                           salt.data(), static_cast<int32_t>(salt.size()), iterations};
  call.status = fn(nullptr, &info);
  return call;
}

// An empty buffer counts as all zero, so a caller that needs real zeroed output must check the
// size as well.
inline bool allZero(const Bytes& data) {
  for (uint8_t b : data) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace qv::mechtest
