// Fuzz target: trusted-certificate entries added from encodings (as the configuration file
// gives them), then found, turned into objects and enumerated. Whatever is accepted must be
// found again, every answer must be a public status, and ending the table must leave the
// number of live objects as it was. In the ordinary build it replays chains_trust_corpus/.
#include <cstdlib>
#include <memory>

#include "certificates/trust_internal.h"
#include "tests/certificates/chains_lib_support.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

using chainstest::Bytes;

bool isPublicStatus(int32_t status) { return status == 0 || (status < 0 && status >= -50); }

// Up to eight (2-byte length, encoding) records.
void trustOne(const uint8_t* data, size_t size) {
  auto table = std::make_unique<qv::TrustInfo>();
  if (qv::initTrustTable(table.get()) != 0) std::abort();
  const int32_t before = chainstest::liveObjects();
  std::vector<Bytes> added;
  size_t pos = 0;
  for (int records = 0; records < 8 && pos + 2 <= size; records++) {
    const size_t length = std::min((size_t{data[pos]} << 8) | data[pos + 1], size - pos - 2);
    const Bytes encoding(data + pos + 2, data + pos + 2 + length);
    pos += 2 + length;
    const int32_t status =
        qv::addTrustEntry(table.get(), QUIL_UNUSED, encoding.empty() ? nullptr : encoding.data(),
                          static_cast<int32_t>(encoding.size()), true);
    if (!isPublicStatus(status)) std::abort();
    if (status == 0) added.push_back(encoding);
  }
  for (const Bytes& encoding : added) {
    qv::CertFieldRefs refs{};
    if (qv::scanCertFields(encoding.data(), static_cast<int32_t>(encoding.size()), &refs) != 0) {
      std::abort();
    }
    uint8_t keyHash[qv::NAME_HASH_SIZE];
    qv::hashNameOrKey(keyHash, refs.publicKeyInfo, refs.publicKeyInfoLength);
    qv::TrustEntry* entry = qv::findTrustEntryByName(table.get(), refs.subjectDN,
                                                     refs.subjectDNlength, keyHash, nullptr, 0);
    if (entry == nullptr) std::abort();
    if (qv::findTrustEntryByName(table.get(), refs.subjectDN, refs.subjectDNlength, nullptr,
                                 refs.subjectKeyID, refs.subjectKeyIDlength) == nullptr) {
      std::abort();
    }
    int32_t handle = -1;
    const int32_t status = qv::getTrustedCert(entry, &handle);
    if (!isPublicStatus(status) || (status == 0) != (handle >= 0)) std::abort();
  }
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTCHAIN);
  info.ownerHandle = qv::DEFAULT_USER_HANDLE;
  if (qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT),
                          &info, qv::OBJTYPE_CERTIFICATE) == 0) {
    if (!isPublicStatus(qv::enumTrustedCerts(table.get(), info.objectHandle, QUIL_UNUSED))) {
      std::abort();
    }
    chainstest::destroy(info.objectHandle);
  }
  qv::endTrustInfo(table.get());
  if (chainstest::liveObjects() != before) std::abort();
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    if (qv::initQuilvane() != 0) std::abort();
    std::atexit([] { (void)qv::endQuilvane(); });
    return true;
  }();
  (void)started;
  trustOne(data, size);
  return 0;
}
#else
TEST(ChainsTrustFuzz, ReplaysSeedCorpus) {
  const int32_t status = qv::initQuilvane();
  ASSERT_TRUE(status == 0 || status == QUIL_ERROR_INITED);
  EXPECT_GE(replayCorpus("chains_trust_corpus", trustOne), 3);
  (void)qv::endQuilvane();
}
#endif
