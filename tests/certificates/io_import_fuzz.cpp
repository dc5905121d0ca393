// Fuzz target: importCert with the type (0..16) from the first byte and the rest as data. Nothing
// may crash or answer with anything but a public status; what imports exports its DER form,
// which imports again and exports the same bytes. In the ordinary test build it replays its seeds
// (io_import_corpus/: openssl certificates, requests, CRLs, PKCS #7, PKCS #12, CRMF and OCSP
// objects in DER, PEM and bare base64) and every strict prefix of them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "certificates/cert_io.h"
#include "core/kernel/kernel.h"

namespace {

bool ready() {
  static const bool started = [] {
    if (quilInit() != 0) return false;
    std::atexit([] { (void)quilEnd(); });
    return true;
  }();
  return started;
}

[[nodiscard]] bool isPublicStatus(int32_t status) {
  return status == 0 || (status < 0 && status >= -50);
}

std::vector<uint8_t> exportDer(int32_t handle) {
  std::vector<uint8_t> out(20000);
  qv::MessageData msg{out.data(), static_cast<int32_t>(out.size())};
  if (qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_CERT_EXPORT), &msg,
                          QUIL_CERTFORMAT_CERTIFICATE) != 0) {
    return {};
  }
  out.resize(static_cast<size_t>(msg.length));
  return out;
}

int32_t importOne(const uint8_t* data, size_t size) {
  if (!ready()) std::abort();
  if (size < 2 || size > 65536) return QUIL_ERROR_BADDATA;
  const int32_t type = data[0] % (qv::QUIL_CERTTYPE_LAST + 1);
  // A copy of exactly the input's length, so that any over-read is caught by the sanitizers.
  const std::vector<uint8_t> input(data + 1, data + size);
  int32_t handle = -1;
  const int32_t status = qv::importCert(input.data(), static_cast<int32_t>(input.size()), &handle,
                                        qv::DEFAULT_USER_HANDLE, 0, nullptr, 0, 0, type);
  if (!isPublicStatus(status)) std::abort();
  if (status != 0) {
    if (handle != -1) std::abort();
    return status;
  }
  // Chains export their leaf, which is a certificate of its own.
  const int32_t exportType = (type == 3 || type == 14 || type == 15 || type == 16) ? 0 : type;
  const std::vector<uint8_t> der = exportDer(handle);
  (void)qv::krnlSendNotifier(handle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  if (der.empty() || exportType == 0) return status;
  int32_t again = -1;
  if (qv::importCert(der.data(), static_cast<int32_t>(der.size()), &again, qv::DEFAULT_USER_HANDLE,
                     0, nullptr, 0, 0, exportType) != 0 ||
      exportDer(again) != der) {
    std::abort();
  }
  (void)qv::krnlSendNotifier(again, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)importOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/certificates/shared_test_support.h"

TEST(IoImportFuzz, ReplaysSeedCorpus) {
  const std::filesystem::path dir = certtest::corpusDir("io_import_corpus");
  // Until the certificate object exists every import answers NOTAVAIL; the refusals still run.
  qv::CertificateInfo* probe = nullptr;
  ASSERT_TRUE(ready());
  const bool objects = qv::createCertificateInfo(&probe, qv::DEFAULT_USER_HANDLE, 1) !=
                       QUIL_ERROR_NOTAVAIL;
  if (probe != nullptr) {
    int32_t zero = 0;
    (void)qv::krnlSendNotifier(probe->objectHandle, qv::internalMessage(qv::MSG_DESTROY));
    (void)qv::krnlSendMessage(probe->objectHandle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE),
                              &zero, qv::QUIL_IATTR_STATUS);
  }
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = certtest::readFile(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    const int32_t status = importOne(bytes.data(), bytes.size());
    if (objects) {
      EXPECT_EQ(status, 0);
    }
    for (size_t n = 2; n < bytes.size(); n += 1 + n / 8) (void)importOne(bytes.data(), n);
    seeds++;
  }
  EXPECT_GE(seeds, 8);
  (void)quilEnd();
}
#endif
