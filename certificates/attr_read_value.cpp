// Decoding one attribute value by walking its definition rows: constructs, repeated lists, keyed
// lists, OID lists and choices, GeneralNames and defaults.
#include <cstring>

#include "certificates/attr_read_internal.h"

namespace qv {

namespace {

// Walks an attribute's definition rows in step with its encoded bytes and stores each value found
// through the field readers. readAttribute sets up one AttributeReadState and hands the top rows
// to readRows, which picks a reader by row type; constructs, keyed items and GeneralNames call
// back into readRows with a narrower row range, so the recursion follows the nesting of the data.
// The stream position is the shared cursor, and dataEnd is the limit each level has to respect.
// The state also carries the step count and the first failing row across all levels.
int32_t readRows(AttributeReadState* state, const RowRange* range, int32_t begin, int32_t end,
                 int32_t dataEnd, const GeneralNameTarget* target, int32_t depth) noexcept;

// A row without an OID never matches. The lengths are compared first, which keeps memcmp within
// both encodings.
bool oidEquals(const uint8_t* rowOid, const uint8_t* oid, int32_t length) noexcept {
  return rowOid != nullptr && oidLength(rowOid) == length && std::memcmp(rowOid, oid, length) == 0;
}

// The first call wins. The row nearest the fault reports before its callers do as the recursion
// unwinds, so passing a status through failAt again keeps the inner row. The status comes back
// unchanged.
int32_t failAt(AttributeReadState* state, const AttributeInfo* row, int32_t status) noexcept {
  if (state->errorLocus == 0) state->errorLocus = rowLocus(row);
  return status;
}

// Moves forward only. A position already passed means that something inside read beyond its item,
// which is an error of the data.
int32_t skipTo(Stream* stream, int32_t position) noexcept {
  const int32_t here = stell(stream);
  if (here > position) return sSetError(stream, QUIL_ERROR_BADDATA);
  return (here == position) ? QUIL_OK : sSkip(stream, position - here, MAX_INTLENGTH_SHORT);
}

// One GeneralName: the first alternative of the sub-table whose tag is next. QUIL_ERROR_NOTFOUND
// when none is.
int32_t readGeneralName(AttributeReadState* state, const AttributeInfo* nameRow, int32_t dataEnd,
                        int32_t depth) noexcept {
  // The sub-table belongs to this program, so failing to find its rows is an internal error and
  // not bad data.
  RowRange names{};
  if (statusError(getAttributeRows(getSubTable(nameRow), &names))) return QUIL_ERROR_INTERNAL;
  // Fields read below are filed under the GeneralName's own number, and marked multivalued when
  // its row may repeat.
  const GeneralNameTarget target{rowFieldId(nameRow),
                                 rowHas(nameRow, ENCODING_MULTIPLE) ? ATTRFLAG_MULTIVALUED : 0};
  const int32_t tagByte = peekTag(state->stream);
  if (statusError(tagByte)) return tagByte;
  // Stepping by construct end visits the top-level alternatives alone; a tag inside an
  // alternative's nested rows can't be taken for the alternative itself.
  for (int32_t index = 0; index < names.end; index = getConstructEnd(&names, index)) {
    if (!tagMatchesRow(&names.rows[index], tagByte)) continue;
    return readRows(state, &names, index, getConstructEnd(&names, index), dataEnd, &target,
                    depth + 1);
  }
  return QUIL_ERROR_NOTFOUND;
}

// A run of ATTRFIELD_KEYOID rows (with a catch-all after them): every OID that follows.
int32_t readIdentifierFields(AttributeReadState* state, const RowRange* range, int32_t begin,
                             int32_t end, int32_t dataEnd, const GeneralNameTarget* target,
                             int32_t* next) noexcept {
  // The run is measured before any reading, so *next is valid on failure too and readRows resumes
  // behind the whole run, not at its second row.
  int32_t last = begin;
  bool catchAll = false;
  while (last < end && range->rows[last].fieldType == ATTRFIELD_KEYOID) last++;
  if (last < end && rowIsCatchAll(&range->rows[last])) {
    catchAll = true;
    last++;
  }
  *next = last;
  Stream* stream = state->stream;
  int32_t count = 0;
  while (stell(stream) < dataEnd && peekTag(stream) == BER_OBJECT_IDENTIFIER) {
    // Caps the number of OIDs in one list; MAX_OID_SIZE serves here as a count, and as a buffer
    // size just below.
    if (++count > MAX_OID_SIZE) return failAt(state, &range->rows[begin], QUIL_ERROR_BADDATA);
    uint8_t oid[MAX_OID_SIZE];
    int32_t length = 0;
    int32_t status = readEncodedOID(stream, oid, MAX_OID_SIZE, &length, BER_OBJECT_IDENTIFIER);
    if (statusError(status)) return failAt(state, &range->rows[begin], status);
    int32_t match = -1;
    for (int32_t index = begin; index < last && match < 0; index++) {
      if (oidEquals(range->rows[index].oid, oid, length)) match = index;
    }
    if (match < 0) {
      if (!catchAll) return failAt(state, &range->rows[begin], QUIL_ERROR_BADDATA);
      continue;  // an OID the table doesn't know is dropped
    }
    // The value only marks presence. With existingOK set, an OID that occurs twice in the list
    // isn't passed on as a forbidden duplicate.
    status = storeAttributeValue(state, &range->rows[match], target, QUIL_UNUSED, true);
    if (statusError(status)) return failAt(state, &range->rows[match], status);
  }
  // A list without a single OID is an error, even when a catch-all row would have accepted unknown
  // ones.
  return (count > 0) ? QUIL_OK : failAt(state, &range->rows[begin], QUIL_ERROR_BADDATA);
}

// An OID that picks one row of the choice's sub-table; the attribute's value is that row's number.
int32_t readOidChoice(AttributeReadState* state, const AttributeInfo* row,
                      int32_t dataEnd) noexcept {
  RowRange choices{};
  if (statusError(getAttributeRows(getSubTable(row), &choices))) return QUIL_ERROR_INTERNAL;
  uint8_t oid[MAX_OID_SIZE];
  int32_t length = 0;
  int32_t status =
      readEncodedOID(state->stream, oid, MAX_OID_SIZE, &length, BER_OBJECT_IDENTIFIER);
  if (statusError(status)) return status;
  // The first row with this OID decides, and its field number becomes the value stored under the
  // outer row.
  for (int32_t index = 0; index < choices.end; index++) {
    if (!oidEquals(choices.rows[index].oid, oid, length)) continue;
    // The choice holds one value. A second OID straight after the first is reported as already
    // present, in place of the general value error that readAttribute would otherwise fill in.
    if (stell(state->stream) < dataEnd && peekTag(state->stream) == BER_OBJECT_IDENTIFIER) {
      state->errorType = QUIL_ERRTYPE_ATTR_PRESENT;
      return QUIL_ERROR_BADDATA;
    }
    return storeAttributeValue(state, row, nullptr, choices.rows[index].fieldId, false);
  }
  return QUIL_ERROR_BADDATA;
}

// One SEQUENCE { OID, value } of a keyed list.
int32_t readKeyedItem(AttributeReadState* state, const RowRange* range, int32_t begin,
                      int32_t end, int32_t dataEnd, int32_t depth) noexcept {
  Stream* stream = state->stream;
  int32_t length = 0;
  // The item's SEQUENCE header is read here and not by readConstruct, because the row that
  // describes the item isn't known until its OID has been read.
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t itemEnd = stell(stream) + length;
  // An item can't claim bytes beyond the list that holds it.
  if (itemEnd > dataEnd) return sSetError(stream, QUIL_ERROR_BADDATA);
  uint8_t oid[MAX_OID_SIZE];
  int32_t oidSize = 0;
  status = readEncodedOID(stream, oid, MAX_OID_SIZE, &oidSize, BER_OBJECT_IDENTIFIER);
  if (statusError(status)) return status;
  bool catchAll = false;
  // Goes from item to item. In a keyed item the row at index is the SEQUENCE, index + 1 holds its
  // key OID and index + 2 starts the parameters, so a match at index 4 compares row 5 and reads
  // parameters from row 6.
  for (int32_t index = begin; index < end; index = getConstructEnd(range, index)) {
    const AttributeInfo* row = &range->rows[index];
    if (rowIsCatchAll(row)) catchAll = true;
    if (!rowHas(row, ENCODING_KEYED) || index + 1 >= end) continue;
    const AttributeInfo* keyRow = &range->rows[index + 1];
    if (rowIsCatchAll(keyRow)) catchAll = true;  // a keyed item that takes any key
    if (!oidEquals(keyRow->oid, oid, oidSize)) continue;
    if (rowHas(keyRow, ENCODING_FIXED)) {
      // A pure flag: whatever parameters follow are fixed by the row.
      status = storeAttributeValue(state, keyRow, nullptr, QUIL_UNUSED, true);
      if (statusError(status)) return failAt(state, keyRow, status);
      return skipTo(stream, itemEnd);
    }
    // Parameters are limited to itemEnd, and the check after it refuses bytes that no row took, so
    // the next item starts exactly at its own header.
    status = readRows(state, range, index + 2, getConstructEnd(range, index), itemEnd, nullptr,
                      depth + 1);
    if (statusError(status)) return status;
    return (stell(stream) == itemEnd) ? QUIL_OK : failAt(state, keyRow, QUIL_ERROR_BADDATA);
  }
  // Reached when no key matched. With a catch-all the unknown item is stepped over whole; without
  // one the list is refused.
  if (!catchAll) return failAt(state, &range->rows[begin], QUIL_ERROR_BADDATA);
  return skipTo(stream, itemEnd);
}

int32_t readConstruct(AttributeReadState* state, const RowRange* range, int32_t index,
                      int32_t dataEnd, const GeneralNameTarget* target, int32_t depth) noexcept {
  Stream* stream = state->stream;
  const AttributeInfo* row = &range->rows[index];
  const int32_t childEnd = getConstructEnd(range, index);
  int32_t length = 0;
  int32_t status = readGenericHoleExt(stream, &length, 0, expectedTagByte(row),
                                      LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return failAt(state, row, status);
  // An empty construct is accepted only where its row allows it. The children are then walked with
  // a limit equal to the current position, so they see no data left; no child construct can be
  // present, and the depth needn't rise.
  if (length == 0) {
    if (!rowHas(row, ENCODING_MAYBEEMPTY)) return failAt(state, row, QUIL_ERROR_BADDATA);
    // Nothing inside, but defaults of the fields it would hold are stored.
    return readRows(state, range, index + 1, childEnd, stell(stream), target, depth);
  }
  const int32_t constructEnd = stell(stream) + length;
  // The shortest content accepted is 3 bytes, the size of a BOOLEAN such as 01 01 FF. The end must
  // lie within the parent, and the depth limit stops crafted nesting from exhausting the stack.
  if (length <= 2 || constructEnd > dataEnd || depth + 1 > ATTR_MAX_READ_DEPTH) {
    return failAt(state, row, sSetError(stream, QUIL_ERROR_BADDATA));
  }
  if (!rowHas(row, ENCODING_REPEATED)) {
    status = readRows(state, range, index + 1, childEnd, constructEnd, target, depth + 1);
    if (statusError(status)) return status;
    return (stell(stream) == constructEnd) ? QUIL_OK : failAt(state, row, QUIL_ERROR_BADDATA);
  }
  // The first child row decides for the whole list whether its items are looked up by OID or read
  // in row order.
  const bool keyed = index + 1 < childEnd && rowHas(&range->rows[index + 1], ENCODING_KEYED);
  // Each pass reads one item against the same child rows, so the list's length comes from the
  // data, not from the table.
  for (int32_t pass = 0; stell(stream) < constructEnd; pass++) {
    if (pass >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
    const int32_t before = stell(stream);
    status = keyed ? readKeyedItem(state, range, index + 1, childEnd, constructEnd, depth + 1)
                   : readRows(state, range, index + 1, childEnd, constructEnd, target, depth + 1);
    if (statusError(status)) return failAt(state, row, status);
    // Each pass takes at least one item, so an unknown item can't stall the list.
    if (stell(stream) == before) return failAt(state, row, QUIL_ERROR_BADDATA);
  }
  // The loop also ends when a pass has read beyond the construct, so the exact end is checked once
  // more.
  return (stell(stream) == constructEnd) ? QUIL_OK : failAt(state, row, QUIL_ERROR_BADDATA);
}

int32_t readLeaf(AttributeReadState* state, const AttributeInfo* row,
                 const GeneralNameTarget* target) noexcept {
  if (!rowHas(row, ENCODING_EXPLICITTAG)) {
    // A row's context tag replaces the field's usual one. Raw and DN fields are excluded and read
    // with TAG_DEFAULT even if their row has a tag.
    const bool tagged = row->tag >= 0 && row->tag <= MAX_CTAG_VALUE &&
                        row->fieldType != ATTRFIELD_RAWANY && row->fieldType != ATTRFIELD_DN;
    return readAttributeField(state, row, tagged ? row->tag : TAG_DEFAULT, target);
  }
  int32_t length = 0;
  // An explicit tag wraps the field: the outer header is consumed first, and the field inside then
  // keeps its ordinary tag.
  const int32_t status = readConstructedExt(state->stream, &length, row->tag, LENGTH_NONZERO);
  if (statusError(status)) return status;
  return readAttributeField(state, row, TAG_DEFAULT, target);
}

int32_t readRows(AttributeReadState* state, const RowRange* range, int32_t begin, int32_t end,
                 int32_t dataEnd, const GeneralNameTarget* target, int32_t depth) noexcept {
  Stream* stream = state->stream;
  int32_t next = begin;
  for (int32_t index = begin; index < end; index = next) {
    // The count is kept in the state, so it bounds the work of the whole attribute, repeated lists
    // and recursion included, and not just this call.
    if (++state->steps > FAILSAFE_ITERATIONS_LARGE) return QUIL_ERROR_INTERNAL;
    const AttributeInfo* row = &range->rows[index];
    // By default the next row is the one after the whole construct; child rows are visited only
    // through readConstruct or its helpers.
    next = getConstructEnd(range, index);
    int32_t status = QUIL_OK;
    const bool dataLeft = stell(stream) < dataEnd;
    // At the end of the data the tag is 0 and nothing is peeked, so bytes that belong to what
    // follows can't influence this level.
    const int32_t tagByte = dataLeft ? peekTag(stream) : 0;
    if (statusError(tagByte)) return failAt(state, row, tagByte);
    if (row->fieldType == ATTRFIELD_KEYOID) {
      status = readIdentifierFields(state, range, index, end, dataEnd, target, &next);
      if (statusError(status)) return status;
      continue;
    }
    if (rowHas(row, ENCODING_FIXED)) {
      // Written from the row; whatever is there is skipped.
      if (dataLeft && !rowIsCatchAll(row)) {
        status = readUniversal(stream);
        if (statusError(status)) return failAt(state, row, status);
      }
      continue;
    }
    if (row->fieldType == ATTRFIELD_ALTNAME) {
      // Running out of data counts as no alternative found. Unlike the ordinary rows below, a
      // mandatory GeneralName is therefore an error even at the end of the data.
      status = dataLeft ? readGeneralName(state, row, dataEnd, depth) : QUIL_ERROR_NOTFOUND;
      if (status == QUIL_ERROR_NOTFOUND && rowHas(row, ENCODING_OPTIONAL)) continue;
      if (status == QUIL_ERROR_NOTFOUND) status = QUIL_ERROR_BADDATA;
      if (statusError(status)) return failAt(state, row, status);
      continue;
    }
    const bool present = dataLeft && tagMatchesRow(row, tagByte);
    if (!present) {
      // Defaults come before the optional test, so an absent field with a default is stored and
      // not just skipped, also when the data has ended.
      if (rowHas(row, ENCODING_DEFAULT)) {
        status = storeAttributeValue(state, row, target, row->defaultValue, true);
        if (statusError(status)) return failAt(state, row, status);
        continue;
      }
      // Absent optional fields are skipped, and so is what the data ran out before.
      if (rowHas(row, ENCODING_OPTIONAL) || !dataLeft) continue;
      return failAt(state, row, sSetError(stream, QUIL_ERROR_BADDATA));
    }
    if (row->fieldType == ATTRFIELD_OIDCHOICE) {
      status = readOidChoice(state, row, dataEnd);
      if (statusError(status)) return failAt(state, row, status);
      continue;
    }
    status = rowIsConstruct(row) ? readConstruct(state, range, index, dataEnd, target, depth)
                                 : readLeaf(state, row, target);
    if (statusError(status)) return failAt(state, row, status);
  }
  return QUIL_OK;
}

}  // namespace

int32_t readAttribute(Stream* stream, AttrList* attributeList, const AttributeInfo* attributeInfo,
                      int32_t dataLength, bool critical, int32_t* errorLocus,
                      int32_t* errorType) noexcept {
  if (stream == nullptr || attributeList == nullptr || attributeInfo == nullptr ||
      errorLocus == nullptr || errorType == nullptr || dataLength < 0 ||
      dataLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // All limits are absolute stream positions, so nested ends compare directly with stell.
  const int32_t dataEnd = stell(stream) + dataLength;
  if (dataEnd < 1 || dataEnd > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  RowRange range{};
  if (statusError(getAttributeRows(attributeInfo, &range))) return QUIL_ERROR_INTERNAL;
  // The field budget grows with the data: 30 bytes give 15, 752 bytes give 255, and longer values
  // get a constant. The initialisers are positional and must follow the member order of
  // AttributeReadState.
  AttributeReadState state{stream, attributeList, critical, 0,
                           (dataLength <= 752) ? dataLength / 3 + 5 : ATTR_MAX_FIELD_LENGTH,
                           0, 0, 0};
  int32_t status = readRows(&state, &range, 0, range.end, dataEnd, nullptr, 0);
  // Rows done before the data: a few trailing objects are tolerated.
  for (int32_t count = 0; statusOK(status) && stell(stream) < dataEnd && count < 5; count++) {
    status = readUniversal(stream);
  }
  // After at most five extra objects the position must be exactly dataEnd; a sixth object or an
  // overrun makes the value bad.
  if (statusOK(status) && stell(stream) != dataEnd) status = sSetError(stream, QUIL_ERROR_BADDATA);
  if (statusError(status)) {
    // Internal and memory errors pass through as they are. Argument errors become bad data, since
    // the value came from the encoding and not from a caller's argument. The locus and type are
    // written only on this path; the early returns above leave them untouched.
    if (status != QUIL_ERROR_INTERNAL && status != QUIL_ERROR_MEMORY) {
      status = isArgError(status) ? QUIL_ERROR_BADDATA : status;
    }
    *errorLocus = (state.errorLocus != 0) ? state.errorLocus : rowLocus(attributeInfo);
    *errorType = (state.errorType != 0) ? state.errorType : QUIL_ERRTYPE_ATTR_VALUE;
    return status;
  }
  return QUIL_OK;
}

}  // namespace qv
