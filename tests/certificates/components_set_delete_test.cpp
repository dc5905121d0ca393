// Setting and deleting components on records filled directly: times, serials, entry-level
// attributes and the revocation date, chain appends, and the paths that need a neighbour's
// attribute or name code once it is there.
#include <cstring>

#include "certificates/components.h"
#include "certificates/components_internal.h"
#include "certificates/dn.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::TestRecord;

// Hands the time to the string setter as the raw bytes of an int64_t, so the length is always 8.
// The status comes back untouched, which lets callers tell a refused value (QUIL_ARGERROR_STR1)
// from a time that is already set (QUIL_ERROR_INITED).
int32_t setTime(TestRecord& record, int32_t attribute, int64_t value) {
  return qv::addCertComponentString(&record.info, attribute, &value, sizeof(value));
}

// GTEST_SKIP returns from the enclosing function, so this works only directly in a test body, not
// in a helper that returns a value. Use it before any check that relies on the call having
// succeeded.
#define SKIP_IF_NOTAVAIL(expr)                                              \
  do {                                                                      \
    if ((expr) == QUIL_ERROR_NOTAVAIL) GTEST_SKIP() << "needs a neighbour"; \
  } while (0)

// Each row sets one time, which must succeed, then a second one, and compares the status with the
// error details left in the record. On an ordering conflict the locus names the time already
// stored, not the one being set: validTo = t followed by validFrom = t + 10 reports VALIDTO.
TEST(ComponentsSetDelete, TimesAreSetOnceAndOrdered) {
  struct Case {
    const char* name;
    int32_t type;
    int32_t first, second;
    int64_t firstTime, secondTime;
    int32_t status, locus, errorType;
  };
  const int64_t t = 1780000000;
  // The order is strict, so equal times are refused as well. Setting validFrom twice fails because
  // it is present, not because of its value: t + 10 would break no ordering.
  const Case cases[] = {
      {"validTo then later validFrom", QUIL_CERTTYPE_CERTIFICATE, QUIL_ATTR_CERT_VALIDTO,
       QUIL_ATTR_CERT_VALIDFROM, t, t + 10, qv::QUIL_ARGERROR_STR1, QUIL_ATTR_CERT_VALIDTO,
       QUIL_ERRTYPE_CONSTRAINT},
      {"validTo then equal validFrom", QUIL_CERTTYPE_CERTIFICATE, QUIL_ATTR_CERT_VALIDTO,
       QUIL_ATTR_CERT_VALIDFROM, t, t, qv::QUIL_ARGERROR_STR1, QUIL_ATTR_CERT_VALIDTO,
       QUIL_ERRTYPE_CONSTRAINT},
      {"validFrom then earlier validTo", QUIL_CERTTYPE_CERTIFICATE, QUIL_ATTR_CERT_VALIDFROM,
       QUIL_ATTR_CERT_VALIDTO, t, t - 10, qv::QUIL_ARGERROR_STR1, QUIL_ATTR_CERT_VALIDFROM,
       QUIL_ERRTYPE_CONSTRAINT},
      {"nextUpdate then later thisUpdate", QUIL_CERTTYPE_CRL, QUIL_ATTR_CERT_NEXTUPDATE,
       QUIL_ATTR_CERT_THISUPDATE, t, t + 10, qv::QUIL_ARGERROR_STR1, QUIL_ATTR_CERT_NEXTUPDATE,
       QUIL_ERRTYPE_CONSTRAINT},
      {"thisUpdate then earlier nextUpdate", QUIL_CERTTYPE_CRL, QUIL_ATTR_CERT_THISUPDATE,
       QUIL_ATTR_CERT_NEXTUPDATE, t, t - 10, qv::QUIL_ARGERROR_STR1, QUIL_ATTR_CERT_THISUPDATE,
       QUIL_ERRTYPE_CONSTRAINT},
      {"validFrom twice", QUIL_CERTTYPE_CERTIFICATE, QUIL_ATTR_CERT_VALIDFROM,
       QUIL_ATTR_CERT_VALIDFROM, t, t + 10, QUIL_ERROR_INITED, QUIL_ATTR_CERT_VALIDFROM,
       QUIL_ERRTYPE_ATTR_PRESENT},
      {"in order", QUIL_CERTTYPE_CERTIFICATE, QUIL_ATTR_CERT_VALIDFROM, QUIL_ATTR_CERT_VALIDTO, t,
       t + 10, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, since both the stored time and the error details would carry
    // over into the next one.
    TestRecord record(c.type);
    ASSERT_EQ(setTime(record, c.first, c.firstTime), 0) << c.name;
    EXPECT_EQ(setTime(record, c.second, c.secondTime), c.status) << c.name;
    EXPECT_EQ(record.info.errorLocus, c.locus) << c.name;
    EXPECT_EQ(record.info.errorType, c.errorType) << c.name;
  }
  // Deleting puts a time back to unset, once.
  TestRecord record(QUIL_CERTTYPE_CERTIFICATE);
  ASSERT_EQ(setTime(record, QUIL_ATTR_CERT_VALIDFROM, t), 0);
  EXPECT_EQ(qv::deleteCertComponent(&record.info, QUIL_ATTR_CERT_VALIDFROM), 0);
  EXPECT_EQ(qv::deleteCertComponent(&record.info, QUIL_ATTR_CERT_VALIDFROM), QUIL_ERROR_NOTFOUND);
  // Setting the same attribute again succeeds only if the delete really cleared it; a leftover
  // value would give QUIL_ERROR_INITED.
  EXPECT_EQ(setTime(record, QUIL_ATTR_CERT_VALIDFROM, t), 0);
}

TEST(ComponentsSetDelete, ErrorStateClearedExceptForTheFlagAttributes) {
  TestRecord record(QUIL_CERTTYPE_CERTIFICATE);
  // Plants stale error details to see which calls wipe them. The self-signed flag has to be set
  // first, because setting the version clears both fields.
  record.info.errorLocus = QUIL_ATTR_CERT_VALIDTO;
  record.info.errorType = QUIL_ERRTYPE_CONSTRAINT;
  EXPECT_EQ(qv::addCertComponent(&record.info, QUIL_ATTR_CERT_SELFSIGNED, 1), 0);
  EXPECT_EQ(record.info.errorLocus, QUIL_ATTR_CERT_VALIDTO);
  EXPECT_TRUE(qv::certHasFlag(&record.info, qv::CERTFLAG_SELF_SIGNED));
  EXPECT_EQ(qv::addCertComponent(&record.info, QUIL_ATTR_CERT_VERSION, 3), 0);
  EXPECT_EQ(record.info.errorLocus, 0);
  EXPECT_EQ(record.info.errorType, 0);
  EXPECT_EQ(qv::deleteCertComponent(&record.info, QUIL_ATTR_CERT_SELFSIGNED), 0);
  EXPECT_EQ(qv::deleteCertComponent(&record.info, QUIL_ATTR_CERT_SELFSIGNED), QUIL_ERROR_NOTFOUND);
  // A numeric attribute sent through the string setter, or a number the integer setter doesn't
  // take, is an internal error and not a not-found.
  EXPECT_EQ(qv::addCertComponentString(&record.info, QUIL_ATTR_CERT_SELFSIGNED, "x", 1),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::addCertComponent(&record.info, 7006, 1), QUIL_ERROR_INTERNAL);
}

TEST(ComponentsSetDelete, SerialNumbersStayPositive) {
  struct Case {
    const char* name;
    Bytes given;
    int32_t status;
    Bytes stored;
  };
  // Serials are kept as the shortest positive big-endian integer: a set top bit gains a leading
  // zero and surplus zeros go. The two long failures differ. 64 bytes of 0xF1 are an acceptable
  // length but would need a 65th byte for the zero, hence overflow, while 65 given bytes are
  // refused outright.
  const Case cases[] = {
      {"0x80 gains a zero", {0x80}, 0, {0x00, 0x80}},
      {"0x7F as it is", {0x7F}, 0, {0x7F}},
      {"leading zeros dropped", {0x00, 0x00, 0x01}, 0, {0x01}},
      {"zero stays one byte", {0x00}, 0, {0x00}},
      {"64 bytes", Bytes(64, 0x11), 0, Bytes(64, 0x11)},
      {"64 bytes with the top bit", Bytes(64, 0xF1), QUIL_ERROR_OVERFLOW, {}},
      {"65 bytes", Bytes(65, 0x11), QUIL_ERROR_INTERNAL, {}},
  };
  for (const Case& c : cases) {
    TestRecord record(QUIL_CERTTYPE_CERTIFICATE);
    EXPECT_EQ(qv::addCertComponentString(&record.info, QUIL_ATTR_CERT_SERIALNUMBER,
                                         c.given.data(), static_cast<int32_t>(c.given.size())),
              c.status) << c.name;
    // Rejected rows have no stored serial to compare and can't show the set-once rule.
    if (c.status != 0) continue;
    const qv::CertCertInfo& part = record.part.cert;
    EXPECT_EQ(comptest::hex(Bytes(part.serialNumber, part.serialNumber + part.serialNumberLength)),
              comptest::hex(c.stored)) << c.name;
    // Once set, a serial can't be set again.
    EXPECT_EQ(qv::addCertComponentString(&record.info, QUIL_ATTR_CERT_SERIALNUMBER, "\x01", 1),
              QUIL_ERROR_INITED) << c.name;
    EXPECT_EQ(record.info.errorLocus, QUIL_ATTR_CERT_SERIALNUMBER);
  }
  TestRecord crl(QUIL_CERTTYPE_CRL);
  EXPECT_EQ(qv::addCertComponentString(&crl.info, QUIL_ATTR_CERT_SERIALNUMBER, "\x01", 1),
            QUIL_ERROR_INTERNAL);
}

// The target of the date depends on the record's state: the CRL's default time while there are no
// entries, then the first entry, then whichever entry the cursor is on. The values t, t + 1 and t
// + 2 show which of the three was written.
TEST(ComponentsSetDelete, RevocationDateGoesToTheCurrentOrFirstEntry) {
  const int64_t t = 1780000000;
  // No entry yet: the CRL's default time, once.
  TestRecord crl(QUIL_CERTTYPE_CRL);
  EXPECT_EQ(setTime(crl, QUIL_ATTR_CERT_REVOCATIONDATE, t), 0);
  EXPECT_EQ(crl.part.rev.defaultRevocationTime, t);
  EXPECT_EQ(setTime(crl, QUIL_ATTR_CERT_REVOCATIONDATE, t), QUIL_ERROR_INITED);
  EXPECT_EQ(crl.info.errorLocus, QUIL_ATTR_CERT_REVOCATIONDATE);

  qv::RevocationInfo* first = nullptr;
  qv::RevocationInfo* second = nullptr;
  const uint8_t a[] = {0x01}, b[] = {0x02};
  ASSERT_EQ(qv::addRevocationEntry(&crl.part.rev.revocations, &first,
                                   qv::QUIL_IKEYID_ISSUERANDSERIALNUMBER, a, 1, false), 0);
  ASSERT_EQ(qv::addRevocationEntry(&crl.part.rev.revocations, &second,
                                   qv::QUIL_IKEYID_ISSUERANDSERIALNUMBER, b, 1, false), 0);
  // This succeeds although the default time is already set, because the set-once rule applies to
  // the place written to, here the first entry.
  EXPECT_EQ(setTime(crl, QUIL_ATTR_CERT_REVOCATIONDATE, t + 1), 0);
  EXPECT_EQ(first->revocationTime, t + 1);
  crl.part.rev.currentRevocation.set(second);
  EXPECT_EQ(setTime(crl, QUIL_ATTR_CERT_REVOCATIONDATE, t + 2), 0);
  EXPECT_EQ(second->revocationTime, t + 2);
  EXPECT_EQ(qv::deleteCertComponent(&crl.info, QUIL_ATTR_CERT_REVOCATIONDATE), 0);
  EXPECT_EQ(second->revocationTime, 0);
  // Zero means unset for the cursor's entry. The second delete doesn't fall back to the first
  // entry or the default time, both of which still hold a date.
  EXPECT_EQ(qv::deleteCertComponent(&crl.info, QUIL_ATTR_CERT_REVOCATIONDATE),
            QUIL_ERROR_NOTFOUND);

  // An RTCS request has no revocation date.
  TestRecord rtcs(QUIL_CERTTYPE_RTCS_REQUEST);
  EXPECT_EQ(setTime(rtcs, QUIL_ATTR_CERT_REVOCATIONDATE, t), QUIL_ERROR_NOTFOUND);
}

TEST(ComponentsSetDelete, EntryLevelAttributesNeedACurrentEntry) {
  comptest::LibraryScope library;
  TestRecord crl(QUIL_CERTTYPE_CRL);
  // A CRL without a current entry gives not-found, since the attribute is valid there but has
  // nowhere to go. A certificate can't hold it at all and gives an internal error.
  EXPECT_EQ(qv::addCertComponent(&crl.info, QUIL_ATTR_EXT_REASONCODE, 1), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(qv::getEntryAttributeListHead(&crl.info), nullptr);
  TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
  EXPECT_EQ(qv::addCertComponent(&cert.info, QUIL_ATTR_EXT_REASONCODE, 1), QUIL_ERROR_INTERNAL);

  qv::RevocationInfo* entry = nullptr;
  const uint8_t serial[] = {0x01};
  ASSERT_EQ(qv::addRevocationEntry(&crl.part.rev.revocations, &entry,
                                   qv::QUIL_IKEYID_ISSUERANDSERIALNUMBER, serial, 1, false), 0);
  crl.part.rev.currentRevocation.set(entry);
  // Compared by address: the caller gets the entry's own list head, so additions through it land
  // in the entry.
  EXPECT_EQ(qv::getEntryAttributeListHead(&crl.info), &entry->attributes);
  const int32_t status = qv::addCertComponent(&crl.info, QUIL_ATTR_EXT_REASONCODE, 15);
  SKIP_IF_NOTAVAIL(status);
  EXPECT_EQ(status, 0);
  // Reasons above the standard ones are kept as the extended code, in the entry.
  int32_t value = -1;
  // The starting value of -1 can't be mistaken for the code 15, so a getter that reports success
  // without writing would be caught.
  EXPECT_EQ(qv::getAttributeFieldValue(entry->attributes, QUIL_ATTR_EXT_EXTENDEDREASONCODE, 0,
                                       &value), 0);
  EXPECT_EQ(value, 15);
  EXPECT_FALSE(qv::checkAttributeFieldPresent(entry->attributes, QUIL_ATTR_EXT_REASONCODE));
  // The CRL's own extension list must stay empty, or the reason would apply to the whole CRL
  // instead of one entry.
  EXPECT_EQ(crl.info.attributes.get(), nullptr);
}

TEST(ComponentsSetDelete, ChainHoldsSevenCertificatesAboveTheLeaf) {
  TestRecord chain(QUIL_CERTTYPE_CERTCHAIN);
  // Only the count is set to full; no certificates are added. The handle 5 is made up, so the
  // overflow status depends on the count being checked before the handle is used.
  chain.part.cert.chainEnd = qv::MAX_CHAIN_ENTRIES;
  EXPECT_EQ(qv::appendChainCert(&chain.info, 5), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(chain.part.cert.chainEnd, qv::MAX_CHAIN_ENTRIES);
}

TEST(ComponentsSetDelete, TrustedUsageAndPkiUserRa) {
  TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
  EXPECT_EQ(qv::deleteCertComponent(&cert.info, QUIL_ATTR_CERT_TRUSTED_USAGE),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(qv::addCertComponent(&cert.info, QUIL_ATTR_CERT_TRUSTED_USAGE, 0x20), 0);
  EXPECT_EQ(cert.part.cert.trustedUsage, 0x20);
  EXPECT_EQ(qv::deleteCertComponent(&cert.info, QUIL_ATTR_CERT_TRUSTED_USAGE), 0);
  // Unset is -1 here, not zero as for times.
  EXPECT_EQ(cert.part.cert.trustedUsage, -1);

  TestRecord user(QUIL_CERTTYPE_PKIUSER);
  EXPECT_EQ(qv::deleteCertComponent(&user.info, QUIL_ATTR_CERT_PKIUSER_RA), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(qv::addCertComponent(&user.info, QUIL_ATTR_CERT_PKIUSER_RA, 1), 0);
  // Repeating the same value is still refused; the role has to be deleted before it can be set
  // again.
  EXPECT_EQ(qv::addCertComponent(&user.info, QUIL_ATTR_CERT_PKIUSER_RA, 1), QUIL_ERROR_INITED);
  EXPECT_EQ(user.info.errorLocus, QUIL_ATTR_CERT_PKIUSER_RA);
  EXPECT_EQ(qv::deleteCertComponent(&user.info, QUIL_ATTR_CERT_PKIUSER_RA), 0);
}

TEST(ComponentsSetDelete, PlaceholderMarkerCantBeDeleted) {
  comptest::LibraryScope library;
  TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
  const int32_t status = qv::addCertComponent(&cert.info, QUIL_ATTR_CERT_PLACEHOLDER, 1);
  SKIP_IF_NOTAVAIL(status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(qv::certHasFlag(&cert.info, qv::CERTFLAG_SELF_SIGNED));
  // Setting the placeholder also fills in the self-signed flag and a validity period, which must
  // be in order and stay within the largest time allowed.
  EXPECT_GT(cert.info.validTo, cert.info.validFrom);
  EXPECT_LE(cert.info.validTo, qv::MAX_TIME_VALUE);
  // The policy identifier marks the certificate as a placeholder, so deleting it is a permission
  // error even though it is present.
  const int32_t deleted =
      qv::deleteCertComponent(&cert.info, QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER);
  SKIP_IF_NOTAVAIL(deleted);
  EXPECT_EQ(deleted, QUIL_ERROR_PERMISSION);
  EXPECT_EQ(qv::addCertComponent(&cert.info, QUIL_ATTR_CERT_PLACEHOLDER, 1), QUIL_ERROR_INITED);
}

TEST(ComponentsSetDelete, AbsentCommonNameDeleteIsNotFound) {
  comptest::LibraryScope library;
  TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
  // Name components go to whichever name is selected, so the subject is selected by hand before
  // one is added.
  cert.info.selection.dnList = &cert.info.subjectDn;
  const int32_t added = qv::addCertComponentString(&cert.info, QUIL_ATTR_DN_COUNTRYNAME, "US", 2);
  SKIP_IF_NOTAVAIL(added);
  ASSERT_EQ(added, 0);
  // The country is added first so that the name isn't empty: not-found then means this component
  // is missing. The last delete shows that the failed one left the country in place.
  EXPECT_EQ(qv::deleteCertComponent(&cert.info, QUIL_ATTR_DN_COMMONNAME), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(qv::deleteCertComponent(&cert.info, QUIL_ATTR_DN_COUNTRYNAME), 0);
}

}  // namespace
