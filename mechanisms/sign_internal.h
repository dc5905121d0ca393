// Shared parts of the PKCS #1 signature mechanisms, private to this folder: the block type 1
// encoding and its checks, the hash value they read, and a fault-injection hook. Key sizes and
// the normalising of received values come from the key-transport side (pkcs1_wrap.h).
#pragma once

#include <cstdint>

#include "core/common.h"
#include "mechanisms/pkcs1_wrap.h"
#include "streams/stream.h"

namespace qv {

inline constexpr int32_t PKCS1_MIN_TAIL = 17;  // bytes after the 0x00 separator
inline constexpr int32_t PKCS1_MAX_TAIL = 86;
inline constexpr int32_t PKCS1_MAX_DIGESTINFO = 96;
inline constexpr int32_t SSL_HASH_LENGTH = 36;     // MD5 || SHA-1

// A completed hash context's algorithm and its hash value (room for 64 bytes).
[[nodiscard]] int32_t signHashValue(int32_t hashContext, int32_t* hashAlgorithm, uint8_t* hash,
                                    int32_t* hashLength) noexcept;

// 00 01 FF.. 00 DigestInfo, exactly k bytes.
[[nodiscard]] int32_t encodePKCS1(Stream* stream, int32_t hashAlgorithm, const void* hash,
                                  int32_t hashLength, int32_t keySize) noexcept;
// Reads 00 01 FF.. 00, leaving the stream after the separator; 17..86 bytes must follow.
[[nodiscard]] int32_t decodePKCS1(Stream* stream, int32_t keySize) noexcept;
// The rest of the stream must be exactly the DigestInfo of this hash (compared in constant
// time): a malformed one is BADDATA, another hash or value QUIL_ERROR_SIGNATURE.
[[nodiscard]] int32_t compareHashInfo(Stream* stream, int32_t hashAlgorithm, const void* hash,
                                      int32_t hashLength) noexcept;

// Test hook: called on the signature right after the private-key operation, so that tests can
// simulate a faulty operation. nullptr (the default) calls nothing.
using SignFaultHook = void (*)(uint8_t* signature, int32_t length);
void setSignFaultHook(SignFaultHook hook) noexcept;

}  // namespace qv
