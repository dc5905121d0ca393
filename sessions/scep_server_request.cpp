// The enrolment server's PKI operation up to the opened request: the message's form, its
// signature and signed attributes, the PKI user its transaction ID names, and the enveloped
// PKCS #10 request inside it. Failures before the transaction ID is known get a bare HTTP
// error, later ones a signed failure CertRep.
#include <cstring>

#include "core/services/services.h"
#include "encodings/asn1.h"
#include "encodings/encodings.h"
#include "envelopes/env_helpers.h"
#include "sessions/scep_server_internal.h"

namespace qv {
namespace {

// Opens an enrolment request layer by layer within one receive buffer: openSignedData replaces the
// message with its signed content and updates receiveBufEnd, then openRequest decrypts that
// content in place and turns it into a certificate request object. Control moves from
// openSignedData to processKnownClient once readIdentity has accepted the transaction ID, and that
// boundary decides which kind of answer a failure gets. Order matters, because findPkiUser decodes
// the stored transaction ID and leaves the password that openRequest may need. The signer
// certificate, nonce and PKI user collect in ScepProtocolInfo for scepServerIssue and
// scepBuildFailure.
inline constexpr int32_t MIN_MESSAGE_SIZE = 4;
inline constexpr int32_t MAX_MESSAGE_SIZE = 0xFFFFFFE;
inline constexpr int32_t USERID_SIZE = 16;
inline constexpr int32_t PASSWORD_TEXT_MAX = 32;

// ContentInfo SEQUENCE, OID, [0], SignedData SEQUENCE, version INTEGER.
[[nodiscard]] bool isSignedDataHeader(const uint8_t* data, int32_t length) noexcept {
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t innerLength = 0;
  // Later steps run while status is still OK, so the first mismatch decides the result and the
  // stream is disconnected on both outcomes.
  int32_t status = readSequenceExt(&stream, &innerLength, LENGTH_NONZERO_INDEF_ALLOWED);
  // The tag is peeked at first because readUniversal then steps over the element without looking
  // at its value. The OID is therefore checked for its presence here, not for which content type
  // it names.
  if (statusOK(status) && peekTag(&stream) != BER_OBJECT_IDENTIFIER) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) status = readUniversal(&stream);
  if (statusOK(status)) {
    status = readConstructedExt(&stream, &innerLength, 0, LENGTH_NONZERO_INDEF_ALLOWED);
  }
  if (statusOK(status))
    status = readSequenceExt(&stream, &innerLength, LENGTH_NONZERO_INDEF_ALLOWED);
  if (statusOK(status) && peekTag(&stream) != BER_INTEGER) status = QUIL_ERROR_BADDATA;
  (void)sMemDisconnect(&stream);
  return statusOK(status);
}

[[nodiscard]] int32_t checkMessageForm(SessionInfo* sessionInfo) noexcept {
  const int32_t length = sessionInfo->receiveBufEnd;
  if (length < MIN_MESSAGE_SIZE || length > MAX_MESSAGE_SIZE) {
    retExt(QUIL_ERROR_UNDERFLOW, &sessionInfo->errorInfo, "Invalid PKI message length %d", length);
  }
  // The buffer may hold more bytes than the message. If 1200 bytes arrived and the outer object
  // encodes to 1190, receiveBufEnd becomes 1190 and the later steps don't see the last 10.
  int32_t objectLength = 0;
  if (statusError(checkObjectEncodingLength(sessionInfo->receiveBuffer, length, &objectLength))) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid PKI message encoding");
  }
  sessionInfo->receiveBufEnd = objectLength;
  if (!isSignedDataHeader(sessionInfo->receiveBuffer, objectLength)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid SCEP request header");
  }
  return QUIL_OK;
}

// A session attribute replaced by a value in PKI-user text form.
[[nodiscard]] int32_t setPkiUserText(SessionInfo* sessionInfo, int32_t attribute, const void* text,
                                     int32_t length) noexcept {
  // An existing value is deleted before the new one is added, so the username and password of this
  // request take the place of whatever the session held. If the add fails after the delete, the
  // attribute is left absent.
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, attribute);
  if (item != nullptr) {
    const int32_t status = deleteSessionInfo(sessionInfo, const_cast<SessionAttributeItem*>(item));
    if (statusError(status)) return status;
  }
  return addSessionInfoEx(sessionInfo, attribute, text, length, ATTR_FLAG_ENCODEDVALUE);
}

// The signer may check signatures and, for keys that can, receive the encrypted answer.
[[nodiscard]] bool signerCertUsable(int32_t iSigningCert) noexcept {
  if (statusError(krnlSendMessage(iSigningCert, internalMessage(MSG_CHECK), nullptr,
                                  MSG_CHECK_PKC_SIGCHECK))) {
    return false;
  }
  int32_t algorithm = 0;
  if (statusError(krnlSendMessage(iSigningCert, internalMessage(MSG_GET_ATTRIBUTE), &algorithm,
                                  QUIL_ATTR_CTX_ALGO))) {
    return false;
  }
  // RSA and Elgamal keys must also pass the encryption check, since the answer may be encrypted to
  // them. A signer with another algorithm, such as ECDSA, is accepted on the signature check
  // alone.
  if (algorithm != QUIL_ALGO_RSA && algorithm != QUIL_ALGO_ELGAMAL) return true;
  return statusOK(
      krnlSendMessage(iSigningCert, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_PKC_ENCRYPT));
}

// The nonce and the transaction ID, which must be a PKI user's ID in text form.
[[nodiscard]] int32_t readIdentity(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                   int32_t iCmsAttributes) noexcept {
  // The handle is tested first, and short-circuit evaluation then keeps a message from being sent
  // to object -1. A failed read of either value ends the chain with the same error.
  if (iCmsAttributes == -1 ||
      statusError(scepGetString(iCmsAttributes, QUIL_ATTR_CMS_SCEP_SENDERNONCE, protocolInfo->nonce,
                                SCEP_MAX_ID_SIZE, &protocolInfo->nonceSize)) ||
      statusError(scepGetString(iCmsAttributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID,
                                protocolInfo->transID, SCEP_MAX_ID_SIZE,
                                &protocolInfo->transIDsize))) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Request is missing a nonce/transaction ID");
  }
  const auto* transID = reinterpret_cast<const char*>(protocolInfo->transID);
  uint8_t userID[USERID_SIZE];
  int32_t userIDlength = 0;
  // The length is compared before the text is parsed. The decoded userID is dropped here: decoding
  // serves as the last validity test, and findPkiUser decodes the same text again when it needs
  // the binary form.
  if (protocolInfo->transIDsize != PKIUSER_TEXT_LENGTH_3 ||
      isPKIUserValue(transID, protocolInfo->transIDsize) != TRUE_WORD ||
      statusError(decodePKIUserValue(userID, USERID_SIZE, &userIDlength, transID,
                                     protocolInfo->transIDsize))) {
    char text[SCEP_MAX_ID_SIZE + 8];
    memcpy(text, protocolInfo->transID, static_cast<size_t>(protocolInfo->transIDsize));
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Request has an invalid transaction ID '%s'",
           sanitiseString(text, SCEP_MAX_ID_SIZE + 8, protocolInfo->transIDsize));
  }
  // The text form is stored, not the decoded bytes, because setPkiUserText marks the attribute as
  // an encoded value.
  return setPkiUserText(sessionInfo, QUIL_ATTR_SESS_USERNAME, transID, protocolInfo->transIDsize);
}

// Steps up to the transaction ID: a failure here is answered with an HTTP error.
[[nodiscard]] int32_t openSignedData(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                     int32_t* iCmsAttributes) noexcept {
  ErrorInfo envError;
  clearErrorString(&envError);
  int32_t length = 0, sigResult = QUIL_OK;
  // Input and output are the same buffer, so on success the signed content overwrites the message.
  // Processing errors come back in status and the outcome of the signature check in sigResult, and
  // both have to be tested before the content is used.
  const int32_t status = envelopeSigCheck(sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd,
                                          sessionInfo->receiveBuffer, sessionInfo->receiveBufSize,
                                          &length, QUIL_UNUSED, &sigResult,
                                          &protocolInfo->iScepCert, iCmsAttributes, &envError);
  if (statusError(status)) {
    return retExtErrFn(status, &sessionInfo->errorInfo, &envError,
                       "Invalid CMS signed data in client request: ");
  }
  // From here receiveBufEnd counts the signed content, which is the enveloped data that
  // openRequest passes to envelopeUnwrap.
  sessionInfo->receiveBufEnd = length;
  if (statusError(sigResult)) {
    retExt(sigResult, &sessionInfo->errorInfo, "Bad signature on client request data");
  }
  // The certificate is checked before the identity is read, so an unusable signer key is reported
  // as an HTTP error: a CertRep might have to be encrypted to that key.
  if (protocolInfo->iScepCert == -1 || !signerCertUsable(protocolInfo->iScepCert)) {
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Ephemeral SCEP client certificate isn't valid for signing/encryption");
  }
  return readIdentity(sessionInfo, protocolInfo, *iCmsAttributes);
}

[[nodiscard]] int32_t readMessageType(SessionInfo* sessionInfo, int32_t iCmsAttributes) noexcept {
  int32_t messageType = 0;
  if (statusError(
          getScepStatusValue(iCmsAttributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE, &messageType))) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid SCEP message type");
  }
  if (messageType != SCEP_MSGTYPE_PKCSREQ && messageType != SCEP_MSGTYPE_RENEWAL) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Incorrect SCEP message type %d",
           messageType);
  }
  // The scepInfo result needs no null test because scepServerProcess refuses a session without
  // that record before it gets this far. Types other than the two accepted above have already
  // returned, so what isn't PKCSREQ must be a renewal.
  scepInfo(sessionInfo)->requestType =
      messageType == SCEP_MSGTYPE_PKCSREQ ? SCEP_REQUEST_INITIAL : SCEP_REQUEST_RENEWAL;
  return QUIL_OK;
}

// The PKI user the transaction ID names, whose issue password becomes the session's.
[[nodiscard]] int32_t findPkiUser(SessionInfo* sessionInfo,
                                  ScepProtocolInfo* protocolInfo) noexcept {
  uint8_t userID[USERID_SIZE];
  int32_t userIDlength = 0;
  int32_t status = decodePKIUserValue(userID, USERID_SIZE, &userIDlength,
                                      reinterpret_cast<const char*>(protocolInfo->transID),
                                      protocolInfo->transIDsize);
  // readIdentity has already decoded this text once, so a failure now means inconsistent internal
  // state and not bad client input.
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  // The lookup goes by the decoded binary ID and asks for a PKI user item. The object handle
  // starts at -1 and is filled in by the keyset.
  KeyMgmtInfo getInfo{-1, QUIL_IKEYID_KEYID, userID, userIDlength, nullptr, 0, 0};
  status = krnlSendMessage(sessionInfo->certKeyset, internalMessage(MSG_KEY_GET_KEY), &getInfo,
                           KEYMGMT_ITEM_PKIUSER);
  if (statusError(status)) {
    char text[SCEP_MAX_ID_SIZE + 8];
    memcpy(text, protocolInfo->transID, static_cast<size_t>(protocolInfo->transIDsize));
    return retExtObjFn(status, &sessionInfo->errorInfo, sessionInfo->certKeyset,
                       "Couldn't find PKI user information for %s",
                       sanitiseString(text, SCEP_MAX_ID_SIZE + 1, protocolInfo->transIDsize));
  }
  // The handle goes into protocolInfo before the password is fetched, so it's recorded there even
  // if the password steps fail.
  protocolInfo->iPkiUser = getInfo.objectHandle;
  char password[PASSWORD_TEXT_MAX];
  int32_t passwordLength = 0;
  status = scepGetString(protocolInfo->iPkiUser, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD, password,
                         PASSWORD_TEXT_MAX, &passwordLength);
  if (statusOK(status)) {
    status = setPkiUserText(sessionInfo, QUIL_ATTR_SESS_PASSWORD, password, passwordLength);
  }
  // The local password copy is wiped before status is looked at, so the failure path clears it
  // too.
  scepWipe(password, PASSWORD_TEXT_MAX);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't copy PKI user password from PKI user object into session object");
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t openRequest(SessionInfo* sessionInfo) noexcept {
  // The server key decides how the envelope is opened. A key that can decrypt is used directly,
  // while with a signing-only key, such as an ECDSA one, the PKI user's password is used, which is
  // why findPkiUser has to run first.
  const bool canDecrypt = statusOK(krnlSendMessage(
      sessionInfo->privateKey, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_PKC_DECRYPT));
  const SessionAttributeItem* password = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  if (!canDecrypt && password == nullptr) return QUIL_ERROR_INTERNAL;
  ErrorInfo envError;
  clearErrorString(&envError);
  int32_t length = 0;
  // The two alternatives exclude each other: the private key goes with a null password of length
  // 0, or QUIL_UNUSED goes with the password. Decryption overwrites the buffer in place, so the
  // enveloped form is gone afterwards.
  int32_t status = envelopeUnwrap(
      sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd, sessionInfo->receiveBuffer,
      sessionInfo->receiveBufSize, &length, canDecrypt ? sessionInfo->privateKey : QUIL_UNUSED,
      canDecrypt ? nullptr : password->value, canDecrypt ? 0 : password->valueLength, &envError);
  if (statusError(status)) {
    registerCryptoFailure();
    return retExtErrFn(status, &sessionInfo->errorInfo, &envError,
                       "Couldn't decrypt CMS enveloped data in client request: ");
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_PKCS10_REQUEST);
  // The request is imported straight from the receive buffer, using the length that unwrapping
  // returned; receiveBufEnd still holds the enveloped length.
  createInfo.strArg1 = sessionInfo->receiveBuffer;
  createInfo.strArgLen1 = length;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid PKCS #10 request in client request");
  }
  // An earlier request object is released only after the new one has been created, so a failed
  // import leaves the session's current object in place.
  releaseScepHandle(&sessionInfo->requestObject);
  sessionInfo->requestObject = createInfo.objectHandle;
  return QUIL_OK;
}

// Steps once the transaction ID is known: a failure here is answered with a failure CertRep.
[[nodiscard]] int32_t processKnownClient(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                         int32_t iCmsAttributes) noexcept {
  // The chain stops at the first failing step, so scepServerIssue runs only with a known request
  // type, a PKI user and an opened request object.
  int32_t status = readMessageType(sessionInfo, iCmsAttributes);
  if (statusOK(status)) status = findPkiUser(sessionInfo, protocolInfo);
  if (statusOK(status)) status = openRequest(sessionInfo);
  if (statusOK(status)) status = scepServerIssue(sessionInfo, protocolInfo);
  return status;
}

}  // namespace

int32_t scepGetString(int32_t object, int32_t attribute, void* buffer, int32_t bufferMaxLength,
                      int32_t* length) noexcept {
  // The length is set on both outcomes, to 0 on failure, so callers don't see a stale size.
  MessageData msgData;
  setMessageData(&msgData, buffer, bufferMaxLength);
  const int32_t status =
      krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  *length = statusOK(status) ? msgData.length : 0;
  return status;
}

int32_t scepServerProcess(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                          ScepServerAnswer* answer) noexcept {
  if (scepInfo(sessionInfo) == nullptr || sessionInfo->receiveBuffer == nullptr ||
      sessionInfo->certKeyset == -1 || sessionInfo->privateKey == -1) {
    return QUIL_ERROR_INTERNAL;
  }
  // The answer starts as an HTTP error, so the early returns below need no further setup. It
  // changes to a CertRep only when one has been built.
  answer->kind = SCEP_ANSWER_HTTPERROR;
  answer->status = QUIL_ERROR_BADDATA;
  int32_t status = checkMessageForm(sessionInfo);
  if (statusError(status)) return status;
  initSCEPprotocolInfo(protocolInfo);
  int32_t iCmsAttributes = -1;
  status = openSignedData(sessionInfo, protocolInfo, &iCmsAttributes);
  if (statusError(status)) {
    releaseScepHandle(&iCmsAttributes);
    answer->status = status;
    return status;
  }
  status = processKnownClient(sessionInfo, protocolInfo, iCmsAttributes);
  // The signed attributes are last needed by readMessageType, so they're released here before the
  // outcome is tested.
  releaseScepHandle(&iCmsAttributes);
  if (statusOK(status)) {
    answer->kind = SCEP_ANSWER_CERTREP;
    return QUIL_OK;
  }
  answer->status = status;
  // If the failure CertRep can't be built, kind stays at the HTTP error set at the start. The
  // caller gets the original failure in either case, not the result of the build.
  if (statusOK(scepBuildFailure(sessionInfo, protocolInfo, status))) {
    answer->kind = SCEP_ANSWER_CERTREP;
  }
  return status;
}

}  // namespace qv
