// Mode and IV set-up of the conventional ciphers (the default initParamsFunction).
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

struct ModeSlots {
  CryptFunction encrypt;
  CryptFunction decrypt;
};

// An unknown mode gives the same null pair as a mode the cipher lacks. ECB uses the record's plain
// encrypt and decrypt slots, which have no mode in their names.
[[nodiscard]] ModeSlots slotsOfMode(const CapabilityInfo* cap, int32_t mode) noexcept {
  switch (mode) {
    case QUIL_MODE_ECB:
      return {cap->encryptFunction, cap->decryptFunction};
    case QUIL_MODE_CBC:
      return {cap->encryptCBCFunction, cap->decryptCBCFunction};
    case QUIL_MODE_CFB:
      return {cap->encryptCFBFunction, cap->decryptCFBFunction};
    case QUIL_MODE_GCM:
      return {cap->encryptGCMFunction, cap->decryptGCMFunction};
    default:
      return {nullptr, nullptr};
  }
}

}  // namespace

// The meaning of value depends on kind: the mode number, or the IV's length in bytes.
int32_t initGenericParams(ContextInfo* context, int32_t kind, const void* data,
                          int32_t value) noexcept {
  if (!isConvContext(context)) return QUIL_ERROR_INTERNAL;
  ConvInfo* conv = convInfo(context);
  switch (kind) {
    case INITPARAM_MODE: {
      if (value < QUIL_MODE_ECB || value > QUIL_MODE_GCM) return QUIL_ERROR_INTERNAL;
      const ModeSlots slots = slotsOfMode(contextCapability(context), value);
      // Two null slots mean the cipher doesn't offer the mode, which the caller can correct, so
      // the error details are recorded. Just one null slot is an inconsistent record and gives an
      // internal error below.
      if (slots.encrypt == nullptr && slots.decrypt == nullptr) {
        context->errorLocus = QUIL_ATTR_CTX_MODE;
        context->errorType = QUIL_ERRTYPE_ATTR_PRESENT;
        return QUIL_ERROR_NOTAVAIL;
      }
      if (slots.encrypt == nullptr || slots.decrypt == nullptr) return QUIL_ERROR_INTERNAL;
      // Both directions are replaced together with the mode, after all checks, so a refused mode
      // leaves the previous set-up intact.
      setChecked(context->encryptFunction, slots.encrypt);
      setChecked(context->decryptFunction, slots.decrypt);
      conv->mode = value;
      return QUIL_OK;
    }
    case INITPARAM_IV:
      if (data == nullptr || value < 8 || value > MAX_IVSIZE) return QUIL_ERROR_INTERNAL;
      // Clearing first leaves zeros after a short IV: an 8-byte one doesn't keep the tail of a
      // longer predecessor.
      std::memset(conv->iv, 0, sizeof(conv->iv));
      std::memcpy(conv->iv, data, static_cast<size_t>(value));
      std::memcpy(conv->currentIV, conv->iv, sizeof(conv->currentIV));
      conv->ivLength = value;
      // Drops any key stream left from earlier data; otherwise cfb64Crypt would resume in
      // mid-block and use IV bytes as key stream.
      conv->ivCount = 0;
      setContextFlag(context, CTXFLAG_IV_SET);
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
