// Helpers of the envelope tests: the library fixture with the test format, push/pop loops,
// the test format's segment parser, and running the independent peers (openssl, python3).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/kernel/kernel_internal.h"
#include "core/services/services_internal.h"
#include "envelopes/envelope.h"
#include "tests/envelopes/test_format.h"

namespace qv::envtest {

inline std::string toHex(const Bytes& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}
inline Bytes pattern(size_t length, uint32_t seed = 1) {
  Bytes out(length);
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// A scratch directory for peer files, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char templ[] = "/tmp/qvenvXXXXXX";
    const char* made = mkdtemp(templ);
    path = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

inline void writeFile(const std::string& name, const Bytes& data) {
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline Bytes readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline int runShell(const std::string& command) { return std::system(command.c_str()); }

// Whether a peer program exists; under CI=true a missing peer is a failure.
inline bool havePeer(const std::string& program) {
  const bool present = runShell("command -v " + program + " >/dev/null 2>&1") == 0;
  if (!present) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << program << " missing";
  }
  return present;
}
#define REQUIRE_PEER(program) \
  if (!::qv::envtest::havePeer(program)) GTEST_SKIP() << program << " not installed"

// Runs a filter: input to a file, the command's stdout from a file.
inline Bytes runFilter(const TempDir& dir, const std::string& command, const Bytes& input) {
  writeFile(dir.file("in.bin"), input);
  const std::string full = command + " < " + dir.file("in.bin") + " > " + dir.file("out.bin");
  EXPECT_EQ(runShell(full), 0) << full;
  return readFile(dir.file("out.bin"));
}
inline const char* kPython = "/usr/bin/python3";

// The library with the test format for every envelope.
class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    enableTestFormat(true);
    setEnvelopeSetup(EnvelopeSetup{});
  }
  void TearDown() override {
    enableTestFormat(false);
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }

  static int create(int format) {
    int envelope = -1;
    EXPECT_EQ(quilCreateEnvelope(&envelope, QUIL_UNUSED, format), QUIL_OK);
    return envelope;
  }
};

struct RunResult {
  Bytes output;
  int status = 0;          // the first unexpected status, else 0
  int overflows = 0;       // pushes answered with OVERFLOW
  int flushOverflows = 0;  // flushes answered with OVERFLOW
};

// Pops whatever is ready.
inline int popAll(int object, size_t popSize, Bytes* output) {
  Bytes chunk(popSize);
  for (int i = 0; i < 100000000; i++) {
    int copied = 0;
    const int status = quilPopData(object, chunk.data(), static_cast<int>(popSize), &copied);
    output->insert(output->end(), chunk.begin(), chunk.begin() + copied);
    if (status == QUIL_ERROR_UNDERFLOW) return 0;
    if (status != 0) return status;
    if (copied == 0) return 0;
  }
  return QUIL_ERROR_INTERNAL;
}

// Pushes data in pieces (popping when full), flushes, and pops everything.
inline RunResult pushPopAll(int object, const Bytes& data, size_t pushSize, size_t popSize,
                            bool flush = true) {
  RunResult result;
  size_t offset = 0;
  for (int guard = 0; offset < data.size() && guard < 100000000; guard++) {
    const size_t piece = std::min(pushSize, data.size() - offset);
    int copied = 0;
    const int status = quilPushData(object, data.data() + offset, static_cast<int>(piece), &copied);
    offset += static_cast<size_t>(copied);
    if (status == QUIL_ERROR_OVERFLOW) {
      result.overflows++;
    } else if (status != 0) {
      result.status = status;
      return result;
    }
    const int popStatus = popAll(object, popSize, &result.output);
    if (popStatus != 0) {
      result.status = popStatus;
      return result;
    }
  }
  if (!flush) return result;
  for (int guard = 0; guard < 100000; guard++) {
    const int status = quilFlushData(object);
    const int popStatus = popAll(object, popSize, &result.output);
    if (status == QUIL_ERROR_OVERFLOW) {
      result.flushOverflows++;
      if (popStatus != 0) {
        result.status = popStatus;
        return result;
      }
      continue;
    }
    result.status = (status != 0) ? status : popStatus;
    return result;
  }
  result.status = QUIL_ERROR_INTERNAL;
  return result;
}

// An enveloping object of the test format run over the data.
inline RunResult envelopeData(const EnvelopeSetup& setup, const Bytes& data, bool knownSize,
                              size_t pushSize = 65536, size_t popSize = 65536,
                              int bufferSize = 0) {
  setEnvelopeSetup(setup);
  int envelope = -1;
  EXPECT_EQ(quilCreateEnvelope(&envelope, QUIL_UNUSED, setup.pgp ? QUIL_FORMAT_PGP : QUIL_FORMAT_CMS),
            QUIL_OK);
  if (bufferSize > 0) {
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, bufferSize), 0);
  }
  if (knownSize) {
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_DATASIZE, static_cast<int>(data.size())), 0);
  }
  RunResult result = pushPopAll(envelope, data, pushSize, popSize);
  const int destroyStatus = quilDestroyEnvelope(envelope);
  if (result.status == 0) result.status = destroyStatus;
  return result;
}

inline RunResult deenvelopeData(const Bytes& message, size_t pushSize = 65536,
                                size_t popSize = 65536, int bufferSize = 0) {
  int envelope = -1;
  EXPECT_EQ(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO), QUIL_OK);
  if (bufferSize > 0) {
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, bufferSize), 0);
  }
  RunResult result = pushPopAll(envelope, message, pushSize, popSize);
  const int destroyStatus = quilDestroyEnvelope(envelope);
  if (result.status == 0) result.status = destroyStatus;
  return result;
}

// The payload of a test-format message: the header's length, then (unknown size) the joined
// OCTET STRING segments up to the end-of-contents, their lengths, and what follows.
struct ParsedMessage {
  size_t headerLength = 0;
  Bytes payload;
  std::vector<size_t> segments;
  std::vector<size_t> headerSizes;
  Bytes trailer;
  bool ok = false;
};
inline ParsedMessage parseMessage(const Bytes& message, int32_t knownPayload) {
  ParsedMessage parsed;
  if (message.size() < 2) return parsed;
  size_t pos = 2 + message[1];
  if (knownPayload >= 0) {
    if (message.size() < pos + static_cast<size_t>(knownPayload)) return parsed;
    parsed.headerLength = pos;
    parsed.payload.assign(message.begin() + static_cast<long>(pos),
                          message.begin() + static_cast<long>(pos) + knownPayload);
    parsed.trailer.assign(message.begin() + static_cast<long>(pos) + knownPayload, message.end());
    parsed.ok = true;
    return parsed;
  }
  pos += 2;  // 24 80
  parsed.headerLength = pos;
  SegmentWalk walk;
  if (!walkSegments(message, pos, &walk)) return parsed;
  parsed.payload = walk.payload;
  parsed.segments = walk.lengths;
  parsed.headerSizes = walk.headerSizes;
  parsed.trailer.assign(message.begin() + static_cast<long>(walk.end), message.end());
  parsed.ok = true;
  return parsed;
}

// Frames a payload as OCTET STRING segments of the given sizes (CMS, unknown size).
inline Bytes frameSegments(const Bytes& payload, const std::vector<size_t>& sizes) {
  Bytes out;
  size_t pos = 0;
  for (const size_t size : sizes) {
    out.push_back(0x04);
    if (size < 128) {
      out.push_back(static_cast<uint8_t>(size));
    } else if (size < 256) {
      out.push_back(0x81);
      out.push_back(static_cast<uint8_t>(size));
    } else {
      out.push_back(0x82);
      out.push_back(static_cast<uint8_t>(size >> 8));
      out.push_back(static_cast<uint8_t>(size));
    }
    out.insert(out.end(), payload.begin() + static_cast<long>(pos),
               payload.begin() + static_cast<long>(pos + size));
    pos += size;
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// An envelope's record, for what its attributes don't show yet (the test thread owns it while
// no message runs).
inline EnvelopeInfo* envelopeRecord(int handle) {
  if (!isValidHandle(handle)) return nullptr;
  return static_cast<EnvelopeInfo*>(objectDataOf(getObjectTable()[handle]));
}
template <typename Function>
void withRecord(int handle, Function function) {
  EnvelopeInfo* env = envelopeRecord(handle);
  ASSERT_NE(env, nullptr);
  function(env);
}

inline int32_t cryptoFailures() { return services_detail::readCryptoFailureState().failures; }

// openssl enc with the fixed test keys and the format's default IV.
inline std::string opensslCipher(int32_t algo, int32_t mode) {
  const bool aes = algo == QUIL_ALGO_AES;
  std::string name = aes ? "aes-128" : "des-ede3";
  name += (mode == QUIL_MODE_CBC) ? "-cbc" : "-cfb";
  return "openssl enc -" + name + " -K " + toHex(aes ? kAesKey : kDesKey) + " -iv " +
         toHex(defaultIv(algo, mode));
}

}  // namespace qv::envtest
