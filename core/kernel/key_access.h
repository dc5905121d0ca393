// Direct access to key material, for the mechanism code that wraps, unwraps and derives keys.
// The kernel guards the context (busy count, access kinds, fixed access tags); the context
// module, which owns the context's data, does the reading and writing through the functions it
// registers here at start-up. Until it has, every accessor answers QUIL_ERROR_NOTAVAIL.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

// The library's fixed access tags. They mark a call as coming from code that may see key
// material; they are not secrets, but they are never logged.
inline constexpr char KEYDATA_ACCESS_TAG[] = "keyData";  // extractKeyData
inline constexpr int32_t KEYDATA_ACCESS_TAG_LENGTH = 7;
inline constexpr char PRIVATEKEY_ACCESS_TAG[] = "privKeyData";  // the private-key accessors
inline constexpr int32_t PRIVATEKEY_ACCESS_TAG_LENGTH = 11;
inline constexpr char PUBLICKEY_WRITE_TAG[] = "pubKeyData";  // the public-key writers
inline constexpr int32_t PUBLICKEY_WRITE_TAG_LENGTH = 10;
static_assert(sizeof(KEYDATA_ACCESS_TAG) - 1 == KEYDATA_ACCESS_TAG_LENGTH);
static_assert(sizeof(PRIVATEKEY_ACCESS_TAG) - 1 == PRIVATEKEY_ACCESS_TAG_LENGTH);
static_assert(sizeof(PUBLICKEY_WRITE_TAG) - 1 == PUBLICKEY_WRITE_TAG_LENGTH);

// Copies the raw key of a conventional, MAC or generic-secret context (2..1023) into a zeroed
// buffer of 8..16383 bytes. -100 for a context without such a key, -30 when it doesn't fit.
[[nodiscard]] int32_t extractKeyData(int32_t contextHandle, void* keyData, int32_t keyDataLength,
                                     const char* accessTag, int32_t accessTagLength) noexcept;

// Writes a public-key context's private key in the given key format (1..7) into a buffer of
// 32..16383 bytes, or with buffer nullptr and size 0 reports the length in *dataLength. On
// failure nothing written stays in the buffer and *dataLength is 0.
[[nodiscard]] int32_t exportPrivateKeyData(void* data, int32_t dataMaxLength, int32_t* dataLength,
                                           int32_t contextHandle, int32_t formatType,
                                           const char* accessTag, int32_t accessTagLength) noexcept;

// Loads a private key (32..16383 bytes in key format 1..7) into a public-key context that has no
// key yet; the context is in its high state afterwards.
[[nodiscard]] int32_t importPrivateKeyData(const void* data, int32_t dataLength,
                                           int32_t contextHandle, int32_t formatType) noexcept;

// Key state a context reports (bits).
inline constexpr int32_t KEYSTATE_KEY_SET = 0x01;
inline constexpr int32_t KEYSTATE_PUBLIC_ONLY = 0x02;

// What the context module supplies. Each gets the context's own data, held busy by the caller.
struct KeyMaterialFunctions {
  // KEYSTATE_* bits of the context.
  int32_t (*getKeyState)(const void* contextData) noexcept;
  // The raw key of a keyed context: QUIL_ERROR_OVERFLOW (nothing copied) when it is longer than
  // the buffer or shorter than 8 bytes.
  int32_t (*copySecretKey)(void* contextData, void* buffer, int32_t bufferLength) noexcept;
  // The private key through the context's key writer (buffer nullptr: count only); *written is
  // the length on success.
  int32_t (*writePrivateKey)(void* contextData, void* buffer, int32_t bufferSize, int32_t* written,
                             int32_t formatType, const char* accessTag,
                             int32_t accessTagLength) noexcept;
  // Reads, completes and re-checks a private key, and marks the key as set.
  int32_t (*readPrivateKey)(void* contextData, const void* data, int32_t length,
                            int32_t formatType) noexcept;
};

// Called by the context module at start-up; nullptr restores the refusing defaults.
void setKeyMaterialFunctions(const KeyMaterialFunctions* functions) noexcept;

}  // namespace qv
