// Base64 encoding: raw (no padding, no breaks) or PEM with the type's header and trailer lines.
#include <array>
#include <cstring>

#include "encodings/base64_tables.h"
#include "encodings/encodings.h"

namespace qv {
namespace {

// Encodes binary data as base64 text, either raw or as PEM lines between a header and a trailer.
// base64encode validates its arguments, computes the exact output length and only then runs
// encodeRaw or encodePem, neither of which knows the buffer size. Both build on encodeGroups for
// whole 3-byte groups and encodeRemainder for what is left, passing the advancing output pointer
// along. The length formulas and the encoders must therefore change together, and the final
// pointer is checked against the formula.
constexpr int32_t kMinDataLength = 10;
constexpr int32_t kMaxCertType = 16;
constexpr int32_t kPemLineChars = 64;
// 48 bytes, a multiple of 3, so only the last line can have a remainder and padding.
constexpr int32_t kPemLineBytes = kPemLineChars / 4 * 3;

// Two characters for every 12-bit value, so that a group takes two lookups instead of four.
struct CharPair {
  // Not NUL-terminated; the pair is copied as exactly two bytes.
  char chars[2];
};
consteval std::array<CharPair, 4096> makePairTable() {
  std::array<CharPair, 4096> table{};
  // The high six bits pick the first character and the low six the second, so entry 1 is "AB".
  for (int i = 0; i < 4096; i++) table[i] = {{binToAscii[i >> 6], binToAscii[i & 0x3F]}};
  return table;
}
constexpr std::array<CharPair, 4096> kPairTable = makePairTable();

// Four characters for each whole 3-byte group.
char* encodeGroups(const uint8_t* in, int32_t groups, char* out) noexcept {
  for (int32_t i = 0; i < groups; i++, in += 3, out += 4) {
    // Bytes 4D 61 6E form 0x4D616E; its halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    memcpy(out, kPairTable[v >> 12].chars, 2);
    memcpy(out + 2, kPairTable[v & 0xFFF].chars, 2);
  }
  return out;
}

// The final 1 or 2 bytes: 2 or 3 characters, followed by "==" or "=" when padded.
char* encodeRemainder(const uint8_t* in, int32_t count, bool padded, char* out) noexcept {
  // The second byte is read only when there is one; missing bits stay zero. The byte 4D alone
  // gives "TQ", or "TQ==" when padded.
  const uint32_t v = (uint32_t{in[0]} << 16) | (count > 1 ? uint32_t{in[1]} << 8 : 0);
  *out++ = binToAscii[v >> 18];
  *out++ = binToAscii[(v >> 12) & 0x3F];
  if (count > 1) *out++ = binToAscii[(v >> 6) & 0x3F];
  if (padded) {
    *out++ = '=';
    if (count == 1) *out++ = '=';
  }
  return out;
}

// Checks only the range of certType; a type in range can still have no PEM lines, which
// findPemHeaderInfo reports with nullptr.
[[nodiscard]] bool lengthArgsValid(int32_t dataLength, int32_t certType) noexcept {
  return dataLength >= kMinDataLength && dataLength <= MAX_BUFFER_SIZE && certType >= 0 &&
         certType <= kMaxCertType;
}

// Rounds up to whole groups in 64 bits, so that the multiplication can't overflow: 10 bytes give
// 16 characters.
[[nodiscard]] int64_t paddedLength(int32_t dataLength) noexcept {
  return (int64_t{dataLength} + 2) / 3 * 4;
}

// Adds a CR LF for each started line of 64 characters. 100 bytes give 136 characters on 3 lines,
// so 142 plus the header and trailer.
[[nodiscard]] int64_t pemLength(int32_t dataLength, const PemHeaderInfo& lines) noexcept {
  const int64_t padded = paddedLength(dataLength);
  return padded + (padded + kPemLineChars - 1) / kPemLineChars * 2 + lines.headerLength +
         lines.trailerLength;
}

char* encodeRaw(const uint8_t* data, int32_t dataLength, char* out) noexcept {
  out = encodeGroups(data, dataLength / 3, out);
  if (dataLength % 3 != 0)
    out = encodeRemainder(data + dataLength / 3 * 3, dataLength % 3, false, out);
  return out;
}

char* encodePem(const uint8_t* data, int32_t dataLength, const PemHeaderInfo& lines,
                char* out) noexcept {
  memcpy(out, lines.header, static_cast<size_t>(lines.headerLength));
  out += lines.headerLength;
  // One round per line, so the data length bounds the loop.
  for (int32_t done = 0; done < dataLength; done += kPemLineBytes) {
    // A full line leaves no remainder, so padding can't appear in the middle of the data.
    const int32_t lineBytes = dataLength - done < kPemLineBytes ? dataLength - done : kPemLineBytes;
    out = encodeGroups(data + done, lineBytes / 3, out);
    if (lineBytes % 3 != 0) {
      out = encodeRemainder(data + done + lineBytes / 3 * 3, lineBytes % 3, true, out);
    }
    *out++ = '\r';
    *out++ = '\n';
  }
  memcpy(out, lines.trailer, static_cast<size_t>(lines.trailerLength));
  return out + lines.trailerLength;
}

}  // namespace

int32_t base64encodeLen(int32_t dataLength, int32_t* textLength, int32_t certType) noexcept {
  if (textLength == nullptr) return QUIL_ERROR_INTERNAL;
  *textLength = 0;
  if (!lengthArgsValid(dataLength, certType)) return QUIL_ERROR_INTERNAL;
  // For raw output this is the padded length, up to two more than base64encode writes: 10 bytes
  // give 16 here but 14 there.
  if (certType == 0) {
    *textLength = static_cast<int32_t>(paddedLength(dataLength));
    return QUIL_OK;
  }
  const PemHeaderInfo* lines = findPemHeaderInfo(certType);
  if (lines == nullptr) return QUIL_ERROR_INTERNAL;
  *textLength = static_cast<int32_t>(pemLength(dataLength, *lines));
  return QUIL_OK;
}

int32_t base64encode(char* buffer, int32_t bufferSize, int32_t* textLength, const void* data,
                     int32_t dataLength, int32_t certType) noexcept {
  if (buffer == nullptr || textLength == nullptr || data == nullptr) return QUIL_ERROR_INTERNAL;
  *textLength = 0;
  if (!lengthArgsValid(dataLength, certType) || bufferSize <= dataLength || bufferSize <= 9 ||
      bufferSize > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const PemHeaderInfo* lines = nullptr;
  if (certType != 0) {
    lines = findPemHeaderInfo(certType);
    if (lines == nullptr) return QUIL_ERROR_INTERNAL;
  }
  // Clears only the start of the buffer. No terminating NUL is added after the text, so callers
  // must go by *textLength.
  memset(buffer, 0, static_cast<size_t>(bufferSize < 16 ? bufferSize : 16));

  // The exact length is known up front, so a buffer that can't take it is refused before anything
  // is written, as the memory stream would refuse the write.
  const int64_t required =
      lines == nullptr ? (int64_t{dataLength} * 4 + 2) / 3 : pemLength(dataLength, *lines);
  // The only bounds check before the encoders write. The raw length is 4n/3 rounded up, so 10
  // bytes need 14 characters.
  if (required > bufferSize) return QUIL_ERROR_OVERFLOW;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const char* end = lines == nullptr ? encodeRaw(bytes, dataLength, buffer)
                                     : encodePem(bytes, dataLength, *lines, buffer);
  // If formula and encoder disagree, the text is wiped and *textLength stays 0.
  if (end - buffer != required) {
    memset(buffer, 0, static_cast<size_t>(end - buffer));
    return QUIL_ERROR_INTERNAL;
  }
  *textLength = static_cast<int32_t>(required);
  return QUIL_OK;
}

}  // namespace qv
