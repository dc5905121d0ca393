// The access tables themselves: every table passes its start-up check, damaged copies fail it,
// and the rows that shape what applications see.
#include <cstring>
#include <vector>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"
#include "core/kernel/predispatch_create.h"
#include "kernel_fixture.h"
#include "quilvane.h"

namespace qv::kerneltest {
namespace {

// The five init calls come first and must each return QUIL_OK. The lookups after them then probe
// single numbers, with the second argument of findAttributeACL deciding whether internal
// attributes may be found.
TEST(KernelTables, EveryTableAndEveryStartUpCheckPasses) {
  EXPECT_EQ(initAttributeACL(), QUIL_OK);
  EXPECT_EQ(initMessageACL(), QUIL_OK);
  EXPECT_EQ(initMechanismACL(), QUIL_OK);
  EXPECT_EQ(initKeymgmtACL(), QUIL_OK);
  EXPECT_EQ(initCertMgmtACL(), QUIL_OK);
  // Every public number from 1 to 7005 that lies in a table has its own row, the last row of
  // every certificate table included.
  for (int32_t attribute : {2033, 2115, 2385, 2584, 1017, 3002, 4008, 5021, 6031, 7005}) {
    // Comparing the row's own number with the one asked for catches a lookup that lands on a
    // neighbouring row, which a null check alone would pass.
    const AttributeAcl* row = findAttributeACL(attribute, false);
    ASSERT_NE(row, nullptr) << attribute;
    EXPECT_EQ(row->attribute, attribute);
  }
  // Many of these sit one past a number found above, such as 2034 after 2033 and 7006 after 7005,
  // so an index that runs over a table's end shows here. The lookup passes true, so a gap must
  // stay empty for internal callers too.
  for (int32_t gap : {1,    8,    9,    17,   100,  144,  1000, 1018, 2034, 2099, 2116, 2199,
                      2386, 2499, 2585, 3000, 3003, 4009, 5022, 6032, 7006, 8000, 8074}) {
    EXPECT_EQ(findAttributeACL(gap, true), nullptr) << gap;
  }
  // The same number is hidden with false and found with true, so the null result comes from the
  // argument and not from a lacking row.
  EXPECT_EQ(findAttributeACL(QUIL_IATTR_TYPE, false), nullptr);
  EXPECT_NE(findAttributeACL(QUIL_IATTR_TYPE, true), nullptr);
}

// A copy of one table whose rows a test may damage.
struct TableCopy {
  AttributeTable table;
  std::vector<AttributeAcl> rows;
  // The descriptor is copied as it stands, but the rows get storage of their own. Both ends count:
  // a table from 10 to 12 has 12 - 10 + 1 = 3 rows.
  explicit TableCopy(const AttributeTable* original)
      : table(*original),
        rows(original->rows,
             original->rows + (original->lastAttribute - original->firstAttribute + 1)) {
    // Without this the descriptor would still point at the original rows, and damage done to the
    // copy would go unnoticed by consistent(). It points into this object's own vector, which must
    // not be resized afterwards.
    table.rows = rows.data();
  }
  // Rows are found by position, one for each number from firstAttribute on. The attribute must lie
  // within the table, as nothing checks the index.
  AttributeAcl& row(int32_t attribute) { return rows[attribute - table.firstAttribute]; }
  bool consistent() const { return tableConsistent(table); }
};

// Zero-filled: no pair ends the list.
const RangeSubrange unendedRanges[RANGE_EXT_MAX_ENTRIES + 1] = {};

TEST(KernelTables, DamagedRowsFailTheirCheck) {
  struct Case {
    const char* what;
    const AttributeTable* (*table)() noexcept;
    int32_t attribute;
    // Edits one row in place. The lambdas below capture nothing, so they convert to this plain
    // function pointer. Those that set a bit with |= need it clear beforehand, or the row stays as
    // it was and the case fails.
    void (*damage)(AttributeAcl&);
  };
  const Case cases[] = {
      {"subtype outside the table", getContextACL, QUIL_ATTR_CTX_MODE,
       [](AttributeAcl& r) { r.subtypeA |= SUBTYPE_CERT_CERT; }},
      {"subtype of another class", getKeysetACL, QUIL_ATTR_KEYSET_QUERY,
       [](AttributeAcl& r) { r.subtypeC = SUBTYPE_SESSION_SSH; }},
      {"flags 4", getDeviceACL, QUIL_ATTR_DEV_LABEL, [](AttributeAcl& r) { r.flags = 4; }},
      {"numeric low above high", getSessionACL, QUIL_ATTR_SESS_SERVER_PORT,
       [](AttributeAcl& r) { r.lowRange = r.highRange + 1; }},
      {"sub-range list without its end", getEnvelopeACL, QUIL_ATTR_ENV_SIGNATURE_RESULT,
       [](AttributeAcl& r) { r.extendedInfo.ranges = unendedRanges; }},
      {"string high 16385", getUserACL, QUIL_ATTR_USER_PASSWORD,
       [](AttributeAcl& r) { r.highRange = 16385; }},
      {"wide string from 0", getCertNameACL, QUIL_ATTR_DN_COMMONNAME,
       [](AttributeAcl& r) { r.lowRange = 0; }},
      {"time with bounds", getCertificateACL, QUIL_ATTR_CERT_VALIDFROM,
       [](AttributeAcl& r) { r.highRange = 8; }},
      {"object without its record", getEnvelopeACL, QUIL_ATTR_ENV_KEY,
       [](AttributeAcl& r) { r.extendedInfo.objectAcl = nullptr; }},
      {"boolean with a pointer", getCertificateACL, QUIL_ATTR_CERT_SELFSIGNED,
       [](AttributeAcl& r) { r.extendedInfo.values = aclrows::allowedIPAddressSizes; }},
      {"unknown value type", getContextACL, QUIL_ATTR_CTX_ALGO,
       [](AttributeAcl& r) { r.valueType = 8; }},
      {"access bit outside the groups", getContextACL, QUIL_ATTR_CTX_ALGO,
       [](AttributeAcl& r) { r.access |= 0x08; }},
      {"row out of order", getSessionACL, QUIL_ATTR_SESS_ACTIVE,
       [](AttributeAcl& r) { r.attribute++; }},
      {"extension row writable when high", getCertExtensionACL, QUIL_ATTR_EXT_KEYUSAGE,
       [](AttributeAcl& r) { r.access |= 0x0020; }},
      {"CMS row deletable when high", getCertSmimeACL, QUIL_ATTR_CMS_MESSAGEDIGEST,
       [](AttributeAcl& r) { r.access |= 0x1000; }},
      {"internal row with external access", getInternalACL, QUIL_IATTR_KEYID,
       [](AttributeAcl& r) { r.access |= 0x04; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next and out of the real
    // table.
    TableCopy copy(c.table());
    // Passing before the damage shows that the refusal afterwards is due to that one change.
    ASSERT_TRUE(copy.consistent()) << c.what;
    c.damage(copy.row(c.attribute));
    EXPECT_FALSE(copy.consistent()) << c.what;
  }
}

TEST(KernelTables, SubTablesMustCoverTheirParent) {
  const AttributeAcl* parent = findAttributeACL(QUIL_ATTR_SESS_USERNAME, false);
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(parent->valueType, ACL_VALUE_SPECIAL);
  std::vector<AttributeAcl> sub;
  // The list has no stored length and ends at a row of type ACL_VALUE_NONE. The loop stops before
  // copying that row, so it has to be added again below.
  for (int32_t i = 0; parent->extendedInfo.subTable[i].valueType != ACL_VALUE_NONE; i++) {
    sub.push_back(parent->extendedInfo.subTable[i]);
  }
  sub.push_back(aclrows::END_ROW);
  AttributeAcl copy = *parent;
  // From here on changes to sub are seen through copy. Nothing may be appended to sub any more,
  // since growth could move its rows and leave this pointer dangling.
  copy.extendedInfo.subTable = sub.data();
  EXPECT_TRUE(aclConsistent(copy, 0, 0, ST_SESS_ANY));

  // The only variant granting the high-state delete now lacks it.
  AttributeAcl& cmpRow = sub[4];
  // Index 4 relies on the order of the variants, so a reordered table stops the test here instead
  // of damaging another row.
  ASSERT_EQ(cmpRow.subtypeC, SUBTYPE_SESSION_CMP);
  cmpRow.access &= ~0x1010;
  EXPECT_FALSE(aclConsistent(copy, 0, 0, ST_SESS_ANY));
  // cmpRow is a reference, so this writes the original row back into sub[4], and the next refusal
  // has a single cause.
  cmpRow = parent->extendedInfo.subTable[4];
  // A variant outside the parent's masks, then one missing a parent subtype.
  cmpRow.subtypeC |= SUBTYPE_SESSION_TSP;
  EXPECT_FALSE(aclConsistent(copy, 0, 0, ST_SESS_ANY));
  cmpRow.subtypeC = SUBTYPE_SESSION_CMP;
  sub[1].subtypeC = 0;  // ssh-srv's variant
  EXPECT_FALSE(aclConsistent(copy, 0, 0, ST_SESS_ANY));
}

TEST(KernelTables, ParameterRulesAndCreateRows) {
  const ParamAcl number{PARAM_TYPE_NUMERIC, 1, 10, 0, 0, 0, 0};
  const ParamAcl none{PARAM_TYPE_NONE, 0, 0, 0, 0, 0, 0};
  const ParamAcl listOK[] = {number, number, none, none};
  // Once an empty rule appears, only empty ones may follow. The numeric rule at index 2 comes
  // after the empty one at index 1.
  const ParamAcl ruleAfterEnd[] = {number, none, number, none};
  EXPECT_TRUE(paramListConsistent(listOK, 4));
  EXPECT_FALSE(paramListConsistent(ruleAfterEnd, 4));
  struct Case {
    ParamAcl rule;
    bool ok;
  };
  // Equal bounds at QUIL_UNUSED or QUIL_USE_DEFAULT pass, while a range from -5 to 5 is refused.
  const Case cases[] = {
      {{PARAM_TYPE_NUMERIC, QUIL_UNUSED, QUIL_UNUSED, 0, 0, 0, 0}, true},
      {{PARAM_TYPE_NUMERIC, QUIL_USE_DEFAULT, QUIL_USE_DEFAULT, 0, 0, 0, 0}, true},
      {{PARAM_TYPE_NUMERIC, -5, 5, 0, 0, 0, 0}, false},
      {{PARAM_TYPE_NUMERIC, 5, 4, 0, 0, 0, 0}, false},
      {{PARAM_TYPE_DATA, 0, 5, 0, 0, 0, 0}, false},
      {{PARAM_TYPE_ABSENT, 0, 1, 0, 0, 0, 0}, false},
      {{PARAM_TYPE_OBJECT, 0, 0, SUBTYPE_CTX_PKC, 0, 0, 16}, false},
      {{PARAM_TYPE_OBJECT, 0, 0, SUBTYPE_CTX_PKC, 0, 0, ACL_FLAG_HIGH_STATE}, true},
      {{PARAM_TYPE_OBJECT, 0, 0, 0, SUBTYPE_KEYSET_FILE, 0, 0}, false},
      {{PARAM_TYPE_NUMERIC, 1, 2, SUBTYPE_CTX_PKC, 0, 0, 0}, false},
      {{6, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(paramAclConsistent(c.rule), c.ok) << c.rule.valueType;

  const CreateAcl good{OBJTYPE_CONTEXT,
                       {number,
                        {PARAM_TYPE_NUMERIC, 0, 0, 0, 0, 0, 0},
                        {PARAM_TYPE_NUMERIC, 0, 0, 0, 0, 0, 0},
                        {PARAM_TYPE_ABSENT, 0, 0, 0, 0, 0, 0},
                        {PARAM_TYPE_ABSENT, 0, 0, 0, 0, 0, 0}},
                       {0, 0, 0},
                       nullptr};
  // The unchanged row must pass first, as both damaged rows below are copies of it with one
  // parameter altered.
  EXPECT_TRUE(createRowCheck(good));
  CreateAcl wideContext = good;
  wideContext.params[0].highRange = 1001;
  EXPECT_FALSE(createRowCheck(wideContext));
  CreateAcl stringInt = good;
  stringInt.params[1] = {PARAM_TYPE_DATA, 1, 5, 0, 0, 0, 0};
  EXPECT_FALSE(createRowCheck(stringInt));
}

TEST(KernelTables, MechanismTablesRefuseARuleAfterTheEnd) {
  // Stepping through the messages needs their numbers to be consecutive between these two.
  for (int32_t message = MSG_DEV_EXPORT; message <= MSG_DEV_KDF; message++) {
    int32_t size = 0;
    const MechanismAcl* table = getMechanismACL(message, &size);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(mechanismTableCheck(table, size)) << message;
    // No end row within the table's size.
    std::vector<MechanismAcl> copy(table, table + size);
    // Mechanism 0 marks the end row. With each one overwritten, the check has to give up at the
    // table's size.
    for (MechanismAcl& row : copy) {
      if (row.mechanism == 0) row.mechanism = 23;
    }
    EXPECT_FALSE(mechanismTableCheck(copy.data(), size)) << message;
  }
  int32_t size = 0;
  const MechanismAcl* sign = getMechanismACL(MSG_DEV_SIGN, &size);
  // Rules 0 to 3 are in use and rule 4 is empty, so filling rule 5 leaves a hole in the list.
  std::vector<MechanismAcl> copy(sign, sign + size);
  // MECHANISM_SIG_PKCS1 has four rules; a fifth after the empty one.
  copy[0].rules[5] = {PARAM_TYPE_NUMERIC, 1, 1, 0, 0, 0, 0};
  EXPECT_FALSE(mechanismTableCheck(copy.data(), size));
}

}  // namespace
}  // namespace qv::kerneltest
