// Headers of constructed elements and holes: the tag and length, the content left for the caller.
#include "encodings/asn1_internal.h"

namespace qv {

namespace {

// Reads the tag and length of constructed elements and holes, leaving the stream at the content
// and its length with the caller. The public readers turn their arguments into a tag byte, a
// minimum, a maximum and an indefinite-form flag, and one call to readHeader does the reading.
// Arguments are checked first, so a bad one consumes no data. A bad length-check kind is returned
// plainly, while a bad tag or minimum goes through asn1Fault. Short readers stop at
// MAX_INTLENGTH_SHORT and long ones at MAX_LONG_CONTENT.
struct LengthRule {
  int32_t minLength;
  bool allowIndefinite;
};

// LENGTH_ZERO_ALLOWED, LENGTH_NONZERO, LENGTH_NONZERO_INDEF_ALLOWED; false for another kind.
[[nodiscard]] bool lengthRule(int32_t lengthCheck, LengthRule* rule) noexcept {
  // A minimum of 1 is what turns away an empty element such as 30 00; only LENGTH_ZERO_ALLOWED
  // lets it through. For an unknown kind the rule is left untouched.
  switch (lengthCheck) {
    case LENGTH_ZERO_ALLOWED:
      *rule = {0, false};
      return true;
    case LENGTH_NONZERO:
      *rule = {1, false};
      return true;
    case LENGTH_NONZERO_INDEF_ALLOWED:
      *rule = {1, true};
      return true;
    default:
      return false;
  }
}

[[nodiscard]] int32_t readShortConstructed(Stream* stream, int32_t* length, int32_t tagByte,
                                           int32_t lengthCheck) noexcept {
  // Cleared ahead of the kind check, so that early return also leaves 0 behind.
  if (length != nullptr) *length = 0;
  LengthRule rule{};
  // A bad kind is the caller's slip, returned without touching the stream.
  if (!lengthRule(lengthCheck, &rule)) return QUIL_ERROR_INTERNAL;
  return readHeader(stream, length,
                    {tagByte, false, false, rule.allowIndefinite, rule.minLength, MAX_INTLENGTH_SHORT});
}

[[nodiscard]] int32_t readLongHeader(Stream* stream, int32_t* length, int32_t tagByte) noexcept {
  // No length-check kind here: long elements may be indefinite, and definite ones need at least
  // one content byte.
  return readHeader(stream, length, {tagByte, false, true, true, 1, MAX_LONG_CONTENT});
}

// The tag is a context tag number, not a tag byte, or TAG_DEFAULT for the universal type. The hole
// readers for OCTET and BIT STRINGs use the same test.
[[nodiscard]] bool isValidConstructedTag(int32_t tag) noexcept {
  return tag == TAG_DEFAULT || (tag >= 0 && tag <= MAX_CTAG_VALUE);
}

// Expects a tag that has passed isValidConstructedTag, since makeCtag is given the number as it
// is.
[[nodiscard]] int32_t constructedTagByte(int32_t tag) noexcept {
  return (tag == TAG_DEFAULT) ? BER_SEQUENCE : makeCtag(tag);
}

// The counterpart for string holes: a context number replaces the universal tag but keeps the
// primitive form, because the content is raw bytes.
[[nodiscard]] int32_t primitiveTagByte(int32_t tag, int32_t universalTag) noexcept {
  return (tag == TAG_DEFAULT) ? universalTag : makeCtagPrimitive(tag);
}

}  // namespace

int32_t readSequenceExt(Stream* stream, int32_t* length, int32_t lengthCheck) noexcept {
  return readShortConstructed(stream, length, BER_SEQUENCE, lengthCheck);
}

int32_t readSetExt(Stream* stream, int32_t* length, int32_t lengthCheck) noexcept {
  return readShortConstructed(stream, length, BER_SET, lengthCheck);
}

int32_t readConstructedExt(Stream* stream, int32_t* length, int32_t tag, int32_t lengthCheck) noexcept {
  // This return bypasses the shared reader, so the length is cleared here as well.
  if (!isValidConstructedTag(tag)) {
    if (length != nullptr) *length = 0;
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  return readShortConstructed(stream, length, constructedTagByte(tag), lengthCheck);
}

int32_t readLongSequence(Stream* stream, int32_t* length) noexcept {
  return readLongHeader(stream, length, BER_SEQUENCE);
}

int32_t readLongSet(Stream* stream, int32_t* length) noexcept {
  return readLongHeader(stream, length, BER_SET);
}

int32_t readLongConstructed(Stream* stream, int32_t* length, int32_t tag) noexcept {
  // Tested before constructedTagByte, which does no range check of its own.
  if (!isValidConstructedTag(tag)) {
    if (length != nullptr) *length = 0;
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  return readLongHeader(stream, length, constructedTagByte(tag));
}

int32_t readGenericHoleExt(Stream* stream, int32_t* length, int32_t minLength, int32_t tag,
                           int32_t lengthCheck) noexcept {
  if (length != nullptr) *length = 0;
  LengthRule rule{};
  if (!lengthRule(lengthCheck, &rule)) return QUIL_ERROR_INTERNAL;
  // A minimum of 0 is accepted only with LENGTH_ZERO_ALLOWED, so the two arguments can't
  // contradict each other. The tag is a whole tag byte here, unlike the context number that
  // readConstructedExt takes.
  if (minLength < 0 || minLength > MAX_INTLENGTH_SHORT ||
      (minLength < 1 && lengthCheck != LENGTH_ZERO_ALLOWED) ||
      (tag != TAG_DEFAULT && !isValidTagByte(tag))) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  // The caller's minLength is used and not the rule's: LENGTH_ZERO_ALLOWED with a minimum of 8
  // still refuses 7 bytes. TAG_DEFAULT accepts any tag.
  return readHeader(stream, length,
                    {tag == TAG_DEFAULT ? TAG_ANY : tag, false, false, rule.allowIndefinite,
                     minLength, MAX_INTLENGTH_SHORT});
}

int32_t readLongGenericHoleExt(Stream* stream, int32_t* length, int32_t tag,
                               int32_t lengthCheck) noexcept {
  if (length != nullptr) *length = 0;
  LengthRule rule{};
  if (!lengthRule(lengthCheck, &rule)) return QUIL_ERROR_INTERNAL;
  if (tag != TAG_DEFAULT && !isValidTagByte(tag)) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  // With no minimum among the arguments, the rule's own 0 or 1 applies.
  return readHeader(stream, length,
                    {tag == TAG_DEFAULT ? TAG_ANY : tag, false, true, rule.allowIndefinite,
                     rule.minLength, MAX_LONG_CONTENT});
}

int32_t readGenericObjectHeader(Stream* stream, int32_t* length, int32_t isLong) noexcept {
  if (length != nullptr) *length = 0;
  // Only the two exact words are accepted; another nonzero value is not taken as true.
  if (isLong != TRUE_WORD && isLong != FALSE_WORD) return QUIL_ERROR_INTERNAL;
  const bool longForm = (isLong == TRUE_WORD);
  // The indefinite form is allowed in both sizes, and findObjectLength depends on that to notice
  // LENGTH_INDEFINITE and walk the object instead.
  return readHeader(stream, length,
                    {TAG_ANY, true, longForm, true, 1,
                     longForm ? MAX_LONG_CONTENT : MAX_INTLENGTH_SHORT});
}

int32_t readOctetStringHole(Stream* stream, int32_t* length, int32_t minLength, int32_t tag) noexcept {
  if (length != nullptr) *length = 0;
  // Empty holes can't be asked for: the smallest minimum is 1, and the header read below allows no
  // indefinite form.
  if (minLength < 1 || minLength > MAX_INTLENGTH_SHORT || !isValidConstructedTag(tag)) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  return readHeader(stream, length,
                    {primitiveTagByte(tag, BER_OCTETSTRING), false, false, false, minLength,
                     MAX_INTLENGTH_SHORT});
}

int32_t readBitStringHole(Stream* stream, int32_t* length, int32_t minLength, int32_t tag) noexcept {
  if (length != nullptr) *length = 0;
  if (minLength < 1 || minLength > MAX_INTLENGTH_SHORT || !isValidConstructedTag(tag)) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  // Kept apart from the caller's length, which stays 0 until the unused-bits octet has been read
  // and accepted.
  int32_t contentLength = 0;
  // The minimum grows by one because the encoded length includes the unused-bits octet: asking for
  // 64 bytes needs a content length of at least 65.
  int32_t status = readHeader(stream, &contentLength,
                              {primitiveTagByte(tag, BER_BITSTRING), false, false, false,
                               minLength + 1, MAX_INTLENGTH_SHORT});
  if (statusError(status)) return status;
  // The unused-bits count of a byte-aligned hole (X.690 8.6.2.2).
  status = sgetc(stream);
  if (statusError(status)) return status;
  // On success status holds the octet just read, and a count of unused bits can only be 0 to 7.
  if (status > 7) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  // The octet is already consumed, so a content length of 65 is reported as the 64 bytes still to
  // be read.
  if (length != nullptr) *length = contentLength - 1;
  return QUIL_OK;
}

}  // namespace qv
