// Device names ("module::token"), PIN limits and clock trust: the pure rules of binding.
#include <cstring>

#include "core/services/services.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

// Splits a device name into module and token, matches each part without regard to case, and
// decides which PIN lengths and token clocks are acceptable. parsePkcs11Name supplies the module
// length that findPkcs11Driver expects, and the token part suits the digit and label tests.
// Matching is by prefix throughout, apart from the autodetect word. Nothing is stored here, and
// only findPkcs11Driver looks at the module table.
inline constexpr char AUTODETECT_NAME[] = "[Autodetect]";
inline constexpr int32_t AUTODETECT_LENGTH = 12;
inline constexpr int32_t TOKEN_LABEL_SIZE = 32;
// Larger values wouldn't fit the int32_t results, and this also catches the all-ones value PKCS
// #11 uses for unavailable information.
inline constexpr CK_ULONG PIN_LIMIT_MAX = static_cast<CK_ULONG>(MAX_INTLENGTH);
inline constexpr int32_t PIN_MIN_DEFAULT = 4;
inline constexpr int32_t PIN_MAX_DEFAULT = 8;

[[nodiscard]] char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

[[nodiscard]] bool startsWithNoCase(const char* text, int32_t textLength, const char* prefix,
                                    int32_t prefixLength) noexcept {
  // An empty prefix is refused, as it would otherwise match any text.
  if (prefixLength < 1 || prefixLength > textLength) return false;
  for (int32_t i = 0; i < prefixLength; i++) {
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

int32_t parsePkcs11Name(const char* name, int32_t nameLength, Pkcs11Name* parsed) noexcept {
  if (name == nullptr || parsed == nullptr || nameLength < 1 ||
      nameLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // Starts from the case without a separator, where the whole name is the module and there is no
  // token.
  parsed->moduleLength = nameLength;
  parsed->token = nullptr;
  parsed->tokenLength = 0;
  // The separator is looked for from the second character to the last but one.
  for (int32_t i = 1; i + 1 < nameLength; i++) {
    if (name[i] != ':' || name[i + 1] != ':') continue;
    // Only the module part is limited here. An overlong token is turned down later by
    // pkcs11LabelMatches.
    if (i >= PKCS11_NAME_MAX) return QUIL_ERROR_INTERNAL;
    parsed->moduleLength = i;
    // For "abc::1" i is 3, so the module has 3 characters and the token starts at 5 with length 6
    // - 3 - 2 = 1. For "abc::" the token pointer is set but its length is 0.
    parsed->token = name + i + 2;
    parsed->tokenLength = nameLength - i - 2;
    return QUIL_OK;
  }
  if (nameLength >= PKCS11_NAME_MAX) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

int32_t findPkcs11Driver(const char* name, int32_t moduleLength, int32_t* index) noexcept {
  *index = -1;
  if (name == nullptr || moduleLength < 1) return QUIL_ERROR_INTERNAL;
  // The length must be exactly 12, so a longer name that merely begins with this word is looked up
  // as an ordinary module name.
  const bool autodetect = moduleLength == AUTODETECT_LENGTH &&
                          startsWithNoCase(name, moduleLength, AUTODETECT_NAME,
                                           AUTODETECT_LENGTH);
  for (int32_t i = 0; i < MAX_PKCS11_DRIVERS; i++) {
    const Pkcs11DriverInfo* row = getPkcs11Driver(i);
    if (row == nullptr) continue;
    const int32_t rowLength = static_cast<int32_t>(strnlen(row->name, PKCS11_DRIVER_NAME_MAX));
    // The given name may be shorter than the module's, so several rows can match. The first in
    // table order wins, and autodetect takes the first loaded row.
    if (autodetect || startsWithNoCase(row->name, rowLength, name, moduleLength)) {
      *index = i;
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_NOTFOUND;
}

bool pkcs11TokenIsDigit(const char* token, int32_t tokenLength) noexcept {
  return token != nullptr && tokenLength == 1 && token[0] >= '0' && token[0] <= '9';
}

// Labels are 32 bytes padded with blanks and without a terminator. Comparing a prefix means the
// padding needn't be given, but also that "Test" matches "Test 2".
bool pkcs11LabelMatches(const CK_UTF8CHAR label[32], const char* token,
                        int32_t tokenLength) noexcept {
  if (token == nullptr || tokenLength < 1 || tokenLength > TOKEN_LABEL_SIZE) return false;
  return startsWithNoCase(reinterpret_cast<const char*>(label), TOKEN_LABEL_SIZE, token,
                          tokenLength);
}

int32_t pkcs11PinLimits(CK_ULONG tokenMin, CK_ULONG tokenMax, int32_t* minPin,
                        int32_t* maxPin) noexcept {
  // Limits of 3 or less, including 0, count as unset. A token reporting 6 and 0 gets 6 to 8, while
  // one reporting 10 and 0 gets 10 and 8, which the final check refuses.
  const auto usable = [](CK_ULONG value) { return value <= PIN_LIMIT_MAX && value > 3; };
  *minPin = usable(tokenMin) ? static_cast<int32_t>(tokenMin) : PIN_MIN_DEFAULT;
  *maxPin = usable(tokenMax)
                ? static_cast<int32_t>(tokenMax > PKCS11_MAX_PIN ? PKCS11_MAX_PIN : tokenMax)
                : PIN_MAX_DEFAULT;
  // A token whose shortest PIN is longer than any we accept can't be logged into.
  return (*minPin > *maxPin) ? QUIL_ERROR_OPEN : QUIL_OK;
}

bool pkcs11ClockTrusted(int64_t tokenTime, int64_t systemTime) noexcept {
  if (tokenTime < MIN_TIME_VALUE || systemTime <= 0) return false;
  // The smaller time is taken from the larger, so a clock that runs ahead is treated like one that
  // lags, and a difference equal to the window still passes.
  const int64_t difference = (tokenTime > systemTime) ? tokenTime - systemTime
                                                       : systemTime - tokenTime;
  return difference <= PKCS11_CLOCK_WINDOW;
}

}  // namespace qv
