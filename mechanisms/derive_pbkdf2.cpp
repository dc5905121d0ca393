// PBKDF2 (RFC 8018 section 5.2) with HMAC as its PRF.
#include <algorithm>
#include <cstring>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// HMAC-SHAng has no public constant: the library has no such capability.
constexpr int32_t ALGO_HMAC_SHAng = 304;

// The PRF names an HMAC; the derivation runs on its hash.
[[nodiscard]] int32_t prfHash(int32_t prfAlgo) noexcept {
  // The result is either a hash algorithm or an error code in the same integer, so the caller has
  // to test it before use.
  switch (prfAlgo) {
    case QUIL_ALGO_HMAC_SHA1:
      return QUIL_ALGO_SHA1;
    case QUIL_ALGO_HMAC_SHA2:
      return QUIL_ALGO_SHA2;
    case ALGO_HMAC_SHAng:
      return QUIL_ALGO_SHAng;
    default:
      return QUIL_ERROR_NOTAVAIL;
  }
}

// T_i = U_1 ^ U_2 ^ ... ^ U_c, U_1 = PRF(P, S || INT(i)), U_j = PRF(P, U_{j-1}).
[[nodiscard]] int32_t pbkdf2Block(const HmacKey* hmac, const void* salt, int32_t saltLength,
                                  int32_t iterations, uint32_t blockIndex,
                                  uint8_t* block) noexcept {
  const int32_t hashSize = hmac->hash.hashSize;
  // The block number goes in as four bytes, highest first: block 1 is 00 00 00 01. It follows the
  // salt in the first PRF call only.
  const uint8_t index[4] = {static_cast<uint8_t>(blockIndex >> 24),
                            static_cast<uint8_t>(blockIndex >> 16),
                            static_cast<uint8_t>(blockIndex >> 8),
                            static_cast<uint8_t>(blockIndex)};
  uint8_t u[MAX_HASHSIZE];
  int32_t status = hmacCompute(hmac, salt, saltLength, index, 4, u);
  if (statusOK(status)) {
    std::memcpy(block, u, static_cast<size_t>(hashSize));
    // Starts at 2 because U_1 is already in the block. With one iteration the loop is skipped and
    // the block is U_1 itself.
    for (int32_t j = 2; j <= iterations && statusOK(status); j++) {
      // u is both input and output, so hmacCompute must have taken in its data before it writes
      // the result.
      status = hmacCompute(hmac, u, hashSize, nullptr, 0, u);
      for (int32_t k = 0; k < hashSize; k++) block[k] ^= u[k];
    }
  }
  wipeBuffer(u, sizeof(u));
  return status;
}

}  // namespace

int32_t pbkdf2(const HashSelection& hash, const void* password, int32_t passwordLength,
               const void* salt, int32_t saltLength, int32_t iterations, uint8_t* output,
               int32_t outputLength) noexcept {
  if (output == nullptr || outputLength < 1 || outputLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // Cleared before the remaining checks, so a refused call leaves zeros and not old bytes.
  std::memset(output, 0, static_cast<size_t>(outputLength));
  // The output limit also bounds the number of blocks the loop below can need.
  if (hash.hashSize < MIN_HASH_OUTPUT || hash.hashSize > MAX_HASHSIZE || salt == nullptr ||
      saltLength < 4 || saltLength > MAX_DERIVE_SALT || iterations < 1 ||
      iterations > MAX_HMAC_ITERATIONS ||
      outputLength > MAX_PRF_BLOCKS * hash.hashSize) {
    return QUIL_ERROR_INTERNAL;
  }
  HmacKey hmac;
  int32_t status = hmacInit(&hmac, hash, password, passwordLength);
  uint8_t block[MAX_HASHSIZE];
  int32_t done = 0;
  // Each round yields one hash-sized block, and the last may be cut short: 50 bytes from a 20-byte
  // hash are taken as 20, 20 and 10. If hmacInit fails, the loop does not run at all.
  for (uint32_t i = 1; statusOK(status) && done < outputLength; i++) {
    // A second stop, independent of the length check above, so the block number can't run past the
    // limit.
    if (i > static_cast<uint32_t>(MAX_PRF_BLOCKS)) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    status = pbkdf2Block(&hmac, salt, saltLength, iterations, i, block);
    const int32_t take = std::min(hash.hashSize, outputLength - done);
    if (statusOK(status)) std::memcpy(output + done, block, static_cast<size_t>(take));
    done += take;
  }
  // The last block and the keyed HMAC state both derive from the password, so they are cleared on
  // success and failure alike.
  wipeBuffer(block, sizeof(block));
  hmacWipe(&hmac);
  // Blocks finished before a failure are removed, so the caller gets the full key or none of it.
  if (statusError(status)) wipeBuffer(output, outputLength);
  return status;
}

// Maps the HMAC to its hash first, so an unsupported PRF is refused before selectHash is asked.
int32_t selectPrf(int32_t prfAlgo, int32_t hashParam, HashSelection* selection) noexcept {
  const int32_t hashAlgo = prfHash(prfAlgo);
  if (statusError(hashAlgo)) return hashAlgo;
  return selectHash(hashAlgo, hashParam, selection);
}

// The password arrives as dataIn, and hashAlgo names the HMAC and not the bare hash, which is why
// it goes through selectPrf.
int32_t derivePBKDF2(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismDeriveInfo*>(mechanismInfo);
  const int32_t begun = beginDerive(info);
  if (statusError(begun)) return begun;
  HashSelection hash;
  const int32_t status = selectPrf(info->hashAlgo, info->hashParam, &hash);
  if (statusError(status)) return status;
  return pbkdf2(hash, info->dataIn, info->dataInLength, info->salt, info->saltLength,
                info->iterations, static_cast<uint8_t*>(info->dataOut), info->dataOutLength);
}

}  // namespace qv
