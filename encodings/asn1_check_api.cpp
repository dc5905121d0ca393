// The checker's front ends and the object-length getters.
#include "encodings/asn1_check_internal.h"

namespace qv {

namespace {

// Checks encodings held in memory and finds how long an object is, from a buffer or from a stream.
// The check functions run the walker with content rules on, and the kind they pass decides which
// strings are probed for encapsulated objects. The length getters read one header and add up the
// sizes, and start the walker, with content rules off, only for an indefinite length. Buffer calls
// work on a private memory stream that is disconnected before they return, while the stream
// getters put the position back after a successful lookup.
constexpr int32_t kMinObjectLength = 3;  // not counting the lone 00 00 and 05 00 pairs
constexpr int32_t kMaxShortObjectLength = 16384;

// Checks the first object of the buffer on a private stream: nothing of the caller's changes.
[[nodiscard]] int32_t checkEncoding(const void* buffer, int32_t length, int32_t kind,
                                    int32_t* objectLength) noexcept {
  // Cleared before anything can fail, so a caller that gets an error finds 0 here.
  if (objectLength != nullptr) *objectLength = 0;
  if (buffer == nullptr || length < 1 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  Stream stream;
  sMemConnect(&stream, buffer, length);
  // The length given is a fixed ceiling and not the buffer's size. At level 0 the walk ends after
  // one object, and the stream itself stops reads past the data.
  const int32_t state =
      checkASN1(&stream, CHECK_TOP_LEVEL_LENGTH, false, 0, CHECK_STATE_NONE, {kind, true});
  // Taken while the stream is still connected. It may be less than the buffer's length, as bytes
  // after the first object are no error.
  const int32_t checkedLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(state)) return QUIL_ERROR_BADDATA;
  if (objectLength != nullptr) *objectLength = checkedLength;
  return QUIL_OK;
}

// The total length of the object at the position, the position left as it was.
[[nodiscard]] int32_t findObjectLength(Stream* stream, int32_t* length, bool isLong) noexcept {
  if (stream == nullptr) return QUIL_ERROR_INTERNAL;
  if (length == nullptr) return sSetError(stream, QUIL_ERROR_INTERNAL);
  *length = 0;
  // A stream already in error reports that same error again and is not read.
  if (stream->status < 0) return stream->status;
  const int32_t start = stell(stream);
  int32_t contentLength = 0;
  int32_t status = readGenericObjectHeader(stream, &contentLength, isLong ? TRUE_WORD : FALSE_WORD);
  if (statusError(status)) return status;
  int64_t total;
  if (contentLength != LENGTH_INDEFINITE) {
    // The whole object must be present, not just its header.
    if (sMemDataLeft(stream) < contentLength) return sSetError(stream, QUIL_ERROR_UNDERFLOW);
    // Header plus content: 30 82 01 00 is 4 bytes and announces 256, so the total is 260. The sum
    // is made in 64 bits because a large content length plus its header could pass the 32-bit
    // range.
    total = static_cast<int64_t>(stell(stream) - start) + contentLength;
  } else {
    // The walker reads the object's own header, so it has to start from the tag again.
    status = sseek(stream, start);
    if (statusError(status)) return status;
    const int32_t walked =
        checkASN1(stream, CHECK_TOP_LEVEL_LENGTH, false, 0, CHECK_STATE_NONE, {ENCODING_CHECK_NORMAL, false});
    if (statusError(walked)) {
      // The data ended before the end-of-contents: the caller may come back with more.
      return (stream->status == QUIL_ERROR_UNDERFLOW) ? QUIL_ERROR_UNDERFLOW
                                                      : sSetError(stream, QUIL_ERROR_BADDATA);
    }
    total = stell(stream) - start;
  }
  if (total < kMinObjectLength || total > MAX_INTLENGTH) return sSetError(stream, QUIL_ERROR_BADDATA);
  // The limit covers the header too: a total of 16384 passes and 16385 is an overflow. The long
  // getters don't apply it.
  if (!isLong && total > kMaxShortObjectLength) return sSetError(stream, QUIL_ERROR_OVERFLOW);
  // Back to the tag, so the caller can go on to read or copy the whole object.
  status = sseek(stream, start);
  if (statusError(status)) return status;
  *length = static_cast<int32_t>(total);
  return QUIL_OK;
}

[[nodiscard]] int32_t findBufferObjectLength(const void* buffer, int32_t length,
                                             int32_t* objectLength, bool isLong) noexcept {
  if (objectLength != nullptr) *objectLength = 0;
  if (buffer == nullptr || objectLength == nullptr || length < 1 || length > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  Stream stream;
  sMemConnect(&stream, buffer, length);
  const int32_t status = findObjectLength(&stream, objectLength, isLong);
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace

int32_t checkObjectEncoding(const void* buffer, int32_t length) noexcept {
  // This kind meets neither probe condition in checkPrimitive, so strings are skipped without a
  // look inside.
  return checkEncoding(buffer, length, ENCODING_CHECK_NORMAL, nullptr);
}

int32_t checkCertObjectEncoding(const void* buffer, int32_t length) noexcept {
  return checkEncoding(buffer, length, ENCODING_CHECK_CERTIFICATE, nullptr);
}

int32_t checkSignedBodyEncoding(const void* buffer, int32_t length) noexcept {
  if (buffer == nullptr || length < 1 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  // Walked as the content of the signed object's outer SEQUENCE, so that every part is at the
  // depth it has there (a CRL's revoked entries among them).
  Stream stream;
  sMemConnect(&stream, buffer, length);
  // Starting at level 2 puts the items of the signed body at level 4 and a CRL's revoked entries
  // at level 6, where the larger item limit applies. Being below the top level, the walk must also
  // account for every byte of length.
  const int32_t state = checkASN1(&stream, length, false, CHECK_LEVEL_INCREMENT_CONTENT,
                                  CHECK_STATE_SEQUENCE, {ENCODING_CHECK_CERTIFICATE, true});
  const bool complete = stell(&stream) == length;
  (void)sMemDisconnect(&stream);
  return (statusError(state) || !complete) ? QUIL_ERROR_BADDATA : QUIL_OK;
}

int32_t checkObjectEncodingLength(const void* buffer, int32_t length, int32_t* objectLength) noexcept {
  // checkEncoding takes a null here as "not wanted", so a function whose purpose is the length has
  // to refuse it first.
  if (objectLength == nullptr) return QUIL_ERROR_INTERNAL;
  return checkEncoding(buffer, length, ENCODING_CHECK_MESSAGE, objectLength);
}

int32_t checkCertObjectEncodingLength(const void* buffer, int32_t length,
                                      int32_t* objectLength) noexcept {
  if (objectLength == nullptr) return QUIL_ERROR_INTERNAL;
  return checkEncoding(buffer, length, ENCODING_CHECK_CERTIFICATE, objectLength);
}

int32_t getStreamObjectLength(Stream* stream, int32_t* length) noexcept {
  return findObjectLength(stream, length, false);
}

int32_t getLongStreamObjectLength(Stream* stream, int32_t* length) noexcept {
  return findObjectLength(stream, length, true);
}

int32_t getObjectLength(const void* buffer, int32_t length, int32_t* objectLength) noexcept {
  return findBufferObjectLength(buffer, length, objectLength, false);
}

int32_t getLongObjectLength(const void* buffer, int32_t length, int32_t* objectLength) noexcept {
  return findBufferObjectLength(buffer, length, objectLength, true);
}

}  // namespace qv
