// P_hash (RFC 2246 / RFC 5246 section 5): A(0) = seed, A(i) = HMAC(secret, A(i-1)),
// block i = HMAC(secret, A(i) || seed).
#include <algorithm>
#include <cstring>

#include "mechanisms/mechanism_internal.h"

namespace qv {

// Fills output with exactly outputLength bytes of the stream. With xorInto the stream is folded
// into what output already holds, the way the TLS 1.0 PRF joins its MD5 and SHA-1 halves, so the
// buffer must be initialised first.
int32_t tlsPHash(const HashSelection& hash, const void* secret, int32_t secretLength,
                 const void* seed, int32_t seedLength, uint8_t* output, int32_t outputLength,
                 bool xorInto) noexcept {
  if (output == nullptr || outputLength < 1 || seed == nullptr || seedLength < 1 ||
      seedLength > MAX_DERIVE_SALT) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t blockSize = std::min(hash.hashSize, MAX_HASHSIZE);
  // The block count is rounded up: 100 bytes from a 32-byte hash give (100 + 31) / 32 = 4 blocks,
  // the last supplying 4 bytes.
  if (blockSize < MIN_HASH_OUTPUT ||
      (outputLength + blockSize - 1) / blockSize > MAX_PRF_BLOCKS) {
    return QUIL_ERROR_INTERNAL;
  }
  HmacKey hmac;
  int32_t status = hmacInit(&hmac, hash, secret, secretLength);
  uint8_t a[MAX_HASHSIZE];
  uint8_t block[MAX_HASHSIZE];
  if (statusOK(status)) status = hmacCompute(&hmac, seed, seedLength, nullptr, 0, a);
  int32_t done = 0;
  for (int32_t round = 0; statusOK(status) && done < outputLength; round++) {
    if (round >= MAX_PRF_BLOCKS) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    status = hmacCompute(&hmac, a, blockSize, seed, seedLength, block);
    // Moves on to the next A value, overwriting a, so it must come after the output block that
    // still needs the current one.
    if (statusOK(status)) status = hmacCompute(&hmac, a, blockSize, nullptr, 0, a);
    if (statusError(status)) break;
    const int32_t take = std::min(blockSize, outputLength - done);
    for (int32_t k = 0; k < take; k++) {
      output[done + k] = xorInto ? static_cast<uint8_t>(output[done + k] ^ block[k]) : block[k];
    }
    done += take;
  }
  // Both buffers and the HMAC state derive from the secret, so success and failure alike pass
  // through these wipes.
  wipeBuffer(a, sizeof(a));
  wipeBuffer(block, sizeof(block));
  hmacWipe(&hmac);
  return status;
}

}  // namespace qv
