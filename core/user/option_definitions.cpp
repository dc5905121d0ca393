// The built-in definitions of the 43 configuration options: type, persistence index, default.
// Ranges and access rights live in the kernel's option access table, not here.
#include <iterator>

#include "core/user/options.h"

namespace qv {
namespace {

constexpr int32_t kTrue = TRUE_WORD;
constexpr int32_t kFalse = FALSE_WORD;
constexpr int32_t kNever = QUIL_UNUSED;  // never written to the configuration file

// Evaluated at compile time for the table, so lengths never have to be typed by hand.
constexpr int32_t textLength(const char* text) {
  int32_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

// For a string the last field is the length of its default, without the terminator. A null text
// gives 0 and marks an option that may be absent, which deleteOption depends on.
consteval BuiltinOptionInfo stringOption(int32_t option, int32_t storeIndex, const char* text) {
  return {option, OPTION_STRING, storeIndex, text, text == nullptr ? 0 : textLength(text)};
}
consteval BuiltinOptionInfo numericOption(int32_t option, int32_t storeIndex, int32_t value) {
  return {option, OPTION_NUMERIC, storeIndex, nullptr, value};
}
// The default must be TRUE_WORD or FALSE_WORD, the same words setOption stores, because
// isStoredOption compares the two directly.
consteval BuiltinOptionInfo booleanOption(int32_t option, int32_t storeIndex, int32_t value) {
  return {option, OPTION_BOOLEAN, storeIndex, nullptr, value};
}

// Row position and store index are separate keys. Position follows the option number and serves
// the lookups in memory; the store index is what the configuration file carries, so changing or
// reusing one would make existing files set the wrong option. QUIL_ATTR_OPT_CERT_VALIDITY, for
// example, is row 15 and option 116, but is written as 101.
constexpr BuiltinOptionInfo kBuiltinOptionInfo[] = {
    stringOption(QUIL_ATTR_OPT_DESCRIPTION, kNever, "quilvane security toolkit"),
    stringOption(QUIL_ATTR_OPT_COPYRIGHT, kNever,
                 "Copyright 2024-26 Quilvane authors. All rights reserved"),
    numericOption(QUIL_ATTR_OPT_VERSION_MAJOR, kNever, 3),
    numericOption(QUIL_ATTR_OPT_VERSION_MINOR, kNever, 4),
    numericOption(QUIL_ATTR_OPT_VERSION_STEPPING, kNever, 5),
    numericOption(QUIL_ATTR_OPT_ENCR_ALGO, 0, QUIL_ALGO_AES),
    numericOption(QUIL_ATTR_OPT_HASH_ALGO, 1, QUIL_ALGO_SHA2),
    numericOption(QUIL_ATTR_OPT_MAC_ALGO, 2, QUIL_ALGO_HMAC_SHA2),
    numericOption(QUIL_ATTR_OPT_PKC_ALGO, 3, QUIL_ALGO_RSA),
    numericOption(QUIL_ATTR_OPT_PKC_KEYSIZE, 4, 192),
    numericOption(QUIL_ATTR_OPT_NUMERIC_111, 5, 0),
    numericOption(QUIL_ATTR_OPT_NUMERIC_112, 6, 0),
    numericOption(QUIL_ATTR_OPT_KEYING_ALGO, 7, QUIL_ALGO_HMAC_SHA2),
    numericOption(QUIL_ATTR_OPT_KEYING_ITERATIONS, 8, 50000),
    booleanOption(QUIL_ATTR_OPT_CERT_ENCODEBLOBS, 100, kFalse),
    numericOption(QUIL_ATTR_OPT_CERT_VALIDITY, 101, 365),
    numericOption(QUIL_ATTR_OPT_CERT_UPDATEINTERVAL, 102, 90),
    numericOption(QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, 103, 2),
    booleanOption(QUIL_ATTR_OPT_BOOLEAN_119, 104, kTrue),
    booleanOption(QUIL_ATTR_OPT_CMS_DEFAULTATTRIBUTES, 105, kTrue),
    stringOption(QUIL_ATTR_OPT_LDAP_OBJECTCLASS, 200, "inetOrgPerson"),
    numericOption(QUIL_ATTR_OPT_LDAP_OBJECTTYPE, 201, 0),
    stringOption(QUIL_ATTR_OPT_LDAP_FILTER, 202, "(objectclass=*)"),
    stringOption(QUIL_ATTR_OPT_LDAP_CACERTNAME, 203, "cACertificate;binary"),
    stringOption(QUIL_ATTR_OPT_LDAP_CERTNAME, 204, "userCertificate;binary"),
    stringOption(QUIL_ATTR_OPT_LDAP_CRLNAME, 205, "certificateRevocationList;binary"),
    stringOption(QUIL_ATTR_OPT_LDAP_EMAILNAME, 206, "mail"),
    stringOption(QUIL_ATTR_OPT_PKCS11_DRIVER1, 300, nullptr),
    stringOption(QUIL_ATTR_OPT_PKCS11_DRIVER2, 301, nullptr),
    stringOption(QUIL_ATTR_OPT_PKCS11_DRIVER3, 302, nullptr),
    stringOption(QUIL_ATTR_OPT_PKCS11_DRIVER4, 303, nullptr),
    stringOption(QUIL_ATTR_OPT_PKCS11_DRIVER5, 304, nullptr),
    booleanOption(QUIL_ATTR_OPT_PKCS11_HARDWAREONLY, 305, kFalse),
    stringOption(QUIL_ATTR_OPT_NET_PROXYSERVER, 500, nullptr),
    stringOption(QUIL_ATTR_OPT_STRING_135, 501, nullptr),
    stringOption(QUIL_ATTR_OPT_NET_HTTPPROXY, 502, nullptr),
    numericOption(QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, 503, 30),
    numericOption(QUIL_ATTR_OPT_NET_READTIMEOUT, 504, 15),
    numericOption(QUIL_ATTR_OPT_NET_WRITETIMEOUT, 505, 5),
    booleanOption(QUIL_ATTR_OPT_ASYNCINIT, 506, kTrue),
    numericOption(QUIL_ATTR_OPT_SIDECHANNELPROTECTION, 507, 1),
    booleanOption(QUIL_ATTR_OPT_CONFIGCHANGED, kNever, kFalse),
    // Reads as a number (-1 while a test runs) although its access row is boolean.
    numericOption(QUIL_ATTR_OPT_SELFTEST, kNever, 0),
    {0, OPTION_NONE, kNever, nullptr, 0},
};
// 43 options and the closing row make 44; initOptions counts on both the size and that last row.
static_assert(std::size(kBuiltinOptionInfo) == OPTION_TABLE_ENTRIES);

// findOption reaches an entry by subtracting OPTION_FIRST, so a misplaced row would make its
// option impossible to find. The build fails instead, also when the closing row with number 0
// isn't last.
consteval bool rowsInOptionOrder() {
  for (int32_t i = 0; i + 1 < OPTION_TABLE_ENTRIES; ++i) {
    if (kBuiltinOptionInfo[i].optionNumber != OPTION_FIRST + i) return false;
  }
  return kBuiltinOptionInfo[OPTION_TABLE_ENTRIES - 1].optionNumber == 0;
}
static_assert(rowsInOptionOrder(), "row i must carry option 101 + i");
// This is textLength's result for row 1, so an edit of the notice must change the number too.
static_assert(kBuiltinOptionInfo[1].defaultNumber == 55, "the copyright notice has 55 characters");

}  // namespace

// The table has static storage, so entries may keep pointers to its rows and default texts for the
// life of the program.
const BuiltinOptionInfo* getBuiltinOptionTable() noexcept { return kBuiltinOptionInfo; }

const BuiltinOptionInfo* getBuiltinOptionInfoByCode(int32_t storeIndex) noexcept {
  if (storeIndex < 0 || storeIndex > 1000) return nullptr;
  for (const BuiltinOptionInfo& row : kBuiltinOptionInfo) {
    if (row.optionNumber == 0) break;
    // The first match wins, so two options must not share a store index. 101 finds CERT_VALIDITY,
    // not option 101; 150 matches no row and gives null.
    if (row.storeIndex == storeIndex) return &row;
  }
  return nullptr;
}

}  // namespace qv
