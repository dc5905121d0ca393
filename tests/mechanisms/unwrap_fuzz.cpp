// Fuzz target: the four private-key unwraps at function level under fixed AES, 3DES and CAST
// keys, with a loader that accepts whatever reaches it. Nothing may crash, read past the data or
// answer with anything but a public status. In the ordinary test build it replays its seeds
// (unwrap_corpus/, made by data/make_unwrap_seeds.py): every whole seed must unwrap, every
// prefix must fail cleanly.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism_internal.h"

namespace {

using qv::QUIL_OK;

struct FixedCipher {
  int32_t algo;
  std::vector<uint8_t> key, iv;
};
const FixedCipher kCiphers[3] = {
    {QUIL_ALGO_AES,
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
     {0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}},
    {QUIL_ALGO_3DES,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
      0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23},
     {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef}},
    {QUIL_ALGO_CAST,
     {0x01, 0x23, 0x45, 0x67, 0x12, 0x34, 0x56, 0x78, 0x23, 0x45, 0x67, 0x89, 0x34, 0x56, 0x78, 0x9a},
     {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}},
};
constexpr int32_t kKeyAlgos[3] = {QUIL_ALGO_RSA, QUIL_ALGO_DSA, QUIL_ALGO_ELGAMAL};
using Unwrap = int32_t (*)(const qv::UnwrapTarget&, const void*, int32_t) noexcept;
constexpr Unwrap kUnwraps[4] = {qv::unwrapOwnFormat, qv::unwrapPgp2, qv::unwrapOpenPgpOld,
                                qv::unwrapOpenPgp};

int32_t acceptAnything(void*, const void*, int32_t) noexcept { return QUIL_OK; }

int32_t makeCipher(const FixedCipher& fixed, int32_t mode) {
  int handle = -1;
  if (quilCreateContext(&handle, QUIL_UNUSED, fixed.algo) != QUIL_OK) return -1;
  if (quilSetAttribute(handle, QUIL_ATTR_CTX_MODE, mode) != QUIL_OK ||
      quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY, fixed.key.data(),
                             static_cast<int>(fixed.key.size())) != QUIL_OK ||
      quilSetAttributeString(handle, QUIL_ATTR_CTX_IV, fixed.iv.data(),
                             static_cast<int>(fixed.iv.size())) != QUIL_OK) {
    (void)quilDestroyContext(handle);
    return -1;
  }
  return handle;
}

// The status of one input; aborts on a status outside the public range.
int32_t unwrapOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return QUIL_ERROR_BADDATA;
  const uint8_t selector = data[0];
  const int32_t kind = selector & 3;
  const FixedCipher& fixed = kCiphers[((selector >> 2) & 3) % 3];
  const int32_t keyAlgo = kKeyAlgos[((selector >> 4) & 3) % 3];
  const int32_t context = makeCipher(fixed, kind == 0 ? QUIL_MODE_CBC : QUIL_MODE_CFB);
  if (context < 0) std::abort();
  const qv::UnwrapTarget target{keyAlgo, context, acceptAnything, nullptr};
  // A copy of exactly the input's length, so that any over-read is caught by the sanitizers.
  std::vector<uint8_t> wrapped(data + 1, data + size);
  const int32_t status =
      kUnwraps[kind](target, wrapped.empty() ? data : wrapped.data(),
                     static_cast<int32_t>(wrapped.size()));
  (void)quilDestroyContext(context);
  if (status > 0 || status < -50) std::abort();
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = quilInit() == QUIL_OK;
  if (started) (void)unwrapOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/fuzz/encodings_fuzz_driver.h"

TEST(UnwrapFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), QUIL_OK);
  int seeds = 0;
  for (const CorpusSeed& seed : corpusSeeds("unwrap_corpus")) {
    const std::vector<uint8_t>& bytes = seed.bytes;
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(unwrapOne(bytes.data(), bytes.size()), QUIL_OK);
    for (size_t n = 1; n + 1 < bytes.size(); n += 1 + n / 6) {
      EXPECT_NE(unwrapOne(bytes.data(), n), QUIL_OK) << n;
    }
    seeds++;
  }
  EXPECT_GE(seeds, 13);
  EXPECT_EQ(quilEnd(), QUIL_OK);
}
#endif
