// Lookups, placeholders, enumeration, the attribute cursor, values and comparison.
#include "tests/certificates/attrlist_test_support.h"

namespace qv {
namespace {

using attrtest::addNumber;
using attrtest::addString;
using attrtest::Bytes;
using attrtest::fromHex;
using attrtest::OwnedList;

// Covers the three answers of findAttributeFieldEx: the real item when the field is present, a
// placeholder for a whole attribute or a defaulted field, and null otherwise.
TEST(AttrListLookup, PlaceholdersForWholeAttributesAndDefaults) {
  OwnedList list;
  ASSERT_EQ(addNumber(list, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1), QUIL_OK);
  const AttrList ca = findAttributeFieldEx(list.head, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA);
  EXPECT_EQ(ca.get(), list.first());
  // The attribute is present but this field is not, and it has no default to offer, so the result
  // is null and not a placeholder.
  EXPECT_EQ(findAttributeFieldEx(list.head, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT).get(),
            nullptr);
  const AttrList whole = findAttributeFieldEx(list.head, QUIL_ATTR_EXT_BASICCONSTRAINTS);
  // The placeholder answers through its properties, so callers can tell a whole attribute from a
  // defaulted field without reading item data.
  EXPECT_TRUE(checkAttributeProperty(whole, ATTRPROP_COMPLETEATTRIBUTE));
  EXPECT_FALSE(checkAttributeProperty(whole, ATTRPROP_DEFAULTFIELD));
  EXPECT_FALSE(checkAttributeProperty(whole, ATTRPROP_BLOB));
  // A DEFAULT field of a present attribute.
  ASSERT_EQ(addNumber(list, QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYSOMEREASONS, 3), QUIL_OK);
  const AttrList defaulted =
      findAttributeFieldEx(list.head, QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_INDIRECTCRL);
  EXPECT_TRUE(checkAttributeProperty(defaulted, ATTRPROP_DEFAULTFIELD));
  EXPECT_EQ(getDefaultFieldValue(QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_INDIRECTCRL), 0);
  // A field without a default returns an error code in place of a value, so the result has to be
  // checked before it is used as a number.
  EXPECT_EQ(getDefaultFieldValue(2209), QUIL_ERROR_INTERNAL);
  // An absent attribute gives none either way.
  EXPECT_EQ(findAttributeFieldEx(list.head, QUIL_ATTR_EXT_KEYUSAGE).get(), nullptr);
  // Placeholders never change and never join a list.
  setAttributeProperty(whole, ATTRPROP_CRITICAL, 0);
  // The set call on the placeholder is ignored. It stands for whichever attribute was asked for,
  // so a change kept there would leak into other lookups.
  EXPECT_FALSE(checkAttributeProperty(whole, ATTRPROP_CRITICAL));
  EXPECT_EQ(copyAttribute(&list.head, whole, COPY_DIRECT), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(deleteAttributeField(&list.head, nullptr, defaulted, nullptr), QUIL_ERROR_INTERNAL);
  // Still the two items added above, so none of the refused calls touched the list.
  EXPECT_EQ(attrtest::listLength(list.head), 2);
}

// Uses one attribute with two fields and another with three names to separate lookups by
// attribute, by field and by subfield.
TEST(AttrListLookup, AttributesFieldsAndSubFields) {
  OwnedList list;
  ASSERT_EQ(addNumber(list, 2273, 1), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2274, 4), QUIL_OK);
  ASSERT_EQ(addString(list, 2270, "a@example.com", 2108), QUIL_OK);
  ASSERT_EQ(addString(list, 2270, "www.example.com", 2109), QUIL_OK);
  ASSERT_EQ(addString(list, 2270, "two.example.com", 2109), QUIL_OK);
  EXPECT_EQ(findAttribute(list.head, 2272, false).get()->fieldId, 2273);
  // With the last argument true, a field number is accepted and leads to the start of its
  // attribute, so 2274 gives the item for 2273.
  EXPECT_EQ(findAttribute(list.head, 2274, true).get()->fieldId, 2273);
  EXPECT_EQ(findAttribute(list.head, 2274, false).get(), nullptr);  // a field, not an attribute
  EXPECT_TRUE(checkAttributePresent(list.head, 2270));
  EXPECT_FALSE(checkAttributePresent(list.head, 2274));
  EXPECT_TRUE(checkAttributeFieldPresent(list.head, 2274));
  const AttrList dns = findAttributeField(list.head, 2270, 2109);
  ASSERT_NE(dns.get(), nullptr);
  EXPECT_EQ(dns.get()->subFieldId, 2109);
  // The next instance has to match both field and subfield; here it is the second 2109 name, which
  // directly follows the first.
  EXPECT_EQ(findNextFieldInstance(dns).get(), dns.get()->next.get());
  // Goes back from the 2109 name to the first item of the attribute, even though that item has
  // another subfield.
  EXPECT_EQ(findAttributeStart(dns).get()->subFieldId, 2108);
  // Null covers a subfield that isn't in the list, a number that matches no name here, and a field
  // that is absent.
  EXPECT_EQ(findAttributeField(list.head, 2270, 2113).get(), nullptr);
  EXPECT_EQ(findAttributeField(list.head, 2270, 2200).get(), nullptr);
  EXPECT_EQ(findAttributeField(list.head, 2150, 0).get(), nullptr);
  int32_t value = 0;
  EXPECT_EQ(getAttributeFieldValue(list.head, 2274, 0, &value), QUIL_OK);
  EXPECT_EQ(value, 4);
  // Absence and misuse get different codes: a missing field is not found, while reading a name as
  // a number is an internal error.
  EXPECT_EQ(getAttributeFieldValue(list.head, 2266, 0, &value), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(getAttributeFieldValue(list.head, 2270, 2108, &value), QUIL_ERROR_INTERNAL);
  int64_t when = 0;
  EXPECT_EQ(getAttributeFieldTime(list.head, 2274, 0, &when), QUIL_ERROR_INTERNAL);
  void* data = nullptr;
  int32_t length = 0;
  ASSERT_EQ(getAttributeDataPtr(dns, &data, &length), QUIL_OK);
  EXPECT_EQ(std::string(static_cast<char*>(data), length), "www.example.com");
  // The blob accessor refuses a decoded item, so callers have to know which kind they hold before
  // asking for its data.
  EXPECT_EQ(getBlobAttributeDataPtr(dns, &data, &length), QUIL_ERROR_INTERNAL);
}

TEST(AttrListLookup, TimesAreStoredAsSeconds) {
  OwnedList list;
  const int64_t when = 1798761600;  // 2027-01-01
  int32_t locus = 0;
  int32_t type = 0;
  // The size tells the library how to read the pointer, so it has to be that of a 64-bit time.
  ASSERT_EQ(addAttributeFieldString(&list.head, QUIL_ATTR_EXT_INVALIDITYDATE, 0, &when,
                                    sizeof(when), 0, &locus, &type),
            QUIL_OK);
  int64_t read = 0;
  EXPECT_EQ(getAttributeFieldTime(list.head, QUIL_ATTR_EXT_INVALIDITYDATE, 0, &read), QUIL_OK);
  EXPECT_EQ(read, when);
  int32_t value = 0;
  // A time can't be read through the 32-bit call, which keeps it from being cut short without
  // notice.
  EXPECT_EQ(getAttributeFieldValue(list.head, QUIL_ATTR_EXT_INVALIDITYDATE, 0, &value),
            QUIL_ERROR_INTERNAL);
  // Four bytes are too few for a time. The call fails with a size error and does not read past the
  // variable.
  const int32_t shortTime = 7;
  EXPECT_EQ(addAttributeFieldString(&list.head, QUIL_ATTR_EXT_OCSP_ARCHIVECUTOFF, 0, &shortTime,
                                    sizeof(shortTime), 0, &locus, &type),
            QUIL_ARGERROR_NUM1);
  EXPECT_EQ(type, QUIL_ERRTYPE_ATTR_SIZE);
}

// Two blobs behind three decoded items.
struct MixedList {
  OwnedList list;
  // The OIDs are members so that tests can look the blobs up again. They differ only in their last
  // byte, which makes a comparison that stops early pick the wrong one.
  Bytes oidA = fromHex("06032a0301");
  Bytes oidB = fromHex("06032a0302");
  // Uses EXPECT because the ASSERT macros return from the function on failure, which a constructor
  // does not allow.
  MixedList() {
    EXPECT_EQ(addNumber(list, 2266, 1), QUIL_OK);
    EXPECT_EQ(addNumber(list, 2273, 1), QUIL_OK);
    EXPECT_EQ(addNumber(list, 2274, 1), QUIL_OK);
    EXPECT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, oidA.data(), 5, false,
                           "\x05\x00", 2, 0),
              QUIL_OK);
    // The true argument marks this blob critical, which the OID test reads back. Its value is an
    // OCTET STRING holding the single byte 07.
    EXPECT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, oidB.data(), 5, true,
                           "\x04\x01\x07", 3, 0),
              QUIL_OK);
  }
};

TEST(AttrListLookup, EnumerationAndCursorStopAtTheBlobs) {
  MixedList m;
  // Keeps the position between calls, so getFirstAttribute must run before getNextAttribute. The
  // same state is reused for the second loop because starting again resets it.
  AttributeEnumState state{};
  int32_t decoded = 0;
  for (AttrList item = getFirstAttribute(&state, m.list.head, ATTRENUM_DECODED);
       item.get() != nullptr; item = getNextAttribute(&state)) {
    EXPECT_FALSE(checkAttributeProperty(item, ATTRPROP_BLOB));
    decoded++;
  }
  EXPECT_EQ(decoded, 3);
  int32_t blobs = 0;
  // The head passed in is a decoded item, so the enumeration has to skip ahead to the first blob
  // by itself.
  for (AttrList item = getFirstAttribute(&state, m.list.head, ATTRENUM_BLOBS);
       item.get() != nullptr; item = getNextAttribute(&state)) {
    EXPECT_TRUE(checkAttributeProperty(item, ATTRPROP_BLOB));
    int32_t id = -1;
    // A blob is known only by its OID, so asking for its number reports not found. Outputs that
    // aren't wanted may be null.
    EXPECT_EQ(getAttributeIdInfo(item, &id, nullptr, nullptr), QUIL_ERROR_NOTFOUND);
    blobs++;
  }
  EXPECT_EQ(blobs, 2);
  // The last attribute the cursor reaches is the last decoded one.
  AttrList cursor = certMoveAttributeCursor(m.list.head, QUIL_ATTR_GEN_CURRENT_GROUP,
                                            QUIL_CURSOR_LAST);
  ASSERT_NE(cursor.get(), nullptr);
  // A group move lands on the first field of the last attribute: 2273, not 2274, although 2274 is
  // the last decoded item.
  EXPECT_EQ(cursor.get()->fieldId, 2273);
  cursor = certMoveAttributeCursor(cursor, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_NEXT);
  EXPECT_EQ(cursor.get()->fieldId, 2274);
  // A blob follows 2274 in the list, yet the step gives null: the cursor treats the first blob as
  // the end.
  EXPECT_EQ(certMoveAttributeCursor(cursor, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_NEXT).get(),
            nullptr);
  EXPECT_EQ(certMoveAttributeCursor(cursor, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST)
                .get(),
            m.list.first());
  // An unknown selector and an unknown movement code both give null, so a caller should keep its
  // old cursor until the result is checked.
  EXPECT_EQ(certMoveAttributeCursor(cursor, 16, QUIL_CURSOR_FIRST).get(), nullptr);
  EXPECT_EQ(certMoveAttributeCursor(cursor, QUIL_ATTR_GEN_CURRENT, -204).get(), nullptr);
  // A list whose head is a blob has no decoded part.
  OwnedList onlyBlobs;
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &onlyBlobs.head, m.oidA.data(), 5, false,
                         "\x05\x00", 2, 0),
            QUIL_OK);
  // Both calls must look at the head itself before using it, since the first item is already past
  // the decoded part.
  EXPECT_EQ(getFirstAttribute(&state, onlyBlobs.head, ATTRENUM_DECODED).get(), nullptr);
  EXPECT_EQ(findAttributeField(onlyBlobs.head, 2266, 0).get(), nullptr);
}

// Searches by encoded OID, where both the bytes and the given length have to match a blob.
TEST(AttrListLookup, OidLookupFindsBlobsOnly) {
  MixedList m;
  const AttrList b = findAttributeByOID(m.list.head, m.oidB.data(), 5);
  ASSERT_NE(b.get(), nullptr);
  void* data = nullptr;
  int32_t length = 0;
  ASSERT_EQ(getBlobAttributeDataPtr(b, &data, &length), QUIL_OK);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length),
            fromHex("040107"));
  EXPECT_TRUE(checkAttributeProperty(b, ATTRPROP_CRITICAL));
  // keyUsage is present decoded; its OID finds nothing.
  const Bytes keyUsage = fromHex("0603551d0f");
  EXPECT_EQ(findAttributeByOID(m.list.head, keyUsage.data(), 5).get(), nullptr);
  // The right bytes with a length of 4 don't match, since the encoding is 5 bytes long.
  EXPECT_EQ(findAttributeByOID(m.list.head, m.oidB.data(), 4).get(), nullptr);
  // The header announces three content bytes but only two follow. The bytes agree with the start
  // of both blobs' OIDs, so a prefix comparison would wrongly succeed.
  const Bytes prefix = fromHex("06032a03");
  EXPECT_EQ(findAttributeByOID(m.list.head, prefix.data(), 4).get(), nullptr);
}

TEST(AttrListLookup, CompareAttributes) {
  OwnedList a;
  OwnedList b;
  OwnedList c;
  ASSERT_EQ(addNumber(a, 2266, 5), QUIL_OK);
  // The value 5 is the same as in the first list and only the critical flag differs, so a
  // comparison of values alone would call them equal.
  ASSERT_EQ(addNumber(b, 2266, 5, 0, ATTRFLAG_CRITICAL), QUIL_OK);
  EXPECT_FALSE(compareAttribute(a.head, b.head));  // criticality alone differs
  ASSERT_EQ(addNumber(c, 2266, 5), QUIL_OK);
  EXPECT_TRUE(compareAttribute(a.head, c.head));

  OwnedList sanA;
  OwnedList sanB;
  for (OwnedList* list : {&sanA, &sanB}) {
    ASSERT_EQ(addString(*list, 2270, "a@example.com", 2108), QUIL_OK);
    ASSERT_EQ(addString(*list, 2270, "www.example.com", 2109), QUIL_OK);
  }
  EXPECT_TRUE(compareAttribute(sanA.head, sanB.head));
  ASSERT_EQ(addString(sanB, 2270, "two.example.com", 2109), QUIL_OK);
  EXPECT_FALSE(compareAttribute(sanA.head, sanB.head));  // one attribute ends first
  ASSERT_EQ(addNumber(sanA, 2274, 1), QUIL_OK);           // a following attribute doesn't count
  // The name is added after 2274 but belongs to 2270, so insertion has to place it with the other
  // names for the next comparison to hold.
  ASSERT_EQ(addString(sanA, 2270, "two.example.com", 2109), QUIL_OK);
  // One attribute ends where 2274 begins and the other at the end of its list; both count as the
  // same end.
  EXPECT_TRUE(compareAttribute(sanA.head, sanB.head));
  EXPECT_FALSE(compareAttribute(sanA.head, a.head));
}

TEST(AttrListLookup, PropertiesAndAccessor) {
  OwnedList list;
  ASSERT_EQ(addNumber(list, 2266, 5), QUIL_OK);
  ASSERT_EQ(addString(list, 2295, "\x06\x03\x2a\x03\x04", 0, 0), QUIL_OK);
  // A second handle on the same item, not a copy of it, so changes made through it are seen in the
  // list.
  const AttrList first = list.head;
  setAttributeProperty(first, ATTRPROP_LOCKED, 1);  // only value 0 sets it
  EXPECT_FALSE(checkAttributeProperty(first, ATTRPROP_LOCKED));
  setAttributeProperty(first, ATTRPROP_LOCKED, 0);
  EXPECT_TRUE(checkAttributeProperty(first, ATTRPROP_LOCKED));
  // For this property the last argument is the number to store, unlike the flags above, where it
  // has to be 0.
  setAttributeProperty(first, ATTRPROP_VALUE, 9);
  int32_t value = 0;
  EXPECT_EQ(getAttributeDataValue(first, &value), QUIL_OK);
  EXPECT_EQ(value, 9);
  // A value on a data item would overwrite its storage pointer: refused.
  AttrList oid{CHECKED_NULL};
  oid.set(list.first()->next.get());
  void* before = oid.get()->value;
  setAttributeProperty(oid, ATTRPROP_VALUE, 9);
  EXPECT_EQ(oid.get()->value, before);
  EXPECT_TRUE(checkAttributeProperty(oid, ATTRPROP_OID));
  // An unknown property number reads as false and not as an error, so a mistyped constant would go
  // unnoticed.
  EXPECT_FALSE(checkAttributeProperty(oid, 10));

  int32_t group = 0;
  int32_t attribute = 0;
  int32_t instance = 0;
  // Code 3 steps to the following item and code 2 to the one before. The outputs describe the item
  // arrived at, here field 2295 of attribute 2294.
  EXPECT_EQ(getAttrFunction(list.first(), &group, &attribute, &instance, 3), oid.get());
  EXPECT_EQ(group, 2294);
  EXPECT_EQ(attribute, 2295);
  EXPECT_EQ(getAttrFunction(oid.get(), &group, &attribute, &instance, 2), list.first());
  EXPECT_EQ(getAttrFunction(oid.get(), &group, &attribute, &instance, 3), nullptr);
  // Stepping off the end also clears the outputs, so numbers from the previous item can't be
  // mistaken for a result.
  EXPECT_EQ(group, 0);
  EXPECT_EQ(getAttrFunction(oid.get(), &group, &attribute, &instance, 4), nullptr);
  // The placeholder isn't part of any list, so the accessor gives null for it instead of exposing
  // its contents.
  EXPECT_EQ(getAttrFunction(completeAttribute.get(), &group, &attribute, &instance, 1), nullptr);
}

}  // namespace
}  // namespace qv
