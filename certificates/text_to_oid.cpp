// Dotted OID text to its DER encoding, for the extension exports and OID-valued fields given as
// text. X.690 8.19: the first two arcs share one subidentifier, first × 40 + second, written
// base-128 like every other one (under arc 2 it exceeds 127 and takes two bytes).
#include <cstring>

#include "certificates/cert.h"
#include "core/services/services.h"

namespace qv {
namespace {

inline constexpr int32_t MIN_OID_TEXT = 7;
inline constexpr int32_t MAX_OID_TEXT = 64;
inline constexpr int32_t MIN_OID_BUFFER = 5;
inline constexpr int32_t MAX_ARC_VALUE = 16777216;
inline constexpr int32_t MAX_FURTHER_ARCS = 49;
inline constexpr int32_t MAX_OID_BODY = 127;  // one length byte

[[nodiscard]] bool isSeparator(char ch) noexcept { return ch == '.' || ch == ' ' || ch == '\t'; }

// The next arc at *position: 1..7 digits up to a separator or the end. The separator is consumed.
[[nodiscard]] int32_t readArc(const char* text, int32_t length, int32_t* position,
                              int32_t* value) noexcept {
  *value = 0;
  const int32_t start = *position;
  int32_t end = start;
  while (end < length && !isSeparator(text[end])) end++;
  if (end == start) return QUIL_ERROR_BADDATA;
  const int32_t status = strGetNumeric(text + start, end - start, value, 0, MAX_ARC_VALUE);
  if (statusError(status)) return QUIL_ERROR_BADDATA;
  // A separator must be followed by another arc.
  if (end < length) {
    end++;
    if (end >= length) return QUIL_ERROR_BADDATA;
  }
  *position = end;
  return QUIL_OK;
}

// Appends one subidentifier, most significant group first, high bit on all but the last byte.
[[nodiscard]] int32_t writeSubidentifier(uint8_t* body, int32_t* bodyLength, int32_t maxLength,
                                         int32_t value) noexcept {
  uint8_t groups[5];
  int32_t count = 0;
  uint32_t remaining = static_cast<uint32_t>(value);
  do {
    groups[count++] = static_cast<uint8_t>(remaining & 0x7F);
    remaining >>= 7;
  } while (remaining != 0 && count < 5);
  if (*bodyLength + count > maxLength) return QUIL_ERROR_BADDATA;
  for (int32_t i = count - 1; i >= 0; i--) {
    body[(*bodyLength)++] = static_cast<uint8_t>(groups[i] | (i > 0 ? 0x80 : 0x00));
  }
  return QUIL_OK;
}

}  // namespace

int32_t textToOID(const char* text, int32_t textLength, uint8_t* buffer, int32_t bufferMaxLength,
                  int32_t* bufferLength) noexcept {
  if (text == nullptr || buffer == nullptr || bufferLength == nullptr ||
      textLength < MIN_OID_TEXT || textLength > MAX_OID_TEXT || bufferMaxLength < MIN_OID_BUFFER ||
      bufferMaxLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(buffer, 0, static_cast<size_t>(bufferMaxLength < 16 ? bufferMaxLength : 16));
  *bufferLength = 0;
  const char* start = nullptr;
  const int32_t length = strStripWhitespace(&start, text, textLength);
  if (length <= 0 || start == nullptr) return QUIL_ERROR_BADDATA;

  // Everything after the tag and length byte.
  int32_t maxBody = bufferMaxLength - 2;
  if (maxBody > MAX_OID_BODY) maxBody = MAX_OID_BODY;
  uint8_t* body = buffer + 2;
  int32_t bodyLength = 0;
  int32_t position = 0, first = 0, second = 0;
  int32_t status = readArc(start, length, &position, &first);
  if (statusOK(status)) status = readArc(start, length, &position, &second);
  if (statusError(status)) return status;
  const int32_t secondMax = (first == 2) ? 175 : 39;
  if (first < 0 || first > 2 || second < 1 || second > secondMax || position >= length) {
    return QUIL_ERROR_BADDATA;
  }
  status = writeSubidentifier(body, &bodyLength, maxBody, first * 40 + second);
  for (int32_t arcs = 0; statusOK(status) && position < length; arcs++) {
    if (arcs >= MAX_FURTHER_ARCS) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    int32_t arc = 0;
    status = readArc(start, length, &position, &arc);
    if (statusOK(status)) status = writeSubidentifier(body, &bodyLength, maxBody, arc);
  }
  if (statusError(status)) {
    // Nothing of a half-converted OID stays behind.
    std::memset(body, 0, static_cast<size_t>(bodyLength));
    return status;
  }
  buffer[0] = 0x06;
  buffer[1] = static_cast<uint8_t>(bodyLength);
  *bufferLength = bodyLength + 2;
  return QUIL_OK;
}

}  // namespace qv
