// Fuzz target: the input is a key-component record (zero-padded to the record size of each
// kind) checked with the per-algorithm rules and, when they pass, loaded through the RSA
// capability. Built with -DQV_LIBFUZZER it is a libFuzzer entry, otherwise a test that replays
// the seeds (openssl's keys as records) and their prefixes.
#include "tests/contexts/key_fuzz_support.h"

namespace {

void checkRecord(const uint8_t* data, size_t size) {
  alignas(8) uint8_t record[sizeof(RsaKeyComponents)] = {};
  std::memcpy(record, data, size < sizeof(record) ? size : sizeof(record));
  const struct {
    int32_t algo;
    int32_t length;
  } kinds[] = {{QUIL_ALGO_RSA, sizeof(RsaKeyComponents)},
               {QUIL_ALGO_DSA, sizeof(DlpKeyComponents)},
               {QUIL_ALGO_ECDSA, sizeof(EccKeyComponents)}};
  for (const auto& kind : kinds) {
    const int32_t status = qv::checkKeyComponents(kind.algo, record, kind.length);
    if (status != 0 && status != qv::QUIL_ARGERROR_STR1 && status != QUIL_ERROR_NOSECURE) {
      __builtin_trap();
    }
    if (status != 0 || kind.algo != QUIL_ALGO_RSA) continue;
    keyfuzz::Scratch scratch(QUIL_ALGO_RSA);
    if (qv::getRSACapability()->initKeyFunction(&scratch.ctx, record, kind.length) == 0 &&
        qv::calculateKeyID(&scratch.ctx) != 0) {
      __builtin_trap();  // a loaded key has identifiers
    }
  }
}

}  // namespace

QV_FUZZ_TARGET(KeyComponentsFuzz, "key_components_corpus", checkRecord)
