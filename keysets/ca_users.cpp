// What enters a CA store before anything is issued: checks on requests, PKI users added and
// deleted, and requests stored with their log rows.
#include <cstring>

#include "certificates/certificates.h"
#include "encodings/encodings.h"
#include "keysets/ca.h"

namespace qv {
namespace {

// Guards the entry to the store: requests and PKI users are checked, written and logged here
// before a certificate is issued on them. Additions and deletions follow one pattern, in which the
// object is exported or looked up first, then a table change opens a transaction and the matching
// log row commits it. checkRequest tests the object alone and also serves the management
// dispatcher. checkAuthority tests a request against the log and runs inside the adding
// transaction, between the request's row and its log row.
constexpr int32_t KEYUSAGE_SIGNING = 0x03;  // digitalSignature, nonRepudiation

[[nodiscard]] bool hasAttribute(int32_t handle, int32_t attribute) noexcept {
  MessageData msgData;
  // With no buffer the call asks just for the length; an attribute that is present but empty
  // counts as missing.
  setMessageData(&msgData, nullptr, 0);
  return statusOK(
             krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute)) &&
         msgData.length > 0;
}

[[nodiscard]] bool signatureVerifies(int32_t handle) noexcept {
  return statusOK(krnlSendMessage(handle, internalMessage(MSG_CERT_SIG_CHECK), nullptr, QUIL_UNUSED));
}

[[nodiscard]] int32_t reportBackend(int32_t status, DbmsInfo* dbmsInfo, ErrorInfo* errorInfo,
                                    const char* text) noexcept {
  // The text goes in as an argument and not as the format, so a percent sign in it would be
  // printed as it is.
  return retExtErrFn(status, errorInfo, dbmsErrorInfo(dbmsInfo), "%s", text);
}

}  // namespace

bool checkRequest(int32_t requestHandle, int32_t action) noexcept {
  if (requestHandle < 2 || requestHandle >= MAX_NO_OBJECTS) return false;
  int32_t certType = 0;
  if (statusError(krnlSendMessage(requestHandle, internalMessage(MSG_GET_ATTRIBUTE), &certType,
                                  QUIL_ATTR_CERT_CERTTYPE))) {
    return false;
  }
  const bool isCertRequest =
      certType == QUIL_CERTTYPE_PKCS10_REQUEST || certType == QUIL_CERTTYPE_CRMF_REQUEST;
  const bool isRevRequest = certType == QUIL_CERTTYPE_REVOCATION_REQUEST;
  switch (action) {
    // Action 0 is what caAddCertRequest passes: the request is being stored, not acted on, so both
    // certificate and revocation requests are accepted.
    case 0:
      if (!isCertRequest && !isRevRequest) return false;
      break;
    case QUIL_CERTACTION_ISSUE_PENDING:
    case QUIL_CERTACTION_ISSUE_CERT:
      if (!isCertRequest) return false;
      break;
    case QUIL_CERTACTION_REVOKE_CERT:
      if (!isRevRequest) return false;
      break;
    default:
      return false;
  }
  // An object that can still be changed is refused. A revocation request becomes immutable through
  // its export, so caAddCertRequest has to export it before calling this.
  int32_t immutable = 0;
  if (statusError(krnlSendMessage(requestHandle, internalMessage(MSG_GET_ATTRIBUTE), &immutable,
                                  QUIL_ATTR_CERT_IMMUTABLE)) ||
      immutable == 0) {
    return false;
  }
  if (certType == QUIL_CERTTYPE_CRMF_REQUEST) {
    int32_t selfSigned = TRUE_WORD;
    if (statusError(krnlSendMessage(requestHandle, internalMessage(MSG_GET_ATTRIBUTE), &selfSigned,
                                    QUIL_ATTR_CERT_SELFSIGNED))) {
      // If the attribute can't be read, the request is treated as signed and its signature has to
      // verify.
      selfSigned = TRUE_WORD;
    }
    if (selfSigned != 0) {
      if (!signatureVerifies(requestHandle)) return false;
    } else {
      // Unsigned is acceptable only for a key that can't sign; no keyUsage allows everything.
      int32_t keyUsage = 0;
      // A missing keyUsage makes the read fail and so leads to refusal. A usage of 0x04 passes, as
      // 0x04 & 0x03 is 0, while 0x05 has a signing bit and is refused.
      if (statusError(krnlSendMessage(requestHandle, internalMessage(MSG_GET_ATTRIBUTE), &keyUsage,
                                      QUIL_ATTR_EXT_KEYUSAGE)) ||
          (keyUsage & KEYUSAGE_SIGNING) != 0) {
        return false;
      }
    }
  } else if (certType == QUIL_CERTTYPE_PKCS10_REQUEST) {
    // For PKCS #10 there is no unsigned variant to allow for, so the signature must verify.
    if (!signatureVerifies(requestHandle)) return false;
  }
  // The certificate to revoke is later found by issuer and serial number, so a request without
  // them would be useless. A certificate request needs a subject and a public key instead.
  if (isRevRequest) return hasAttribute(requestHandle, QUIL_IATTR_ISSUERANDSERIALNUMBER);
  return hasAttribute(requestHandle, QUIL_IATTR_SUBJECT) &&
         hasAttribute(requestHandle, QUIL_IATTR_SPKI);
}

// Works in three steps: the user ID is read in its text form, decoded to bytes, and turned into
// the encoded key ID used for lookups. The text's length comes from the message, not from a
// terminator.
int32_t getPkiUserKeyID(char* output, int32_t outputMaxLength, int32_t* outputLength,
                        int32_t pkiUserHandle) noexcept {
  if (output == nullptr || outputLength == nullptr) return QUIL_ERROR_INTERNAL;
  *outputLength = 0;
  char text[128];
  MessageData msgData;
  setMessageData(&msgData, text, sizeof(text));
  int32_t status = krnlSendMessage(pkiUserHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_ATTR_CERT_PKIUSER_ID);
  if (statusError(status)) return status;
  uint8_t userID[64];
  int32_t userIDlength = 0;
  status = decodePKIUserValue(userID, sizeof(userID), &userIDlength, text, msgData.length);
  if (statusError(status)) return status;
  return makeKeyID(output, outputMaxLength, outputLength, QUIL_IKEYID_KEYID, userID, userIDlength);
}

int32_t caAddPKIUser(DbmsInfo* dbmsInfo, int32_t pkiUserHandle, ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || errorInfo == nullptr) return QUIL_ERROR_INTERNAL;
  uint8_t data[MAX_CERT_SIZE];
  int32_t dataLength = 0;
  char certID[ENCODED_DBXKEYID_SIZE + 1];
  // The export completes the object, so it precedes the fingerprint, which then belongs to the
  // final encoding.
  int32_t status = caCompleteObject(pkiUserHandle, data, MAX_CERT_SIZE, &dataLength);
  if (statusOK(status)) status = caObjectID(pkiUserHandle, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
  if (statusError(status)) {
    retExt(status, errorInfo, "Couldn't extract PKI user data to add to certificate store");
  }
  // Opens the transaction that the log row below commits, so a user isn't stored without a record
  // of it.
  status = addCert(dbmsInfo, pkiUserHandle, QUIL_CERTTYPE_PKIUSER, CA_ADD_COMPLETE,
                   DBMS_UPDATE_BEGIN, errorInfo);
  if (statusOK(status)) {
    status = updateCertLog(dbmsInfo, QUIL_CERTACTION_ADD_USER, certID, ENCODED_DBXKEYID_SIZE,
                           nullptr, 0, nullptr, 0, data, dataLength, DBMS_UPDATE_COMMIT);
  }
  std::memset(data, 0, sizeof(data));
  if (statusOK(status)) return QUIL_OK;
  caAbort(dbmsInfo);
  return reportBackend(status, dbmsInfo, errorInfo, "PKI user add operation failed: ");
}

int32_t caDeletePKIUser(DbmsInfo* dbmsInfo, int32_t keyIDtype, const void* keyID,
                        int32_t keyIDlength, ErrorInfo* errorInfo) noexcept {
  // Users can be deleted by name or URI only, not by an encoded ID.
  if (dbmsInfo == nullptr || errorInfo == nullptr ||
      (keyIDtype != QUIL_KEYID_NAME && keyIDtype != QUIL_KEYID_URI) || keyID == nullptr ||
      keyIDlength < 2 || keyIDlength > MAX_KEYSET_NAME) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t pkiUser = -1;
  // Keeps the details of the lookup apart from the caller's errorInfo until it's clear which error
  // to report.
  ErrorInfo fetchError{};
  char keyIDtext[128];
  int32_t keyIDtextLength = 0;
  int32_t status =
      makeKeyID(keyIDtext, sizeof(keyIDtext), &keyIDtextLength, keyIDtype, keyID, keyIDlength);
  if (statusOK(status)) {
    // The user is fetched just for its fingerprint, since the delete works by certID and the
    // caller knows only a name or URI. The object is released as soon as the ID is copied.
    status = getItemData(dbmsInfo, &pkiUser, nullptr, KEYMGMT_ITEM_PKIUSER, keyIDtype, keyIDtext,
                         keyIDtextLength, 0, &fetchError);
  }
  char certID[ENCODED_DBXKEYID_SIZE + 1];
  if (statusOK(status)) {
    status = caObjectID(pkiUser, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
    caDestroyObject(pkiUser);
  }
  if (statusError(status)) {
    return retExtErrFn(status, errorInfo,
                       fetchError.errorStringLength > 0 ? &fetchError : dbmsErrorInfo(dbmsInfo),
                       "Couldn't get information on PKI user to be deleted: ");
  }
  status = caUpdateWithID(dbmsInfo, "DELETE FROM pkiUsers WHERE certID = ?", certID,
                          ENCODED_DBXKEYID_SIZE, DBMS_UPDATE_BEGIN);
  if (statusOK(status)) {
    // The user's fingerprint is logged as the subject of the action, with no certID and no data
    // for the row itself.
    status = updateCertLog(dbmsInfo, QUIL_CERTACTION_DELETE_USER, nullptr, 0, nullptr, 0, certID,
                           ENCODED_DBXKEYID_SIZE, nullptr, 0, DBMS_UPDATE_COMMIT);
  }
  if (statusOK(status)) return QUIL_OK;
  caAbort(dbmsInfo);
  return reportBackend(status, dbmsInfo, errorInfo, "PKI user delete operation failed: ");
}

namespace {

// Inside the adding transaction, after its first write: the user behind the authorising
// certificate exists and, for an initial request, nothing was issued on that authority yet.
// The store's writer lock (or serializable isolation) orders two such checks.
[[nodiscard]] int32_t checkAuthority(DbmsInfo* dbmsInfo, const char* authCertID,
                                     bool oneIssueOnly, ErrorInfo* errorInfo) noexcept {
  int32_t pkiUser = -1;
  ErrorInfo userError{};
  int32_t status = caGetIssuingUser(dbmsInfo, &pkiUser, authCertID, ENCODED_DBXKEYID_SIZE,
                                    &userError);
  if (statusError(status)) {
    // A timeout says nothing about whether the user exists, so it goes back unchanged for the
    // caller to roll back and report. Other failures are treated as a missing user.
    if (status == QUIL_ERROR_TIMEOUT) return status;
    // The request's row is already written at this point and has to go before the error row is
    // stored separately.
    caAbort(dbmsInfo);
    (void)updateCertErrorLog(dbmsInfo, QUIL_ERROR_DUPLICATE,
                             "Certificate request submitted for nonexistent PKI user", nullptr, 0,
                             authCertID, ENCODED_DBXKEYID_SIZE, nullptr, 0, nullptr, 0);
    retExt(QUIL_ERROR_PERMISSION, errorInfo,
           "Certificate request submitted for nonexistent PKI user");
  }
  // Only the user's existence matters, so the object is released at once.
  caDestroyObject(pkiUser);
  if (!oneIssueOnly) return QUIL_OK;
  char certID[MAX_ENCODED_CERT_SIZE + 1];
  int32_t certIDlength = 0;
  // The current request's own log row is written after this check, so a match can only come from
  // an earlier operation on the same authority.
  status = caQueryValue(dbmsInfo, "SELECT certID FROM certLog WHERE reqCertID = ? AND action = 7",
                        authCertID, ENCODED_DBXKEYID_SIZE, certID, sizeof(certID), &certIDlength);
  // Finding nothing is the good case: the authority is unused, and the error details left by the
  // query are cleared.
  if (status == QUIL_ERROR_NOTFOUND) {
    resetErrorInfo(dbmsInfo);
    return QUIL_OK;
  }
  // Returned without a text of its own; caAddCertRequest notices that and adds the database's
  // details.
  if (statusError(status)) return status;
  caAbort(dbmsInfo);
  (void)updateCertErrorLog(dbmsInfo, QUIL_ERROR_DUPLICATE,
                           "Attempt to authorise additional certificate issue when a certificate "
                           "for this user has already been issued",
                           nullptr, 0, authCertID, ENCODED_DBXKEYID_SIZE, nullptr, 0, nullptr, 0);
  retExt(QUIL_ERROR_DUPLICATE, errorInfo,
         "Attempt to authorise additional certificate issue when a certificate for this user has "
         "already been issued");
}

}  // namespace

int32_t caAddCertRequest(DbmsInfo* dbmsInfo, int32_t requestHandle, int32_t certType,
                         bool isRenewal, bool oneIssueOnly, ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || errorInfo == nullptr ||
      (certType != QUIL_CERTTYPE_PKCS10_REQUEST && certType != QUIL_CERTTYPE_CRMF_REQUEST &&
       certType != QUIL_CERTTYPE_REVOCATION_REQUEST)) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isRevocation = certType == QUIL_CERTTYPE_REVOCATION_REQUEST;
  // A revocation request arrives as the application built it; its data export completes it.
  uint8_t data[MAX_CERT_SIZE];
  int32_t dataLength = 0;
  // The status is kept and looked at after checkRequest, so an unsuitable request is reported as
  // such even when its export failed too.
  int32_t status =
      isRevocation ? caCompleteObject(requestHandle, data, MAX_CERT_SIZE, &dataLength)
                   : extractCertData(requestHandle, QUIL_CERTFORMAT_CERTIFICATE, data,
                                     MAX_CERT_SIZE, &dataLength);
  if (!checkRequest(requestHandle, 0)) {
    retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Certificate request information inconsistent/invalid");
  }
  char certID[ENCODED_DBXKEYID_SIZE + 1];
  if (statusOK(status)) status = caObjectID(requestHandle, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
  if (statusError(status)) {
    retExt(status, errorInfo, "Couldn't extract certificate request data to add to certificate store");
  }
  if (isRevocation) {
    char issuerID[ENCODED_DBXKEYID_SIZE + 1];
    status = caObjectID(requestHandle, QUIL_IATTR_ISSUERANDSERIALNUMBER, issuerID);
    if (statusOK(status)) {
      // The certificate must still be in the store, as there is nothing to revoke otherwise.
      status = caQueryCheck(dbmsInfo, "SELECT certData FROM certificates WHERE issuerID = ?",
                            issuerID, ENCODED_DBXKEYID_SIZE, DBMS_CACHEDQUERY_ISSUERID);
    }
    if (statusError(status)) {
      // A request that was already processed no longer finds its certificate, but its own
      // fingerprint is in the log. That makes it a duplicate; without such a row the certificate
      // is simply not found.
      const bool seenBefore = statusOK(caQueryCheck(
          dbmsInfo, "SELECT certData FROM certLog WHERE certID = ?", certID, ENCODED_DBXKEYID_SIZE));
      resetErrorInfo(dbmsInfo);
      retExt(seenBefore ? QUIL_ERROR_DUPLICATE : QUIL_ERROR_NOTFOUND, errorInfo,
             "Revocation request doesn't correspond to a currently active certificate");
    }
  }
  char authCertID[ENCODED_DBXKEYID_SIZE + 1];
  // Not having an authorising certificate is no error: the check against the log is skipped and
  // the log row gets no reqCertID.
  const bool hasAuthority = statusOK(caObjectID(requestHandle, QUIL_IATTR_AUTHCERTID, authCertID));

  // The row first: it takes the write lock that orders the checks below between processes.
  if (isRevocation) {
    // Working space for bindCertData; it is declared beside the bound values so that it outlives
    // the update that uses them.
    char encoded[MAX_ENCODED_CERT_SIZE + 8];
    DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
    // The order follows the two placeholders: the fingerprint first, then the request data.
    bound[0] = DbmsBoundData{BOUND_DATA_STRING, certID, ENCODED_DBXKEYID_SIZE};
    status = bindCertData(dbmsInfo, &bound[1], data, dataLength, encoded, sizeof(encoded));
    if (statusOK(status)) {
      status = dbmsPerformUpdate(dbmsInfo,
                                 "INSERT INTO certRequests VALUES (6, '', '', '', '', '', '', '', ?, ?)",
                                 bound, DBMS_UPDATE_BEGIN);
    }
  } else {
    // Both kinds of certificate request are passed on with the CRMF type, so from here on a PKCS
    // #10 request takes the same route.
    status = addCert(dbmsInfo, requestHandle, QUIL_CERTTYPE_CRMF_REQUEST, CA_ADD_COMPLETE,
                     DBMS_UPDATE_BEGIN, errorInfo);
  }
  if (statusError(status)) {
    caAbort(dbmsInfo);
    return reportBackend(status, dbmsInfo, errorInfo, "Certificate request add operation failed: ");
  }
  if (hasAuthority) {
    status = checkAuthority(dbmsInfo, authCertID, oneIssueOnly, errorInfo);
    if (statusError(status)) {
      caAbort(dbmsInfo);
      // A refusal by checkAuthority has already set its own text, which is kept. A bare status,
      // such as a timeout, is reported with the database's details.
      if (errorInfo->errorStringLength > 0) return status;
      return reportBackend(status, dbmsInfo, errorInfo,
                           "Certificate request add operation failed: ");
    }
  }
  // A revocation request is logged as such whatever isRenewal says; the flag only separates
  // renewals from first requests.
  const int32_t action = isRevocation ? QUIL_CERTACTION_ADD_REVOCATION_REQUEST
                         : isRenewal  ? QUIL_CERTACTION_ADD_RENEWAL_REQUEST
                                      : QUIL_CERTACTION_ADD_REQUEST;
  // Commits the request's row and its log row together. The authorising ID stored here as
  // reqCertID is the link that caGetIssuingUser later follows back to the user.
  status = updateCertLog(dbmsInfo, action, certID, ENCODED_DBXKEYID_SIZE,
                         hasAuthority ? authCertID : nullptr, hasAuthority ? ENCODED_DBXKEYID_SIZE : 0,
                         nullptr, 0, data, dataLength, DBMS_UPDATE_COMMIT);
  if (statusOK(status)) return QUIL_OK;
  caAbort(dbmsInfo);
  return reportBackend(status, dbmsInfo, errorInfo, "Certificate request add operation failed: ");
}

}  // namespace qv
