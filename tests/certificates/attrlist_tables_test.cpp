// The definition rows: every OID against an independent encoder, every field number, the
// counts, the encoded tags and the start-up check on damaged copies of the tables.
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "certificates/attr_table_check.h"
#include "tests/certificates/attrlist_test_support.h"

namespace qv {
namespace {

// The tables as this build has them.
struct Tables {
  // Collects the table pointers once for the tests. The counts are thrown away; the tests use the
  // *_INFO_ENTRIES constants for the lengths.
  const AttributeInfo* extensions;
  const AttributeInfo* cms;
  const AttributeInfo* generalNames;
  const AttributeInfo* contentTypes;
  Tables() {
    int32_t count = 0;
    extensions = getAttributeInfo(ATTRIBUTE_TABLE_EXTENSIONS, &count);
    cms = getAttributeInfo(ATTRIBUTE_TABLE_CMS, &count);
    generalNames = getGeneralNameInfo(&count);
    contentTypes = getContentTypeInfo(&count);
  }
};

using attrtest::fromHex;
using attrtest::runCommand;

struct OidRow {
  const char* dotted;
  int32_t fieldId;  // the row's number, or the next row's for FIELDID_FOLLOWS
};

// The attributes' own OIDs, as published (RFC 5280, RFC 2985, RFC 5035, RFC 6960, SCEP).
constexpr OidRow extensionOids[] = {
    {"1.2.840.113549.1.9.7", 2200}, {"1.2.840.113549.1.9.16.2.12", 2552},
    {"1.3.6.1.4.1.32473.3.1.4", 2201}, {"1.3.6.1.4.1.32473.3.1.5", 2202},
    {"1.3.6.1.5.5.7.1.1", 2203}, {"1.3.6.1.5.5.7.48.1.2", 2226}, {"1.3.6.1.5.5.7.48.1.4", 2227},
    {"1.3.6.1.5.5.7.48.1.5", 2229}, {"1.3.6.1.5.5.7.48.1.6", 2230}, {"1.3.6.1.5.5.7.1.11", 2231},
    {"2.5.29.9", 2262}, {"2.5.29.14", 2265}, {"2.5.29.15", 2266}, {"2.5.29.16", 2267},
    {"2.5.29.17", 2270}, {"2.5.29.18", 2271}, {"2.5.29.19", 2272}, {"2.5.29.20", 2275},
    {"2.5.29.21", 2276}, {"2.5.29.24", 2278}, {"2.5.29.27", 2279}, {"2.5.29.28", 2280},
    {"2.5.29.31", 2290}, {"2.5.29.32", 2294}, {"2.5.29.35", 2303}, {"2.5.29.37", 2310}};
constexpr OidRow cmsOids[] = {
    {"1.2.840.113549.1.9.3", 2500}, {"1.2.840.113549.1.9.4", 2501},
    {"1.2.840.113549.1.9.5", 2502}, {"1.2.840.113549.1.9.15", 2505},
    {"1.2.840.113549.1.9.16.2.12", 2552}, {"1.2.840.113549.1.9.16.2.47", 2555},
    {"1.2.840.113549.1.9.25.3", 2570}, {"2.16.840.1.113733.1.9.2", 2571},
    {"2.16.840.1.113733.1.9.3", 2572}, {"2.16.840.1.113733.1.9.4", 2573},
    {"2.16.840.1.113733.1.9.5", 2574}, {"2.16.840.1.113733.1.9.6", 2575},
    {"2.16.840.1.113733.1.9.7", 2576}};
// Key rows inside attributes: access methods, key purposes, policy qualifiers, capabilities.
constexpr OidRow keyOids[] = {
    {"1.3.6.1.4.1.32473.3.1.7", 2204}, {"1.3.6.1.5.5.7.48.1", 2205},
    {"1.3.6.1.5.5.7.48.2", 2206}, {"1.3.6.1.5.5.7.48.6", 2207}, {"1.3.6.1.5.5.7.48.7", 2208},
    {"1.3.6.1.5.5.7.48.1.1", 2228}, {"1.3.6.1.5.5.7.48.3", 2232}, {"1.3.6.1.5.5.7.48.5", 2233},
    {"1.3.6.1.5.5.7.48.9", 2234}, {"1.3.6.1.5.5.7.48.10", 2235}, {"1.3.6.1.5.5.7.48.11", 2236},
    {"1.3.6.1.5.5.7.2.1", 2296}, {"1.3.6.1.5.5.7.2.2", 0}, {"1.3.6.1.4.1.311.2.1.21", 2311},
    {"1.3.6.1.4.1.311.2.1.22", 2312}, {"1.3.6.1.4.1.311.10.3.1", 2313},
    {"1.3.6.1.4.1.311.10.3.2", 2314}, {"1.3.6.1.4.1.311.10.3.3", 2315},
    {"1.3.6.1.4.1.311.10.3.4", 2316}, {"1.3.6.1.5.5.7.3.1", 2317}, {"1.3.6.1.5.5.7.3.2", 2318},
    {"1.3.6.1.5.5.7.3.3", 2319}, {"1.3.6.1.5.5.7.3.4", 2320}, {"1.3.6.1.5.5.7.3.5", 2321},
    {"1.3.6.1.5.5.7.3.6", 2322}, {"1.3.6.1.5.5.7.3.7", 2323}, {"1.3.6.1.5.5.7.3.8", 2324},
    {"1.3.6.1.5.5.7.3.9", 2325}, {"1.3.36.8.2.1", 2326}, {"2.5.29.37.0", 2327},
    {"2.16.840.1.113730.4.1", 2328}, {"2.16.840.1.113733.1.8.1", 2329},
    {"1.2.840.113549.3.7", 2506}, {"2.16.840.1.101.3.4.1.2", 2507},
    {"1.2.840.113533.7.66.10", 2508}, {"2.16.840.1.101.3.4.2.1", 2510}, {"1.3.14.3.2.26", 2511},
    {"1.2.840.113549.2.9", 2513}, {"1.3.6.1.5.5.8.1.2", 2514},
    {"1.2.840.113549.1.9.16.3.16", 2515}, {"1.2.840.113549.1.9.16.3.15", 2516},
    {"1.2.840.113549.1.1.11", 2518}, {"1.2.840.113549.1.1.5", 2519},
    {"1.2.840.10040.4.3", 2520}, {"1.2.840.10045.4.3.2", 2522}, {"1.2.840.10045.4.1", 2523},
    {"1.2.840.113549.1.9.15.1", 2524}, {"1.2.840.113549.1.9.15.2", 2525},
    {"1.2.840.113549.1.9.16.11.1", 2526}, {"1.2.840.113549.1.7.1", 1},
    {"1.2.840.113549.1.7.2", 2}, {"1.2.840.113549.1.7.3", 3}, {"1.2.840.113549.1.7.5", 5},
    {"1.2.840.113549.1.7.6", 6}, {"1.2.840.113549.1.9.16.1.9", 7},
    {"1.2.840.113549.1.9.16.1.4", 10}, {"1.3.6.1.4.1.32473.4.1.4", 12},
    {"1.3.6.1.4.1.32473.4.1.5", 13}, {"1.3.6.1.4.1.32473.4.1.6", 14}, {"2.23.136.1.1.1", 15}};

// DER of each dotted OID from python3-asn1crypto, one hex line each.
std::map<std::string, attrtest::Bytes> encodeWithPeer() {
  std::string script =
      "import sys\nfrom asn1crypto.core import ObjectIdentifier\n"
      "for o in sys.argv[1:]: print(o, ObjectIdentifier(o).dump().hex())\n";
  // The script sits inside single quotes for the shell, so its text must not contain one. The OIDs
  // follow as arguments, and the script prints one line for each: the dotted form, a blank and the
  // hex.
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  for (const OidRow& row : extensionOids) command += std::string(" ") + row.dotted;
  for (const OidRow& row : cmsOids) command += std::string(" ") + row.dotted;
  for (const OidRow& row : keyOids) command += std::string(" ") + row.dotted;
  int status = 0;
  // If Python or the module is missing, the error text is discarded and the output is empty. The
  // map is then empty too, and the caller skips on that instead of on the status.
  const std::string out = runCommand(command + " 2>/dev/null", &status);
  std::map<std::string, attrtest::Bytes> result;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    const std::string line = out.substr(pos, end - pos);
    const size_t space = line.find(' ');
    // A line without a blank is ignored. An OID that was passed twice, such as
    // 1.2.840.113549.1.9.16.2.12 from both attribute lists, just writes the same entry again.
    if (space != std::string::npos) result[line.substr(0, space)] = fromHex(line.substr(space + 1));
    // The last line may lack its newline; find then gives npos, the substr above has run to the
    // end of the text, and setting pos to the size ends the loop.
    pos = (end == std::string::npos) ? out.size() : end + 1;
  }
  return result;
}

// A row marked FIELDID_FOLLOWS carries the OID while the row after it carries the number, so this
// reads row[1]. It must not be called with such a row at the very end of an array.
int32_t rowNumber(const AttributeInfo* row) {
  return (row->fieldId == FIELDID_FOLLOWS) ? row[1].fieldId : row->fieldId;
}

TEST(AttrListTables, CountsIncludeTheFirstEndRow) {
  int32_t count = 0;
  ASSERT_NE(getAttributeInfo(ATTRIBUTE_TABLE_EXTENSIONS, &count), nullptr);
  EXPECT_EQ(count, 127);
  ASSERT_NE(getAttributeInfo(ATTRIBUTE_TABLE_CMS, &count), nullptr);
  EXPECT_EQ(count, 69);
  // Table numbers other than the two known ones give null. The tests fetch the table again before
  // they use count further.
  EXPECT_EQ(getAttributeInfo(3, &count), nullptr);
  EXPECT_EQ(getAttributeInfo(0, &count), nullptr);
  const AttributeInfo* rows = getAttributeInfo(ATTRIBUTE_TABLE_EXTENSIONS, &count);
  // The count of 127 takes in exactly one end row: index 126 is the end and index 125 is still a
  // real row.
  EXPECT_EQ(rows[126].fieldId, FIELDID_END);
  EXPECT_NE(rows[125].fieldId, FIELDID_END);
  int32_t attributes = 0;
  // Each attribute has TYPEINFO_FIRST on just its first row, so counting the flag counts
  // attributes. The 26 here and the 13 below equal the lengths of extensionOids and cmsOids, so a
  // new attribute needs a line in those lists as well.
  for (int32_t i = 0; i < count; i++) attributes += (rows[i].typeFlags & TYPEINFO_FIRST) ? 1 : 0;
  EXPECT_EQ(attributes, 26);
  rows = getAttributeInfo(ATTRIBUTE_TABLE_CMS, &count);
  attributes = 0;
  for (int32_t i = 0; i < count; i++) attributes += (rows[i].typeFlags & TYPEINFO_FIRST) ? 1 : 0;
  EXPECT_EQ(attributes, 13);
  EXPECT_TRUE(sanityCheckExtensionTables());
}

// Checks in two halves: attributes are looked up by their peer-encoded OID, then the rows
// themselves are walked to compare the remaining OIDs. Both halves depend on the peer's encodings,
// hence the skip.
TEST(AttrListTables, EveryOidMatchesAnIndependentEncoder) {
  const auto der = encodeWithPeer();
  if (der.empty()) GTEST_SKIP() << "python3-asn1crypto not available";
  const struct {
    int32_t table;
    const OidRow* rows;
    size_t count;
  } sets[] = {{ATTRIBUTE_TABLE_EXTENSIONS, extensionOids, std::size(extensionOids)},
              {ATTRIBUTE_TABLE_CMS, cmsOids, std::size(cmsOids)}};
  for (const auto& set : sets) {
    for (size_t i = 0; i < set.count; i++) {
      // at() throws if the peer left out an OID, which fails the test instead of passing over the
      // row.
      const attrtest::Bytes& oid = der.at(set.rows[i].dotted);
      const AttributeInfo* row =
          oidToAttribute(set.table, oid.data(), static_cast<int32_t>(oid.size()));
      ASSERT_NE(row, nullptr) << set.rows[i].dotted;
      // The lookup has to land on the attribute's first row. That row may be the one with the OID
      // alone, so the number is taken through rowNumber.
      EXPECT_TRUE(row->typeFlags & TYPEINFO_FIRST);
      EXPECT_EQ(rowNumber(row), set.rows[i].fieldId) << set.rows[i].dotted;
    }
  }
  // Key rows: every row OID that isn't an attribute's own is one of the published key OIDs.
  std::map<int32_t, attrtest::Bytes> expectedKeys;
  // Keyed by number, so the numbers in keyOids must be distinct. The content types' small numbers
  // and the attribute fields' numbers from 2204 up don't collide.
  for (const OidRow& row : keyOids) expectedKeys[row.fieldId] = der.at(row.dotted);
  int32_t keyRowsSeen = 0;
  int32_t unknownRows = 0;
  const Tables t;
  for (const auto& [rows, count] :
       {std::pair{t.extensions, EXTENSION_INFO_ENTRIES}, std::pair{t.cms, CMS_ATTRIBUTE_INFO_ENTRIES},
        std::pair{t.contentTypes, CONTENT_TYPE_INFO_ENTRIES}}) {
    for (int32_t i = 0; i < count; i++) {
      const AttributeInfo& row = rows[i];
      // Rows without an OID have nothing to compare, and attributes' first rows were covered
      // above. Content type rows are kept even when they carry TYPEINFO_FIRST, because their OIDs
      // are listed in keyOids.
      if (row.oid == nullptr || (row.typeFlags & TYPEINFO_FIRST && rows != t.contentTypes)) {
        continue;
      }
      // An encoded length of 0 marks a row whose oid is no DER object. It has to be sorted out
      // before the comparison, which takes that length as the number of bytes to read.
      if (getOIDEncodedLength(row.oid) == 0) {
        unknownRows++;
        continue;
      }
      // For a key row with its number on the next row, such as the one for 2204, this gives that
      // next number, which is how keyOids lists it.
      const int32_t number = rowNumber(&row);
      ASSERT_TRUE(expectedKeys.count(number)) << number;
      const attrtest::Bytes& oid = expectedKeys[number];
      EXPECT_EQ(attrtest::Bytes(row.oid, row.oid + getOIDEncodedLength(row.oid)), oid) << number;
      keyRowsSeen++;
    }
  }
  // Each row seen was found in keyOids, and the totals agree as well. A key OID listed there but
  // dropped from the tables would make this count too small.
  EXPECT_EQ(keyRowsSeen, static_cast<int32_t>(std::size(keyOids)));
  EXPECT_EQ(unknownRows, 4);  // the capabilities of algorithms this build lacks
}

// The capability rows without an algorithm never answer a DER OID, even one that starts with
// the same bytes as their marker text.
TEST(AttrListTables, UnknownCapabilityRowsMatchNothing) {
  // These four numbers are the rows that the previous test counts as unknown. They can still be
  // found by number, and only the search by OID must pass them over.
  for (const int32_t number : {2509, 2512, 2517, 2521}) {
    const AttributeInfo* row = fieldIDToAttribute(ATTRIBUTE_TABLE_CMS, number, 0, nullptr);
    ASSERT_NE(row, nullptr) << number;
    EXPECT_EQ(getOIDEncodedLength(row->oid), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row->oid)), "Unknown");
  }
  // Tag 06 and length 5 frame the first five letters of the marker, and the array is exactly 7
  // bytes long. The framing is consistent, so the null result doesn't depend on a wrong length.
  const uint8_t lookalike[] = {0x06, 0x05, 'U', 'n', 'k', 'n', 'o'};
  EXPECT_EQ(oidToAttribute(ATTRIBUTE_TABLE_CMS, lookalike, sizeof(lookalike)), nullptr);
}

// Every field number the tables define, with the attribute it belongs to.
const std::map<int32_t, int32_t>& definedFields() {
  // Built once, on the first call, and shared by later ones. The key is the field number and the
  // value is the attribute that owns it.
  static const std::map<int32_t, int32_t> fields = [] {
    std::map<int32_t, int32_t> f;
    const std::pair<int32_t, std::vector<int32_t>> groups[] = {
        {2200, {2200}}, {2552, {2552, 2553}}, {2201, {2201}}, {2202, {2202}},
        {2203, {2203, 2204, 2205, 2206, 2207, 2208}}, {2226, {2226}}, {2227, {2227, 2228}},
        {2229, {2229}}, {2230, {2230}}, {2231, {2231, 2232, 2233, 2234, 2235, 2236}},
        {2262, {2262, 2263, 2264}}, {2265, {2265}}, {2266, {2266}}, {2267, {2267, 2268, 2269}},
        {2270, {2270}}, {2271, {2271}}, {2272, {2272, 2273, 2274}}, {2275, {2275}},
        {2276, {2276}}, {2278, {2278}}, {2279, {2279}},
        {2280, {2280, 2281, 2282, 2283, 2284, 2285}}, {2290, {2290, 2291, 2292, 2293}},
        {2294, {2294, 2295, 2296, 2297, 2298, 2299}}, {2303, {2303, 2304, 2305, 2306}},
        {2500, {2500}}, {2501, {2501}}, {2502, {2502}}, {2555, {2555, 2556, 2557}},
        {2570, {2570}}, {2571, {2571}}, {2572, {2572}}, {2573, {2573}}, {2574, {2574}},
        {2575, {2575}}, {2576, {2576}}};
    // In each group the first number of the pair is the owner, and it is also listed among its own
    // fields.
    for (const auto& [attribute, numbers] : groups) {
      for (const int32_t number : numbers) f[number] = attribute;
    }
    f[2554] = 2552;
    f[2310] = 2310;
    // The long runs are filled in by loops: 2311 to 2329 belong to 2310, and 2506 to 2526 to 2505.
    for (int32_t n = 2311; n <= 2329; n++) f[n] = 2310;
    f[2505] = 2505;
    for (int32_t n = 2506; n <= 2526; n++) f[n] = 2505;
    return f;
  }();
  return fields;
}

// Goes both ways: each listed number must be found with the right owner, and in a range wider than
// the tables no unlisted number may count as available.
TEST(AttrListTables, FieldNumbersAndAvailabilityAgree) {
  const auto& fields = definedFields();
  for (const auto& [number, attribute] : fields) {
    // Starts at -1, which is no attribute number, so a lookup that leaves the owner unset fails
    // the comparison.
    int32_t owner = -1;
    // Numbers below 2500 are looked up in the extension rows and the rest in the CMS rows. 2552 to
    // 2554 therefore go to the CMS table here.
    const int32_t table = (number < 2500) ? ATTRIBUTE_TABLE_EXTENSIONS : ATTRIBUTE_TABLE_CMS;
    const AttributeInfo* row = fieldIDToAttribute(table, number, 0, &owner);
    ASSERT_NE(row, nullptr) << number;
    EXPECT_EQ(row->fieldId, number);
    EXPECT_EQ(owner, attribute) << number;
  }
  // The OCSP copy of signingCertificate in the extension rows.
  int32_t owner = 0;
  EXPECT_NE(fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2553, 0, &owner), nullptr);
  EXPECT_EQ(owner, 2552);
  // The range starts before 2200 and ends after 2576 so that both outer edges are tested along
  // with the gaps inside, such as 2209 to 2225.
  for (int32_t number = 2190; number <= 2600; number++) {
    EXPECT_EQ(checkAttributeAvailable(number), fields.count(number) == 1) << number;
  }
  // 2108 exists only as a sub-field of a GeneralName, so it isn't available as a field by itself.
  EXPECT_FALSE(checkAttributeAvailable(2108));
}

TEST(AttrListTables, GeneralNameSubFields) {
  // The Tables object is gone after this line, but it only carried the pointer; the rows don't
  // belong to it.
  const AttributeInfo* generalNameInfo = Tables().generalNames;
  for (int32_t sub = 2106; sub <= 2115; sub++) {
    // Four fields from different attributes that hold a GeneralName. Each must resolve the
    // sub-field to a row of the one shared table.
    for (const int32_t field : {2270, 2205, 2281, 2305}) {
      int32_t owner = 0;
      const AttributeInfo* row = fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, field, sub, &owner);
      ASSERT_NE(row, nullptr) << field << "/" << sub;
      EXPECT_EQ(row->fieldId, sub);
      // The address check shows that the row comes from the GeneralName table itself and isn't a
      // row elsewhere with the same number.
      EXPECT_GE(row, generalNameInfo);
      EXPECT_LT(row, generalNameInfo + GENERAL_NAME_INFO_ENTRIES);
    }
  }
  // A sub-field on a field without a GeneralName gives the field's own row; unknown sub-fields
  // and numbers outside the ranges give none.
  EXPECT_EQ(fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2266, 2108, nullptr)->fieldId, 2266);
  // 2100 lies below the sub-fields and 2116 is one past the last, 2115.
  EXPECT_EQ(fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2270, 2100, nullptr), nullptr);
  EXPECT_EQ(fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2270, 2116, nullptr), nullptr);
  // A sub-field number in the place of the field is refused, and below an extension's field isn't
  // found through the CMS table.
  EXPECT_EQ(fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2108, 0, nullptr), nullptr);
  EXPECT_EQ(fieldIDToAttribute(ATTRIBUTE_TABLE_CMS, 2266, 0, nullptr), nullptr);
}

TEST(AttrListTables, EncodedTags) {
  const AttributeInfo* dn = fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2270, 2110, nullptr);
  const AttributeInfo* uri = fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2270, 2113, nullptr);
  const AttributeInfo* other = fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2270, 2107, nullptr);
  const AttributeInfo* plain = fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2266, 0, nullptr);
  const AttributeInfo* seq = fieldIDToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, 2290, 0, nullptr);
  // A context tag is 0x80, plus 0x20 if constructed, plus the tag number. The directory name has
  // number 4 and is constructed: 0x80 + 0x20 + 4 = 0xA4. The URI has number 6 and is primitive:
  // 0x86.
  EXPECT_EQ(getFieldEncodedTag(dn), 0xA4);
  EXPECT_EQ(getFieldEncodedTag(uri), 0x86);
  EXPECT_EQ(getFieldEncodedTag(other), 0xA0);  // explicitly tagged
  // Rows without a context tag give this status instead of a tag value, for a sequence just as for
  // a simple type, so callers must test for it before using the result as a byte.
  EXPECT_EQ(getFieldEncodedTag(plain), QUIL_STATUS_SPECIAL);
  EXPECT_EQ(getFieldEncodedTag(seq), QUIL_STATUS_SPECIAL);
  AttributeInfo bad = *uri;
  // In a single tag byte the number has five bits, and 31, all ones, announces a longer form. The
  // largest number that fits is therefore 30.
  bad.tag = 31;
  EXPECT_EQ(getFieldEncodedTag(&bad), QUIL_ERROR_INTERNAL);
  bad.tag = -2;
  EXPECT_EQ(getFieldEncodedTag(&bad), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getFieldEncodedTag(nullptr), QUIL_ERROR_INTERNAL);
}

// One fault of each kind in a copy of a table makes the start-up check fail.
TEST(AttrListTables, StartupCheckRefusesDamagedTables) {
  using ExtTable = std::array<AttributeInfo, EXTENSION_INFO_ENTRIES + 1>;
  const Tables t;
  // Gives a fresh copy for every fault, so faults don't add up. One row more than the entry count
  // is copied, which keeps the end row behind the counted ones.
  const auto copyOf = [&t] {
    ExtTable table;
    std::copy(t.extensions, t.extensions + EXTENSION_INFO_ENTRIES + 1, table.begin());
    return table;
  };
  // Finds the first row with the number. A missing number gives table.size(), which is no valid
  // index, so a fault may only name fields that the table has.
  const auto indexOf = [](const ExtTable& table, int32_t fieldId) {
    for (size_t i = 0; i < table.size(); i++) {
      if (table[i].fieldId == fieldId) return i;
    }
    return table.size();
  };
  // apply is a plain function pointer, so neither the faults nor indexOf may capture anything. The
  // search is passed in as an argument for that reason.
  struct Fault {
    const char* name;
    void (*apply)(ExtTable&, size_t (*)(const ExtTable&, int32_t));
  };
  // Each fault touches one row and leaves the rest intact. Changing 2275 to 2270 puts an attribute
  // number below the 2272 before it; changing 2274 to 2273 repeats its neighbour, so equal field
  // numbers are refused as well. The row before 2204 is the one that carries its OID.
  const Fault faults[] = {
      {"first row without TYPEINFO_FIRST",
       [](ExtTable& t, auto idx) { t[idx(t, 2265)].typeFlags &= ~TYPEINFO_FIRST; }},
      {"attribute number falls",
       [](ExtTable& t, auto idx) { t[idx(t, 2275)].fieldId = 2270; }},
      {"DEFAULT on a non-BOOLEAN row",
       [](ExtTable& t, auto idx) { t[idx(t, 2274)].codingFlags |= ENCODING_DEFAULT; }},
      {"levels closed that were never opened",
       [](ExtTable& t, auto idx) {
         // The level bits are cleared before the 2 goes in, because OR alone could mix it with the
         // old count. The other coding flags stay as they were.
         t[idx(t, 2274)].codingFlags = (t[idx(t, 2274)].codingFlags & ~ENCODING_LEVEL_MASK) | 2;
       }},
      {"keyed row without its OID row",
       [](ExtTable& t, auto idx) { t[idx(t, 2204) - 1].oid = nullptr; }},
      {"first row without its OID", [](ExtTable& t, auto idx) { t[idx(t, 2266)].oid = nullptr; }},
      {"GeneralName row without the GeneralName table",
       [](ExtTable& t, auto idx) { t[idx(t, 2291)].extra = nullptr; }},
      {"MAYBEEMPTY outside basicConstraints",
       [](ExtTable& t, auto idx) { t[idx(t, 2303)].codingFlags |= ENCODING_MAYBEEMPTY; }},
      {"tag out of range", [](ExtTable& t, auto idx) { t[idx(t, 2304)].tag = 31; }},
      {"FIRST inside an attribute",
       [](ExtTable& t, auto idx) { t[idx(t, 2274)].typeFlags |= TYPEINFO_FIRST; }},
      {"fields out of order", [](ExtTable& t, auto idx) { t[idx(t, 2274)].fieldId = 2273; }},
      {"request attribute on a certificate row",
       [](ExtTable& t, auto idx) { t[idx(t, 2266)].codingFlags |= ENCODING_REQATTR; }},
  };
  // The undamaged copy has to pass first; otherwise the refusals below could come from the copying
  // and not from the faults.
  const ExtTable intact = copyOf();
  EXPECT_TRUE(checkExtensionTable(intact.data(), EXTENSION_INFO_ENTRIES, true, false));
  for (const Fault& fault : faults) {
    ExtTable table = copyOf();
    fault.apply(table, indexOf);
    EXPECT_FALSE(checkExtensionTable(table.data(), EXTENSION_INFO_ENTRIES, true, false))
        << fault.name;
  }
  // An attribute that never reaches its last row runs into the row count.
  ExtTable unterminated = copyOf();
  // The 20 is an offset in rows and not a field number, so it has to be adjusted when rows are
  // added to or removed from this attribute.
  unterminated[indexOf(unterminated, 2310) + 20].typeFlags &= ~TYPEINFO_LAST;
  EXPECT_FALSE(checkExtensionTable(unterminated.data(), EXTENSION_INFO_ENTRIES, true, false));
  // The sub-tables under their own numbering.
  EXPECT_TRUE(checkExtensionTable(t.generalNames, GENERAL_NAME_INFO_ENTRIES, false, false));
  // The same rows fail and then pass with just the last argument changed, so the content types'
  // numbering is accepted only when that argument asks for it.
  EXPECT_FALSE(checkExtensionTable(t.contentTypes, CONTENT_TYPE_INFO_ENTRIES, true, false));
  EXPECT_TRUE(checkExtensionTable(t.contentTypes, CONTENT_TYPE_INFO_ENTRIES, true, true));
}

// One text, the kind of check to run on it and the answer: 0 if it is accepted, otherwise the
// error type.
struct UrlCase {
  const char* text;
  int32_t mode;
  int32_t expected;
};

TEST(AttrListTables, UrlDnsAndAddressChecks) {
  const UrlCase cases[] = {
      {"http://abc", URLCHECK_URL, 0},
      {"https://www.example.com/path?q=1", URLCHECK_URL, 0},
      {"h://abcdef", URLCHECK_URL, QUIL_ERRTYPE_ATTR_SIZE},           // scheme too short
      {"abcdefghi://x.com", URLCHECK_URL, QUIL_ERRTYPE_ATTR_SIZE},    // scheme too long
      {"abcde://", URLCHECK_URL, QUIL_ERRTYPE_ATTR_SIZE},             // "://" too near the end
      {"http://ab", URLCHECK_URL, QUIL_ERRTYPE_ATTR_VALUE},           // too little after it
      {"www.example.com", URLCHECK_URL, QUIL_ERRTYPE_ATTR_VALUE},     // no scheme at all
      {"ldap:cn=x,c=de", URLCHECK_URL, 0},                            // scheme with a colon
      {"http://exa mple.com", URLCHECK_URL, QUIL_ERRTYPE_ATTR_VALUE}, // space
      {"http://example.com/{x}", URLCHECK_URL, QUIL_ERRTYPE_ATTR_VALUE},
      {"http://example.com/\x01", URLCHECK_URL, QUIL_ERRTYPE_ATTR_VALUE},
      {"http://*.example.com", URLCHECK_URL, QUIL_ERRTYPE_ATTR_VALUE},
      {"www.example.com", URLCHECK_DNS, 0},
      {"*.example.com", URLCHECK_DNS, 0},
      {"www.*.example.com", URLCHECK_DNS, QUIL_ERRTYPE_ATTR_VALUE},
      {"*example.com", URLCHECK_DNS, QUIL_ERRTYPE_ATTR_VALUE},
      {"*@example.com", URLCHECK_DNS, QUIL_ERRTYPE_ATTR_VALUE},
      {"http://example.com", URLCHECK_DNS, QUIL_ERRTYPE_ATTR_VALUE},  // "://" outside URLs
      {"a.b.de", URLCHECK_DNS, QUIL_ERRTYPE_ATTR_VALUE},              // 6 characters
      {"user@example.com", URLCHECK_EMAIL, 0},
      {"*@example.com", URLCHECK_EMAIL, 0},
      {"*.example.com", URLCHECK_EMAIL, QUIL_ERRTYPE_ATTR_VALUE},
      {"mail://user@example.com", URLCHECK_EMAIL, QUIL_ERRTYPE_ATTR_VALUE},
      {"<user@example.com>", URLCHECK_EMAIL, QUIL_ERRTYPE_ATTR_VALUE},
  };
  for (const UrlCase& c : cases) {
    // The length is passed without the terminator, and the text and mode are printed on failure
    // because several cases share a text.
    EXPECT_EQ(checkURLString(c.text, static_cast<int32_t>(std::strlen(c.text)), c.mode),
              c.expected)
        << c.text << " mode " << c.mode;
  }
  const std::string longest(254, 'a');
  // 254 is the longest length that passes. The call with 255 takes in the string's terminator, so
  // it still reads inside the buffer.
  EXPECT_EQ(checkURLString(longest.c_str(), 254, URLCHECK_DNS), 0);
  EXPECT_EQ(checkURLString(longest.c_str(), 255, URLCHECK_DNS), QUIL_ERRTYPE_ATTR_VALUE);
  // Mode 3 is none of the known checks. The text would also be too short for DNS, yet the answer
  // is the internal error and not a value error.
  EXPECT_EQ(checkURLString("a.b.de", 6, 3), QUIL_ERROR_INTERNAL);

  // Through the rows' value checks on an item.
  AttributeListItem item{};
  // The item only points at this array, which must outlive the checks. All other fields stay zero,
  // as just the value and its length are set.
  char dns[] = "host.example.com";
  item.value = dns;
  item.valueLength = static_cast<int32_t>(std::strlen(dns));
  EXPECT_EQ(checkDNS(&item), 0);
  // The one host name gives different answers: as a URL it lacks a scheme, while the email check
  // also takes a bare host without an "@".
  EXPECT_EQ(checkURL(&item), QUIL_ERRTYPE_ATTR_VALUE);
  EXPECT_EQ(checkRFC822(&item), 0);
}

}  // namespace
}  // namespace qv
