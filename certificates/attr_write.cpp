// Writing a checked attribute list: extension blocks by object type, the PKCS #10 attribute set
// with its extension request, and CMS attribute sets in DER SET OF order. The checker has
// recorded every size and construct; this only replays them.
#include <cstring>

#include "certificates/attr_write_internal.h"

namespace qv {

namespace {

// Sizes and writes a checked attribute list in the form its object type needs. getRecord gathers a
// run of list entries into one record, and the size and write functions walk the same records with
// the same selection, because DER puts each length ahead of its content. Extensions and request
// attributes keep list order, whereas CMS attributes are sorted by encoding. sizeofAttributes
// gives the content size without the outer wrapper, and writeAttributes expects that figure for
// the same list and type. The stored OID bytes include their tag and length, so they are copied
// out as they stand.
constexpr uint8_t kExtensionRequestOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                            0x0D, 0x01, 0x09, 0x0E};
constexpr int32_t kMaxEntriesPerAttribute = FAILSAFE_ITERATIONS_SMALL;
constexpr int32_t kMaxAttributes = FAILSAFE_ITERATIONS_MED;
// Must hold a SEQUENCE header plus a complete encoded OID, since writeCmsRecords sorts on those
// bytes.
constexpr int32_t kMaxRecordPrefix = 48;

// An extension is a SEQUENCE of OID, optional critical BOOLEAN and OCTET STRING; a CMS attribute
// is a SEQUENCE of OID and SET, with no critical flag.
enum class RecordForm { extension, cms };

// The pointers borrow from the list and the definition tables, so a record must not outlive the
// list it was taken from.
struct AttributeRecord {
  const AttributeListItem* first;  // the attribute's first entry (a blob is one entry)
  const uint8_t* oid;
  bool critical;
  int32_t valueSize;
  bool isBlob;
  bool isRequestAttribute;
};

int32_t tableOf(int32_t attributeId) noexcept {
  return (attributeId >= 2500) ? ATTRIBUTE_TABLE_CMS : ATTRIBUTE_TABLE_EXTENSIONS;
}

// The next attribute at or after item; *next the item after its entries.
int32_t getRecord(const AttributeListItem* item, AttributeRecord* record,
                  const AttributeListItem** next) noexcept {
  *record = AttributeRecord{item, nullptr, false, 0, false, false};
  const int32_t flags = item->flags.isValid() ? item->flags.value : 0;
  // An attributeId of 0 marks a blob: its OID and encoded value come from the entry itself, and
  // its critical state from the entry's flag alone.
  if (item->attributeId == 0) {
    if (item->oid == nullptr || item->valueLength < 1) return QUIL_ERROR_INTERNAL;
    record->oid = item->oid;
    record->critical = (flags & ATTRFLAG_CRITICAL) != 0;
    record->valueSize = item->valueLength;
    record->isBlob = true;
    *next = item->next.get();
    return QUIL_OK;
  }
  const AttributeInfo* info = findAttributeStartRow(tableOf(item->attributeId), item->attributeId);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  record->oid = info->oid;
  // Either the definition row or the entry's own flag is enough to make a decoded attribute
  // critical.
  record->critical = (info->typeFlags & TYPEINFO_CRITICAL) != 0 || (flags & ATTRFLAG_CRITICAL);
  record->isRequestAttribute = rowHas(info, ENCODING_REQATTR);
  record->valueSize = getAttributeValueSize(item);
  if (record->oid == nullptr || record->valueSize <= 0) return QUIL_ERROR_INTERNAL;
  // Entries of one attribute must be adjacent in the list: the run ends at the first different
  // attributeId, and a later entry with the same id would start a second record.
  const AttributeListItem* cursor = item;
  for (int32_t count = 0; cursor != nullptr && cursor->attributeId == item->attributeId;
       count++) {
    if (count >= kMaxEntriesPerAttribute) return QUIL_ERROR_INTERNAL;
    cursor = cursor->next.get();
  }
  *next = cursor;
  return QUIL_OK;
}

// Size of what lies inside the record's SEQUENCE. With a 5-byte OID and a 4-byte value it is 5 + 6
// = 11; a critical extension adds the 3 bytes of a BOOLEAN, giving 14, and recordSize then adds
// the header for 16. A non-critical extension omits the BOOLEAN, since DER leaves out default
// values.
int32_t recordContentSize(const AttributeRecord* record, RecordForm form) noexcept {
  const int32_t body = oidLength(record->oid) + sizeofObject(record->valueSize);
  if (form == RecordForm::cms) return body;
  return body + (record->critical ? 3 : 0);
}
int32_t recordSize(const AttributeRecord* record, RecordForm form) noexcept {
  return sizeofObject(recordContentSize(record, form));
}

// The order and the conditions here must match recordContentSize, because the SEQUENCE length is
// written before anything it covers.
int32_t writeRecord(Stream* stream, const AttributeRecord* record, RecordForm form) noexcept {
  int32_t status = writeSequence(stream, recordContentSize(record, form));
  if (statusOK(status)) status = swrite(stream, record->oid, oidLength(record->oid));
  if (statusOK(status) && form == RecordForm::extension && record->critical) {
    status = writeBoolean(stream, TRUE_WORD, TAG_DEFAULT);
  }
  if (statusOK(status)) {
    // Just the header of the SET or OCTET STRING goes out here; the value bytes follow from the
    // blob or from the entries.
    status = (form == RecordForm::cms) ? writeSet(stream, record->valueSize)
                                       : writeOctetStringHole(stream, record->valueSize,
                                                              TAG_DEFAULT);
  }
  if (statusError(status)) return status;
  if (record->isBlob) return swrite(stream, record->first->value, record->valueSize);
  const AttributeListItem* entry = record->first;
  for (int32_t count = 0; entry != nullptr && entry->attributeId == record->first->attributeId;
       count++) {
    // The wrapper count is checked before it is used to index the entry's fixed-size wrapper
    // arrays.
    if (count >= kMaxEntriesPerAttribute || entry->wrapperCount < 0 ||
        entry->wrapperCount > ATTRIBUTE_MAX_WRAPPERS) {
      return sSetError(stream, QUIL_ERROR_INTERNAL);
    }
    // Slot 0 is the outermost construct, the one getAttributeValueSize measures, so wrappers must
    // go out in ascending order and ahead of the field they enclose.
    for (int32_t slot = 0; slot < entry->wrapperCount && statusOK(status); slot++) {
      status = writeAttributeWrapper(stream, entry->wrapperInfo[slot], entry->wrapperSizes[slot]);
    }
    // An entry may exist just to open constructs, and a field at its default value is left out as
    // DER requires; in both cases the wrappers above are still written.
    if (statusOK(status) && entry->encodingInfo != nullptr &&
        (entry->flags.value & ATTRFLAG_DEFAULTVALUE) == 0) {
      status = writeAttributeField(stream, entry);
    }
    if (statusError(status)) return status;
    entry = entry->next.get();
  }
  return QUIL_OK;
}

// Which records a block holds.
enum class Selection { all, requestAttributes, extensions };

// Blobs are decided first: they never count as request attributes, and otherwise the blobs
// argument settles whether they are included.
bool selected(const AttributeRecord* record, Selection selection, bool blobs) noexcept {
  if (record->isBlob) return blobs && selection != Selection::requestAttributes;
  switch (selection) {
    case Selection::requestAttributes:
      return record->isRequestAttribute;
    case Selection::extensions:
      return !record->isRequestAttribute;
    default:
      return true;
  }
}

// Records that are not selected still pass through getRecord, so a malformed one fails the whole
// calculation. An empty list gives 0.
int32_t sizeofRecords(AttrList list, Selection selection, RecordForm form, bool blobs) noexcept {
  int32_t total = 0;
  const AttributeListItem* item = list.get();
  for (int32_t count = 0; item != nullptr; count++) {
    if (count >= kMaxAttributes) return QUIL_ERROR_INTERNAL;
    AttributeRecord record{};
    const AttributeListItem* next = nullptr;
    const int32_t status = getRecord(item, &record, &next);
    if (statusError(status)) return status;
    // Decoded records come first in their order, blobs after them.
    if (selected(&record, selection, blobs)) total += recordSize(&record, form);
    item = next;
  }
  return total;
}

// Takes the same selection, form and blob arguments as sizeofRecords; passing different ones would
// make the content disagree with the length already written.
int32_t writeRecords(Stream* stream, AttrList list, Selection selection, RecordForm form,
                     bool blobs) noexcept {
  const AttributeListItem* item = list.get();
  for (int32_t count = 0; item != nullptr; count++) {
    if (count >= kMaxAttributes) return sSetError(stream, QUIL_ERROR_INTERNAL);
    AttributeRecord record{};
    const AttributeListItem* next = nullptr;
    int32_t status = getRecord(item, &record, &next);
    if (statusError(status)) return sSetError(stream, status);
    if (selected(&record, selection, blobs)) {
      status = writeRecord(stream, &record, form);
      if (statusError(status)) return status;
    }
    item = next;
  }
  return QUIL_OK;
}

// The SEQUENCE header and OID of a record, the part that decides its DER SET OF place.
int32_t recordPrefix(const AttributeRecord* record, uint8_t* buffer, int32_t* length) noexcept {
  Stream stream{};
  sMemOpen(&stream, buffer, kMaxRecordPrefix);
  // The header is built with the real content size, so its length bytes take part in the ordering:
  // a record with 10 content bytes (30 0A) sorts ahead of one with 20 (30 14), whatever their OIDs
  // are.
  int32_t status = writeSequence(&stream, recordContentSize(record, RecordForm::cms));
  if (statusOK(status)) status = swrite(&stream, record->oid, oidLength(record->oid));
  *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

int32_t comparePrefixes(const uint8_t* a, int32_t aLength, const uint8_t* b,
                        int32_t bLength) noexcept {
  const int32_t common = (aLength < bLength) ? aLength : bLength;
  const int32_t order = std::memcmp(a, b, common);
  if (order != 0) return order;
  // When one prefix is the start of the other, the shorter sorts first.
  return aLength - bLength;
}

// CMS attributes, decoded ones and blobs alike, smallest encoding first.
int32_t writeCmsRecords(Stream* stream, AttrList list) noexcept {
  uint8_t last[kMaxRecordPrefix] = {};
  int32_t lastLength = 0;
  // A selection sort without allocation: each pass rescans the list for the smallest prefix
  // greater than the last one written, writes that record and remembers its prefix. The list
  // itself is not reordered.
  for (int32_t written = 0; written < kMaxAttributes; written++) {
    AttributeRecord best{};
    uint8_t bestPrefix[kMaxRecordPrefix] = {};
    int32_t bestLength = 0;
    bool found = false;
    const AttributeListItem* item = list.get();
    for (int32_t count = 0; item != nullptr; count++) {
      if (count >= kMaxAttributes) return sSetError(stream, QUIL_ERROR_INTERNAL);
      AttributeRecord record{};
      const AttributeListItem* next = nullptr;
      uint8_t prefix[kMaxRecordPrefix];
      int32_t length = 0;
      int32_t status = getRecord(item, &record, &next);
      if (statusOK(status)) status = recordPrefix(&record, prefix, &length);
      if (statusError(status)) return sSetError(stream, status);
      const bool afterLast =
          written == 0 || comparePrefixes(prefix, length, last, lastLength) > 0;
      if (afterLast && (!found || comparePrefixes(prefix, length, bestPrefix, bestLength) < 0)) {
        best = record;
        std::memcpy(bestPrefix, prefix, length);
        bestLength = length;
        found = true;
      }
      item = next;
    }
    // No prefix lies beyond the last one, so the output is complete; an empty list ends here on
    // the first pass.
    if (!found) return QUIL_OK;
    const int32_t status = writeRecord(stream, &best, RecordForm::cms);
    if (statusError(status)) return status;
    std::memcpy(last, bestPrefix, bestLength);
    lastLength = bestLength;
  }
  return sSetError(stream, QUIL_ERROR_INTERNAL);
}

bool isCmsType(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CMS_ATTRIBUTES || type == QUIL_CERTTYPE_RTCS_REQUEST ||
         type == QUIL_CERTTYPE_RTCS_RESPONSE;
}

// Mirrors the headers that writeAttributes puts around the extensions. For 20 bytes of extensions,
// the inner SEQUENCE takes 22, the SET 24, the 11 OID bytes make 35, and the outer SEQUENCE brings
// it to 37.
int32_t extensionRequestSize(int32_t extensionsSize) noexcept {
  return sizeofObject(static_cast<int32_t>(sizeof(kExtensionRequestOid)) +
                      sizeofObject(sizeofObject(extensionsSize)));
}

// The size is that of the bare content. Where an explicit tag surrounds a SEQUENCE, the tag's
// length must cover the SEQUENCE header too: 20 content bytes give a [3] of length 22 holding a
// SEQUENCE of length 20.
int32_t writeWrapper(Stream* stream, int32_t type, int32_t size) noexcept {
  int32_t status = QUIL_OK;
  switch (type) {
    case QUIL_CERTTYPE_CERTIFICATE:
    case QUIL_CERTTYPE_CERTCHAIN:
      status = writeConstructed(stream, sizeofObject(size), 3);
      break;
    case QUIL_CERTTYPE_CRL:
      status = writeConstructed(stream, sizeofObject(size), 0);
      break;
    case QUIL_CERTTYPE_OCSP_REQUEST:
      status = writeConstructed(stream, sizeofObject(size), 2);
      break;
    case QUIL_CERTTYPE_OCSP_RESPONSE:
      status = writeConstructed(stream, sizeofObject(size), 1);
      break;
    case QUIL_CERTTYPE_CRMF_REQUEST:
    case QUIL_CERTTYPE_REVOCATION_REQUEST:
      return QUIL_OK;  // the caller writes its own tag
    case QUIL_CERTTYPE_PKCS10_REQUEST:
    case QUIL_CERTTYPE_CMS_ATTRIBUTES:
    case QUIL_CERTTYPE_RTCS_RESPONSE:
      // Here the [0] tag takes the place of the SET tag, so the size is used directly and no
      // SEQUENCE follows.
      return writeConstructed(stream, size, 0);
    case QUIL_CERTTYPE_RTCS_REQUEST:
      return writeSet(stream, size);
    default:
      break;
  }
  return statusError(status) ? status : writeSequence(stream, size);
}

}  // namespace

int32_t sizeofAttributes(AttrList attributeList, int32_t type) noexcept {
  if (type < 0 || type > QUIL_CERTTYPE_LAST) return QUIL_ERROR_INTERNAL;
  if (attributeList.get() == nullptr) return 0;
  bool encodeBlobs = false;
  int32_t status = getEncodeBlobsOption(&encodeBlobs);
  if (statusError(status)) return status;
  // CMS types pass true for blobs, so the encode-blobs option does not affect them; it governs
  // extensions alone.
  if (isCmsType(type)) return sizeofRecords(attributeList, Selection::all, RecordForm::cms, true);
  if (type != QUIL_CERTTYPE_PKCS10_REQUEST) {
    return sizeofRecords(attributeList, Selection::extensions, RecordForm::extension, encodeBlobs);
  }
  // A PKCS #10 request has two parts: its own attributes in CMS form, and the extensions gathered
  // into a single extension request attribute.
  const int32_t requestSize =
      sizeofRecords(attributeList, Selection::requestAttributes, RecordForm::cms, false);
  const int32_t extensionsSize =
      sizeofRecords(attributeList, Selection::extensions, RecordForm::extension, encodeBlobs);
  if (statusError(requestSize)) return requestSize;
  if (statusError(extensionsSize)) return extensionsSize;
  return requestSize + ((extensionsSize > 0) ? extensionRequestSize(extensionsSize) : 0);
}

int32_t writeAttributes(Stream* stream, AttrList attributeList, int32_t type,
                        int32_t attributeSize) noexcept {
  // A size below 1 is refused, so the 0 that sizeofAttributes returns for an empty list must not
  // be passed on to here.
  if (stream == nullptr || type < 0 || type > QUIL_CERTTYPE_LAST || attributeSize < 1 ||
      attributeSize > MAX_INTLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  bool encodeBlobs = false;
  int32_t status = getEncodeBlobsOption(&encodeBlobs);
  if (statusError(status)) return status;
  status = writeWrapper(stream, type, attributeSize);
  if (statusError(status)) return status;
  if (isCmsType(type)) return writeCmsRecords(stream, attributeList);
  if (type != QUIL_CERTTYPE_PKCS10_REQUEST) {
    return writeRecords(stream, attributeList, Selection::extensions, RecordForm::extension,
                        encodeBlobs);
  }
  status = writeRecords(stream, attributeList, Selection::requestAttributes, RecordForm::cms,
                        false);
  // The extensions are sized again because attributeSize covers both parts, while the nested
  // headers need the extension part alone.
  const int32_t extensionsSize =
      sizeofRecords(attributeList, Selection::extensions, RecordForm::extension, encodeBlobs);
  // With no extensions the extension request is left out altogether, matching the size function,
  // which adds nothing for it in that case.
  if (statusError(status) || statusError(extensionsSize) || extensionsSize == 0) {
    return statusError(status) ? status : (statusError(extensionsSize) ? extensionsSize : 0);
  }
  //   Attribute { extensionRequest, SET { Extensions } }
  status = writeSequence(stream, static_cast<int32_t>(sizeof(kExtensionRequestOid)) +
                                     sizeofObject(sizeofObject(extensionsSize)));
  if (statusOK(status)) status = swrite(stream, kExtensionRequestOid, sizeof(kExtensionRequestOid));
  if (statusOK(status)) status = writeSet(stream, sizeofObject(extensionsSize));
  if (statusOK(status)) status = writeSequence(stream, extensionsSize);
  if (statusError(status)) return status;
  return writeRecords(stream, attributeList, Selection::extensions, RecordForm::extension,
                      encodeBlobs);
}

}  // namespace qv
