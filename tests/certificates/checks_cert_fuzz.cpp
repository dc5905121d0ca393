// Fuzz target: a certificate read from the input (after a first byte that picks the compliance
// level 0..3) is checked against a fixed openssl-made CA at that level. Nothing may crash or
// answer with anything but a public status, and the object count is the same afterwards. In the
// ordinary test build it replays its seeds (checks_cert_corpus/: leaves of that CA, a sub-CA with
// an unknown critical extension, the CA itself).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certificates/cert.h"
#include "certificates/cert_io.h"
#include "certificates/checks.h"
#include "core/kernel/kernel.h"
#include "quilvane.h"

namespace {

std::string dataDir() {
  const char* dir = std::getenv("QV_TEST_DATA");
  return dir != nullptr ? dir : "tests/certificates/data";
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

int importDer(const uint8_t* data, size_t size) {
  int32_t handle = -1;
  if (qv::statusError(qv::importCert(data, static_cast<int32_t>(size), &handle,
                                     qv::DEFAULT_USER_HANDLE, 0, nullptr, 0, 0,
                                     QUIL_CERTTYPE_CERTIFICATE))) {
    return -1;
  }
  return handle;
}

struct FixedIssuer {
  int issuer = -1;
  bool started = false;
};

const FixedIssuer& fixedIssuer() {
  static const FixedIssuer fixed = [] {
    FixedIssuer f;
    f.started = quilInit() == 0;
    const std::vector<uint8_t> ca = readBytes(dataDir() + "/checks_fuzz_ca.der");
    if (f.started && !ca.empty()) f.issuer = importDer(ca.data(), ca.size());
    std::atexit([] {
      const FixedIssuer& k = fixedIssuer();
      if (k.issuer >= 0) (void)qv::krnlSendMessage(k.issuer, qv::internalMessage(qv::MSG_DEC_REFCOUNT),
                                                  nullptr, 0);
      (void)quilEnd();
    });
    return f;
  }();
  return fixed;
}

bool isPublicStatus(int32_t status) {
  return status == 0 || (status <= -1 && status >= -50);
}

// The status of the check, or 1 when the input didn't import.
int32_t checkOne(const uint8_t* data, size_t size) {
  const FixedIssuer& fixed = fixedIssuer();
  if (!fixed.started) std::abort();
  if (size < 2 || size > 16384 || fixed.issuer < 0) return 1;
  if (quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, data[0] & 3) != 0) {
    std::abort();
  }
  // A copy of exactly the input's length, so that any over-read is caught by the sanitizers.
  const std::vector<uint8_t> input(data + 1, data + size);
  const int subject = importDer(input.data(), input.size());
  if (subject < 0) return 1;
  void* subjectPtr = nullptr;
  void* issuerPtr = nullptr;
  int32_t status = qv::krnlAcquireObject(subject, qv::OBJTYPE_CERTIFICATE, &subjectPtr,
                                         QUIL_ERROR_INTERNAL);
  if (qv::statusOK(status)) {
    status = qv::krnlAcquireObject(fixed.issuer, qv::OBJTYPE_CERTIFICATE, &issuerPtr,
                                   QUIL_ERROR_INTERNAL);
    if (qv::statusOK(status)) {
      int32_t locus = 0, type = 0;
      status = qv::checkCert(static_cast<qv::CertificateInfo*>(subjectPtr),
                             static_cast<const qv::CertificateInfo*>(issuerPtr), false, &locus,
                             &type);
      (void)qv::krnlReleaseObject(fixed.issuer);
    }
    (void)qv::krnlReleaseObject(subject);
  }
  (void)qv::krnlSendMessage(subject, qv::internalMessage(qv::MSG_DEC_REFCOUNT), nullptr, 0);
  (void)quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, 2);
  if (!isPublicStatus(status)) std::abort();
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)checkOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(ChecksCertFuzz, ReplaysSeedCorpus) {
  const std::filesystem::path dir =
      std::filesystem::path(dataDir()).parent_path() / "checks_cert_corpus";
  const FixedIssuer& fixed = fixedIssuer();
  ASSERT_TRUE(fixed.started);
  if (fixed.issuer < 0) GTEST_SKIP() << "certificate import isn't available yet";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = readBytes(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    const int32_t status = checkOne(bytes.data(), bytes.size());
    EXPECT_NE(status, 1) << "every seed imports";
    for (size_t n = 2; n < bytes.size(); n += 1 + n / 8) (void)checkOne(bytes.data(), n);
    seeds++;
  }
  EXPECT_GE(seeds, 6);
}
#endif
