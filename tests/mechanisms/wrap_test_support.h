// The private-key wrap tests: a started library, keyed cipher contexts, and the wraps at
// function level with a stand-in key writer and loader (loading into a real public-key context
// needs the private-key formats, which come later).
#pragma once

#include <cstring>

#include "contexts/context.h"
#include "mech_test_support.h"

namespace qv::mechtest {

// The key writer and loader of the function-level wraps: a fixed encoded key out, a record of
// what comes back in.
struct KeyStandIn {
  static inline Bytes keyToWrite;
  static inline Bytes lastLoaded;
  static inline int32_t loadCalls = 0;
  static inline int32_t loadStatus = QUIL_OK;

  static int32_t write(void*, void* buffer, int32_t size, int32_t* written) noexcept {
    *written = static_cast<int32_t>(keyToWrite.size());
    if (buffer == nullptr) return QUIL_OK;
    if (*written > size) return QUIL_ERROR_OVERFLOW;
    std::memcpy(buffer, keyToWrite.data(), keyToWrite.size());
    return QUIL_OK;
  }
  static int32_t load(void*, const void* data, int32_t length) noexcept {
    loadCalls++;
    const auto* bytes = static_cast<const uint8_t*>(data);
    lastLoaded.assign(bytes, bytes + length);
    return loadStatus;
  }
  static void reset() {
    lastLoaded.clear();
    loadCalls = 0;
    loadStatus = QUIL_OK;
  }
};

class WrapLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    KeyStandIn::reset();
  }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }

  // A keyed cipher context with its IV set.
  static int32_t cipher(int32_t algo, int32_t mode, const Bytes& key, const Bytes& iv) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algo), QUIL_OK);
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_CTX_MODE, mode), QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY, key.data(),
                                     static_cast<int>(key.size())),
              QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_IV, iv.data(),
                                     static_cast<int>(iv.size())),
              QUIL_OK);
    return handle;
  }
  static UnwrapTarget target(int32_t keyAlgo, int32_t wrapContext) {
    return UnwrapTarget{keyAlgo, wrapContext, KeyStandIn::load, nullptr};
  }
};

// A DER SEQUENCE of exactly `total` bytes (long-form length), its content a counting pattern.
inline Bytes derSequence(int32_t total) {
  Bytes out = {0x30, 0x82, static_cast<uint8_t>((total - 4) >> 8),
               static_cast<uint8_t>((total - 4) & 0xFF)};
  Bytes content = {0x04, 0x82, static_cast<uint8_t>((total - 8) >> 8),
                   static_cast<uint8_t>((total - 8) & 0xFF)};
  out.insert(out.end(), content.begin(), content.end());
  for (int32_t i = 8; i < total; i++) out.push_back(static_cast<uint8_t>(i * 7));
  return out;
}

// openssl enc with a hex key and IV over the bytes, e.g. cipher "aes-128-cbc", "-d -nopad".
inline Bytes opensslEnc(const std::string& cipherName, const std::string& flags,
                        const std::string& keyHex, const std::string& ivHex, const Bytes& data,
                        int* status) {
  char path[] = "/tmp/qv_mech_enc_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *status = -1;
    return {};
  }
  FILE* file = fdopen(fd, "wb");
  fwrite(data.data(), 1, data.size(), file);
  fclose(file);
  const std::string hex = runCommand("openssl enc -" + cipherName + " " + flags + " -K " + keyHex +
                                         " -iv " + ivHex + " -in " + path +
                                         " | xxd -p | tr -d '\\n'",
                                     status);
  std::remove(path);
  return fromHex(hex);
}

}  // namespace qv::mechtest
