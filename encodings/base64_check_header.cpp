// Detection of the form that certificate-like data arrives in: binary DER, PEM, SSH2 or PGP
// armour, bare base64, or a MIME body, and where the encoded data starts.
#include <cstring>

#include "encodings/asn1.h"
#include "encodings/base64_tables.h"
#include "encodings/encodings.h"

namespace qv {
namespace {

constexpr int32_t kLineBufferSize = 512;
constexpr int32_t kMaxLines = 30;
constexpr int32_t kQuickTestLength = 56;
constexpr int32_t kFullTestLength = 73;
constexpr int32_t kMinArmourLength = 21;
constexpr int32_t kBeginLength = 11;  // "-----BEGIN " or "---- BEGIN "
constexpr char kEncodingHeader[] = "Content-Transfer-Encoding:";
constexpr int32_t kEncodingHeaderLength = sizeof(kEncodingHeader) - 1;
constexpr int32_t kMinEncodingLineLength = 33;

enum class MimeEncoding { None, Base64, Binary };

struct TextLine {
  char text[kLineBufferSize];
  int32_t length;
  int32_t start;  // stream position of the line's first character
};

// A SEQUENCE header at the stream's position: a short (or indefinite) length while less than
// 16384 bytes remain, a long one beyond. The stream may be left in error.
[[nodiscard]] bool isSequenceHeaderAt(Stream* stream, int32_t remaining) noexcept {
  int32_t length = 0;
  const int32_t status = remaining < 16384
                             ? readSequenceExt(stream, &length, LENGTH_NONZERO_INDEF_ALLOWED)
                             : readLongSequence(stream, &length);
  return statusOK(status);
}

[[nodiscard]] int32_t readLine(Stream* stream, TextLine* line) noexcept {
  line->start = stell(stream);
  return readTextLine(readCharFunction, stream, line->text, kLineBufferSize, &line->length, nullptr,
                      FALSE_WORD);
}

// The quick test: 56 characters of base64 that start like a DER SEQUENCE ("MI"), an SSH blob
// with its 32-bit length ("AA") or an OpenPGP public-key packet ("mQ"). The full test also wants
// the first line to end within 128 characters.
[[nodiscard]] bool checkBase64(Stream* stream, int32_t position, bool full) noexcept {
  if (statusError(sseek(stream, position))) return false;
  uint8_t text[kQuickTestLength + kFullTestLength];
  if (statusError(sread(stream, text, kQuickTestLength))) return false;
  if (memcmp(text, "MI", 2) != 0 && memcmp(text, "AA", 2) != 0 && memcmp(text, "mQ", 2) != 0) {
    return false;
  }
  for (int32_t i = 0; i < kQuickTestLength; i++) {
    if (!isBase64Char(text[i])) return false;
  }
  if (!full) return true;
  const int32_t left = sMemDataLeft(stream);
  if (left < kFullTestLength) return true;  // the text itself ends the line
  if (statusError(sread(stream, text + kQuickTestLength, kFullTestLength))) return false;
  for (int32_t i = kQuickTestLength; i < kQuickTestLength + kFullTestLength; i++) {
    if (!isBase64Char(text[i])) return true;
  }
  return false;
}

[[nodiscard]] bool lineHas(const TextLine& line, char ch) noexcept {
  return memchr(line.text, ch, static_cast<size_t>(line.length)) != nullptr;
}

// The data start after an armour line; *dataStart is where the base64 begins.
[[nodiscard]] int32_t skipArmourHeaders(Stream* stream, const TextLine& armour,
                                        int32_t* dataStart) noexcept {
  // RFC 7468 section 2 / RFC 4716 section 3.2: "-----BEGIN label-----" or "---- BEGIN label ----".
  if (armour.length < kMinArmourLength ||
      (!startsWithNoCase(armour.text, "-----BEGIN ", kBeginLength) &&
       !startsWithNoCase(armour.text, "---- BEGIN ", kBeginLength)) ||
      memcmp(armour.text + armour.length - 4, "----", 4) != 0) {
    return QUIL_ERROR_BADDATA;
  }
  const char* label = armour.text + kBeginLength;
  const int32_t labelLength = armour.length - kBeginLength;
  TextLine line;
  *dataStart = stell(stream);
  if (labelLength > 5 && memcmp(label, "SSH2 ", 5) == 0) {
    // RFC 4716 section 3.3: header lines hold a ":"; one ending in "\" continues on the next.
    bool continued = false;
    for (int32_t i = 0; i < kMaxLines; i++) {
      if (statusError(readLine(stream, &line))) return QUIL_ERROR_BADDATA;
      const bool header = continued || lineHas(line, ':');
      if (!header) {
        *dataStart = line.start;
        return QUIL_OK;
      }
      continued = line.length > 0 && line.text[line.length - 1] == '\\';
    }
    return QUIL_ERROR_BADDATA;
  }
  if (labelLength > 4 && memcmp(label, "PGP ", 4) == 0) {
    // RFC 4880 section 6.2: armour headers, then a blank line, then the data.
    for (int32_t i = 0; i < kMaxLines; i++) {
      if (statusError(readLine(stream, &line))) return QUIL_ERROR_BADDATA;
      if (line.length == 0) {
        *dataStart = stell(stream);
        return QUIL_OK;
      }
    }
    return QUIL_ERROR_BADDATA;
  }
  return QUIL_OK;
}

[[nodiscard]] MimeEncoding mimeEncodingOf(const TextLine& line) noexcept {
  if (line.length < kMinEncodingLineLength ||
      !startsWithNoCase(line.text, kEncodingHeader, kEncodingHeaderLength) ||
      (line.text[kEncodingHeaderLength] != ' ' && line.text[kEncodingHeaderLength] != '\t')) {
    return MimeEncoding::None;
  }
  const char* value = line.text + kEncodingHeaderLength + 1;
  if (startsWithNoCase(value, "base64", 6)) return MimeEncoding::Base64;
  if (startsWithNoCase(value, "binary", 6)) return MimeEncoding::Binary;
  return MimeEncoding::None;
}

// RFC 2045 section 6: the header lines of a body part up to the blank line, of which one names
// the transfer encoding.
[[nodiscard]] int32_t checkMimeHeaders(Stream* stream, TextLine* line, int32_t dataLength,
                                       int32_t* format, int32_t* startPos) noexcept {
  MimeEncoding encoding = MimeEncoding::None;
  for (int32_t i = 0; i < kMaxLines; i++) {
    if (i > 0 && statusError(readLine(stream, line))) return QUIL_ERROR_BADDATA;
    if (line->length > 0) {
      const MimeEncoding lineEncoding = mimeEncodingOf(*line);
      if (lineEncoding != MimeEncoding::None) encoding = lineEncoding;
      continue;
    }
    if (encoding == MimeEncoding::None) return QUIL_ERROR_BADDATA;
    const int32_t dataStart = stell(stream);
    const bool dataOK = encoding == MimeEncoding::Binary
                            ? statusOK(sseek(stream, dataStart)) &&
                                  isSequenceHeaderAt(stream, dataLength - dataStart)
                            : checkBase64(stream, dataStart, false);
    if (!dataOK) return QUIL_ERROR_BADDATA;
    *format = encoding == MimeEncoding::Binary ? BASE64_FORMAT_BINARY_MIME : BASE64_FORMAT_MIME;
    *startPos = dataStart;
    return QUIL_OK;
  }
  return QUIL_ERROR_BADDATA;
}

[[nodiscard]] int32_t checkTextHeader(Stream* stream, int32_t dataLength, int32_t* format,
                                      int32_t* startPos) noexcept {
  TextLine line;
  int32_t status = QUIL_OK;
  bool foundText = false;
  for (int32_t i = 0; i < kMaxLines && !foundText; i++) {
    status = readLine(stream, &line);
    foundText = statusError(status) || line.length > 0;
  }
  if (!foundText) return QUIL_ERROR_BADDATA;
  if (statusError(status)) {
    // One overlong or unterminated line can still be bare base64.
    sClearError(stream);
    if (!checkBase64(stream, line.start, false)) return QUIL_ERROR_BADDATA;
    *format = BASE64_FORMAT_TEXT;
    *startPos = line.start;
    return QUIL_OK;
  }
  if (line.text[0] == '-') {
    int32_t dataStart = 0;
    status = skipArmourHeaders(stream, line, &dataStart);
    if (statusError(status)) return status;
    if (!checkBase64(stream, dataStart, true)) return QUIL_ERROR_BADDATA;
    *format = BASE64_FORMAT_TEXT;
    *startPos = dataStart;
    return QUIL_OK;
  }
  if (checkBase64(stream, line.start, false)) {
    *format = BASE64_FORMAT_TEXT;
    *startPos = line.start;
    return QUIL_OK;
  }
  sClearError(stream);
  if (statusError(sseek(stream, line.start))) return QUIL_ERROR_BADDATA;
  status = readLine(stream, &line);
  if (statusError(status)) return QUIL_ERROR_BADDATA;
  return checkMimeHeaders(stream, &line, dataLength, format, startPos);
}

}  // namespace

int32_t base64checkHeader(const void* data, int32_t dataLength, int32_t* format,
                          int32_t* startPos) noexcept {
  if (data == nullptr || format == nullptr || startPos == nullptr) return QUIL_ERROR_INTERNAL;
  *format = BASE64_FORMAT_NONE;
  *startPos = 0;
  if (dataLength < BASE64_MIN_CHECK_LENGTH || dataLength > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  Stream stream;
  sMemConnect(&stream, data, dataLength);
  if (static_cast<const uint8_t*>(data)[0] == 0x30 && isSequenceHeaderAt(&stream, dataLength)) {
    return sMemDisconnect(&stream);
  }
  sClearError(&stream);
  int32_t status = sseek(&stream, 0);
  if (statusOK(status)) status = checkTextHeader(&stream, dataLength, format, startPos);
  const int32_t disconnectStatus = sMemDisconnect(&stream);
  if (statusError(status)) {
    *format = BASE64_FORMAT_NONE;
    *startPos = 0;
    return status;
  }
  return disconnectStatus;
}

}  // namespace qv
