// What both halves of the enrolment protocol share: the per-exchange record, the key and CA
// certificate checks, the fingerprint check and the signed attributes of every message.
#include <cstring>

#include "core/services/services.h"
#include "envelopes/env_helpers.h"
#include "sessions/scep.h"

namespace qv {
namespace {

// Builds and signs the attributes that travel with each SCEP message, and holds the certificate,
// key and fingerprint checks used around them. scepSignInPlace is the main path:
// createScepAttributes makes the attribute object, fillAttributes fills it according to the
// session's role, and envelopeSign replaces the receive buffer's content with the signed message.
// ScepProtocolInfo carries the nonce between the two directions of an exchange and owns two object
// handles. It must go through initSCEPprotocolInfo before use and destroySCEPprotocolInfo
// afterwards.
[[nodiscard]] int32_t setString(int32_t object, int32_t attribute, const void* data,
                                int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// The transaction ID and message type go into both roles' messages. After that a server reports
// its status and echoes the client's nonce, while a client makes a new nonce; the status argument
// has no effect for a client.
[[nodiscard]] int32_t fillAttributes(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                     int32_t iCmsAttributes, const SessionAttributeItem* userName,
                                     const char* messageType, int32_t status) noexcept {
  int32_t result = setString(iCmsAttributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID, userName->value,
                             userName->valueLength);
  if (statusOK(result)) {
    result = setString(iCmsAttributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE, messageType,
                       static_cast<int32_t>(strlen(messageType)));
  }
  if (statusError(result)) return result;
  if (isServerSession(sessionInfo)) {
    // failInfo is present only in a failure: 1 for a signature error, 2 for other errors. A
    // success carries just the pkiStatus 0.
    if (statusError(status)) {
      result = setString(iCmsAttributes, QUIL_ATTR_CMS_SCEP_FAILINFO,
                         status == QUIL_ERROR_SIGNATURE ? "1" : "2", 1);
    }
    if (statusOK(result)) {
      result = setString(iCmsAttributes, QUIL_ATTR_CMS_SCEP_PKISTATUS,
                         statusError(status) ? "2" : "0", 1);
    }
    // A request that yielded no nonce leaves nonceSize at 0, and the reply then goes out without a
    // recipient nonce instead of with an empty one.
    if (statusOK(result) && protocolInfo->nonceSize > 0) {
      result = setString(iCmsAttributes, QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE, protocolInfo->nonce,
                         protocolInfo->nonceSize);
    }
    return result;
  }
  MessageData msgData;
  setMessageData(&msgData, protocolInfo->nonce, SCEP_NONCE_SIZE);
  result = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusError(result)) return result;
  // The nonce stays in protocolInfo after the message is built, so it is still at hand when the
  // reply is read.
  protocolInfo->nonceSize = SCEP_NONCE_SIZE;
  return setString(iCmsAttributes, QUIL_ATTR_CMS_SCEP_SENDERNONCE, protocolInfo->nonce,
                   SCEP_NONCE_SIZE);
}

}  // namespace

// Resets the handle to -1, so a second call on the same variable does nothing.
void releaseScepHandle(int32_t* handle) noexcept {
  if (*handle != -1) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
  *handle = -1;
}

// Overwrites the handles without releasing them, so it must not be used on a record that still
// owns objects. The -1 values are needed because the zeroes from memset would count as handles to
// release.
void initSCEPprotocolInfo(ScepProtocolInfo* protocolInfo) noexcept {
  memset(protocolInfo, 0, sizeof(*protocolInfo));
  protocolInfo->iScepCert = protocolInfo->iPkiUser = -1;
}

void destroySCEPprotocolInfo(ScepProtocolInfo* protocolInfo) noexcept {
  releaseScepHandle(&protocolInfo->iScepCert);
  releaseScepHandle(&protocolInfo->iPkiUser);
  // The reset also clears the nonce and the transaction ID, leaving the record ready for another
  // exchange.
  initSCEPprotocolInfo(protocolInfo);
}

// The two modes are near opposites. Without needCert the key must have no certificate type at all,
// so success in reading one is a refusal; with needCert it must have a certificate or chain that
// is already immutable.
bool checkPrivateKey(int32_t iPrivateKey, bool needCert) noexcept {
  int32_t certType = 0;
  const int32_t status = krnlSendMessage(iPrivateKey, internalMessage(MSG_GET_ATTRIBUTE),
                                         &certType, QUIL_ATTR_CERT_CERTTYPE);
  if (!needCert) return statusError(status);
  if (statusError(status)) return false;
  if (certType != QUIL_CERTTYPE_CERTIFICATE && certType != QUIL_CERTTYPE_CERTCHAIN) return false;
  int32_t immutable = 0;
  return statusOK(krnlSendMessage(iPrivateKey, internalMessage(MSG_GET_ATTRIBUTE), &immutable,
                                  QUIL_ATTR_CERT_IMMUTABLE)) &&
         immutable != 0;
}

// Mode 0 demands both usages, KEYMGMT_FLAG_ENCRUSAGE only encryption and KEYMGMT_FLAG_SIGNUSAGE
// only signature checking. An out-of-range handle, including -1, or another mode gives false
// rather than an error.
bool checkSCEPCACert(int32_t iCaCert, int32_t mode) noexcept {
  if (iCaCert < 2 || iCaCert >= MAX_NO_OBJECTS ||
      (mode != 0 && mode != KEYMGMT_FLAG_ENCRUSAGE && mode != KEYMGMT_FLAG_SIGNUSAGE)) {
    return false;
  }
  // The usage checks apply to the certificate under the cursor, so a chain is first set to its
  // leading certificate. The cursor stays there after the call.
  int32_t cursor = QUIL_CURSOR_FIRST;
  (void)krnlSendMessage(iCaCert, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                        QUIL_ATTR_CERT_CERTCURSOR);
  const auto allows = [iCaCert](int32_t check) noexcept {
    return statusOK(krnlSendMessage(iCaCert, internalMessage(MSG_CHECK), nullptr, check));
  };
  // Each test is skipped only for the opposite single mode, so mode 0 passes through both.
  if (mode != KEYMGMT_FLAG_SIGNUSAGE && !allows(MSG_CHECK_PKC_ENCRYPT)) return false;
  if (mode != KEYMGMT_FLAG_ENCRUSAGE && !allows(MSG_CHECK_PKC_SIGCHECK)) return false;
  return true;
}

// Works in two ways: a fingerprint already in the session must match the certificate, while a
// missing one is filled in from the certificate so that the caller can read it afterwards.
int32_t processKeyFingerprint(SessionInfo* sessionInfo) noexcept {
  if (sessionInfo->readMacContext == -1) return QUIL_ERROR_INTERNAL;
  const SessionAttributeItem* item =
      findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT);
  MessageData msgData;
  if (item != nullptr) {
    setMessageData(&msgData, item->value, item->valueLength);
    if (statusError(krnlSendMessage(sessionInfo->readMacContext, internalMessage(MSG_COMPARE),
                                    &msgData, MSG_COMPARE_FINGERPRINT_SHA1))) {
      retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
             "Server certificate doesn't match key fingerprint");
    }
    return QUIL_OK;
  }
  uint8_t fingerprint[32];
  // The buffer has room to spare for a SHA-1 value; the length stored below is the one the kernel
  // call reports.
  setMessageData(&msgData, fingerprint, 32);
  const int32_t status =
      krnlSendMessage(sessionInfo->readMacContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                      &msgData, QUIL_ATTR_CERT_FINGERPRINT_SHA1);
  if (statusError(status)) return status;
  return addSessionInfoS(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT, fingerprint,
                         msgData.length);
}

// The transaction ID is the session's user name, so that attribute must be set before any message
// is built. The caller receives the attribute object and must release it; on failure
// iCmsAttributes stays -1.
int32_t createScepAttributes(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                             int32_t* iCmsAttributes, const char* messageType,
                             int32_t status) noexcept {
  // Only 0 and the error codes from -105 to -1 are accepted, which is why scepBuildFailure maps
  // other values before it calls.
  if (iCmsAttributes == nullptr || protocolInfo == nullptr || messageType == nullptr ||
      status > 0 || status < -105) {
    return QUIL_ERROR_INTERNAL;
  }
  *iCmsAttributes = -1;
  const SessionAttributeItem* userName = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME);
  if (userName == nullptr || userName->value == nullptr || userName->valueLength < 1 ||
      userName->valueLength > SCEP_MAX_ID_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CMS_ATTRIBUTES);
  int32_t result = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(result)) return result;
  result = fillAttributes(sessionInfo, protocolInfo, createInfo.objectHandle, userName,
                          messageType, status);
  // A partly filled attribute object is released here and never reaches the caller.
  if (statusError(result)) {
    (void)krnlSendNotifier(createInfo.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
    return result;
  }
  *iCmsAttributes = createInfo.objectHandle;
  return QUIL_OK;
}

// Input and output are the same receive buffer, so the unsigned content is gone afterwards. A null
// attributesText or signText returns the bare status and leaves the session's error text alone,
// which scepBuildFailure relies on.
int32_t scepSignInPlace(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                        const char* messageType, int32_t status, int32_t length,
                        const char* attributesText, const char* signText) noexcept {
  int32_t iCmsAttributes = -1;
  int32_t result = createScepAttributes(sessionInfo, protocolInfo, &iCmsAttributes, messageType,
                                        status);
  if (statusError(result)) {
    if (attributesText == nullptr) return result;
    retExt(result, &sessionInfo->errorInfo, "%s", attributesText);
  }
  ErrorInfo envError;
  clearErrorString(&envError);
  // A length of 0 passes no data at all: the message then consists of signed attributes only, as
  // in a failure reply.
  result = envelopeSign(length > 0 ? sessionInfo->receiveBuffer : nullptr, length,
                        sessionInfo->receiveBuffer, sessionInfo->receiveBufSize, &length, 0,
                        sessionInfo->privateKey, iCmsAttributes, &envError);
  // Released before the result is looked at, so the success and error paths both free it.
  releaseScepHandle(&iCmsAttributes);
  if (statusError(result)) {
    if (signText == nullptr) return result;
    return retExtErrFn(result, &sessionInfo->errorInfo, &envError, "%s", signText);
  }
  sessionInfo->receiveBufEnd = length;
  return QUIL_OK;
}

// These attributes hold decimal text rather than integers, so the value is read as a string and
// converted.
int32_t getScepStatusValue(int32_t iCmsAttributes, int32_t attribute, int32_t* value) noexcept {
  if (attribute != QUIL_ATTR_CMS_SCEP_MESSAGETYPE && attribute != QUIL_ATTR_CMS_SCEP_PKISTATUS &&
      attribute != QUIL_ATTR_CMS_SCEP_FAILINFO) {
    return QUIL_ERROR_INTERNAL;
  }
  *value = 0;
  char text[SCEP_MAX_ID_SIZE + 8];
  MessageData msgData;
  setMessageData(&msgData, text, SCEP_MAX_ID_SIZE);
  const int32_t status = krnlSendMessage(iCmsAttributes, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, attribute);
  if (statusError(status)) return status;
  // Accepts 0 to 20: the text 19 gives 19, while 21 or a non-number is reported as bad data.
  if (statusError(strGetNumeric(text, msgData.length, value, 0, 20))) return QUIL_ERROR_BADDATA;
  return QUIL_OK;
}

}  // namespace qv
