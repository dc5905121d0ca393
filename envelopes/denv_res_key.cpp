// Recovering the content key of a de-envelope: unwrapping it from a key-exchange item, and
// making it the decryption action.
#include <cstring>

#include "envelopes/denv_res_internal.h"
#include "mechanisms/mechanism.h"
#include "platform/platform.h"

namespace qv {
namespace {

int32_t getNumeric(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}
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

int32_t importItemKey(const ContentList* item, int32_t importKey, int32_t sessionKey,
                      int32_t* createdContext) noexcept {
  if (item->object == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t format = importFormat(item);
  if (item->objectSize >= MIN_RECORD_BUFFER) {
    return iQuilImportKey(item->object, item->objectSize, format, importKey, sessionKey,
                          createdContext);
  }
  uint8_t padded[MIN_RECORD_BUFFER] = {};
  std::memcpy(padded, item->object, static_cast<size_t>(item->objectSize));
  const int32_t status =
      iQuilImportKey(padded, MIN_RECORD_BUFFER, format, importKey, sessionKey, createdContext);
  platform::wipeMemory(padded, sizeof(padded));
  return status;
}

ContentList* findSessionKeyItem(ContentList* item) noexcept {
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (item->envInfo == QUIL_ATTR_ENV_SESSIONKEY) return item;
    item = item->next.get();
  }
  return nullptr;
}

int32_t createEnvContext(const EnvelopeInfo* env, int32_t algorithm, int32_t* context) noexcept {
  *context = -1;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  createInfo.ownerHandle = env->ownerHandle;
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                                         OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  *context = createInfo.objectHandle;
  return QUIL_OK;
}

void releaseContext(int32_t* context) noexcept {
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
    const int32_t status = importItemKey(item, importKey, macAction->iActionContext, nullptr);
    if (statusError(status)) {
      return retExtArgFn(status, &env->errorInfo, "Couldn't recover wrapped session key");
    }
    return QUIL_OK;
  }
  if (item->format == QUIL_FORMAT_PGP) {
    const int32_t status = importItemKey(item, importKey, QUIL_UNUSED, sessionKey);
    if (statusError(status)) {
      *sessionKey = -1;
      return retExtArgFn(status, &env->errorInfo, "Couldn't recover wrapped session key");
    }
    return QUIL_OK;
  }
  const ContentList* keyItem = findSessionKeyItem(item);
  if (keyItem == nullptr) return QUIL_ERROR_UNDERFLOW;
  const bool isEncryption = keyItem->type == CONTENT_ENCRYPTION;
  const int32_t algorithm = isEncryption ? keyItem->info.encrInfo.encryptionAlgo
                                         : keyItem->info.authEncInfo.authEncAlgo;
  int32_t context = -1;
  int32_t status = createEnvContext(env, algorithm, &context);
  if (statusError(status)) {
    return retExtFn(status, &env->errorInfo, "Couldn't create decryption context for algorithm %s",
                    getAlgoName(algorithm));
  }
  if (isEncryption && algorithm != QUIL_ALGO_RC4) {
    status = setNumeric(context, QUIL_ATTR_CTX_MODE, keyItem->info.encrInfo.encryptionMode);
  }
  if (statusOK(status)) {
    status = importItemKey(item, importKey, context, nullptr);
    if (statusError(status)) {
      status = retExtArgFn(status, &env->errorInfo, "Couldn't recover wrapped session key");
    }
  }
  if (statusError(status)) {
    releaseContext(&context);
    return status;
  }
  *sessionKey = context;
  return QUIL_OK;
}

int32_t loadContentContext(EnvelopeInfo* env, int32_t context, int32_t algorithm, int32_t mode,
                           const uint8_t* iv, int32_t ivLength, bool copy,
                           int32_t* used) noexcept {
  *used = -1;
  if (context < 2 || context >= MAX_NO_OBJECTS || algorithm < 0 || algorithm > 99 || mode < 0 ||
      mode > 4 || (algorithm == 0) != (mode == 0) ||
      (iv == nullptr ? ivLength != 0 : (ivLength < 8 || ivLength > 32))) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t ctxAlgo = 0, ctxMode = 0, blockSize = 0;
  int32_t status = getNumeric(context, QUIL_ATTR_CTX_ALGO, &ctxAlgo);
  if (statusOK(status)) status = getNumeric(context, QUIL_ATTR_CTX_MODE, &ctxMode);
  if (statusOK(status)) status = getNumeric(context, QUIL_ATTR_CTX_BLOCKSIZE, &blockSize);
  if (statusError(status)) return status;
  if ((algorithm != 0 && algorithm != ctxAlgo) || (mode != 0 && mode != ctxMode)) {
    return QUIL_ERROR_WRONGKEY;
  }
  if (iv != nullptr && ivLength != blockSize) return QUIL_ERROR_BADDATA;
  if (blockSize < 1 || blockSize > ENV_BLOCKBUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  int32_t target = context;
  if (copy) {
    status = createEnvContext(env, ctxAlgo, &target);
    if (statusOK(status) && ctxAlgo != QUIL_ALGO_RC4) {
      status = setNumeric(target, QUIL_ATTR_CTX_MODE, ctxMode);
    }
    if (statusOK(status)) {
      status = krnlSendMessage(context, internalMessage(MSG_CLONE), nullptr, target);
    }
    if (statusError(status)) {
      releaseContext(&target);
      return status;
    }
  }
  if (ctxAlgo != QUIL_ALGO_RC4) {
    if (iv != nullptr) {
      MessageData msgData;
      setMessageData(&msgData, const_cast<uint8_t*>(iv), ivLength);
      status = krnlSendMessage(target, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                               QUIL_ATTR_CTX_IV);
    } else {
      status = krnlSendNotifier(target, internalMessage(MSG_CTX_GEN_IV));
    }
    if (statusError(status)) {
      if (copy) releaseContext(&target);
      return status;
    }
  }
  env->iContentContext = target;
  // A stream cipher is its own block.
  const int32_t envBlock = (ctxMode == QUIL_MODE_CBC) ? blockSize : 1;
  env->blockSize = envBlock;
  env->blockSizeMask = -envBlock;
  *used = target;
  return QUIL_OK;
}

}  // namespace qv
