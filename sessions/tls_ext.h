// The tables behind the hello extensions, shared by their reader and writers.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int32_t TLS_EXT_SNI = 0;
inline constexpr int32_t TLS_EXT_MAX_FRAGMENT_LENGTH = 1;
inline constexpr int32_t TLS_EXT_ELLIPTIC_CURVES = 10;
inline constexpr int32_t TLS_EXT_EC_POINT_FORMATS = 11;
inline constexpr int32_t TLS_EXT_SIGNATURE_ALGORITHMS = 13;
inline constexpr int32_t TLS_EXT_ENCTHENMAC = 22;
inline constexpr int32_t TLS_EXT_EMS = 23;
inline constexpr int32_t TLS_EXT_TLS12LTS = 26;
inline constexpr int32_t TLS_EXT_SECURE_RENEG = 0xFF01;

// One row of what may arrive: -1 as a side's minimum means that side must not send it.
struct ExtensionCheckInfo {
  int32_t type;
  int32_t minLengthClient, minLengthServer, maxLength;
  const char* description;
};

// The row of a known type, or nullptr.
[[nodiscard]] const ExtensionCheckInfo* findExtensionCheckInfo(int32_t type) noexcept;
// The rows, ended by one of type -1.
[[nodiscard]] const ExtensionCheckInfo* extensionCheckTable(int32_t* rows) noexcept;

struct SigHashAlgoInfo {
  int32_t sigAlgo, hashAlgo;
  int32_t tlsSigID, tlsHashID;
};
[[nodiscard]] const SigHashAlgoInfo* sigHashAlgoTable(int32_t* rows) noexcept;

// A TLS named curve's own number (1..6), or 0 for one we don't know.
[[nodiscard]] int32_t curveFromTlsID(int32_t tlsCurveID) noexcept;
// The size in bytes of a curve numbered 1..6, else 0.
[[nodiscard]] int32_t curveSize(int32_t curve) noexcept;
// The curves a client offers, as TLS named-curve numbers.
[[nodiscard]] const int32_t* clientCurveList(int32_t* count) noexcept;

}  // namespace qv
