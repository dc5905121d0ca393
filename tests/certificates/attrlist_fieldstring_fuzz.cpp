// Fuzz target: checkAttributeFieldString on every string-valued row of the tables (and every
// GeneralName row) with random data and flags. It answers only with success or a value status;
// a value status always names its error type; what it accepts as an OID is well-formed DER, and
// what it accepts as a raw field is exactly one object. In the ordinary build it replays its
// seeds (attrlist_fieldstring_corpus/).
#include <cstdlib>
#include <iterator>
#include <vector>

#include "certificates/attr_list_internal.h"
#include "certificates/attributes.h"
#include "encodings/asn1.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

using namespace qv;

// Calls abort directly because assert disappears when NDEBUG is defined, which would leave the
// fuzz target running without checking anything.
void require(bool condition) {
  if (!condition) abort();
}

// One row to test with the numbers to pass for it. The row points into the library's tables and is
// not owned. For a plain attribute sub is 0; for a GeneralName row the row's own number goes in
// sub.
struct Target {
  const AttributeInfo* row;
  int32_t field;
  int32_t sub;
};

// Filters out the types that hold no string: constructed and choice types, which only group other
// rows, and those set as numbers, such as booleans and bit strings.
bool holdsData(int32_t fieldType) {
  return fieldType != BER_SEQUENCE && fieldType != BER_SET && fieldType != ATTRFIELD_ALTNAME &&
         fieldType != ATTRFIELD_KEYOID && fieldType != ATTRFIELD_OIDCHOICE &&
         fieldType != ATTRFIELD_DN && fieldType != BER_BOOLEAN && fieldType != BER_INTEGER &&
         fieldType != BER_ENUMERATED && fieldType != BER_BITSTRING && fieldType != BER_NULL;
}

// Built once, on first use, in table order. The order matters because a seed picks its row by
// position, so changed tables can make an old seed test a different row.
const std::vector<Target>& targets() {
  static const std::vector<Target> all = [] {
    std::vector<Target> t;
    for (const int32_t table : {ATTRIBUTE_TABLE_EXTENSIONS, ATTRIBUTE_TABLE_CMS}) {
      int32_t count = 0;
      const AttributeInfo* rows = getAttributeInfo(table, &count);
      for (int32_t i = 0; i < count; i++) {
        if (isAttributeNumber(rows[i].fieldId) && holdsData(rows[i].fieldType)) {
          t.push_back({&rows[i], rows[i].fieldId, 0});
        }
      }
    }
    int32_t count = 0;
    const AttributeInfo* names = getGeneralNameInfo(&count);
    for (int32_t i = 0; i < count; i++) {
      if (isGeneralNameSubField(names[i].fieldId) && holdsData(names[i].fieldType)) {
        // GeneralName rows can't be used alone, so each is tested as a subfield of field 2270.
        t.push_back({&names[i], 2270, names[i].fieldId});
      }
    }
    return t;
  }();
  return all;
}

// Byte 0 picks the row, byte 1 the flags and the rest is the value. With four flag sets, a second
// byte of 6 gives index 2, ATTRFLAG_NOCHECK.
void checkFieldString(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const Target& target = targets()[data[0] % targets().size()];
  static constexpr int32_t flagSets[] = {0, ATTRFLAG_DECODED, ATTRFLAG_NOCHECK,
                                         ATTRFLAG_MULTIVALUED};
  const int32_t flags = flagSets[data[1] % std::size(flagSets)];
  const uint8_t* value = data + 2;
  const int32_t length = static_cast<int32_t>(size - 2);
  // -1 is outside the ranges required below, so a call that forgets to write either output is
  // caught.
  int32_t converted = -1;
  int32_t errorType = -1;
  const int32_t status = checkAttributeFieldString(AttrList{CHECKED_NULL}, target.row, target.field,
                                                   target.sub, value, length, flags, &converted,
                                                   &errorType);
  // Lengths outside 1 to 1024 are caller errors, not bad values, so they are tested apart from the
  // value statuses.
  if (length < 1 || length > 1024) {
    require(status == QUIL_ERROR_INTERNAL);
    return;
  }
  require(status == QUIL_OK || status == QUIL_ARGERROR_STR1 || status == QUIL_ARGERROR_NUM1);
  require((status == QUIL_OK) == (errorType == 0));
  require(errorType >= 0 && errorType <= QUIL_ERRTYPE_ISSUERCONSTRAINT);
  require(converted >= 0 && converted <= 32);
  // Unchecked values carry no promise about their content, so the remaining rules don't apply to
  // them.
  if (status != QUIL_OK || (flags & ATTRFLAG_NOCHECK)) return;
  const int32_t type = target.row->fieldType;
  if (type == BER_OBJECT_IDENTIFIER && value[0] == BER_OBJECT_IDENTIFIER) {
    // The length byte plus the two header bytes must cover the input exactly: 06 03 2a 03 04 has 3
    // + 2 = 5.
    require(length >= 5 && length <= 32 && value[1] + 2 == length);
    // A set high bit in the last byte would leave the final number unfinished, and a leading 80
    // would be padding, which DER forbids.
    require((value[length - 1] & 0x80) == 0 && value[2] != 0x80);
  }
  if (type == ATTRFIELD_RAWANY || type == ATTRFIELD_RAWSEQ || type == ATTRFIELD_RAWBITS) {
    int32_t objectLength = 0;
    require(checkCertObjectEncodingLength(value, length, &objectLength) == QUIL_OK &&
            objectLength == length);
  }
  // The row's limits apply to the value as given. When a conversion took place its length differs
  // from the input's, so the input can't be held to them.
  if (converted == 0) require(length >= target.row->low && length <= target.row->high);
}

}  // namespace

QV_FUZZ_TARGET(AttrListFieldStringFuzz, "attrlist_fieldstring_corpus", checkFieldString)
