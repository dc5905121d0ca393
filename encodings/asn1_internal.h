// Private to the ASN.1 files: tag and length reading shared by the readers and the checker.
#pragma once

#include <cstdint>

#include "encodings/asn1.h"

namespace qv {

// How a length is read.
enum class LengthKind : int32_t {
  Short,           // at most 16383; 16384..65535 is QUIL_ERROR_OVERFLOW
  ShortIndefinite, // as Short, 0x80 reads as LENGTH_INDEFINITE
  LongIndefinite,  // at most 0x7FEFFFFE, 0x80 reads as LENGTH_INDEFINITE
};

// Latches a data fault (or a bad argument) in the stream and returns what is latched.
inline int32_t asn1Fault(Stream* stream, int32_t status) noexcept { return sSetError(stream, status); }

[[nodiscard]] bool isValidTagByte(int32_t tag) noexcept;
[[nodiscard]] bool isAnySetTag(int32_t tag, bool allowInteger) noexcept;

// The length octets: a length >= 0, LENGTH_INDEFINITE, or a latched error.
[[nodiscard]] int32_t readLengthValue(Stream* stream, LengthKind kind) noexcept;

// The tag argument of a primitive reader: reads and checks the tag unless TAG_NONE. universalTag
// is the byte for TAG_DEFAULT; a context number gives 0x80 | n. Latched BADDATA for another tag,
// latched INTERNAL for a bad argument.
[[nodiscard]] int32_t readPrimitiveTag(Stream* stream, int32_t tag, int32_t universalTag) noexcept;
// Validates a tag argument (TAG_DEFAULT, TAG_NONE where allowed, 0..30).
[[nodiscard]] bool isValidTagArgument(int32_t tag, bool allowNone) noexcept;

// The common header rule: the tag (an exact byte, or TAG_ANY for the any set), then the length of
// the kind; definite content below minLength or above maxLength is latched BADDATA. A null length
// pointer accepts an indefinite length.
struct HeaderRule {
  int32_t tag;           // exact tag byte, TAG_ANY, or TAG_NONE
  bool allowInteger;     // TAG_ANY: INTEGER joins the any set
  bool isLong;           // long length (up to 0x7FEFFFFE) instead of short (up to 16383)
  bool allowIndefinite;
  int32_t minLength;
  int32_t maxLength;
};
[[nodiscard]] int32_t readHeader(Stream* stream, int32_t* length, const HeaderRule& rule) noexcept;

// Skips length bytes (nothing for 0).
[[nodiscard]] int32_t skipContent(Stream* stream, int32_t length) noexcept;

// The INTEGER header rule: tag, short length, up to 7 leading zeros skipped (8 refused). Returns
// the remaining content length.
[[nodiscard]] int32_t readIntegerHeader(Stream* stream, int32_t tag) noexcept;

// Clears the first min(size, 16) bytes of an output buffer.
void clearOutput(void* buffer, int32_t size) noexcept;

// UTC calendar arithmetic without the local time zone.
[[nodiscard]] int64_t daysFromCivil(int64_t year, int32_t month, int32_t day) noexcept;
void civilFromDays(int64_t days, int64_t* year, int32_t* month, int32_t* day) noexcept;

}  // namespace qv
