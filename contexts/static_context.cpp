// Object-less contexts in the caller's memory: self-tests and key-ID code run an algorithm through
// its slots without a kernel object.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// True for addresses that are multiples of 8: 0x1008 passes, while 0x100C leaves 4 and fails.
[[nodiscard]] bool isStateAligned(const void* state) noexcept {
  return (reinterpret_cast<uintptr_t>(state) & 7) == 0;
}

// Keeps the storage pointer without clearing what it points to; staticInitContext does that
// beforehand.
void initHeader(ContextInfo* context, int32_t ctxType, const CapabilityInfo* capability,
                void* storage) noexcept {
  std::memset(context, 0, sizeof(ContextInfo));
  setChecked(context->capabilityInfo, capability);
  context->ctxType = ctxType;
  context->flags.value = CTXFLAG_STATIC;
  context->flags.complement = ~CTXFLAG_STATIC;
  context->typeInfo = storage;
  context->deviceObject = -1;
  context->altDeviceObject = -1;
}

}  // namespace

// Public-key contexts take a full PkcInfo as storage and ignore state; the others need an aligned
// state block too. Both blocks stay the caller's, and the context only points into them.
int32_t staticInitContext(ContextInfo* context, int32_t ctxType, const CapabilityInfo* capability,
                          void* storage, int32_t storageSize, void* state) noexcept {
  if (context == nullptr || capability == nullptr || storage == nullptr ||
      ctxType < CTXTYPE_CONV || ctxType > CTXTYPE_LAST || storageSize < 32) {
    return QUIL_ERROR_INTERNAL;
  }
  if (ctxType == CTXTYPE_PKC) {
    if (storageSize > MAX_INTLENGTH ||
        storageSize < static_cast<int32_t>(sizeof(PkcInfo))) {
      return QUIL_ERROR_INTERNAL;
    }
    std::memset(storage, 0, static_cast<size_t>(storageSize));
    initHeader(context, ctxType, capability, storage);
    PkcInfo* pkc = pkcInfo(context);
    // Matches the zero flag value left by the memset, since value and complement must be
    // opposites.
    pkc->flags.complement = ~0;
    const bool isECC =
        capability->algo == QUIL_ALGO_ECDSA || capability->algo == QUIL_ALGO_ECDH;
    // The first failure skips the remaining steps. The header is already complete by then, so
    // staticDestroyContext still accepts the context.
    int32_t status = initContextBignums(pkc, isECC ? TRUE_WORD : FALSE_WORD);
    if (statusOK(status)) status = initKeyID(context);
    if (statusOK(status)) status = initPubKeyRead(context);
    if (statusOK(status)) status = initPrivKeyRead(context);
    if (statusOK(status)) status = initKeyWrite(context);
    return status;
  }
  if (storageSize >= MAX_INTLENGTH_SHORT + 1 || state == nullptr || !isStateAligned(state)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Refused before the storage or the context is touched.
  if (ctxType == CTXTYPE_GENERIC) return QUIL_ERROR_INTERNAL;
  std::memset(storage, 0, static_cast<size_t>(storageSize));
  initHeader(context, ctxType, capability, storage);
  switch (ctxType) {
    case CTXTYPE_HASH:
      hashInfo(context)->hashState = state;
      break;
    case CTXTYPE_CONV:
      convInfo(context)->keyState = state;
      break;
    case CTXTYPE_MAC:
      macInfo(context)->macState = state;
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

// Ignores contexts without the static flag. The final memset clears that flag, so a second call
// does nothing.
void staticDestroyContext(ContextInfo* context) noexcept {
  if (context == nullptr || !hasContextFlag(context, CTXFLAG_STATIC)) return;
  if (context->ctxType == CTXTYPE_PKC && context->typeInfo != nullptr) {
    // Must precede the memset, because both typeInfo and the device-key flag are read from the
    // context.
    endContextBignums(pkcInfo(context),
                      hasContextFlag(context, CTXFLAG_DEVICE_KEY) ? TRUE_WORD : FALSE_WORD);
  }
  std::memset(context, 0, sizeof(ContextInfo));
}

}  // namespace qv
