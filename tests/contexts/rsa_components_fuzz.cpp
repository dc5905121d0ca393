// Fuzz target: the input is an RSA component record (zero-padded to its full size), loaded
// through the capability's component load and key check on an object-less context; a key that
// loads must then run both operations. Built with -DQV_LIBFUZZER it is a libFuzzer entry point,
// otherwise a test that replays the seeds (openssl's keys as records) and their prefixes.
#include <cstring>

#include "contexts/rsa_internal.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

void loadRecord(const uint8_t* data, size_t size) {
  RsaKeyComponents record{};
  std::memcpy(&record, data, size < sizeof(record) ? size : sizeof(record));
  qv::RsaStaticContext rsa{};
  if (qv::openRsaStaticContext(&rsa) != 0) return;
  const qv::CapabilityInfo* rsaCapability = qv::getRSACapability();
  const int32_t status = rsaCapability->initKeyFunction(&rsa.context, &record, sizeof(record));
  if (status == 0) {
    const int32_t length = (rsa.pkc->keySize + 7) / 8;
    uint8_t block[512] = {};
    block[1] = 0x80;
    if (qv::rsaPublicOperation(&rsa.context, block, length) != 0) __builtin_trap();
    if (!qv::sanityCheckPKCInfo(rsa.pkc) ||
        qv::checksumContextData(rsa.pkc, QUIL_ALGO_RSA,
                                !qv::hasContextFlag(&rsa.context, qv::CTXFLAG_PUBLIC_ONLY)) != 0) {
      __builtin_trap();
    }
    if (!qv::hasContextFlag(&rsa.context, qv::CTXFLAG_PUBLIC_ONLY)) {
      (void)qv::rsaPrivateOperation(&rsa.context, block, length);
    }
  } else if (!qv::BN_is_zero(&rsa.pkc->components[qv::RSA_N]) || rsa.pkc->keySize != 0) {
    __builtin_trap();  // a refused key leaves nothing behind
  }
  qv::closeRsaStaticContext(&rsa);
}

}  // namespace

QV_FUZZ_TARGET(RsaComponentsFuzz, "rsa_components_corpus", loadRecord)
