// NULL, BOOLEAN, OCTET STRING, character strings and named-bit BIT STRINGs.
#include "encodings/asn1_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxBitStringLength = 5;  // unused-bits byte and 4 content bytes
constexpr uint32_t kMaxFourByteHead = 0x7F708F;

}  // namespace

int32_t readNullTag(Stream* stream, int32_t tag) noexcept {
  const int32_t status = readPrimitiveTag(stream, tag, BER_NULL);
  if (statusError(status)) return status;
  const int32_t length = sgetc(stream);
  if (statusError(length)) return length;
  return (length == 0) ? QUIL_OK : asn1Fault(stream, QUIL_ERROR_BADDATA);
}

int32_t readBooleanTag(Stream* stream, int32_t* value, int32_t tag) noexcept {
  if (value == nullptr) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  *value = FALSE_WORD;
  int32_t status = readPrimitiveTag(stream, tag, BER_BOOLEAN);
  if (statusError(status)) return status;
  status = sgetc(stream);
  if (statusError(status)) return status;
  if (status != 1) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  status = sgetc(stream);
  if (statusError(status)) return status;
  *value = (status != 0) ? TRUE_WORD : FALSE_WORD;
  return QUIL_OK;
}

int32_t readOctetStringTag(Stream* stream, uint8_t* buffer, int32_t* length, int32_t minLength,
                           int32_t maxLength, int32_t tag) noexcept {
  if (length != nullptr) *length = 0;
  if (buffer == nullptr || length == nullptr || minLength < 1 || minLength > maxLength ||
      maxLength > MAX_INTLENGTH_SHORT) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  clearOutput(buffer, maxLength);
  int32_t status = readPrimitiveTag(stream, tag, BER_OCTETSTRING);
  if (statusError(status)) return status;
  const int32_t contentLength = readLengthValue(stream, LengthKind::Short);
  if (statusError(contentLength)) return contentLength;
  if (contentLength < minLength) return asn1Fault(stream, QUIL_ERROR_UNDERFLOW);
  if (contentLength > maxLength) return asn1Fault(stream, QUIL_ERROR_OVERFLOW);
  status = sread(stream, buffer, contentLength);
  if (statusError(status)) return status;
  *length = contentLength;
  return QUIL_OK;
}

int32_t readCharacterString(Stream* stream, void* buffer, int32_t bufferMaxLength, int32_t* length,
                            int32_t stringTag) noexcept {
  if (length != nullptr) *length = 0;
  if (buffer == nullptr || length == nullptr || bufferMaxLength < 1 ||
      bufferMaxLength > MAX_INTLENGTH_SHORT || stringTag < 0 || stringTag > MAX_CTAG_VALUE) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  clearOutput(buffer, bufferMaxLength);
  const int32_t tag = readTag(stream);
  if (statusError(tag)) return tag;
  if (tag != stringTag) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  const int32_t contentLength = readLengthValue(stream, LengthKind::Short);
  if (statusError(contentLength)) return contentLength;
  if (contentLength < 1) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  // Longer content is cut to the buffer; the rest is stepped over.
  const int32_t kept = (contentLength < bufferMaxLength) ? contentLength : bufferMaxLength;
  int32_t status = sread(stream, buffer, kept);
  if (statusError(status)) return status;
  status = skipContent(stream, contentLength - kept);
  if (statusError(status)) return status;
  *length = kept;
  return QUIL_OK;
}

// Named bits (X.680 22.7): bit 0 is the most significant bit of the first content byte.
int32_t readBitStringTag(Stream* stream, int32_t* flags, int32_t tag) noexcept {
  if (flags == nullptr) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  *flags = 0;
  int32_t status = readPrimitiveTag(stream, tag, BER_BITSTRING);
  if (statusError(status)) return status;
  const int32_t length = sgetc(stream);
  if (statusError(length)) return length;
  if (length < 1 || length > kMaxBitStringLength) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  const int32_t unusedBits = sgetc(stream);
  if (statusError(unusedBits)) return unusedBits;
  if (unusedBits > 7) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  const int32_t contentLength = length - 1;
  uint8_t content[4] = {};
  if (contentLength > 0) {
    status = sread(stream, content, contentLength);
    if (statusError(status)) return status;
  }
  if (contentLength == 4 &&
      ((uint32_t{content[0]} << 16) | (uint32_t{content[1]} << 8) | content[2]) > kMaxFourByteHead) {
    return asn1Fault(stream, QUIL_ERROR_BADDATA);
  }
  const int32_t bitCount = contentLength * 8 - ((contentLength > 0) ? unusedBits : 0);
  uint32_t value = 0;
  for (int32_t bit = 0; bit < bitCount; bit++) {
    if ((content[bit / 8] >> (7 - bit % 8)) & 1) value |= uint32_t{1} << bit;
  }
  if (value > static_cast<uint32_t>(MAX_INTLENGTH)) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  *flags = static_cast<int32_t>(value);
  return QUIL_OK;
}

}  // namespace qv
