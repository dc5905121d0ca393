// The CMP client: one transaction per activation - request, answer and, for certificates, the
// confirmation - on one HTTP connection.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "sessions/cmp.h"
#include "sessions/pnp.h"

namespace qv {
namespace {

// Runs the client's side of a CMP session through two functions hung on the session, a startup
// check and a transaction. The transaction turns the request type into a message tag, sets up MAC
// or signature protection, sends the request and reads the answer; certificate requests then need
// a second exchange for the confirmation. A CmpProtocolInfo lives for one transaction, while
// CmpInfo stays with the session and carries a keyed MAC context from a successful transaction to
// the next. With CMP_PFLAG_PNPPKI set, pnpPkiSession drives the same transaction function for the
// steps of its run.
inline constexpr int32_t MIN_PKIMESSAGE_SIZE = 64;

// Searched by runTransaction. The closing MAPTABLE_END row is a terminator, not a request.
constexpr MapTable kClibReqReqMap[] = {{CMP_REQUEST_IR, CTAG_PB_IR},
                                       {CMP_REQUEST_CR, CTAG_PB_CR},
                                       {CMP_REQUEST_KUR, CTAG_PB_KUR},
                                       {CMP_REQUEST_RR, CTAG_PB_RR},
                                       {CMP_REQUEST_PKIBOOT, CTAG_PB_GENM},
                                       {MAPTABLE_END, MAPTABLE_END}};

// Reports a missing setting before the default startup runs, with the attribute concerned in the
// error locus. A CMP_PFLAG_PNPPKI session skips these checks; clientTransact tests the same fields
// again. PKIBoot needs only its request type and goes ahead without a request object or CA
// certificate.
[[nodiscard]] int32_t clientStartup(SessionInfo* sessionInfo) noexcept {
  const CmpInfo* info = cmpInfo(sessionInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  if ((cmpProtocolFlags(sessionInfo) & CMP_PFLAG_PNPPKI) == 0) {
    if (info->requestType == CMP_REQUEST_NONE) {
      return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_REQUESTTYPE,
                                  QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTINITED);
    }
    if (info->requestType != CMP_REQUEST_PKIBOOT) {
      if (sessionInfo->readMacContext == -1) {
        return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_CACERTIFICATE,
                                    QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTINITED);
      }
      if (sessionInfo->requestObject == -1) {
        return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_REQUEST,
                                    QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTINITED);
      }
    }
  }
  return defaultClientStartupFunction(sessionInfo);
}

// Has to be called before the last message is written, since the mark applies to what follows.
// With CMP_PFLAG_MORETOCOME set it does nothing, because the connection must stay usable for
// further transactions.
void markLastExchange(SessionInfo* sessionInfo) noexcept {
  if ((cmpProtocolFlags(sessionInfo) & CMP_PFLAG_MORETOCOME) == 0) {
    (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_LASTMESSAGE, TRUE_WORD);
  }
}

// Leaves protocolInfo with a keyed macContext, taken from an earlier transaction if one was saved,
// or else derived from the session's user name and password.
[[nodiscard]] int32_t initMacProtection(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                        CmpInfo* info) noexcept {
  if (info->savedMacContext != -1) {
    const int32_t status = setCMPprotocolInfo(protocolInfo, nullptr, 0, CMPINIT_FLAG_TRANSID,
                                              protocolInfo->peerIsSelf);
    if (statusError(status)) return status;
    protocolInfo->useMACsend = protocolInfo->useMACreceive = true;
    // Ownership moves to protocolInfo, and setting savedMacContext to -1 keeps the handle from
    // having two owners. A transaction that then fails leaves no saved key, so the next one starts
    // from the password again.
    protocolInfo->macContext = info->savedMacContext;
    info->savedMacContext = -1;
    return QUIL_OK;
  }
  uint8_t userID[CMP_MAX_ID_SIZE], password[CMP_MAX_ID_SIZE];
  int32_t userIDlength = 0, passwordLength = 0;
  bool userEncoded = false, passwordEncoded = false;
  int32_t status = getCmpCredential(sessionInfo, QUIL_ATTR_SESS_USERNAME, userID, CMP_MAX_ID_SIZE,
                                    &userIDlength, &userEncoded);
  // The password hasn't been read yet, so this return needs no wipe.
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  // A PKI-user name means a peer of this library, which takes the lighter iteration count.
  status = setCMPprotocolInfo(protocolInfo, userID, userIDlength, CMPINIT_FLAG_MAX, userEncoded);
  if (statusOK(status)) {
    status = getCmpCredential(sessionInfo, QUIL_ATTR_SESS_PASSWORD, password, CMP_MAX_ID_SIZE,
                              &passwordLength, &passwordEncoded);
    if (statusError(status)) status = QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status)) {
    // setCMPprotocolInfo must have run first: the context, salt and iteration count used here are
    // taken from protocolInfo.
    status = initMacInfo(protocolInfo->macContext, password, passwordLength, protocolInfo->salt,
                         protocolInfo->saltSize, protocolInfo->iterations);
  }
  // Done on success and failure alike. The volatile pointer keeps the compiler from dropping
  // writes to an array that is about to go out of scope.
  volatile uint8_t* wipe = password;
  for (int32_t i = 0; i < CMP_MAX_ID_SIZE; i++) wipe[i] = 0;
  return status;
}

[[nodiscard]] int32_t initSignProtection(SessionInfo* sessionInfo,
                                         CmpProtocolInfo* protocolInfo) noexcept {
  int32_t signKey = sessionInfo->privateKey;
  // The private key is used only if it exists and passes the signing check. Otherwise the context
  // in writeMacContext takes its place, and encryptionOnlyKey records that.
  if (signKey == -1 || statusError(krnlSendMessage(signKey, internalMessage(MSG_CHECK), nullptr,
                                                   MSG_CHECK_PKC_SIGN))) {
    signKey = sessionInfo->writeMacContext;
    protocolInfo->encryptionOnlyKey = true;
  }
  if (signKey == -1) return QUIL_ERROR_INTERNAL;
  protocolInfo->authContext = signKey;
  if (protocolInfo->peerIsSelf) {
    return setCMPprotocolInfo(protocolInfo, nullptr, 0, CMPINIT_FLAG_TRANSID, true);
  }
  // A foreign peer finds our certificate by its key identifier.
  uint8_t keyID[CMP_MAX_ID_SIZE];
  MessageData msgData;
  setMessageData(&msgData, keyID, CMP_MAX_ID_SIZE);
  // msgData.length goes in as the buffer size and comes back as the identifier's length. If the
  // identifier can't be read, the transaction ends before anything is sent.
  const int32_t status = krnlSendMessage(signKey, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER);
  if (statusError(status)) return status;
  return setCMPprotocolInfo(protocolInfo, keyID, msgData.length,
                            CMPINIT_FLAG_USERID | CMPINIT_FLAG_TRANSID, false);
}

// One round trip. The first step that fails skips the rest, so nothing is sent unless the message
// was built.
[[nodiscard]] int32_t exchangeMessage(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                      int32_t messageKind, int32_t expected) noexcept {
  int32_t status = writePkiMessage(sessionInfo, protocolInfo, messageKind);
  if (statusOK(status)) status = writePkiDatagram(sessionInfo, CMP_CONTENT_TYPE, CMP_CONTENT_TYPE_LEN);
  if (statusOK(status)) status = readPkiDatagram(sessionInfo, MIN_PKIMESSAGE_SIZE);
  if (statusOK(status)) status = readPkiMessage(sessionInfo, protocolInfo, expected);
  return status;
}

[[nodiscard]] int32_t runTransaction(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                     CmpInfo* info) noexcept {
  int32_t operation = 0;
  // The table has six rows; taking one off leaves the terminator out of the count.
  int32_t status = mapValue(info->requestType, &operation, kClibReqReqMap,
                            static_cast<int32_t>(std::size(kClibReqReqMap)) - 1);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  protocolInfo->operation = operation;
  // IR and GENM take the MAC, CR and KUR a signature. RR can go either way: with a password in the
  // session it uses the MAC, without one it is signed.
  const bool useMAC = operation == CTAG_PB_IR || operation == CTAG_PB_GENM ||
                      (operation == CTAG_PB_RR &&
                       findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD) != nullptr);
  status = useMAC ? initMacProtection(sessionInfo, protocolInfo, info)
                  : initSignProtection(sessionInfo, protocolInfo);
  if (statusError(status)) return status;

  // These two are finished after their first answer, so the mark goes on before the request. The
  // other operations get it before the confirmation.
  if (operation == CTAG_PB_GENM || operation == CTAG_PB_RR) markLastExchange(sessionInfo);
  status = exchangeMessage(sessionInfo, protocolInfo,
                           operation == CTAG_PB_GENM ? CMPBODY_GENMSG : CMPBODY_NORMAL,
                           reqToResp(operation));
  if (statusError(status)) return status;
  if (operation == CTAG_PB_GENM) {
    int32_t collection = sessionInfo->responseObject;
    // The answer's certificates are handed to the session's owner as trusted ones.
    // QUIL_ERROR_DUPLICATE counts as success, so a repeated PKIBoot doesn't fail over certificates
    // that are already there.
    status = krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_SET_ATTRIBUTE),
                             &collection, QUIL_IATTR_TRUSTEDCERT);
    if (statusError(status) && status != QUIL_ERROR_DUPLICATE) {
      retExt(status, &sessionInfo->errorInfo,
             "Couldn't add trusted certificates from PKIBoot to trust store");
    }
    return QUIL_OK;
  }
  if (operation == CTAG_PB_RR) return QUIL_OK;

  markLastExchange(sessionInfo);
  // Copied before the second exchange, which works on protocolInfo as well. The confirmation
  // exchange runs after a rejection too, and the caller then gets QUIL_ERROR_INVALID whatever that
  // exchange returned.
  const bool rejected = protocolInfo->confRejected;
  status = exchangeMessage(sessionInfo, protocolInfo, CMPBODY_CONFIRMATION, CTAG_PB_PKICONF);
  if (rejected) {
    // We refused the certificate: nothing of it is kept.
    releaseCmpHandle(&sessionInfo->responseObject);
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Returned certificate's public key doesn't match the key in the request");
  }
  return status;
}

[[nodiscard]] int32_t clientTransact(SessionInfo* sessionInfo) noexcept {
  CmpInfo* info = cmpInfo(sessionInfo);
  // These are internal errors rather than missing attributes: the steps of a run come here without
  // the startup checks, and the fields must be in place by then.
  if (!sanityCheckSessionCMP(sessionInfo) || info == nullptr || isServerSession(sessionInfo) ||
      info->requestType == CMP_REQUEST_NONE ||
      (info->requestType != CMP_REQUEST_PKIBOOT &&
       (sessionInfo->requestObject == -1 || sessionInfo->readMacContext == -1))) {
    return QUIL_ERROR_INTERNAL;
  }
  CmpProtocolInfo protocolInfo;
  initCMPprotocolInfo(&protocolInfo, hasSessionFlag(sessionInfo, SESSION_FLAG_PEERISSELF), false);
  const int32_t status = runTransaction(sessionInfo, &protocolInfo, info);
  // A failed transaction doesn't pass its key on. macContext is set to -1 before the destroy call
  // so that the context the session now keeps isn't handed to it.
  if (statusOK(status) && protocolInfo.macContext != -1) {
    // The next transaction on this session reuses the key.
    releaseCmpHandle(&info->savedMacContext);
    info->savedMacContext = protocolInfo.macContext;
    protocolInfo.macContext = -1;
  }
  destroyCMPprotocolInfo(&protocolInfo);
  return status;
}

[[nodiscard]] int32_t clientTransactWrapper(SessionInfo* sessionInfo) noexcept {
  if (cmpProtocolFlags(sessionInfo) & CMP_PFLAG_PNPPKI) {
    // The run's steps are plain transactions on this connection.
    sessionInfo->transactFunction = makeCheckedWord(&clientTransact);
    const int32_t status = pnpPkiSession(sessionInfo);
    // Put back whether the run succeeded or failed, so the next activation enters through the
    // wrapper.
    sessionInfo->transactFunction = makeCheckedWord(&clientTransactWrapper);
    return status;
  }
  return clientTransact(sessionInfo);
}

}  // namespace

// Only sets the two pointers. The wrapper reads CMP_PFLAG_PNPPKI at each activation, so the flag
// may still be set after this call.
void initCMPclientProcessing(SessionInfo* sessionInfo) noexcept {
  sessionInfo->connectFunction = makeCheckedWord(&clientStartup);
  sessionInfo->transactFunction = makeCheckedWord(&clientTransactWrapper);
}

}  // namespace qv
