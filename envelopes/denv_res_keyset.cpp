// Keys for content list items from the envelope's keysets: private keys from the decryption
// keyset (with or without a password, or just their label) and signature-check keys from the
// signature-check keyset, found by the identification the item carries.
#include "envelopes/envelope.h"

namespace qv {
namespace {

// The item's recipient or signer: its issuerAndSerialNumber, else its key ID.
int32_t setItemKeyID(const ContentList* item, KeyMgmtInfo* getKey) noexcept {
  const ContentLocation& iAndS = item->issuerAndSerialNumber;
  if (iAndS.length > 0 && item->object != nullptr) {
    getKey->keyIDtype = QUIL_IKEYID_ISSUERANDSERIALNUMBER;
    getKey->keyID = item->object + iAndS.offset;
    getKey->keyIDlength = iAndS.length;
    return QUIL_OK;
  }
  if (item->keyIDsize > 0) {
    getKey->keyIDtype = item->format == QUIL_FORMAT_PGP ? QUIL_IKEYID_PGPKEYID : QUIL_IKEYID_KEYID;
    getKey->keyID = item->keyID;
    getKey->keyIDlength = item->keyIDsize;
    return QUIL_OK;
  }
  return QUIL_ERROR_NOTFOUND;
}

// The decryption keyset must be there and be a keyset or device.
int32_t checkDecryptionKeyset(EnvelopeInfo* env) noexcept {
  if (env->iDecryptionKeyset < 2) {
    setEnvErrorInfo(env, QUIL_ATTR_ENV_KEYSET_DECRYPT, QUIL_ERRTYPE_ATTR_ABSENT);
    return QUIL_ERROR_NOTINITED;
  }
  int32_t type = OBJTYPE_NONE;
  if (statusError(krnlSendMessage(env->iDecryptionKeyset, internalMessage(MSG_GET_ATTRIBUTE),
                                  &type, QUIL_IATTR_TYPE)) ||
      (type != OBJTYPE_KEYSET && type != OBJTYPE_DEVICE)) {
    setEnvErrorInfo(env, QUIL_ATTR_ENV_KEYSET_DECRYPT, QUIL_ERRTYPE_ATTR_VALUE);
    return QUIL_ERROR_WRONGKEY;
  }
  return QUIL_OK;
}

// One item's key (or label) from a keyset; failures carry the keyset's own text after ours.
int32_t fetchItemKey(EnvelopeInfo* env, const ContentList* item, int32_t keyset, int32_t itemType,
                     KeyMgmtInfo* getKey, const char* failureText) noexcept {
  int32_t status = setItemKeyID(item, getKey);
  if (statusOK(status)) {
    status = krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), getKey, itemType);
  }
  if (statusError(status)) return retExtObjFn(status, &env->errorInfo, keyset, "%s", failureText);
  return QUIL_OK;
}

}  // namespace

int32_t getItemPrivateKey(EnvelopeInfo* env, const ContentList* item, const void* password,
                          int32_t passwordLength, int32_t* key) noexcept {
  *key = -1;
  int32_t status = checkDecryptionKeyset(env);
  if (statusError(status)) return status;
  KeyMgmtInfo getKey{-1, 0, nullptr, 0, const_cast<void*>(password), passwordLength,
                     KEYMGMT_FLAG_ENCRUSAGE};
  status = fetchItemKey(env, item, env->iDecryptionKeyset, KEYMGMT_ITEM_PRIVATEKEY, &getKey,
                        "Couldn't retrieve private key from decryption keyset/device");
  if (statusError(status)) return status;
  *key = getKey.objectHandle;
  return QUIL_OK;
}

int32_t getItemPrivateKeyLabel(EnvelopeInfo* env, const ContentList* item, char* label,
                               int32_t labelMaxLength, int32_t* labelLength) noexcept {
  *labelLength = 0;
  int32_t status = checkDecryptionKeyset(env);
  if (statusError(status)) return status;
  KeyMgmtInfo getKey{-1, 0, nullptr, 0, label, labelMaxLength, KEYMGMT_FLAG_LABELONLY};
  status = fetchItemKey(env, item, env->iDecryptionKeyset, KEYMGMT_ITEM_PRIVATEKEY, &getKey,
                        "Couldn't retrieve private-key label from keyset/device");
  if (statusError(status)) return status;
  *labelLength = getKey.auxInfoLength;
  return QUIL_OK;
}

int32_t getItemSigCheckKey(EnvelopeInfo* env, const ContentList* item, int32_t* key) noexcept {
  *key = -1;
  if (env->iSigCheckKeyset < 2) {
    setEnvErrorInfo(env, QUIL_ATTR_ENV_KEYSET_SIGCHECK, QUIL_ERRTYPE_ATTR_ABSENT);
    return QUIL_ERROR_NOTINITED;
  }
  KeyMgmtInfo getKey{-1, 0, nullptr, 0, nullptr, 0, KEYMGMT_FLAG_SIGNUSAGE};
  const int32_t status = fetchItemKey(env, item, env->iSigCheckKeyset, KEYMGMT_ITEM_PUBLICKEY,
                                      &getKey, "Couldn't retrieve signature-check key from keyset");
  if (statusError(status)) return status;
  *key = getKey.objectHandle;
  return QUIL_OK;
}

}  // namespace qv
