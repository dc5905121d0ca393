// The segment headers of a de-enveloped payload, read from a few bytes that may end anywhere:
// CMS definite-length OCTET STRINGs and end-of-contents, OpenPGP (partial) body lengths.
#include "envelopes/envelope.h"

namespace qv {
namespace {

inline constexpr uint8_t OCTETSTRING_TAG = 0x04;
inline constexpr int32_t MAX_LENGTH_BYTES = 4;

}  // namespace

int32_t readCmsSegmentHeader(const uint8_t* data, int32_t dataLength, int32_t* length) noexcept {
  if (data == nullptr || length == nullptr || dataLength < 0) return QUIL_ERROR_INTERNAL;
  *length = 0;
  if (dataLength < 1) return QUIL_ERROR_UNDERFLOW;
  // X.690 8.1.5: end-of-contents is 00 00.
  if (data[0] == 0x00) {
    if (dataLength < 2) return QUIL_ERROR_UNDERFLOW;
    if (data[1] != 0x00) return QUIL_ERROR_BADDATA;
    *length = -1;
    return 2;
  }
  // Each segment is a primitive OCTET STRING; a constructed (nested indefinite) one is refused.
  if (data[0] != OCTETSTRING_TAG) return QUIL_ERROR_BADDATA;
  if (dataLength < 2) return QUIL_ERROR_UNDERFLOW;
  const int32_t first = data[1];
  if (first < 0x80) {
    *length = first;
    return 2;
  }
  const int32_t lengthBytes = first & 0x7F;
  if (lengthBytes == 0 || lengthBytes > MAX_LENGTH_BYTES) return QUIL_ERROR_BADDATA;
  if (dataLength < 2 + lengthBytes) return QUIL_ERROR_UNDERFLOW;
  int64_t value = 0;
  for (int32_t i = 0; i < lengthBytes; i++) value = (value << 8) | data[2 + i];
  if (value > MAX_INTLENGTH) return QUIL_ERROR_BADDATA;
  *length = static_cast<int32_t>(value);
  return 2 + lengthBytes;
}

int32_t readPgpSegmentLength(const uint8_t* data, int32_t dataLength, int32_t* length,
                             bool* isPartial) noexcept {
  if (data == nullptr || length == nullptr || isPartial == nullptr || dataLength < 0) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  *isPartial = false;
  if (dataLength < 1) return QUIL_ERROR_UNDERFLOW;
  const int32_t first = data[0];
  // RFC 4880 4.2.2: one-, two- and five-octet lengths, and partial body lengths.
  if (first < 192) {
    *length = first;
    return 1;
  }
  if (first < 224) {
    if (dataLength < 2) return QUIL_ERROR_UNDERFLOW;
    *length = ((first - 192) << 8) + data[1] + 192;
    return 2;
  }
  if (first < 255) {
    *length = 1 << (first & 0x1F);
    *isPartial = true;
    return 1;
  }
  if (dataLength < 5) return QUIL_ERROR_UNDERFLOW;
  const uint32_t value = (static_cast<uint32_t>(data[1]) << 24) |
                         (static_cast<uint32_t>(data[2]) << 16) |
                         (static_cast<uint32_t>(data[3]) << 8) | data[4];
  if (value > static_cast<uint32_t>(MAX_INTLENGTH)) return QUIL_ERROR_BADDATA;
  *length = static_cast<int32_t>(value);
  return 5;
}

}  // namespace qv
