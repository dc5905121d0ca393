// Text form of PKI-user IDs and passwords: a check byte and the value in 5-bit characters from an
// alphabet without look-alikes, in groups of five joined by "-".
#include <openssl/crypto.h>

#include <cstring>

#include "encodings/encodings.h"

namespace qv {
namespace {

constexpr char kCodeTable[33] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no I, O, 0 or 1
constexpr int32_t kGroupLength = 5;
constexpr int32_t kMinBufferSize = 10;
constexpr int32_t kMinValueLength = 8;
constexpr int32_t kMinTextLength = 15;
constexpr int32_t kMaxTextLength = 64;
constexpr int32_t kMaxPacked = 13;  // check byte and 12 data bytes

struct GroupLayout {
  int32_t groups;
  int32_t dataBytes;
  uint8_t lastByteMask;
};
constexpr GroupLayout kLayouts[] = {{3, 9, 0xE0}, {4, 12, 0xF0}};

[[nodiscard]] const GroupLayout* findLayout(int32_t groups) noexcept {
  for (const GroupLayout& layout : kLayouts) {
    if (layout.groups == groups) return &layout;
  }
  return nullptr;
}

// Low byte of the library checksum, (1 + sum of the bytes) mod 256.
[[nodiscard]] uint8_t checkByte(const uint8_t* data, int32_t length) noexcept {
  uint32_t sum = 1;
  for (int32_t i = 0; i < length; i++) sum += data[i];
  return static_cast<uint8_t>(sum);
}

[[nodiscard]] int32_t codeValue(char ch) noexcept {
  if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (int32_t i = 0; i < 32; i++) {
    if (kCodeTable[i] == ch) return i;
  }
  return -1;
}

[[nodiscard]] bool isAlnum(char ch) noexcept {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
}

}  // namespace

int32_t encodePKIUserValue(char* buffer, int32_t bufferSize, int32_t* textLength, const void* value,
                           int32_t valueLength, int32_t groups) noexcept {
  const GroupLayout* layout = findLayout(groups);
  if (buffer == nullptr || textLength == nullptr || value == nullptr || layout == nullptr ||
      bufferSize < kMinBufferSize || bufferSize > MAX_INTLENGTH_SHORT ||
      valueLength < kMinValueLength || valueLength > MAX_INTLENGTH_SHORT ||
      valueLength < layout->dataBytes) {
    return QUIL_ERROR_INTERNAL;
  }
  *textLength = 0;

  // check byte || data bytes, the last one cut to the bits that the text holds
  uint8_t packed[kMaxPacked] = {};
  memcpy(packed + 1, value, static_cast<size_t>(layout->dataBytes));
  packed[layout->dataBytes] &= layout->lastByteMask;
  packed[0] = checkByte(packed + 1, layout->dataBytes);

  char text[PKIUSER_TEXT_LENGTH_4];
  int32_t length = 0;
  const int32_t characters = layout->groups * kGroupLength;
  for (int32_t i = 0; i < characters; i++) {
    const int32_t bit = i * 5;
    const int32_t pair =
        (packed[bit / 8] << 8) | (bit / 8 + 1 < kMaxPacked ? packed[bit / 8 + 1] : 0);
    text[length++] = kCodeTable[(pair >> (11 - bit % 8)) & 0x1F];
    if (i % kGroupLength == kGroupLength - 1 && i < characters - 1) text[length++] = '-';
  }
  OPENSSL_cleanse(packed, sizeof(packed));

  Stream stream;
  sMemOpen(&stream, buffer, bufferSize);
  int32_t status = swrite(&stream, text, length);
  OPENSSL_cleanse(text, sizeof(text));
  if (statusError(status)) {
    (void)sMemClose(&stream);
    return status;
  }
  status = sMemDisconnect(&stream);
  if (statusError(status)) return status;
  *textLength = length;
  return QUIL_OK;
}

int32_t isPKIUserValue(const char* text, int32_t textLength) noexcept {
  if (text == nullptr ||
      (textLength != PKIUSER_TEXT_LENGTH_3 && textLength != PKIUSER_TEXT_LENGTH_4)) {
    return FALSE_WORD;
  }
  for (int32_t i = 0; i < textLength; i++) {
    const bool separator = i % (kGroupLength + 1) == kGroupLength;
    if (separator ? text[i] != '-' : !isAlnum(text[i])) return FALSE_WORD;
  }
  return TRUE_WORD;
}

int32_t decodePKIUserValue(void* buffer, int32_t bufferSize, int32_t* valueLength, const char* text,
                           int32_t textLength) noexcept {
  if (buffer == nullptr || valueLength == nullptr || text == nullptr ||
      bufferSize < kMinBufferSize || bufferSize > MAX_INTLENGTH_SHORT || textLength < 1 ||
      textLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  memset(buffer, 0, static_cast<size_t>(bufferSize < 16 ? bufferSize : 16));
  *valueLength = 0;
  if (textLength < kMinTextLength || textLength > kMaxTextLength) return QUIL_ERROR_BADDATA;
  // Callers test the form first, so a text that fails it here is the caller's fault.
  if (isPKIUserValue(text, textLength) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
  const GroupLayout* layout =
      findLayout(textLength == PKIUSER_TEXT_LENGTH_3 ? kLayouts[0].groups : kLayouts[1].groups);
  if (layout == nullptr) return QUIL_ERROR_INTERNAL;
  if (bufferSize < layout->dataBytes + 1) return QUIL_ERROR_INTERNAL;

  uint8_t packed[kMaxPacked + 1] = {};
  int32_t bit = 0;
  for (int32_t i = 0; i < textLength; i++) {
    if (text[i] == '-') continue;
    const int32_t value = codeValue(text[i]);
    if (value < 0) {
      OPENSSL_cleanse(packed, sizeof(packed));
      return QUIL_ERROR_BADDATA;
    }
    const int32_t shifted = value << (11 - bit % 8);
    packed[bit / 8] |= static_cast<uint8_t>(shifted >> 8);
    packed[bit / 8 + 1] |= static_cast<uint8_t>(shifted);
    bit += 5;
  }
  const bool checkMatches = checkByte(packed + 1, layout->dataBytes) == packed[0];
  if (checkMatches) {
    memcpy(buffer, packed + 1, static_cast<size_t>(layout->dataBytes));
    *valueLength = layout->dataBytes;
  }
  OPENSSL_cleanse(packed, sizeof(packed));
  return checkMatches ? QUIL_OK : QUIL_ERROR_BADDATA;
}

}  // namespace qv
