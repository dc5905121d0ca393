// Compliance checks on records filled directly: validity and explicit trust, key usage by key
// algorithm and trust, the version and name rules of checkCert, and the CRL's issuer rules.
#include "tests/certificates/checks_record_support.h"

namespace checkstest {
namespace {

using ChecksBasic = LevelTest;
using ChecksKeyUsage = LevelTest;
using ChecksCert = LevelTest;

// Each row sets up one record, so a refusal can be traced to a single cause. The level matters for
// dates but not for trust: a certificate valid from now - 3 days to now - 1 day passes at level 0
// and fails on its end date at level 1, while a trusted usage of 0 fails even at level 0.
TEST_F(ChecksBasic, ValidityAndTrustByLevel) {
  // Read once, so that all rows are offsets from the same instant. Whole-day margins keep the
  // outcome independent of how long the test runs; the last row uses it for both ends, because
  // equal times must already be refused as a bad range.
  const int64_t now = nowTime();
  struct Case {
    const char* what;
    int level;
    // False stands for a certificate still being made, for which a start date in the future is
    // accepted; the same dates on an encoded one are an error.
    bool encoded;
    // -1 leaves the usage unrestricted; 0 is a real value that permits nothing, so the two must
    // not be mixed up.
    int32_t trustedUsage;
    int64_t from, to;
    int32_t status, locus;
  } cases[] = {
      {"good", 2, true, -1, now - DAY, now + DAY, 0, 0},
      {"trusted for nothing, even at level 0", 0, true, 0, now - DAY, now + DAY,
       QUIL_ERROR_INVALID, QUIL_ATTR_CERT_TRUSTED_USAGE},
      {"expired at level 0", 0, true, -1, now - 3 * DAY, now - DAY, 0, 0},
      {"expired at level 1", 1, true, -1, now - 3 * DAY, now - DAY, QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_VALIDTO},
      {"not yet valid", 2, true, -1, now + DAY, now + 3 * DAY, QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_VALIDFROM},
      {"not yet valid while being made", 2, false, -1, now + DAY, now + 3 * DAY, 0, 0},
      {"start not before end", 3, true, -1, now, now, QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_VALIDFROM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setLevel(c.level);
    // A new record for each row keeps one row's error fields and state out of the next.
    TestRecord record(QUIL_CERTTYPE_CERTIFICATE, "leaf", "ca", QUIL_ALGO_RSA);
    if (!c.encoded) record.markBeingCreated();
    record.part.cert.trustedUsage = c.trustedUsage;
    record.info.validFrom = c.from;
    record.info.validTo = c.to;
    EXPECT_EQ(qv::checkCertBasic(&record.info), c.status);
    // checkCertBasic has no output parameters for the fault; it leaves locus and type in the
    // record itself.
    if (c.status != 0) {
      EXPECT_EQ(record.info.errorLocus, c.locus);
      EXPECT_EQ(record.info.errorType, QUIL_ERRTYPE_CONSTRAINT);
    }
  }
  // Only the object type is wrong here, and that is answered as a misuse by the caller, not as an
  // invalid certificate.
  TestRecord request(QUIL_CERTTYPE_PKCS10_REQUEST, "leaf", "leaf", QUIL_ALGO_RSA);
  EXPECT_EQ(qv::checkCertBasic(&request.info), QUIL_ERROR_INTERNAL);
}

// Without extensions the usage comes from the key's algorithm, limited by explicit trust.
TEST_F(ChecksKeyUsage, AlgorithmDefaultsAndTrust) {
  struct Case {
    const char* what;
    // Trust is a bit mask set against the requested usage: trusted 0x04 with usage 0x01 shares no
    // bit, so the row fails with the trust attribute as locus and an issuer constraint as type.
    int32_t algorithm, trustedUsage, flags, usage, level;
    int32_t status, locus, type;
  } cases[] = {
      {"RSA signs", QUIL_ALGO_RSA, -1, 0, 0x01, 2, 0, 0, 0},
      {"RSA encrypts", QUIL_ALGO_RSA, -1, 0, 0x04, 3, 0, 0, 0},
      {"DSA doesn't encrypt", QUIL_ALGO_DSA, -1, 0, 0x04, 2, QUIL_ERROR_INVALID,
       QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT},
      {"DH agrees but doesn't sign", QUIL_ALGO_DH, -1, 0, 0x01, 2, QUIL_ERROR_INVALID,
       QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT},
      {"trusted only for encryption", QUIL_ALGO_RSA, 0x04, 0, 0x01, 2, QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_TRUSTED_USAGE, QUIL_ERRTYPE_ISSUERCONSTRAINT},
      {"trust is checked at level 0 too", QUIL_ALGO_RSA, 0x04, 0, 0x01, 0, QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_TRUSTED_USAGE, QUIL_ERRTYPE_ISSUERCONSTRAINT},
      {"not a CA", QUIL_ALGO_RSA, -1, qv::CHECKKEY_FLAG_CA, 0x20, 2, QUIL_ERROR_INVALID,
       QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, QUIL_ERRTYPE_CONSTRAINT},
      {"level 0 takes anything trusted", QUIL_ALGO_DH, -1, qv::CHECKKEY_FLAG_CA, 0x20, 0, 0, 0, 0},
      {"a CA request without CA bits", QUIL_ALGO_RSA, -1, qv::CHECKKEY_FLAG_CA, 0x01, 2,
       QUIL_ERROR_INTERNAL, 0, 0},
      {"a plain request of nonRepudiation only", QUIL_ALGO_RSA, -1, 0, 0x02, 2,
       QUIL_ERROR_INTERNAL, 0, 0},
      {"unknown flags", QUIL_ALGO_RSA, -1, 0x08, 0x01, 2, QUIL_ERROR_INTERNAL, 0, 0},
      {"usage out of range", QUIL_ALGO_RSA, -1, 0, 0x201, 2, QUIL_ERROR_INTERNAL, 0, 0},
      {"level out of range", QUIL_ALGO_RSA, -1, 0, 0x01, 5, QUIL_ERROR_INTERNAL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRecord record(QUIL_CERTTYPE_CERTIFICATE, "leaf", "ca", c.algorithm);
    record.part.cert.trustedUsage = c.trustedUsage;
    int32_t locus = -1, type = -1;
    // The level is an argument here, so the test never calls setLevel, and a value such as 5 can
    // be passed in directly.
    EXPECT_EQ(qv::checkKeyUsage(&record.info, c.flags, c.usage, c.level, &locus, &type),
              c.status);
    // Locus and type are compared only for INVALID. The zeros in the rows expecting
    // QUIL_ERROR_INTERNAL are fillers, not promises about the outputs.
    if (c.status == QUIL_ERROR_INVALID) {
      EXPECT_EQ(locus, c.locus);
      EXPECT_EQ(type, c.type);
    }
  }
}

// checkCert takes no level argument, so setLevel decides how strict it is. The issuer never gets
// basicConstraints, which is why the matching name is tried at level 1: the same pair is refused
// at level 2 further down. The wrong name at level 2 still reports the name, so that fault takes
// precedence over the issuer's missing CA status.
TEST_F(ChecksCert, VersionNamesAndObjectTypes) {
  struct Case {
    const char* what;
    int level;
    int32_t version;
    bool selfSigned;
    const char* issuerName;  // the name the subject gives for its issuer
    int32_t status, locus;
  } cases[] = {
      {"version 1 not self-signed", 1, 1, false, "ca", QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_VERSION},
      {"version 1 not self-signed at level 0", 0, 1, false, "ca", 0, 0},
      {"wrong issuer name", 2, 3, false, "other ca", QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_ISSUERNAME},
      {"wrong issuer name at level 1", 1, 3, false, "other ca", QUIL_ERROR_INVALID,
       QUIL_ATTR_CERT_ISSUERNAME},
      {"right issuer name at level 1", 1, 3, false, "ca", 0, 0},
      {"wrong issuer name at level 0", 0, 3, false, "other ca", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setLevel(c.level);
    TestRecord issuer(QUIL_CERTTYPE_CERTIFICATE, "ca", "ca", QUIL_ALGO_RSA);
    TestRecord subject(QUIL_CERTTYPE_CERTIFICATE, "leaf", c.issuerName, QUIL_ALGO_RSA);
    subject.info.version = c.version;
    if (c.selfSigned) subject.setFlag(qv::CERTFLAG_SELF_SIGNED);
    int32_t locus = -1, type = -1;
    EXPECT_EQ(qv::checkCert(&subject.info, &issuer.info, false, &locus, &type), c.status);
    if (c.status != 0) {
      EXPECT_EQ(locus, c.locus);
      EXPECT_EQ(type, QUIL_ERRTYPE_CONSTRAINT);
    }
  }
  // An issuer without basicConstraints can't issue at level 2: the fault is the issuer's.
  setLevel(2);
  TestRecord issuer(QUIL_CERTTYPE_CERTIFICATE, "ca", "ca", QUIL_ALGO_RSA);
  // The names match this time, so the check gets past them to the issuer's own right to issue.
  TestRecord subject(QUIL_CERTTYPE_CERTIFICATE, "leaf", "ca", QUIL_ALGO_RSA);
  int32_t locus = -1, type = -1;
  EXPECT_EQ(qv::checkCert(&subject.info, &issuer.info, false, &locus, &type), QUIL_ERROR_INVALID);
  EXPECT_EQ(locus, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA);
  EXPECT_EQ(type, QUIL_ERRTYPE_ISSUERCONSTRAINT);

  // Certificates need an issuer and can't be unordered collections; requests pass; CMS
  // attributes aren't checked here at all.
  EXPECT_EQ(qv::checkCert(&subject.info, nullptr, false, &locus, &type), QUIL_ERROR_INTERNAL);
  // The flag stays on the record, so this has to follow the checks that need a plain certificate.
  // The issuer is passed again to leave the flag as the only new cause.
  subject.setFlag(qv::CERTFLAG_CERT_SET);
  EXPECT_EQ(qv::checkCert(&subject.info, &issuer.info, false, &locus, &type), QUIL_ERROR_INTERNAL);
  TestRecord request(QUIL_CERTTYPE_PKCS10_REQUEST, "leaf", "leaf", QUIL_ALGO_RSA);
  EXPECT_EQ(qv::checkCert(&request.info, nullptr, false, &locus, &type), 0);
  TestRecord attributes(QUIL_CERTTYPE_CMS_ATTRIBUTES, "x", "x", 0);
  EXPECT_EQ(qv::checkCert(&attributes.info, nullptr, false, &locus, &type), QUIL_ERROR_INTERNAL);
}

// A CRL names its issuer like a certificate does; one naming another CA says nothing here.
TEST_F(ChecksCert, CrlIssuerName) {
  for (int level : {0, 2}) {
    SCOPED_TRACE(level);
    setLevel(level);
    TestRecord issuer(QUIL_CERTTYPE_CERTIFICATE, "ca", "ca", QUIL_ALGO_RSA);
    // The issuer lacks basicConstraints here as well, yet at level 2 the expected locus is the
    // name, so the mismatch must be found first.
    TestRecord crl(QUIL_CERTTYPE_CRL, "", "other ca", 0);
    int32_t locus = -1, type = -1;
    const int32_t status = qv::checkCert(&crl.info, &issuer.info, false, &locus, &type);
    if (level == 0) {
      // Nothing but the issuer's usage, which level 0 doesn't look at either.
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_EQ(status, QUIL_ERROR_INVALID);
      EXPECT_EQ(locus, QUIL_ATTR_CERT_ISSUERNAME);
      EXPECT_EQ(type, QUIL_ERRTYPE_CONSTRAINT);
    }
  }
}

}  // namespace
}  // namespace checkstest
