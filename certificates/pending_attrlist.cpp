// Stand-ins that refuse until the code behind them lands; each goes when its real
// definition arrives.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "certificates/attributes.h"
#include "certificates/cert.h"
#include "certificates/cert_io.h"
#include "certificates/certificates.h"
#include "certificates/chain.h"
#include "certificates/checks.h"
#include "certificates/components.h"
#include "certificates/dn.h"
#include "certificates/entries.h"

namespace qv {

// Gives every attribute list operation its negative answer: predicates say false, searches and
// cursor moves return a null AttrList, status functions return QUIL_ERROR_NOTAVAIL, and the void
// functions do nothing. No argument is read or written, so lists, cursors, selections and output
// parameters stay exactly as the caller passed them. The answers agree with one another: a search
// finds nothing, the matching presence test is false, and an enumeration is over at its first
// step. Since no state is kept, initAttributes has no effect on later calls.
bool sanityCheckAttributePtr(const AttributeListItem* item) noexcept { return false; }
bool sanityCheckAttribute(AttrList attributePtr) noexcept { return false; }
void initAttributes() noexcept {  }
// The three ID outputs are left unset along with the nullptr result, so a caller may read them
// only after a non-null return or after giving them values itself.
const void* getAttrFunction(const void* attributePtr, int32_t* groupID, int32_t* attributeID, int32_t* instanceID, int32_t attrGetType) noexcept { return nullptr; }
// CHECKED_NULL builds an empty AttrList, the same value the other searches here return for no
// match. A caller must test for it before following the result.
AttrList findAttributeStart(AttrList attributePtr) noexcept { return AttrList{CHECKED_NULL}; }
AttrList findAttribute(AttrList attributeList, int32_t attributeId, bool isFieldId) noexcept { return AttrList{CHECKED_NULL}; }
AttrList findAttributeField(AttrList attributeList, int32_t fieldId, int32_t subFieldId) noexcept { return AttrList{CHECKED_NULL}; }
AttrList findAttributeFieldEx(AttrList attributeList, int32_t fieldId) noexcept { return AttrList{CHECKED_NULL}; }
AttrList findAttributeByOID(AttrList attributeList, const uint8_t* oid, int32_t oidLength) noexcept { return AttrList{CHECKED_NULL}; }
AttrList findNextFieldInstance(AttrList attributePtr) noexcept { return AttrList{CHECKED_NULL}; }
AttrList findDnInAttribute(AttrList attributePtr) noexcept { return AttrList{CHECKED_NULL}; }
// False whatever the list holds, in step with findAttribute, which returns null for the same list
// and ID. Code that adds an attribute only when it is absent will therefore go on to the add, and
// gets QUIL_ERROR_NOTAVAIL there.
bool checkAttributePresent(AttrList attributeList, int32_t attributeId) noexcept { return false; }
bool checkAttributeFieldPresent(AttrList attributeList, int32_t fieldId) noexcept { return false; }
// The result is null and not currentCursor, even for a move that would stay in place. A caller
// that assigns it straight to its cursor loses the old position, so keep a copy where that
// matters.
AttrList certMoveAttributeCursor(AttrList currentCursor, int32_t certInfoType, int32_t position) noexcept { return AttrList{CHECKED_NULL}; }
bool checkAttributeListProperty(const AttributeListItem* item, int32_t property) noexcept { return false; }
bool checkAttributeProperty(AttrList attributePtr, int32_t property) noexcept { return false; }
// With no status to return, the call drops the property silently; checkAttributeProperty for the
// same property still says false afterwards.
void setAttributeProperty(AttrList attributePtr, int32_t property, int32_t optValue) noexcept {  }
int32_t getAttributeIdInfo(AttrList attributePtr, int32_t* attributeId, int32_t* fieldId, int32_t* subFieldId) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The state is not filled in, and the null result ends a loop that tests the attribute before its
// body. Such a loop makes zero passes, and getNextAttribute is not reached.
AttrList getFirstAttribute(AttributeEnumState* state, AttrList attributeList, int32_t enumKind) noexcept { return AttrList{CHECKED_NULL}; }
AttrList getNextAttribute(AttributeEnumState* state) noexcept { return AttrList{CHECKED_NULL}; }
// This and the getters below leave their outputs alone on error. For example, a value preset to 5
// is still 5 after the call, so the status has to be tested before the output is used.
int32_t getAttributeDataValue(AttrList attributePtr, int32_t* value) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getAttributeDataTime(AttrList attributePtr, int64_t* value) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getAttributeDataDN(AttrList attributePtr, DnList* dnList) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getAttributeDataDNPtr(AttrList attributePtr, DnList** dnListPtr) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getAttributeDataPtr(AttrList attributePtr, void** dataPtr, int32_t* dataLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getBlobAttributeDataPtr(AttrList attributePtr, void** dataPtr, int32_t* dataLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getAttributeFieldValue(AttrList attributeList, int32_t fieldId, int32_t subFieldId, int32_t* value) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getAttributeFieldTime(AttrList attributeList, int32_t fieldId, int32_t subFieldId, int64_t* value) noexcept { return QUIL_ERROR_NOTAVAIL; }
// There is no output parameter, so the error code comes back in the place where a default value
// would. Test it as a status before storing it in a field.
int32_t getDefaultFieldValue(int32_t fieldId) noexcept { return QUIL_ERROR_NOTAVAIL; }
// False even when both arguments are the same attribute, so the result cannot serve as an identity
// test.
bool compareAttribute(AttrList attribute1, AttrList attribute2) noexcept { return false; }
int32_t fixAttributes(CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The list head, errorLocus and errorType are all untouched. After a failure the locus and type
// still describe whatever was recorded before the call, and only the status belongs to this one.
int32_t addAttributeField(AttrList* attributeList, int32_t fieldId, int32_t subFieldId, int32_t value, int32_t flags, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t addAttributeFieldString(AttrList* attributeList, int32_t fieldId, int32_t subFieldId, const void* data, int32_t dataLength, int32_t flags, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkAttributeFieldString(AttrList attributeList, const AttributeInfo* attributeInfo, int32_t fieldId, int32_t subFieldId, const void* data, int32_t dataLength, int32_t flags, int32_t* newDataLength, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t addAttribute(int32_t attributeTable, AttrList* attributeList, const uint8_t* oid, int32_t oidLength, bool critical, const void* data, int32_t dataLength, int32_t flags) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The item stays linked and the cursor and DN selection still refer to what they did before, so
// nothing needs repair after the error.
int32_t deleteAttributeField(AttrList* attributeList, AttrList* listCursor, AttrList listItem, SelectionInfo* dnSelection) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t deleteCompositeAttributeField(AttrList* attributeList, AttrList* listCursor, AttrList listItem, SelectionInfo* dnSelection) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t deleteAttribute(AttrList* attributeList, AttrList* listCursor, AttrList listItem, SelectionInfo* dnSelection) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t deleteCompleteAttribute(AttrList* attributeList, AttrList* listCursor, int32_t attributeId, SelectionInfo* dnSelection) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The list is neither freed nor set to null: *attributeList holds the same pointer after the call,
// and a caller that wants an empty head must not infer one from having called this.
void deleteAttributes(AttrList* attributeList) noexcept {  }
int32_t findFieldInsertLocation(AttrList attributeList, int32_t fieldId, int32_t subFieldId, AttrList* insertPoint) noexcept { return QUIL_ERROR_NOTAVAIL; }
// *destItem is not set, so there is no new item for the caller to link or free.
int32_t copyAttributeField(AttributeListItem** destItem, const AttributeListItem* srcItem) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The copy functions from here on leave *destList as it was, with no partly copied list to undo;
// an empty destination is still empty after the error.
int32_t copyAttribute(AttrList* destList, AttrList srcAttribute, int32_t copyMode) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyAttributes(AttrList* destList, AttrList srcList, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyIssuerAttributes(AttrList* destList, AttrList srcList, int32_t type, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyCRMFRequestAttributes(AttrList* destList, AttrList srcList) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyRTCSRequestAttributes(AttrList* destList, AttrList srcList) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyOCSPRequestAttributes(AttrList* destList, AttrList srcList) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyRevocationAttributes(AttrList* destList, AttrList srcList) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
