// The error map of every export (shared where two exports' parameters are of the same kinds),
// each checked at compile time to hold only kinds and to end with its two end entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/error_map.h"

namespace qv {

template <size_t N>
[[nodiscard]] consteval bool isWellFormedErrorMap(const int8_t (&map)[N]) {
  if (N < 2 || N > ERROR_MAP_MAX_ENTRIES) return false;
  for (size_t i = 0; i + 2 < N; ++i) {
    if (map[i] < ARGKIND_NONE || map[i] >= ARGKIND_END) return false;
  }
  return map[N - 2] == ARGKIND_END && map[N - 1] == ARGKIND_END;
}

#define QV_ERROR_MAP(name, ...)                               \
  inline constexpr int8_t name[] = {__VA_ARGS__, ARGKIND_END, ARGKIND_END}; \
  static_assert(isWellFormedErrorMap(name))

namespace maps {

// Short letters for the kinds: O object, V value, N numeric, S string, X none (an output pointer or a
// length).
inline constexpr int8_t O = ARGKIND_OBJECT;
inline constexpr int8_t V = ARGKIND_VALUE;
inline constexpr int8_t N = ARGKIND_NUMERIC;
inline constexpr int8_t S = ARGKIND_STRING;
inline constexpr int8_t X = ARGKIND_NONE;

// Creation.
QV_ERROR_MAP(kCreateContextMap, X, O, N, N);
QV_ERROR_MAP(kDeviceCreateContextMap, O, X, N, N);
QV_ERROR_MAP(kCreateObjectMap, X, O, N);  // certificate, envelope, session
QV_ERROR_MAP(kDeviceOpenMap, X, O, N, S);
QV_ERROR_MAP(kKeysetOpenMap, X, O, N, S, N);
QV_ERROR_MAP(kLoginMap, X, S, S);
// Attributes.
QV_ERROR_MAP(kGetAttributeMap, O, V, S);
QV_ERROR_MAP(kAttributeStringMap, O, V, S, N);  // get and set
QV_ERROR_MAP(kSetAttributeMap, O, V, N);
QV_ERROR_MAP(kObjectValueMap, O, V);  // delete attribute, sign and check certificate
// Context actions.
QV_ERROR_MAP(kCryptMap, O, S, N);  // encrypt, decrypt
// Certificates.
QV_ERROR_MAP(kImportCertMap, S, N, N, O);
QV_ERROR_MAP(kExportCertMap, S, X, N, V, O);
// CA store and keys.
QV_ERROR_MAP(kObjectNumberMap, O, N);  // CA add item, add public key
QV_ERROR_MAP(kCAGetItemMap, O, X, N, N, S);
// Three entries for four parameters: the export's own checks catch what it would misplace.
QV_ERROR_MAP(kObjectNumberStringMap, O, N, S);  // CA delete item, add private key, delete key
QV_ERROR_MAP(kCACertManagementMap, X, V, O, N, N);
QV_ERROR_MAP(kGetPublicKeyMap, O, X, N, S);
QV_ERROR_MAP(kGetPrivateKeyMap, O, X, N, S, S);  // private and secret keys
// Data.
QV_ERROR_MAP(kPushDataMap, O, S, N, N);
QV_ERROR_MAP(kPopDataMap, O, S, N, S);
// Capabilities.
QV_ERROR_MAP(kQueryCapabilityMap, N, N, S);
QV_ERROR_MAP(kDeviceQueryCapabilityMap, O, N, N, S);

}  // namespace maps

#undef QV_ERROR_MAP

// Every map, for the translation test.
struct NamedErrorMap {
  const char* name;
  const int8_t* map;
};
inline constexpr NamedErrorMap kAllErrorMaps[] = {
    {"createContext", maps::kCreateContextMap},
    {"deviceCreateContext", maps::kDeviceCreateContextMap},
    {"createObject", maps::kCreateObjectMap},
    {"deviceOpen", maps::kDeviceOpenMap},
    {"keysetOpen", maps::kKeysetOpenMap},
    {"login", maps::kLoginMap},
    {"getAttribute", maps::kGetAttributeMap},
    {"attributeString", maps::kAttributeStringMap},
    {"setAttribute", maps::kSetAttributeMap},
    {"objectValue", maps::kObjectValueMap},
    {"crypt", maps::kCryptMap},
    {"importCert", maps::kImportCertMap},
    {"exportCert", maps::kExportCertMap},
    {"objectNumber", maps::kObjectNumberMap},
    {"caGetItem", maps::kCAGetItemMap},
    {"objectNumberString", maps::kObjectNumberStringMap},
    {"caCertManagement", maps::kCACertManagementMap},
    {"getPublicKey", maps::kGetPublicKeyMap},
    {"getPrivateKey", maps::kGetPrivateKeyMap},
    {"pushData", maps::kPushDataMap},
    {"popData", maps::kPopDataMap},
    {"queryCapability", maps::kQueryCapabilityMap},
    {"deviceQueryCapability", maps::kDeviceQueryCapabilityMap},
};

}  // namespace qv
