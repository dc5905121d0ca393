// Helpers of the ASN.1 tests: hex bytes, memory streams over them, and the openssl command line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv::asn1test {

using Bytes = std::vector<uint8_t>;

// "30 03 02 01 05" or "300302" (spaces ignored).
inline Bytes hexBytes(const std::string& text) {
  Bytes bytes;
  int nibbles = 0;
  uint8_t current = 0;
  for (const char c : text) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      continue;
    }
    current = static_cast<uint8_t>((current << 4) | value);
    if (++nibbles % 2 == 0) bytes.push_back(current);
  }
  return bytes;
}

inline Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes result = a;
  result.insert(result.end(), b.begin(), b.end());
  return result;
}

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string toHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Runs a shell command and returns its standard output; *exitCode gets its status.
inline std::string runCommand(const std::string& command, int* exitCode = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (exitCode != nullptr) *exitCode = -1;
    return output;
  }
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, count);
  const int status = pclose(pipe);
  if (exitCode != nullptr) *exitCode = status;
  return output;
}

inline bool haveOpenssl() {
  int status = 0;
  (void)runCommand("openssl version >/dev/null 2>&1", &status);
  return status == 0;
}

// Writes what the writer function produces into a memory stream and returns the bytes.
template <typename WriteFunction>
Bytes writeToMemory(WriteFunction writer, int32_t capacity = 4096, int32_t* status = nullptr) {
  Bytes buffer(static_cast<size_t>(capacity));
  Stream stream;
  sMemOpen(&stream, buffer.data(), capacity);
  const int32_t result = writer(&stream);
  if (status != nullptr) *status = result;
  buffer.resize(static_cast<size_t>(stell(&stream)));
  (void)sMemDisconnect(&stream);
  return buffer;
}

}  // namespace qv::asn1test
