// Encoding one attribute field or one recorded construct, and their sizes.
#include <cstring>

#include "certificates/attr_write_internal.h"
#include "certificates/dn.h"

namespace qv {

namespace {

// Turns one list entry or one recorded construct into DER, and computes the size each will take.
// The definition row's type and coding flags choose both the size rule and the writer, so
// innerFieldSize and writeAttributeField must agree for each type. Sizes are worked out beforehand
// and stored with the entries; the record writer then emits wrapper headers followed by fields.
// Explicit tags add a header around the field, whereas implicit ones replace its first byte.
bool isContextTagged(const AttributeInfo* row) noexcept {
  return row->tag >= 0 && row->tag <= MAX_CTAG_VALUE;
}
// A DN is excluded because an X.501 Name is a CHOICE, and ASN.1 does not allow a CHOICE to be
// tagged implicitly.
bool isImplicitlyTagged(const AttributeInfo* row) noexcept {
  return isContextTagged(row) && !rowHas(row, ENCODING_EXPLICITTAG) &&
         row->fieldType != ATTRFIELD_DN;
}

// Counts tag, length and content. The limits fall at the sign bit: 127 fits one content byte and
// takes 3 in total, while 128 needs a leading zero byte and takes 4.
int32_t integerSize(int32_t value) noexcept {
  if (value < 0x80) return 3;
  if (value < 0x8000) return 4;
  if (value < 0x800000) return 5;
  return 6;
}

// The tag a text value goes out under: the one it was read with, else the classifier's.
int32_t chooseStringTag(const AttributeListItem* entry, int32_t* length) noexcept {
  *length = entry->valueLength;
  const int32_t stored = getItemStringTag(entry);
  if (stored != 0) return stored;
  int32_t stringType = 0, asn1Tag = 0, asn1Length = 0;
  // Text without the decoded flag is classified as local text.
  const bool localText = (entry->flags.value & ATTRFLAG_DECODED) == 0;
  const int32_t status = getAsn1StringInfo(entry->value, entry->valueLength, &stringType,
                                           &asn1Tag, &asn1Length, localText);
  if (statusError(status)) return status;
  // The stored bytes are written as they are, so the type must not change their length.
  if (asn1Length != entry->valueLength) return QUIL_ERROR_BADDATA;
  return asn1Tag;
}

// The field without an explicit tag.
int32_t innerFieldSize(const AttributeListItem* entry, const AttributeInfo* row) noexcept {
  switch (row->fieldType) {
    case BER_BOOLEAN:
      return 3;
    case BER_INTEGER:
      return integerSize(entry->intValue);
    case BER_BITSTRING:
      return sizeofNamedBits(entry->intValue);
    case BER_NULL:
      return 2;
    case BER_ENUMERATED:
      return (entry->intValue < 0x80) ? 3 : 4;
    case BER_TIME_UTC:
      // Two header bytes plus the 13 characters of YYMMDDHHMMSSZ; the generalized form has a
      // four-digit year and so takes 17.
      return 15;
    case BER_TIME_GENERALIZED:
      return 17;
    case BER_OBJECT_IDENTIFIER:
    case ATTRFIELD_RAWANY:
    case ATTRFIELD_RAWBITS:
    case ATTRFIELD_RAWSEQ:
      // The stored value already includes its own tag and length. Implicit tagging swaps the tag
      // byte for another single byte, so the size holds either way.
      return entry->valueLength;
    case ATTRFIELD_KEYOID: {
      const AttributeInfo* fixed = getFixedParameters(row);
      // Fixed parameters in the following row belong to this field and are counted here, as
      // writeAttributeField writes them straight after the OID.
      return oidLength(row->oid) + ((fixed != nullptr) ? fixed->defaultValue : 0);
    }
    case ATTRFIELD_DN:
      return sizeofDN(&entry->dnValue);
    case BER_OCTETSTRING:
    case BER_STRING_UTF8:
    case BER_STRING_NUMERIC:
    case BER_STRING_PRINTABLE:
    case BER_STRING_T61:
    case BER_STRING_IA5:
    case BER_STRING_ISO646:
    case BER_STRING_BMP:
    case ATTRFIELD_ANYSTRING:
      return sizeofObject(entry->valueLength);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t writeStringField(Stream* stream, const AttributeListItem* entry,
                         const AttributeInfo* row, int32_t tagByte) noexcept {
  int32_t length = entry->valueLength;
  // A tagByte of 0 means no implicit tag: an any-string field then takes its stored or classified
  // tag, and other types use the field type itself as the tag.
  if (tagByte == 0) {
    if (row->fieldType == ATTRFIELD_ANYSTRING) {
      tagByte = chooseStringTag(entry, &length);
      if (statusError(tagByte)) return sSetError(stream, tagByte);
    } else {
      tagByte = row->fieldType;
    }
  }
  if (row->fieldType == BER_OCTETSTRING) {
    return writeOctetString(stream, static_cast<const uint8_t*>(entry->value), length,
                            isImplicitlyTagged(row) ? row->tag : TAG_DEFAULT);
  }
  return writeCharacterString(stream, entry->value, length, tagByte);
}

// A stored encoding, its first byte the context tag when the row is implicitly tagged.
int32_t writeStoredEncoding(Stream* stream, const AttributeListItem* entry,
                            const AttributeInfo* row) noexcept {
  const auto* data = static_cast<const uint8_t*>(entry->value);
  if (data == nullptr || entry->valueLength < 2) return sSetError(stream, QUIL_ERROR_INTERNAL);
  if (!isImplicitlyTagged(row)) return swrite(stream, data, entry->valueLength);
  // The constructed bit of the original tag must survive retagging: a SEQUENCE (0x30) under [1]
  // becomes 0xA1, while an OID (0x06) under [8] becomes 0x88.
  const int32_t tagByte = (data[0] & BER_CONSTRUCTED) ? makeCtag(row->tag)
                                                      : makeCtagPrimitive(row->tag);
  const int32_t status = sputc(stream, tagByte);
  return statusError(status) ? status : swrite(stream, data + 1, entry->valueLength - 1);
}

int32_t writeTime(Stream* stream, const AttributeListItem* entry, const AttributeInfo* row,
                  int32_t tag) noexcept {
  int64_t timeValue = 0;
  // Times are held as an 8-byte integer in the value buffer; the exact length test guards the
  // copy, and memcpy avoids assuming alignment.
  if (entry->value == nullptr || entry->valueLength != sizeof(timeValue)) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  std::memcpy(&timeValue, entry->value, sizeof(timeValue));
  return (row->fieldType == BER_TIME_UTC) ? writeUTCTime(stream, timeValue, tag)
                                          : writeGeneralizedTime(stream, timeValue, tag);
}

}  // namespace

// Finds the row of preset parameter bytes that directly follows a key OID row, or returns nullptr.
// The OID row must be marked fixed, close no levels and not be the last of its attribute, because
// otherwise the next row belongs to something else. The next row must in turn have no OID and a
// byte count from 1 to MAX_OID_SIZE.
const AttributeInfo* getFixedParameters(const AttributeInfo* keyRow) noexcept {
  if (keyRow->fieldType != ATTRFIELD_KEYOID || !rowHas(keyRow, ENCODING_FIXED) ||
      rowClosedLevels(keyRow) != 0 || (keyRow->typeFlags & TYPEINFO_LAST) != 0) {
    return nullptr;
  }
  const AttributeInfo* next = keyRow + 1;
  const bool fixed = rowHas(next, ENCODING_FIXED) && next->oid == nullptr &&
                     next->extra != nullptr && next->defaultValue > 0 &&
                     next->defaultValue <= MAX_OID_SIZE;
  return fixed ? next : nullptr;
}

int32_t calculateFieldSize(const AttributeListItem* entry) noexcept {
  const AttributeInfo* row = entry->encodingInfo;
  if (row == nullptr || row->fieldType < ATTRFIELD_ANYSTRING || row->fieldType > 190) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t size = innerFieldSize(entry, row);
  // A size of 0 counts as an internal error, since an encoded field has at least a tag and a
  // length.
  if (statusError(size) || size <= 0) return (size <= 0) ? QUIL_ERROR_INTERNAL : size;
  return rowHas(row, ENCODING_EXPLICITTAG) ? sizeofObject(size) : size;
}

// For a standalone field: entries with wrappers are refused because this size would leave out the
// enclosing constructs.
int32_t sizeofAttributeField(const AttributeListItem* item) noexcept {
  if (item == nullptr || item->encodingInfo == nullptr || item->wrapperCount != 0 ||
      item->encodingInfo->fieldType == ATTRFIELD_OIDCHOICE) {
    return QUIL_ERROR_INTERNAL;
  }
  return calculateFieldSize(item);
}

// OID and fixed-byte rows stand in front of their content without enclosing it, so their length is
// simply added; a construct adds a header. With 10 content bytes, a 5-byte OID row gives 15 and a
// SEQUENCE gives 12.
int32_t wrapperTotalSize(const AttributeInfo* row, int32_t contentSize) noexcept {
  if (row->fieldType == ATTRFIELD_KEYOID) return oidLength(row->oid) + contentSize;
  if (rowHas(row, ENCODING_FIXED) && !rowIsConstruct(row)) return row->defaultValue + contentSize;
  return sizeofObject(contentSize);
}

// The first entry's outermost wrapper spans the whole value, later entries included. Without
// wrappers the recorded field size is used, and a result of 0 makes getRecord fail.
int32_t getAttributeValueSize(const AttributeListItem* first) noexcept {
  if (first->wrapperCount > 0) {
    return wrapperTotalSize(first->wrapperInfo[0], first->wrapperSizes[0]);
  }
  return (first->encodingInfo != nullptr) ? first->encodedSize : 0;
}

// Writes just the opening bytes of a construct; the caller must follow them with exactly
// contentSize bytes.
int32_t writeAttributeWrapper(Stream* stream, const AttributeInfo* row,
                              int32_t contentSize) noexcept {
  if (row == nullptr || contentSize < 0 || contentSize > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  if (row->fieldType == ATTRFIELD_KEYOID) return swrite(stream, row->oid, oidLength(row->oid));
  if (row->fieldType == ATTRFIELD_OIDCHOICE) return QUIL_OK;
  if (rowIsConstruct(row)) {
    // A context tag replaces the SEQUENCE or SET tag, so a SEQUENCE row tagged [5] opens with
    // 0xA5.
    if (isContextTagged(row)) return writeConstructed(stream, contentSize, row->tag);
    return (row->fieldType == BER_SET) ? writeSet(stream, contentSize)
                                       : writeSequence(stream, contentSize);
  }
  if (rowHas(row, ENCODING_FIXED) && row->extra != nullptr && row->defaultValue > 0) {
    return swrite(stream, row->extra, row->defaultValue);
  }
  return sSetError(stream, QUIL_ERROR_INTERNAL);
}

int32_t writeAttributeField(Stream* stream, const AttributeListItem* entry) noexcept {
  const AttributeInfo* row = entry->encodingInfo;
  if (row == nullptr) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int32_t status = QUIL_OK;
  // The outer header needs the inner size before any content is written. The field then goes out
  // under its own tag, because isImplicitlyTagged is false for explicitly tagged rows.
  if (rowHas(row, ENCODING_EXPLICITTAG)) {
    const int32_t inner = innerFieldSize(entry, row);
    if (statusError(inner)) return sSetError(stream, inner);
    status = writeConstructed(stream, inner, row->tag);
    if (statusError(status)) return status;
  }
  const int32_t tag = isImplicitlyTagged(row) ? row->tag : TAG_DEFAULT;
  switch (row->fieldType) {
    case BER_BOOLEAN:
      return writeBoolean(stream, (entry->intValue != 0) ? TRUE_WORD : FALSE_WORD, tag);
    case BER_INTEGER:
      return writeShortInteger(stream, entry->intValue, tag);
    case BER_BITSTRING:
      return writeBitString(stream, entry->intValue, tag);
    case BER_ENUMERATED:
      if (entry->intValue < 0 || entry->intValue > MAX_INTLENGTH) {
        return sSetError(stream, QUIL_ERROR_INTERNAL);
      }
      return writeEnumerated(stream, entry->intValue, tag);
    case BER_NULL:
      return writeNull(stream, tag);
    case BER_TIME_UTC:
    case BER_TIME_GENERALIZED:
      return writeTime(stream, entry, row, tag);
    case BER_OBJECT_IDENTIFIER:
    case ATTRFIELD_RAWANY:
    case ATTRFIELD_RAWBITS:
    case ATTRFIELD_RAWSEQ:
      return writeStoredEncoding(stream, entry, row);
    case ATTRFIELD_KEYOID: {
      status = swrite(stream, row->oid, oidLength(row->oid));
      const AttributeInfo* fixed = getFixedParameters(row);
      // Most of the work ends here for an OID without fixed parameters; a failed write returns the
      // same way, before the parameters are attempted.
      if (statusError(status) || fixed == nullptr) return status;
      return swrite(stream, fixed->extra, fixed->defaultValue);
    }
    case ATTRFIELD_DN:
      return writeDN(stream, &entry->dnValue, -1);
    case BER_OCTETSTRING:
    case BER_STRING_UTF8:
    case BER_STRING_NUMERIC:
    case BER_STRING_PRINTABLE:
    case BER_STRING_T61:
    case BER_STRING_IA5:
    case BER_STRING_ISO646:
    case BER_STRING_BMP:
    case ATTRFIELD_ANYSTRING:
      // Character strings take a complete tag byte where the other writers take a tag number, and
      // 0 leaves the choice to writeStringField.
      return writeStringField(stream, entry, row,
                              isImplicitlyTagged(row) ? makeCtagPrimitive(row->tag) : 0);
    default:
      return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
}

}  // namespace qv
