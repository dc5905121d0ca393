// AES through libcrypto's EVP interface, which runs AES-NI (or constant-time vector code); the
// low-level table code, whose memory accesses depend on the key, never sees a key of ours.
//
// The EVP contexts live outside the engine record, but the record stays self-contained: it holds
// the key, the chaining value and the CFB position, and the EVP contexts only cache the key
// schedule for the record at `home`. A byte copy of the record (a cloned context, a block moved
// to another alignment) finds `home` pointing elsewhere and builds its own EVP contexts from the
// key it carries, without touching the original's.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int32_t AES_BLOCKSIZE = 16;

struct alignas(16) AesEngine {
  uint8_t key[32];
  int32_t keyLength;             // 0 = no key
  int32_t position;              // CFB: bytes of the current key-stream block already used
  uint8_t chain[AES_BLOCKSIZE];  // CBC chaining value, CFB feedback register
  void* evp[2];                  // cached EVP contexts: [0] encryption, [1] decryption
  int32_t evpMode[2];            // mode each cached context was keyed for, 0 = none
  uint8_t evpChain[2][AES_BLOCKSIZE];  // CBC: the chaining value each cached context holds
  int32_t evpChainKnown[2];      // TRUE_WORD when evpChain[i] is what context i holds
  const AesEngine* home;         // the record the cached contexts belong to
};

// Loads a key of 16, 24 or 32 bytes for the given mode (both directions); QUIL_ERROR_FAILED for
// another length or a failed set-up.
[[nodiscard]] int32_t aesEngineSetKey(AesEngine* engine, const uint8_t* key, int32_t keyLength,
                                      int32_t mode) noexcept;
// A new chaining value; CFB starts again at a block boundary.
void aesEngineSetIV(AesEngine* engine, const uint8_t iv[AES_BLOCKSIZE]) noexcept;
// In place, continuing the chain; ECB and CBC need whole blocks (else QUIL_ERROR_FAILED).
[[nodiscard]] int32_t aesEngineCrypt(AesEngine* engine, int32_t mode, bool decrypt,
                                     uint8_t* buffer, int32_t length) noexcept;
// Frees the EVP contexts this record owns (never a copy's source's) and forgets them.
void aesEngineRelease(AesEngine* engine) noexcept;

}  // namespace qv
