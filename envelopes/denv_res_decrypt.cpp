// The recovered content key becomes the de-envelope's decryption action; for authenticated
// encryption the encryption and MAC keys are derived from the recovered generic secret.
#include "devices/devices.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "envelopes/denv_res_internal.h"
#include "streams/stream.h"

namespace qv {
namespace {

constexpr uint8_t LABEL_ENCRYPTION[] = {'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n'};
constexpr uint8_t LABEL_AUTHENTICATION[] = {'a', 'u', 't', 'h', 'e', 'n', 't',
                                            'i', 'c', 'a', 't', 'i', 'o', 'n'};

struct AuthEncContexts {
  int32_t encryption = -1;
  int32_t mac = -1;
};

void releaseAuthEnc(AuthEncContexts* contexts) noexcept {
  releaseContext(&contexts->encryption);
  releaseContext(&contexts->mac);
}

// One AlgorithmIdentifier from the item's parameters, as a new context.
int32_t contextFromParams(const ContentAuthEncInfo& authEnc, const ContentLocation& location,
                          int32_t kind, int32_t* context, QueryInfo* queryInfo) noexcept {
  Stream stream;
  sMemConnect(&stream, authEnc.authEncParamData + location.offset, location.length);
  const int32_t status = readContextAlgoID(&stream, context, queryInfo, TAG_DEFAULT, kind);
  (void)sMemDisconnect(&stream);
  return status;
}

//   kdf [0] { salt OCTET STRING, iterations INTEGER, prf AlgorithmIdentifier }
// as the enveloping side writes it (the bare { prf } is read too); absent: HMAC-SHA1.
int32_t readKdfPrf(const ContentAuthEncInfo& authEnc, int32_t* prf) noexcept {
  *prf = QUIL_ALGO_HMAC_SHA1;
  if (authEnc.kdfData.length <= 0) return QUIL_OK;
  Stream stream;
  sMemConnect(&stream, authEnc.authEncParamData + authEnc.kdfData.offset, authEnc.kdfData.length);
  int32_t status = readConstructedExt(&stream, nullptr, 0, LENGTH_NONZERO);
  if (statusOK(status) && peekTag(&stream) == BER_OCTETSTRING) {
    status = readUniversal(&stream);
    if (statusOK(status)) status = readUniversal(&stream);
  }
  int32_t parameter = 0;
  if (statusOK(status)) status = readAlgoIDex(&stream, prf, nullptr, &parameter, ALGOID_KIND_HASH);
  (void)sMemDisconnect(&stream);
  return status;
}

int32_t deriveKey(int32_t context, int32_t secret, int32_t prf, const uint8_t* label,
                  int32_t labelLength) noexcept {
  MechanismKdfInfo kdf{context, secret, prf, 0, label, labelLength};
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_KDF), &kdf,
                         MECHANISM_DERIVE_PBKDF2);
}

// Both contexts keyed from the generic secret, the MAC already over the parameters.
int32_t setupAuthEnc(EnvelopeInfo* env, const ContentAuthEncInfo& authEnc, int32_t secret,
                     AuthEncContexts* contexts) noexcept {
  int32_t prf = 0;
  int32_t status = readKdfPrf(authEnc, &prf);
  if (statusError(status)) return status;
  QueryInfo encQuery{}, macQuery{};
  status = contextFromParams(authEnc, authEnc.encParamData, ALGOID_KIND_CIPHER,
                             &contexts->encryption, &encQuery);
  if (statusOK(status)) {
    status = contextFromParams(authEnc, authEnc.macParamData, ALGOID_KIND_HASH, &contexts->mac,
                               &macQuery);
  }
  if (statusError(status)) return status;
  status = deriveKey(contexts->encryption, secret, prf, LABEL_ENCRYPTION,
                     sizeof(LABEL_ENCRYPTION));
  if (statusOK(status)) {
    status = deriveKey(contexts->mac, secret, prf, LABEL_AUTHENTICATION,
                       sizeof(LABEL_AUTHENTICATION));
  }
  if (statusError(status)) return status;
  const bool hasIV = encQuery.ivLength > 0 && encQuery.ivLength <= QUERYINFO_IV_SIZE;
  status = initEnvelopeEncryption(env, contexts->encryption, encQuery.keyAlgo, encQuery.keyMode,
                                  hasIV ? encQuery.iv : nullptr, hasIV ? encQuery.ivLength : 0,
                                  FALSE_WORD);
  if (statusError(status)) return status;
  // The MAC covers the parameters before the ciphertext.
  return krnlSendMessage(contexts->mac, internalMessage(MSG_CTX_HASH),
                         const_cast<uint8_t*>(authEnc.authEncParamData),
                         authEnc.authEncParamLength);
}

int32_t addAuthEncActions(EnvelopeInfo* env, AuthEncContexts* contexts) noexcept {
  int32_t status = addActionToList(env, contexts->encryption, ACTION_ENCRYPT);
  if (statusError(status)) return status;
  const int32_t encryption = contexts->encryption;
  contexts->encryption = -1;  // the action holds it now
  status = addActionToList(env, contexts->mac, ACTION_MAC);
  if (statusError(status)) {
    contexts->encryption = encryption;
    return status;
  }
  contexts->mac = -1;
  setDataFlag(env, ENV_DATA_HASH_CIPHERTEXT);
  return QUIL_OK;
}

// The decryption context follows the envelope. The actions already own it, so a link that
// can't be made costs nothing but the link.
int32_t makeDependent(EnvelopeInfo* env, int32_t context) noexcept {
  int32_t dependent = context;
  (void)krnlSendMessage(env->objectHandle, internalMessage(MSG_SET_DEPENDENT), &dependent,
                        SETDEP_OPTION_INCREF);
  return QUIL_OK;
}

}  // namespace

int32_t initSessionKeyDecryption(EnvelopeInfo* env, int32_t sessionKey,
                                 bool isAuthenticated) noexcept {
  if (sessionKey < 2 || sessionKey >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
  ContentList* keyItem = findSessionKeyItem(env->contentList.get());
  if (isAuthenticated && keyItem != nullptr && keyItem->type == CONTENT_AUTHENC) {
    AuthEncContexts contexts;
    int32_t status = setupAuthEnc(env, keyItem->info.authEncInfo, sessionKey, &contexts);
    if (status != QUIL_STATUS_SPECIAL) {
      if (statusOK(status)) status = addAuthEncActions(env, &contexts);
      if (statusError(status)) {
        if (env->iContentContext == contexts.encryption) env->iContentContext = -1;
        releaseAuthEnc(&contexts);
        return status;
      }
      const int32_t decryption = env->iContentContext;
      // The actions hold what was derived; the generic secret has done its work.
      releaseContext(&sessionKey);
      return makeDependent(env, decryption);
    }
  }
  if (isAuthenticated && keyItem != nullptr && keyItem->type == CONTENT_ENCRYPTION) {
    const ContentEncrInfo& encr = keyItem->info.encrInfo;
    const int32_t status = initEnvelopeEncryption(
        env, sessionKey, encr.encryptionAlgo, encr.encryptionMode,
        encr.saltOrIVsize > 0 ? encr.saltOrIV : nullptr, encr.saltOrIVsize, FALSE_WORD);
    if (statusError(status)) return status;
  }
  const int32_t status = addActionToList(env, sessionKey, ACTION_ENCRYPT);
  if (statusError(status)) {
    if (env->iContentContext == sessionKey) env->iContentContext = -1;
    return status;
  }
  return makeDependent(env, sessionKey);
}

}  // namespace qv
