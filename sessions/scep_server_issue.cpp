// The enrolment server's PKI operation once the request is open: the client authenticated (an
// initial request by its key and the PKI user's issue password, a renewal by a certificate the
// store issued to that same user), the certificate issued from the store in one step, and the
// signed CertRep around it; also the signed failure CertRep.
#include <cstring>

#include "core/services/services.h"
#include "envelopes/env_helpers.h"
#include "sessions/scep_server_internal.h"

namespace qv {
namespace {

// Turns an opened and parsed request into a signed reply in three steps run by scepServerIssue:
// authenticate the client, issue the certificate through the store, and wrap it for the client.
// Each step runs only if the one before succeeded, so nothing is written to the store for an
// unauthenticated client. The steps share the session's requestObject and responseObject and the
// signer and user handles in ScepProtocolInfo. The reply is built in the receive buffer, one layer
// over the other. scepBuildFailure makes the signed reply for an error.
inline constexpr int32_t FINGERPRINT_SIZE = 20;
inline constexpr int32_t KEYID_BUFFER_SIZE = 64;
inline constexpr int32_t MAX_CHALLENGE_SIZE = 64;
inline constexpr int32_t PKIUSER_ID_TEXT_MAX = 32;
inline constexpr int32_t MAX_DN_SIZE = 1024;

// With KEYMGMT_FLAG_CHECKONLY the call only tests for presence and object stays -1. Otherwise the
// caller owns the returned object and must release it.
[[nodiscard]] int32_t getStoreItem(SessionInfo* sessionInfo, int32_t itemType, int32_t keyIDtype,
                                   const void* keyID, int32_t keyIDlength, int32_t flags,
                                   int32_t* object) noexcept {
  *object = -1;
  KeyMgmtInfo getInfo{-1, keyIDtype, keyID, keyIDlength, nullptr, 0, flags};
  const int32_t status = krnlSendMessage(sessionInfo->certKeyset, internalMessage(MSG_KEY_GET_KEY),
                                         &getInfo, itemType);
  if (statusOK(status) && (flags & KEYMGMT_FLAG_CHECKONLY) == 0) *object = getInfo.objectHandle;
  return status;
}

// An initial request carries the key of the certificate that signed the message.
[[nodiscard]] int32_t checkRequestKey(SessionInfo* sessionInfo,
                                      const ScepProtocolInfo* protocolInfo) noexcept {
  // The key ID from the request is compared with the signer's certificate, which ties the
  // signature on the message to the key being certified. An ID that can't be read is treated like
  // a mismatch.
  uint8_t keyID[KEYID_BUFFER_SIZE];
  int32_t keyIDlength = 0;
  int32_t status = scepGetString(sessionInfo->requestObject, QUIL_IATTR_KEYID, keyID,
                                 KEYID_BUFFER_SIZE, &keyIDlength);
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, keyID, keyIDlength);
    status = krnlSendMessage(protocolInfo->iScepCert, internalMessage(MSG_COMPARE), &msgData,
                             MSG_COMPARE_KEYID);
  }
  if (statusError(status)) {
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Key in client request signing certificate doesn't match key in PKCS #10 request");
  }
  return QUIL_OK;
}

// Compares the encoded names byte for byte, so two names that differ only in encoding count as
// different. A name that can't be read, such as one too long for the buffer, makes the result
// false.
[[nodiscard]] bool sameSubject(int32_t first, int32_t second) noexcept {
  uint8_t firstDN[MAX_DN_SIZE], secondDN[MAX_DN_SIZE];
  int32_t firstLength = 0, secondLength = 0;
  return statusOK(scepGetString(first, QUIL_IATTR_SUBJECT, firstDN, MAX_DN_SIZE, &firstLength)) &&
         statusOK(
             scepGetString(second, QUIL_IATTR_SUBJECT, secondDN, MAX_DN_SIZE, &secondLength)) &&
         firstLength == secondLength &&
         memcmp(firstDN, secondDN, static_cast<size_t>(firstLength)) == 0;
}

// A renewal is signed by a certificate from the store, issued to the PKI user that the
// transaction ID names: one user can't renew with another user's certificate.
[[nodiscard]] int32_t checkRenewalSigner(SessionInfo* sessionInfo,
                                         const ScepProtocolInfo* protocolInfo) noexcept {
  uint8_t certID[FINGERPRINT_SIZE];
  int32_t certIDlength = 0;
  // The SHA-1 fingerprint serves as the certificate's ID in both store lookups below.
  int32_t status = scepGetString(protocolInfo->iScepCert, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID,
                                 FINGERPRINT_SIZE, &certIDlength);
  if (statusError(status)) return status;
  int32_t unused = -1;
  // The first lookup only asks whether this store holds the signer's certificate at all; who owns
  // it is settled by the second.
  status = getStoreItem(sessionInfo, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_CERTID, certID,
                        certIDlength, KEYMGMT_FLAG_CHECKONLY, &unused);
  if (statusError(status)) {
    char text[64];
    formatFingerprint(text, sizeof(text), certID, certIDlength);
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Unrecognised certificate with ID '%s' used to sign client renewal request", text);
  }
  // The store names the user a certificate was issued to when the request carried its
  // authority; a certificate issued from a PKCS #10 request carries the user's name instead.
  int32_t owner = -1;
  status = getStoreItem(sessionInfo, KEYMGMT_ITEM_PKIUSER, QUIL_IKEYID_CERTID, certID, certIDlength,
                        KEYMGMT_FLAG_ISSUINGUSER, &owner);
  bool isOwner = false;
  // Three outcomes: a user is found and its ID must equal the transaction ID, no user is recorded
  // and the subject names decide, or the lookup fails in another way and isOwner stays false,
  // which refuses the renewal.
  if (statusOK(status)) {
    char ownerID[PKIUSER_ID_TEXT_MAX];
    int32_t ownerIDlength = 0;
    isOwner = statusOK(scepGetString(owner, QUIL_ATTR_CERT_PKIUSER_ID, ownerID, PKIUSER_ID_TEXT_MAX,
                                     &ownerIDlength)) &&
              ownerIDlength == protocolInfo->transIDsize &&
              memcmp(ownerID, protocolInfo->transID, static_cast<size_t>(ownerIDlength)) == 0;
    // The user object was fetched just for this comparison and is released whether or not the IDs
    // match.
    releaseScepHandle(&owner);
  } else if (status == QUIL_ERROR_NOTFOUND) {
    isOwner = sameSubject(protocolInfo->iScepCert, protocolInfo->iPkiUser);
  }
  if (!isOwner) {
    char text[SCEP_MAX_ID_SIZE + 8];
    // The ID comes from the client, so a local copy is cleaned up for the error message and
    // transID itself stays unchanged.
    memcpy(text, protocolInfo->transID, static_cast<size_t>(protocolInfo->transIDsize));
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Certificate used to sign client renewal request wasn't issued to PKI user %s",
           sanitiseString(text, SCEP_MAX_ID_SIZE + 1, protocolInfo->transIDsize));
  }
  return QUIL_OK;
}

// The challenge password must be the PKI user's issue password.
[[nodiscard]] int32_t checkChallenge(SessionInfo* sessionInfo) noexcept {
  const SessionAttributeItem* password = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  // The password must already be in the session at this point; its absence is an internal error,
  // not a wrong password from the client.
  if (password == nullptr) return QUIL_ERROR_INTERNAL;
  uint8_t challenge[MAX_CHALLENGE_SIZE];
  int32_t challengeLength = 0;
  const int32_t status = scepGetString(sessionInfo->requestObject, QUIL_ATTR_EXT_CHALLENGEPASSWORD,
                                       challenge, MAX_CHALLENGE_SIZE, &challengeLength);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't get challenge password from PKCS #10 request");
  }
  // Lengths are compared first, so the constant-time comparison runs over equally long data and
  // never reads past the stored password.
  const bool matches = challengeLength == password->valueLength &&
                       compareDataConstTime(challenge, password->value, challengeLength) == 1;
  // Wiped before the branch, so the copy is cleared on a match and on a mismatch alike.
  scepWipe(challenge, MAX_CHALLENGE_SIZE);
  if (!matches) {
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
           "Password in PKCS #10 request doesn't match PKI user password");
  }
  return QUIL_OK;
}

// Who the client is gets checked first, then the request's own signature. An initial request must
// pass the password check as well, while a renewal is already vouched for by the signer's existing
// certificate.
[[nodiscard]] int32_t authenticateClient(SessionInfo* sessionInfo,
                                         const ScepProtocolInfo* protocolInfo) noexcept {
  const bool isRenewal = scepInfo(sessionInfo)->requestType == SCEP_REQUEST_RENEWAL;
  int32_t status = isRenewal ? checkRenewalSigner(sessionInfo, protocolInfo)
                             : checkRequestKey(sessionInfo, protocolInfo);
  if (statusError(status)) return status;
  // The request's own signature proves that its key's holder asked for it.
  if (statusError(krnlSendMessage(sessionInfo->requestObject, internalMessage(MSG_CERT_SIG_CHECK),
                                  nullptr, QUIL_UNUSED))) {
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
           "PKCS #10 request signature check failed");
  }
  return isRenewal ? QUIL_OK : checkChallenge(sessionInfo);
}

// The order matters: the user's information is merged into the request before the store receives
// it, and the store must hold the request before it can issue from it.
[[nodiscard]] int32_t issueCertificate(SessionInfo* sessionInfo,
                                       const ScepProtocolInfo* protocolInfo) noexcept {
  int32_t pkiUser = protocolInfo->iPkiUser;
  // Ties the request to the PKI user's stored entry. Details that conflict with that entry stop
  // the issue here, before the store is changed.
  int32_t status = krnlSendMessage(sessionInfo->requestObject, internalMessage(MSG_SET_ATTRIBUTE),
                                   &pkiUser, QUIL_IATTR_PKIUSERINFO);
  if (statusError(status)) {
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "User information in PKCS #10 request can't be reconciled with stored information "
           "for the user");
  }
  KeyMgmtInfo setInfo{sessionInfo->requestObject, 0, nullptr, 0, nullptr, 0, 0};
  status = krnlSendMessage(sessionInfo->certKeyset, internalMessage(MSG_KEY_SET_KEY), &setInfo,
                           KEYMGMT_ITEM_REQUEST);
  if (statusError(status)) {
    return retExtObjFn(status, &sessionInfo->errorInfo, sessionInfo->certKeyset,
                       "Request couldn't be added to certificate store");
  }
  // The leading -1 is the place for the new certificate's handle, filled in by the store when the
  // issue succeeds.
  CertMgmtInfo mgmtInfo{-1, sessionInfo->privateKey, sessionInfo->requestObject};
  status = krnlSendMessage(sessionInfo->certKeyset, internalMessage(MSG_KEY_CERT_MGMT), &mgmtInfo,
                           QUIL_CERTACTION_ISSUE_CERT);
  if (statusError(status)) {
    return retExtObjFn(status, &sessionInfo->errorInfo, sessionInfo->certKeyset,
                       "Couldn't issue certificate for user");
  }
  // Any earlier response is released before the field is overwritten, otherwise its handle would
  // be lost. From then on the session holds the new certificate.
  releaseScepHandle(&sessionInfo->responseObject);
  sessionInfo->responseObject = mgmtInfo.certHandle;
  return QUIL_OK;
}

// The new certificate as a chain, enveloped for the client and signed by the CA.
[[nodiscard]] int32_t writeCertRep(SessionInfo* sessionInfo,
                                   ScepProtocolInfo* protocolInfo) noexcept {
  MessageData msgData;
  // The export reuses the receive buffer and overwrites the client's message, so everything needed
  // from that message must have been taken out by now.
  setMessageData(&msgData, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  int32_t status = krnlSendMessage(sessionInfo->responseObject, internalMessage(MSG_CERT_EXPORT),
                                   &msgData, QUIL_CERTFORMAT_CERTCHAIN);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't get PKCS #7 certificate chain from SCEP response object");
  }
  // The usage of the issued certificate decides the method. If it can encrypt, the reply is
  // enveloped for the signer's certificate; a signature-only certificate falls back to the session
  // password.
  const bool forKey = statusOK(krnlSendMessage(
      sessionInfo->responseObject, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_PKC_ENCRYPT));
  const SessionAttributeItem* password = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  // The password is required only for that fallback. Testing it here allows the call below to use
  // it without another null check.
  if (!forKey && password == nullptr) return QUIL_ERROR_INTERNAL;
  ErrorInfo envError;
  clearErrorString(&envError);
  int32_t length = 0;
  // Wraps in place: the chain is both input and output of the same buffer, and length receives the
  // enveloped size that scepSignInPlace then signs.
  status = envelopeWrap(sessionInfo->receiveBuffer, msgData.length, sessionInfo->receiveBuffer,
                        sessionInfo->receiveBufSize, &length, QUIL_FORMAT_CMS, 0,
                        forKey ? protocolInfo->iScepCert : QUIL_UNUSED,
                        forKey ? nullptr : password->value, forKey ? 0 : password->valueLength,
                        &envError);
  if (statusError(status)) {
    return retExtErrFn(
        status, &sessionInfo->errorInfo, &envError,
        "Couldn't encrypt response data with client %s: ", forKey ? "key" : "password");
  }
  // Success and failure replies share the message type 3; the status passed along tells them
  // apart.
  return scepSignInPlace(sessionInfo, protocolInfo, "3", QUIL_OK, length,
                         "Couldn't create SCEP response signing attributes",
                         "Couldn't sign response data with CA key: ");
}

}  // namespace

// All three handles must be set beforehand: the parsed request, the signer's certificate and the
// PKI user. On an error the receive buffer may hold a half-built reply, so the caller must replace
// it, for instance through scepBuildFailure.
int32_t scepServerIssue(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo) noexcept {
  if (sessionInfo->requestObject == -1 || protocolInfo->iScepCert == -1 ||
      protocolInfo->iPkiUser == -1) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = authenticateClient(sessionInfo, protocolInfo);
  if (statusOK(status)) status = issueCertificate(sessionInfo, protocolInfo);
  if (statusOK(status)) status = writeCertRep(sessionInfo, protocolInfo);
  return status;
}

// Signs an empty message whose attributes carry the failure. The null texts keep the error message
// of the original failure in the session even if signing fails too. A status of -200 is reported
// as QUIL_ERROR_FAILED, and so is 0, which would otherwise go out as a success.
int32_t scepBuildFailure(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                         int32_t status) noexcept {
  // The attributes carry failInfo by status; anything outside their range is a plain failure.
  const int32_t reported = (status < 0 && status >= -105) ? status : QUIL_ERROR_FAILED;
  return scepSignInPlace(sessionInfo, protocolInfo, "3", reported, 0, nullptr, nullptr);
}

}  // namespace qv
