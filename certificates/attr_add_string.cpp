// Adding string, OID, time, raw and DN fields, with the value checks each row asks for.
#include <cstring>

#include "certificates/attr_list_internal.h"
#include "certificates/dn.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

// Adds fields whose value is a run of bytes or a name. addAttributeFieldString finds the
// definition row, lets checkAttributeFieldString judge the value, then fills a new item and hands
// it to linkNewAttributeItem. An OID may arrive as text: the check converts it once to validate
// and measure it, and the add step converts it again straight into the item's storage. A name is
// not copied byte by byte; its list head is placed in the item.
inline constexpr int32_t ATTR_MAX_STRING_LENGTH = 1024;
inline constexpr int32_t OID_BUFFER_SIZE = 32;

// X.690 8.19.2: each subidentifier is minimal (no leading 0x80) and the last one ends.
bool isWellFormedOIDBody(const uint8_t* body, int32_t length) noexcept {
  // A set high bit means another byte follows, so a body ending in such a byte is cut off.
  if (length < 1 || (body[length - 1] & 0x80)) return false;
  bool arcStart = true;
  for (int32_t i = 0; i < length; i++) {
    // 2A 86 48 passes, because 86 starts an arc and 48 ends it. 2A 80 01 fails, because the arc
    // opens with a padding byte.
    if (arcStart && body[i] == 0x80) return false;
    arcStart = (body[i] & 0x80) == 0;
  }
  return true;
}

bool isNumericString(const uint8_t* data, int32_t length) noexcept {
  for (int32_t i = 0; i < length; i++) {
    if (data[i] < '0' || data[i] > '9') return false;
  }
  return true;
}

// Raw values are complete encoded objects, which is why their structure is checked even when the
// caller says the data was decoded.
bool isRawType(int32_t fieldType) noexcept {
  return fieldType == ATTRFIELD_RAWANY || fieldType == ATTRFIELD_RAWBITS ||
         fieldType == ATTRFIELD_RAWSEQ;
}

// Step 6: the type's own character and structure rules.
bool checkFieldTypeContent(int32_t fieldType, const uint8_t* data, int32_t length) noexcept {
  switch (fieldType) {
    case BER_STRING_NUMERIC:
      return isNumericString(data, length);
    case BER_STRING_PRINTABLE:
      return checkTextStringData(reinterpret_cast<const char*>(data), length, true);
    case BER_STRING_IA5:
    case BER_STRING_ISO646:
      return checkTextStringData(reinterpret_cast<const char*>(data), length, false);
    case ATTRFIELD_RAWSEQ:
    case ATTRFIELD_RAWBITS:
    case ATTRFIELD_RAWANY: {
      if (fieldType == ATTRFIELD_RAWSEQ && data[0] != BER_SEQUENCE) return false;
      if (fieldType == ATTRFIELD_RAWBITS && data[0] != BER_BITSTRING) return false;
      int32_t objectLength = 0;
      // The encoded object must fill the data exactly. 30 03 02 01 05 is accepted, but one more
      // byte behind it makes the lengths differ and is refused.
      return checkCertObjectEncodingLength(data, length, &objectLength) == QUIL_OK &&
             objectLength == length;
    }
    default:
      return true;
  }
}

}  // namespace

// Leaves newDataLength at 0 unless a text OID was converted, so a non-zero length tells the caller
// that the value can't be stored as given. errorType is set for faults in the value or a field
// already present, and stays 0 for internal errors.
int32_t checkAttributeFieldString(AttrList attributeList, const AttributeInfo* attributeInfo,
                                  int32_t fieldId, int32_t subFieldId, const void* data,
                                  int32_t dataLength, int32_t flags, int32_t* newDataLength,
                                  int32_t* errorType) noexcept {
  if (attributeInfo == nullptr || data == nullptr || dataLength < 1 ||
      dataLength > ATTR_MAX_STRING_LENGTH || flags < 0 || flags > ATTRFLAG_MAX ||
      newDataLength == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *newDataLength = 0;
  *errorType = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);

  if (attributeFieldTaken(attributeList, attributeInfo, fieldId, subFieldId, flags)) {
    *errorType = QUIL_ERRTYPE_ATTR_PRESENT;
    return QUIL_ERROR_INITED;
  }
  // A name's data is a list head and not content bytes, so the checks below don't apply to it.
  // With ATTRFLAG_NOCHECK an OID in text form is not converted either, and its bytes are stored as
  // they are.
  if ((flags & ATTRFLAG_NOCHECK) || attributeInfo->fieldType == ATTRFIELD_DN) return QUIL_OK;

  int32_t valueLength = dataLength;
  if (attributeInfo->fieldType == BER_OBJECT_IDENTIFIER) {
    // A leading OID tag marks an already encoded value; anything else is treated as text.
    if (bytes[0] == BER_OBJECT_IDENTIFIER) {
      // The body check starts behind the tag and length bytes.
      if (!isEncodedOID(bytes, dataLength) || !isWellFormedOIDBody(bytes + 2, dataLength - 2)) {
        *errorType = QUIL_ERRTYPE_ATTR_VALUE;
        return QUIL_ARGERROR_STR1;
      }
    } else {
      // The converted bytes are thrown away here; only their validity and length matter at this
      // stage.
      uint8_t buffer[OID_BUFFER_SIZE];
      int32_t oidLength = 0;
      if (textToOID(static_cast<const char*>(data), dataLength, buffer, OID_BUFFER_SIZE,
                    &oidLength) < 0 ||
          oidLength < 3 || oidLength > OID_BUFFER_SIZE) {
        *errorType = QUIL_ERRTYPE_ATTR_VALUE;
        return QUIL_ARGERROR_STR1;
      }
      *newDataLength = oidLength;
      // The row's limits then apply to the encoded OID, not to the number of characters in its
      // text.
      valueLength = oidLength;
    }
  }
  if (valueLength < attributeInfo->low || valueLength > attributeInfo->high) {
    *errorType = QUIL_ERRTYPE_ATTR_SIZE;
    return QUIL_ARGERROR_NUM1;
  }
  // Decoded data skips both the character rules and the row's own value check, but raw types go on
  // through both.
  if ((flags & ATTRFLAG_DECODED) && !isRawType(attributeInfo->fieldType)) return QUIL_OK;
  if (!checkFieldTypeContent(attributeInfo->fieldType, bytes, dataLength)) {
    *errorType = QUIL_ERRTYPE_ATTR_VALUE;
    return QUIL_ARGERROR_STR1;
  }

  const AttrValueCheckFunction valueCheck = getAttributeValueCheck(attributeInfo);
  if (valueCheck != nullptr) {
    // The value check expects a list item, so a temporary one is built around the caller's data.
    // It only borrows the pointer and is never linked or freed.
    AttributeListItem probe{};
    probe.fieldId = fieldId;
    probe.subFieldId = subFieldId;
    probe.fieldType = attributeInfo->fieldType;
    probe.flags.set(flags);
    probe.value = const_cast<void*>(data);
    probe.valueLength = dataLength;
    // A non-zero result is itself the error type handed back to the caller.
    const int32_t result = valueCheck(&probe);
    if (result != 0) {
      *errorType = result;
      return QUIL_ARGERROR_STR1;
    }
  }
  return QUIL_OK;
}

int32_t addAttributeFieldString(AttrList* attributeList, int32_t fieldId, int32_t subFieldId,
                                const void* data, int32_t dataLength, int32_t flags,
                                int32_t* errorLocus, int32_t* errorType) noexcept {
  if (attributeList == nullptr || !attributeList->isValid() || !isAttributeNumber(fieldId) ||
      (subFieldId != 0 && !isGeneralNameSubField(subFieldId)) || data == nullptr ||
      dataLength < 1 || dataLength > ATTR_MAX_STRING_LENGTH || flags < 0 ||
      flags > ATTRFLAG_MAX || errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorLocus = 0;
  *errorType = 0;
  int32_t attributeId = 0;
  const AttributeInfo* row =
      fieldIDToAttribute(attributeTableOf(fieldId), fieldId, subFieldId, &attributeId);
  if (row == nullptr) return QUIL_ERROR_INTERNAL;

  int32_t convertedLength = 0;
  const int32_t status = checkAttributeFieldString(*attributeList, row, fieldId, subFieldId, data,
                                                   dataLength, flags, &convertedLength,
                                                   errorType);
  if (status < 0) {
    // The locus is filled in only when the check named a fault, so internal errors leave both
    // outputs at 0.
    if (*errorType != 0) *errorLocus = fieldId;
    return status;
  }
  if (convertedLength != 0 && row->fieldType != BER_OBJECT_IDENTIFIER) return QUIL_ERROR_INTERNAL;

  int32_t storageSize = (convertedLength != 0) ? convertedLength : dataLength;
  const DnList* dnHead = nullptr;
  if (row->fieldType == ATTRFIELD_DN) {
    // The data is the caller's checked name head; the item takes the name over.
    if (dataLength != static_cast<int32_t>(sizeof(DnList))) return QUIL_ERROR_INTERNAL;
    dnHead = static_cast<const DnList*>(data);
    if (!dnHead->isValid() || dnHead->get() == nullptr) return QUIL_ERROR_INTERNAL;
    // The name lives outside the item, so no storage is reserved for it.
    storageSize = 0;
  }
  // Allocation comes after the checks, so the returns above have nothing to release.
  AttributeListItem* item = allocAttributeItem(storageSize);
  if (item == nullptr) return QUIL_ERROR_MEMORY;
  item->attributeId = attributeId;
  item->fieldId = fieldId;
  item->subFieldId = subFieldId;
  item->fieldType = row->fieldType;
  item->flags.set(flags);
  if (dnHead != nullptr) {
    item->dnValue = *dnHead;
  } else if (convertedLength != 0) {
    int32_t oidLength = 0;
    // The storage is exactly as long as the first conversion reported, so the second one must
    // produce the same length.
    if (textToOID(static_cast<const char*>(data), dataLength, item->storage, storageSize,
                  &oidLength) < 0 ||
        oidLength != convertedLength) {
      // The item isn't linked yet, so it has to be freed here.
      freeAttributeItem(item);
      return QUIL_ERROR_INTERNAL;
    }
    item->value = item->storage;
    item->valueLength = oidLength;
  } else {
    std::memcpy(item->storage, data, dataLength);
    item->value = item->storage;
    item->valueLength = dataLength;
  }
  // From here linkNewAttributeItem owns the item and frees it if it can't be linked.
  return linkNewAttributeItem(attributeList, item);
}

}  // namespace qv
