// INTEGER and ENUMERATED readers (X.690 8.3, 8.4), taken as unsigned values.
#include "encodings/asn1_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxSmallIntegerLength = 8;
constexpr int32_t kMaxSmallIntegerBytes = 4;
constexpr int32_t kMaxLeadingZeros = 7;
constexpr int32_t kMaxEnumerated = 1000;

// A small unsigned value: content 0..8 bytes, leading zeros dropped, at most 4 significant bytes
// and at most maxValue.
[[nodiscard]] int32_t readSmallValue(Stream* stream, int32_t* value, int32_t tag,
                                     int32_t universalTag, int32_t maxValue) noexcept {
  *value = 0;
  int32_t status = readPrimitiveTag(stream, tag, universalTag);
  if (statusError(status)) return status;
  const int32_t length = readLengthValue(stream, LengthKind::Short);
  if (statusError(length)) return length;
  if (length > kMaxSmallIntegerLength) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  int64_t result = 0;
  int32_t significant = 0;
  for (int32_t i = 0; i < length; i++) {
    const int32_t byte = sgetc(stream);
    if (statusError(byte)) return byte;
    if (significant == 0 && byte == 0) continue;
    if (++significant > kMaxSmallIntegerBytes) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    result = (result << 8) | byte;
  }
  if (result > maxValue) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  *value = static_cast<int32_t>(result);
  return QUIL_OK;
}

}  // namespace

int32_t readIntegerHeader(Stream* stream, int32_t tag) noexcept {
  const int32_t status = readPrimitiveTag(stream, tag, BER_INTEGER);
  if (statusError(status)) return status;
  const int32_t length = readLengthValue(stream, LengthKind::Short);
  if (statusError(length)) return length;
  int32_t zeros = 0;
  for (; zeros < length && zeros <= kMaxLeadingZeros; zeros++) {
    const int32_t byte = sPeek(stream);
    if (statusError(byte)) return byte;
    if (byte != 0) break;
    (void)sgetc(stream);
  }
  if (zeros > kMaxLeadingZeros) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  return length - zeros;
}

int32_t readShortIntegerTag(Stream* stream, int32_t* value, int32_t tag) noexcept {
  if (value == nullptr) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  return readSmallValue(stream, value, tag, BER_INTEGER, MAX_INTLENGTH);
}

int32_t readEnumeratedTag(Stream* stream, int32_t* value, int32_t tag) noexcept {
  if (value == nullptr) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  return readSmallValue(stream, value, tag, BER_ENUMERATED, kMaxEnumerated);
}

int32_t readIntegerTag(Stream* stream, uint8_t* buffer, int32_t bufferMaxLength, int32_t* length,
                       int32_t tag) noexcept {
  if (length != nullptr) *length = 0;
  if (buffer != nullptr) {
    if (bufferMaxLength < 1 || bufferMaxLength > MAX_INTLENGTH_SHORT) {
      return asn1Fault(stream, QUIL_ERROR_INTERNAL);
    }
    clearOutput(buffer, bufferMaxLength);
  }
  const int32_t contentLength = readIntegerHeader(stream, tag);
  if (statusError(contentLength)) return contentLength;
  if (buffer == nullptr) {
    const int32_t status = skipContent(stream, contentLength);
    if (statusError(status)) return status;
    if (length != nullptr) *length = contentLength;
    return QUIL_OK;
  }
  // Longer content is cut to the buffer; the rest is stepped over.
  const int32_t kept = (contentLength < bufferMaxLength) ? contentLength : bufferMaxLength;
  if (kept > 0) {
    const int32_t status = sread(stream, buffer, kept);
    if (statusError(status)) return status;
  }
  const int32_t status = skipContent(stream, contentLength - kept);
  if (statusError(status)) return status;
  if (length != nullptr) *length = kept;
  return QUIL_OK;
}

}  // namespace qv
