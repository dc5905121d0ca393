// Name component lists: ordered inserts, the country and size checks, locks, lookups, compare,
// copy and the whole-name checks.
#include <cstring>

#include "tests/certificates/dn_test_support.h"

namespace {

using dntest::Bytes;
using dntest::Name;

constexpr int32_t C = QUIL_ATTR_DN_COUNTRYNAME;
constexpr int32_t ST = QUIL_ATTR_DN_STATEORPROVINCENAME;
constexpr int32_t L = QUIL_ATTR_DN_LOCALITYNAME;
constexpr int32_t O = QUIL_ATTR_DN_ORGANIZATIONNAME;
constexpr int32_t OU = QUIL_ATTR_DN_ORGANIZATIONALUNITNAME;
constexpr int32_t CN = QUIL_ATTR_DN_COMMONNAME;

// Inserts through insertDNComponent, the strict interface path: order, duplicates, sizes and
// country codes are checked there. The value goes in as pointer and length, so no terminator is
// relied on. The error type lands in a throwaway unless the caller passes a place for it.
int32_t add(Name& name, int32_t type, const std::string& value, int32_t* errorType = nullptr) {
  int32_t ignored = 0;
  return qv::insertDNComponent(&name.list, type, value.data(), static_cast<int32_t>(value.size()),
                               errorType != nullptr ? errorType : &ignored);
}

// Follows the next links from the head, so a comparison with the result checks both which
// components are present and their order.
std::vector<int32_t> typesOf(const Name& name) {
  std::vector<int32_t> types;
  for (const qv::DnComponent* c = name.head(); c != nullptr; c = c->next.get()) {
    types.push_back(c->type);
  }
  return types;
}

std::string valueOf(const Name& name, int32_t type, int32_t instance = 0) {
  char buffer[256];
  int32_t length = 0;
  if (qv::getDNComponentValue(&name.list, type, instance, buffer, sizeof(buffer), &length) != 0) {
    return "<none>";
  }
  return std::string(buffer, static_cast<size_t>(length));
}

TEST(DnNames, TableHoldsEveryKnownTypeOnce) {
  // Counts up to the first row with a null OID. The bound ends the loop even if no such row is
  // found.
  int32_t rows = 0;
  while (rows < qv::DN_TABLE_ROWS + 2 && qv::certInfoOIDs[rows].oid != nullptr) rows++;
  EXPECT_EQ(rows, 51);
  // Two null rows must follow the 51 real ones, at indexes 51 and 52.
  EXPECT_EQ(qv::certInfoOIDs[51].oid, nullptr);
  EXPECT_EQ(qv::certInfoOIDs[52].oid, nullptr);
  for (int32_t i = 0; i < rows; i++) {
    const qv::DnComponentInfo& row = qv::certInfoOIDs[i];
    SCOPED_TRACE(row.type);
    // The second byte of an encoded OID is its content length, so adding 2 for the tag and length
    // bytes gives the whole size: 06 03 55 04 03 is 3 + 2 = 5. Comparing addresses rather than
    // contents shows that the lookup ends at this very row and not at another one with the same
    // OID.
    EXPECT_EQ(qv::findDNInfoByOID(row.oid, row.oid[1] + 2), &row);
    // Starting at i + 1 compares each pair of rows once and never a row with itself.
    for (int32_t j = i + 1; j < rows; j++) EXPECT_NE(row.type, qv::certInfoOIDs[j].type);
  }
  // A consistent length byte is required; a near miss finds nothing.
  const uint8_t cn[] = {0x06, 0x03, 0x55, 0x04, 0x03};
  // The length byte claims 4 content bytes where 3 follow, so the encoding would need 6 bytes
  // while 5 are passed.
  const uint8_t bad[] = {0x06, 0x04, 0x55, 0x04, 0x03};
  const uint8_t unknown[] = {0x06, 0x03, 0x55, 0x04, 0x61};  // organizationIdentifier
  EXPECT_EQ(qv::findDNInfoByOID(cn, 5)->type, CN);
  EXPECT_EQ(qv::findDNInfoByOID(bad, 5), nullptr);
  EXPECT_EQ(qv::findDNInfoByOID(unknown, 5), nullptr);
  // The bytes are right but the caller's length cuts off the last one, so 3 + 2 no longer matches
  // the 4 given.
  EXPECT_EQ(qv::findDNInfoByOID(cn, 4), nullptr);
}

// The OIDs of the table rows against openssl's encoding of their dotted form.
TEST(DnNames, TableOidsMatchOpenssl) {
  // The macro returns from the enclosing function, so it has to stand in the test body itself and
  // not in a helper.
  DN_REQUIRE_PEERS();
  const struct {
    int32_t type;
    const char* dotted;
  } rows[] = {{CN, "2.5.4.3"},
              {C, "2.5.4.6"},
              {40, "2.5.4.67"},
              {41, "0.9.2342.19200300.100.1.1"},
              {43, "0.9.2342.19200300.100.1.25"},
              {44, "1.2.840.113549.1.9.1"},
              {45, "0.2.262.1.10.7.20"}};
  dntest::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dotted);
    const std::string out = dir.file("oid.der");
    int status = 0;
    (void)dntest::run(std::string("openssl asn1parse -genstr OID:") + row.dotted + " -noout -out " +
                          out + " >/dev/null 2>&1",
                      &status);
    // Stops here because the rows share one output file: after a failed command it could still
    // hold the previous row's OID, and the lookup would then be judged against the wrong row.
    ASSERT_EQ(status, 0);
    const Bytes expected = dntest::readFile(out);
    // The file holds the complete encoding with tag and length bytes, which is the form the lookup
    // takes.
    const qv::DnComponentInfo* info = qv::findDNInfoByOID(expected.data(),
                                                          static_cast<int32_t>(expected.size()));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, row.type);
  }
}

TEST(DnNames, CountryMasks) {
  const struct {
    const char* code;
    bool valid;
  } cases[] = {{"US", true}, {"GB", true}, {"DE", true}, {"AD", true}, {"ZW", true},
               {"UK", false}, {"XX", false}, {"AA", false}, {"OA", false}, {"us", false},
               {"U1", false}, {"QA", true}, {"YT", true}, {"YA", false}};
  // The check itself doesn't fold case: "us" fails here although the insert accepts it. YT and YA
  // share their first letter and differ in result, so both letters have to count.
  for (const auto& c : cases) EXPECT_EQ(qv::isValidCountryCode(c.code), c.valid) << c.code;
}

// The Part's edge cases and the faults around them, one row each: the steps run on a fresh name,
// the last step's status and error type are checked, then the resulting order.
struct InsertStep {
  int32_t type;
  std::string value;
};
// Status and error type belong to the last step alone. An earlier step that fails unexpectedly
// shows up only through the order.
struct InsertCase {
  const char* what;
  std::vector<InsertStep> steps;
  int32_t status;
  int32_t errorType;
  std::vector<int32_t> order;
};

TEST(DnNames, InsertTable) {
  // The first row traced: CN goes in alone, C is placed before it, and O lands between them,
  // giving C, O, CN. The size rows come in pairs around a limit, 128 and 129 bytes for CN, 256 and
  // 257 for a locality. A country that is too long gives a size error, while one that is too short
  // gives QUIL_ERROR_BADDATA with no error type.
  const InsertCase cases[] = {
      {"public types are kept in order", {{CN, "Y"}, {C, "US"}, {O, "X"}}, 0, 0, {C, O, CN}},
      {"all six in reverse", {{CN, "a"}, {OU, "b"}, {O, "c"}, {L, "d"}, {ST, "e"}, {C, "US"}},
       0, 0, {C, ST, L, O, OU, CN}},
      {"a second O", {{CN, "Y"}, {C, "US"}, {O, "X"}, {O, "Z"}},
       QUIL_ERROR_INITED, QUIL_ERRTYPE_ATTR_PRESENT, {C, O, CN}},
      {"a second CN at the end", {{C, "US"}, {CN, "a"}, {CN, "b"}},
       QUIL_ERROR_INITED, QUIL_ERRTYPE_ATTR_PRESENT, {C, CN}},
      {"lower-case country", {{C, "us"}}, 0, 0, {C}},
      {"UK through the interface", {{C, "UK"}}, QUIL_ERROR_INVALID, QUIL_ERRTYPE_ATTR_VALUE, {}},
      {"XX", {{C, "XX"}}, QUIL_ERROR_INVALID, QUIL_ERRTYPE_ATTR_VALUE, {}},
      {"digits in a country", {{C, "U1"}}, QUIL_ERROR_INVALID, QUIL_ERRTYPE_ATTR_VALUE, {}},
      {"a three-letter country", {{C, "USA"}}, qv::QUIL_ARGERROR_NUM1, QUIL_ERRTYPE_ATTR_SIZE, {}},
      {"a one-letter country", {{C, "U"}}, QUIL_ERROR_BADDATA, 0, {}},
      {"128-byte CN", {{CN, std::string(128, 'a')}}, 0, 0, {CN}},
      {"129-byte CN", {{CN, std::string(129, 'a')}}, qv::QUIL_ARGERROR_NUM1,
       QUIL_ERRTYPE_ATTR_SIZE, {}},
      {"256-byte locality", {{L, std::string(256, 'a')}}, 0, 0, {L}},
      {"257-byte locality", {{L, std::string(257, 'a')}}, qv::QUIL_ARGERROR_NUM1,
       QUIL_ERRTYPE_ATTR_SIZE, {}},
      {"text that is no string", {{CN, "ab\xff"}}, qv::QUIL_ARGERROR_STR1,
       QUIL_ERRTYPE_ATTR_VALUE, {}},
      {"a failed insert leaves the name", {{C, "US"}, {O, "X"}, {CN, std::string(200, 'a')}},
       qv::QUIL_ARGERROR_NUM1, QUIL_ERRTYPE_ATTR_SIZE, {C, O}},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.what);
    Name name;
    int32_t status = 0, errorType = 0;
    // Each step overwrites the result of the one before, which leaves the last step's result for
    // the checks below.
    for (const InsertStep& step : c.steps) status = add(name, step.type, step.value, &errorType);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(errorType, c.errorType);
    // Checked after failures too: a refused insert must leave the earlier components in place and
    // add nothing.
    EXPECT_EQ(typesOf(name), c.order);
  }
}

TEST(DnNames, CountryIsStoredUpperCaseAndUkFromAnEncodingAsGb) {
  Name name;
  ASSERT_EQ(add(name, C, "us"), 0);
  EXPECT_EQ(valueOf(name, C), "US");
  Name encoded;
  int32_t errorType = 0;
  // DNFLAG_FROM_ENCODING selects the lenient path. The same "UK" is refused through the interface
  // in InsertTable, but here it is accepted and stored as GB.
  ASSERT_EQ(qv::insertDNstring(&encoded.list, C, "UK", 2, qv::ASNSTR_PRINTABLE,
                               qv::DNFLAG_FROM_ENCODING, &errorType),
            0);
  EXPECT_EQ(valueOf(encoded, C), "GB");
  // From an encoding neither the list nor the order is enforced, only a plausible size.
  ASSERT_EQ(qv::insertDNstring(&encoded.list, C, "XX", 2, qv::ASNSTR_PRINTABLE,
                               qv::DNFLAG_FROM_ENCODING, &errorType),
            0);
  // Nine characters are too many for a country even on the lenient path, which took the unlisted
  // "XX" just above.
  EXPECT_EQ(qv::insertDNstring(&encoded.list, C, "ABCDEFGHI", 9, qv::ASNSTR_PRINTABLE,
                               qv::DNFLAG_FROM_ENCODING, &errorType),
            QUIL_ERROR_BADDATA);
  // The temporary string lives until the end of the full statement, so its data pointer stays
  // valid during the call.
  EXPECT_EQ(qv::insertDNstring(&encoded.list, CN, std::string(1025, 'a').data(), 1025,
                               qv::ASNSTR_PRINTABLE, qv::DNFLAG_FROM_ENCODING, &errorType),
            qv::QUIL_ARGERROR_NUM1);
  EXPECT_EQ(errorType, QUIL_ERRTYPE_ATTR_SIZE);
  // GB and XX remain as two countries in one name, and the two refused inserts have left no trace.
  EXPECT_EQ(typesOf(encoded), (std::vector<int32_t>{C, C}));
}

TEST(DnNames, NameHoldsAtMostFiftyComponents) {
  Name name;
  int32_t errorType = 0, status = 0, added = 0;
  // The bound of 60 lies above the expected limit, so a list that never refuses ends the loop and
  // fails the count. The break comes before the increment: 50 inserts succeed, the 51st fails and
  // added stays at 50.
  for (; added < 60; added++) {
    // The encoding flag is needed because the interface path refuses a second O.
    status = qv::insertDNstring(&name.list, O, "x", 1, qv::ASNSTR_PRINTABLE,
                                qv::DNFLAG_FROM_ENCODING, &errorType);
    if (status != 0) break;
  }
  EXPECT_EQ(added, 50);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  // A full name must still be writable. writeName gives an empty result if writing fails or the
  // size query disagrees with the bytes written.
  EXPECT_GT(dntest::writeName(&name.list).size(), 0u);
}

TEST(DnNames, LockedNameRefusesChanges) {
  Name name;
  int32_t errorType = 0;
  ASSERT_EQ(add(name, C, "US"), 0);
  ASSERT_EQ(add(name, O, "X"), 0);
  // Only the first component is locked, yet deleting the second and inserting a third are both
  // refused, so one locked component protects the whole name.
  name.head()->flags.set(qv::DNFLAG_LOCKED);
  EXPECT_EQ(qv::deleteDNComponent(&name.list, O, nullptr, 0), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(add(name, CN, "Y", &errorType), QUIL_ERROR_INITED);
  EXPECT_EQ(typesOf(name), (std::vector<int32_t>{C, O}));
}

TEST(DnNames, DeleteFindAndRead) {
  Name name;
  ASSERT_EQ(add(name, C, "US"), 0);
  ASSERT_EQ(add(name, O, "Org"), 0);
  ASSERT_EQ(add(name, CN, "Name"), 0);
  int32_t type = 0;
  bool more = false;
  // Reports the type of the first component and whether others follow it.
  ASSERT_EQ(qv::getDNComponentInfo(&name.list, &type, &more), 0);
  EXPECT_EQ(type, C);
  EXPECT_TRUE(more);
  int32_t length = 0;
  // A null buffer makes this a size query: it succeeds and gives 3, the length of "Org". The
  // two-byte buffer below is too small for that value and overflows.
  EXPECT_EQ(qv::getDNComponentValue(&name.list, O, 0, nullptr, 0, &length), 0);
  EXPECT_EQ(length, 3);
  char small[2];
  EXPECT_EQ(qv::getDNComponentValue(&name.list, O, 0, small, 2, &length), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(valueOf(name, O, 1), "<none>");
  // A value passed to the delete must match the stored one, and the type alone isn't enough.
  EXPECT_EQ(qv::deleteDNComponent(&name.list, O, "Other", 5), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(qv::deleteDNComponent(&name.list, L, nullptr, 0), QUIL_ERROR_NOTFOUND);
  // A value with length 0 is a bad argument. It doesn't mean "whatever value", which is asked for
  // with a null pointer and 0.
  EXPECT_EQ(qv::deleteDNComponent(&name.list, O, "Org", 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::deleteDNComponent(&name.list, O, "Org", 3), 0);
  EXPECT_EQ(qv::deleteDNComponent(&name.list, C, nullptr, 0), 0);  // the head moves
  EXPECT_EQ(typesOf(name), (std::vector<int32_t>{CN}));
  // The new head must not keep a back link to the component just deleted.
  EXPECT_EQ(name.head()->prev.get(), nullptr);
  EXPECT_EQ(qv::deleteDNComponent(&name.list, CN, nullptr, 0), 0);
  // Deleting the last component resets the head to null, and the calls below then treat the name
  // as empty and report QUIL_ERROR_NOTFOUND.
  EXPECT_EQ(name.head(), nullptr);
  EXPECT_EQ(qv::deleteDNComponent(&name.list, CN, nullptr, 0), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(qv::getDNComponentInfo(&name.list, &type, &more), QUIL_ERROR_NOTFOUND);
}

// Uses EXPECT_EQ because the fatal assertions return without a value and don't compile in a
// function that returns one. The steps pass through add, so a name that breaks the interface rules
// can't be built here.
Name* build(Name* name, std::initializer_list<InsertStep> steps) {
  for (const InsertStep& step : steps) EXPECT_EQ(add(*name, step.type, step.value), 0);
  return name;
}

TEST(DnNames, CompareTable) {
  Name cox, coxcny, cox2, cny;
  build(&cox, {{C, "US"}, {O, "X"}});
  build(&coxcny, {{C, "US"}, {O, "X"}, {CN, "Y"}});
  build(&cox2, {{C, "US"}, {O, "X"}});
  build(&cny, {{C, "US"}, {CN, "Y"}});
  const struct {
    const char* what;
    const Name* a;
    const Name* b;
    bool prefix;
    bool equal;
  } cases[] = {{"equal names", &cox, &cox2, false, true},
               {"prefix without prefix mode", &cox, &coxcny, false, false},
               {"prefix in prefix mode", &cox, &coxcny, true, true},
               {"the reverse", &coxcny, &cox, true, false},
               {"different second component", &cox, &cny, true, false}};
  // Prefix mode has a direction: it asks whether the first name begins the second. C, O against C,
  // O, CN holds, and the reverse doesn't.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qv::compareDN(&c.a->list, &c.b->list, c.prefix, nullptr), c.equal);
  }
  qv::DnComponent* mismatch = nullptr;
  // The output points at the component where the first name goes beyond the second, here its CN.
  EXPECT_FALSE(qv::compareDN(&coxcny.list, &cox.list, true, &mismatch));
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->type, CN);
  EXPECT_TRUE(qv::compareDN(&cox.list, &coxcny.list, true, &mismatch));
  // The pointer still held the CN from the call before, so null here shows that a successful
  // comparison clears it.
  EXPECT_EQ(mismatch, nullptr);
  // The mismatch output belongs to prefix mode only.
  EXPECT_FALSE(qv::compareDN(&cox.list, &cox2.list, false, &mismatch));
  // A multi-valued RDN differs from the same components in separate RDNs.
  Name multi;
  build(&multi, {{C, "US"}, {O, "X"}});
  // Types, values and order stay the same as in the other name, so the flag alone has to make the
  // comparison fail.
  multi.head()->flags.set(qv::DNFLAG_CONTINUED);
  EXPECT_FALSE(qv::compareDN(&multi.list, &cox.list, false, nullptr));
}

TEST(DnNames, CopyIsDeepAndRefusesEmptySources) {
  Name source, copy, empty, again;
  build(&source, {{C, "US"}, {O, "X"}, {CN, "Y"}});
  ASSERT_EQ(qv::copyDN(&copy.list, &source.list), 0);
  EXPECT_TRUE(qv::compareDN(&copy.list, &source.list, false, nullptr));
  for (const qv::DnComponent *a = copy.head(), *b = source.head(); a != nullptr;
       a = a->next.get(), b = b->next.get()) {
    EXPECT_NE(a, b);
    // The value pointer must lead to the component's own storage. A plain member-by-member copy
    // would leave it pointing into the source.
    EXPECT_EQ(a->value, a->storage);
    EXPECT_TRUE(qv::sanityCheckDNComponent(a));
  }
  // Changes the source after the copy. The copy must still find its own O.
  EXPECT_EQ(qv::deleteDNComponent(&source.list, O, nullptr, 0), 0);
  EXPECT_EQ(valueOf(copy, O), "X");
  EXPECT_EQ(qv::copyDN(&again.list, &empty.list), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(again.head(), nullptr);
  // Copying over a name that holds components would lose them.
  EXPECT_EQ(qv::copyDN(&copy.list, &source.list), QUIL_ERROR_INTERNAL);
  // The source is down to C and CN by now, so an O in this list proves that the refused copy left
  // the target untouched.
  EXPECT_EQ(typesOf(copy), (std::vector<int32_t>{C, O, CN}));
}

TEST(DnNames, CheckTable) {
  Name o, co, cocn, cocncn, empty, badCountry, twoCountries, multi, cn;
  build(&o, {{O, "X"}});
  build(&co, {{C, "US"}, {O, "X"}});
  build(&cocn, {{C, "US"}, {O, "X"}, {CN, "Y"}});
  build(&cn, {{CN, "Y"}});
  int32_t errorType = 0;
  build(&cocncn, {{C, "US"}, {CN, "Y"}});
  // The second CN goes in by the encoding path, since the interface refuses a duplicate. The
  // unlisted country and the doubled country below need that path for the same kind of reason.
  ASSERT_EQ(qv::insertDNstring(&cocncn.list, CN, "Z", 1, qv::ASNSTR_PRINTABLE,
                               qv::DNFLAG_FROM_ENCODING, &errorType), 0);
  ASSERT_EQ(qv::insertDNstring(&badCountry.list, C, "XX", 2, qv::ASNSTR_PRINTABLE,
                               qv::DNFLAG_FROM_ENCODING, &errorType), 0);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(qv::insertDNstring(&twoCountries.list, C, "US", 2, qv::ASNSTR_PRINTABLE,
                                 qv::DNFLAG_FROM_ENCODING, &errorType), 0);
  }
  build(&multi, {{C, "US"}, {O, "X"}, {CN, "Y"}});
  qv::DnComponent* second = multi.head()->next.get();
  second->flags.set(qv::DNFLAG_CONTINUED);
  // The flags add up: 1 requires a country, 2 requires a CN and 4 is strict, so 3 requires both
  // and 7 turns on all three. The locus is the attribute type at fault. With both missing, as in
  // O=X with flags 3, the country is reported first.
  const struct {
    const char* what;
    const Name* name;
    int32_t flags;
    int32_t status, locus, errorType;
  } cases[] = {
      {"O=X, country and CN required", &o, 3, QUIL_ERROR_NOTINITED, C, QUIL_ERRTYPE_ATTR_ABSENT},
      {"C=US,O=X, country and CN required", &co, 3, QUIL_ERROR_NOTINITED, CN,
       QUIL_ERRTYPE_ATTR_ABSENT},
      {"O=X, CN required", &o, 2, QUIL_ERROR_NOTINITED, CN, QUIL_ERRTYPE_ATTR_ABSENT},
      {"CN=Y, country required", &cn, 1, QUIL_ERROR_NOTINITED, C, QUIL_ERRTYPE_ATTR_ABSENT},
      {"complete", &cocn, 7, 0, 0, 0},
      {"empty", &empty, 1, QUIL_ERROR_NOTINITED, 0, 0},
      {"unlisted country", &badCountry, 1, QUIL_ERROR_INVALID, C, QUIL_ERRTYPE_ATTR_VALUE},
      {"two countries", &twoCountries, 1, QUIL_ERROR_DUPLICATE, C, QUIL_ERRTYPE_ATTR_PRESENT},
      {"two CNs, strict", &cocncn, 4, QUIL_ERROR_DUPLICATE, CN, QUIL_ERRTYPE_ATTR_PRESENT},
      {"two CNs, not strict", &cocncn, 3, 0, 0, 0},
      {"multi-valued RDN, strict", &multi, 4, QUIL_ERROR_INVALID, O, QUIL_ERRTYPE_ATTR_PRESENT},
      {"multi-valued RDN, not strict", &multi, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from -1 catches outputs that are never written, since 0 is an expected result in
    // several rows.
    int32_t locus = -1, type = -1;
    EXPECT_EQ(qv::checkDN(&c.name->list, c.flags, &locus, &type), c.status);
    EXPECT_EQ(locus, c.locus);
    EXPECT_EQ(type, c.errorType);
  }
}

TEST(DnNames, ComponentCheckCatchesDamage) {
  Name name;
  build(&name, {{C, "US"}, {O, "X"}});
  qv::DnComponent* component = name.head()->next.get();
  EXPECT_TRUE(qv::sanityCheckDNComponent(component));
  // Upsets the check value kept beside the flags without touching the flags. Setting them again
  // below restores it.
  component->flags.check = 0;
  EXPECT_FALSE(qv::sanityCheckDNComponent(component));
  // Lookups treat a damaged component as the end of the usable name.
  EXPECT_EQ(valueOf(name, O), "<none>");
  EXPECT_EQ(dntest::writeName(&name.list).size(), 0u);
  component->flags.set(0);
  // Each kind of damage is undone before the next one is made, so every failed check can be traced
  // to a single field.
  component->value = nullptr;
  EXPECT_FALSE(qv::sanityCheckDNComponent(component));
  component->value = component->storage;
  // 256 is the first value that doesn't fit in one byte.
  component->asn1Tag = 256;
  EXPECT_FALSE(qv::sanityCheckDNComponent(component));
  component->asn1Tag = 0;
  // With the fields restored the component passes again, so the failures above came from those
  // changes alone.
  EXPECT_TRUE(qv::sanityCheckDNComponent(component));
}

}  // namespace
