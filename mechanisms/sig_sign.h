// Signature creation and checking below the exported layer, private to this folder: the
// cryptographic step and the record around it.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

inline constexpr int32_t SIG_FORMAT_LAST = 9;

inline constexpr int32_t MIN_SIGNATURE_BUFFER = 65;
inline constexpr int32_t MIN_CHECK_LENGTH = 41;
inline constexpr int32_t SIG_WORKBUFFER = 512;

// sigType: a SignatureFormat; hashContext2 the SHA-1 hash of SIGNATURE_SSL, else QUIL_UNUSED.
// signature nullptr (maximum 0) asks for the length; RSA gives it exactly, DSA an upper bound.
[[nodiscard]] int32_t createSignature(void* signature, int32_t sigMaxLength, int32_t* sigLength,
                                      int32_t signContext, int32_t hashContext,
                                      int32_t hashContext2, int32_t sigType) noexcept;
[[nodiscard]] int32_t checkSignature(const void* signature, int32_t sigLength,
                                     int32_t sigCheckContext, int32_t hashContext,
                                     int32_t hashContext2, int32_t sigType) noexcept;

// The discrete-log algorithms sign through their context; everything else through PKCS #1.
[[nodiscard]] constexpr bool isDlpSignAlgo(int32_t algorithm) noexcept {
  return algorithm == QUIL_ALGO_DH || algorithm == QUIL_ALGO_DSA ||
         algorithm == QUIL_ALGO_ELGAMAL;
}

// The hash context's algorithm and output size.
[[nodiscard]] int32_t getSigHashParams(int32_t hashContext, int32_t* hashAlgo,
                                       int32_t* hashSize) noexcept;
// A new hash context from the system device; hashSize 0 keeps the algorithm's own size.
[[nodiscard]] int32_t createHashContext(int32_t hashAlgo, int32_t hashSize,
                                        int32_t* hashContext) noexcept;
// The key's algorithm and the hash's algorithm and size; an argument fault names the key as the
// first numeric argument, the hash as the second.
struct SigAlgorithms {
  int32_t keyAlgo, hashAlgo, hashSize;
};
[[nodiscard]] int32_t getSigAlgorithms(int32_t keyContext, int32_t hashContext,
                                       SigAlgorithms* algorithms) noexcept;

}  // namespace qv
