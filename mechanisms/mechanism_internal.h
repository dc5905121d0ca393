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

// The first and last step of every derive mechanism: the output (1..16383 bytes) is zeroed
// before anything else, and wiped again when the derivation fails.

[[nodiscard]] int32_t beginDerive(MechanismDeriveInfo* info) noexcept;
[[nodiscard]] int32_t endDerive(MechanismDeriveInfo* info, int32_t status) noexcept;

// Wipes through a path the compiler can't drop.
void wipeBuffer(void* buffer, int32_t length) noexcept;

}  // namespace qv

namespace qv {

// ---- Private-key wraps -----------------------------------------------------------------------

// The key format mechanism 16 names; no key writer or reader has it, and the kernel's mechanism
// access tables have no row for mechanism 16, so it is never reached.
inline constexpr int32_t KEYFORMAT_PKCS8 = 7;

// The cipher context's block size (its IV size), 8..32.
[[nodiscard]] int32_t getWrapBlockSize(int32_t wrapContext, int32_t* blockSize) noexcept;
// Encrypts or decrypts `length` bytes in place with the context (MSG_CTX_ENCRYPT / _DECRYPT).
[[nodiscard]] int32_t cryptInPlace(int32_t context, int32_t message, void* data,
                                   int32_t length) noexcept;
// The key bytes in a secure-memory block: copied in, wiped and freed on release.
struct SecureCopy {
  uint8_t* data;
  int32_t length;
};
[[nodiscard]] int32_t secureCopyOpen(SecureCopy* copy, const void* data, int32_t length) noexcept;
// Wipes and frees; `status` is returned unless the free fails (QUIL_ERROR_INTERNAL).
[[nodiscard]] int32_t secureCopyClose(SecureCopy* copy, int32_t status) noexcept;

// The 16-bit sum of bytes (RFC 4880 section 5.5.3).
[[nodiscard]] int32_t pgpChecksum16(const uint8_t* data, int32_t length) noexcept;

// The wrap at function level, with the key writer passed in (buffer nullptr: length only).
using PrivateKeyWriter = int32_t (*)(void* writerState, void* buffer, int32_t bufferSize,
                                     int32_t* written) noexcept;
struct WrapSource {
  int32_t wrapContext;
  PrivateKeyWriter write;
  void* writerState;
};
// *wrappedLength: the buffer size on entry (0 with wrapped nullptr), the wrapped length on return.
[[nodiscard]] int32_t wrapOwnFormat(const WrapSource& source, void* wrapped,
                                    int32_t* wrappedLength) noexcept;

// The unwraps at function level, with the key-loading step passed in, so that they can run
// (tests, fuzzing) without a key context. `load` gets the plaintext key data and its length.
using PrivateKeyLoader = int32_t (*)(void* loaderState, const void* keyData,
                                     int32_t keyDataLength) noexcept;
struct UnwrapTarget {
  int32_t keyAlgo;      // QUIL_ALGO_RSA, _DSA, _ELGAMAL
  int32_t wrapContext;  // the cipher context
  PrivateKeyLoader load;
  void* loaderState;
};
// The loader of the mechanisms: importPrivateKeyData into a public-key context.
struct ContextLoader {
  int32_t keyContext;
  int32_t keyFormat;
};
[[nodiscard]] int32_t loadIntoContext(void* contextLoader, const void* keyData,
                                      int32_t keyDataLength) noexcept;

[[nodiscard]] int32_t unwrapOwnFormat(const UnwrapTarget& target, const void* wrapped,
                                      int32_t wrappedLength) noexcept;
[[nodiscard]] int32_t unwrapPgp2(const UnwrapTarget& target, const void* wrapped,
                                 int32_t wrappedLength) noexcept;
[[nodiscard]] int32_t unwrapOpenPgpOld(const UnwrapTarget& target, const void* wrapped,
                                       int32_t wrappedLength) noexcept;
[[nodiscard]] int32_t unwrapOpenPgp(const UnwrapTarget& target, const void* wrapped,
                                    int32_t wrappedLength) noexcept;

// A CFB context of the algorithm holding an OpenPGP session key. A key or mode the context
// refuses gives refusedKeyStatus; on any failure the context is released again.
[[nodiscard]] int32_t createPgpSessionContext(int32_t algorithm, const uint8_t* key,
                                              int32_t length, int32_t refusedKeyStatus,
                                              int32_t* keyContext) noexcept;

// The key size each OpenPGP cipher ID fixes (AES carries it in the ID, as the map's parameter);
// 0 for an algorithm OpenPGP doesn't key. Reads only the public map, so the constant-time
// unwrap may call it for every row.
[[nodiscard]] constexpr int32_t pgpCipherKeySize(int32_t algorithm, int32_t parameter) noexcept {
  switch (algorithm) {
    case QUIL_ALGO_AES:
      return parameter;
    case QUIL_ALGO_3DES:
      return 24;
    case QUIL_ALGO_CAST:
    case QUIL_ALGO_IDEA:
      return 16;
    default:
      return 0;
  }
}

}  // namespace qv
