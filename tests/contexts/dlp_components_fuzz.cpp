// Fuzz target: the first input byte picks DH, DSA or Elgamal, the rest is a DlpKeyComponents
// record (zero-padded to its size) loaded through the capability's component load and key check
// on an object-less context. A key that loads must pass the check again and run its actions; a
// refused one leaves nothing behind. Built with -DQV_LIBFUZZER it is a libFuzzer entry point,
// otherwise a test replaying the seeds (openssl's keys as records) and their prefixes.
#include <cstring>

#include "contexts/dlp_internal.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

void useKey(qv::DlpStaticContext* dlp, int32_t algo) {
  qv::ContextInfo* context = &dlp->context;
  const bool isPrivate = !qv::hasContextFlag(context, qv::CTXFLAG_PUBLIC_ONLY);
  if (algo == QUIL_ALGO_DSA && isPrivate && !qv::dsaPairwiseTest(context)) __builtin_trap();
  if (algo == QUIL_ALGO_ELGAMAL && isPrivate && !qv::elgamalPairwiseTest(context, false)) {
    __builtin_trap();
  }
  if (algo == QUIL_ALGO_DH) {
    qv::KeyAgreeParams params{};
    if (qv::dhEncrypt(context, &params, sizeof(params)) != 0) __builtin_trap();
  }
}

void loadRecord(const uint8_t* data, size_t size) {
  if (size < 1) return;
  static constexpr int32_t kAlgos[] = {QUIL_ALGO_DH, QUIL_ALGO_DSA, QUIL_ALGO_ELGAMAL};
  const int32_t algo = kAlgos[data[0] % 3];
  const qv::CapabilityInfo* capability = algo == QUIL_ALGO_DH    ? qv::getDHCapability()
                                         : algo == QUIL_ALGO_DSA ? qv::getDSACapability()
                                                                 : qv::getElgamalCapability();
  DlpKeyComponents record{};
  std::memcpy(&record, data + 1, size - 1 < sizeof(record) ? size - 1 : sizeof(record));
  qv::DlpStaticContext dlp{};
  if (qv::openDlpStaticContext(&dlp, capability) != 0) return;
  const int32_t status = capability->initKeyFunction(&dlp.context, &record, sizeof(record));
  if (status == 0) {
    if (capability->initKeyFunction(&dlp.context, nullptr, 0) != 0) __builtin_trap();
    if (!qv::sanityCheckPKCInfo(dlp.pkc)) __builtin_trap();
    useKey(&dlp, algo);
  } else if (!qv::BN_is_zero(&dlp.pkc->components[qv::DLP_P]) || dlp.pkc->keySize != 0) {
    __builtin_trap();  // a refused key leaves nothing behind
  }
  qv::closeDlpStaticContext(&dlp);
}

}  // namespace

QV_FUZZ_TARGET(DlpComponentsFuzz, "dlp_components_corpus", loadRecord)
