// A server GET's request URI: percent escapes decoded, then split into location, attribute,
// value and extra data. The parts are untrusted data (repeated decoding turns "%2527" into "'").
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

void copyPart(char* dest, int32_t* destLength, const char* source, int32_t length) noexcept {
  memcpy(dest, source, static_cast<size_t>(length));
  *destLength = length;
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
  int32_t length = uriLength;
  for (int32_t pass = 0; pass < kMaxDecodePasses; pass++) {
    bool changed = false;
    length = decodePass(uri, length, &changed);
    if (length < 0) return length;
    if (!changed) break;
  }
  if (length < kMinUriLength) return QUIL_ERROR_BADDATA;

  //   location "?" attribute "=" value [ "&" extra ] SP
  bool stop = false;
  int32_t position = 0;
  const int32_t locationLength = getUriSegmentLength(uri, length, URI_SEGMENT_LOCATION, &stop);
  if (locationLength < 0) return locationLength;
  copyPart(uriInfo->location, &uriInfo->locationLength, uri, locationLength);
  position = locationLength + 1;
  const int32_t attributeLength =
      getUriSegmentLength(uri + position, length - position, URI_SEGMENT_ATTRIBUTE, &stop);
  if (attributeLength < 0) return attributeLength;
  copyPart(uriInfo->attribute, &uriInfo->attributeLength, uri + position, attributeLength);
  position += attributeLength + 1;
  const int32_t valueLength =
      getUriSegmentLength(uri + position, length - position, URI_SEGMENT_VALUE, &stop);
  if (valueLength < 0) return valueLength;
  copyPart(uriInfo->value, &uriInfo->valueLength, uri + position, valueLength);
  position += valueLength;
  if (stop) {
    position++;
    const int32_t extraLength =
        getUriSegmentLength(uri + position, length - position, URI_SEGMENT_EXTRADATA, &stop);
    if (extraLength < 0) return extraLength;
    copyPart(uriInfo->extraData, &uriInfo->extraDataLength, uri + position, extraLength);
    position += extraLength;
  }
  *uriConsumed = length;
  return position;
}

}  // namespace qv
