// Revoking certificates of a CA store: from a revocation request, or directly when a pending
// issue is reversed or a renewed certificate replaced. The CRLs row, the log row and the
// deletions form one transaction.
#include <cstdio>
#include <cstring>

#include "keysets/ca.h"

namespace qv {
namespace {

// Turns a revocation into a CRL entry and applies it to the store. revokeCertDirect builds the CRL
// from a certificate and passes both to caRevokeCert, which can also start from a revocation
// request and then finds the certificate and builds the CRL itself. The first write opens the
// transaction and the delete from certificates commits it. If a step fails, handleFailure rolls
// back and logs the error, and for direct revocations it tries to remove the certificate with a
// plain delete. Objects are released by the function that created or fetched them.
constexpr int32_t REASON_SUPERSEDED = 4;
constexpr int32_t REASON_NEVER_VALID = 20;  // kept in the extended-reason extension

// The message carries a pointer to the local copy of the time, which lives until the call returns.
[[nodiscard]] int32_t setTime(int32_t handle, int32_t attribute, int64_t value) noexcept {
  MessageData msgData;
  setMessageData(&msgData, &value, sizeof(value));
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// The error row of a failed revocation and, where the store can, the fallback delete.
[[nodiscard]] int32_t handleFailure(DbmsInfo* dbmsInfo, int32_t status, int32_t action,
                                    bool fromRequest, const char* reqCertID,
                                    const char* deleteID, const char* certID,
                                    ErrorInfo* errorInfo) noexcept {
  ErrorInfo backend{};
  // Saved first, because the abort and the log row go through the same dbmsInfo and can replace
  // its error details.
  copyErrorInfo(&backend, dbmsErrorInfo(dbmsInfo));
  caAbort(dbmsInfo);
  const int32_t reqLength = reqCertID != nullptr ? ENCODED_DBXKEYID_SIZE : 0;
  // A failed request gets no fallback: the rollback keeps both the request and the certificate, so
  // the revocation can be tried again.
  if (fromRequest) {
    (void)updateCertErrorLog(dbmsInfo, status, "Certificate revocation operation failed", nullptr,
                             0, reqCertID, reqLength, certID, ENCODED_DBXKEYID_SIZE, nullptr, 0);
    return retExtErrFn(status, errorInfo, &backend, "Certificate revocation operation failed: ");
  }
  const bool isReversal = action == QUIL_CERTACTION_ISSUE_REVERSE;
  const char* what = isReversal ? "Certificate issue reversal operation failed"
                                : "Revocation of certificate to be replaced failed";
  char text[128];
  // The longer of the two texts gives 47 + 28 = 75 characters, so nothing is cut at 128.
  std::snprintf(text, sizeof(text), "%s, performing straight delete", what);
  (void)updateCertErrorLog(dbmsInfo, status, text, nullptr, 0, nullptr, 0, certID,
                           ENCODED_DBXKEYID_SIZE, nullptr, 0);
  // Runs as an update of its own, after the rollback. It takes the certificate out of the store
  // but adds no CRL row.
  const int32_t deleteStatus = caUpdateWithID(dbmsInfo, "DELETE FROM certificates WHERE certID = ?",
                                              deleteID, ENCODED_DBXKEYID_SIZE, DBMS_UPDATE_NORMAL);
  if (statusOK(deleteStatus)) {
    static constexpr char kWarning[] =
        "Warning: Direct certificate revocation operation failed, revocation was handled via "
        "straight delete";
    // The caller gets QUIL_OK together with a warning text, so a filled error string doesn't by
    // itself mean failure here. The length leaves out the terminator.
    setErrorString(errorInfo, kWarning, static_cast<int32_t>(sizeof(kWarning) - 1));
    return QUIL_OK;
  }
  // From here on the failed delete is what gets reported, with its own status and database details
  // in place of the first error's.
  copyErrorInfo(&backend, dbmsErrorInfo(dbmsInfo));
  (void)updateCertErrorLog(dbmsInfo, deleteStatus, "Fallback straight delete failed", nullptr, 0,
                           nullptr, 0, certID, ENCODED_DBXKEYID_SIZE, nullptr, 0);
  return retExtErrFn(deleteStatus, errorInfo, &backend, "%s: ", what);
}

}  // namespace

int32_t revokeCertDirect(DbmsInfo* dbmsInfo, int32_t certHandle, int32_t action,
                         ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || errorInfo == nullptr ||
      (action != QUIL_CERTACTION_ISSUE_REVERSE && action != QUIL_CERTACTION_REVOKE_CERT)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t crl = -1;
  int32_t status = caCreateCertObject(QUIL_CERTTYPE_CRL, &crl);
  // Setting the certificate on an empty CRL makes the entry that the later steps describe.
  if (statusOK(status)) status = caSetNumeric(crl, QUIL_ATTR_CERT_CERTIFICATE, certHandle);
  if (statusError(status)) {
    // Harmless if creation itself failed, since crl is -1 then.
    caDestroyObject(crl);
    retExt(status, errorInfo, "Couldn't create CRL entry from certificate to be revoked");
  }
  // A plain revoke on this path means the certificate is being replaced, so the reason is that it
  // was superseded.
  if (action == QUIL_CERTACTION_REVOKE_CERT) {
    status = caSetNumeric(crl, QUIL_ATTR_EXT_REASONCODE, REASON_SUPERSEDED);
  } else {
    // A certificate that was never confirmed was never valid: revoked from its first moment.
    int64_t validFrom = 0;
    MessageData msgData;
    setMessageData(&msgData, &validFrom, sizeof(validFrom));
    status = krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CERT_VALIDFROM);
    if (statusOK(status)) status = setTime(crl, QUIL_ATTR_CERT_REVOCATIONDATE, validFrom);
    if (statusOK(status)) status = setTime(crl, QUIL_ATTR_EXT_INVALIDITYDATE, validFrom);
    if (statusOK(status)) status = caSetNumeric(crl, QUIL_ATTR_EXT_REASONCODE, REASON_NEVER_VALID);
  }
  // Goes on last, once the reason and any dates are in place, as it marks the CRL as complete.
  if (statusOK(status)) status = caSetNumeric(crl, QUIL_IATTR_INITIALISED, QUIL_UNUSED);
  if (statusError(status)) {
    caDestroyObject(crl);
    retExt(status, errorInfo,
           "Couldn't add revocation status information to CRL for certificate revocation");
  }
  status = caRevokeCert(dbmsInfo, crl, certHandle, action, errorInfo);
  // caRevokeCert leaves the CRL alone when it is given a certificate handle, so it is released
  // here whatever the outcome.
  caDestroyObject(crl);
  return status;
}

int32_t caRevokeCert(DbmsInfo* dbmsInfo, int32_t object, int32_t certHandle, int32_t action,
                     ErrorInfo* errorInfo) noexcept {
  // QUIL_UNUSED as the certificate handle means that object is a revocation request; otherwise
  // object is a ready CRL for that certificate. The check below ties each form to the actions it
  // may be used with.
  const bool fromRequest = certHandle == QUIL_UNUSED;
  if (dbmsInfo == nullptr || errorInfo == nullptr ||
      (fromRequest && action != QUIL_CERTACTION_REVOKE_CERT &&
       action != QUIL_CERTACTION_CLEANUP_REVOKE) ||
      (!fromRequest && action != QUIL_CERTACTION_REVOKE_CERT &&
       action != QUIL_CERTACTION_ISSUE_REVERSE)) {
    return QUIL_ERROR_INTERNAL;
  }
  char reqCertID[ENCODED_DBXKEYID_SIZE + 1];
  int32_t crl = object, revokedCert = certHandle;
  int32_t status;
  if (fromRequest) {
    char issuerID[ENCODED_DBXKEYID_SIZE + 1];
    status = caObjectID(object, QUIL_ATTR_CERT_FINGERPRINT_SHA1, reqCertID);
    // The issuer and serial number in the request are the key under which the certificate is
    // looked up. reqCertID is filled on this path alone, so later uses test fromRequest first.
    if (statusOK(status)) status = caObjectID(object, QUIL_IATTR_ISSUERANDSERIALNUMBER, issuerID);
    if (statusError(status)) return status;
    ErrorInfo fetchError{};
    status = getItemData(dbmsInfo, &revokedCert, nullptr, KEYMGMT_ITEM_PUBLICKEY,
                         QUIL_IKEYID_ISSUERID, issuerID, ENCODED_DBXKEYID_SIZE, 0, &fetchError);
    if (statusError(status)) {
      return retExtErrFn(status, errorInfo, &fetchError,
                         "Couldn't find certificate to revoke in certificate store: ");
    }
    status = caCreateCertObject(QUIL_CERTTYPE_CRL, &crl);
    if (statusOK(status)) status = caSetNumeric(crl, QUIL_IATTR_REVREQUEST, object);
    if (statusError(status)) {
      // The certificate has been fetched by now, so both handles are given back.
      caDestroyObject(crl);
      caDestroyObject(revokedCert);
      retExt(status, errorInfo, "Couldn't create CRL from revocation request");
    }
  }
  char certID[ENCODED_DBXKEYID_SIZE + 1], deleteID[ENCODED_DBXKEYID_SIZE + 1];
  uint8_t entry[MAX_CERT_SIZE];
  int32_t entryLength = 0;
  // The ID and the encoded entry are obtained before the transaction opens, so a failure here
  // needs no rollback.
  status = caObjectID(revokedCert, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
  if (statusOK(status)) {
    status = extractCertData(crl, QUIL_IATTR_CRLENTRY, entry, MAX_CERT_SIZE, &entryLength);
  }
  if (statusError(status)) {
    // On the direct path both objects belong to the caller and must stay alive.
    if (fromRequest) {
      caDestroyObject(crl);
      caDestroyObject(revokedCert);
    }
    retExt(status, errorInfo, "Couldn't extract CRL data to add to certificate store");
  }
  std::memcpy(deleteID, certID, sizeof(certID));
  // A certificate whose issue is still pending is deleted under an ID with its first two
  // characters replaced, so AbCd... becomes --Cd.... The log rows keep the real certID.
  if (action == QUIL_CERTACTION_ISSUE_REVERSE) deleteID[0] = deleteID[1] = '-';
  status = addCRL(dbmsInfo, crl, revokedCert, DBMS_UPDATE_BEGIN, errorInfo);
  if (statusOK(status)) {
    // The log row names the certificate as its subject and carries the encoded CRL entry as data.
    status = updateCertLog(dbmsInfo, action, nullptr, 0, fromRequest ? reqCertID : nullptr,
                           fromRequest ? ENCODED_DBXKEYID_SIZE : 0, certID, ENCODED_DBXKEYID_SIZE,
                           entry, entryLength, DBMS_UPDATE_CONTINUE);
  }
  if (statusOK(status) && fromRequest) {
    status = caUpdateWithID(dbmsInfo, "DELETE FROM certRequests WHERE certID = ?", reqCertID,
                            ENCODED_DBXKEYID_SIZE, DBMS_UPDATE_CONTINUE);
  }
  if (statusOK(status)) {
    // This delete comes last in both forms, so the commit rests on it. Until then, the CRL row,
    // the log row and the removed request can still be rolled back together.
    status = caUpdateWithID(dbmsInfo, "DELETE FROM certificates WHERE certID = ?", deleteID,
                            ENCODED_DBXKEYID_SIZE, DBMS_UPDATE_COMMIT);
  }
  // Released only after addCRL has used them. The failure path below works from the copied IDs and
  // doesn't need the objects.
  if (fromRequest) {
    caDestroyObject(crl);
    caDestroyObject(revokedCert);
  }
  if (statusOK(status)) return QUIL_OK;
  return handleFailure(dbmsInfo, status, action, fromRequest, fromRequest ? reqCertID : nullptr,
                       deleteID, certID, errorInfo);
}

}  // namespace qv
