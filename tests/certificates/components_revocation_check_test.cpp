// Checking certificates against openssl-made CRLs and against OCSP response entries: revoked,
// not revoked, not covered, and the CRLs that can't vouch for a certificate they don't list.
#include "certificates/entries_internal.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::TestRecord;

const char kCutScript[] =
    "from asn1crypto import crl, x509, pem\n"
    "import glob\n"
    "for f in sorted(glob.glob('*.der')):\n"
    "  n = f[:-4]\n"
    "  c = crl.CertificateList.load(open(f, 'rb').read())\n"
    "  t = c['tbs_cert_list']\n"
    "  print(n + '.issuer', t['issuer'].dump().hex())\n"
    "  print(n + '.this', int(t['this_update'].native.timestamp()))\n"
    "  print(n + '.next', int(t['next_update'].native.timestamp()))\n"
    "  r = t['revoked_certificates']\n"
    "  print(n + '.list', r.dump().hex() if len(r) else '')\n"
    "  e = t['crl_extensions']\n"
    "  print(n + '.exts', e.dump().hex() if len(e) else '')\n"
    "for n in ['listed', 'clean']:\n"
    "  c = x509.Certificate.load(pem.unarmor(open(n + '.pem', 'rb').read())[2])\n"
    "  print(n + '.issuer', c['tbs_certificate']['issuer'].dump().hex())\n"
    "  print(n + '.serial', c['tbs_certificate']['serial_number'].contents.hex())\n";

// One CA, one revoked and one clean certificate, and CRLs: current, expired (made a year ago
// under faketime), a delta, one with an IDP for some reasons, one with an unknown critical
// extension.
struct CrlSet {
  comptest::OpensslCaDir ca{"Check Test CA"};
  std::map<std::string, std::string> values;
  bool ready = false;

  CrlSet() {
    bool ok = ca.ready && ca.issue("listed") && ca.issue("clean") && ca.revoke("listed") &&
              ca.gencrl("current") &&
              ca.gencrl("expired", "-crldays 1", "faketime '2025-12-01 00:00:00' ") &&
              ca.gencrl("delta", "-crlexts delta") && ca.gencrl("idp", "-crlexts idp") &&
              ca.gencrl("unknown", "-crlexts unknown");
    values = ca.python(kCutScript);
    ready = ok && values.count("clean.serial") == 1;
  }
  Bytes get(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? Bytes{} : comptest::unhex(it->second);
  }
  int64_t time(const std::string& key) const { return std::stoll(values.at(key)); }
};

const CrlSet& crls() {
  static const CrlSet instance;
  return instance;
}

// A CRL record as the reader would leave it: issuer, times, entries, extensions if readable.
struct CrlRecord {
  TestRecord record{QUIL_CERTTYPE_CRL};
  int32_t status = 0;
  explicit CrlRecord(const std::string& name, bool withExtensions = false) {
    const CrlSet& set = crls();
    record.setIssuerEncoding(set.get(name + ".issuer"));
    record.info.validFrom = set.time(name + ".this");
    record.info.validTo = set.time(name + ".next");
    record.markEncoded();
    int32_t locus = 0, type = 0;
    const Bytes list = set.get(name + ".list");
    if (!list.empty()) {
      status = comptest::readAll(list, [&](qv::Stream* s) {
        return qv::readCRLentries(s, &record.part.rev.revocations, 0, &locus, &type);
      });
    }
    const Bytes exts = set.get(name + ".exts");
    if (withExtensions && status == 0 && !exts.empty()) {
      status = comptest::readAll(exts, [&](qv::Stream* s) {
        // crlExtensions [0] EXPLICIT Extensions, as the CRL reader meets them.
        return qv::readAttributes(s, &record.info.attributes, QUIL_CERTTYPE_CRL,
                                  static_cast<int32_t>(exts.size()), &locus, &type);
      });
    }
  }
};

struct CertRecord {
  TestRecord record{QUIL_CERTTYPE_CERTIFICATE};
  explicit CertRecord(const std::string& name) {
    record.setIssuerEncoding(crls().get(name + ".issuer"));
    record.setSerial(crls().get(name + ".serial"));
  }
};

TEST(ComponentsRevocationCheck, CrlTable) {
  ASSERT_TRUE(crls().ready) << "openssl CRL set-up failed";
  CrlRecord current("current");
  ASSERT_EQ(current.status, 0);
  CertRecord listed("listed"), clean("clean");

  // Listed: revoked, with the CRL's entry cursor on the entry.
  EXPECT_EQ(qv::checkRevocationAgainst(&listed.record.info, &current.record.info),
            QUIL_ERROR_INVALID);
  const qv::RevocationInfo* entry = current.record.part.rev.currentRevocation.get();
  ASSERT_NE(entry, nullptr);
  const Bytes serial = crls().get("listed.serial");
  EXPECT_EQ(comptest::hex(Bytes(entry->id, entry->id + entry->idLength)), comptest::hex(serial));

  // Unlisted under a current CRL of the same issuer: not revoked.
  EXPECT_EQ(qv::checkRevocationAgainst(&clean.record.info, &current.record.info), 0);

  // Another issuer's CRL doesn't cover the certificate at all, listed serial or not.
  TestRecord foreign(QUIL_CERTTYPE_CRL);
  foreign.setIssuerEncoding(comptest::seq({comptest::der(
      0x31, comptest::seq({comptest::der(0x06, {0x55, 0x04, 0x03}),
                           comptest::der(0x0C, {'O', 't', 'h', 'e', 'r'})}))}));
  foreign.markEncoded();
  qv::RevocationInfo* added = nullptr;
  ASSERT_EQ(qv::addRevocationEntry(&foreign.part.rev.revocations, &added,
                                   qv::QUIL_IKEYID_ISSUERANDSERIALNUMBER, serial.data(),
                                   static_cast<int32_t>(serial.size()), false), 0);
  EXPECT_EQ(qv::checkRevocationAgainst(&listed.record.info, &foreign.info), 0);

  // An expired CRL still revokes what it lists, but vouches for nothing else.
  CrlRecord expired("expired");
  ASSERT_EQ(expired.status, 0);
  EXPECT_EQ(qv::checkRevocationAgainst(&listed.record.info, &expired.record.info),
            QUIL_ERROR_INVALID);
  EXPECT_EQ(qv::checkRevocationAgainst(&clean.record.info, &expired.record.info),
            QUIL_ERROR_INVALID);
  EXPECT_EQ(clean.record.info.errorLocus, QUIL_ATTR_CERT_NEXTUPDATE);
  EXPECT_EQ(clean.record.info.errorType, QUIL_ERRTYPE_CONSTRAINT);

  // Nor does one that claims to be issued in the future.
  CrlRecord early("current");
  early.record.info.validFrom = crls().time("current.this") + 365 * 86400;
  early.record.info.validTo = early.record.info.validFrom + 86400;
  EXPECT_EQ(qv::checkRevocationAgainst(&clean.record.info, &early.record.info),
            QUIL_ERROR_INVALID);
  EXPECT_EQ(clean.record.info.errorLocus, QUIL_ATTR_CERT_THISUPDATE);

  // A CRL that isn't encoded yet can't answer.
  TestRecord unsigned_(QUIL_CERTTYPE_CRL);
  EXPECT_EQ(qv::checkRevocationAgainst(&clean.record.info, &unsigned_.info),
            QUIL_ERROR_NOTINITED);
}

TEST(ComponentsRevocationCheck, PartialCrlsDontVouch) {
  comptest::LibraryScope library;
  ASSERT_TRUE(crls().ready) << "openssl CRL set-up failed";
  if (!comptest::attributeCodecAvailable()) GTEST_SKIP() << "CRL extensions not readable yet";
  CertRecord clean("clean");
  struct Case {
    const char* crl;
    int32_t complianceLevel;
    int32_t locus;
  };
  const Case cases[] = {
      {"delta", 2, QUIL_ATTR_EXT_DELTACRLINDICATOR},
      // Below the full PKIX level the IDP is kept whole: critical and not understood.
      {"idp", 2, QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT},
      {"idp", 3, QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYSOMEREASONS},
      {"unknown", 2, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, c.complianceLevel),
              0);
    CrlRecord crl(c.crl, true);
    ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, 2), 0);
    ASSERT_EQ(crl.status, 0) << c.crl;
    clean.record.info.errorLocus = -1;
    EXPECT_EQ(qv::checkRevocationAgainst(&clean.record.info, &crl.record.info),
              QUIL_ERROR_INVALID) << c.crl;
    EXPECT_EQ(clean.record.info.errorLocus, c.locus) << c.crl;
  }
  CrlRecord current("current", true);
  EXPECT_EQ(qv::checkRevocationAgainst(&clean.record.info, &current.record.info), 0);
}

TEST(ComponentsRevocationCheck, OcspEntryStatuses) {
  const Bytes serial{0x00, 0x9A, 0x01};
  struct Case {
    const char* name;
    int32_t entryStatus;  // -1: no entry for the certificate
    int32_t result;
  };
  const Case cases[] = {
      {"good", QUIL_OCSPSTATUS_NOTREVOKED, 0},
      {"revoked", QUIL_OCSPSTATUS_REVOKED, QUIL_ERROR_INVALID},
      {"unknown", QUIL_OCSPSTATUS_UNKNOWN, QUIL_ERROR_INVALID},
      {"not asked about", -1, 0},
  };
  for (const Case& c : cases) {
    TestRecord response(QUIL_CERTTYPE_OCSP_RESPONSE);
    response.markEncoded();
    qv::RevocationInfo* entry = nullptr;
    const Bytes other{0x44};
    ASSERT_EQ(qv::addRevocationEntry(&response.part.rev.revocations, &entry, 0, other.data(), 1,
                                     true), 0);
    if (c.entryStatus >= 0) {
      ASSERT_EQ(qv::addRevocationEntry(&response.part.rev.revocations, &entry, 0, serial.data(),
                                       static_cast<int32_t>(serial.size()), true), 0);
      entry->status = c.entryStatus;
    }
    TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
    // The certificate's serial padded as BER may pad it: still the same integer.
    cert.setSerial({0x00, 0x00, 0x9A, 0x01});
    EXPECT_EQ(qv::checkRevocationAgainst(&cert.info, &response.info), c.result) << c.name;
    if (c.entryStatus >= 0) {
      EXPECT_EQ(response.part.rev.currentRevocation.get(), entry) << c.name;
    }
  }
}

}  // namespace
