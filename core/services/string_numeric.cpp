// Decimal and hexadecimal values in text of known length, with their ranges checked.
#include "core/services/services.h"
#include "core/services/string_rules.h"

namespace qv {

using namespace string_rules;

namespace {

constexpr int32_t MAX_DECIMAL_DIGITS = 7;
// No 7-digit decimal or 5-digit hex value comes near this; kept as the guard against overflow.
constexpr int32_t MAX_DECIMAL_INTERMEDIATE = 214643506;
constexpr int32_t MAX_NUMERIC_VALUE = 0x7FEFFFFF;

bool isValidRange(int32_t minValue, int32_t maxValue) noexcept {
  return minValue >= 0 && minValue < maxValue && maxValue <= MAX_NUMERIC_VALUE;
}

// The digit's value in base 10 or 16, or -1.
int32_t digitValue(char ch, int32_t base) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (base != 16) return -1;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// As many hex digits as the largest allowed value can need.
int32_t maxHexDigits(int32_t maxValue) noexcept {
  if (maxValue < 16) return 1;
  if (maxValue < 256) return 2;
  if (maxValue < 4096) return 3;
  if (maxValue <= 0xFFFF) return 4;
  return 5;
}

}  // namespace

namespace {

// Both parsers: argument checks, the digit-count limit, the digits, then the range.
int32_t parseValue(const char* text, int32_t length, int32_t* numericValue, int32_t minValue,
                   int32_t maxValue, int32_t maxDigits, int32_t base) noexcept {
  if (numericValue == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *numericValue = 0;
  if (!isValidText(text, length) || !isValidRange(minValue, maxValue)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (length > maxDigits) {
    return QUIL_ERROR_BADDATA;
  }
  int32_t value = 0;
  for (int32_t i = 0; i < length; i++) {
    const int32_t digit = digitValue(text[i], base);
    if (digit < 0 || value > MAX_DECIMAL_INTERMEDIATE) {
      return QUIL_ERROR_BADDATA;
    }
    value = value * base + digit;
  }
  if (value < minValue || value > maxValue) {
    return QUIL_ERROR_BADDATA;
  }
  *numericValue = value;
  return QUIL_OK;
}

}  // namespace

int32_t strGetNumeric(const char* text, int32_t length, int32_t* numericValue, int32_t minValue,
                      int32_t maxValue) noexcept {
  return parseValue(text, length, numericValue, minValue, maxValue, MAX_DECIMAL_DIGITS, 10);
}

int32_t strGetHex(const char* text, int32_t length, int32_t* numericValue, int32_t minValue,
                  int32_t maxValue) noexcept {
  return parseValue(text, length, numericValue, minValue, maxValue, maxHexDigits(maxValue), 16);
}

}  // namespace qv
