// Enveloping resources: options stored in the envelope, keysets, and each key, hash or signer
// routed to the action it becomes. A failed addition leaves the lists as they were.
#include "envelopes/env_res.h"

namespace qv {
namespace {

// Turns the integrity level into the envelope's usage: 0 changes nothing, not even an earlier
// choice, 1 selects a MAC and 2 authenticated encryption.
int32_t addIntegrityInfo(EnvelopeInfo* env, int32_t value) noexcept {
  switch (value) {
    case 0:
      return QUIL_OK;
    case 1:
      if (env->format == QUIL_FORMAT_PGP) return QUIL_ARGERROR_VALUE;
      env->usage = ACTION_MAC;
      return QUIL_OK;
    case 2:
      // Outside QUIL_FORMAT_QUILVANE, a main action that is already there rules out authenticated
      // encryption, and the refusal names the session key as the attribute in the way.
      if (env->format != QUIL_FORMAT_QUILVANE && env->actionList.get() != nullptr) {
        return refuseEnvPresent(env, QUIL_ATTR_ENV_SESSIONKEY);
      }
      setEnvFlag(env, ENV_FLAG_AUTHENC);
      env->usage = ACTION_ENCRYPT;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// The caller's content key: the one main action, which authenticated encryption can't use since
// it derives its keys from a secret of its own.
int32_t addSessionKeyInfo(EnvelopeInfo* env, int32_t iContext) noexcept {
  // An action of whatever type in the main list blocks the key, a hash included.
  if (env->actionList.get() != nullptr) return refuseEnvPresent(env, QUIL_ATTR_ENV_SESSIONKEY);
  if (env->format != QUIL_FORMAT_PGP && hasEnvFlag(env, ENV_FLAG_AUTHENC)) {
    return refuseEnvPresent(env, QUIL_ATTR_ENV_INTEGRITY);
  }
  return addContextInfo(env, ACTIONLIST_MAIN, iContext, ACTION_ENCRYPT);
}

// OpenPGP takes a hash only as the message's single one, or in place of a detached
// signature's automatic hash.
int32_t addHashInfo(EnvelopeInfo* env, int32_t iContext) noexcept {
  // Only the first main action is examined. When it is the automatic hash of a detached signature
  // the call goes on, and addContextInfo puts the caller's hash in its place.
  const ActionList* first = env->actionList.get();
  if (env->format == QUIL_FORMAT_PGP && first != nullptr &&
      !(hasEnvFlag(env, ENV_FLAG_DETACHED_SIG) && first->type == ACTION_HASH &&
        (actionFlags(first) & ACTION_FLAG_AUTO_ADDED))) {
    return refuseEnvPresent(env, QUIL_ATTR_ENV_HASH);
  }
  return addContextInfo(env, ACTIONLIST_MAIN, iContext, ACTION_HASH);
}

// OpenPGP carries one conventional key exchange and nothing key-like beside it.
bool pgpKeyLike(int32_t attribute) noexcept {
  return attribute == QUIL_ATTR_ENV_KEY || attribute == QUIL_ATTR_ENV_SIGNATURE ||
         attribute == QUIL_ATTR_ENV_PUBLICKEY || attribute == QUIL_ATTR_ENV_PRIVATEKEY ||
         attribute == QUIL_ATTR_ENV_SESSIONKEY || attribute == QUIL_ATTR_ENV_HASH;
}

// The dispatcher for numeric attributes, installed by initEnvResourceHandling. Options end up in
// fields or flags of the envelope; keys and hashes go to addContextInfo with the list and action
// type they belong to: pre for key exchange, main for content keys and hashes, post for
// signatures.
int32_t addEnvelopeInfo(EnvelopeInfo* env, int32_t attribute, int32_t value) noexcept {
  if (!((attribute >= QUIL_ATTR_ENV_DATASIZE && attribute <= QUIL_ATTR_ENV_KEYSET_DECRYPT) ||
        attribute == QUIL_IATTR_INCLUDESIGNCERT || attribute == QUIL_IATTR_ATTRONLY)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Once a conventional key exchange is present, an OpenPGP envelope refuses further keys, a
  // second QUIL_ATTR_ENV_KEY among them. The test comes before the switch so that it covers all of
  // those cases.
  if (env->format == QUIL_FORMAT_PGP && pgpKeyLike(attribute) &&
      findPreAction(env, ACTION_KEYEXCHANGE) != nullptr) {
    return refuseEnvPresent(env, attribute);
  }
  switch (attribute) {
    case QUIL_ATTR_ENV_DATASIZE:
      env->payloadSize = value;
      return QUIL_OK;
    case QUIL_ATTR_ENV_COMPRESSION:
      // A compression stream that is already set up is refused rather than started again.
      if (hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) return refuseEnvPresent(env, attribute);
      return startEnvelopeDeflate(env);
    case QUIL_ATTR_ENV_CONTENTTYPE:
      env->contentType = value;
      return QUIL_OK;
    case QUIL_ATTR_ENV_DETACHEDSIGNATURE:
      if (value == FALSE_WORD) {
        clearEnvFlag(env, ENV_FLAG_DETACHED_SIG);
        return QUIL_OK;
      }
      // Detached signatures and attributes-only signing exclude each other. The
      // QUIL_IATTR_ATTRONLY case makes the opposite test, so the order in which the two are set
      // doesn't matter.
      if (hasEnvFlag(env, ENV_FLAG_ATTRIBUTES_ONLY)) return refuseEnvPresent(env, attribute);
      setEnvFlag(env, ENV_FLAG_DETACHED_SIG);
      return QUIL_OK;
    case QUIL_ATTR_ENV_INTEGRITY:
      return addIntegrityInfo(env, value);
    case QUIL_ATTR_ENV_KEY:
      return addContextInfo(env, ACTIONLIST_PRE, value, ACTION_KEYEXCHANGE);
    case QUIL_ATTR_ENV_PUBLICKEY:
    // Public and private keys become the same kind of pre-action; the attribute makes no
    // difference from here on.
    case QUIL_ATTR_ENV_PRIVATEKEY:
      return addContextInfo(env, ACTIONLIST_PRE, value, ACTION_KEYEXCHANGE_PKC);
    case QUIL_ATTR_ENV_KEYSET_SIGCHECK:
    case QUIL_ATTR_ENV_KEYSET_ENCRYPT:
    case QUIL_ATTR_ENV_KEYSET_DECRYPT:
      return addKeysetInfo(env, attribute, value);
    case QUIL_IATTR_INCLUDESIGNCERT:
      // Only switching the certificates off is accepted, and this case offers no way to switch
      // them on again.
      if (value != FALSE_WORD) return QUIL_ERROR_INTERNAL;
      setEnvFlag(env, ENV_FLAG_NO_SIGNING_CERTS);
      return QUIL_OK;
    case QUIL_IATTR_ATTRONLY:
      // Can be turned on but not off: a value other than TRUE_WORD is an error, not a request to
      // clear the flag.
      if (value != TRUE_WORD) return QUIL_ERROR_INTERNAL;
      if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) {
        return refuseEnvPresent(env, QUIL_ATTR_ENV_DETACHEDSIGNATURE);
      }
      setEnvFlag(env, ENV_FLAG_ATTRIBUTES_ONLY);
      return QUIL_OK;
    case QUIL_ATTR_ENV_SESSIONKEY:
      return addSessionKeyInfo(env, value);
    case QUIL_ATTR_ENV_HASH:
      return addHashInfo(env, value);
    case QUIL_ATTR_ENV_SIGNATURE:
      // addContextInfo passes signing keys on to addSignerInfo, which also supplies the hash
      // action being signed.
      return addContextInfo(env, ACTIONLIST_POST, value, ACTION_SIGN);
    case QUIL_ATTR_ENV_SIGNATURE_EXTRADATA:
    case QUIL_ATTR_ENV_TIMESTAMP:
      return addSignatureExtra(env, attribute, value);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

int32_t addKeysetInfo(EnvelopeInfo* env, int32_t attribute, int32_t keyset) noexcept {
  // An attribute that is neither of the first two selects the decryption slot, so callers must
  // pass one of the three keyset attributes, as the dispatcher does.
  int32_t* slot = attribute == QUIL_ATTR_ENV_KEYSET_SIGCHECK  ? &env->iSigCheckKeyset
                  : attribute == QUIL_ATTR_ENV_KEYSET_ENCRYPT ? &env->iEncryptionKeyset
                                                              : &env->iDecryptionKeyset;
  // Handles below 2 count as an empty slot. A filled slot is refused instead of replaced, which
  // would lose the reference it holds.
  if (*slot >= 2) return refuseEnvPresent(env, attribute);
  // The reference is taken before the handle is stored, so a failure leaves the slot empty.
  const int32_t status = krnlSendNotifier(keyset, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  *slot = keyset;
  return QUIL_OK;
}

// Must run before attributes are added, as the envelope reaches the functions here through these
// pointers. They serve enveloping only, hence the refusal of a de-envelope.
int32_t initEnvResourceHandling(EnvelopeInfo* env) noexcept {
  if (isDeenvelope(env)) return QUIL_ERROR_INTERNAL;
  env->addInfoFunction.set(addEnvelopeInfo);
  env->addInfoStringFunction.set(addEnvelopeInfoString);
  env->checkMissingInfoFunction.set(checkMissingInfo);
  return QUIL_OK;
}

}  // namespace qv
