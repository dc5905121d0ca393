// Compliance checks that turn on extensions, on records filled through the attribute list: CA
// usage with and without keyUsage by level, extKeyUsage against the key class, the
// private-key usage period, delta CRLs, path length, critical blobs and the constraints the
// library refuses rather than enforce.
#include "tests/certificates/checks_record_support.h"

namespace checkstest {
namespace {

using ChecksExtensions = LevelTest;

// Each OID constant is a complete DER element, tag and length bytes included, because addBlob
// hands the bytes on unchanged. This one stands for an extension the checks don't recognise.
const Bytes kUnknownOid = {0x06, 0x06, 0x2A, 0x03, 0x04, 0x05, 0x06, 0x07};
const Bytes kNameConstraintsOid = {0x06, 0x03, 0x55, 0x1D, 0x1E};
const Bytes kPolicyConstraintsOid = {0x06, 0x03, 0x55, 0x1D, 0x24};
const Bytes kNullValue = {0x05, 0x00};
// NameConstraints ::= SEQUENCE { permittedSubtrees [0] { GeneralSubtree { dNSName } } }
const Bytes kNameConstraintsValue = {0x30, 0x0C, 0xA0, 0x0A, 0x30, 0x08, 0x82, 0x06,
                                     '.', 'x', '.', 'o', 'r', 'g'};
// PolicyConstraints ::= SEQUENCE { requireExplicitPolicy [0] 0 }
const Bytes kRequirePolicyValue = {0x30, 0x03, 0x80, 0x01, 0x00};
// Differs from kRequirePolicyValue only in its tag, 0x81 instead of 0x80: field [1] is present and
// field [0], the one that gets an issuer refused, is absent.
const Bytes kInhibitMappingValue = {0x30, 0x03, 0x81, 0x01, 0x00};

// Calls checkKeyUsage directly with the level as an argument, so no row depends on the library's
// compliance option. The first two rows are the same record at levels 2 and 3: a missing keyUsage
// is tolerated at the lower and refused at the higher.
TEST_F(ChecksExtensions, KeyUsage) {
  struct Case {
    const char* what;
    std::function<void(TestRecord&)> fill;
    // usage is a mask of keyUsage bits, with 0x20 for keyCertSign and 0x40 for cRLSign; it is 0 in
    // rows that ask for no particular usage.
    int32_t algorithm, flags, usage, level;
    // locus and type count only when status isn't 0; the zeros in passing rows are never compared.
    int32_t status, locus, type;
  } cases[] = {
      {"a CA without keyUsage at level 2",
       [](TestRecord& r) { r.add(QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1, true); }, QUIL_ALGO_RSA,
       qv::CHECKKEY_FLAG_CA, 0x20, 2, 0, 0, 0},
      {"a CA without keyUsage at level 3",
       [](TestRecord& r) { r.add(QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1, true); }, QUIL_ALGO_RSA,
       qv::CHECKKEY_FLAG_CA, 0x20, 3, QUIL_ERROR_INVALID, QUIL_ATTR_EXT_KEYUSAGE,
       QUIL_ERRTYPE_CONSTRAINT},
      {"a CA whose keyUsage lacks keyCertSign",
       [](TestRecord& r) {
         r.add(QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1, true);
         // 0x41 is 0x40 + 0x01, so 0x41 & 0x20 is 0 and the request for keyCertSign fails,
         // although the record is a CA and has a keyUsage.
         r.add(QUIL_ATTR_EXT_KEYUSAGE, 0x41, true);
       },
       QUIL_ALGO_RSA, qv::CHECKKEY_FLAG_CA, 0x20, 3, QUIL_ERROR_INVALID, QUIL_ATTR_EXT_KEYUSAGE,
       QUIL_ERRTYPE_CONSTRAINT},
      {"the same CA signs CRLs", [](TestRecord& r) {
         r.add(QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1, true);
         // The same 0x41 as in the row before, but asked for 0x40, which it contains; only the
         // requested usage turns the verdict.
         r.add(QUIL_ATTR_EXT_KEYUSAGE, 0x41, true);
       },
       QUIL_ALGO_RSA, qv::CHECKKEY_FLAG_CA, 0x40, 3, 0, 0, 0},
      {"a DH key for serverAuth",
       [](TestRecord& r) { r.add(QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH, QUIL_UNUSED); },
       QUIL_ALGO_DH, 0, 0x10, 2, QUIL_ERROR_INVALID, QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH,
       QUIL_ERRTYPE_CONSTRAINT},
      {"keyCertSign without cA",
       [](TestRecord& r) { r.add(QUIL_ATTR_EXT_KEYUSAGE, 0x21, true); }, QUIL_ALGO_RSA,
       qv::CHECKKEY_FLAG_GENCHECK, 0, 2, QUIL_ERROR_INVALID, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA,
       QUIL_ERRTYPE_CONSTRAINT},
      {"keyEncipherment on a DSA key",
       [](TestRecord& r) { r.add(QUIL_ATTR_EXT_KEYUSAGE, 0x05, true); }, QUIL_ALGO_DSA,
       qv::CHECKKEY_FLAG_GENCHECK, 0, 2, QUIL_ERROR_INVALID, QUIL_ATTR_EXT_KEYUSAGE,
       QUIL_ERRTYPE_ATTR_VALUE},
      {"a private-key usage period that has ended",
       [](TestRecord& r) {
         r.add(QUIL_ATTR_EXT_KEYUSAGE, 0x01, true);
         // One day in the past, while the certificate's own validity, set by the TestRecord
         // constructor, still has 30 days to run. The refusal can therefore come only from the
         // private key's period.
         r.addTime(QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER, nowTime() - DAY);
       },
       QUIL_ALGO_RSA, qv::CHECKKEY_FLAG_GENCHECK | qv::CHECKKEY_FLAG_PRIVATEKEY, 0x01, 2,
       QUIL_ERROR_INVALID, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER, QUIL_ERRTYPE_CONSTRAINT},
      {"serverAuth needing what a critical keyUsage doesn't give",
       [](TestRecord& r) {
         r.add(QUIL_ATTR_EXT_KEYUSAGE, 0x04, true);
         r.add(QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH, QUIL_UNUSED, true);
         // Drops the encoding, so the record looks like an object still being made rather than a
         // decoded one. The mismatch is then reported on keyUsage, not on serverAuth.
         r.markBeingCreated();
       },
       QUIL_ALGO_RSA, qv::CHECKKEY_FLAG_GENCHECK, 0, 3, QUIL_ERROR_INVALID,
       QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each row, since attributes added by one fill would otherwise carry over
    // into the next.
    TestRecord record(QUIL_CERTTYPE_CERTIFICATE, "subject", "issuer", c.algorithm);
    c.fill(record);
    int32_t locus = -1, type = -1;
    EXPECT_EQ(qv::checkKeyUsage(&record.info, c.flags, c.usage, c.level, &locus, &type),
              c.status);
    if (c.status != 0) {
      EXPECT_EQ(locus, c.locus);
      EXPECT_EQ(type, c.type);
    }
  }
}

// checkCert takes no level argument, so each row sets the library's compliance option first.
// Several rows repeat the same records at another level to show where a rule begins to apply.
TEST_F(ChecksExtensions, CertAgainstIssuer) {
  struct Case {
    const char* what;
    int level;
    // Runs after the default CA and leaf are filled, so a row that needs other values for the same
    // fields has to clear the attributes first.
    std::function<void(TestRecord& subject, TestRecord& issuer)> fill;
    // ISSUERCONSTRAINT marks a limit the issuer places on this subject, such as its keyUsage or
    // path length; extensions the library refuses outright give plain CONSTRAINT even when they
    // sit on the issuer.
    int32_t status, locus, type;
  } cases[] = {
      {"a leaf of a CA", 2, [](TestRecord&, TestRecord&) {}, 0, 0, 0},
      {"a leaf of a CA at level 3", 3, [](TestRecord&, TestRecord&) {}, 0, 0, 0},
      {"an unknown critical extension", 2,
       [](TestRecord& s, TestRecord&) { ASSERT_EQ(s.addBlob(kUnknownOid, true, kNullValue), 0); },
       QUIL_ERROR_INVALID, 0, QUIL_ERRTYPE_CONSTRAINT},
      {"an unknown extension that isn't critical", 3,
       [](TestRecord& s, TestRecord&) { ASSERT_EQ(s.addBlob(kUnknownOid, false, kNullValue), 0); },
       0, 0, 0},
      {"an unknown critical extension at level 1", 1,
       [](TestRecord& s, TestRecord&) { ASSERT_EQ(s.addBlob(kUnknownOid, true, kNullValue), 0); },
       0, 0, 0},
      {"an issuer without keyCertSign at level 3", 3,
       [](TestRecord&, TestRecord& i) {
         // Removes the cA and keyUsage 0x60 that makeCa added, so that 0x41 is the only keyUsage
         // on the record.
         i.clearAttributes();
         i.add(QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1, true);
         i.add(QUIL_ATTR_EXT_KEYUSAGE, 0x41, true);
       },
       QUIL_ERROR_INVALID, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ISSUERCONSTRAINT},
      {"a sub-CA below pathlen 0 at level 3", 3,
       [](TestRecord& s, TestRecord& i) {
         i.add(QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, 0);
         // Takes away the leaf's keyUsage 0x01 before makeCa adds 0x60, turning the subject into a
         // sub-CA.
         s.clearAttributes();
         s.makeCa();
       },
       QUIL_ERROR_INVALID, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT,
       QUIL_ERRTYPE_ISSUERCONSTRAINT},
      // The one-step rule is the stricter levels' own; chains count paths at every level.
      {"a sub-CA below pathlen 0 at level 2", 2,
       [](TestRecord& s, TestRecord& i) {
         i.add(QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, 0);
         s.clearAttributes();
         s.makeCa();
       },
       0, 0, 0},
      {"a leaf below pathlen 0 at level 3", 3,
       [](TestRecord&, TestRecord& i) { i.add(QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, 0); },
       0, 0, 0},
      {"a critical anyExtendedKeyUsage at level 3", 3,
       [](TestRecord& s, TestRecord&) {
         s.add(QUIL_ATTR_EXT_EXTKEYUSAGE_ANYEXTENDEDKEYUSAGE, QUIL_UNUSED, true);
       },
       QUIL_ERROR_INVALID, QUIL_ATTR_EXT_EXTKEYUSAGE_ANYEXTENDEDKEYUSAGE, QUIL_ERRTYPE_CONSTRAINT},
      {"an issuer with a critical nameConstraints", 2,
       [](TestRecord&, TestRecord& i) {
         // A failed ASSERT_EQ inside a lambda leaves only the lambda: the failure is recorded, but
         // the loop still goes on to checkCert.
         ASSERT_EQ(i.addBlob(kNameConstraintsOid, true, kNameConstraintsValue), 0);
       },
       QUIL_ERROR_INVALID, QUIL_ATTR_EXT_NAMECONSTRAINTS, QUIL_ERRTYPE_CONSTRAINT},
      {"an issuer requiring an explicit policy", 2,
       [](TestRecord&, TestRecord& i) {
         // Not marked critical, yet still refused, and already at level 2: the required policy
         // itself is the reason, not the critical flag.
         ASSERT_EQ(i.addBlob(kPolicyConstraintsOid, false, kRequirePolicyValue), 0);
       },
       QUIL_ERROR_INVALID, QUIL_ATTR_EXT_POLICYCONSTRAINTS_REQUIREEXPLICITPOLICY,
       QUIL_ERRTYPE_CONSTRAINT},
      {"an issuer inhibiting policy mapping only", 2,
       [](TestRecord&, TestRecord& i) {
         ASSERT_EQ(i.addBlob(kPolicyConstraintsOid, false, kInhibitMappingValue), 0);
       },
       0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before checkCert; LevelTest::TearDown puts level 2 back after the test.
    setLevel(c.level);
    TestRecord issuer(QUIL_CERTTYPE_CERTIFICATE, "ca", "ca", QUIL_ALGO_RSA);
    issuer.makeCa();
    TestRecord subject(QUIL_CERTTYPE_CERTIFICATE, "leaf", "ca", QUIL_ALGO_RSA);
    subject.add(QUIL_ATTR_EXT_KEYUSAGE, 0x01, true);
    c.fill(subject, issuer);
    int32_t locus = -1, type = -1;
    EXPECT_EQ(qv::checkCert(&subject.info, &issuer.info, false, &locus, &type), c.status);
    if (c.status != 0) {
      EXPECT_EQ(locus, c.locus);
      EXPECT_EQ(type, c.type);
    } else {
      // A passing check leaves the level it was made at in the subject's record, so a level 3 pass
      // must read 3 here and a level 1 pass 1.
      EXPECT_EQ(subject.part.cert.maxCheckLevel, c.level);
    }
  }
}

TEST_F(ChecksExtensions, DeltaCrlNumbers) {
  // The CRL's number must be greater than the base number in its delta indicator: 5 over 4 passes,
  // while an equal 4 and a lower 3 are both refused.
  for (const auto& [number, indicator, status] :
       {std::tuple{5, 4, 0}, std::tuple{4, 4, QUIL_ERROR_INVALID}, std::tuple{3, 4, QUIL_ERROR_INVALID}}) {
    SCOPED_TRACE(number);
    TestRecord crl(QUIL_CERTTYPE_CRL, "", "ca", 0);
    crl.add(QUIL_ATTR_EXT_CRLNUMBER, number);
    crl.add(QUIL_ATTR_EXT_DELTACRLINDICATOR, indicator, true);
    int32_t locus = -1, type = -1;
    // No issuer is given, so the verdict rests on the CRL's own two numbers.
    EXPECT_EQ(qv::checkCert(&crl.info, nullptr, false, &locus, &type), status);
    if (status != 0) {
      EXPECT_EQ(locus, QUIL_ATTR_EXT_DELTACRLINDICATOR);
    }
  }
  // A CRL with a critical extension nobody understands says nothing about its CA's certificates.
  TestRecord issuer(QUIL_CERTTYPE_CERTIFICATE, "ca", "ca", QUIL_ALGO_RSA);
  // The issuer is a proper CA with both signing usages, which leaves the CRL's blob as the cause
  // of the refusal.
  issuer.makeCa();
  TestRecord crl(QUIL_CERTTYPE_CRL, "", "ca", 0);
  ASSERT_EQ(crl.addBlob(kUnknownOid, true, kNullValue), 0);
  int32_t locus = -1, type = -1;
  EXPECT_EQ(qv::checkCert(&crl.info, &issuer.info, false, &locus, &type), QUIL_ERROR_INVALID);
  // An unrecognised extension has no attribute to name, so the locus is 0, as for the certificate
  // in CertAgainstIssuer.
  EXPECT_EQ(locus, 0);
  EXPECT_EQ(type, QUIL_ERRTYPE_CONSTRAINT);
}

}  // namespace
}  // namespace checkstest
