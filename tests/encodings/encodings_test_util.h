// Helpers shared by the encodings tests: fixtures, hex, memory streams, peer commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encodings/encodings.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

inline std::string dataPath(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/encodings/data") + "/" + name;
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string readText(const std::string& path) {
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

inline void writeFile(const std::string& path, const void* data, size_t length) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

inline Bytes hex(const std::string& text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Bare base64 (no breaks) decoded; empty on failure.
inline Bytes decodeBase64(const std::string& text) {
  Bytes buffer(text.size() + 16);
  int32_t length = 0;
  if (qv::base64decode(buffer.data(), static_cast<int32_t>(buffer.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), qv::BASE64_FORMAT_NONE) != qv::QUIL_OK) {
    return Bytes();
  }
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

// True when a shell command exits with 0.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool haveTool(const std::string& tool) {
  return run("command -v " + tool + " >/dev/null 2>&1");
}

// A scratch folder for peer round trips, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qv_enc_XXXXXX";
    const char* dir = mkdtemp(pattern);
    path_ = dir != nullptr ? dir : "/tmp";
  }
  ~TempDir() { (void)run("rm -rf '" + path_ + "'"); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A read stream over bytes, kept alive with them.
struct ReadStream {
  Bytes data;
  qv::Stream stream{};
  explicit ReadStream(Bytes bytes) : data(std::move(bytes)) {
    qv::sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
  }
  ~ReadStream() { (void)qv::sMemDisconnect(&stream); }
  qv::Stream* get() { return &stream; }
};

// A write stream over a buffer of the given size.
struct WriteStream {
  Bytes buffer;
  qv::Stream stream{};
  explicit WriteStream(size_t size = 1024) : buffer(size) {
    qv::sMemOpen(&stream, buffer.data(), static_cast<int32_t>(buffer.size()));
  }
  ~WriteStream() { (void)qv::sMemDisconnect(&stream); }
  qv::Stream* get() { return &stream; }
  Bytes written() const { return Bytes(buffer.begin(), buffer.begin() + qv::stell(&stream)); }
};

}  // namespace qvtest
