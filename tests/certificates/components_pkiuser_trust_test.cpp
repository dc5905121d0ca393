// Applying a PKI-user record to a request's name, and who may be made implicitly trusted.
#include <cstring>
#include <string>

#include "certificates/attributes.h"
#include "certificates/checks.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"
#include "certificates/dn.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::TestRecord;

// The text is borrowed, not copied, so it must outlive the Rdn; the tables below use string
// literals.
struct Rdn {
  int32_t type;
  const char* value;
};

// Fills a name component by component; false when the name code isn't there yet.
bool fillName(qv::DnList* dn, std::initializer_list<Rdn> rdns) {
  // Components go in one at a time in list order, and the first failure stops the fill, leaving
  // the earlier ones in place. An empty list returns true without calling the name code at all.
  for (const Rdn& rdn : rdns) {
    int32_t errorType = 0;
    if (qv::insertDNComponent(dn, rdn.type, rdn.value, static_cast<int32_t>(std::strlen(rdn.value)),
                              &errorType) != 0) {
      return false;
    }
  }
  return true;
}

// A failed lookup gives an empty string, so a missing component shows up as a failed comparison in
// the caller.
std::string componentOf(const qv::DnList* dn, int32_t type) {
  char value[128];
  int32_t length = 0;
  if (qv::getDNComponentValue(dn, type, 0, value, sizeof(value), &length) != 0) return "";
  return std::string(value, static_cast<size_t>(length));
}

// One user record and one request, ready to be merged. The user's subjectDnEncoding points into
// userDn of the same object, so a copied Merge would still refer to the buffer of the one it was
// copied from.
struct Merge {
  TestRecord request{QUIL_CERTTYPE_CRMF_REQUEST};
  TestRecord user{QUIL_CERTTYPE_PKIUSER};
  // An empty DER SEQUENCE (tag 0x30, length 0). It doesn't describe the components filled in
  // below, so the table's outcomes have to be read from the component lists.
  Bytes userDn{0x30, 0x00};
  bool ready = false;
  Merge(std::initializer_list<Rdn> userName, std::initializer_list<Rdn> requestName, bool ra) {
    user.markEncoded();
    user.info.subjectDnEncoding = userDn.data();
    user.info.subjectDnEncodingLength = static_cast<int32_t>(userDn.size());
    request.part.request.requestFromRa = ra ? qv::TRUE_WORD : qv::FALSE_WORD;
    ready = fillName(&user.info.subjectDn, userName) &&
            fillName(&request.info.subjectDn, requestName);
  }
};

TEST(ComponentsPkiUser, NameMergeTable) {
  comptest::LibraryScope library;
  {
    // The user's name needs at least one component here: with two empty lists ready would be true
    // even without working name code.
    Merge probe({{QUIL_ATTR_DN_COUNTRYNAME, "US"}}, {}, false);
    if (!probe.ready) GTEST_SKIP() << "name code not available yet";
  }
  const Rdn us{QUIL_ATTR_DN_COUNTRYNAME, "US"}, acme{QUIL_ATTR_DN_ORGANIZATIONNAME, "Acme"},
      other{QUIL_ATTR_DN_ORGANIZATIONNAME, "Other"}, john{QUIL_ATTR_DN_COMMONNAME, "John"},
      raName{QUIL_ATTR_DN_COMMONNAME, "RA Operator"};
  struct Case {
    const char* name;
    // Aggregate initialization keeps the arrays behind these lists alive as long as the cases
    // table. Giving Case a constructor that takes the lists would leave them dangling.
    std::initializer_list<Rdn> user, request;
    bool ra;
    // The locus and errorType are compared only when status is nonzero.
    int32_t status, locus, errorType;
    const char* resultOrg;  // the request's O afterwards, for successes
  };
  // Which error a row expects depends on the CN first. {us, other} against {us, acme} has no CN on
  // either side and reports the absent CN, not the differing O; with john added, the same mismatch
  // reports the subject name. The requestFromRa flag decides only a CN conflict: {us, acme, john}
  // against {us, acme, raName} is refused at the CN without it and keeps John with it.
  const Case cases[] = {
      {"CN only joins the user's name", {us, acme}, {john}, false, 0, 0, 0, "Acme"},
      {"user's name plus a CN is kept", {us, acme}, {us, acme, john}, false, 0, 0, 0, "Acme"},
      {"other organisation refused", {us, acme}, {us, other, john}, false, QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT, nullptr},
      {"prefix of the user's name refused", {us, acme, john}, {us}, false, QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT, nullptr},
      {"no CN anywhere", {us, acme}, {us, other}, false, QUIL_ERROR_INVALID,
       QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ATTR_ABSENT, nullptr},
      {"user's CN replaced by a non-RA", {us, acme, raName}, {us, acme, john}, false,
       QUIL_ERROR_INVALID, QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT, nullptr},
      {"user's CN replaced by an RA", {us, acme, raName}, {us, acme, john}, true, 0, 0, 0,
       "Acme"},
      {"equal names", {us, acme, john}, {us, acme, john}, false, 0, 0, 0, "Acme"},
      {"the user's own CN alone", {us, acme, john}, {john}, false, 0, 0, 0, "Acme"},
      {"another CN alone from a non-RA", {us, acme, raName}, {john}, false, QUIL_ERROR_INVALID,
       QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT, nullptr},
      {"another CN alone from an RA", {us, acme, raName}, {john}, true, 0, 0, 0, "Acme"},
  };
  for (const Case& c : cases) {
    Merge merge(c.user, c.request, c.ra);
    ASSERT_TRUE(merge.ready) << c.name;
    EXPECT_EQ(qv::copyPkiUserToCertReq(&merge.request.info, &merge.user.info), c.status) << c.name;
    // Refused rows carry a null resultOrg, so they must leave the loop before it is compared with
    // a std::string.
    if (c.status != 0) {
      EXPECT_EQ(merge.request.info.errorLocus, c.locus) << c.name;
      EXPECT_EQ(merge.request.info.errorType, c.errorType) << c.name;
      continue;
    }
    // Each successful row ends as US, Acme, John. Where the request held only john, the country
    // and organisation can only have come from the user's record.
    const qv::DnList* dn = &merge.request.info.subjectDn;
    EXPECT_EQ(componentOf(dn, QUIL_ATTR_DN_COUNTRYNAME), "US") << c.name;
    EXPECT_EQ(componentOf(dn, QUIL_ATTR_DN_ORGANIZATIONNAME), c.resultOrg) << c.name;
    EXPECT_EQ(componentOf(dn, QUIL_ATTR_DN_COMMONNAME), "John") << c.name;
  }
  // A request without a name takes the user's, with a copy of its encoding.
  Merge empty({us, acme, john}, {}, false);
  ASSERT_EQ(qv::copyPkiUserToCertReq(&empty.request.info, &empty.user.info), 0);
  EXPECT_EQ(componentOf(&empty.request.info.subjectDn, QUIL_ATTR_DN_COMMONNAME), "John");
  EXPECT_NE(empty.request.info.subjectDnCopy, nullptr);
}

TEST(ComponentsTrust, ImplicitTrustFollowsTheEffectiveUsage) {
  comptest::LibraryScope library;
  TestRecord probe(QUIL_CERTTYPE_CERTIFICATE);
  int32_t locus = 0, type = 0;
  // Only "not available" matters here; any other status, even a refusal of this blank record, lets
  // the test go on.
  if (qv::checkKeyUsage(&probe.info, qv::CHECKKEY_FLAG_CA, 0x60, 2, &locus, &type) ==
      QUIL_ERROR_NOTAVAIL) {
    GTEST_SKIP() << "key usage checks not available yet";
  }
  struct Case {
    const char* name;
    int32_t version;
    bool ca;           // basicConstraints cA
    int32_t keyUsage;  // 0: none
    bool trusted;
  };
  const Case cases[] = {
      {"v3 CA without keyUsage", 3, true, 0, true},
      {"v3 CA with keyCertSign", 3, true, 0x20, true},
      {"v1 root", 1, false, 0, true},
      {"v3 end entity", 3, false, 0x01, false},
      {"v3 CA signing only", 3, true, 0x01, false},
  };
  for (const Case& c : cases) {
    TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
    cert.info.version = c.version;
    // Set for each row, so self-signing can't be what separates trusted from refused.
    qv::certSetFlag(&cert.info, qv::CERTFLAG_SELF_SIGNED);
    // Extensions exist only in version 3, so the v1 row gets no basicConstraints and its ca value
    // is unused.
    if (c.version == 3) {
      ASSERT_EQ(qv::addAttributeField(&cert.info.attributes, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 0,
                                      c.ca ? qv::TRUE_WORD : qv::FALSE_WORD, 0, &locus, &type), 0);
    }
    // Zero leaves the attribute out altogether, which is different from a keyUsage present with no
    // bits set.
    if (c.keyUsage != 0) {
      ASSERT_EQ(qv::addAttributeField(&cert.info.attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                                      c.keyUsage, 0, &locus, &type), 0);
    }
    const int32_t status = qv::setImplicitTrust(&cert.info, 1);
    if (c.trusted) {
      // Past the usage check the request goes to the owner, which refuses a record that isn't
      // a kernel object; the usage refusal is the one that names basicConstraints.
      EXPECT_EQ(cert.info.errorLocus, 0) << c.name;
    } else {
      // The status only names the bad argument; the reason is in the record's own error fields.
      // For the signing-only CA, cA is present and true, yet the error is still "absent" at
      // basicConstraints, because keyUsage 0x01 lacks the 0x20 bit that the trusted row has.
      EXPECT_EQ(status, qv::QUIL_ARGERROR_NUM1) << c.name;
      EXPECT_EQ(cert.info.errorLocus, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA) << c.name;
      EXPECT_EQ(cert.info.errorType, QUIL_ERRTYPE_ATTR_ABSENT) << c.name;
    }
  }
}

}  // namespace
