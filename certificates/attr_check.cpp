// Checking an attribute list against its definition rows before it is encoded: required fields,
// one alternative per choice, value checks, DEFAULT values, and the sizes of every field and of
// every construct around it, recorded in the entries for the writer.
#include "certificates/attr_write_internal.h"

namespace qv {

namespace {

// Walks the sorted entry list and the definition rows in step. checkAttributes clears old results,
// finds the rows of each attribute and calls checkRows, which recurses through checkConstruct for
// SEQUENCE and SET rows and brings leaf rows to checkValue, directly or by way of a GeneralName or
// OID-choice sub-table. CheckState is the cursor they all share: placing an entry advances it, and
// a failure leaves its locus and type there for checkAttributes to report. Sizes flow upwards
// through contentSize, as a leaf adds its size to the construct around it and closeConstruct adds
// that construct's total to the next one out.
struct CheckState {
  AttributeListItem* entry;  // the next entry to place, nullptr at the end
  int32_t attributeId;
  int32_t errorLocus;
  int32_t errorType;
  int32_t steps;
};

// Declared ahead because the row walk is recursive: checkRows calls checkConstruct and
// checkGeneralName, and both call checkRows again for the rows below them.
int32_t checkRows(CheckState* state, const RowRange* range, int32_t begin, int32_t end,
                  int32_t nameParent, int32_t* contentSize) noexcept;

// The cursor may already stand on the next attribute's entry, so each placement asks this first.
// The test for 0 keeps blob entries, which have attribute number 0, from ever belonging to an
// attribute.
bool entryBelongs(const CheckState* state) noexcept {
  return state->entry != nullptr && state->entry->attributeId == state->attributeId &&
         state->attributeId != 0;
}

// Inside a GeneralName sub-table the entry's fieldId names the GeneralName field itself and its
// subFieldId names the row, so both must agree. Elsewhere nameParent is 0 and fieldId alone
// decides.
bool entryMatches(const CheckState* state, const AttributeInfo* row, int32_t nameParent) noexcept {
  if (!entryBelongs(state)) return false;
  const AttributeListItem* entry = state->entry;
  if (nameParent != 0) return entry->fieldId == nameParent && entry->subFieldId == rowFieldId(row);
  return entry->fieldId == rowFieldId(row);
}

// Hands the status back so that a caller can record the error and return in one statement. Errors
// returned without passing through here leave locus and type at 0.
int32_t fail(CheckState* state, int32_t locus, int32_t type, int32_t status) noexcept {
  state->errorLocus = locus;
  state->errorType = type;
  return status;
}

void advance(CheckState* state) noexcept { state->entry = state->entry->next.get(); }

// A construct opened at the current entry takes the next wrapper slot of that entry.
struct OpenConstruct {
  AttributeListItem* entry;
  int32_t slot;
};

// Slots fill from the outermost construct inwards. In a repeated list with one SEQUENCE per item,
// the first item's entry holds the list in slot 0 and its own SEQUENCE in slot 1, while the second
// item's entry holds only its own SEQUENCE, in slot 0.
int32_t openConstruct(CheckState* state, const AttributeInfo* row, OpenConstruct* open) noexcept {
  // With no entry of this attribute left there is nowhere to record the construct; the null entry
  // makes closeConstruct a no-op for it.
  open->entry = entryBelongs(state) ? state->entry : nullptr;
  open->slot = -1;
  if (open->entry == nullptr) return QUIL_OK;
  if (open->entry->wrapperCount >= ATTRIBUTE_MAX_WRAPPERS) return QUIL_ERROR_INTERNAL;
  open->slot = open->entry->wrapperCount++;
  open->entry->wrapperInfo[open->slot] = row;
  open->entry->wrapperSizes[open->slot] = 0;
  return QUIL_OK;
}

// Records the construct when it holds something, a DEFAULT field or a fixed encoding, and adds
// its whole size to the enclosing one.
int32_t closeConstruct(const OpenConstruct* open, const AttributeInfo* row, int32_t content,
                       int32_t* enclosing) noexcept {
  if (open->entry == nullptr) return QUIL_OK;
  // A construct whose only field was left out as a DEFAULT has content 0 but must still be
  // written, as an empty SEQUENCE. The flag on the entry it was opened at tells this case from a
  // construct that is really empty.
  const bool keep = content != 0 || rowHas(row, ENCODING_FIXED) ||
                    (open->entry->flags.value & ATTRFLAG_DEFAULTVALUE) != 0;
  if (!keep) {
    // Constructs of one entry open and close last-in first-out.
    if (open->slot != open->entry->wrapperCount - 1) return QUIL_ERROR_INTERNAL;
    open->entry->wrapperCount--;
    open->entry->wrapperInfo[open->slot] = nullptr;
    return QUIL_OK;
  }
  // wrapperSizes holds the content alone, while the enclosing construct is charged
  // wrapperTotalSize, so the two figures for one construct differ.
  if (content > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  open->entry->wrapperSizes[open->slot] = content;
  *enclosing += wrapperTotalSize(row, content);
  return QUIL_OK;
}

bool isDefaultValue(const AttributeInfo* row, const AttributeListItem* entry) noexcept {
  if (!rowHas(row, ENCODING_DEFAULT)) return false;
  // Booleans compare by truth, not by number: a stored 255 equals a default of 1.
  if (row->fieldType == BER_BOOLEAN) return (entry->intValue != 0) == (row->defaultValue != 0);
  return entry->intValue == row->defaultValue;
}

// The extra pointer has two uses: GeneralName and OID-choice rows keep a sub-table there, which
// must not be taken for a value check.
bool hasValueCheck(const AttributeInfo* row) noexcept {
  return row->extra != nullptr && row->fieldType != ATTRFIELD_ALTNAME &&
         row->fieldType != ATTRFIELD_OIDCHOICE && !rowHas(row, ENCODING_FIXED);
}

// Checks the current entry against row, sizes it and moves the cursor on. The encoding argument is
// the row the entry is to be written by; it differs from row only for an OID choice, where the
// chosen alternative supplies the encoding and the outer row the value check and the DEFAULT.
int32_t checkValue(CheckState* state, const AttributeInfo* row, const AttributeInfo* encoding,
                   int32_t* contentSize) noexcept {
  AttributeListItem* entry = state->entry;
  const int32_t locus = (entry->subFieldId != 0) ? entry->subFieldId : entry->fieldId;
  if (hasValueCheck(row)) {
    const AttrValueCheckFunction check = getAttributeValueCheck(row);
    const int32_t errorType = (check != nullptr) ? check(entry) : 0;
    if (errorType != 0) return fail(state, locus, errorType, QUIL_ERROR_INVALID);
  }
  // A value equal to its DEFAULT is consumed but not encoded: encodedSize stays 0, encodingInfo
  // stays null and the enclosing size doesn't grow. The test comes after the value check, so a
  // default value is still validated.
  if (isDefaultValue(row, entry)) {
    entry->flags.set(entry->flags.value | ATTRFLAG_DEFAULTVALUE);
    advance(state);
    return QUIL_OK;
  }
  // Set before the size is calculated, because calculateFieldSize receives nothing but the entry.
  entry->encodingInfo = encoding;
  const int32_t size = calculateFieldSize(entry);
  if (statusError(size)) return fail(state, locus, QUIL_ERRTYPE_ATTR_VALUE, size);
  entry->encodedSize = size;
  *contentSize += size;
  advance(state);
  return QUIL_OK;
}

// The rows of a GeneralName alternative hold the entry's sub-field.
bool alternativeHolds(const RowRange* names, int32_t index, int32_t subFieldId) noexcept {
  // An alternative may be a single leaf or a whole construct; for a leaf the end is index + 1 and
  // only that row is compared.
  const int32_t end = getConstructEnd(names, index);
  for (int32_t row = index; row < end; row++) {
    if (rowFieldId(&names->rows[row]) == subFieldId) return true;
  }
  return false;
}

// Picks the alternative by the entry's sub-field and walks only that alternative's rows. Needs a
// current entry, which entryMatches has confirmed before checkRows calls here.
int32_t checkGeneralName(CheckState* state, const AttributeInfo* row, int32_t* contentSize) noexcept {
  RowRange names{};
  if (statusError(getAttributeRows(getSubTable(row), &names))) return QUIL_ERROR_INTERNAL;
  const int32_t subFieldId = state->entry->subFieldId;
  for (int32_t index = 0; index < names.end; index = getConstructEnd(&names, index)) {
    if (!alternativeHolds(&names, index, subFieldId)) continue;
    // The GeneralName field's own number goes down as nameParent, so the sub-table's rows match on
    // fieldId and subFieldId together. An alternative with several fields can take several entries
    // in this one call.
    return checkRows(state, &names, index, getConstructEnd(&names, index), rowFieldId(row),
                     contentSize);
  }
  return fail(state, subFieldId, QUIL_ERRTYPE_ATTR_VALUE, QUIL_ERROR_INTERNAL);
}

// The entry's integer is the field number of the chosen row. A number that no choice row carries
// is reported as a bad value at the outer row's field.
int32_t checkOidChoice(CheckState* state, const AttributeInfo* row, int32_t* contentSize) noexcept {
  RowRange choices{};
  if (statusError(getAttributeRows(getSubTable(row), &choices))) return QUIL_ERROR_INTERNAL;
  for (int32_t index = 0; index < choices.end; index++) {
    if (choices.rows[index].fieldId == state->entry->intValue) {
      return checkValue(state, row, &choices.rows[index], contentSize);
    }
  }
  return fail(state, rowFieldId(row), QUIL_ERRTYPE_ATTR_VALUE, QUIL_ERROR_INVALID);
}

// The keyed item whose key row (a fixed key) or value rows carry the entry's number.
int32_t findKeyedItem(const CheckState* state, const RowRange* range, int32_t begin,
                      int32_t end) noexcept {
  if (!entryBelongs(state)) return -1;
  for (int32_t index = begin; index < end; index = getConstructEnd(range, index)) {
    if (!rowHas(&range->rows[index], ENCODING_KEYED)) continue;
    const int32_t itemEnd = getConstructEnd(range, index);
    // The search starts after the keyed row, so the number is looked for among the key and value
    // rows and not on the row that opens the item.
    for (int32_t row = index + 1; row < itemEnd; row++) {
      if (rowFieldId(&range->rows[row]) == state->entry->fieldId) return index;
    }
  }
  return -1;
}

// Expects the item's rows in a set order: the construct at index, its key at index + 1 and any
// value rows from index + 2.
int32_t checkKeyedItem(CheckState* state, const RowRange* range, int32_t index,
                       int32_t* contentSize) noexcept {
  const AttributeInfo* itemRow = &range->rows[index];
  const AttributeInfo* keyRow = &range->rows[index + 1];
  OpenConstruct item{}, key{};
  int32_t itemContent = 0, keyContent = 0;
  int32_t status = openConstruct(state, itemRow, &item);
  if (statusError(status)) return status;
  if (rowHas(keyRow, ENCODING_FIXED)) {
    // A fixed key is the value itself, written with any fixed parameters after it.
    status = checkValue(state, keyRow, keyRow, &itemContent);
  } else {
    // A key with separate values takes a wrapper slot of its own below the item's, and the size of
    // the values counts as its content. It has to be closed before the item so that slots are
    // released in reverse order.
    status = openConstruct(state, keyRow, &key);
    if (statusOK(status)) {
      status = checkRows(state, range, index + 2, getConstructEnd(range, index), 0, &keyContent);
    }
    if (statusOK(status)) status = closeConstruct(&key, keyRow, keyContent, &itemContent);
  }
  if (statusError(status)) return status;
  return closeConstruct(&item, itemRow, itemContent, contentSize);
}

// Whether the entry can be placed somewhere in the rows, so that a repeated list goes on.
bool rowsTakeEntry(const CheckState* state, const RowRange* range, int32_t begin,
                   int32_t end) noexcept {
  if (!entryBelongs(state)) return false;
  // Steps through every row rather than from construct to construct, so fields nested at any depth
  // count.
  for (int32_t index = begin; index < end; index++) {
    if (rowFieldId(&range->rows[index]) == state->entry->fieldId) return true;
  }
  return false;
}

int32_t checkConstruct(CheckState* state, const RowRange* range, int32_t index,
                       int32_t nameParent, int32_t* contentSize) noexcept {
  const AttributeInfo* row = &range->rows[index];
  const int32_t childEnd = getConstructEnd(range, index);
  // An optional construct that none of the coming entries goes into is absent.
  if (rowHas(row, ENCODING_OPTIONAL) && !rowsTakeEntry(state, range, index + 1, childEnd)) {
    return QUIL_OK;
  }
  OpenConstruct open{};
  int32_t content = 0;
  int32_t status = openConstruct(state, row, &open);
  if (statusError(status)) return status;
  if (!rowHas(row, ENCODING_REPEATED)) {
    status = checkRows(state, range, index + 1, childEnd, nameParent, &content);
    if (statusError(status)) return status;
    return closeConstruct(&open, row, content, contentSize);
  }
  // The first child row decides for the whole list whether items are found by key or walked in row
  // order.
  const bool keyed = index + 1 < childEnd && rowHas(&range->rows[index + 1], ENCODING_KEYED);
  // All passes add to the same content, so a repeated list is sized as one construct around its
  // items.
  for (int32_t pass = 0; pass < FAILSAFE_ITERATIONS_MED; pass++) {
    const AttributeListItem* before = state->entry;
    if (keyed) {
      const int32_t item = findKeyedItem(state, range, index + 1, childEnd);
      if (item < 0) break;
      status = checkKeyedItem(state, range, item, &content);
    } else {
      // The first pass runs without this test so that a list lacking its required fields is
      // reported by checkRows. Later passes start only if the entry fits somewhere in the list.
      if (pass > 0 && !rowsTakeEntry(state, range, index + 1, childEnd)) break;
      status = checkRows(state, range, index + 1, childEnd, nameParent, &content);
    }
    if (statusError(status)) return status;
    // A pass that placed nothing would repeat without end, so it closes the list.
    if (state->entry == before) break;
  }
  return closeConstruct(&open, row, content, contentSize);
}

// Each leaf row takes at most one entry per walk and the walk never turns back, so entries must
// come in row order. An entry that is out of order shows up as an absent field or as one left over
// at the end.
int32_t checkRows(CheckState* state, const RowRange* range, int32_t begin, int32_t end,
                  int32_t nameParent, int32_t* contentSize) noexcept {
  for (int32_t index = begin; index < end; index = getConstructEnd(range, index)) {
    // The count lives in the state and isn't reset between attributes, so it bounds the work for
    // the whole list, recursion included.
    if (++state->steps > FAILSAFE_ITERATIONS_LARGE) return QUIL_ERROR_INTERNAL;
    const AttributeInfo* row = &range->rows[index];
    if (rowIsConstruct(row)) {
      const int32_t status = checkConstruct(state, range, index, nameParent, contentSize);
      if (statusError(status)) return status;
      continue;
    }
    if (rowHas(row, ENCODING_FIXED)) continue;  // written from the row, or a catch-all
    // A GeneralName row is matched by its own field number even when a parent number was passed
    // down.
    if (!entryMatches(state, row, (row->fieldType == ATTRFIELD_ALTNAME) ? 0 : nameParent)) {
      // An absent field with a DEFAULT is passed over like an optional one; the DEFAULT flag is
      // set only for an entry that is present with that value.
      if (rowHas(row, ENCODING_OPTIONAL) || rowHas(row, ENCODING_DEFAULT)) continue;
      return fail(state, rowFieldId(row), QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTINITED);
    }
    int32_t status = QUIL_OK;
    switch (row->fieldType) {
      case ATTRFIELD_ALTNAME:
        status = checkGeneralName(state, row, contentSize);
        break;
      case ATTRFIELD_OIDCHOICE:
        status = checkOidChoice(state, row, contentSize);
        break;
      default:
        status = checkValue(state, row, row, contentSize);
        break;
    }
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

// A leftover wrapperCount would make openConstruct append behind the old slots, and a leftover
// DEFAULT flag would keep constructs that are now empty.
void clearCheckResults(AttributeListItem* entry) noexcept {
  entry->encodingInfo = nullptr;
  entry->encodedSize = 0;
  entry->wrapperCount = 0;
  entry->wrapperPos = 0;
  for (int32_t slot = 0; slot < ATTRIBUTE_MAX_WRAPPERS; slot++) {
    entry->wrapperInfo[slot] = nullptr;
    entry->wrapperSizes[slot] = 0;
  }
  if (entry->flags.isValid()) entry->flags.set(entry->flags.value & ~ATTRFLAG_DEFAULTVALUE);
}

}  // namespace

int32_t checkAttributes(int32_t attributeTable, AttrList attributeList, int32_t* errorLocus,
                        int32_t* errorType) noexcept {
  if (errorLocus == nullptr || errorType == nullptr ||
      (attributeTable != ATTRIBUTE_TABLE_EXTENSIONS && attributeTable != ATTRIBUTE_TABLE_CMS)) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorLocus = 0;
  *errorType = 0;
  // Results of an earlier check go first, and the order the writer relies on is confirmed.
  int32_t previous = 0;
  bool blobsStarted = false;
  AttributeListItem* entry = attributeList.get();
  // Attribute numbers may repeat but not fall, and blobs, numbered 0, must come last: 2, 2, 5, 0
  // passes, while 5, 2 and 2, 0, 5 are refused. Errors found here leave locus and type at 0.
  for (int32_t count = 0; entry != nullptr; count++) {
    if (count >= FAILSAFE_ITERATIONS_MED || !entry->flags.isValid()) return QUIL_ERROR_INTERNAL;
    clearCheckResults(entry);
    if (entry->attributeId == 0) {
      blobsStarted = true;
    } else if (blobsStarted || entry->attributeId < previous) {
      return QUIL_ERROR_INTERNAL;
    }
    previous = entry->attributeId;
    entry = entry->next.get();
  }
  CheckState state{attributeList.get(), 0, 0, 0, 0};
  // Each pass handles one attribute and stops at the first blob. Progress is certain, because an
  // entry still belonging to the attribute after its rows were walked ends the check with an
  // error.
  for (int32_t count = 0; state.entry != nullptr && state.entry->attributeId != 0; count++) {
    if (count >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
    state.attributeId = state.entry->attributeId;
    const AttributeInfo* first = findAttributeStartRow(attributeTable, state.attributeId);
    RowRange range{};
    if (first == nullptr || statusError(getAttributeRows(first, &range))) {
      return QUIL_ERROR_INTERNAL;
    }
    // Collects the size of the outermost rows only because checkRows needs somewhere to add it;
    // the lasting results are the sizes in the entries.
    int32_t valueSize = 0;
    int32_t status = checkRows(&state, &range, 0, range.end, 0, &valueSize);
    // An entry the rows couldn't place is a second alternative or a repeat of a single field.
    if (statusOK(status) && entryBelongs(&state)) {
      const int32_t locus =
          (state.entry->subFieldId != 0) ? state.entry->subFieldId : state.entry->fieldId;
      status = fail(&state, locus, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_INVALID);
    }
    if (statusError(status)) {
      *errorLocus = state.errorLocus;
      *errorType = state.errorType;
      return status;
    }
  }
  return QUIL_OK;
}

}  // namespace qv
