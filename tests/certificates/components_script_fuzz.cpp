// Fuzz target: a script of set, delete and copy operations on a fresh certificate object record
// of each type. The first byte picks the type, then each three bytes are one step: operation,
// attribute (an index into the components' rows), value. No step may crash or corrupt the
// record (its sanity check, where that check is available, holds after every step), and
// destroying it leaks nothing (ASan). In the ordinary test build it replays its seeds
// (components_script_corpus/).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "certificates/components.h"
#include "certificates/copy_internal.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::TestRecord;

// Attribute numbers from the set and delete tables.
constexpr int32_t kAttributes[] = {
    QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_GEN_CURRENT_INSTANCE,
    QUIL_ATTR_CERT_SELFSIGNED, QUIL_ATTR_CERT_PLACEHOLDER, QUIL_ATTR_CERT_CERTCURSOR,
    QUIL_ATTR_CERT_TRUSTED_USAGE, QUIL_ATTR_CERT_OCSP_SIGNERCERTS, QUIL_ATTR_CERT_VERSION,
    QUIL_ATTR_CERT_SERIALNUMBER, QUIL_ATTR_CERT_VALIDFROM, QUIL_ATTR_CERT_VALIDTO,
    QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ATTR_CERT_THISUPDATE, QUIL_ATTR_CERT_NEXTUPDATE,
    QUIL_ATTR_CERT_REVOCATIONDATE, QUIL_ATTR_CERT_PKIUSER_RA, QUIL_ATTR_DN_COUNTRYNAME,
    QUIL_ATTR_DN_ORGANIZATIONNAME, QUIL_ATTR_DN_COMMONNAME, QUIL_ATTR_DN_RFC822NAME,
    QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER, QUIL_ATTR_EXT_CHALLENGEPASSWORD,
    QUIL_ATTR_EXT_EXTENDEDREASONCODE, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ATTR_EXT_SUBJECTALTNAME,
    QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, QUIL_ATTR_EXT_REASONCODE,
    QUIL_ATTR_EXT_HOLDINSTRUCTIONCODE, QUIL_ATTR_EXT_INVALIDITYDATE,
    QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER, qv::QUIL_IATTR_CRLENTRY,
    qv::QUIL_IATTR_AUTHCERTID, qv::QUIL_IATTR_REQFROMRA};
constexpr int32_t kCopies[] = {QUIL_ATTR_CERT_CERTIFICATE, QUIL_ATTR_CERT_CACERTIFICATE,
                               QUIL_ATTR_CERT_CERTREQUEST, qv::QUIL_IATTR_RTCSREQUEST,
                               qv::QUIL_IATTR_OCSPREQUEST, qv::QUIL_IATTR_REVREQUEST,
                               qv::QUIL_IATTR_CERTTEMPLATE};

Bytes nameOf(const char* cn) {
  using comptest::der;
  return comptest::seq({der(0x31, comptest::seq({der(0x06, {0x55, 0x04, 0x03}),
                                                 der(0x0C, Bytes(cn, cn + std::strlen(cn)))}))});
}

// Sources a copy may take from, filled as an import would leave them.
struct Sources {
  TestRecord cert{QUIL_CERTTYPE_CERTIFICATE};
  TestRecord request{QUIL_CERTTYPE_PKCS10_REQUEST};
  TestRecord ocspRequest{QUIL_CERTTYPE_OCSP_REQUEST};
  TestRecord rtcsRequest{QUIL_CERTTYPE_RTCS_REQUEST};
  TestRecord revRequest{QUIL_CERTTYPE_REVOCATION_REQUEST};
  Bytes spki = comptest::seq({comptest::seq({comptest::der(0x06, {0x2A, 0x03})}),
                              comptest::der(0x03, {0x00, 0x01, 0x02})});
  Sources() {
    for (TestRecord* r : {&cert, &revRequest}) {
      r->setIssuerEncoding(nameOf("Script CA"));
      r->subjectDn = nameOf("Script Leaf");
      r->info.subjectDnEncoding = r->subjectDn.data();
      r->info.subjectDnEncodingLength = static_cast<int32_t>(r->subjectDn.size());
      r->markEncoded();
    }
    cert.setSerial({0x81, 0x02});
    revRequest.part.request.serialNumber = revRequest.part.request.serialNumberBuffer;
    revRequest.part.request.serialNumberBuffer[0] = 0x09;
    revRequest.part.request.serialNumberLength = 1;
    cert.info.keyInfo = spki.data();
    cert.info.keyInfoLength = static_cast<int32_t>(spki.size());
    request.info.keyInfo = spki.data();
    request.info.keyInfoLength = static_cast<int32_t>(spki.size());
    qv::certSetFlag(&request.info, qv::CERTFLAG_KEY_AS_DATA | qv::CERTFLAG_SIGNATURE_CHECKED);
    qv::RevocationInfo* entry = nullptr;
    const Bytes certId = comptest::der(0x30, Bytes(10, 0x44));
    (void)qv::addRevocationEntry(&ocspRequest.part.rev.revocations, &entry, 0, certId.data(),
                                 static_cast<int32_t>(certId.size()), false);
    const Bytes hash(20, 0x45);
    (void)qv::addValidityEntry(&rtcsRequest.part.val.validities, nullptr, hash.data(), 20);
  }
  TestRecord* sourceFor(int32_t attribute) {
    switch (attribute) {
      case QUIL_ATTR_CERT_CERTREQUEST: return &request;
      case qv::QUIL_IATTR_OCSPREQUEST: return &ocspRequest;
      case qv::QUIL_IATTR_RTCSREQUEST: return &rtcsRequest;
      case qv::QUIL_IATTR_REVREQUEST: return &revRequest;
      default: return &cert;
    }
  }
};

Sources& sources() {
  static Sources instance;
  return instance;
}

int32_t runStep(TestRecord& record, uint8_t op, uint8_t index, uint8_t value) {
  const int32_t attribute = kAttributes[index % std::size(kAttributes)];
  switch (op % 4) {
    case 0:
      return qv::addCertComponent(&record.info, attribute, static_cast<int8_t>(value));
    case 1: {
      // Times a week apart from the first settable time, else a short string.
      const int64_t time = qv::MIN_TIME_VALUE + 1 + static_cast<int64_t>(value) * 604800;
      uint8_t data[20];
      std::memset(data, 'a' + value % 26, sizeof(data));
      data[0] = value;
      const bool isTime = attribute >= QUIL_ATTR_CERT_VALIDFROM &&
                          attribute <= QUIL_ATTR_CERT_REVOCATIONDATE;
      if (isTime) return qv::addCertComponentString(&record.info, attribute, &time, sizeof(time));
      const int32_t length = (attribute == qv::QUIL_IATTR_AUTHCERTID) ? 20 : 1 + value % 19;
      return qv::addCertComponentString(&record.info, attribute, data, length);
    }
    case 2:
      return qv::deleteCertComponent(&record.info, attribute);
    default: {
      const int32_t copy = kCopies[index % std::size(kCopies)];
      return qv::copyFromSource(&record.info, &sources().sourceFor(copy)->info, copy, 5);
    }
  }
}

#ifdef QV_LIBFUZZER
// Attribute reading asks the user's compliance level: the library runs for the whole process
// and ends with it, so the leak checker sees nothing left behind.
bool libraryStarted() {
  static const bool started = [] {
    const bool ok = quilInit() == 0;
    if (ok) std::atexit([] { (void)quilEnd(); });
    return ok;
  }();
  return started;
}
#endif

// 0, or the number of the first step after which the record fails its sanity check (the fresh
// record is step 0), or -1 for a positive status that isn't one.
int32_t checkOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 3 * 64 + 1) return 0;
  const int32_t type = 1 + data[0] % 13;
  TestRecord record(type);
  if (!qv::sanityCheckCert(&record.info)) return 0 + 1000;
  int32_t step = 1;
  for (size_t i = 1; i + 3 <= size; i += 3, step++) {
    const int32_t status = runStep(record, data[i], data[i + 1], data[i + 2]);
    if (status > 0 && status != qv::TRUE_WORD) return -1;
    if (!qv::sanityCheckCert(&record.info)) return step;
  }
  return 0;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!libraryStarted()) std::abort();
  if (checkOne(data, size) != 0) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/certificates/shared_test_support.h"

TEST(ComponentsScriptFuzz, ReplaysSeedCorpus) {
  comptest::LibraryScope library;
  ASSERT_TRUE(library.running);
  const std::filesystem::path dir = certtest::corpusDir("components_script_corpus");
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = certtest::readFile(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(checkOne(bytes.data(), bytes.size()), 0);
    seeds++;
  }
  EXPECT_GE(seeds, 4);
}
#endif
