// Whole small objects copied as raw bytes.
#include <cstdlib>
#include <cstring>

#include "encodings/asn1_internal.h"

namespace qv {

namespace {

constexpr int32_t kMinRawBuffer = 3;
constexpr int32_t kMaxRawTag = 191;
constexpr int32_t kProbeSize = 16;

// Types whose content never needs the 0x81 form: a non-minimal length there is a fault.
[[nodiscard]] bool refusesLongForm(int32_t tag) noexcept {
  return tag == BER_BOOLEAN || tag == BER_OBJECT_IDENTIFIER || tag == BER_ENUMERATED ||
         tag == BER_TIME_UTC || tag == BER_TIME_GENERALIZED;
}

}  // namespace

int32_t readRawObject(Stream* stream, uint8_t* buffer, int32_t bufferMaxLength,
                      int32_t* bufferLength, int32_t tag) noexcept {
  if (bufferLength != nullptr) *bufferLength = 0;
  if (buffer == nullptr || bufferLength == nullptr || bufferMaxLength < kMinRawBuffer ||
      bufferMaxLength > MAX_INTLENGTH_SHORT || (tag != TAG_NONE && (tag < 1 || tag > kMaxRawTag))) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  clearOutput(buffer, bufferMaxLength);
  int32_t offset = 0;
  if (tag != TAG_NONE) {
    const int32_t read = readTag(stream);
    if (statusError(read)) return read;
    if (read != tag) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    buffer[offset++] = static_cast<uint8_t>(read);
  }
  int32_t length = sgetc(stream);
  if (statusError(length)) return length;
  buffer[offset++] = static_cast<uint8_t>(length);
  if (length == 0x81) {
    if (refusesLongForm(tag)) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    length = sgetc(stream);
    if (statusError(length)) return length;
    buffer[offset++] = static_cast<uint8_t>(length);
  } else if (length > 0x7F) {
    return asn1Fault(stream, QUIL_ERROR_BADDATA);
  }
  if (length < 1) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  if (offset + length > bufferMaxLength) return asn1Fault(stream, QUIL_ERROR_OVERFLOW);
  const int32_t status = sread(stream, buffer + offset, length);
  if (statusError(status)) return status;
  *bufferLength = offset + length;
  return QUIL_OK;
}

int32_t readRawObjectAlloc(Stream* stream, void** objectPtrPtr, int32_t* objectLengthPtr,
                           int32_t minLength, int32_t maxLength) noexcept {
  if (objectPtrPtr != nullptr) *objectPtrPtr = nullptr;
  if (objectLengthPtr != nullptr) *objectLengthPtr = 0;
  if (objectPtrPtr == nullptr || objectLengthPtr == nullptr || minLength < kProbeSize ||
      minLength >= maxLength || maxLength > MAX_INTLENGTH_SHORT) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  uint8_t head[kProbeSize];
  int32_t status = sread(stream, head, kProbeSize);
  if (statusError(status)) return status;
  Stream headStream;
  sMemConnect(&headStream, head, kProbeSize);
  int32_t contentLength = 0;
  status = readHeader(&headStream, &contentLength,
                      {TAG_ANY, false, false, false, kProbeSize, MAX_INTLENGTH_SHORT});
  const int32_t headerLength = stell(&headStream);
  (void)sMemDisconnect(&headStream);
  if (statusError(status)) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  const int32_t total = headerLength + contentLength;
  if (total < minLength || total > maxLength) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  auto* object = static_cast<uint8_t*>(malloc(static_cast<size_t>(total)));
  if (object == nullptr) return asn1Fault(stream, QUIL_ERROR_MEMORY);
  memcpy(object, head, kProbeSize);
  status = sread(stream, object + kProbeSize, total - kProbeSize);
  if (statusOK(status)) {
    status = checkObjectEncoding(object, total);
    if (statusError(status)) (void)asn1Fault(stream, QUIL_ERROR_BADDATA);
  }
  if (statusError(status)) {
    memset(object, 0, static_cast<size_t>(total));
    free(object);
    return status;
  }
  *objectPtrPtr = object;
  *objectLengthPtr = total;
  return QUIL_OK;
}

}  // namespace qv
