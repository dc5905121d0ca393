// The mechanisms' hash lookup: only the pair asked for, with the block size HMAC needs.
#include <openssl/crypto.h>

#include "mechanisms/mechanism_internal.h"

namespace qv {

int32_t selectHash(int32_t hashAlgo, int32_t hashParam, HashSelection* selection) noexcept {
  if (selection == nullptr) return QUIL_ERROR_INTERNAL;
  *selection = HashSelection{nullptr, 0, 0};
  if (hashAlgo != QUIL_ALGO_MD5 && hashAlgo != QUIL_ALGO_SHA1 && hashAlgo != QUIL_ALGO_SHA2) {
    return QUIL_ERROR_NOTAVAIL;
  }
  HashFunction function = nullptr;
  int32_t hashSize = 0;
  const int32_t status = getHashParameters(hashAlgo, hashParam, &function, &hashSize);
  if (statusError(status)) return status;
  if (function == nullptr || hashSize < MIN_HASH_OUTPUT || hashSize > MAX_HASHSIZE) {
    return QUIL_ERROR_NOTAVAIL;
  }
  // SHA-384 and SHA-512 compress 128-byte blocks (RFC 4231); the others 64.
  selection->blockSize = hashSize > 32 ? 128 : 64;
  selection->function = function;
  selection->hashSize = hashSize;
  return QUIL_OK;
}

void wipeBuffer(void* buffer, int32_t length) noexcept {
  if (buffer != nullptr && length > 0) OPENSSL_cleanse(buffer, static_cast<size_t>(length));
}

}  // namespace qv
