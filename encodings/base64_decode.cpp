// Base64 decoding in the text forms of BASE64_FORMAT_*: which line breaks are allowed and what
// ends the data.
#include <openssl/crypto.h>

#include <cstring>

#include "encodings/base64_tables.h"
#include "encodings/encodings.h"

namespace qv {
namespace {

constexpr int32_t kMinTextLength = 10;
constexpr int32_t kMinBufferSize = 11;
constexpr int32_t kMaxDecodeCount = 715478356;
constexpr int32_t kEndLineLength = 9;  // "-----END " or "---- END "

[[nodiscard]] bool textArgsValid(const char* text, int32_t textLength) noexcept {
  return text != nullptr && textLength >= kMinTextLength && textLength <= MAX_BUFFER_SIZE;
}

// Past the line break at text[pos]: LF, CR LF, CR, or CR CR LF count as one break.
[[nodiscard]] int32_t skipLineBreak(const char* text, int32_t textLength, int32_t pos) noexcept {
  if (text[pos] == '\n') return pos + 1;
  pos++;
  if (pos < textLength && text[pos] == '\n') return pos + 1;
  if (pos + 1 < textLength && text[pos] == '\r' && text[pos + 1] == '\n') return pos + 2;
  return pos;
}

// Whether the data ends at the line that starts at text[pos], by the format's rules.
[[nodiscard]] bool dataEndsAtLine(const char* text, int32_t textLength, int32_t pos,
                                  int32_t format) noexcept {
  if (format == BASE64_FORMAT_MIME) {
    // RFC 2045 body: a blank line (or the end of the text) closes the part.
    return pos >= textLength || text[pos] == '\r' || text[pos] == '\n' || text[pos] == '\0';
  }
  if (format == BASE64_FORMAT_TEXT && textLength - pos >= kEndLineLength) {
    // RFC 7468 section 2 / RFC 4716 section 3.2: the post-encapsulation boundary.
    return startsWithNoCase(text + pos, "-----END ", kEndLineLength) ||
           startsWithNoCase(text + pos, "---- END ", kEndLineLength);
  }
  return false;
}

// Decoded bytes go straight into the caller's buffer; running out of room is the memory
// stream's overflow status.
struct DecodeOutput {
  uint8_t* buffer;
  int32_t capacity;
  int32_t used;
};

[[nodiscard]] int32_t decodeText(DecodeOutput& out, const char* text, int32_t textLength,
                                 int32_t format) noexcept {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
  uint8_t* dest = out.buffer;
  const uint8_t* const destEnd = out.buffer + out.capacity;
  uint32_t acc = 0;
  int32_t fill = 0;
  int32_t pos = 0;
  // Each round consumes at least one character, so textLength bounds the loop.
  for (int32_t rounds = 0; pos < textLength; rounds++) {
    if (rounds > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
    if (fill == 0) {
      // Whole groups inside a line, the common case.
      while (textLength - pos >= 4) {
        const uint32_t a = asciiToBin[in[pos]], b = asciiToBin[in[pos + 1]],
                       c = asciiToBin[in[pos + 2]], d = asciiToBin[in[pos + 3]];
        if ((a | b | c | d) >= 64) break;
        if (destEnd - dest < 3) return QUIL_ERROR_OVERFLOW;
        const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        dest[0] = static_cast<uint8_t>(v >> 16);
        dest[1] = static_cast<uint8_t>(v >> 8);
        dest[2] = static_cast<uint8_t>(v);
        dest += 3;
        pos += 4;
      }
      if (pos >= textLength) break;
    }
    const uint8_t value = asciiToBin[in[pos]];
    if (value < 64) {
      acc = (acc << 6) | value;
      pos++;
      if (++fill == 4) {
        if (destEnd - dest < 3) return QUIL_ERROR_OVERFLOW;
        dest[0] = static_cast<uint8_t>(acc >> 16);
        dest[1] = static_cast<uint8_t>(acc >> 8);
        dest[2] = static_cast<uint8_t>(acc);
        dest += 3;
        acc = 0;
        fill = 0;
      }
      continue;
    }
    if (value == BASE64_END) break;  // RFC 4648 section 3.2: padding ends the data
    if (value != BASE64_BREAK) {
      // RFC 4648 section 3.3: characters outside the alphabet are rejected.
      return QUIL_ERROR_BADDATA;
    }
    // RFC 4648 section 3.1: bare base64 has no line feeds.
    if (format == BASE64_FORMAT_NONE) return QUIL_ERROR_BADDATA;
    pos = skipLineBreak(text, textLength, pos);
    if (dataEndsAtLine(text, textLength, pos, format)) break;
  }
  // RFC 4648 section 4: a final quantum of 8 or 16 bits gives 2 or 3 characters; one character
  // left over carries no whole byte.
  if (fill == 1) return QUIL_ERROR_BADDATA;
  if (destEnd - dest < fill - 1) return QUIL_ERROR_OVERFLOW;
  if (fill == 2) {
    *dest++ = static_cast<uint8_t>(acc >> 4);
  } else if (fill == 3) {
    *dest++ = static_cast<uint8_t>(acc >> 10);
    *dest++ = static_cast<uint8_t>(acc >> 2);
  }
  out.used = static_cast<int32_t>(dest - out.buffer);
  return QUIL_OK;
}

}  // namespace

int32_t base64decodeLen(const char* text, int32_t textLength, int32_t* dataLength) noexcept {
  if (dataLength == nullptr) return QUIL_ERROR_INTERNAL;
  *dataLength = 0;
  if (!textArgsValid(text, textLength)) return QUIL_ERROR_INTERNAL;
  int32_t count = 0;
  for (int32_t i = 0; i < textLength; i++) {
    const uint8_t value = asciiToBin[static_cast<uint8_t>(text[i])];
    if (value == BASE64_BREAK) continue;
    if (value >= 64) break;
    count++;
  }
  if (count > kMaxDecodeCount) return QUIL_ERROR_INTERNAL;
  *dataLength = static_cast<int32_t>(int64_t{count} * 3 / 4);
  return QUIL_OK;
}

int32_t base64decode(void* buffer, int32_t bufferSize, int32_t* dataLength, const char* text,
                     int32_t textLength, int32_t format) noexcept {
  if (buffer == nullptr || dataLength == nullptr) return QUIL_ERROR_INTERNAL;
  *dataLength = 0;
  if (bufferSize < kMinBufferSize || bufferSize > MAX_BUFFER_SIZE ||
      !textArgsValid(text, textLength) || format < BASE64_FORMAT_NONE ||
      format > BASE64_FORMAT_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  memset(bytes, 0, static_cast<size_t>(bufferSize < 16 ? bufferSize : 16));
  DecodeOutput out{bytes, bufferSize, 0};
  const int32_t status = decodeText(out, text, textLength, format);
  if (statusError(status)) {
    // A failure leaves no partial value: everything decoded so far is wiped.
    OPENSSL_cleanse(bytes, static_cast<size_t>(bufferSize));
    return status;
  }
  *dataLength = out.used;
  return QUIL_OK;
}

}  // namespace qv
