// HMAC (RFC 2104) over the incremental hashes. The padded-key states are computed once per key
// and copied for every message, which is what makes the iterated derivations affordable.
#include <cstring>

#include "mechanisms/mechanism_internal.h"

namespace qv {

// Turns a key into two hash states, each having absorbed one block of the key XORed with a
// constant, and finishes messages from copies of them. The HmacKey is cleared on entry and its
// hash selection is stored last, so after a failed set-up hmacCompute finds no function and
// refuses to run. One set-up then serves many messages until the key is wiped.
int32_t hmacInit(HmacKey* hmac, const HashSelection& hash, const void* key,
                 int32_t keyLength) noexcept {
  if (hmac == nullptr) return QUIL_ERROR_INTERNAL;
  std::memset(hmac, 0, sizeof(HmacKey));
  if (hash.function == nullptr || hash.hashSize < MIN_HASH_OUTPUT ||
      hash.hashSize > MAX_HASHSIZE || hash.blockSize < hash.hashSize ||
      hash.blockSize > MAX_HASH_BLOCKSIZE || key == nullptr || keyLength < 1 ||
      keyLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t processedKey[MAX_HASH_BLOCKSIZE] = {};
  int32_t processedLength = keyLength;
  // With SHA-1 a 100-byte key is replaced by its 20-byte digest, while a 64-byte key is used as it
  // is. The rest of processedKey stays zero, which is the padding HMAC needs.
  if (keyLength > hash.blockSize) {
    HashState state;
    hash.function(&state, nullptr, 0, key, keyLength, HASH_START);
    hash.function(&state, processedKey, MAX_HASH_BLOCKSIZE, nullptr, 0, HASH_END);
    wipeBuffer(&state, sizeof(state));
    processedLength = hash.hashSize;
  } else {
    std::memcpy(processedKey, key, static_cast<size_t>(keyLength));
  }
  if (processedLength < 1 || processedLength > hash.blockSize) {
    wipeBuffer(processedKey, sizeof(processedKey));
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t pad[MAX_HASH_BLOCKSIZE];
  for (int32_t i = 0; i < hash.blockSize; i++) pad[i] = processedKey[i] ^ 0x36;
  hash.function(&hmac->innerState, nullptr, 0, pad, hash.blockSize, HASH_START);
  for (int32_t i = 0; i < hash.blockSize; i++) pad[i] = processedKey[i] ^ 0x5C;
  hash.function(&hmac->outerState, nullptr, 0, pad, hash.blockSize, HASH_START);
  wipeBuffer(pad, sizeof(pad));
  wipeBuffer(processedKey, sizeof(processedKey));
  hmac->hash = hash;
  return QUIL_OK;
}

// Hashes data1 and data2 as one message. The first part must hold at least a byte, the second may
// be empty, and output needs room for hashSize bytes.
int32_t hmacCompute(const HmacKey* hmac, const void* data1, int32_t length1, const void* data2,
                    int32_t length2, uint8_t* output) noexcept {
  if (hmac == nullptr || hmac->hash.function == nullptr || output == nullptr ||
      data1 == nullptr || length1 < 1 || length1 > MAX_INTLENGTH || length2 < 0 ||
      length2 > MAX_INTLENGTH || (length2 > 0 && data2 == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  const HashFunction hash = hmac->hash.function;
  uint8_t innerDigest[MAX_HASHSIZE];
  // Working on a copy leaves the key's own state ready for the next message.
  HashState state = hmac->innerState;
  hash(&state, nullptr, 0, data1, length1, HASH_CONTINUE);
  hash(&state, innerDigest, MAX_HASHSIZE, data2, length2, HASH_END);
  state = hmac->outerState;
  hash(&state, output, hmac->hash.hashSize, innerDigest, hmac->hash.hashSize, HASH_END);
  wipeBuffer(innerDigest, sizeof(innerDigest));
  return QUIL_OK;
}

// This clears the hash selection too, so the key needs a new hmacInit before further use.
void hmacWipe(HmacKey* hmac) noexcept {
  if (hmac != nullptr) wipeBuffer(hmac, sizeof(HmacKey));
}

}  // namespace qv
