// Access to the attribute definition rows and the start-up check over them.
#include <iterator>

#include "certificates/attr_table_check.h"
#include "certificates/attr_table_cms.h"
#include "certificates/attr_table_ext.h"
#include "certificates/attr_table_names.h"
#include "certificates/attributes.h"

namespace qv {

namespace {

// Hands out the extension, CMS, GeneralName and content-type tables with their row counts, and
// interprets single rows for tags, value checks and fixed bytes. The tables are constant data, so
// consistency is proved by static_assert during the build, and sanityCheckExtensionTables can
// repeat the same test at run time. Each count is one less than the array size because the arrays
// close with two end rows and the count takes in the first: contentTypeInfo has 11 rows plus 2, so
// its count is 12.
static_assert(static_cast<int32_t>(std::size(extensionInfo)) == EXTENSION_INFO_ENTRIES + 1);
static_assert(static_cast<int32_t>(std::size(cmsAttributeInfo)) == CMS_ATTRIBUTE_INFO_ENTRIES + 1);
static_assert(static_cast<int32_t>(std::size(generalNameInfo)) == GENERAL_NAME_INFO_ENTRIES + 1);
static_assert(static_cast<int32_t>(std::size(contentTypeInfo)) == CONTENT_TYPE_INFO_ENTRIES + 1);

constexpr AttrSubTables subTables{generalNameInfo, contentTypeInfo, CONTENT_TYPE_INFO_ENTRIES};

// GeneralName rows carry no OIDs, so that table passes false for the OID requirement; the
// content-type table alone asks for the content-type numbering check.
constexpr bool checkAllAttributeTables() noexcept {
  return checkAttributeMapTables() &&
         checkExtensionTableWith(extensionInfo, EXTENSION_INFO_ENTRIES, true, false, subTables) &&
         checkExtensionTableWith(cmsAttributeInfo, CMS_ATTRIBUTE_INFO_ENTRIES, true, false,
                                 subTables) &&
         checkExtensionTableWith(generalNameInfo, GENERAL_NAME_INFO_ENTRIES, false, false,
                                 subTables) &&
         checkExtensionTableWith(contentTypeInfo, CONTENT_TYPE_INFO_ENTRIES, true, true,
                                 subTables);
}

static_assert(checkAllAttributeTables(), "an attribute definition row is inconsistent");

}  // namespace

bool checkExtensionTable(const AttributeInfo* table, int32_t noEntries, bool oidsRequired,
                         bool contentTypeNumbering) noexcept {
  if (table == nullptr || noEntries < 1) return false;
  return checkExtensionTableWith(table, noEntries, oidsRequired, contentTypeNumbering, subTables);
}

// The count is zeroed before the switch, so an unknown table yields nullptr together with 0
// entries.
const AttributeInfo* getAttributeInfo(int32_t attributeTable, int32_t* noEntries) noexcept {
  if (noEntries == nullptr) return nullptr;
  *noEntries = 0;
  switch (attributeTable) {
    case ATTRIBUTE_TABLE_EXTENSIONS:
      *noEntries = EXTENSION_INFO_ENTRIES;
      return extensionInfo;
    case ATTRIBUTE_TABLE_CMS:
      *noEntries = CMS_ATTRIBUTE_INFO_ENTRIES;
      return cmsAttributeInfo;
    default:
      return nullptr;
  }
}

const AttributeInfo* getGeneralNameInfo(int32_t* noEntries) noexcept {
  if (noEntries == nullptr) return nullptr;
  *noEntries = GENERAL_NAME_INFO_ENTRIES;
  return generalNameInfo;
}

const AttributeInfo* getContentTypeInfo(int32_t* noEntries) noexcept {
  if (noEntries == nullptr) return nullptr;
  *noEntries = CONTENT_TYPE_INFO_ENTRIES;
  return contentTypeInfo;
}

// Ids between the two ranges, such as 2400, are refused without a table search.
bool checkAttributeAvailable(int32_t fieldId) noexcept {
  if (fieldId >= 2200 && fieldId <= 2385) {
    return fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, fieldId, 0, nullptr) != nullptr;
  }
  if (fieldId >= 2500 && fieldId <= 2584) {
    return fieldIDToAttribute(ATTRIBUTE_TABLE_CMS, fieldId, 0, nullptr) != nullptr;
  }
  return false;
}

int32_t getFieldEncodedTag(const AttributeInfo* attributeInfo) noexcept {
  if (attributeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t tag = attributeInfo->tag;
  if (tag == QUIL_UNUSED) return QUIL_STATUS_SPECIAL;
  // Tag numbers stop at 30 because 31 in the low bits announces the multi-byte tag form.
  if (tag < 0 || tag > 30) return QUIL_ERROR_INTERNAL;
  const int32_t type = attributeInfo->fieldType;
  // These types have constructed content, and an explicit tag wraps a whole inner element, so the
  // constructed bit is set: directoryName [4] gives 0xA4, while dNSName [2] gives 0x82.
  if (type == BER_SEQUENCE || type == BER_SET || type == ATTRFIELD_DN ||
      (attributeInfo->codingFlags & ENCODING_EXPLICITTAG)) {
    return 0xA0 + tag;
  }
  return 0x80 + tag;
}

bool sanityCheckExtensionTables() noexcept { return checkAllAttributeTables(); }

AttrValueCheckFunction getAttributeValueCheck(const AttributeInfo* attributeInfo) noexcept {
  if (attributeInfo == nullptr || attributeInfo->extra == nullptr) return nullptr;
  // The untyped extra pointer holds something other than an AttrValueCheck in these rows, so the
  // cast below must not be reached for them.
  if (attributeInfo->fieldType == ATTRFIELD_ALTNAME ||
      attributeInfo->fieldType == ATTRFIELD_OIDCHOICE ||
      (attributeInfo->codingFlags & ENCODING_FIXED)) {
    return nullptr;
  }
  return static_cast<const AttrValueCheck*>(attributeInfo->extra)->function;
}

// The returned bytes carry no length of their own; the row's defaultValue holds it.
const uint8_t* getAttributeFixedEncoding(const AttributeInfo* attributeInfo) noexcept {
  if (attributeInfo == nullptr || !(attributeInfo->codingFlags & ENCODING_FIXED)) return nullptr;
  return static_cast<const uint8_t*>(attributeInfo->extra);
}

}  // namespace qv
