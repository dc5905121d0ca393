// Distinguished names: the component list, its checks and its DER form, and the ASN.1 string
// types of their values. Private to certificates/.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

struct Stream;

// DnComponent.flags.
inline constexpr int32_t DNFLAG_CONTINUED = 0x01;
inline constexpr int32_t DNFLAG_LOCKED = 0x02;
inline constexpr int32_t DNFLAG_FROM_ENCODING = 0x08;
inline constexpr int32_t DNFLAG_MAX = 0x0F;

// checkDN flags.
inline constexpr int32_t DNCHECK_FLAG_COUNTRY = 0x01;
inline constexpr int32_t DNCHECK_FLAG_COMMONNAME = 0x02;
inline constexpr int32_t DNCHECK_FLAG_WELLFORMED = 0x04;
inline constexpr int32_t DNCHECK_FLAG_ALL = 0x0F;

// Character-set classes of a value (DnComponent.stringType).
enum AsnStringType : int32_t {
  ASNSTR_NONE = 0,
  ASNSTR_PRINTABLE = 1,
  ASNSTR_IA5 = 2,
  ASNSTR_LATIN1 = 3,
  ASNSTR_WIDE_PRINTABLE = 4,
  ASNSTR_WIDE_IA5 = 5,
  ASNSTR_WIDE_LATIN1 = 6,
  ASNSTR_MULTIBYTE = 7,
  ASNSTR_BMP = 8,
  ASNSTR_UTF8 = 9,
  ASNSTR_TOOLONG = 10,
  ASNSTR_UNKNOWN = 11,
};

// One row of certInfoOIDs.
struct DnComponentInfo {
  int32_t type;
  const uint8_t* oid;   // encoded OID
  int32_t maxLength;    // characters
  bool ia5OK;
  bool wideCharOK;
};

struct DnComponent {
  int32_t type;                  // 2100..2105 or 1..49
  const DnComponentInfo* typeInfo;
  CheckedInt flags;              // DNFLAG_*
  uint8_t* value;                // always storage
  int32_t valueLength;           // 1..16383
  int32_t stringType;            // AsnStringType
  int32_t asn1Tag;               // chosen when encoding
  int32_t encodedRdnSize;        // on the first component of each RDN
  int32_t encodedAvaSize;
  CheckedPtr<DnComponent*> prev;
  CheckedPtr<DnComponent*> next;
  int32_t storageSize;
  uint8_t storage[1];            // allocated with the component
};

// ---- Names (component list) -------------------------------------------------------------------

[[nodiscard]] bool sanityCheckDNComponent(const DnComponent* component) noexcept;
// Adds one public component (2100..2105) in order, checked; *errorType set on failure.
[[nodiscard]] int32_t insertDNComponent(DnList* dnList, int32_t type, const void* value,
                                        int32_t valueLength, int32_t* errorType) noexcept;
[[nodiscard]] int32_t insertDNstring(DnList* dnList, int32_t type, const void* value,
                                     int32_t valueLength, int32_t stringType, int32_t flags,
                                     int32_t* errorType) noexcept;
// value nullptr: the first component of the type.
[[nodiscard]] int32_t deleteDNComponent(DnList* dnList, int32_t type, const void* value,
                                        int32_t valueLength) noexcept;
void deleteDN(DnList* dnList) noexcept;
[[nodiscard]] const DnComponentInfo* findDNInfoByOID(const uint8_t* oid, int32_t oidLength) noexcept;
[[nodiscard]] int32_t getDNComponentInfo(const DnList* dnList, int32_t* type, bool* dnContinues) noexcept;
[[nodiscard]] int32_t getDNComponentValue(const DnList* dnList, int32_t type, int32_t count,
                                          void* value, int32_t valueMaxLength,
                                          int32_t* valueLength) noexcept;
// TRUE when equal (or, with prefix allowed, dn1 a prefix of dn2); *mismatchPoint in prefix mode.
[[nodiscard]] bool compareDN(const DnList* dn1, const DnList* dn2, bool dn1substring,
                             DnComponent** mismatchPointPtr) noexcept;
[[nodiscard]] int32_t copyDN(DnList* destDnList, const DnList* srcDnList) noexcept;
[[nodiscard]] int32_t checkDN(const DnList* dnList, int32_t checkFlags, int32_t* errorLocus,
                              int32_t* errorType) noexcept;
// Moves an e-mail component of the name into the given alternative name (2270 or 2271).
[[nodiscard]] int32_t convertEmail(CertificateInfo* certInfo, DnList* dnList,
                                   int32_t altNameType) noexcept;
// TRUE when the 2-letter code is a country.
[[nodiscard]] bool isValidCountryCode(const char* code) noexcept;

// ---- Names (encoding) --------------------------------------------------------------------------

[[nodiscard]] int32_t readDN(Stream* stream, DnList* dnList) noexcept;
[[nodiscard]] int32_t sizeofDN(const DnList* dnList) noexcept;
// tag -1: SEQUENCE, else a context tag 0..30.
[[nodiscard]] int32_t writeDN(Stream* stream, const DnList* dnList, int32_t tag) noexcept;
[[nodiscard]] int32_t getAsn1StringInfo(const void* string, int32_t stringLength,
                                        int32_t* stringType, int32_t* asn1StringType,
                                        int32_t* asn1StringLength, bool isNativeString) noexcept;
[[nodiscard]] int32_t copyFromAsn1String(void* dest, int32_t destMaxLength, int32_t* destLength,
                                         int32_t* destStringType, const void* source,
                                         int32_t sourceLength, int32_t stringTag) noexcept;
[[nodiscard]] int32_t copyToAsn1String(void* dest, int32_t destMaxLength, int32_t* destLength,
                                       const void* source, int32_t sourceLength,
                                       int32_t stringType) noexcept;
[[nodiscard]] bool checkTextStringData(const char* string, int32_t stringLength,
                                       bool isPrintableString) noexcept;

}  // namespace qv
