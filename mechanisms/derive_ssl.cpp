// SSL 3.0 key derivation: block r = MD5(secret || SHA-1(prefix_r || secret || randoms)), the
// prefix being r + 1 copies of 'A' + r.
#include <algorithm>
#include <cstring>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

// Builds the output 16 bytes at a time, each round nesting a SHA-1 digest inside an MD5 one.
// beginDerive must run first, because it alone checks info for null and it zeroes the output. From
// the loop onwards each exit goes through endDerive, which wipes the output if the status is an
// error.
int32_t deriveSSL(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismDeriveInfo*>(mechanismInfo);
  const int32_t begun = beginDerive(info);
  if (statusError(begun)) return begun;
  // The upper limit on the output keeps the loop below within MAX_SSL_ROUNDS rounds.
  if (info->dataIn == nullptr || info->dataInLength < 1 ||
      info->dataInLength > MAX_INTLENGTH_SHORT || info->salt == nullptr ||
      info->saltLength < 1 || info->saltLength > MAX_DERIVE_SALT ||
      info->dataOutLength > MAX_SSL_ROUNDS * 16) {
    return QUIL_ERROR_INTERNAL;
  }
  HashSelection md5, sha1;
  int32_t status = selectHash(QUIL_ALGO_MD5, 0, &md5);
  if (statusOK(status)) status = selectHash(QUIL_ALGO_SHA1, 0, &sha1);
  if (statusError(status)) return status;
  auto* output = static_cast<uint8_t*>(info->dataOut);
  uint8_t prefix[MAX_SSL_ROUNDS];
  uint8_t inner[MAX_HASHSIZE];
  uint8_t block[MAX_HASHSIZE];
  HashState state;
  int32_t done = 0;
  for (int32_t round = 0; done < info->dataOutLength; round++) {
    if (round >= MAX_SSL_ROUNDS) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    // Round 0 hashes "A" and round 2 hashes "CCC"; the longest prefix, in round MAX_SSL_ROUNDS -
    // 1, just fills the array.
    std::memset(prefix, 'A' + round, static_cast<size_t>(round + 1));
    sha1.function(&state, nullptr, 0, prefix, round + 1, HASH_START);
    sha1.function(&state, nullptr, 0, info->dataIn, info->dataInLength, HASH_CONTINUE);
    sha1.function(&state, inner, MAX_HASHSIZE, info->salt, info->saltLength, HASH_END);
    md5.function(&state, nullptr, 0, info->dataIn, info->dataInLength, HASH_START);
    md5.function(&state, block, MAX_HASHSIZE, inner, sha1.hashSize, HASH_END);
    // The last block is cut to what is still wanted: 40 bytes of output take 16, 16 and 8.
    const int32_t take = std::min(md5.hashSize, info->dataOutLength - done);
    std::memcpy(output + done, block, static_cast<size_t>(take));
    done += take;
  }
  wipeBuffer(inner, sizeof(inner));
  wipeBuffer(block, sizeof(block));
  wipeBuffer(&state, sizeof(state));
  return endDerive(info, status);
}

}  // namespace qv
