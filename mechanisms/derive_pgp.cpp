// OpenPGP iterated and salted string-to-key (RFC 4880 section 3.7.1.3). The record's iterations
// hold the octet count divided by 64.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

inline constexpr int32_t PGP_SALT_SIZE = 8;
// The largest count the one-byte encoding expresses (65011712 bytes), kept divided by 64.
inline constexpr int32_t MAX_PGP_KEPT_COUNT = 65011712 / 64;
inline constexpr int32_t S2K_BLOCK_SIZE = 4096;
// A block holds whole units and is never shorter than half of S2K_BLOCK_SIZE, so this many
// blocks cover the largest count.
inline constexpr int32_t MAX_S2K_BLOCKS = 65011712 / (S2K_BLOCK_SIZE / 2) + 2;
inline constexpr int32_t MIN_PGP_PASSWORD = 2;
inline constexpr int32_t MAX_PGP_PASSWORD = 16384;

// Hashes exactly `count` bytes of salt || password || salt || ..., the last unit cut where the
// count ends; `preload` zero bytes go first (one per hash after the first, RFC 4880 3.7.1.1).
// Whole units are fed a block at a time: common counts run to tens of megabytes.
[[nodiscard]] int32_t s2kHash(const HashSelection& hash, const uint8_t* salt,
                              const uint8_t* password, int32_t passwordLength, int64_t count,
                              int32_t preload, uint8_t* digest) noexcept {
  static constexpr uint8_t kZero[1] = {0};
  const int32_t unitLength = PGP_SALT_SIZE + passwordLength;
  const int32_t unitsPerBlock = std::max<int32_t>(1, S2K_BLOCK_SIZE / unitLength);
  const int32_t blockLength = unitsPerBlock * unitLength;
  if (blockLength > S2K_BLOCK_SIZE + MAX_PGP_PASSWORD + PGP_SALT_SIZE) return QUIL_ERROR_INTERNAL;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(blockLength)));
  if (block == nullptr) return QUIL_ERROR_MEMORY;
  for (int32_t i = 0; i < unitsPerBlock; i++) {
    std::memcpy(block + i * unitLength, salt, PGP_SALT_SIZE);
    std::memcpy(block + i * unitLength + PGP_SALT_SIZE, password,
                static_cast<size_t>(passwordLength));
  }
  HashState state;
  bool started = false;
  const auto feed = [&](const void* data, int32_t length) {
    hash.function(&state, nullptr, 0, data, length, started ? HASH_CONTINUE : HASH_START);
    started = true;
  };
  if (preload > 0) feed(kZero, 1);
  int64_t remaining = count;
  int32_t status = QUIL_OK;
  for (int32_t blocks = 0; remaining > 0; blocks++) {
    if (blocks >= MAX_S2K_BLOCKS) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    // Every block starts on a unit boundary, so the last one is simply cut short.
    const int32_t part = static_cast<int32_t>(std::min<int64_t>(blockLength, remaining));
    feed(block, part);
    remaining -= part;
  }
  if (statusOK(status)) hash.function(&state, digest, MAX_HASHSIZE, nullptr, 0, HASH_END);
  wipeBuffer(&state, sizeof(state));
  wipeBuffer(block, blockLength);
  std::free(block);
  return status;
}

}  // namespace

int32_t derivePGP(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismDeriveInfo*>(mechanismInfo);
  const int32_t begun = beginDerive(info);
  if (statusError(begun)) return begun;
  HashSelection hash;
  int32_t status = selectHash(info->hashAlgo, info->hashParam, &hash);
  if (statusError(status)) return status;
  if (info->iterations < 0 || info->iterations > MAX_PGP_KEPT_COUNT ||
      info->dataOutLength >= 2 * hash.hashSize || info->dataIn == nullptr ||
      info->dataInLength < MIN_PGP_PASSWORD || info->dataInLength > MAX_PGP_PASSWORD ||
      info->salt == nullptr || info->saltLength != PGP_SALT_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  // A count below one whole unit is raised to one unit.
  const int64_t count = std::max<int64_t>(static_cast<int64_t>(info->iterations) * 64,
                                          info->dataInLength + PGP_SALT_SIZE);
  const auto* salt = static_cast<const uint8_t*>(info->salt);
  const auto* password = static_cast<const uint8_t*>(info->dataIn);
  auto* output = static_cast<uint8_t*>(info->dataOut);
  uint8_t digest[MAX_HASHSIZE];
  status = s2kHash(hash, salt, password, info->dataInLength, count, 0, digest);
  if (statusOK(status)) {
    const int32_t first = std::min(hash.hashSize, info->dataOutLength);
    std::memcpy(output, digest, static_cast<size_t>(first));
    if (info->dataOutLength > hash.hashSize) {
      status = s2kHash(hash, salt, password, info->dataInLength, count, 1, digest);
      if (statusOK(status)) {
        std::memcpy(output + first, digest,
                    static_cast<size_t>(info->dataOutLength - hash.hashSize));
      }
    }
  }
  wipeBuffer(digest, sizeof(digest));
  return endDerive(info, status);
}

}  // namespace qv
