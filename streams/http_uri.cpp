// A server GET's request URI: split into location, attribute, value and extra data, then each
// part's percent escapes decoded, so an escaped blank, "&" or "=" is data and never a separator.
// The parts are untrusted data (repeated decoding turns "%2527" into "'").
#include <cstring>

#include "streams/http_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxDecodePasses = 5;
constexpr int32_t kMinUriLength = 9;

[[nodiscard]] int32_t hexValue(char ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// One decoding pass in place: the new length, or QUIL_ERROR_BADDATA for a non-printable result.
[[nodiscard]] int32_t decodePass(char* text, int32_t length, bool* changed) noexcept {
  *changed = false;
  int32_t out = 0;
  for (int32_t in = 0; in < length; in++) {
    int32_t ch = static_cast<unsigned char>(text[in]);
    if (ch == '%') {
      const int32_t high = in + 1 < length ? hexValue(text[in + 1]) : -1;
      const int32_t low = in + 2 < length ? hexValue(text[in + 2]) : -1;
      if (high >= 0 && low >= 0) {
        ch = high * 16 + low;
        in += 2;
        *changed = true;
      }
    }
    if (ch < 32 || ch > 126) return QUIL_ERROR_BADDATA;
    text[out++] = static_cast<char>(ch);
  }
  return out;
}

// Copies one raw part (shorter than HTTP_URI_TEXT_SIZE) and decodes the copy.
[[nodiscard]] int32_t copyPart(char* dest, int32_t* destLength, const char* source,
                               int32_t length) noexcept {
  if (length < 1 || length >= HTTP_URI_TEXT_SIZE) return QUIL_ERROR_BADDATA;
  memcpy(dest, source, static_cast<size_t>(length));
  for (int32_t pass = 0; pass < kMaxDecodePasses; pass++) {
    bool changed = false;
    length = decodePass(dest, length, &changed);
    if (length < 0) return length;
    if (!changed) break;
  }
  memset(dest + length, 0, static_cast<size_t>(HTTP_URI_TEXT_SIZE - length));
  *destLength = length;
  return QUIL_OK;
}

}  // namespace

int32_t parseUriInfo(char* uri, int32_t uriLength, int32_t* uriConsumed,
                     HttpUriInfo* uriInfo) noexcept {
  if (uriConsumed != nullptr) *uriConsumed = 0;
  if (uri == nullptr || uriConsumed == nullptr || uriInfo == nullptr || uriLength < 1 ||
      uriLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  memset(uriInfo, 0, sizeof(HttpUriInfo));
  const int32_t length = uriLength;
  if (length < kMinUriLength) return QUIL_ERROR_BADDATA;

  //   location "?" attribute "=" value [ "&" extra ] SP
  bool stop = false;
  int32_t position = 0;
  const int32_t locationLength = getUriSegmentLength(uri, length, URI_SEGMENT_LOCATION, &stop);
  if (locationLength < 0) return locationLength;
  int32_t status = copyPart(uriInfo->location, &uriInfo->locationLength, uri, locationLength);
  if (statusError(status)) return status;
  position = locationLength + 1;
  const int32_t attributeLength =
      getUriSegmentLength(uri + position, length - position, URI_SEGMENT_ATTRIBUTE, &stop);
  if (attributeLength < 0) return attributeLength;
  status = copyPart(uriInfo->attribute, &uriInfo->attributeLength, uri + position, attributeLength);
  if (statusError(status)) return status;
  position += attributeLength + 1;
  const int32_t valueLength =
      getUriSegmentLength(uri + position, length - position, URI_SEGMENT_VALUE, &stop);
  if (valueLength < 0) return valueLength;
  status = copyPart(uriInfo->value, &uriInfo->valueLength, uri + position, valueLength);
  if (statusError(status)) return status;
  position += valueLength;
  if (stop) {
    position++;
    const int32_t extraLength =
        getUriSegmentLength(uri + position, length - position, URI_SEGMENT_EXTRADATA, &stop);
    if (extraLength < 0) return extraLength;
    status = copyPart(uriInfo->extraData, &uriInfo->extraDataLength, uri + position, extraLength);
    if (statusError(status)) return status;
    position += extraLength;
  }
  *uriConsumed = length;  // the text itself is left as it came
  return position;
}

}  // namespace qv
