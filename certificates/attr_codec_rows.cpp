// How definition rows nest, and the small pieces the attribute reader, checker and writer share.
#include <cstring>

#include "certificates/attr_codec_internal.h"
#include "core/kernel/kernel.h"

namespace qv {

namespace {

// Reads a flat row table as a tree: a SEQUENCE or SET row opens a level, and the level count in a
// later row's coding flags says how many levels end with it. getAttributeRows first bounds a run
// of rows, and getConstructEnd then finds where a construct inside that run stops, which lets
// callers hop from sibling to sibling. The remaining functions map field types to tags, convert
// named bits and ask the kernel for the certificate options.
constexpr int32_t kDefaultComplianceLevel = 2;

}  // namespace

// On failure the range is left empty, with end 0. A TYPEINFO_LAST flag on row 4 gives end 5, since
// that row belongs to the run.
int32_t getAttributeRows(const AttributeInfo* first, RowRange* range) noexcept {
  range->rows = first;
  range->begin = 0;
  range->end = 0;
  if (first == nullptr) return QUIL_ERROR_INTERNAL;
  for (int32_t index = 0; index < ATTR_MAX_ROWS; index++) {
    // Reaching the table's end marker before a TYPEINFO_LAST row means the run never closed. A
    // FIELDID_END row that has an OID is an ordinary row and is walked over.
    if (first[index].fieldId == FIELDID_END && first[index].oid == nullptr) break;
    if ((first[index].typeFlags & TYPEINFO_LAST) != 0) {
      range->end = index + 1;
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t getConstructEnd(const RowRange* range, int32_t index) noexcept {
  const AttributeInfo* row = &range->rows[index];
  if (!rowIsConstruct(row)) return index + 1;
  // A construct row that closes levels itself is empty.
  int32_t depth = 1 - rowClosedLevels(row);
  // The depth may fall below 0, because one row can close outer levels too. For a SEQUENCE, an
  // inner SEQUENCE and a leaf closing 2, a walk from the outer row goes 1, 2, 0 and one from the
  // inner row goes 1, -1; both end just after the leaf.
  if (depth <= 0) return index + 1;
  for (int32_t next = index + 1; next < range->end; next++) {
    const AttributeInfo* inner = &range->rows[next];
    if (rowIsConstruct(inner)) depth++;
    depth -= rowClosedLevels(inner);
    if (depth <= 0) return next + 1;
  }
  return range->end;
}

// Other row types give null, which getAttributeRows turns into an internal error.
const AttributeInfo* getSubTable(const AttributeInfo* row) noexcept {
  if (row->fieldType == ATTRFIELD_ALTNAME) {
    int32_t count = 0;
    const AttributeInfo* table = getGeneralNameInfo(&count);
    return (table != nullptr) ? table : static_cast<const AttributeInfo*>(row->extra);
  }
  if (row->fieldType == ATTRFIELD_OIDCHOICE) return static_cast<const AttributeInfo*>(row->extra);
  return nullptr;
}

const AttributeInfo* findAttributeStartRow(int32_t attributeTable, int32_t attributeId) noexcept {
  int32_t count = 0;
  const AttributeInfo* table = getAttributeInfo(attributeTable, &count);
  if (table == nullptr || count < 1 || count > FAILSAFE_ITERATIONS_MED) return nullptr;
  for (int32_t index = 0; index < count; index++) {
    const AttributeInfo* row = &table[index];
    if (row->fieldId == FIELDID_END && row->oid == nullptr) break;
    // An attribute often opens with a construct row that has no number of its own, so rowFieldId
    // looks to the row after it. The TYPEINFO_FIRST test keeps a matching row inside an attribute
    // from being taken for its start.
    if ((row->typeFlags & TYPEINFO_FIRST) != 0 && rowFieldId(row) == attributeId) return row;
  }
  return nullptr;
}

bool isAllowedStringTag(int32_t tag) noexcept {
  return tag == BER_STRING_BMP || tag == BER_STRING_IA5 || tag == BER_STRING_ISO646 ||
         tag == BER_STRING_PRINTABLE || tag == BER_STRING_T61 || tag == BER_STRING_UTF8;
}

int32_t universalTagOf(int32_t fieldType) noexcept {
  switch (fieldType) {
    case ATTRFIELD_RAWBITS:
      return BER_BITSTRING;
    case ATTRFIELD_RAWSEQ:
      return BER_SEQUENCE;
    case ATTRFIELD_KEYOID:
    case ATTRFIELD_OIDCHOICE:
      return BER_OBJECT_IDENTIFIER;
    default:
      // Plain field types are BER tags already and pass through unchanged.
      return (fieldType > 0 && fieldType <= 0x31) ? fieldType : 0;
  }
}

int32_t getItemStringTag(const AttributeListItem* item) noexcept {
  return isAllowedStringTag(item->stringTag) ? item->stringTag : 0;
}

int32_t readNamedBits(Stream* stream, int32_t* value, int32_t tag) noexcept {
  *value = 0;
  const int32_t tagByte = (tag == TAG_DEFAULT) ? BER_BITSTRING : makeCtagPrimitive(tag);
  int32_t length = 0;
  // The length read here includes the unused-bits octet, hence the minimum of 1 and the length - 1
  // value octets below.
  int32_t status = readGenericHoleExt(stream, &length, 1, tagByte, LENGTH_NONZERO);
  if (statusError(status)) return status;
  if (length > ATTR_MAX_FIELD_LENGTH) return sSetError(stream, QUIL_ERROR_BADDATA);
  const int32_t unusedBits = sgetc(stream);
  if (statusError(unusedBits)) return unusedBits;
  if (unusedBits > 7) return sSetError(stream, QUIL_ERROR_BADDATA);
  // Any unused-bits count and trailing zero bytes are accepted; a set bit past bit 30 isn't.
  uint32_t bits = 0;
  for (int32_t index = 0; index < length - 1; index++) {
    const int32_t octet = sgetc(stream);
    if (statusError(octet)) return octet;
    for (int32_t bit = 0; bit < 8; bit++) {
      // Bit 0 of the string is the top bit of the first octet. Octets 05 A0 mean 5 unused bits and
      // then 1010 0000, which sets bits 0 and 2 and gives the value 5.
      if (((octet >> (7 - bit)) & 1) == 0) continue;
      const int32_t position = index * 8 + bit;
      // Stopping at bit 30 keeps the sign bit clear, so the result is never negative and can't be
      // mistaken for an error status.
      if (position >= 31) return sSetError(stream, QUIL_ERROR_BADDATA);
      bits |= uint32_t{1} << position;
    }
  }
  *value = static_cast<int32_t>(bits);
  return QUIL_OK;
}

// Tag, length and unused-bits octets make 3, plus one octet for each started group of 8 bits. The
// value 5 takes 4 bytes; 0x100 sets bit 8, the first bit of a second octet, and takes 5.
int32_t sizeofNamedBits(int32_t value) noexcept {
  if (value == 0) return 3;
  if (value < 0x100) return 4;
  if (value < 0x10000) return 5;
  if (value < 0x1000000) return 6;
  return 7;
}

// Without a running kernel (codecs driven directly) the options' defaults apply.
int32_t getComplianceLevel(int32_t* level) noexcept {
  *level = 0;
  const int32_t status = krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE),
                                         level, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
  if (status == QUIL_ERROR_NOTINITED) {
    *level = kDefaultComplianceLevel;
    return QUIL_OK;
  }
  return status;
}

int32_t getEncodeBlobsOption(bool* encodeBlobs) noexcept {
  int32_t value = 0;
  *encodeBlobs = false;
  const int32_t status = krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE),
                                         &value, QUIL_ATTR_OPT_CERT_ENCODEBLOBS);
  // The output is already false here, which is the default for this option.
  if (status == QUIL_ERROR_NOTINITED) return QUIL_OK;
  if (statusError(status)) return status;
  *encodeBlobs = (value != 0);
  return QUIL_OK;
}

}  // namespace qv
