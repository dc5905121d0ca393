// Shared by the identifier, DigestInfo, CMS header and OpenPGP files: table lookup, the common
// identifier reader and the kernel messages they send to contexts.
#pragma once

#include <cstdint>

#include "encodings/algoid.h"

namespace qv {

// The encoded OID of (algorithm, sub-algorithm, parameter), or null when there is none.
[[nodiscard]] const uint8_t* algorithmToOID(int32_t algorithm, int32_t subAlgorithm,
                                            int32_t parameter) noexcept;
// Tag, length and content of an encoded OID from the table.
[[nodiscard]] constexpr int32_t oidSize(const uint8_t* oid) noexcept { return oid[1] + 2; }
// SEQUENCE { OID, parameters } with parameterLength bytes of parameters (0: a NULL).
[[nodiscard]] int32_t algoIDSize(const uint8_t* oid, int32_t parameterLength) noexcept;
// Splits writeAlgoIDex's combined argument into a sub-algorithm and a table parameter; false when
// it is none of a hash, a mode, a size or a marker.
[[nodiscard]] bool splitAlgoSub(int32_t sub, int32_t hashSize, int32_t algorithm,
                                int32_t* subAlgorithm, int32_t* parameter) noexcept;

struct AlgoIdHeader {
  const AlgoIdInfo* row;
  int32_t extraLength;  // bytes after the OID inside the identifier
  int32_t start;        // stream position of the identifier's tag
};
// Reads the identifier's header and OID and matches it among the rows of kind.
[[nodiscard]] int32_t readAlgoIDheader(Stream* stream, AlgoIdHeader* header, int32_t kind,
                                       int32_t tag) noexcept;
// The identifier's parameters when the caller doesn't take them: none or a NULL.
[[nodiscard]] int32_t readAlgoIDnullParams(Stream* stream, int32_t extraLength) noexcept;

// HMAC over the next SHA generation has no public constant.
inline constexpr int32_t ALGO_HMAC_SHAng = 304;

[[nodiscard]] constexpr bool isSha2Family(int32_t algorithm) noexcept {
  return algorithm == QUIL_ALGO_SHA2 || algorithm == QUIL_ALGO_SHAng ||
         algorithm == QUIL_ALGO_HMAC_SHA2 || algorithm == ALGO_HMAC_SHAng;
}
[[nodiscard]] constexpr bool isContextHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

// Kernel messages to objects, always in their internal form.
[[nodiscard]] int32_t getContextNumeric(int32_t context, int32_t attribute, int32_t* value) noexcept;
[[nodiscard]] int32_t setContextNumeric(int32_t context, int32_t attribute, int32_t value) noexcept;
// *length: the bytes delivered.
[[nodiscard]] int32_t getContextString(int32_t context, int32_t attribute, void* buffer,
                                       int32_t bufferSize, int32_t* length) noexcept;
[[nodiscard]] int32_t setContextString(int32_t context, int32_t attribute, const void* data,
                                       int32_t length) noexcept;
[[nodiscard]] int32_t createSystemContext(int32_t algorithm, int32_t* context) noexcept;
void releaseContext(int32_t context) noexcept;

}  // namespace qv
