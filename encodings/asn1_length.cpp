// Length octets (X.690 8.1.3), read with a fixed ceiling per kind.
#include "encodings/asn1_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxLengthBytes = 8;

}  // namespace

int32_t readLengthValue(Stream* stream, LengthKind kind) noexcept {
  const int32_t first = sgetc(stream);
  if (statusError(first)) return first;
  if (first < 0x80) return first;
  if (first == 0x80) {
    return (kind == LengthKind::Short) ? asn1Fault(stream, QUIL_ERROR_BADDATA) : LENGTH_INDEFINITE;
  }
  const int32_t byteCount = first & 0x7F;
  if (byteCount > kMaxLengthBytes) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  const int32_t maxSignificant = (kind == LengthKind::LongIndefinite) ? 4 : 2;
  int64_t value = 0;
  int32_t significant = 0;
  for (int32_t i = 0; i < byteCount; i++) {
    const int32_t byte = sgetc(stream);
    if (statusError(byte)) return byte;
    // A single length byte of 0 says nothing the short form couldn't.
    if (byteCount == 1 && byte == 0) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    if (significant == 0 && byte == 0) continue;
    if (++significant > maxSignificant) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    value = (value << 8) | byte;
  }
  if (kind == LengthKind::LongIndefinite) {
    if (value > MAX_INTLENGTH) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    return static_cast<int32_t>(value);
  }
  if (value > MAX_INTLENGTH_SHORT) return asn1Fault(stream, QUIL_ERROR_OVERFLOW);
  return static_cast<int32_t>(value);
}

int32_t skipContent(Stream* stream, int32_t length) noexcept {
  if (length <= 0) return QUIL_OK;
  return sSkip(stream, length, MAX_BUFFER_SIZE);
}

}  // namespace qv
