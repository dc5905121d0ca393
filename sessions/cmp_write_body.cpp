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

using BodyWriteFunction = int32_t (*)(Stream* stream, SessionInfo* sessionInfo,
                                      CmpProtocolInfo* protocolInfo) noexcept;

// Learns the encoded length by exporting into a null buffer, so that the writers can put definite
// lengths into the outer headers before any content exists. The size stays 0 on failure, and a
// length below 2 or above MAX_INTLENGTH_SHORT is refused, which keeps the header sums built on it
// in range.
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
  // A revocation request is exported in a different format from a certificate request. The same
  // format must serve both the size query and the export below, because the headers have already
  // announced that size.
  const int32_t format = protocolInfo->operation == CTAG_PB_RR ? QUIL_ICERTFORMAT_DATA
                                                               : QUIL_CERTFORMAT_CERTIFICATE;
  int32_t size = 0;
  int32_t status = exportedSize(sessionInfo->requestObject, format, &size);
  // Lengths are worked out from the inside: for a 200-byte object the SEQUENCE header takes 3
  // bytes, so the outer tag announces 203 and the SEQUENCE 200.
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
  // The hash is fetched before anything is written, since its length feeds every header in front
  // of it.
  int32_t status = getCertConfHash(sessionInfo->responseObject, hash, CMP_MAX_ID_SIZE, &hashLength);
  if (statusError(status)) return status;
  // A certificate we can't use is confirmed as a rejection.
  const int32_t statusInfoSize =
      protocolInfo->confRejected ? sizeofPkiStatusInfo(QUIL_ERROR_INVALID, 0x80000) : 0;
  // A negative value here is an error code and must not reach the sums below. The 0 of an accepted
  // certificate passes and adds nothing.
  if (statusError(statusInfoSize)) return statusInfoSize;
  // The middle term is the one-byte certReqId. With a 20-byte hash and no status info this gives
  // 22 + 3 = 25, so the headers below announce 29, 27 and 25.
  const int32_t certStatusSize = sizeofObject(hashLength) + sizeofObject(1) + statusInfoSize;
  status = writeConstructed(stream, sizeofObject(sizeofObject(certStatusSize)), CTAG_PB_CERTCONF);
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(certStatusSize));
  if (statusOK(status)) status = writeSequence(stream, certStatusSize);
  if (statusOK(status)) status = writeOctetString(stream, hash, hashLength, TAG_DEFAULT);
  // The certReqId is the constant 0, which matches the id that writeResponseBodyHeader puts into
  // its CertResponse.
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  // This must test the same flag and pass the same arguments as the size calculation above, or the
  // announced lengths would no longer match the bytes written.
  if (statusOK(status) && protocolInfo->confRejected) {
    status = writePkiStatusInfo(stream, QUIL_ERROR_INVALID, 0x80000);
  }
  return status;
}

// genm [21] { SEQUENCE { InfoTypeAndValue { PKIBoot OID } } }
[[nodiscard]] int32_t writeGenMsgRequestBody(Stream* stream, SessionInfo* /*sessionInfo*/,
                                             CmpProtocolInfo* /*protocolInfo*/) noexcept {
  // The OID constant is written raw below, so its array size already covers its own tag and length
  // bytes. For n bytes, with n small, the headers announce n + 4, n + 2 and n.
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
  // The lower bound also catches a negative error code from the size calculation, before it can be
  // used as a length.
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
  // A NULL is a tag and a zero length byte, so sizeofObject(0) gives the 2 bytes that the outer
  // tag announces.
  const int32_t status = writeConstructed(stream, sizeofObject(0), CTAG_PB_PKICONF);
  return statusOK(status) ? writeNull(stream, TAG_DEFAULT) : status;
}

// rp [12] { RevRepContent { SEQUENCE { granted } } }, or
// [tag] { CertRepMessage { SEQUENCE { CertResponse { 0, granted, <length more bytes> } } } }
[[nodiscard]] int32_t writeResponseBodyHeader(Stream* stream, int32_t reqType,
                                              int32_t length) noexcept {
  // The caller passes the request's tag. It is mapped to the matching response tag, and a result
  // out of range is refused before any byte goes out.
  const int32_t respType = reqToResp(reqType);
  if (respType < 1 || respType > CTAG_PB_READ_ANY - 1) return QUIL_ERROR_INTERNAL;
  const int32_t grantedSize = sizeofPkiStatusInfo(0, 0);
  // A revocation response carries only the status: it has no request id and no certificate, so the
  // length argument plays no part here.
  if (respType == CTAG_PB_RP) {
    int32_t status = writeConstructed(stream, sizeofObject(sizeofObject(grantedSize)), respType);
    if (statusOK(status)) status = writeSequence(stream, sizeofObject(grantedSize));
    if (statusOK(status)) status = writeSequence(stream, grantedSize);
    return statusOK(status) ? writePkiStatusInfo(stream, 0, 0) : status;
  }
  // The length counts bytes that the caller writes after this call. They are included in all the
  // enclosing headers now, so the caller must follow with exactly that many.
  const int32_t certResponseSize = sizeofObject(1) + grantedSize + length;
  // Each level wraps the one below it. With a certResponseSize of 100 the four headers announce
  // 106, 104, 102 and 100.
  int32_t status = writeConstructed(
      stream, sizeofObject(sizeofObject(sizeofObject(certResponseSize))), respType);
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(sizeofObject(certResponseSize)));
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(certResponseSize));
  if (statusOK(status)) status = writeSequence(stream, certResponseSize);
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  return statusOK(status) ? writePkiStatusInfo(stream, 0, 0) : status;
}

// The response header and CertifiedKeyPair SEQUENCE { [2] { enveloped certificate } } in front
// of wrappedLength bytes.
[[nodiscard]] int32_t writeEncryptedCertHeader(Stream* stream, int32_t reqType,
                                               int32_t wrappedLength) noexcept {
  // For 1000 wrapped bytes the [2] element takes 1004 and the SEQUENCE around it 1008, which is
  // the length handed to the response header. The wrapped bytes themselves are left to the caller.
  int32_t status = writeResponseBodyHeader(stream, reqType, sizeofObject(sizeofObject(wrappedLength)));
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(wrappedLength));
  if (statusOK(status)) status = writeConstructed(stream, wrappedLength, 2);
  return status;
}

// A certificate for a key that couldn't prove possession by signing goes out sealed for that
// key, so only its holder gets it. It is exported and wrapped past room for the headers, which
// then go in front of it.
[[nodiscard]] int32_t writeEncryptedResponseBody(Stream* stream, SessionInfo* sessionInfo,
                                                 CmpProtocolInfo* protocolInfo) noexcept {
  // The header length depends on the wrapped length, which is known only after wrapping, so a
  // fixed gap is kept in front. With these values 1124 free bytes are just enough and 1123 are
  // refused.
  constexpr int32_t HEADER_ROOM = 100, MIN_WRAP_ROOM = 1024;
  // Writing the header moves the stream, so the starting position is kept for the final seek.
  const int32_t start = stell(stream);
  void* freeSpace = nullptr;
  int32_t freeLength = 0;
  int32_t status = sMemGetDataBlockRemaining(stream, &freeSpace, &freeLength);
  if (statusError(status) || freeLength - HEADER_ROOM < MIN_WRAP_ROOM) return QUIL_ERROR_INTERNAL;
  uint8_t* const output = static_cast<uint8_t*>(freeSpace);
  uint8_t* const wrapArea = output + HEADER_ROOM;
  const int32_t wrapRoom = freeLength - HEADER_ROOM;
  MessageData msgData;
  setMessageData(&msgData, wrapArea, wrapRoom);
  // The plain encoding goes straight into the wrap area, which serves as both the source and the
  // target of the envelope call below.
  status = krnlSendMessage(sessionInfo->responseObject, internalMessage(MSG_CERT_EXPORT), &msgData,
                           QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status)) return status;
  int32_t wrappedLength = 0;
  ErrorInfo envelopeError;
  // Wrapping is done in place: the input is the exported length, while the output may grow up to
  // wrapRoom. The response certificate is passed as the recipient.
  status = envelopeWrap(wrapArea, msgData.length, wrapArea, wrapRoom, &wrappedLength,
                        QUIL_FORMAT_QUILVANE, 0, sessionInfo->responseObject, nullptr, 0,
                        &envelopeError);
  if (statusError(status)) {
    // The envelope's own error details are passed on to the session's error information behind
    // this prefix.
    return retExtErrFn(status, &sessionInfo->errorInfo, &envelopeError,
                       "Couldn't wrap response data: ");
  }
  Stream sizing;
  // A null stream counts bytes without storing them. Running the real header writer on it gives
  // the exact header length, with no second calculation to keep in step.
  sMemNullOpen(&sizing);
  status = writeEncryptedCertHeader(&sizing, protocolInfo->operation, wrappedLength);
  const int32_t headerLength = stell(&sizing);
  (void)sMemClose(&sizing);
  // The status of the sizing run is checked only here, after its stream has been closed. A header
  // longer than the gap would run into the wrapped data, so it is refused.
  if (statusError(status) || headerLength < 1 || headerLength > HEADER_ROOM) {
    return QUIL_ERROR_INTERNAL;
  }
  // Closes the unused part of the gap: with a 30-byte header the data moves from offset 100 to
  // offset 30. The two ranges can overlap, hence memmove.
  memmove(output + headerLength, wrapArea, static_cast<size_t>(wrappedLength));
  status = writeEncryptedCertHeader(stream, protocolInfo->operation, wrappedLength);
  // The wrapped bytes were placed in the buffer behind the stream's back, so its position has to
  // be moved past them or the next write would overwrite them.
  return statusOK(status) ? sseek(stream, start + headerLength + wrappedLength) : status;
}

// Picks one of three forms: a bare status for a revocation, a sealed certificate for a key that
// can only encrypt, or a certificate in the clear.
[[nodiscard]] int32_t writeResponseBody(Stream* stream, SessionInfo* sessionInfo,
                                        CmpProtocolInfo* protocolInfo) noexcept {
  if (protocolInfo->operation == CTAG_PB_RR) {
    // For a revocation the header is already the whole body, so no bytes follow it.
    return writeResponseBodyHeader(stream, protocolInfo->operation, 0);
  }
  if (protocolInfo->encryptionOnlyKey) {
    return writeEncryptedResponseBody(stream, sessionInfo, protocolInfo);
  }
  int32_t certSize = 0;
  int32_t status = exportedSize(sessionInfo->responseObject, QUIL_CERTFORMAT_CERTIFICATE, &certSize);
  if (statusError(status)) return status;
  //   CertifiedKeyPair ::= SEQUENCE { certOrEncCert CertOrEncCert }, certificate [0]
  status = writeResponseBodyHeader(stream, protocolInfo->operation,
                                   sizeofObject(sizeofObject(certSize)));
  // A 500-byte certificate makes this SEQUENCE announce 504 and the [0] inside it 500. Together
  // with the SEQUENCE header that is the 508 bytes promised to the response header.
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
  // Having no trust anchors is not a failure: an empty chain is created instead, and the reply
  // then holds just the CA's own certificate.
  if (status == QUIL_ERROR_NOTFOUND) {
    CreateObjectInfo createInfo;
    setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTCHAIN);
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                             &createInfo, OBJTYPE_CERTIFICATE);
    collection = createInfo.objectHandle;
  }
  if (statusError(status)) return status;
  // The chain takes certificates, not the key they are attached to.
  int32_t ownCert = -1;
  status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_DEPENDENT), &ownCert,
                           OBJTYPE_CERTIFICATE);
  if (statusOK(status)) {
    status = krnlSendMessage(collection, internalMessage(MSG_SET_ATTRIBUTE), &ownCert,
                             QUIL_IATTR_CHAIN_ADDCERT);
  }
  // The CA's certificate may already be among the trust anchors, in which case the collection is
  // complete as it stands.
  if (status == QUIL_ERROR_DUPLICATE) status = QUIL_OK;
  int32_t size = 0;
  // The size is taken only after the certificate has been added, so that it describes the chain
  // that is exported below.
  if (statusOK(status)) status = exportedSize(collection, QUIL_CERTFORMAT_CERTCHAIN, &size);
  if (statusOK(status)) status = writeConstructed(stream, sizeofObject(size), CTAG_PB_GENP);
  if (statusOK(status)) status = writeSequence(stream, size);
  if (statusOK(status)) status = exportCertToStream(stream, collection, QUIL_CERTFORMAT_CERTCHAIN);
  // Reached on success and on failure alike once a collection has been obtained, so the steps
  // above pass their status along instead of returning early.
  releaseCmpHandle(&collection);
  return status;
}

// Rows by message kind 1..5; a side without a writer for a kind has none.
constexpr BodyWriteFunction kMessageWriteClientTable[] = {
    nullptr, writeRequestBody, writeConfBody, nullptr, writeGenMsgRequestBody, writeErrorBody};
// Kind 2 has a writer only on the client side and kind 3 only on the server side, while kinds 1, 4
// and 5 have one on both.
constexpr BodyWriteFunction kMessageWriteServerTable[] = {
    nullptr, writeResponseBody, nullptr, writePKIConfBody, writeGenMsgResponseBody, writeErrorBody};
// Ties the table lengths to the last message kind, so that a kind within the range checked below
// can't index past the end.
static_assert(sizeof(kMessageWriteClientTable) / sizeof(kMessageWriteClientTable[0]) == CMPBODY_ERROR + 1);
static_assert(sizeof(kMessageWriteServerTable) / sizeof(kMessageWriteServerTable[0]) == CMPBODY_ERROR + 1);

// A null result covers two cases, a kind out of range and a kind that this side doesn't send. The
// range test must come before the table is indexed.
[[nodiscard]] BodyWriteFunction getMessageWriteFunction(int32_t messageKind, bool isServer) noexcept {
  if (messageKind < CMPBODY_NORMAL || messageKind > CMPBODY_ERROR) return nullptr;
  return isServer ? kMessageWriteServerTable[messageKind] : kMessageWriteClientTable[messageKind];
}

}  // namespace

// Chooses the writer by message kind and by the session's side. Without one it fails before
// anything has been written to the stream.
int32_t writeCmpBody(Stream* stream, SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                     int32_t messageKind) noexcept {
  const BodyWriteFunction function =
      getMessageWriteFunction(messageKind, isServerSession(sessionInfo));
  if (function == nullptr) return QUIL_ERROR_INTERNAL;
  return function(stream, sessionInfo, protocolInfo);
}

}  // namespace qv
