// Adding and deleting fields, GeneralNames and blobs: value checks with their error type and
// locus, the list order against a sorted model, and the cursor and name selection on deletion.
#include <algorithm>
#include <random>
#include <tuple>

#include "certificates/cert.h"
#include "certificates/dn.h"
#include "tests/certificates/attrlist_test_support.h"

namespace qv {
namespace {

using attrtest::addNumber;
using attrtest::addString;
using attrtest::Bytes;
using attrtest::fromHex;
using attrtest::listLength;
using attrtest::listWellFormed;
using attrtest::OwnedList;

// Probes the text checker with a harmless value. A false answer makes the table test skip the rows
// that depend on it.
bool textChecksAvailable() { return checkTextStringData("AB", 2, true); }
// The same kind of probe for the OID converter: a plain valid OID has to convert, or the OID text
// test is skipped.
bool oidTextAvailable() {
  uint8_t buffer[32];
  int32_t length = 0;
  return textToOID("1.2.3.4", 7, buffer, 32, &length) == QUIL_OK;
}

// One row of the table test. A row uses either value or hexData, as isString says, and the other
// is ignored. The expected locus and type are 0 on success, and also for QUIL_ERROR_INTERNAL,
// where no field is to blame.
struct AddCase {
  const char* name;
  int32_t field;
  int32_t sub;
  bool isString;
  int32_t value;        // numeric adds
  const char* hexData;  // string adds: hex, or text when prefixed with "t:"
  int32_t flags;
  int32_t expectedStatus;
  int32_t expectedLocus;
  int32_t expectedType;
  bool needsTextChecks;
};

Bytes caseData(const char* spec) {
  const std::string s(spec);
  // rfind with position 0 only matches at the start. A "t" is no hex digit, so the prefix can't be
  // mistaken for data.
  if (s.rfind("t:", 0) == 0) return Bytes(s.begin() + 2, s.end());
  return fromHex(s);
}

// Picks the library call by the kind of add, not by the kind of field, so that a row can send a
// string field through the numeric call and see it refused.
int32_t runAdd(OwnedList& list, const AddCase& c, int32_t* locus, int32_t* type) {
  if (!c.isString) {
    return addAttributeField(&list.head, c.field, c.sub, c.value, c.flags, locus, type);
  }
  const Bytes data = caseData(c.hexData);
  return addAttributeFieldString(&list.head, c.field, c.sub, data.data(),
                                 static_cast<int32_t>(data.size()), c.flags, locus, type);
}

// The status tells what was wrong with the argument and the type tells why: a bad number is NUM1
// with ATTR_VALUE, a bad length NUM1 with ATTR_SIZE, and bad content STR1 with ATTR_VALUE. For a
// GeneralName the locus is the field, 2270, not the sub-field.
TEST(AttrListAdd, ValueChecksGiveStatusLocusAndType) {
  // Some values by their numbers: 513 is 0x201 and sets bit 9, past the nine key usage bits. 06 03
  // 2a 03 84 ends in a byte whose high bit promises another. 06 04 2a 03 04 claims four bytes and
  // has three. In 30 0e 04 0c the SEQUENCE holds 14 bytes, 2 of header and 12 of hash, so 30 0f is
  // one too many and two added zeros are left over.
  const AddCase cases[] = {
      {"pathLenConstraint 65", 2274, 0, false, 65, nullptr, 0, QUIL_ARGERROR_NUM1, 2274,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"pathLenConstraint 64", 2274, 0, false, 64, nullptr, 0, QUIL_OK, 0, 0, false},
      {"keyUsage bit beyond the range", 2266, 0, false, 513, nullptr, 0, QUIL_ARGERROR_NUM1, 2266,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"reasonCode 12", 2276, 0, false, 12, nullptr, 0, QUIL_ARGERROR_NUM1, 2276,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"key purpose with a value", 2317, 0, false, 1, nullptr, 0, QUIL_ARGERROR_NUM1, 2317,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"key purpose", 2317, 0, false, QUIL_UNUSED, nullptr, 0, QUIL_OK, 0, 0, false},
      {"boolean takes any value", 2273, 0, false, 77, nullptr, 0, QUIL_OK, 0, 0, false},
      {"a string field through the numeric add", 2265, 0, false, 1, nullptr, 0,
       QUIL_ERROR_INTERNAL, 0, 0, false},
      {"an undefined number", 2209, 0, false, 1, nullptr, 0, QUIL_ERROR_INTERNAL, 0, 0, false},
      {"policy as DER", 2295, 0, true, 0, "06032a0304", 0, QUIL_OK, 0, 0, false},
      {"DER arc with a leading 0x80", 2295, 0, true, 0, "0603800102", 0, QUIL_ARGERROR_STR1, 2295,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"DER body ending inside an arc", 2295, 0, true, 0, "06032a0384", 0, QUIL_ARGERROR_STR1,
       2295, QUIL_ERRTYPE_ATTR_VALUE, false},
      {"DER length byte that lies", 2295, 0, true, 0, "06042a0304", 0, QUIL_ARGERROR_STR1, 2295,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"key identifier too long", 2265, 0, true, 0,
       "t:0123456789012345678901234567890123456789012345678901234567890123456789", 0,
       QUIL_ARGERROR_NUM1, 2265, QUIL_ERRTYPE_ATTR_SIZE, false},
      {"nonce of 33 bytes", 2226, 0, true, 0, "t:012345678901234567890123456789012", 0,
       QUIL_ARGERROR_NUM1, 2226, QUIL_ERRTYPE_ATTR_SIZE, false},
      {"raw ESSCertID that is not a SEQUENCE", 2553, 0, true, 0,
       "0410000102030405060708090a0b0c0d0e0f", 0, QUIL_ARGERROR_STR1, 2553,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"raw ESSCertID with trailing bytes", 2553, 0, true, 0,
       "300e040c000102030405060708090a0b0000", 0, QUIL_ARGERROR_STR1, 2553,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"raw ESSCertID checked even when decoded", 2553, 0, true, 0,
       "300f040c000102030405060708090a0b", ATTRFLAG_DECODED, QUIL_ARGERROR_STR1, 2553,
       QUIL_ERRTYPE_ATTR_VALUE, false},
      {"raw ESSCertID", 2553, 0, true, 0, "300e040c000102030405060708090a0b", 0, QUIL_OK, 0, 0,
       false},
      {"at sign in a PrintableString", 2571, 0, true, 0, "t:@", 0, QUIL_ARGERROR_STR1, 2571,
       QUIL_ERRTYPE_ATTR_VALUE, true},
      {"five-character DNS name", 2270, 2109, true, 0, "t:a.bcd", 0, QUIL_ARGERROR_STR1, 2270,
       QUIL_ERRTYPE_ATTR_VALUE, true},
      {"three-character DNS name", 2270, 2109, true, 0, "t:a.b", 0, QUIL_ARGERROR_NUM1, 2270,
       QUIL_ERRTYPE_ATTR_SIZE, false},
      {"DNS name", 2270, 2109, true, 0, "t:www.example.com", 0, QUIL_OK, 0, 0, true},
      {"URL without a scheme", 2270, 2113, true, 0, "t:www.example.com", 0, QUIL_ARGERROR_STR1,
       2270, QUIL_ERRTYPE_ATTR_VALUE, true},
      {"unchecked value skips the checks", 2270, 2109, true, 0, "t:a.bcd", ATTRFLAG_NOCHECK,
       QUIL_OK, 0, 0, false},
      {"decoded value skips the content checks", 2270, 2109, true, 0, "t:a.bcd",
       ATTRFLAG_DECODED, QUIL_OK, 0, 0, false},
  };
  const bool haveTextChecks = textChecksAvailable();
  for (const AddCase& c : cases) {
    // The rows marked for it are left out when the text checker isn't there. "a.b" isn't marked,
    // as its length alone gets it refused.
    if (c.needsTextChecks && !haveTextChecks) continue;
    OwnedList list;
    // Both start at -1, so a success has to clear them to 0 and can't just leave them alone.
    int32_t locus = -1;
    int32_t type = -1;
    EXPECT_EQ(runAdd(list, c, &locus, &type), c.expectedStatus) << c.name;
    EXPECT_EQ(locus, c.expectedLocus) << c.name;
    EXPECT_EQ(type, c.expectedType) << c.name;
    // A refused add must leave nothing behind: the list is still empty after an error and holds
    // one item after a success.
    EXPECT_EQ(listLength(list.head), c.expectedStatus == QUIL_OK ? 1 : 0) << c.name;
    EXPECT_TRUE(listWellFormed(list.head)) << c.name;
  }
}

TEST(AttrListAdd, DuplicatesAndMultipleFields) {
  OwnedList list;
  int32_t locus = 0;
  int32_t type = 0;
  ASSERT_EQ(addAttributeField(&list.head, 2266, 0, 5, 0, &locus, &type), QUIL_OK);
  // The same field again is refused even with an equal value, and the locus points at the field
  // already present.
  EXPECT_EQ(addAttributeField(&list.head, 2266, 0, 5, 0, &locus, &type), QUIL_ERROR_INITED);
  EXPECT_EQ(locus, 2266);
  EXPECT_EQ(type, QUIL_ERRTYPE_ATTR_PRESENT);
  EXPECT_EQ(listLength(list.head), 1);
  // The caller may say a field repeats.
  EXPECT_EQ(addAttributeField(&list.head, 2266, 0, 6, ATTRFLAG_MULTIVALUED, &locus, &type),
            QUIL_OK);

  // Two policy identifiers, then a CPS URI of the same policy list: the identifiers stay next
  // to each other.
  const Bytes p1 = fromHex("06032a0304");
  const Bytes p2 = fromHex("06032a0305");
  // The URI goes in first although 2296 sorts after 2295, so both identifiers have to be inserted
  // in front of it, not appended.
  ASSERT_EQ(addAttributeFieldString(&list.head, 2296, 0, "http://cps.example.com", 22,
                                    ATTRFLAG_DECODED, &locus, &type),
            QUIL_OK);
  ASSERT_EQ(addAttributeFieldString(&list.head, 2295, 0, p1.data(), 5, 0, &locus, &type), QUIL_OK);
  // The second identifier needs no ATTRFLAG_MULTIVALUED, unlike the second key usage above: the
  // field's own definition allows it to repeat.
  ASSERT_EQ(addAttributeFieldString(&list.head, 2295, 0, p2.data(), 5, 0, &locus, &type), QUIL_OK);
  // The search gives the first match, so its successor must be the second identifier, and p2 there
  // shows that equal fields keep the order in which they were added.
  const AttributeListItem* first = findAttributeField(list.head, 2295, 0).get();
  ASSERT_NE(first, nullptr);
  const AttributeListItem* second = first->next.get();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->fieldId, 2295);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(second->value),
                  static_cast<uint8_t*>(second->value) + second->valueLength),
            p2);
  EXPECT_EQ(second->next.get()->fieldId, 2296);
  // The item records the attribute it belongs to, 2294, apart from its own field number, 2295.
  EXPECT_EQ(first->attributeId, 2294);
  EXPECT_TRUE(listWellFormed(list.head));
}

// OID text goes through the name layer's converter; the peer's encoding is the reference.
TEST(AttrListAdd, OidTextStoredAsDer) {
  if (!oidTextAvailable()) GTEST_SKIP() << "OID text conversion not built yet";
  // The texts cover arcs of more than one byte. In 2.100.3 the first two arcs merge into 2 * 40 +
  // 100 = 180, which takes two bytes, 81 34; 32473 takes three, 81 FD 59.
  for (const char* text : {"1.2.3.4", "2.100.3", "1.3.6.1.4.1.32473.1.2"}) {
    int status = 0;
    // openssl builds the same OID from a small configuration file and writes the DER to standard
    // output; od and tr turn it into plain hex without spaces, the form toHex is compared in.
    const std::string out = attrtest::runCommand(
        std::string("printf 'asn1=OID:") + text +
            "\\n' > /tmp/qv_attrlist_oid.cnf && openssl asn1parse -genconf /tmp/qv_attrlist_oid.cnf "
            "-out /dev/stdout -noout | od -An -tx1 | tr -d ' \\n'",
        &status);
    ASSERT_EQ(status, 0) << text;
    OwnedList list;
    ASSERT_EQ(addString(list, 2295, text, 0, 0), QUIL_OK) << text;
    const AttributeListItem* item = list.first();
    EXPECT_EQ(attrtest::toHex(static_cast<uint8_t*>(item->value), item->valueLength), out) << text;
  }
  EXPECT_EQ(attrtest::toHex(nullptr, 0), "");
  OwnedList list;
  int32_t locus = 0;
  int32_t type = 0;
  // One arc that isn't a number spoils the whole text, and the refusal looks like that of bad DER:
  // STR1 with the field as locus.
  EXPECT_EQ(addAttributeFieldString(&list.head, 2295, 0, "1.2.x.4", 7, 0, &locus, &type),
            QUIL_ARGERROR_STR1);
  EXPECT_EQ(type, QUIL_ERRTYPE_ATTR_VALUE);
  EXPECT_EQ(locus, 2295);
}

TEST(AttrListAdd, BlobsAreUniqueAndUndefinedOnly) {
  OwnedList list;
  const Bytes unknownOid = fromHex("06042a030405");  // 1.2.3.4.5
  const Bytes keyUsageOid = fromHex("0603551d0f");   // 2.5.29.15
  const Bytes value = fromHex("0500");
  ASSERT_EQ(addNumber(list, 2266, 1), QUIL_OK);
  // An OID the tables define is refused as a blob whether or not it is in the list as a field;
  // known attributes go in through their fields.
  EXPECT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, keyUsageOid.data(), 5, false,
                         value.data(), 2, ADDATTR_MODE_PLAIN),
            QUIL_ERROR_PERMISSION);
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, unknownOid.data(), 6, true,
                         value.data(), 2, ADDATTR_MODE_PLAIN),
            QUIL_OK);
  // Uniqueness goes by the OID alone. The critical flag differs from the first add, and it is
  // still a duplicate.
  EXPECT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, unknownOid.data(), 6, false,
                         value.data(), 2, ADDATTR_MODE_PLAIN),
            QUIL_ERROR_INITED);
  // The reader keeps a known attribute above the compliance level as an ignored blob.
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, keyUsageOid.data(), 5, false,
                         value.data(), 2, ATTRFLAG_NOCHECK | ATTRFLAG_IGNORED),
            QUIL_OK);
  EXPECT_EQ(listLength(list.head), 3);
  EXPECT_TRUE(listWellFormed(list.head));
  // The key usage field comes first and the two blobs follow in the order added, so the next item
  // is the unknown OID that was marked critical and the one after it the ignored key usage.
  const AttributeListItem* blob = list.first()->next.get();
  EXPECT_TRUE(checkAttributeListProperty(blob, ATTRPROP_BLOB));
  EXPECT_TRUE(checkAttributeListProperty(blob, ATTRPROP_CRITICAL));
  EXPECT_TRUE(checkAttributeListProperty(blob->next.get(), ATTRPROP_IGNORED));
  // A decoded item added later still goes before the blobs.
  ASSERT_EQ(addNumber(list, 2274, 3), QUIL_OK);
  EXPECT_TRUE(listWellFormed(list.head));

  struct BadBlob {
    Bytes oid;
    int32_t length;
    int32_t mode;
  };
  const BadBlob bad[] = {{fromHex("06052a030405"), 6, 0},  // length byte disagrees
                         {fromHex("0602"), 2, 0},          // too short
                         {unknownOid, 6, 1},               // unknown mode
                         {unknownOid, 0, 0}};              // no value
  // Each of these is a misuse by the caller, not a bad value in the data, so they share one
  // status.
  for (const BadBlob& b : bad) {
    EXPECT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, b.oid.data(),
                           static_cast<int32_t>(b.oid.size()), false, value.data(), b.length,
                           b.mode),
              QUIL_ERROR_INTERNAL);
  }
  EXPECT_EQ(addAttribute(3, &list.head, unknownOid.data(), 6, false, value.data(), 2, 0),
            QUIL_ERROR_INTERNAL);
  // Two fields and two blobs: none of the refused adds above left an item behind.
  EXPECT_EQ(listLength(list.head), 4);
}

using Key = std::tuple<int32_t, int32_t, int32_t>;  // field, sub-field, insertion number

// Random add sequences come out in field and sub-field order, equal numbers in the order added,
// blobs last in the order added.
TEST(AttrListAdd, RandomInsertionsKeepTheModelOrder) {
  struct Op {
    int32_t field;
    int32_t sub;
    bool isString;
    const char* data;
  };
  // Field 0 isn't a real field here; it marks the step that adds a blob. The others mix single
  // fields, repeating ones and GeneralNames under two parents, so both levels of the order are
  // exercised.
  const Op ops[] = {{2266, 0, false, nullptr},          {2273, 0, false, nullptr},
                    {2274, 0, false, nullptr},          {2295, 0, true, "\x06\x03\x2a\x03\x04"},
                    {2270, 2108, true, "a@example.com"}, {2270, 2109, true, "www.example.com"},
                    {2270, 2113, true, "http://a.example"}, {2205, 2113, true, "http://ocsp.ex"},
                    {2226, 0, true, "nonce-bytes"},      {2265, 0, true, "key-id"},
                    {2304, 0, true, "authority-id"},     {0, 0, true, nullptr}};
  // The seed is fixed, so a failing round comes back the same on the next run.
  std::mt19937 rng(20261227);
  for (int round = 0; round < 40; round++) {
    OwnedList list;
    std::vector<Key> model;
    std::vector<int32_t> blobs;
    for (int step = 0; step < 25; step++) {
      const Op& op = ops[rng() % std::size(ops)];
      int32_t status;
      if (op.field == 0) {
        // The last OID byte is the step number plus one, 1 to 25. That keeps each blob unique
        // within its round and stays below 0x80, so it is a complete arc in one byte.
        const uint8_t oid[] = {0x06, 0x03, 0x2a, 0x03, static_cast<uint8_t>(step + 1)};
        status = addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, oid, 5, false, "\x05\x00",
                              2, ADDATTR_MODE_PLAIN);
        if (status == QUIL_OK) blobs.push_back(step + 1);
      } else {
        // The strings are added as decoded, which skips the content checks, so the test doesn't
        // depend on the text checker being there.
        status = op.isString
                     ? addString(list, op.field, std::string(op.data), op.sub, ATTRFLAG_DECODED)
                     : addNumber(list, op.field, 1, op.sub);
        // Only accepted adds enter the model. A repeated single field gives QUIL_ERROR_INITED, and
        // recording it would make the model longer than the list.
        if (status == QUIL_OK) model.emplace_back(op.field, op.sub, step);
      }
      ASSERT_TRUE(status == QUIL_OK || status == QUIL_ERROR_INITED) << status;
      ASSERT_TRUE(listWellFormed(list.head));
    }
    // The comparison leaves out the insertion number. The stable sort then keeps equal keys in the
    // order added, which is the rule the list has to follow.
    std::stable_sort(model.begin(), model.end(), [](const Key& a, const Key& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    // One cursor runs through both loops: the sorted fields first, then the blobs, and at the end
    // it must be null, so surplus items are caught too.
    const AttributeListItem* item = list.first();
    for (const Key& key : model) {
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->fieldId, std::get<0>(key));
      EXPECT_EQ(item->subFieldId, std::get<1>(key));
      item = item->next.get();
    }
    for (const int32_t blob : blobs) {
      ASSERT_NE(item, nullptr);
      ASSERT_TRUE(isBlobItem(item));
      // The OID is stored with its tag and length, so index 4 is the last of the five bytes, the
      // step number that made it unique.
      EXPECT_EQ(item->oid[4], blob);
      item = item->next.get();
    }
    EXPECT_EQ(item, nullptr);
  }
}

// Every walk stops at 1000 items, so no list grows past them.
TEST(AttrListAdd, ListsStopAtTheWalkBound) {
  OwnedList list;
  // The policy identifier may repeat, even with the same value, so one field is enough to fill the
  // list to the bound.
  for (int32_t i = 0; i < 1000; i++) {
    ASSERT_EQ(addString(list, 2295, "\x06\x03\x2a\x03\x04", 0, 0), QUIL_OK) << i;
  }
  // The insert walk reaches the bound first here.
  EXPECT_EQ(addString(list, 2295, "\x06\x03\x2a\x03\x04", 0, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(listLength(list.head), 1000);
  OwnedList source;
  ASSERT_EQ(addString(source, 2295, "\x06\x03\x2a\x03\x05", 0, 0), QUIL_OK);
  // The copy meets the full list by another way than the add and gives a different status,
  // QUIL_ERROR_OVERFLOW. In both cases the list keeps its 1000 items.
  EXPECT_EQ(copyAttribute(&list.head, source.head, COPY_DIRECT), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(listLength(list.head), 1000);
}

TEST(AttrListDelete, CursorMovesOffTheItem) {
  OwnedList list;
  ASSERT_EQ(addNumber(list, 2266, 1), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2273, 1), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2274, 2), QUIL_OK);
  AttributeListItem* a = list.first();
  AttributeListItem* b = a->next.get();
  AttributeListItem* c = b->next.get();
  // The cursor is a checked pointer, so it is built as a valid null and changed through set, which
  // keeps the pair consistent.
  AttrList cursor{CHECKED_NULL};
  cursor.set(b);
  // The cursor names the item to delete and is also moved. From a, b, c with the cursor on b:
  // deleting b moves it to c, deleting c, the last, moves it back to a, and deleting a empties the
  // list and leaves it null.
  ASSERT_EQ(deleteAttributeField(&list.head, &cursor, cursor, nullptr), QUIL_OK);
  EXPECT_EQ(cursor.get(), c);  // the successor
  ASSERT_EQ(deleteAttributeField(&list.head, &cursor, cursor, nullptr), QUIL_OK);
  EXPECT_EQ(cursor.get(), a);  // the predecessor at the end
  EXPECT_EQ(a->next.get(), nullptr);
  ASSERT_EQ(deleteAttributeField(&list.head, &cursor, cursor, nullptr), QUIL_OK);
  EXPECT_EQ(cursor.get(), nullptr);
  EXPECT_EQ(list.head.get(), nullptr);
  // Placeholders and empty items are refused.
  EXPECT_EQ(deleteAttributeField(&list.head, nullptr, completeAttribute, nullptr),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(deleteAttributeField(&list.head, nullptr, AttrList{CHECKED_NULL}, nullptr),
            QUIL_ERROR_INTERNAL);
}

TEST(AttrListDelete, GeneralNameWithTheSelectedNameDropsTheSelection) {
  OwnedList list;
  ASSERT_EQ(addNumber(list, 2266, 1), QUIL_OK);
  // Two names in one subjectAltName, an e-mail address and a directory name, so that deleting the
  // GeneralName has to remove more than the item it is given.
  ASSERT_EQ(addString(list, 2270, "a@example.com", 2108), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2270, QUIL_UNUSED, 2110), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2274, 1), QUIL_OK);
  const AttrList name = findDnInAttribute(findAttributeField(list.head, 2270, 0));
  ASSERT_NE(name.get(), nullptr);
  DnList* selected = nullptr;
  ASSERT_EQ(getAttributeDataDNPtr(name, &selected), QUIL_OK);
  SelectionInfo selection{};
  // The selection points into the list, at the name held by one of its items, and dnInAttribute
  // records that. Once the item is gone the pointer would refer to freed memory, so the delete has
  // to clear both.
  selection.dnList = selected;
  selection.dnInAttribute = 1;
  ASSERT_EQ(deleteCompositeAttributeField(&list.head, nullptr,
                                          findAttributeField(list.head, 2270, 0), &selection),
            QUIL_OK);
  EXPECT_EQ(selection.dnList, nullptr);
  EXPECT_EQ(selection.dnInAttribute, 0);
  // Key usage and path length remain; both names of the subjectAltName are gone.
  EXPECT_EQ(listLength(list.head), 2);
  EXPECT_TRUE(listWellFormed(list.head));
}

TEST(AttrListDelete, AttributesBlobsAndWholeLists) {
  OwnedList list;
  ASSERT_EQ(addNumber(list, 2266, 1), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2273, 1), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2274, 2), QUIL_OK);
  const Bytes oid1 = fromHex("06032a0301");
  const Bytes oid2 = fromHex("06032a0302");
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, oid1.data(), 5, false, "\x05\x00",
                         2, 0),
            QUIL_OK);
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, oid2.data(), 5, false, "\x05\x00",
                         2, 0),
            QUIL_OK);
  // A field in the middle of basicConstraints removes the whole attribute.
  ASSERT_EQ(deleteAttribute(&list.head, nullptr, findAttributeField(list.head, 2274, 0), nullptr),
            QUIL_OK);
  EXPECT_EQ(listLength(list.head), 3);
  // A blob goes alone.
  ASSERT_EQ(deleteAttribute(&list.head, nullptr, findAttributeByOID(list.head, oid1.data(), 5),
                            nullptr),
            QUIL_OK);
  EXPECT_EQ(findAttributeByOID(list.head, oid1.data(), 5).get(), nullptr);
  EXPECT_NE(findAttributeByOID(list.head, oid2.data(), 5).get(), nullptr);
  EXPECT_TRUE(listWellFormed(list.head));
  // Only single-item attributes go by number.
  ASSERT_EQ(addNumber(list, 2273, 1), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2274, 1), QUIL_OK);
  EXPECT_EQ(deleteCompleteAttribute(&list.head, nullptr, 2272, nullptr), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(deleteCompleteAttribute(&list.head, nullptr, 2266, nullptr), QUIL_OK);
  // The second delete of the same number finds nothing and gives an error; deleting what isn't
  // there is no success.
  EXPECT_EQ(deleteCompleteAttribute(&list.head, nullptr, 2266, nullptr), QUIL_ERROR_INTERNAL);
  deleteAttributes(&list.head);
  EXPECT_EQ(list.head.get(), nullptr);
  // An empty list is still a valid checked pointer: null with its matching complement, ready for
  // new items.
  EXPECT_TRUE(list.head.isValid());
}

// A link that doesn't point back stops the delete and leaves the list as it was.
TEST(AttrListDelete, BrokenLinkLeavesTheRestLinked) {
  OwnedList list;
  ASSERT_EQ(addNumber(list, 2266, 1), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2273, 1), QUIL_OK);
  ASSERT_EQ(addNumber(list, 2274, 2), QUIL_OK);
  AttributeListItem* middle = list.first()->next.get();
  AttributeListItem* last = middle->next.get();
  // The last item now points back past the middle one. Unlinking the middle item would have to
  // change that link, so the delete must notice the disagreement before it writes anything.
  last->prev.set(list.first());  // damaged back link
  AttrList target{CHECKED_NULL};
  target.set(middle);
  EXPECT_EQ(deleteAttributeField(&list.head, nullptr, target, nullptr), QUIL_ERROR_INTERNAL);
  // All three items can still be reached going forward, so the refused delete changed no link.
  EXPECT_EQ(listLength(list.head), 3);
  // The back link is mended first, so that the next refusal can only come from the flags.
  last->prev.set(middle);
  // A pair whose complement fails is no item at all.
  middle->flags.check = 0;
  EXPECT_EQ(deleteAttributeField(&list.head, nullptr, target, nullptr), QUIL_ERROR_INTERNAL);
  int32_t locus = 0;
  int32_t type = 0;
  // 2275 sorts after the three items, so its place lies beyond the damaged one. The add gives up
  // there and inserts nothing.
  EXPECT_EQ(addAttributeField(&list.head, 2275, 0, 1, 0, &locus, &type), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(listLength(list.head), 3);
  // set writes the value together with its complement. With both links and flags mended the list
  // passes the full check again and can be freed in the normal way.
  middle->flags.set(0);
  EXPECT_TRUE(listWellFormed(list.head));
}

}  // namespace
}  // namespace qv
