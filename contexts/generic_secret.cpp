// The generic secret: key material from which other keys are derived; it has no operation of its
// own.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Copies a caller's secret into the context and does nothing more with it. The capability record
// sets the self-test, info, parameter and key slots and leaves the encrypt and decrypt slots
// unset. A null key, or one outside 8 to MAX_KEYSIZE bytes, is refused before anything is stored.
int32_t genericInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  if (!sanityCheckContext(context) || context->ctxType != CTXTYPE_GENERIC || key == nullptr ||
      keyLength < 8 || keyLength > MAX_KEYSIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  GenericInfo* generic = genericInfo(context);
  copyUserKey(generic->secret, &generic->secretLength, key, keyLength);
  return QUIL_OK;
}

// There is no computation here to compare with a known answer, so the test reports success
// unconditionally.
int32_t genericSelfTest() noexcept { return QUIL_OK; }

constexpr CapabilityInfo makeRecord() {
  CapabilityInfo info{};
  info.algo = QUIL_ALGO_GENERIC_SECRET;
  info.algoName = "Generic Secret";
  info.algoNameLen = 14;
  info.minKeySize = 16;
  info.keySize = 16;
  info.maxKeySize = 32;
  info.selfTestFunction = genericSelfTest;
  info.getInfoFunction = getDefaultInfo;
  info.initParamsFunction = initGenericParams;
  info.initKeyFunction = genericInitKey;
  return info;
}
constexpr CapabilityInfo kGenericSecret = makeRecord();

}  // namespace

const CapabilityInfo* getGenericSecretCapability() noexcept { return &kGenericSecret; }

}  // namespace qv
