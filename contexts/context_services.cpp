// Small helpers of the context code: error recording, a constant-time comparison and the
// algorithm availability check.
#include "contexts/ctx_internal.h"

namespace qv {

int32_t setContextError(ContextInfo* context, int32_t locus, int32_t errorType,
                        int32_t status) noexcept {
  context->errorLocus = locus;
  context->errorType = errorType;
  return status;
}

KeyingFields keyingOf(ContextInfo* context) noexcept {
  if (context->ctxType == CTXTYPE_CONV) {
    ConvInfo* conv = convInfo(context);
    return {&conv->keyingAlgo, &conv->keyingIterations, conv->salt, &conv->saltLength,
            &conv->keyingAlgoParam};
  }
  if (context->ctxType == CTXTYPE_MAC) {
    MacInfo* mac = macInfo(context);
    return {&mac->keyingAlgo, &mac->keyingIterations, mac->salt, &mac->saltLength,
            &mac->keyingAlgoParam};
  }
  return {nullptr, nullptr, nullptr, nullptr, nullptr};
}

bool compareConstTime(const void* first, const void* second, int32_t length) noexcept {
  if (first == nullptr || second == nullptr || length < 1) return false;
  const auto* a = static_cast<const volatile uint8_t*>(first);
  const auto* b = static_cast<const volatile uint8_t*>(second);
  uint32_t difference = 0;
  for (int32_t i = 0; i < length; i++) difference |= static_cast<uint32_t>(a[i] ^ b[i]);
  return difference == 0;
}

int32_t algoAvailable(int32_t algo) noexcept {
  using Getter = const CapabilityInfo* (*)() noexcept;
  static constexpr Getter kBuiltIn[] = {
      get3DESCapability,     getIDEACapability,     getCASTCapability,
      getAESCapability,      getMD5Capability,      getSHA1Capability,
      getSHA2Capability,     getHmacSHA1Capability, getHmacSHA2Capability,
      getGenericSecretCapability};
  for (Getter getter : kBuiltIn) {
    if (getter()->algo == algo) return QUIL_OK;
  }
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
