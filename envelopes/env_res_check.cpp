// What an enveloping object must hold before its first data, and the content-encryption
// context the format code sets up from an action.
#include "envelopes/env_res.h"

namespace qv {
namespace {

// Gates an enveloping object before its first data and sets up its content encryption.
// checkMissingInfo picks its tests by the envelope's usage, then walks the post-action list; what
// it refuses is named by the attribute that is absent or already present. The hash test here is a
// predicate that the signing case hands to findActionIndirect. initEnvelopeEncryption validates a
// context, optionally clones it, gives it an IV and then stores it in the envelope, where the
// segment code uses it to encrypt.
int32_t isCompleteHash(const ActionList* action, int32_t) noexcept {
  return action->type == ACTION_HASH && (actionFlags(action) & ACTION_FLAG_HASH_COMPLETE) != 0
             ? QUIL_OK
             : QUIL_ERROR_NOTFOUND;
}

bool hasKeyExchange(const EnvelopeInfo* env) noexcept {
  return findPreAction(env, ACTION_KEYEXCHANGE_PKC) != nullptr ||
         findPreAction(env, ACTION_KEYEXCHANGE) != nullptr;
}

// Zeroes the result first, so a failed read doesn't leave an old number behind.
int32_t readNumeric(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

}  // namespace

// Handles below 2 count as unset. The action's own context counts only when a signing key is asked
// for: one with iActionContext 5 and no extras passes with TRUE_WORD but gives
// QUIL_ERROR_NOTINITED with FALSE_WORD.
int32_t checkSignatureActionFunction(const ActionList* action, int32_t needsSigningKey) noexcept {
  if (sanityCheckActionList(action) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
  if (action->iExtraData >= 2 || action->iTspSession >= 2) return QUIL_OK;
  if (needsSigningKey == TRUE_WORD && action->iActionContext >= 2) return QUIL_OK;
  return QUIL_ERROR_NOTINITED;
}

int32_t checkMissingInfo(EnvelopeInfo* env, int32_t isFlush) noexcept {
  if (isFlush != TRUE_WORD && isFlush != FALSE_WORD) return QUIL_ERROR_INTERNAL;
  // Only a signature hashes, and only a signature is detached.
  const bool signing = env->usage == ACTION_SIGN;
  if (!signing &&
      (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG) || findAction(env, ACTION_HASH) != nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (env->usage) {
    case ACTION_ENCRYPT:
      // A CMS password is a key-exchange pre-action, but an OpenPGP password puts the content key
      // itself into the main list, so either one satisfies this.
      if (!hasKeyExchange(env) && findAction(env, ACTION_ENCRYPT) == nullptr) {
        return refuseEnvAbsent(env, QUIL_ATTR_ENV_KEY);
      }
      break;
    case ACTION_MAC:
      if (!hasKeyExchange(env)) return refuseEnvAbsent(env, QUIL_ATTR_ENV_KEY);
      break;
    case ACTION_COMPRESS:
      // startEnvelopeDeflate must have run by now, since it sets this flag.
      if (!hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) return QUIL_ERROR_INTERNAL;
      break;
    case ACTION_SIGN:
      if (findPostAction(env, ACTION_SIGN) == nullptr) {
        return refuseEnvAbsent(env, QUIL_ATTR_ENV_SIGNATURE);
      }
      // A detached signature over no data signs a hash the caller made, and a hash the caller
      // made takes no data.
      if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG) && isFlush == TRUE_WORD &&
          findHashAction(env, false) == nullptr) {
        return refuseEnvAbsent(env, QUIL_ATTR_ENV_HASH);
      }
      // hashEnvelopeData fails with an internal error when data reaches a completed hash; refusing
      // here names the attribute before any data is taken.
      if (isFlush == FALSE_WORD &&
          findActionIndirect(env->actionList.get(), isCompleteHash, 0) != nullptr) {
        return refuseEnvPresent(env, QUIL_ATTR_ENV_HASH);
      }
      break;
    default:
      break;
  }
  const ActionList* action = env->postActionList.get();
  for (int32_t i = 0; action != nullptr; i++) {
    // The cap ends the walk if the list is linked into a loop.
    if (i >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
    if (statusError(checkSignatureActionFunction(action, signing ? TRUE_WORD : FALSE_WORD))) {
      return refuseEnvAbsent(env, QUIL_ATTR_ENV_SIGNATURE);
    }
    action = action->next.get();
  }
  return QUIL_OK;
}

// Algorithm and mode both 0 mean no expectation; if either is set, both must be in range and match
// the context. The IV pointer and length come together or not at all, and without an IV one is
// generated.
int32_t initEnvelopeEncryption(EnvelopeInfo* env, int32_t iContext, int32_t algorithm,
                               int32_t mode, const void* iv, int32_t ivLength,
                               int32_t copyContext) noexcept {
  const bool algoGiven = algorithm != 0 || mode != 0;
  if (iContext < 2 || iContext >= MAX_NO_OBJECTS ||
      (algoGiven && (algorithm < 1 || algorithm > 99 || mode < 1 || mode > 4)) ||
      (iv == nullptr) != (ivLength == 0) || (iv != nullptr && (ivLength < 8 || ivLength > 32)) ||
      (copyContext != TRUE_WORD && copyContext != FALSE_WORD)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t contextAlgo = 0, contextMode = 0, blockSize = 0;
  int32_t status = readNumeric(iContext, QUIL_ATTR_CTX_ALGO, &contextAlgo);
  if (statusOK(status)) status = readNumeric(iContext, QUIL_ATTR_CTX_MODE, &contextMode);
  if (statusOK(status)) status = readNumeric(iContext, QUIL_ATTR_CTX_BLOCKSIZE, &blockSize);
  if (statusError(status)) return status;
  // These mismatches are caught before cloning, so there is nothing to release yet.
  if (algoGiven && (algorithm != contextAlgo || mode != contextMode)) return QUIL_ERROR_WRONGKEY;
  if (iv != nullptr && ivLength != blockSize) return QUIL_ERROR_BADDATA;

  // A copy is the caller's to keep (it goes into an action); the original stays as it was.
  int32_t iContent = iContext;
  const bool copied = copyContext == TRUE_WORD;
  if (copied) {
    status = cloneActionContext(&iContent, iContext, contextAlgo);
    if (statusError(status)) return status;
  }
  // RC4 takes no IV, so none is set or generated.
  if (contextAlgo != QUIL_ALGO_RC4) {
    if (iv != nullptr) {
      MessageData msgData;
      setMessageData(&msgData, const_cast<void*>(iv), ivLength);
      status = krnlSendMessage(iContent, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                               QUIL_ATTR_CTX_IV);
    } else {
      status = krnlSendMessage(iContent, internalMessage(MSG_CTX_GEN_IV), nullptr, 0);
    }
    if (statusError(status)) {
      // Only the clone's reference is dropped; the original context still belongs to the caller.
      if (copied) (void)krnlSendNotifier(iContent, internalMessage(MSG_DEC_REFCOUNT));
      return status;
    }
  }
  // The envelope changes only after the steps above succeed, so a failure leaves its old context
  // and block size in place.
  env->iContentContext = iContent;
  env->blockSize = blockSize;
  // For a power of two, the negative is a mask that rounds down to whole blocks: with 16, 37 & -16
  // gives 32.
  env->blockSizeMask = -blockSize;
  return QUIL_OK;
}

}  // namespace qv
