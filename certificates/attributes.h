// Extensions and CMS attributes: the definition rows, the ordered attribute list of an object,
// adding, deleting and copying its items. Private to certificates/.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

struct Stream;

// ---- Definition rows --------------------------------------------------------------------------

inline constexpr int32_t ATTRIBUTE_TABLE_EXTENSIONS = 1;
inline constexpr int32_t ATTRIBUTE_TABLE_CMS = 2;

inline constexpr int32_t FIELDID_FOLLOWS = 10000;
inline constexpr int32_t FIELDID_END = 8074;

// Special fieldType values.
inline constexpr int32_t ATTRFIELD_KEYOID = -2;
inline constexpr int32_t ATTRFIELD_RAWANY = -3;
inline constexpr int32_t ATTRFIELD_RAWBITS = -4;
inline constexpr int32_t ATTRFIELD_RAWSEQ = -5;
inline constexpr int32_t ATTRFIELD_OIDCHOICE = -6;
inline constexpr int32_t ATTRFIELD_DN = -7;
inline constexpr int32_t ATTRFIELD_ALTNAME = -8;
inline constexpr int32_t ATTRFIELD_ANYSTRING = -9;

// typeFlags.
inline constexpr int32_t TYPEINFO_KIND_CERT = 0x0001;
inline constexpr int32_t TYPEINFO_KIND_ATTRCERT = 0x0002;
inline constexpr int32_t TYPEINFO_KIND_CRL = 0x0004;
inline constexpr int32_t TYPEINFO_KIND_REQUEST = 0x0008;
inline constexpr int32_t TYPEINFO_KIND_OCSP = 0x0010;
inline constexpr int32_t TYPEINFO_LEVEL_MASK = 0x0700;
inline constexpr int32_t TYPEINFO_LEVEL_SHIFT = 8;
inline constexpr int32_t TYPEINFO_NOCOPY = 0x1000;
inline constexpr int32_t TYPEINFO_CRITICAL = 0x2000;
inline constexpr int32_t TYPEINFO_FIRST = 0x4000;
inline constexpr int32_t TYPEINFO_LAST = 0x8000;

// codingFlags.
inline constexpr int32_t ENCODING_LEVEL_MASK = 0x07;
inline constexpr int32_t ENCODING_OPTIONAL = 0x10;
inline constexpr int32_t ENCODING_DEFAULT = 0x20;
inline constexpr int32_t ENCODING_EXPLICITTAG = 0x40;
inline constexpr int32_t ENCODING_KEYED = 0x80;
inline constexpr int32_t ENCODING_REPEATED = 0x100;
inline constexpr int32_t ENCODING_MAYBEEMPTY = 0x200;
inline constexpr int32_t ENCODING_FIXED = 0x400;
inline constexpr int32_t ENCODING_MULTIPLE = 0x800;
inline constexpr int32_t ENCODING_REQATTR = 0x1000;

struct AttributeListItem;
// A value check: the item in, 0 or a QUIL_ERRTYPE_* out.
using AttrValueCheckFunction = int32_t (*)(const AttributeListItem* item) noexcept;

struct AttributeInfo {
  const uint8_t* oid;      // DER OID on first, keyed and content-type rows
  int32_t fieldId;
  int32_t fieldType;       // universal tag or ATTRFIELD_*
  int32_t tag;             // context tag 0..30, or QUIL_UNUSED
  int32_t typeFlags;
  int32_t codingFlags;
  int32_t low;
  int32_t high;
  int32_t defaultValue;
  const void* extra;       // sub-table, value check or fixed encoding, per fieldType
};

// A row's value check is referenced through this record, so rows stay constant expressions.
struct AttrValueCheck {
  AttrValueCheckFunction function;
};

// The DER length (06, length, body) of an OID held by a row or an item, 0 when there is none or
// it is not a DER OID (the "Unknown" capability rows).
[[nodiscard]] constexpr int32_t getOIDEncodedLength(const uint8_t* oid) noexcept {
  if (oid == nullptr || oid[0] != 0x06 || oid[1] < 1 || oid[1] > 0x7F) return 0;
  return oid[1] + 2;
}
// The value check a row points at (string and DN rows), nullptr when it has none.
[[nodiscard]] AttrValueCheckFunction getAttributeValueCheck(const AttributeInfo* attributeInfo) noexcept;
// The fixed encoding of an ENCODING_FIXED row (length in defaultValue), nullptr when it has none.
[[nodiscard]] const uint8_t* getAttributeFixedEncoding(const AttributeInfo* attributeInfo) noexcept;

// The table for a selector and its row count with the first end row (127, 69); nullptr for
// another selector.
[[nodiscard]] const AttributeInfo* getAttributeInfo(int32_t attributeTable,
                                                    int32_t* noEntries) noexcept;
[[nodiscard]] const AttributeInfo* getGeneralNameInfo(int32_t* noEntries) noexcept;
[[nodiscard]] const AttributeInfo* getContentTypeInfo(int32_t* noEntries) noexcept;
[[nodiscard]] bool checkAttributeAvailable(int32_t fieldId) noexcept;
// The context tag byte of a row, QUIL_STATUS_SPECIAL for the universal tag.
[[nodiscard]] int32_t getFieldEncodedTag(const AttributeInfo* attributeInfo) noexcept;
[[nodiscard]] bool sanityCheckExtensionTables() noexcept;
// The kernel's view of an attribute number (getAttributeAccessInfo, or a stand-in in tests).
using AttributeAccessQuery = int32_t (*)(int32_t attribute, int32_t* access,
                                         int32_t* valueKind) noexcept;
// QUIL_OK when every extension and CMS number has access exactly when the tables define it,
// with a value kind that fits its row; else QUIL_ERROR_INTERNAL and the numbers that differ.
[[nodiscard]] int32_t checkAttributeAclAgreement(AttributeAccessQuery query, int32_t* mismatches,
                                                 int32_t maxMismatches,
                                                 int32_t* mismatchCount) noexcept;
// checkURLString modes.
inline constexpr int32_t URLCHECK_EMAIL = 1;
inline constexpr int32_t URLCHECK_DNS = 2;
inline constexpr int32_t URLCHECK_URL = 4;
// 0, or the error type that refuses the text as an address, DNS name or URL.
[[nodiscard]] int32_t checkURLString(const char* url, int32_t urlLength, int32_t mode) noexcept;
[[nodiscard]] int32_t checkRFC822(const AttributeListItem* item) noexcept;
[[nodiscard]] int32_t checkDNS(const AttributeListItem* item) noexcept;
[[nodiscard]] int32_t checkURL(const AttributeListItem* item) noexcept;
[[nodiscard]] int32_t checkDirectoryName(const AttributeListItem* item) noexcept;

// ---- The attribute list -----------------------------------------------------------------------

// AttributeListItem.flags.
inline constexpr int32_t ATTRFLAG_CRITICAL = 0x01;
inline constexpr int32_t ATTRFLAG_LOCKED = 0x02;
inline constexpr int32_t ATTRFLAG_NOCHECK = 0x04;
inline constexpr int32_t ATTRFLAG_DECODED = 0x08;
inline constexpr int32_t ATTRFLAG_MULTIVALUED = 0x10;
inline constexpr int32_t ATTRFLAG_DEFAULTVALUE = 0x20;
inline constexpr int32_t ATTRFLAG_IGNORED = 0x40;
inline constexpr int32_t ATTRFLAG_MAX = 0x7F;

inline constexpr int32_t ATTRIBUTE_MAX_WRAPPERS = 9;

// Attribute properties.
inline constexpr int32_t ATTRPROP_DEFAULTFIELD = 1;
inline constexpr int32_t ATTRPROP_BLOB = 2;
inline constexpr int32_t ATTRPROP_COMPLETEATTRIBUTE = 3;
inline constexpr int32_t ATTRPROP_LOCKED = 4;
inline constexpr int32_t ATTRPROP_CRITICAL = 5;
inline constexpr int32_t ATTRPROP_DN = 6;
inline constexpr int32_t ATTRPROP_OID = 7;
inline constexpr int32_t ATTRPROP_IGNORED = 8;
inline constexpr int32_t ATTRPROP_VALUE = 9;

inline constexpr int32_t ATTRENUM_BLOBS = 1;
inline constexpr int32_t ATTRENUM_DECODED = 2;

// copyAttribute modes.
inline constexpr int32_t COPY_DIRECT = 1;
inline constexpr int32_t COPY_SUBJECT_TO_ISSUER = 2;

// addAttribute modes.
inline constexpr int32_t ADDATTR_MODE_PLAIN = 0;

struct AttributeListItem {
  int32_t attributeId;           // 0 for a blob
  int32_t fieldId;
  int32_t subFieldId;
  const AttributeInfo* encodingInfo;
  int32_t encodedSize;
  int32_t fieldType;
  int32_t stringTag;             // the tag decoded text was read with, 0 when set as text
  CheckedInt flags;              // ATTRFLAG_*
  int32_t wrapperSizes[ATTRIBUTE_MAX_WRAPPERS];
  const AttributeInfo* wrapperInfo[ATTRIBUTE_MAX_WRAPPERS];
  int32_t wrapperCount;
  int32_t wrapperPos;
  union {
    int32_t intValue;
    void* value;                 // into storage
    DnList dnValue;              // ATTRFIELD_DN: the field's name
  };
  int32_t valueLength;
  const uint8_t* oid;            // blobs: in storage behind the value
  AttrList prev;
  AttrList next;
  int32_t storageSize;
  alignas(8) uint8_t storage[];  // allocated with the item
};

struct AttributeEnumState {
  AttrList current;
  int32_t kind;                  // ATTRENUM_*
};

[[nodiscard]] bool sanityCheckAttributePtr(const AttributeListItem* item) noexcept;
[[nodiscard]] bool sanityCheckAttribute(AttrList attributePtr) noexcept;
void initAttributes() noexcept;
// The core/services walkers' view of an item.
[[nodiscard]] const void* getAttrFunction(const void* attributePtr, int32_t* groupID,
                                          int32_t* attributeID, int32_t* instanceID,
                                          int32_t attrGetType) noexcept;

[[nodiscard]] const AttributeInfo* oidToAttribute(int32_t attributeTable, const uint8_t* oid,
                                                  int32_t oidLength) noexcept;
[[nodiscard]] const AttributeInfo* fieldIDToAttribute(int32_t attributeTable, int32_t fieldId,
                                                      int32_t subFieldId,
                                                      int32_t* attributeId) noexcept;

[[nodiscard]] AttrList findAttributeStart(AttrList attributePtr) noexcept;
[[nodiscard]] AttrList findAttribute(AttrList attributeList, int32_t attributeId,
                                     bool isFieldId) noexcept;
[[nodiscard]] AttrList findAttributeField(AttrList attributeList, int32_t fieldId,
                                          int32_t subFieldId) noexcept;
[[nodiscard]] AttrList findAttributeFieldEx(AttrList attributeList, int32_t fieldId) noexcept;
[[nodiscard]] AttrList findAttributeByOID(AttrList attributeList, const uint8_t* oid,
                                          int32_t oidLength) noexcept;
[[nodiscard]] AttrList findNextFieldInstance(AttrList attributePtr) noexcept;
[[nodiscard]] AttrList findDnInAttribute(AttrList attributePtr) noexcept;
[[nodiscard]] bool checkAttributePresent(AttrList attributeList, int32_t attributeId) noexcept;
[[nodiscard]] bool checkAttributeFieldPresent(AttrList attributeList, int32_t fieldId) noexcept;
[[nodiscard]] AttrList certMoveAttributeCursor(AttrList currentCursor, int32_t certInfoType,
                                               int32_t position) noexcept;
[[nodiscard]] bool checkAttributeListProperty(const AttributeListItem* item,
                                              int32_t property) noexcept;
[[nodiscard]] bool checkAttributeProperty(AttrList attributePtr, int32_t property) noexcept;
void setAttributeProperty(AttrList attributePtr, int32_t property, int32_t optValue) noexcept;
[[nodiscard]] int32_t getAttributeIdInfo(AttrList attributePtr, int32_t* attributeId,
                                         int32_t* fieldId, int32_t* subFieldId) noexcept;
[[nodiscard]] AttrList getFirstAttribute(AttributeEnumState* state, AttrList attributeList,
                                         int32_t enumKind) noexcept;
[[nodiscard]] AttrList getNextAttribute(AttributeEnumState* state) noexcept;
[[nodiscard]] int32_t getAttributeDataValue(AttrList attributePtr, int32_t* value) noexcept;
[[nodiscard]] int32_t getAttributeDataTime(AttrList attributePtr, int64_t* value) noexcept;
[[nodiscard]] int32_t getAttributeDataDN(AttrList attributePtr, DnList* dnList) noexcept;
[[nodiscard]] int32_t getAttributeDataDNPtr(AttrList attributePtr, DnList** dnListPtr) noexcept;
[[nodiscard]] int32_t getAttributeDataPtr(AttrList attributePtr, void** dataPtr,
                                          int32_t* dataLength) noexcept;
[[nodiscard]] int32_t getBlobAttributeDataPtr(AttrList attributePtr, void** dataPtr,
                                              int32_t* dataLength) noexcept;
[[nodiscard]] int32_t getAttributeFieldValue(AttrList attributeList, int32_t fieldId,
                                             int32_t subFieldId, int32_t* value) noexcept;
[[nodiscard]] int32_t getAttributeFieldTime(AttrList attributeList, int32_t fieldId,
                                            int32_t subFieldId, int64_t* value) noexcept;
[[nodiscard]] int32_t getDefaultFieldValue(int32_t fieldId) noexcept;
[[nodiscard]] bool compareAttribute(AttrList attribute1, AttrList attribute2) noexcept;
[[nodiscard]] int32_t fixAttributes(CertificateInfo* certInfo) noexcept;

// ---- Adding and deleting ----------------------------------------------------------------------

[[nodiscard]] int32_t addAttributeField(AttrList* attributeList, int32_t fieldId,
                                        int32_t subFieldId, int32_t value, int32_t flags,
                                        int32_t* errorLocus, int32_t* errorType) noexcept;
[[nodiscard]] int32_t addAttributeFieldString(AttrList* attributeList, int32_t fieldId,
                                              int32_t subFieldId, const void* data,
                                              int32_t dataLength, int32_t flags,
                                              int32_t* errorLocus, int32_t* errorType) noexcept;
[[nodiscard]] int32_t checkAttributeFieldString(AttrList attributeList,
                                                const AttributeInfo* attributeInfo,
                                                int32_t fieldId, int32_t subFieldId,
                                                const void* data, int32_t dataLength,
                                                int32_t flags, int32_t* newDataLength,
                                                int32_t* errorType) noexcept;
[[nodiscard]] int32_t addAttribute(int32_t attributeTable, AttrList* attributeList,
                                   const uint8_t* oid, int32_t oidLength, bool critical,
                                   const void* data, int32_t dataLength, int32_t flags) noexcept;
[[nodiscard]] int32_t deleteAttributeField(AttrList* attributeList, AttrList* listCursor,
                                           AttrList listItem, SelectionInfo* dnSelection) noexcept;
[[nodiscard]] int32_t deleteCompositeAttributeField(AttrList* attributeList, AttrList* listCursor,
                                                    AttrList listItem,
                                                    SelectionInfo* dnSelection) noexcept;
[[nodiscard]] int32_t deleteAttribute(AttrList* attributeList, AttrList* listCursor,
                                      AttrList listItem, SelectionInfo* dnSelection) noexcept;
[[nodiscard]] int32_t deleteCompleteAttribute(AttrList* attributeList, AttrList* listCursor,
                                              int32_t attributeId,
                                              SelectionInfo* dnSelection) noexcept;
void deleteAttributes(AttrList* attributeList) noexcept;
[[nodiscard]] int32_t findFieldInsertLocation(AttrList attributeList, int32_t fieldId,
                                              int32_t subFieldId, AttrList* insertPoint) noexcept;

// ---- Copying -----------------------------------------------------------------------------------

[[nodiscard]] int32_t copyAttributeField(AttributeListItem** destItem,
                                         const AttributeListItem* srcItem) noexcept;
[[nodiscard]] int32_t copyAttribute(AttrList* destList, AttrList srcAttribute,
                                    int32_t copyMode) noexcept;
[[nodiscard]] int32_t copyAttributes(AttrList* destList, AttrList srcList, int32_t* errorLocus,
                                     int32_t* errorType) noexcept;
// Replaces the subject's authorityKeyIdentifier: a cursor standing on it moves off it.
[[nodiscard]] int32_t copyIssuerAttributes(AttrList* destList, AttrList srcList, int32_t type,
                                           int32_t* errorLocus, int32_t* errorType,
                                           AttrList* listCursor = nullptr) noexcept;
[[nodiscard]] int32_t copyCRMFRequestAttributes(AttrList* destList, AttrList srcList) noexcept;
[[nodiscard]] int32_t copyRTCSRequestAttributes(AttrList* destList, AttrList srcList) noexcept;
[[nodiscard]] int32_t copyOCSPRequestAttributes(AttrList* destList, AttrList srcList) noexcept;
[[nodiscard]] int32_t copyRevocationAttributes(AttrList* destList, AttrList srcList) noexcept;

// ---- Reading, writing and checking (the table-driven codec) ----------------------------------

[[nodiscard]] int32_t readAttributes(Stream* stream, AttrList* attributeList, int32_t type,
                                     int32_t attributeLength, int32_t* errorLocus,
                                     int32_t* errorType) noexcept;
[[nodiscard]] int32_t readAttribute(Stream* stream, AttrList* attributeList,
                                    const AttributeInfo* attributeInfo, int32_t dataLength,
                                    bool critical, int32_t* errorLocus,
                                    int32_t* errorType) noexcept;
[[nodiscard]] int32_t sizeofAttributes(AttrList attributeList, int32_t type) noexcept;
[[nodiscard]] int32_t writeAttributes(Stream* stream, AttrList attributeList, int32_t type,
                                      int32_t attributeSize) noexcept;
[[nodiscard]] int32_t sizeofAttributeField(const AttributeListItem* item) noexcept;
[[nodiscard]] int32_t checkAttributes(int32_t attributeTable, AttrList attributeList,
                                      int32_t* errorLocus, int32_t* errorType) noexcept;

}  // namespace qv
