// The argument rules shared by all exports: handles, output pointers, input strings, data
// buffers and the public ranges of enumerated arguments.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "core/user/options.h"  // isOptionAttribute

namespace qv {

// Public ranges of enumerated arguments.
inline constexpr int32_t API_ALGO_MAX = QUIL_ALGO_HMAC_SHA2 + 1;  // 304 (the generic secret is
                                                                   // not creatable here)
inline constexpr int32_t API_KEYSET_TYPE_MAX = QUIL_KEYSET_DATABASE_STORE;     // 7
inline constexpr int32_t API_KEYSET_OPTION_MAX = QUIL_KEYOPT_CREATE;           // 2
inline constexpr int32_t API_FORMAT_MAX = QUIL_FORMAT_PGP;                     // 5
inline constexpr int32_t API_CERTTYPE_MAX = QUIL_CERTTYPE_PKIUSER;             // 13
inline constexpr int32_t API_DEVICE_TYPE_MAX = QUIL_DEVICE_HARDWARE;           // 4
inline constexpr int32_t API_SESSION_TYPE_MAX = QUIL_SESSION_CERTSTORE_SERVER;  // 15
inline constexpr int32_t API_ATTRIBUTE_MAX = QUIL_ATTR_USER_CAKEY_SIGN;        // 7005
inline constexpr int32_t API_STRING_MAX = 1023;      // names, key IDs, passwords, attribute data
inline constexpr int32_t API_LOGIN_STRING_MAX = 63;  // login name and password
inline constexpr int32_t API_EXPORT_FORMAT_MAX = QUIL_CERTFORMAT_TEXT_CERTCHAIN_ALT;  // 6
inline constexpr int32_t API_CERTACTION_MIN = QUIL_CERTACTION_ISSUE_CERT;            // 16
inline constexpr int32_t API_CERTACTION_MAX = QUIL_CERTACTION_CLEANUP;               // 20
inline constexpr int32_t API_CERT_DATA_MIN = 256;  // encoded certificates and export buffers
inline constexpr int32_t API_KEYID_TYPE_MAX = QUIL_KEYID_URI;  // 2; 0 = none where allowed
inline constexpr int32_t API_CAPABILITY_SIZE = static_cast<int32_t>(sizeof(QueryCapabilityInfo));
static_assert(API_CAPABILITY_SIZE == 80);

// Caller pointers must lie above the first 64 KiB, where no valid object is ever mapped.
inline constexpr uintptr_t MIN_POINTER_VALUE = 0xFFFF;

[[nodiscard]] constexpr bool isInRange(int32_t value, int32_t low, int32_t high) noexcept {
  return value >= low && value <= high;
}
// An object handle an application may name: 2..1023.
[[nodiscard]] constexpr bool isAppHandle(int32_t handle) noexcept {
  return handle > DEFAULT_USER_HANDLE && handle < MAX_NO_OBJECTS;
}
// A handle, or QUIL_UNUSED where the export allows "no object".
[[nodiscard]] constexpr bool isHandleOrUnused(int32_t handle) noexcept {
  return handle == QUIL_UNUSED || isAppHandle(handle);
}

// Only these device types are opened by name.
[[nodiscard]] constexpr bool deviceTypeTakesName(int32_t deviceType) noexcept {
  return deviceType == QUIL_DEVICE_PKCS11 || deviceType == QUIL_DEVICE_RESERVED3;
}

// The caller's memory can be read (written) for the given number of bytes. Lengths below 1 fail.
[[nodiscard]] bool isReadableBuffer(const void* data, int32_t length) noexcept;
[[nodiscard]] bool isWritableBuffer(void* data, int32_t length) noexcept;

// An attribute string's length: 1..1023, or one of the key-component record sizes for
// QUIL_ATTR_CTX_KEY_COMPONENTS.
[[nodiscard]] bool isAttributeStringLength(int32_t attribute, int32_t length) noexcept;

// An output handle or length: the 4 bytes must be writable; they then receive initialValue.
[[nodiscard]] bool checkOutputPointer(int* pointer, int initialValue) noexcept;

// An input string: above the pointer floor, its length measured by a scan of at most maxLength + 1
// bytes that probes each page before reading it, within minLength..maxLength.
enum class StringCheck : int32_t { ok, badString, blank };
[[nodiscard]] StringCheck checkInputString(const char* text, int32_t minLength,
                                           int32_t maxLength) noexcept;
// Trims a string that passed checkInputString; blank strings give StringCheck::blank. The result
// points into the caller's text: nothing is copied, so nothing needs wiping.
[[nodiscard]] StringCheck trimInputString(const char* text, const char** trimmed,
                                          int32_t* trimmedLength) noexcept;
struct TrimmedString {
  const char* text;  // nullptr: none
  int32_t length;
};
[[nodiscard]] StringCheck trimInputString(const char* text, TrimmedString* trimmed) noexcept;
// The input-string rule (2..1023 characters) and the trim, for a parameter whose every failure
// has the same code.
[[nodiscard]] bool takeInputString(const char* text, TrimmedString* trimmed) noexcept;

}  // namespace qv
