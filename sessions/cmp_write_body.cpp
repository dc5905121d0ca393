// The CMP body writers, one per message kind and side, in two tables.
#include <cstring>

#include "certificates/certificates.h"
#include "core/services/object_stream.h"
#include "encodings/asn1.h"
#include "envelopes/env_helpers.h"
#include "sessions/cmp.h"
#include "sessions/cmp_internal.h"
#include "sessions/pki_status.h"

namespace qv {
namespace {

inline constexpr int32_t MAX_SEALED_CERT_SIZE = 8192;

using BodyWriteFunction = int32_t (*)(Stream* stream, SessionInfo* sessionInfo,
                                      CmpProtocolInfo* protocolInfo) noexcept;

[[nodiscard]] int32_t exportedSize(int32_t object, int32_t format, int32_t* size) noexcept {
  *size = 0;
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  const int32_t status = krnlSendMessage(object, internalMessage(MSG_CERT_EXPORT), &msgData, format);
  if (statusError(status)) return status;
  if (msgData.length < 2 || msgData.length > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  *size = msgData.length;
  return QUIL_OK;
}

// [operation] { SEQUENCE { CertReqMsg } } or [11] { SEQUENCE { RevDetails } }
[[nodiscard]] int32_t writeRequestBody(Stream* stream, SessionInfo* sessionInfo,
                                       CmpProtocolInfo* protocolInfo) noexcept {
  const int32_t format = protocolInfo->operation == CTAG_PB_RR ? QUIL_ICERTFORMAT_DATA
                                                               : QUIL_CERTFORMAT_CERTIFICATE;
  int32_t size = 0;
  int32_t status = exportedSize(sessionInfo->requestObject, format, &size);
  if (statusOK(status)) status = writeConstructed(stream, sizeofObject(size), protocolInfo->operation);
  if (statusOK(status)) status = writeSequence(stream, size);
  if (statusOK(status)) status = exportCertToStream(stream, sessionInfo->requestObject, format);
  return status;
}

//   CertStatus ::= SEQUENCE { certHash OCTET STRING, certReqId INTEGER,
//                             statusInfo PKIStatusInfo OPTIONAL }
[[nodiscard]] int32_t writeConfBody(Stream* stream, SessionInfo* sessionInfo,
                                    CmpProtocolInfo* protocolInfo) noexcept {
  uint8_t hash[CMP_MAX_ID_SIZE];
  int32_t hashLength = 0;
  int32_t status = getCertConfHash(sessionInfo->responseObject, hash, CMP_MAX_ID_SIZE, &hashLength);
  if (statusError(status)) return status;
  // A certificate we can't use is confirmed as a rejection.
  const int32_t statusInfoSize =
      protocolInfo->confRejected ? sizeofPkiStatusInfo(QUIL_ERROR_INVALID, 0x80000) : 0;
  if (statusError(statusInfoSize)) return statusInfoSize;
  const int32_t certStatusSize = sizeofObject(hashLength) + sizeofObject(1) + statusInfoSize;
  status = writeConstructed(stream, sizeofObject(sizeofObject(certStatusSize)), CTAG_PB_CERTCONF);
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(certStatusSize));
  if (statusOK(status)) status = writeSequence(stream, certStatusSize);
  if (statusOK(status)) status = writeOctetString(stream, hash, hashLength, TAG_DEFAULT);
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  if (statusOK(status) && protocolInfo->confRejected) {
    status = writePkiStatusInfo(stream, QUIL_ERROR_INVALID, 0x80000);
  }
  return status;
}

// genm [21] { SEQUENCE { InfoTypeAndValue { PKIBoot OID } } }
[[nodiscard]] int32_t writeGenMsgRequestBody(Stream* stream, SessionInfo* /*sessionInfo*/,
                                             CmpProtocolInfo* /*protocolInfo*/) noexcept {
  const int32_t itavSize = sizeofObject(sizeof(kOidPkiBoot));
  int32_t status = writeConstructed(stream, sizeofObject(itavSize), CTAG_PB_GENM);
  if (statusOK(status)) status = writeSequence(stream, itavSize);
  if (statusOK(status)) status = writeSequence(stream, sizeof(kOidPkiBoot));
  if (statusOK(status)) status = swrite(stream, kOidPkiBoot, sizeof(kOidPkiBoot));
  return status;
}

// error [23] { ErrorMsgContent { PKIStatusInfo } }
[[nodiscard]] int32_t writeErrorBody(Stream* stream, SessionInfo* /*sessionInfo*/,
                                     CmpProtocolInfo* protocolInfo) noexcept {
  const int32_t statusInfoSize = sizeofPkiStatusInfo(protocolInfo->status, protocolInfo->pkiFailInfo);
  if (statusInfoSize < 1 || statusInfoSize > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  int32_t status = writeConstructed(stream, sizeofObject(statusInfoSize), CTAG_PB_ERROR);
  if (statusOK(status)) status = writeSequence(stream, statusInfoSize);
  if (statusOK(status)) {
    status = writePkiStatusInfo(stream, protocolInfo->status, protocolInfo->pkiFailInfo);
  }
  return status;
}

// pkiConf [19] { NULL }
[[nodiscard]] int32_t writePKIConfBody(Stream* stream, SessionInfo* /*sessionInfo*/,
                                       CmpProtocolInfo* /*protocolInfo*/) noexcept {
  const int32_t status = writeConstructed(stream, sizeofObject(0), CTAG_PB_PKICONF);
  return statusOK(status) ? writeNull(stream, TAG_DEFAULT) : status;
}

// rp [12] { RevRepContent { SEQUENCE { granted } } }, or
// [tag] { CertRepMessage { SEQUENCE { CertResponse { 0, granted, <length more bytes> } } } }
[[nodiscard]] int32_t writeResponseBodyHeader(Stream* stream, int32_t reqType,
                                              int32_t length) noexcept {
  const int32_t respType = reqToResp(reqType);
  if (respType < 1 || respType > CTAG_PB_READ_ANY - 1) return QUIL_ERROR_INTERNAL;
  const int32_t grantedSize = sizeofPkiStatusInfo(0, 0);
  if (respType == CTAG_PB_RP) {
    int32_t status = writeConstructed(stream, sizeofObject(sizeofObject(grantedSize)), respType);
    if (statusOK(status)) status = writeSequence(stream, sizeofObject(grantedSize));
    if (statusOK(status)) status = writeSequence(stream, grantedSize);
    return statusOK(status) ? writePkiStatusInfo(stream, 0, 0) : status;
  }
  const int32_t certResponseSize = sizeofObject(1) + grantedSize + length;
  int32_t status = writeConstructed(
      stream, sizeofObject(sizeofObject(sizeofObject(certResponseSize))), respType);
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(sizeofObject(certResponseSize)));
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(certResponseSize));
  if (statusOK(status)) status = writeSequence(stream, certResponseSize);
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  return statusOK(status) ? writePkiStatusInfo(stream, 0, 0) : status;
}

// A key that couldn't sign its request proves itself by opening the certificate: CertifiedKeyPair
// SEQUENCE { [2] { the certificate enveloped for its own key } }.
[[nodiscard]] int32_t writeEncryptedResponseBody(Stream* stream, SessionInfo* sessionInfo,
                                                 int32_t operation) noexcept {
  uint8_t certData[MAX_SEALED_CERT_SIZE], sealed[MAX_SEALED_CERT_SIZE + 1024];
  MessageData msgData;
  setMessageData(&msgData, certData, MAX_SEALED_CERT_SIZE);
  int32_t status = krnlSendMessage(sessionInfo->responseObject, internalMessage(MSG_CERT_EXPORT),
                                   &msgData, QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status)) return status;
  int32_t sealedLength = 0;
  ErrorInfo envError;
  clearErrorString(&envError);
  status = envelopeWrap(certData, msgData.length, sealed, static_cast<int32_t>(sizeof(sealed)),
                        &sealedLength, QUIL_FORMAT_QUILVANE, 0, sessionInfo->responseObject,
                        nullptr, 0, &envError);
  if (statusError(status)) {
    return retExtErrFn(status, &sessionInfo->errorInfo, &envError,
                       "Couldn't wrap response data: ");
  }
  status = writeResponseBodyHeader(stream, operation, sizeofObject(sizeofObject(sealedLength)));
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(sealedLength));
  if (statusOK(status)) status = writeConstructed(stream, sealedLength, 2);
  if (statusOK(status)) status = swrite(stream, sealed, sealedLength);
  return status;
}

[[nodiscard]] int32_t writeResponseBody(Stream* stream, SessionInfo* sessionInfo,
                                        CmpProtocolInfo* protocolInfo) noexcept {
  if (protocolInfo->operation == CTAG_PB_RR) {
    return writeResponseBodyHeader(stream, protocolInfo->operation, 0);
  }
  if (protocolInfo->encryptionOnlyKey) return writeEncryptedResponseBody(stream, sessionInfo, protocolInfo->operation);
  int32_t certSize = 0;
  int32_t status = exportedSize(sessionInfo->responseObject, QUIL_CERTFORMAT_CERTIFICATE, &certSize);
  if (statusError(status)) return status;
  //   CertifiedKeyPair ::= SEQUENCE { certOrEncCert CertOrEncCert }, certificate [0]
  status = writeResponseBodyHeader(stream, protocolInfo->operation,
                                   sizeofObject(sizeofObject(certSize)));
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(certSize));
  if (statusOK(status)) status = writeConstructed(stream, certSize, 0);
  if (statusOK(status)) {
    status = exportCertToStream(stream, sessionInfo->responseObject, QUIL_CERTFORMAT_CERTIFICATE);
  }
  return status;
}

// genp [22] { SEQUENCE { the trust anchors with the CA's own certificate } }
[[nodiscard]] int32_t writeGenMsgResponseBody(Stream* stream, SessionInfo* sessionInfo,
                                              CmpProtocolInfo* /*protocolInfo*/) noexcept {
  int32_t collection = -1;
  int32_t status = krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE),
                                   &collection, QUIL_IATTR_TRUSTEDCERT);
  if (status == QUIL_ERROR_NOTFOUND) {
    CreateObjectInfo createInfo;
    setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTCHAIN);
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                             &createInfo, OBJTYPE_CERTIFICATE);
    collection = createInfo.objectHandle;
  }
  if (statusError(status)) return status;
  // The CA key's certificate goes in, not the key.
  int32_t ownCert = -1;
  status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_DEPENDENT), &ownCert,
                           OBJTYPE_CERTIFICATE);
  if (statusOK(status)) {
    status = krnlSendMessage(collection, internalMessage(MSG_SET_ATTRIBUTE), &ownCert,
                             QUIL_IATTR_CHAIN_ADDCERT);
  }
  if (status == QUIL_ERROR_DUPLICATE) status = QUIL_OK;
  int32_t size = 0;
  if (statusOK(status)) status = exportedSize(collection, QUIL_CERTFORMAT_CERTCHAIN, &size);
  if (statusOK(status)) status = writeConstructed(stream, sizeofObject(size), CTAG_PB_GENP);
  if (statusOK(status)) status = writeSequence(stream, size);
  if (statusOK(status)) status = exportCertToStream(stream, collection, QUIL_CERTFORMAT_CERTCHAIN);
  releaseCmpHandle(&collection);
  return status;
}

// Rows by message kind 1..5; a side without a writer for a kind has none.
constexpr BodyWriteFunction kMessageWriteClientTable[] = {
    nullptr, writeRequestBody, writeConfBody, nullptr, writeGenMsgRequestBody, writeErrorBody};
constexpr BodyWriteFunction kMessageWriteServerTable[] = {
    nullptr, writeResponseBody, nullptr, writePKIConfBody, writeGenMsgResponseBody, writeErrorBody};
static_assert(sizeof(kMessageWriteClientTable) / sizeof(kMessageWriteClientTable[0]) == CMPBODY_ERROR + 1);
static_assert(sizeof(kMessageWriteServerTable) / sizeof(kMessageWriteServerTable[0]) == CMPBODY_ERROR + 1);

[[nodiscard]] BodyWriteFunction getMessageWriteFunction(int32_t messageKind, bool isServer) noexcept {
  if (messageKind < CMPBODY_NORMAL || messageKind > CMPBODY_ERROR) return nullptr;
  return isServer ? kMessageWriteServerTable[messageKind] : kMessageWriteClientTable[messageKind];
}

}  // namespace

int32_t writeCmpBody(Stream* stream, SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                     int32_t messageKind) noexcept {
  const BodyWriteFunction function =
      getMessageWriteFunction(messageKind, isServerSession(sessionInfo));
  if (function == nullptr) return QUIL_ERROR_INTERNAL;
  return function(stream, sessionInfo, protocolInfo);
}

}  // namespace qv
