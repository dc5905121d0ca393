// The CMP server: each activation answers one client transaction against the CA store - the
// client authenticated by its PKI user, the request added to the store, the certificate issued
// or revoked, and the issue completed, dropped or reversed by what the client confirms.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "encodings/asn1.h"
#include "sessions/cmp.h"
#include "streams/http.h"

namespace qv {
namespace {

// This is the smallest datagram, in bytes, that readPkiDatagram is asked to accept, for the
// request as well as for the confirmation.
inline constexpr int32_t MIN_PKIMESSAGE_SIZE = 64;

// Maps the body tag of a request to the request type the caller sees. A PKCS #10 request is
// reported as an ordinary CR, and an operation with no row here is refused by serveTransaction.
constexpr MapTable kReqClibReqMap[] = {{CTAG_PB_IR, CMP_REQUEST_IR},   {CTAG_PB_CR, CMP_REQUEST_CR},
                                       {CTAG_PB_P10CR, CMP_REQUEST_CR}, {CTAG_PB_KUR, CMP_REQUEST_KUR},
                                       {CTAG_PB_RR, CMP_REQUEST_RR},   {CTAG_PB_GENM, CMP_REQUEST_PKIBOOT},
                                       {MAPTABLE_END, MAPTABLE_END}};

// Encodes the message and sends it only if the encoding succeeded. The caller gets one status and
// can't tell which of the two steps failed.
[[nodiscard]] int32_t sendMessage(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                  int32_t messageKind) noexcept {
  const int32_t status = writePkiMessage(sessionInfo, protocolInfo, messageKind);
  return statusOK(status) ? writePkiDatagram(sessionInfo, CMP_CONTENT_TYPE, CMP_CONTENT_TYPE_LEN)
                          : status;
}

// Every failure once a client header is known is answered with a signed error message; before
// that, or when even that can't be written, with a bare HTTP error.
void sendErrorResponse(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                       int32_t status) noexcept {
  if (statusOK(status)) return;
  // The answer is signed with the server's own key, so it can be written even if no MAC key was
  // ever agreed with the client.
  protocolInfo->useMACsend = false;
  protocolInfo->authContext = sessionInfo->privateKey;
  protocolInfo->status = status;
  (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_LASTMESSAGE, TRUE_WORD);
  // Our own error text stays for the caller; writing the answer mustn't replace it.
  ErrorInfo saved;
  copyErrorInfo(&saved, &sessionInfo->errorInfo);
  // If no header was read, the && skips the CMP message altogether. If one was read but the
  // message can't be written or sent, control falls through to the HTTP error.
  if (protocolInfo->headerRead && statusOK(sendMessage(sessionInfo, protocolInfo, CMPBODY_ERROR))) {
    copyErrorInfo(&sessionInfo->errorInfo, &saved);
    return;
  }
  HttpDataInfo httpDataInfo;
  if (statusOK(initHttpInfo(&httpDataInfo, nullptr, 0, 0, nullptr, nullptr))) {
    httpDataInfo.reqStatus = status;
    (void)swrite(&sessionInfo->stream, &httpDataInfo, static_cast<int32_t>(sizeof(httpDataInfo)));
  }
  // The text is put back on this path too, because the attempts above may have written their own
  // errors into the session.
  copyErrorInfo(&sessionInfo->errorInfo, &saved);
}

// Used where a failure hasn't yet been answered. The random wait blurs how long the failed check
// took, and the original status is handed back so that the caller can return it directly.
[[nodiscard]] int32_t failAndAnswer(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                    int32_t status) noexcept {
  delayRandom();
  sendErrorResponse(sessionInfo, protocolInfo, status);
  return status;
}

// SEQUENCE, SEQUENCE, INTEGER of at most 2 bytes: enough of a PKIMessage to answer it.
[[nodiscard]] bool looksLikePkiMessage(SessionInfo* sessionInfo) noexcept {
  Stream stream;
  // A separate memory stream is laid over the received bytes, so this check uses up nothing and
  // readPkiMessage can still parse the message from its start.
  sMemConnect(&stream, sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd);
  int32_t length = 0;
  int32_t status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status) && peekTag(&stream) != BER_INTEGER) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) status = readTag(&stream);
  // intLength carries either the length byte or an earlier error, so a single test below covers
  // both.
  const int32_t intLength = statusOK(status) ? sgetc(&stream) : status;
  (void)sMemDisconnect(&stream);
  // A version encoded as 02 01 02 has length byte 1 and passes. Length 0 fails, and so does a
  // long-form byte such as 0x82, which reads as 130.
  return statusOK(intLength) && intLength >= 1 && intLength <= 2;
}

// Wraps every certificate management call to the store. The request argument also carries the
// certificate when an issue is completed, dropped or reversed. A caller that wants no certificate
// back passes nullptr; otherwise the output is -1 on failure, so it never holds a stale handle.
[[nodiscard]] int32_t certAction(SessionInfo* sessionInfo, int32_t action, int32_t caKey,
                                 int32_t request, int32_t* certificate) noexcept {
  CertMgmtInfo mgmtInfo{-1, caKey, request};
  const int32_t status = krnlSendMessage(sessionInfo->certKeyset, internalMessage(MSG_KEY_CERT_MGMT),
                                         &mgmtInfo, action);
  if (certificate != nullptr) *certificate = statusOK(status) ? mgmtInfo.certHandle : -1;
  return status;
}

// Hands the request to the store, flagged as an initial or update operation where it is one. On
// failure it answers the client itself, so serveTransaction must only return the status and not
// answer again.
[[nodiscard]] int32_t addRequestToStore(SessionInfo* sessionInfo,
                                        CmpProtocolInfo* protocolInfo) noexcept {
  const int32_t operation = protocolInfo->operation;
  const int32_t flags = operation == CTAG_PB_IR    ? KEYMGMT_FLAG_INITIALOP
                        : operation == CTAG_PB_KUR ? KEYMGMT_FLAG_UPDATE
                                                   : 0;
  KeyMgmtInfo setInfo{sessionInfo->requestObject, 0, nullptr, 0, nullptr, 0, flags};
  int32_t status = krnlSendMessage(
      sessionInfo->certKeyset, internalMessage(MSG_KEY_SET_KEY), &setInfo,
      operation == CTAG_PB_RR ? KEYMGMT_ITEM_REVREQUEST : KEYMGMT_ITEM_REQUEST);
  if (statusOK(status)) return QUIL_OK;
  delayRandom();
  // An argument error concerns the parameters of this internal call, which mean nothing to the
  // session's caller, so it is turned into a general one.
  if (isArgError(status)) status = QUIL_ERROR_INVALID;
  ErrorInfo keysetError;
  (void)readErrorInfo(&keysetError, sessionInfo->certKeyset);
  // The bit has to be set before the answer is written on the next line, or the client would not
  // learn that the initialisation was a duplicate.
  if (operation == CTAG_PB_IR && status == QUIL_ERROR_DUPLICATE) protocolInfo->pkiFailInfo = 0x4000000;
  sendErrorResponse(sessionInfo, protocolInfo, status);
  if (operation == CTAG_PB_IR && status == QUIL_ERROR_DUPLICATE) {
    return retExtErrFn(status, &sessionInfo->errorInfo, &keysetError,
                       "Initialisation request couldn't be added to the certificate store because "
                       "another initialisation request has already been processed for this user: ");
  }
  return retExtErrFn(status, &sessionInfo->errorInfo, &keysetError,
                     "Request couldn't be added to the certificate store: ");
}

// An issue is only started here: the certificate stays pending until confirmIssue completes or
// reverses it. A revocation needs no CA key and returns no certificate. As in addRequestToStore, a
// failure is answered here.
[[nodiscard]] int32_t issueOrRevoke(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo) noexcept {
  const bool isRevocation = protocolInfo->operation == CTAG_PB_RR;
  int32_t certificate = -1;
  int32_t status = isRevocation
                       ? certAction(sessionInfo, QUIL_CERTACTION_REVOKE_CERT, QUIL_UNUSED,
                                    sessionInfo->requestObject, nullptr)
                       : certAction(sessionInfo, QUIL_CERTACTION_ISSUE_PENDING,
                                    sessionInfo->privateKey, sessionInfo->requestObject, &certificate);
  if (statusOK(status) && !isRevocation) {
    // The session owns one response object, so the old one is released before the new certificate
    // takes its place.
    releaseCmpHandle(&sessionInfo->responseObject);
    sessionInfo->responseObject = certificate;
    // The certificate's hash algorithm is recorded now, ready for handling the client's
    // confirmation, which identifies the certificate by its hash.
    status = krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE),
                             &protocolInfo->confHashAlgo, QUIL_IATTR_CERT_HASHALGO);
  }
  if (statusOK(status)) return QUIL_OK;
  delayRandom();
  if (isArgError(status)) status = QUIL_ERROR_INVALID;
  ErrorInfo keysetError;
  (void)readErrorInfo(&keysetError, sessionInfo->certKeyset);
  sendErrorResponse(sessionInfo, protocolInfo, status);
  return retExtErrFn(status, &sessionInfo->errorInfo, &keysetError,
                     "Certificate %s was denied by certificate store: ",
                     isRevocation ? "revocation" : "issue");
}

// Moves the MAC context from the transaction record to the session for the next transaction. The
// record's handle becomes -1 so that only one side owns the context when the record is destroyed.
// Each call follows an answer that was sent successfully, so a failed transaction leaves nothing
// behind.
void keepMacContext(CmpInfo* info, CmpProtocolInfo* protocolInfo) noexcept {
  if (protocolInfo->macContext == -1) return;
  releaseCmpHandle(&info->savedMacContext);
  info->savedMacContext = protocolInfo->macContext;
  protocolInfo->macContext = -1;
}

// The client's answer to the certificate: confirmed, rejected, or nothing usable.
[[nodiscard]] int32_t confirmIssue(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                   CmpInfo* info) noexcept {
  // The confirmation is read into the same record as the request, so its transaction ID and user
  // ID are checked against the ones already stored there.
  int32_t status = readPkiDatagram(sessionInfo, MIN_PKIMESSAGE_SIZE);
  if (statusOK(status)) status = readPkiMessage(sessionInfo, protocolInfo, CTAG_PB_CERTCONF);
  if (statusError(status)) {
    delayRandom();
    // The client is answered first and the pending certificate then reversed. The result of the
    // reversal is ignored, so the caller sees the error that caused it.
    sendErrorResponse(sessionInfo, protocolInfo, status);
    (void)certAction(sessionInfo, QUIL_CERTACTION_ISSUE_REVERSE, QUIL_UNUSED,
                     sessionInfo->responseObject, nullptr);
    return status;
  }
  // A rejection is a valid outcome: it is acknowledged and the certificate reversed. The reversal
  // runs even if the acknowledgement couldn't be sent, and the transaction succeeds if both steps
  // do.
  if (protocolInfo->status == -1) {
    status = sendMessage(sessionInfo, protocolInfo, CMPBODY_ACK);
    const int32_t reverseStatus = certAction(sessionInfo, QUIL_CERTACTION_ISSUE_REVERSE,
                                             QUIL_UNUSED, sessionInfo->responseObject, nullptr);
    return statusError(status) ? status : reverseStatus;
  }
  // The issue is completed before it is acknowledged, so the client is never told of a certificate
  // the store failed to complete. If the acknowledgement then fails, the certificate stays issued
  // and only the status reports it.
  status = certAction(sessionInfo, QUIL_CERTACTION_ISSUE_COMPLETE, QUIL_UNUSED,
                      sessionInfo->responseObject, nullptr);
  if (statusError(status)) {
    delayRandom();
    ErrorInfo keysetError;
    (void)readErrorInfo(&keysetError, sessionInfo->certKeyset);
    sendErrorResponse(sessionInfo, protocolInfo, status);
    return retExtErrFn(status, &sessionInfo->errorInfo, &keysetError,
                       "Certificate issue completion failed: ");
  }
  status = sendMessage(sessionInfo, protocolInfo, CMPBODY_ACK);
  if (statusOK(status)) keepMacContext(info, protocolInfo);
  return status;
}

// Runs one transaction from request to confirmation. Up to the signature check, failures in a
// recognisable message are answered through failAndAnswer; addRequestToStore, issueOrRevoke and
// confirmIssue answer their own. Keep that split when adding a step, or the client gets two
// answers or none.
[[nodiscard]] int32_t serveTransaction(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                       CmpInfo* info) noexcept {
  setCmpProtocolFlag(sessionInfo, CMP_PFLAG_USERIDSENT);
  protocolInfo->authContext = sessionInfo->privateKey;
  bool wasEncoded = false;
  // A user name already in the session is loaded with its saved MAC context. If the request names
  // the same user, readSenderKID leaves both alone; if it names another, the context is released.
  if (findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME) != nullptr) {
    int32_t status = getCmpCredential(sessionInfo, QUIL_ATTR_SESS_USERNAME, protocolInfo->userID,
                                      CMP_MAX_ID_SIZE, &protocolInfo->userIDsize, &wasEncoded);
    if (statusError(status) || protocolInfo->userIDsize < 1) return QUIL_ERROR_INTERNAL;
    protocolInfo->macContext = info->savedMacContext;
    // Ownership passes to the record here. If the transaction fails, the context isn't handed
    // back.
    info->savedMacContext = -1;
  }

  int32_t status = readPkiDatagram(sessionInfo, MIN_PKIMESSAGE_SIZE);
  // Without a received message there is nothing to answer, so the status is returned directly.
  // Data that doesn't look like a PKIMessage is likewise refused without a reply.
  if (statusError(status)) return status;
  if (!looksLikePkiMessage(sessionInfo)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid CMP request header");
  }
  status = readPkiMessage(sessionInfo, protocolInfo, CTAG_PB_READ_ANY);
  int32_t requestType = 0;
  if (statusOK(status)) {
    // The table has seven rows, and the count passed is 7 - 1 = 6, which leaves out the end
    // marker.
    status = mapValue(protocolInfo->operation, &requestType, kReqClibReqMap,
                      static_cast<int32_t>(std::size(kReqClibReqMap)) - 1);
  }
  if (statusError(status)) return failAndAnswer(sessionInfo, protocolInfo, status);
  info->requestType = requestType;

  // A general message carries no certificate request, so it is answered at once and skips the
  // store and the confirmation.
  if (protocolInfo->operation == CTAG_PB_GENM) {
    status = sendMessage(sessionInfo, protocolInfo, CMPBODY_GENMSG);
    if (statusError(status)) return failAndAnswer(sessionInfo, protocolInfo, status);
    keepMacContext(info, protocolInfo);
    return QUIL_OK;
  }
  // A key that can only encrypt can't sign its own request, so there is no such signature to
  // check. Revocation requests are exempt too.
  if (protocolInfo->operation != CTAG_PB_RR && !protocolInfo->encryptionOnlyKey) {
    status = krnlSendMessage(sessionInfo->requestObject, internalMessage(MSG_CERT_SIG_CHECK),
                             nullptr, QUIL_UNUSED);
    if (statusError(status)) {
      // Set before the answer is written, so that the error message carries this bit.
      protocolInfo->pkiFailInfo = 0x200;
      (void)failAndAnswer(sessionInfo, protocolInfo, QUIL_ERROR_SIGNATURE);
      retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
             "Certificate request signature check failed");
    }
  }
  status = addRequestToStore(sessionInfo, protocolInfo);
  if (statusOK(status)) status = issueOrRevoke(sessionInfo, protocolInfo);
  if (statusError(status)) return status;

  // Writing and sending are separate here, unlike in sendMessage. If the message can't be written,
  // an error can still be sent in its place; if sending itself fails, no further answer is tried.
  status = writePkiMessage(sessionInfo, protocolInfo, CMPBODY_NORMAL);
  if (statusError(status)) {
    (void)failAndAnswer(sessionInfo, protocolInfo, status);
  } else {
    status = writePkiDatagram(sessionInfo, CMP_CONTENT_TYPE, CMP_CONTENT_TYPE_LEN);
  }
  if (statusError(status)) {
    // A certificate the client never got is never issued.
    if (protocolInfo->operation != CTAG_PB_RR) {
      (void)certAction(sessionInfo, QUIL_CERTACTION_ISSUE_DROP, QUIL_UNUSED,
                       sessionInfo->responseObject, nullptr);
    }
    return status;
  }
  // A revocation has nothing for the client to confirm, so the transaction ends with the response.
  if (protocolInfo->operation == CTAG_PB_RR) {
    keepMacContext(info, protocolInfo);
    return QUIL_OK;
  }
  return confirmIssue(sessionInfo, protocolInfo, info);
}

// Runs one activation with a record that lives only for that transaction. serveTransaction has
// many early returns, and all of them lead back here, so the record is destroyed on each path.
// Whatever must outlive it has to be moved into CmpInfo or the session first.
[[nodiscard]] int32_t serverTransact(SessionInfo* sessionInfo) noexcept {
  CmpInfo* info = cmpInfo(sessionInfo);
  if (!sanityCheckSessionCMP(sessionInfo) || info == nullptr) return QUIL_ERROR_INTERNAL;
  CmpProtocolInfo protocolInfo;
  initCMPprotocolInfo(&protocolInfo, hasSessionFlag(sessionInfo, SESSION_FLAG_PEERISSELF), true);
  const int32_t status = serveTransaction(sessionInfo, &protocolInfo, info);
  destroyCMPprotocolInfo(&protocolInfo);
  return status;
}

}  // namespace

// Only installs the handler; no message is read until the session's transact function is called.
void initCMPserverProcessing(SessionInfo* sessionInfo) noexcept {
  sessionInfo->transactFunction = makeCheckedWord(&serverTransact);
}

}  // namespace qv
