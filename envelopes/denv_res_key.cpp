// Recovering the content key of a de-envelope: unwrapping it from a key-exchange item, and
// making it the decryption action.
#include <cstring>

#include "envelopes/denv_res_internal.h"
#include "mechanisms/mechanism.h"
#include "platform/platform.h"

namespace qv {
namespace {

int32_t setNumeric(int32_t object, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

// The record format iQuilImportKey reads: the own format's records are its own, the rest CMS.
int32_t importFormat(const ContentList* item) noexcept {
  return item->format == QUIL_FORMAT_QUILVANE ? QUIL_FORMAT_QUILVANE
         : item->format == QUIL_FORMAT_PGP    ? QUIL_FORMAT_PGP
                                              : QUIL_FORMAT_CMS;
}

// The smallest buffer the record readers take; a short record (an OpenPGP password packet)
// travels padded, as it would with the rest of its message behind it.
constexpr int32_t MIN_RECORD_BUFFER = 65;

}  // namespace

// The sessionKey argument is either a context that receives the unwrapped key, with createdContext
// null, or QUIL_UNUSED, with the new context returned through createdContext.
int32_t importItemKey(const ContentList* item, int32_t importKey, int32_t sessionKey,
                      int32_t* createdContext) noexcept {
  if (item->object == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t format = importFormat(item);
  if (item->objectSize >= MIN_RECORD_BUFFER) {
    return iQuilImportKey(item->object, item->objectSize, format, importKey, sessionKey,
                          createdContext);
  }
  // Only records under 65 bytes get here, so the copy fits and the tail stays zero: a 20-byte
  // record is passed on as 65 bytes, the last 45 of them zero.
  uint8_t padded[MIN_RECORD_BUFFER] = {};
  std::memcpy(padded, item->object, static_cast<size_t>(item->objectSize));
  const int32_t status =
      iQuilImportKey(padded, MIN_RECORD_BUFFER, format, importKey, sessionKey, createdContext);
  // The status is held back so that the stack copy is wiped whether or not the import worked.
  platform::wipeMemory(padded, sizeof(padded));
  return status;
}

ContentList* findSessionKeyItem(ContentList* item) noexcept {
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    // The match is on what the item needs, not on its type, so callers must check the type before
    // reading encrInfo or authEncInfo.
    if (item->envInfo == QUIL_ATTR_ENV_SESSIONKEY) return item;
    item = item->next.get();
  }
  return nullptr;
}

void releaseContext(int32_t* context) noexcept {
  // Handles below 2 are skipped and the variable is reset to -1, so error paths can call this for
  // contexts that were never created, or call it twice.
  if (*context >= 2) (void)krnlSendNotifier(*context, internalMessage(MSG_DEC_REFCOUNT));
  *context = -1;
}

int32_t importSessionKey(EnvelopeInfo* env, ContentList* item, int32_t importKey,
                         int32_t* sessionKey) noexcept {
  *sessionKey = -1;
  if (item->object == nullptr) return QUIL_ERROR_INTERNAL;
  // A MAC key goes straight into the MAC the header set up.
  if (env->usage == ACTION_MAC) {
    const ActionList* macAction = findAction(env, ACTION_MAC);
    if (macAction == nullptr) {
      setEnvErrorInfo(env, QUIL_ATTR_OPT_MAC_ALGO, QUIL_ERRTYPE_ATTR_ABSENT);
      return QUIL_ERROR_NOTINITED;
    }
    // The action keeps its context and *sessionKey stays -1; addKeyInfo then skips the decryption
    // set-up for this usage.
    const int32_t status = importItemKey(item, importKey, macAction->iActionContext, nullptr);
    if (statusError(status)) {
      return retExtArgFn(status, &env->errorInfo, "Couldn't recover wrapped session key");
    }
    return QUIL_OK;
  }
  if (item->format == QUIL_FORMAT_PGP) {
    // No context is prepared here: the import creates it, so no content item has to be found for
    // its algorithm.
    const int32_t status = importItemKey(item, importKey, QUIL_UNUSED, sessionKey);
    if (statusError(status)) {
      *sessionKey = -1;
      return retExtArgFn(status, &env->errorInfo, "Couldn't recover wrapped session key");
    }
    return QUIL_OK;
  }
  // Starting at the key-exchange item finds the content item at or after it, never one earlier in
  // the list.
  const ContentList* keyItem = findSessionKeyItem(item);
  if (keyItem == nullptr) return QUIL_ERROR_UNDERFLOW;
  const bool isEncryption = keyItem->type == CONTENT_ENCRYPTION;
  const int32_t algorithm = isEncryption ? keyItem->info.encrInfo.encryptionAlgo
                                         : keyItem->info.authEncInfo.authEncAlgo;
  int32_t context = -1;
  int32_t status = createEnvelopeContext(env, algorithm, &context);
  if (statusError(status)) {
    return retExtFn(status, &env->errorInfo, "Couldn't create decryption context for algorithm %s",
                    getAlgoName(algorithm));
  }
  // RC4 is a stream cipher with no mode to set. For authenticated encryption this context holds
  // just the generic secret, and setupAuthEnc takes the cipher's mode from the item's parameters.
  if (isEncryption && algorithm != QUIL_ALGO_RC4) {
    status = setNumeric(context, QUIL_ATTR_CTX_MODE, keyItem->info.encrInfo.encryptionMode);
  }
  if (statusOK(status)) {
    status = importItemKey(item, importKey, context, nullptr);
    if (statusError(status)) {
      status = retExtArgFn(status, &env->errorInfo, "Couldn't recover wrapped session key");
    }
  }
  // A failed mode setting or import ends here, with *sessionKey still -1, so the caller has
  // nothing to release.
  if (statusError(status)) {
    releaseContext(&context);
    return status;
  }
  *sessionKey = context;
  return QUIL_OK;
}

}  // namespace qv
