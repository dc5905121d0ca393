// The mechanisms' hash lookup (only the pair asked for, with the block size HMAC needs) and the
// steps every derivation shares.
#include <openssl/crypto.h>

#include <cstring>

#include "core/kernel/kernel.h"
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

int32_t beginDerive(MechanismDeriveInfo* info) noexcept {
  if (info == nullptr || info->dataOut == nullptr || info->dataOutLength < 1 ||
      info->dataOutLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(info->dataOut, 0, static_cast<size_t>(info->dataOutLength));
  return QUIL_OK;
}

int32_t endDerive(MechanismDeriveInfo* info, int32_t status) noexcept {
  if (statusError(status)) wipeBuffer(info->dataOut, info->dataOutLength);
  return status;
}

void wipeBuffer(void* buffer, int32_t length) noexcept {
  if (buffer != nullptr && length > 0) OPENSSL_cleanse(buffer, static_cast<size_t>(length));
}

}  // namespace qv
