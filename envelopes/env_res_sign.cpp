// Signing keys as post-actions bound to the hash they sign, and what a signature carries
// beside it (extra signed attributes, a timestamp).
#include "envelopes/env_res.h"

namespace qv {
namespace {

// Hashes in the order of their strength; 0 for one outside the order.
int32_t hashStrength(int32_t algorithm) noexcept {
  switch (algorithm) {
    case QUIL_ALGO_MD5:
      return 1;
    case QUIL_ALGO_SHA1:
      return 2;
    case QUIL_ALGO_SHA2:
      return 3;
    case QUIL_ALGO_SHAng:
      return 4;
    default:
      return 0;
  }
}

// The hash a new signature signs: the last one there, or a default added for it.
int32_t findOrAddHash(EnvelopeInfo* env, ActionList** hashAction, bool* added) noexcept {
  *hashAction = nullptr;
  *added = false;
  if (env->actionList.get() != nullptr) {
    *hashAction = findLastAction(env, ACTION_HASH);
    return *hashAction != nullptr ? QUIL_OK : refuseEnvAbsent(env, QUIL_ATTR_ENV_HASH);
  }
  if (env->defaultHash == 0) return refuseEnvAbsent(env, QUIL_ATTR_OPT_HASH_ALGO);
  int32_t iHash = -1;
  int32_t status = createEnvelopeContext(env, env->defaultHash, &iHash);
  if (statusError(status)) return status;
  status = addActionEx(hashAction, env, ACTIONLIST_MAIN, ACTION_HASH, iHash);
  if (statusError(status)) {
    (void)krnlSendNotifier(iHash, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  (*hashAction)->flags.set(ACTION_FLAG_NEEDS_CONTROLLER | ACTION_FLAG_AUTO_ADDED);
  *added = true;
  return QUIL_OK;
}

}  // namespace

int32_t addSignerInfo(EnvelopeInfo* env, int32_t iSignKey) noexcept {
  if (moreActionsPossible(env->postActionList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  // One signature per OpenPGP message.
  if (env->format == QUIL_FORMAT_PGP && env->postActionList.get() != nullptr) {
    return refuseEnvPresent(env, QUIL_ATTR_ENV_SIGNATURE);
  }
  int32_t status = actionResultStatus(checkAction(env->postActionList.get(), ACTION_SIGN, iSignKey));
  if (statusError(status)) return status;

  // A key certified with a stronger hash than the default signs with that hash.
  const int32_t savedDefaultHash = env->defaultHash;
  int32_t certHash = 0;
  if (statusOK(krnlSendMessage(iSignKey, internalMessage(MSG_GET_ATTRIBUTE), &certHash,
                               QUIL_IATTR_CERT_HASHALGO)) &&
      hashStrength(certHash) > hashStrength(env->defaultHash)) {
    env->defaultHash = certHash;
  }
  ActionList* hashAction = nullptr;
  bool hashAdded = false;
  status = findOrAddHash(env, &hashAction, &hashAdded);
  if (statusOK(status)) status = krnlSendNotifier(iSignKey, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) {
    if (hashAdded) removeAction(env, ACTIONLIST_MAIN, hashAction);
    env->defaultHash = savedDefaultHash;
    return status;
  }
  ActionList* signAction = nullptr;
  status = addActionEx(&signAction, env, ACTIONLIST_POST, ACTION_SIGN, iSignKey);
  if (statusError(status)) {
    (void)krnlSendNotifier(iSignKey, internalMessage(MSG_DEC_REFCOUNT));
    if (hashAdded) removeAction(env, ACTIONLIST_MAIN, hashAction);
    env->defaultHash = savedDefaultHash;
    return status;
  }
  signAction->associatedAction.set(hashAction);
  changeCheckedBits(&hashAction->flags, 0, ACTION_FLAG_NEEDS_CONTROLLER);
  return QUIL_OK;
}

int32_t addSignatureExtra(EnvelopeInfo* env, int32_t attribute, int32_t iObject) noexcept {
  // A timestamp needs a TSP client session, and none can be made yet.
  if (attribute == QUIL_ATTR_ENV_TIMESTAMP) return QUIL_ERROR_NOTAVAIL;
  ActionList* signAction = findLastAction(env, ACTION_SIGN);
  if (signAction == nullptr) return refuseEnvAbsent(env, QUIL_ATTR_ENV_SIGNATURE);
  if (signAction->iExtraData >= 2) {
    return refuseEnvPresent(env, attribute);
  }
  const int32_t status = krnlSendNotifier(iObject, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  signAction->iExtraData = iObject;
  return QUIL_OK;
}

}  // namespace qv
