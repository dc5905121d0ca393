// Tags: the valid one-byte tags, the any set, and the tag argument of the typed readers.
#include <cstring>

#include "encodings/asn1_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxTagByte = 190;
constexpr int32_t kMaxContextNumber = 29;
constexpr int32_t kClearLength = 16;

}  // namespace

// One-byte tags only: 1..190, no application class, context numbers up to 29. Tag numbers in
// further bytes (X.690 8.1.2.4) are never read, so 0x9F is refused while 0x1F passes as a byte.
bool isValidTagByte(int32_t tag) noexcept {
  if (tag < 1 || tag > kMaxTagByte) return false;
  if ((tag & BER_CLASS_MASK) == 0x40) return false;
  if ((tag & BER_CLASS_MASK) == BER_CONTEXT_SPECIFIC && (tag & BER_SHORT_ID_MASK) > kMaxContextNumber) {
    return false;
  }
  return true;
}

bool isAnySetTag(int32_t tag, bool allowInteger) noexcept {
  switch (tag) {
    case BER_BITSTRING:
    case BER_OCTETSTRING:
    case BER_OCTETSTRING_CONSTRUCTED:
    case BER_SEQUENCE:
    case BER_SET:
      return true;
    case BER_INTEGER:
      return allowInteger;
    default:
      return (tag & BER_CLASS_MASK) == BER_CONTEXT_SPECIFIC &&
             (tag & BER_SHORT_ID_MASK) <= kMaxContextNumber;
  }
}

void clearOutput(void* buffer, int32_t size) noexcept {
  if (buffer == nullptr || size <= 0) return;
  memset(buffer, 0, static_cast<size_t>(size < kClearLength ? size : kClearLength));
}

int32_t readTag(Stream* stream) noexcept {
  const int32_t tag = sgetc(stream);
  if (statusError(tag)) return tag;
  return isValidTagByte(tag) ? tag : asn1Fault(stream, QUIL_ERROR_BADDATA);
}

int32_t peekTag(Stream* stream) noexcept {
  const int32_t tag = sPeek(stream);
  if (statusError(tag)) return tag;
  return isValidTagByte(tag) ? tag : asn1Fault(stream, QUIL_ERROR_BADDATA);
}

int32_t checkEOC(Stream* stream) noexcept {
  const int32_t tag = sPeek(stream);
  if (statusError(tag)) return tag;
  if (tag != BER_EOC) return FALSE_WORD;
  (void)sgetc(stream);
  const int32_t second = sgetc(stream);
  if (statusError(second)) return second;
  return (second == 0) ? TRUE_WORD : asn1Fault(stream, QUIL_ERROR_BADDATA);
}

int32_t readUniversalData(Stream* stream) noexcept {
  const int32_t length = readLengthValue(stream, LengthKind::Short);
  if (statusError(length)) return length;
  return skipContent(stream, length);
}

int32_t readUniversal(Stream* stream) noexcept {
  const int32_t tag = readTag(stream);
  if (statusError(tag)) return tag;
  return readUniversalData(stream);
}

bool isValidTagArgument(int32_t tag, bool allowNone) noexcept {
  return tag == TAG_DEFAULT || (allowNone && tag == TAG_NONE) || (tag >= 0 && tag <= MAX_CTAG_VALUE);
}

int32_t readPrimitiveTag(Stream* stream, int32_t tag, int32_t universalTag) noexcept {
  if (!isValidTagArgument(tag, true)) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  if (tag == TAG_NONE) return QUIL_OK;
  const int32_t expected = (tag == TAG_DEFAULT) ? universalTag : makeCtagPrimitive(tag);
  const int32_t read = readTag(stream);
  if (statusError(read)) return read;
  return (read == expected) ? QUIL_OK : asn1Fault(stream, QUIL_ERROR_BADDATA);
}

int32_t readHeader(Stream* stream, int32_t* length, const HeaderRule& rule) noexcept {
  if (length != nullptr) *length = 0;
  if (rule.tag != TAG_NONE) {
    const int32_t tag = readTag(stream);
    if (statusError(tag)) return tag;
    const bool tagMatches = (rule.tag == TAG_ANY) ? isAnySetTag(tag, rule.allowInteger)
                                                  : (tag == rule.tag);
    if (!tagMatches) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  }
  const int32_t value =
      readLengthValue(stream, rule.isLong ? LengthKind::LongIndefinite : LengthKind::ShortIndefinite);
  if (value == LENGTH_INDEFINITE) {
    // Without a length pointer the caller only steps over the header: indefinite is fine.
    if (length == nullptr) return QUIL_OK;
    if (!rule.allowIndefinite) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    *length = LENGTH_INDEFINITE;
    return QUIL_OK;
  }
  if (statusError(value)) return value;
  if (value < rule.minLength || value > rule.maxLength) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  if (length != nullptr) *length = value;
  return QUIL_OK;
}

}  // namespace qv
