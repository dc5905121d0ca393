// Completing an encryption or MAC envelope's actions before its header: the content keys made
// (or the caller's checked), each key-exchange record tied to the key it wraps and sized.
#include "envelopes/cms_env.h"
#include "devices/devices.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

// The two labels have 10 and 14 bytes with no terminating zero, so the sizeof values passed to the
// derivation are the exact label lengths. Changing a single byte gives a different derived key.
constexpr uint8_t kEncryptionLabel[] = {'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n'};
constexpr uint8_t kAuthenticationLabel[] = {'a', 'u', 't', 'h', 'e', 'n', 't', 'i',
                                            'c', 'a', 't', 'i', 'o', 'n'};

int32_t contextAlgorithm(int32_t iContext, int32_t* algorithm) noexcept {
  *algorithm = 0;
  return krnlSendMessage(iContext, internalMessage(MSG_GET_ATTRIBUTE), algorithm,
                         QUIL_ATTR_CTX_ALGO);
}

// The content actions an envelope without a caller's content key needs.
int32_t createContentActions(EnvelopeInfo* env) noexcept {
  // A MAC envelope needs just one keyed action, and plain encryption likewise. With authenticated
  // encryption there are three: a generic secret made first, then an encryption and a MAC action
  // whose keys are both derived from it. The secret must exist before the other two because its
  // handle is passed to them as the master context.
  if (env->usage == ACTION_MAC) {
    return createActionContext(env, ACTION_MAC, env->defaultMAC, QUIL_UNUSED);
  }
  if (!hasEnvFlag(env, ENV_FLAG_AUTHENC)) {
    return createActionContext(env, ACTION_ENCRYPT, env->defaultAlgo, QUIL_UNUSED);
  }
  int32_t status =
      createActionContext(env, ACTION_GENERIC_SECRET, QUIL_ALGO_GENERIC_SECRET, QUIL_UNUSED);
  if (statusError(status)) return status;
  // The secret is looked up again because createActionContext returns only a status, not the
  // handle of what it added.
  const ActionList* secret = findAction(env, ACTION_GENERIC_SECRET);
  if (secret == nullptr) return QUIL_ERROR_INTERNAL;
  status = createActionContext(env, ACTION_ENCRYPT, env->defaultAlgo, secret->iActionContext);
  if (statusError(status)) return status;
  return createActionContext(env, ACTION_MAC, env->defaultMAC, secret->iActionContext);
}

// Each record's size; *unknown when one can't be known before it is made.
int32_t sizeKeyExchangeActions(EnvelopeInfo* env, ActionList* contentAction) noexcept {
  // Walks the key-exchange list once, pointing each record at the content action and asking for
  // its encoded length by exporting to a null buffer. Two records of 200 and 300 bytes give a
  // preActionSize of 500. One record of unknown size makes the whole total unknown, yet the walk
  // goes on so that the later records are still tied and checked.
  int64_t total = 0;
  bool unknown = false;
  ActionList* action = env->preActionList.get();
  int32_t i = 0;
  for (; action != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    // Each node is checked before its fields are used, and a type other than the two key-exchange
    // kinds stops the setup.
    if (sanityCheckActionList(action) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
    if (action->type != ACTION_KEYEXCHANGE_PKC && action->type != ACTION_KEYEXCHANGE) {
      return QUIL_ERROR_INTERNAL;
    }
    action->associatedAction.set(contentAction);
    changeCheckedBits(&contentAction->flags, 0, ACTION_FLAG_NEEDS_CONTROLLER);
    const bool isPkc = action->type == ACTION_KEYEXCHANGE_PKC;
    int32_t length = 0;
    // Only public-key records follow the envelope's own format; conventional key exchange is
    // always exported as CMS.
    int32_t status = iQuilExportKey(nullptr, 0, &length, isPkc ? env->format : QUIL_FORMAT_CMS,
                                    contentAction->iActionContext, action->iActionContext);
    // The special status means that the length can't be told in advance. It has to be tested
    // before statusError so that it isn't treated as a failure.
    if (status == QUIL_STATUS_SPECIAL) {
      unknown = true;
      action->encodedSize = ENV_SIZE_UNKNOWN;
    } else {
      if (statusError(status)) return status;
      if (length < 1 || length > 16383) return QUIL_ERROR_INTERNAL;
      action->encodedSize = length;
      total += length;
    }
    if (isPkc) {
      int32_t algorithm = 0;
      status = contextAlgorithm(action->iActionContext, &algorithm);
      if (statusError(status)) return status;
      // For these algorithms the length just obtained is kept in the record, but it can't be
      // relied on for a total that must be exact, so the sum is given up.
      if (isUnknownSizeAlgo(algorithm)) unknown = true;
    }
    action = action->next.get();
  }
  // The iteration limit keeps a damaged or circular list from looping forever; reaching it is an
  // internal error.
  if (i >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
  if (unknown) {
    env->preActionSize = ENV_SIZE_UNKNOWN;
    return QUIL_OK;
  }
  // The sum is kept in 64 bits, so it can't wrap before this range check, and the cast below can't
  // lose anything.
  if (total < 1 || total > 0xFFFFFFE) return QUIL_ERROR_INTERNAL;
  env->preActionSize = static_cast<int32_t>(total);
  return QUIL_OK;
}

}  // namespace

// Signatures and key exchanges with these algorithms are integer pairs or similar structures whose
// encoding can vary in length from one run to the next. The signature sizing uses this test too.
bool isUnknownSizeAlgo(int32_t algorithm) noexcept {
  return algorithm == QUIL_ALGO_DH || algorithm == QUIL_ALGO_DSA ||
         algorithm == QUIL_ALGO_ELGAMAL || algorithm == QUIL_ALGO_ECDSA ||
         algorithm == QUIL_ALGO_ECDH;
}

// Makes a context, gives it a key and hands it to the action list. Without a master context
// (QUIL_UNUSED) the key is freshly generated; otherwise it is derived from the master.
int32_t createActionContext(EnvelopeInfo* env, int32_t actionType, int32_t algorithm,
                            int32_t iMasterContext) noexcept {
  const bool validAlgo = (algorithm >= 1 && algorithm <= 99) ||
                         (algorithm >= 300 && algorithm <= 399) ||
                         algorithm == QUIL_ALGO_GENERIC_SECRET;
  // Algorithms must lie in 1 to 99 or 300 to 399, or be the generic secret, and a master handle
  // has to be a possible object number.
  if (!validAlgo || actionType < ACTION_GENERIC_SECRET || actionType > ACTION_MAC ||
      (iMasterContext != QUIL_UNUSED && (iMasterContext < 2 || iMasterContext >= MAX_NO_OBJECTS))) {
    return QUIL_ERROR_INTERNAL;
  }
  // Checked before the context is made, so a full list leaves nothing to release.
  if (moreActionsPossible(env->actionList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  int32_t iContext = -1;
  int32_t status = createEnvelopeContext(env, algorithm, &iContext);
  if (statusError(status)) return status;
  if (iMasterContext == QUIL_UNUSED) {
    status = krnlSendNotifier(iContext, internalMessage(MSG_CTX_GEN_KEY));
  } else {
    // Each key comes from the one secret under its own label.
    const bool isEncrypt = actionType == ACTION_ENCRYPT;
    // The derivation runs with the envelope's MAC algorithm for both keys, whichever action the
    // key is for, so the label is what keeps the encryption key and the MAC key apart.
    MechanismKdfInfo kdf{iContext,
                         iMasterContext,
                         env->defaultMAC,
                         0,
                         isEncrypt ? kEncryptionLabel : kAuthenticationLabel,
                         isEncrypt ? static_cast<int32_t>(sizeof(kEncryptionLabel))
                                   : static_cast<int32_t>(sizeof(kAuthenticationLabel))};
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_KDF), &kdf,
                             MECHANISM_DERIVE_PBKDF2);
  }
  if (statusOK(status)) status = addAction(env, actionType, iContext);
  // Once addAction succeeds the list holds the context. If the key or the adding failed, no list
  // entry refers to it, so it is released here.
  if (statusError(status)) releaseObject(iContext);
  return status;
}

int32_t cmsPreEnvelopeEncrypt(EnvelopeInfo* env) noexcept {
  if (env->usage != ACTION_ENCRYPT && env->usage != ACTION_MAC) return QUIL_ERROR_INTERNAL;
  // Keyed directly with a session key: encrypted data, nothing to tie together.
  if (env->preActionList.get() == nullptr) return QUIL_OK;

  int32_t status;
  // A content key supplied by the caller must be the sole entry in the list; a second action is
  // refused.
  if (env->actionList.get() != nullptr) {
    const ActionList* only = env->actionList.get();
    if (sanityCheckActionList(only) != TRUE_WORD || only->next.get() != nullptr) {
      return QUIL_ERROR_INTERNAL;
    }
  } else {
    status = createContentActions(env);
    if (statusError(status)) return status;
  }
  // The head of the action list is what the key-exchange records wrap, whether it was supplied or
  // has just been created.
  const bool isAuthEnc = hasEnvFlag(env, ENV_FLAG_AUTHENC) && env->usage == ACTION_ENCRYPT;
  ActionList* contentAction = env->actionList.get();
  if (contentAction == nullptr || sanityCheckActionList(contentAction) != TRUE_WORD) {
    return QUIL_ERROR_INTERNAL;
  }

  // The content key lives as long as the envelope does.
  if (!isAuthEnc) {
    int32_t iContext = contentAction->iActionContext;
    status = krnlSendMessage(env->objectHandle, internalMessage(MSG_SET_DEPENDENT), &iContext,
                             SETDEP_OPTION_INCREF);
    if (statusError(status)) return status;
  }

  status = sizeKeyExchangeActions(env, contentAction);
  if (statusError(status)) return status;
  // These flags are set only once everything above has succeeded. A MAC envelope authenticates the
  // plaintext, while authenticated encryption runs its MAC over the ciphertext.
  if (env->usage == ACTION_MAC) setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  if (isAuthEnc) setDataFlag(env, ENV_DATA_HASH_CIPHERTEXT);
  return QUIL_OK;
}

}  // namespace qv
