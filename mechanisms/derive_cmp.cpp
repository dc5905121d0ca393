// The CMP password-based MAC key (RFC 4210 section 5.1.3.1): K = H(password || salt), then
// K = H(K) until H has been applied `iterations` times.
#include <cstring>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

// Derives a MAC key by hashing password and salt together and then rehashing the result.
// beginDerive and selectHash must succeed before the parameters are used, and the output is cut
// from a single digest, so a request longer than the hash is refused rather than stretched.
int32_t deriveCMP(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismDeriveInfo*>(mechanismInfo);
  const int32_t begun = beginDerive(info);
  if (statusError(begun)) return begun;
  HashSelection hash;
  int32_t status = selectHash(info->hashAlgo, info->hashParam, &hash);
  if (statusError(status)) return status;
  if (info->dataIn == nullptr || info->dataInLength < 1 ||
      info->dataInLength > MAX_INTLENGTH_SHORT || info->salt == nullptr ||
      info->saltLength < 1 || info->saltLength > MAX_DERIVE_SALT || info->iterations < 1 ||
      info->iterations > MAX_HMAC_ITERATIONS || info->dataOutLength > hash.hashSize) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t key[MAX_HASHSIZE];
  HashState state;
  hash.function(&state, nullptr, 0, info->dataIn, info->dataInLength, HASH_START);
  hash.function(&state, key, MAX_HASHSIZE, info->salt, info->saltLength, HASH_END);
  // Starts at 1 because the salted hash above was the first application: 3 iterations mean two
  // rounds here. Each round reads the previous digest from key and writes the new one over it.
  for (int32_t i = 1; i < info->iterations; i++) {
    hash.function(&state, nullptr, 0, key, hash.hashSize, HASH_START);
    hash.function(&state, key, MAX_HASHSIZE, nullptr, 0, HASH_END);
  }
  std::memcpy(info->dataOut, key, static_cast<size_t>(info->dataOutLength));
  wipeBuffer(key, sizeof(key));
  wipeBuffer(&state, sizeof(state));
  return status;
}

}  // namespace qv
