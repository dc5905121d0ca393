// Shared parts of the mechanisms, private to this folder: hash selection, HMAC over the
// incremental hashes, the TLS P_hash stream and the derivation limits.
#pragma once

#include <cstdint>

#include "contexts/context.h"
#include "core/common.h"

namespace qv {

// Bounds that cap the work of one call.
inline constexpr int32_t MAX_PRF_BLOCKS = 49;            // PBKDF2 blocks, TLS PRF rounds
inline constexpr int32_t MAX_HMAC_ITERATIONS = 100000;   // PBKDF2 and CMP
inline constexpr int32_t MAX_S2K_UNITS = 1048576;        // salt-and-password units per S2K hash
inline constexpr int32_t MAX_SSL_ROUNDS = 16;
inline constexpr int32_t MAX_DERIVE_SALT = 512;
inline constexpr int32_t MAX_HASH_BLOCKSIZE = 128;
inline constexpr int32_t MIN_HASH_OUTPUT = 16;

// A hash by algorithm and size: SHA-2 with size 0 or 32 is SHA-256, 48 SHA-384, 64 SHA-512.
// An unsupported pair is QUIL_ERROR_NOTAVAIL, never another hash.
struct HashSelection {
  HashFunction function;
  int32_t hashSize;
  int32_t blockSize;  // the compression block HMAC pads the key to
};
[[nodiscard]] int32_t selectHash(int32_t hashAlgo, int32_t hashParam,
                                 HashSelection* selection) noexcept;

// HMAC (RFC 2104) with the inner and outer states computed once and copied per call.
struct HmacKey {
  HashSelection hash;
  HashState innerState;  // after (key ^ 0x36..)
  HashState outerState;  // after (key ^ 0x5C..)
};

// Key of 1..16383 bytes; a key longer than the hash's block is hashed first.
[[nodiscard]] int32_t hmacInit(HmacKey* hmac, const HashSelection& hash, const void* key,
                               int32_t keyLength) noexcept;
// HMAC(key, data1 || data2) into output (room for hash.hashSize); data2 may be absent.
[[nodiscard]] int32_t hmacCompute(const HmacKey* hmac, const void* data1, int32_t length1,
                                  const void* data2, int32_t length2, uint8_t* output) noexcept;
void hmacWipe(HmacKey* hmac) noexcept;

// The TLS P_hash stream over `seed`, XORed into or copied to output; fails with
// QUIL_ERROR_INTERNAL when more than MAX_PRF_BLOCKS blocks are needed.
[[nodiscard]] int32_t tlsPHash(const HashSelection& hash, const void* secret, int32_t secretLength,
                               const void* seed, int32_t seedLength, uint8_t* output,
                               int32_t outputLength, bool xorInto) noexcept;

// The hash behind a PBKDF2 PRF: HMAC-SHA1 (301) runs on SHA-1, HMAC-SHA2 (303) on SHA-2,
// HMAC-SHAng (304) on SHAng; anything else, or a hash the library lacks, is QUIL_ERROR_NOTAVAIL.
[[nodiscard]] int32_t selectPrf(int32_t prfAlgo, int32_t hashParam,
                                HashSelection* selection) noexcept;

// PBKDF2 with an explicit PRF hash (the record's hashAlgo already mapped).
[[nodiscard]] int32_t pbkdf2(const HashSelection& hash, const void* password,
                             int32_t passwordLength, const void* salt, int32_t saltLength,
                             int32_t iterations, uint8_t* output, int32_t outputLength) noexcept;

// Wipes through a path the compiler can't drop.
void wipeBuffer(void* buffer, int32_t length) noexcept;

}  // namespace qv
