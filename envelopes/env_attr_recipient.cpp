// A recipient named by text: its key comes from the encryption keyset, by URI and then by name.
#include "envelopes/env_attr.h"

namespace qv {
namespace {

// Turns a recipient's text name into a public key on the envelope. addRecipientByName has
// fetchRecipientKey ask the encryption keyset, checks that the key can encrypt, and adds it
// through setEnvelopeAttribute as if the caller had given the key. The keyset must be set
// beforehand.
int32_t fetchRecipientKey(int32_t keyset, int32_t keyIDtype, const void* name, int32_t length,
                          int32_t* key) noexcept {
  // The keyset hands the key back in objectHandle, which must start out as no object.
  KeyMgmtInfo info{};
  info.objectHandle = -1;
  info.keyIDtype = keyIDtype;
  info.keyID = name;
  info.keyIDlength = length;
  info.flags = KEYMGMT_FLAG_ENCRUSAGE;
  const int32_t status =
      krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &info, KEYMGMT_ITEM_PUBLICKEY);
  *key = statusOK(status) ? info.objectHandle : QUIL_UNUSED;
  return status;
}

}  // namespace

int32_t addRecipientByName(EnvelopeInfo* env, const void* name, int32_t length) noexcept {
  if (env->usage != ACTION_NONE && env->usage != ACTION_ENCRYPT) return QUIL_ARGERROR_VALUE;
  if (env->iEncryptionKeyset < 2) {
    setEnvErrorInfo(env, QUIL_ATTR_ENV_KEYSET_ENCRYPT, QUIL_ERRTYPE_ATTR_ABSENT);
    return QUIL_ERROR_NOTINITED;
  }
  int32_t key = QUIL_UNUSED;
  int32_t status = fetchRecipientKey(env->iEncryptionKeyset, QUIL_KEYID_URI, name, length, &key);
  // Only a key that wasn't found leads to the second search, by name; any other error ends the
  // call.
  if (status == QUIL_ERROR_NOTFOUND) {
    status = fetchRecipientKey(env->iEncryptionKeyset, QUIL_KEYID_NAME, name, length, &key);
  }
  if (statusError(status)) {
    return retExtObjFn(status, &env->errorInfo, env->iEncryptionKeyset,
                       "Couldn't retrieve encryption key from keyset");
  }
  // The fetched reference is this function's own, so it is dropped on refusal and also after the
  // attribute call.
  if (statusError(krnlSendMessage(key, internalMessage(MSG_CHECK), nullptr,
                                  MSG_CHECK_PKC_ENCRYPT))) {
    (void)krnlSendNotifier(key, internalMessage(MSG_DEC_REFCOUNT));
    return retExtFn(QUIL_ERROR_NOTAVAIL, &env->errorInfo,
                    "Key for recipient can't be used for encryption");
  }
  status = setEnvelopeAttribute(env, key, QUIL_ATTR_ENV_PUBLICKEY);
  (void)krnlSendNotifier(key, internalMessage(MSG_DEC_REFCOUNT));
  if (statusError(status)) return status;
  // The usage changes only once the key is in place, so a failed call doesn't commit the envelope
  // to encryption.
  env->usage = ACTION_ENCRYPT;
  return QUIL_OK;
}

}  // namespace qv
