// The one-shot SHA-1 that internal code uses for identifiers, and the constant-time compare.
#include <openssl/crypto.h>

#include <cstring>

#include "contexts/context.h"
#include "core/services/services.h"

namespace qv {

namespace {

constexpr int32_t MIN_HASHDATA_OUTPUT = 16;
constexpr int32_t SHA1_DIGEST_LENGTH = 20;

}  // namespace

void hashData(void* output, int32_t outputLength, const void* data, int32_t dataLength) noexcept {
  if (output == nullptr || outputLength < 1 || outputLength > MAX_INTLENGTH_SHORT) {
    return;
  }
  if (data == nullptr || dataLength < 1 || dataLength > MAX_BUFFER_SIZE ||
      outputLength < MIN_HASHDATA_OUTPUT || outputLength > SHA1_DIGEST_LENGTH) {
    std::memset(output, 0, static_cast<size_t>(outputLength));
    return;
  }
  uint8_t digest[SHA1_DIGEST_LENGTH];
  shaHashBufferAtomic(digest, SHA1_DIGEST_LENGTH, data, dataLength);
  std::memcpy(output, digest, static_cast<size_t>(outputLength));
  OPENSSL_cleanse(digest, sizeof(digest));
}

int32_t compareDataConstTime(const void* data1, const void* data2, int32_t length) noexcept {
  if (data1 == nullptr || data2 == nullptr || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return 0;
  }
  // CRYPTO_memcmp never stops early, and the compiler can't shorten it.
  return (CRYPTO_memcmp(data1, data2, static_cast<size_t>(length)) == 0) ? 1 : 0;
}

}  // namespace qv
