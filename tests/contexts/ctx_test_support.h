// Shared by the contexts tests: hex helpers, static contexts with their storage, and the
// openssl command line as a peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "contexts/context.h"
#include "contexts/ctx_internal.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, and an odd last digit is dropped: "abc" gives the single byte ab. A
// pair that does not start with a hex digit makes std::stoul throw.
inline Bytes fromHex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// Writes the high half of each byte first, in lower case and with leading zeros kept, so 0x0f
// becomes "0f". Comparisons with upper-case text need a conversion first.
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

// Keeps the low 8 bits of each draw. The caller owns the generator, so a fixed seed and the same
// order of calls reproduce the same data.
inline Bytes randomBytes(std::mt19937& rng, size_t count) {
  Bytes out(count);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A static context of any symmetric type, its per-type record and a state block.
struct StaticContext {
  qv::ContextInfo context{};
  alignas(16) uint8_t storage[1024]{};
  // A nonzero stateOffset moves the state within this array and shortens the room behind it. The
  // init call is given no size for the state, so the caller must pick an offset that leaves enough
  // space.
  alignas(16) uint8_t state[2048]{};
  const qv::CapabilityInfo* capability;
  // A constructor cannot return a status, so a test should check this before using the context.
  int32_t initStatus;

  StaticContext(const qv::CapabilityInfo* cap, int32_t ctxType, size_t stateOffset = 0)
      : capability(cap) {
    initStatus = qv::staticInitContext(&context, ctxType, cap, storage, sizeof(storage),
                                       state + stateOffset);
  }
  ~StaticContext() {
    // The context is asked for its capability again because it may no longer be the one given to
    // the constructor. The end function runs first, while the context record is still intact.
    const qv::CapabilityInfo* current = qv::contextCapability(&context);
    if (current != nullptr && current->endFunction != nullptr) (void)current->endFunction(&context);
    qv::staticDestroyContext(&context);
  }
  // The context was set up with pointers to this object's own storage and state, so a copy would
  // refer to the arrays of the original.
  StaticContext(const StaticContext&) = delete;
  StaticContext& operator=(const StaticContext&) = delete;

  qv::ContextInfo* get() { return &context; }
  qv::ConvInfo* conv() { return qv::convInfo(&context); }
  const qv::CapabilityInfo* current() { return qv::contextCapability(&context); }
  // Calls the constructor's capability directly, without passing through the context's message
  // function.
  int32_t loadKey(const Bytes& key) {
    return capability->initKeyFunction(&context, key.data(), static_cast<int32_t>(key.size()));
  }
  int32_t setIV(const Bytes& iv) {
    return capability->initParamsFunction(&context, qv::INITPARAM_IV, iv.data(),
                                          static_cast<int32_t>(iv.size()));
  }
};

// Runs a command with stdin from a buffer and returns its stdout; empty on failure.
inline Bytes runPeer(const std::string& command, const Bytes& input) {
  char inName[] = "/tmp/qvctx_in_XXXXXX";
  const int fd = mkstemp(inName);
  if (fd < 0) return {};
  // The stream takes over the descriptor, so fclose closes both. It also flushes the data, which
  // must happen before the command opens the file.
  FILE* in = fdopen(fd, "wb");
  if (!input.empty()) fwrite(input.data(), 1, input.size(), in);
  fclose(in);
  // The redirections attach to the end of the command text. In a pipeline they would apply to the
  // last program only, so callers should pass a single command.
  const std::string full = command + " < " + inName + " 2>/dev/null";
  Bytes output;
  if (FILE* pipe = popen(full.c_str(), "r")) {
    uint8_t buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
      output.insert(output.end(), buffer, buffer + got);
    }
    pclose(pipe);
  }
  std::remove(inName);
  return output;
}

}  // namespace qvtest
