// Helpers shared by the files of the name code: table lookups, list walking and the component
// allocation. Private to the dn_* and string_* files.
#pragma once

#include <cstdint>

#include "certificates/dn.h"
#include "encodings/asn1.h"

namespace qv {

// Components a name may hold; every walk is bounded by it.
inline constexpr int32_t MAX_DN_COMPONENTS = FAILSAFE_ITERATIONS_SMALL;
// Longest value read from an encoding, and the conversion buffers of the codec.
inline constexpr int32_t MAX_DN_VALUE_SIZE = 1024;
// Characters a string may hold.
inline constexpr int32_t MAX_STRING_CHARS = 999;
// RDNs per name and AVAs per RDN in an encoding.
inline constexpr int32_t MAX_RDN_COUNT = 31;
inline constexpr int32_t MAX_AVA_COUNT = 31;
inline constexpr int32_t DN_TABLE_ROWS = 51;

[[nodiscard]] constexpr bool isPublicDnType(int32_t type) noexcept {
  return type >= QUIL_ATTR_DN_COUNTRYNAME && type <= QUIL_ATTR_DN_COMMONNAME;
}
[[nodiscard]] constexpr int32_t dnFlags(const DnComponent* component) noexcept {
  return component->flags.isValid() ? component->flags.value : 0;
}
[[nodiscard]] constexpr bool dnHasFlag(const DnComponent* component, int32_t flag) noexcept {
  return (dnFlags(component) & flag) != 0;
}

// The known types: DN_TABLE_ROWS rows, then two end rows.
extern const DnComponentInfo certInfoOIDs[DN_TABLE_ROWS + 2];

// The row of a type, nullptr for a type with none.
[[nodiscard]] const DnComponentInfo* findDNInfoByType(int32_t type) noexcept;
// Encoded size of a table OID (tag and length included).
[[nodiscard]] int32_t sizeofDnOid(const uint8_t* oid) noexcept;

// insertDNstring that also hands back the component added.
[[nodiscard]] int32_t insertDNstringEx(DnList* dnList, int32_t type, const void* value,
                                       int32_t valueLength, int32_t stringType, int32_t flags,
                                       int32_t* errorType, DnComponent** newComponent) noexcept;
// Unlinks a component of the list and frees it.
[[nodiscard]] int32_t deleteComponent(DnList* dnList, DnComponent* component) noexcept;
// Frees one component (its value wiped).
void freeDnComponent(DnComponent* component) noexcept;
// The component of the type with that value (value nullptr: the instance-th of the type).
[[nodiscard]] DnComponent* findDNComponent(const DnList* dnList, int32_t type, int32_t instance,
                                           const void* value, int32_t valueLength) noexcept;

// The encoded form of a stored value: its tag and length; *stringType updated.
[[nodiscard]] int32_t getEncodedStringInfo(const DnComponent* component, int32_t* stringType,
                                           int32_t* asn1Tag, int32_t* encodedLength) noexcept;

// asn1CharFlags bits.
inline constexpr uint8_t CHAR_PRINTABLE = 0x01;  // in the PrintableString set
inline constexpr uint8_t CHAR_IA5 = 0x02;        // printable ASCII 32..126
[[nodiscard]] uint8_t asn1CharFlag(uint32_t ch) noexcept;

// The class of 8-bit text: ASNSTR_PRINTABLE, _IA5, _LATIN1, _UNKNOWN, or _TOOLONG from
// MAX_STRING_CHARS + 1 bytes on.
[[nodiscard]] int32_t classify8bitString(const uint8_t* string, int32_t length) noexcept;
// The next UTF-8 character of one to three bytes at string[*position], or -1 (overlong forms,
// surrogates and four-byte sequences refused).
[[nodiscard]] int32_t getUTF8Char(const uint8_t* string, int32_t length, int32_t* position) noexcept;

}  // namespace qv
