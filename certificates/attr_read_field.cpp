// Reading one primitive or raw attribute field into the attribute list.
#include <algorithm>
#include <cstring>

#include "certificates/attr_read_internal.h"
#include "certificates/dn.h"

namespace qv {

namespace {

// Range faults the list reports with argument statuses are faults of the data, and so is a
// field the data gives twice.
int32_t dataStatus(AttributeReadState* state, int32_t status) noexcept {
  // Only this case sets errorType; the other conversions leave whatever the state already holds.
  if (status == QUIL_ERROR_INITED) {
    state->errorType = QUIL_ERRTYPE_ATTR_PRESENT;
    return QUIL_ERROR_BADDATA;
  }
  return isArgError(status) ? QUIL_ERROR_BADDATA : status;
}

// Works out where a field is stored. A row R read inside a GeneralName with parent P goes to field
// P, subfield R; outside one it goes to field R, subfield 0. The target's flags count only when it
// has a parent.
void storeTarget(const AttributeReadState* state, const AttributeInfo* row,
                 const GeneralNameTarget* target, int32_t* fieldId, int32_t* subFieldId,
                 int32_t* flags) noexcept {
  const bool inName = target != nullptr && target->parent != 0;
  *fieldId = inName ? target->parent : rowFieldId(row);
  *subFieldId = inName ? rowFieldId(row) : 0;
  *flags = (state->critical ? ATTRFLAG_CRITICAL : 0) | (inName ? target->flags : 0);
}

// Counts before testing, so a budget of N admits N fields and refuses the next. The callers run it
// before adding to the list, which keeps hostile or broken data from growing the list without
// bound.
int32_t countField(AttributeReadState* state) noexcept {
  state->fieldCount++;
  return (state->fieldCount > state->fieldBudget) ? QUIL_ERROR_BADDATA : QUIL_OK;
}

// The item just added for a field: the last of its instances.
AttributeListItem* findAddedItem(AttrList list, int32_t fieldId, int32_t subFieldId) noexcept {
  AttributeListItem* found = nullptr;
  AttributeListItem* item = list.get();
  for (int32_t count = 0; item != nullptr && count < FAILSAFE_ITERATIONS_LARGE; count++) {
    // The search doesn't stop at the first match, so with repeated instances of a field the latest
    // one wins.
    if (item->fieldId == fieldId && item->subFieldId == subFieldId) found = item;
    item = item->next.get();
  }
  return found;
}

// The common end of the string, OID, raw, time and name readers: it spends one field of the
// budget, maps the row to its IDs, adds the value and then notes the string type. A stringTag of 0
// leaves the item's tag as it is.
int32_t storeString(AttributeReadState* state, const AttributeInfo* row,
                    const GeneralNameTarget* target, const void* data, int32_t length,
                    int32_t extraFlags, int32_t stringTag) noexcept {
  int32_t status = countField(state);
  if (statusError(status)) return status;
  int32_t fieldId = 0, subFieldId = 0, flags = 0, locus = 0, type = 0;
  storeTarget(state, row, target, &fieldId, &subFieldId, &flags);
  status = addAttributeFieldString(state->attributeList, fieldId, subFieldId, data, length,
                                   flags | extraFlags, &locus, &type);
  if (statusError(status)) return dataStatus(state, status);
  // The add call has no parameter for the string type, so the new item is looked up again and
  // marked afterwards.
  if (stringTag != 0) {
    AttributeListItem* item = findAddedItem(*state->attributeList, fieldId, subFieldId);
    if (item != nullptr) item->stringTag = stringTag;
  }
  return QUIL_OK;
}

// An explicitText cut to its bound ends on a character boundary of its string type.
int32_t cutText(const uint8_t* text, int32_t length, int32_t stringTag) noexcept {
  if (length <= ATTR_MAX_EXPLICITTEXT) return length;
  int32_t cut = ATTR_MAX_EXPLICITTEXT;
  // Clearing the low bit keeps whole two-byte characters; an odd bound such as 201 would give 200.
  if (stringTag == BER_STRING_BMP) return cut & ~1;
  // A byte of the form 10xxxxxx continues a character. If a three-byte character starts one byte
  // before the bound, text[cut] is its second byte, so the cut moves back once to the lead byte
  // and the whole character is dropped. Reading text[cut] stays in range because length is greater
  // than the bound here.
  if (stringTag == BER_STRING_UTF8) {
    while (cut > 0 && (text[cut] & 0xC0) == 0x80) cut--;
  }
  return cut;
}

int32_t readStringField(AttributeReadState* state, const AttributeInfo* row, int32_t tag,
                        const GeneralNameTarget* target) noexcept {
  Stream* stream = state->stream;
  int32_t tagByte = 0;
  if (tag != TAG_DEFAULT) {
    // The implicit tag replaces the string's own type on the wire, so no stringTag is kept for
    // such a field.
    tagByte = makeCtagPrimitive(tag);
  } else if (row->fieldType == ATTRFIELD_ANYSTRING) {
    // A row that takes several string types has no fixed tag, so the type actually present is
    // peeked at and must be one of the allowed ones.
    tagByte = peekTag(stream);
    if (statusError(tagByte)) return tagByte;
    if (!isAllowedStringTag(tagByte)) return sSetError(stream, QUIL_ERROR_BADDATA);
  } else {
    tagByte = row->fieldType;
  }
  // An explicitText is cut to its bound rather than refused, so long notices in real
  // certificates still read.
  const bool isExplicitText =
      rowFieldId(row) == QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_EXPLICITTEXT;
  int32_t length = 0;
  int32_t status = readGenericHoleExt(stream, &length, 1, tagByte, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // Must come before the read, as it keeps length within the local buffer. An explicitText gets
  // the wider limit here and is shortened after reading, so the stream still moves past the whole
  // string.
  if (length > (isExplicitText ? ATTR_MAX_VALUE_LENGTH : ATTR_MAX_FIELD_LENGTH)) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  uint8_t buffer[ATTR_MAX_VALUE_LENGTH];
  status = sread(stream, buffer, length);
  if (statusError(status)) return status;
  // Text keeps the type it came in where another type would change what its bytes mean.
  const int32_t stringTag = (row->fieldType == ATTRFIELD_ANYSTRING &&
                             (tagByte == BER_STRING_UTF8 || tagByte == BER_STRING_BMP ||
                              tagByte == BER_STRING_T61))
                                ? tagByte
                                : 0;
  if (isExplicitText) length = cutText(buffer, length, tagByte);
  // Everything but an octet string is marked as decoded text.
  return storeString(state, row, target, buffer, length,
                     (row->fieldType == BER_OCTETSTRING) ? 0 : ATTRFLAG_DECODED, stringTag);
}

// Stores the complete encoding, header included, so an OID looks the same in the list whether or
// not it was tagged in the data.
int32_t readOidField(AttributeReadState* state, const AttributeInfo* row, int32_t tag,
                     const GeneralNameTarget* target) noexcept {
  uint8_t oid[MAX_OID_SIZE];
  int32_t length = 0;
  int32_t status = QUIL_OK;
  if (tag == TAG_DEFAULT) {
    status = readEncodedOID(state->stream, oid, MAX_OID_SIZE, &length, BER_OBJECT_IDENTIFIER);
    if (statusError(status)) return status;
  } else {
    // An implicitly tagged OID is stored under its universal tag.
    status = getStreamObjectLength(state->stream, &length);
    if (statusError(status)) return status;
    // Five bytes are the least accepted: tag, length and three of content. The upper limit
    // protects the local buffer.
    if (length < 5 || length > MAX_OID_SIZE) return sSetError(state->stream, QUIL_ERROR_BADDATA);
    status = sread(state->stream, oid, length);
    if (statusError(status)) return status;
    // The whole object was read raw, so its header is checked by hand. A nine-byte object must
    // have 7 in its length byte, and a first content byte of 0x80 is refused because it would be a
    // padded, non-minimal OID component.
    if (oid[0] != makeCtagPrimitive(tag) || oid[1] != length - 2 || (oid[2] == 0x80)) {
      return sSetError(state->stream, QUIL_ERROR_BADDATA);
    }
    oid[0] = BER_OBJECT_IDENTIFIER;
  }
  return storeString(state, row, target, oid, length, 0, 0);
}

// Stores the object whole, with its tag and length, and does not look at what the tag is.
int32_t readRawField(AttributeReadState* state, const AttributeInfo* row,
                     const GeneralNameTarget* target) noexcept {
  int32_t length = 0;
  int32_t status = getStreamObjectLength(state->stream, &length);
  if (statusError(status)) return status;
  // A raw row may allow more than a string field (an ESSCertIDv2 with its issuer's name): take
  // what the row's range lets the writer produce, so what we write reads back.
  const int32_t maxLength =
      (row->high > ATTR_MAX_FIELD_LENGTH) ? std::min(row->high, ATTR_MAX_RAW_FIELD_LENGTH)
                                          : ATTR_MAX_FIELD_LENGTH;
  // The smallest object is a tag and a zero length, two bytes. The upper limit never exceeds the
  // local buffer's size when a row's range asks for more.
  if (length < 2 || length > maxLength) return sSetError(state->stream, QUIL_ERROR_BADDATA);
  uint8_t buffer[ATTR_MAX_RAW_FIELD_LENGTH];
  status = sread(state->stream, buffer, length);
  if (statusError(status)) return status;
  return storeString(state, row, target, buffer, length, 0, 0);
}

int32_t readDnField(AttributeReadState* state, const AttributeInfo* row,
                    const GeneralNameTarget* target) noexcept {
  DnList dnList{CHECKED_NULL};
  int32_t status = readDN(state->stream, &dnList);
  if (statusError(status)) {
    // readDN may fail after part of the name has been built, so whatever the list holds is
    // released.
    deleteDN(&dnList);
    return status;
  }
  if (dnList.get() == nullptr) return QUIL_OK;  // an empty name stores nothing
  // The value passed is the DnList head itself, not the encoded name. Once stored, the name
  // belongs to the list item, and only a failed store leaves it to be deleted here.
  status = storeString(state, row, target, &dnList, sizeof(DnList), 0, 0);
  if (statusError(status)) deleteDN(&dnList);
  return status;
}

}  // namespace

// With existingOK a field that is already in the list counts as success; otherwise it becomes bad
// data through dataStatus. The attempt uses up budget either way.
int32_t storeAttributeValue(AttributeReadState* state, const AttributeInfo* row,
                            const GeneralNameTarget* target, int32_t value,
                            bool existingOK) noexcept {
  int32_t status = countField(state);
  if (statusError(status)) return status;
  int32_t fieldId = 0, subFieldId = 0, flags = 0, locus = 0, type = 0;
  storeTarget(state, row, target, &fieldId, &subFieldId, &flags);
  status = addAttributeField(state->attributeList, fieldId, subFieldId, value, flags, &locus,
                             &type);
  if (status == QUIL_ERROR_INITED && existingOK) return QUIL_OK;
  return statusError(status) ? dataStatus(state, status) : QUIL_OK;
}

// Gives the tag byte a row's data should begin with, or a marker where no single byte fits:
// TAG_ANYSTRING for a choice of string types, and 0 for untagged names and raw values, which
// tagMatchesRow sorts out.
int32_t expectedTagByte(const AttributeInfo* row) noexcept {
  if (row->tag >= 0 && row->tag <= MAX_CTAG_VALUE) {
    // Constructs, names and explicitly tagged rows wrap further encoded objects, so their context
    // tag has the constructed bit. For tag 1 that is 0xA1, against 0x81 for a primitive value.
    const bool constructed = rowIsConstruct(row) || row->fieldType == ATTRFIELD_DN ||
                             rowHas(row, ENCODING_EXPLICITTAG);
    return constructed ? makeCtag(row->tag) : makeCtagPrimitive(row->tag);
  }
  switch (row->fieldType) {
    case ATTRFIELD_ANYSTRING:
      return TAG_ANYSTRING;
    case ATTRFIELD_DN:
    case ATTRFIELD_RAWANY:
      return 0;
    default:
      return universalTagOf(row->fieldType);
  }
}

bool tagMatchesRow(const AttributeInfo* row, int32_t tagByte) noexcept {
  const int32_t expected = expectedTagByte(row);
  if (expected == TAG_ANYSTRING) return isAllowedStringTag(tagByte);
  // A raw value matches whatever comes next, while an untagged name has to start with a SEQUENCE.
  if (expected == 0) return row->fieldType != ATTRFIELD_DN || tagByte == BER_SEQUENCE;
  return expected == tagByte;
}

// Picks the reader by the row's type. Booleans, integers, enumerations, bit strings and NULL end
// up as an int32_t through storeAttributeValue; the rest are stored as bytes or as a name through
// storeString.
int32_t readAttributeField(AttributeReadState* state, const AttributeInfo* row, int32_t tag,
                           const GeneralNameTarget* target) noexcept {
  Stream* stream = state->stream;
  int32_t value = 0;
  int32_t status = QUIL_OK;
  switch (row->fieldType) {
    case BER_BOOLEAN:
      status = readBooleanTag(stream, &value, tag);
      if (statusError(status)) return status;
      // The reader's TRUE_WORD is turned into a plain 1, so the list holds 0 or 1 rather than the
      // internal form.
      return storeAttributeValue(state, row, target, (value == TRUE_WORD) ? 1 : 0, false);
    case BER_INTEGER:
      status = readShortIntegerTag(stream, &value, tag);
      if (statusError(status)) return status;
      return storeAttributeValue(state, row, target, value, false);
    case BER_ENUMERATED:
      status = readEnumeratedTag(stream, &value, tag);
      if (statusError(status)) return status;
      return storeAttributeValue(state, row, target, value, false);
    case BER_BITSTRING:
      status = readNamedBits(stream, &value, tag);
      if (statusError(status)) return status;
      return storeAttributeValue(state, row, target, value, false);
    case BER_NULL:
      status = readNullTag(stream, tag);
      if (statusError(status)) return status;
      // A NULL has no content, so a fixed placeholder value is stored to record that the field was
      // there.
      return storeAttributeValue(state, row, target, QUIL_UNUSED, false);
    case BER_OCTETSTRING:
    case BER_STRING_UTF8:
    case BER_STRING_NUMERIC:
    case BER_STRING_PRINTABLE:
    case BER_STRING_T61:
    case BER_STRING_IA5:
    case BER_STRING_ISO646:
    case BER_STRING_BMP:
    case ATTRFIELD_ANYSTRING:
      return readStringField(state, row, tag, target);
    case BER_TIME_UTC:
    case BER_TIME_GENERALIZED: {
      int64_t timeValue = 0;
      status = (row->fieldType == BER_TIME_UTC) ? readUTCTimeTag(stream, &timeValue, tag)
                                                : readGeneralizedTimeTag(stream, &timeValue, tag);
      if (statusError(status)) return status;
      // The decoded time is stored as the bytes of the int64_t, and getAttributeDataTime accepts
      // only a value of that size.
      return storeString(state, row, target, &timeValue, sizeof(timeValue), 0, 0);
    }
    case BER_OBJECT_IDENTIFIER:
      return readOidField(state, row, tag, target);
    case ATTRFIELD_RAWANY:
    case ATTRFIELD_RAWBITS:
    case ATTRFIELD_RAWSEQ:
      return readRawField(state, row, target);
    case ATTRFIELD_DN:
      return readDnField(state, row, target);
    default:
      // An unlisted type is a fault in the table row, not in the data, so it isn't reported as bad
      // data.
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
