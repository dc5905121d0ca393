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

}  // namespace qv
