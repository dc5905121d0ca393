// Issuing certificates from stored requests: in one step, or pending until the client confirms,
// and the completion, drop or renewal steps that follow a pending issue.
#include <cstdio>
#include <cstring>

#include "keysets/ca.h"

namespace qv {
namespace {

// Bits 5 and 6 of the X.509 key usage: 0x20 + 0x40 = 0x60.
constexpr int32_t KEYUSAGE_CA = 0x60;  // keyCertSign, cRLSign

// The certificate's certID with the partial-row marker in its first two characters.
void markedID(char* output, const char* certID, char marker) noexcept {
  // The copy includes the terminator, and the marker overwrites two characters instead of adding
  // any, so the length stays ENCODED_DBXKEYID_SIZE. With '-', an ID that starts "abcd" becomes
  // "--cd".
  std::memcpy(output, certID, ENCODED_DBXKEYID_SIZE + 1);
  output[0] = marker;
  output[1] = marker;
}

[[nodiscard]] int32_t failBackend(int32_t status, DbmsInfo* dbmsInfo, ErrorInfo* errorInfo,
                                  const char* text) noexcept {
  // Reads the live database error, so it fits only where no abort or log call has come in between;
  // the other paths save a copy first.
  return retExtErrFn(status, errorInfo, dbmsErrorInfo(dbmsInfo), "%s: ", text);
}

// The new certificate takes what the request asks for, unless that would make it a CA.
[[nodiscard]] int32_t buildCertificate(int32_t* certificate, int32_t request) noexcept {
  int32_t handle = -1;
  int32_t status = caCreateCertObject(QUIL_CERTTYPE_CERTIFICATE, &handle);
  if (statusError(status)) return status;
  // Setting the request as an attribute is what fills the new certificate from it.
  status = caSetNumeric(handle, QUIL_ATTR_CERT_CERTREQUEST, request);
  if (statusError(status)) {
    caDestroyObject(handle);
    return status;
  }
  *certificate = handle;
  return QUIL_OK;
}

// Describes a CA in a second certificate object and sets that as the template of the new one. The
// template lists what the new certificate must not have, so a request for CA rights makes the last
// call fail.
[[nodiscard]] int32_t applyTemplate(int32_t certificate) noexcept {
  int32_t templateCert = -1;
  int32_t status = caCreateCertObject(QUIL_CERTTYPE_CERTIFICATE, &templateCert);
  if (statusError(status)) return status;
  status = caSetNumeric(templateCert, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, TRUE_WORD);
  if (statusOK(status)) status = caSetNumeric(templateCert, QUIL_ATTR_EXT_KEYUSAGE, KEYUSAGE_CA);
  if (statusOK(status)) status = caSetNumeric(certificate, QUIL_IATTR_CERTTEMPLATE, templateCert);
  // Needed only while it is being applied, so it is released on success and failure alike.
  caDestroyObject(templateCert);
  return status;
}

}  // namespace

// Finds out from the log whether a request was added as a new issue or as a renewal. The handle
// may be the request itself or, with isCertificate, a certificate made from one.
int32_t getCertIssueType(DbmsInfo* dbmsInfo, int32_t handle, int32_t* issueType,
                         bool isCertificate) noexcept {
  if (dbmsInfo == nullptr || issueType == nullptr) return QUIL_ERROR_INTERNAL;
  *issueType = 0;
  char certID[MAX_ENCODED_CERT_SIZE + 1];
  int32_t certIDlength = ENCODED_DBXKEYID_SIZE;
  int32_t status = caObjectID(handle, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
  if (statusError(status)) return status;
  if (isCertificate) {
    char reqCertID[MAX_ENCODED_CERT_SIZE + 1];
    int32_t length = 0;
    // The log row written at issue holds both IDs, so it leads from the certificate back to its
    // request, whose own row is no longer in certRequests by then.
    status = caQueryValue(dbmsInfo, "SELECT reqCertID FROM certLog WHERE certID = ?", certID,
                          ENCODED_DBXKEYID_SIZE, reqCertID, sizeof(reqCertID), &length);
    if (statusError(status)) return status;
    // Cut to the ID size, so the copy stays within certID; the ID is passed on together with this
    // length.
    certIDlength = length < ENCODED_DBXKEYID_SIZE ? length : ENCODED_DBXKEYID_SIZE;
    std::memcpy(certID, reqCertID, static_cast<size_t>(certIDlength));
  }
  bool matches = false;
  status = caLogActionIs(dbmsInfo, certID, certIDlength, QUIL_CERTACTION_ADD_REQUEST, &matches);
  if (statusOK(status) && matches) {
    *issueType = CA_ISSUE_NEW;
    return QUIL_OK;
  }
  if (statusOK(status)) {
    status = caLogActionIs(dbmsInfo, certID, certIDlength, QUIL_CERTACTION_ADD_RENEWAL_REQUEST,
                           &matches);
  }
  if (statusError(status)) return status;
  // Neither kind of request was logged under this ID, so the type can't be told.
  if (!matches) return QUIL_ERROR_NOTFOUND;
  *issueType = CA_ISSUE_RENEWAL;
  return QUIL_OK;
}

// Builds, restricts and signs the certificate, then stores it in one transaction that also removes
// the request. A pending issue differs in the marked row it stores and the action it logs, and
// caIssueCertComplete has to finish it.
int32_t caIssueCert(DbmsInfo* dbmsInfo, int32_t* certificate, int32_t caKey, int32_t request,
                    int32_t action, ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || errorInfo == nullptr ||
      (action != QUIL_CERTACTION_ISSUE_PENDING && action != QUIL_CERTACTION_ISSUE_CERT)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (certificate != nullptr) *certificate = -1;
  const bool isPending = action == QUIL_CERTACTION_ISSUE_PENDING;
  int32_t issueType = 0;
  char reqCertID[ENCODED_DBXKEYID_SIZE + 1];
  // Comes first, so a request that was not added through the store's log is turned down before a
  // certificate is made.
  int32_t status = getCertIssueType(dbmsInfo, request, &issueType, false);
  if (statusOK(status)) status = caObjectID(request, QUIL_ATTR_CERT_FINGERPRINT_SHA1, reqCertID);
  if (statusError(status)) {
    resetErrorInfo(dbmsInfo);
    retExtArg(isArgError(status) ? QUIL_ARGERROR_NUM2 : status, errorInfo,
           "Couldn't extract certificate request information needed to issue certificate");
  }
  int32_t newCert = -1;
  status = buildCertificate(&newCert, request);
  if (statusError(status)) {
    retExt(status, errorInfo, "Couldn't create certificate from certificate request data");
  }
  // Has to come after the request's contents are in and before signing, so that a CA certificate
  // isn't signed at all.
  status = applyTemplate(newCert);
  if (statusError(status)) {
    caDestroyObject(newCert);
    retExtArg(status == QUIL_ERROR_INVALID ? QUIL_ARGERROR_NUM2 : status, errorInfo,
           "Certificate request contains attributes that would result in the creation of a CA "
           "rather than a normal user certificate");
  }
  status = krnlSendMessage(newCert, internalMessage(MSG_CERT_SIGN), nullptr, caKey);
  if (statusError(status)) {
    caDestroyObject(newCert);
    retExtArg(status == QUIL_ARGERROR_VALUE ? QUIL_ARGERROR_NUM1 : status, errorInfo,
           "Couldn't sign certificate created from certificate request");
  }
  char certID[ENCODED_DBXKEYID_SIZE + 1], keyID[ENCODED_DBXKEYID_SIZE + 1];
  uint8_t data[MAX_CERT_SIZE];
  int32_t dataLength = 0, keyIDlength = 0;
  // The fingerprint covers the signature too, so the certID exists only once the certificate is
  // signed.
  status = caObjectID(newCert, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
  if (statusOK(status)) status = getCertKeyID(keyID, sizeof(keyID), &keyIDlength, newCert);
  if (statusOK(status)) {
    status = extractCertData(newCert, QUIL_CERTFORMAT_CERTIFICATE, data, MAX_CERT_SIZE, &dataLength);
  }
  if (statusError(status)) {
    caDestroyObject(newCert);
    retExt(status, errorInfo, "Couldn't extract new certificate data to add to certificate store");
  }
  // A pending row has a marked keyID and so doesn't meet a full row for the same key by itself;
  // the clash is looked for here. A renewal is left out because its old certificate may well use
  // the same key.
  if (isPending && issueType == CA_ISSUE_NEW) {
    status = caQueryCheck(dbmsInfo, "SELECT certData FROM certificates WHERE keyID = ?", keyID,
                          keyIDlength);
    // Finding no row is the good outcome, so its not-found details are cleared.
    resetErrorInfo(dbmsInfo);
    if (statusOK(status)) {
      caDestroyObject(newCert);
      retExt(QUIL_ERROR_DUPLICATE, errorInfo, "Certificate already exists in certificate store");
    }
  }
  // Three updates form one transaction: the certificate begins it, the log row continues it and
  // the delete of the request commits it. If one fails, the request is still there for another
  // try.
  status = addCert(dbmsInfo, newCert, QUIL_CERTTYPE_CERTIFICATE,
                   isPending ? CA_ADD_PARTIAL : CA_ADD_COMPLETE, DBMS_UPDATE_BEGIN, errorInfo);
  if (statusOK(status)) {
    // Storing reqCertID beside certID is what lets getCertIssueType find the request later.
    status = updateCertLog(dbmsInfo, action, certID, ENCODED_DBXKEYID_SIZE, reqCertID,
                           ENCODED_DBXKEYID_SIZE, nullptr, 0, data, dataLength,
                           DBMS_UPDATE_CONTINUE);
  }
  if (statusOK(status)) {
    status = caUpdateWithID(dbmsInfo, "DELETE FROM certRequests WHERE certID = ?", reqCertID,
                            ENCODED_DBXKEYID_SIZE, DBMS_UPDATE_COMMIT);
  }
  if (statusError(status)) {
    const char* text = isPending ? "Certificate creation operation failed"
                                 : "Certificate issue operation failed";
    ErrorInfo backend{};
    // Copied before the abort and the log call, which could both replace the database's error
    // details.
    copyErrorInfo(&backend, dbmsErrorInfo(dbmsInfo));
    // Must come before the error log entry, which would otherwise be part of the failed
    // transaction and be rolled back with it.
    caAbort(dbmsInfo);
    (void)updateCertErrorLog(dbmsInfo, status, text, nullptr, 0, reqCertID, ENCODED_DBXKEYID_SIZE,
                             nullptr, 0, nullptr, 0);
    caDestroyObject(newCert);
    return retExtErrFn(status, errorInfo, &backend, "%s: ", text);
  }
  // A caller that passes a pointer owns the object; with null it is destroyed, as the store
  // already has the certificate.
  if (certificate != nullptr) *certificate = newCert;
  else caDestroyObject(newCert);
  return QUIL_OK;
}

// Moves a certificate from one row state to the next by adding the new row and deleting the old
// one. A new issue goes from '--' to a full row; a renewal goes from '--' to '##' and then from
// '##' to a full row.
int32_t completeCert(DbmsInfo* dbmsInfo, int32_t certHandle, int32_t step,
                     ErrorInfo* errorInfo) noexcept {
  // The range check relies on the step constants being consecutive, with CA_COMPLETE_NEW lowest
  // and CA_COMPLETE_RENEW_LAST highest.
  if (dbmsInfo == nullptr || errorInfo == nullptr || step < CA_COMPLETE_NEW ||
      step > CA_COMPLETE_RENEW_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  char certID[ENCODED_DBXKEYID_SIZE + 1], oldRowID[ENCODED_DBXKEYID_SIZE + 1];
  int32_t status = caObjectID(certHandle, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
  if (statusError(status)) return status;
  // Names the row being replaced, not the one being written: '#' only in the last renewal step,
  // '-' in the other two.
  markedID(oldRowID, certID, step == CA_COMPLETE_RENEW_LAST ? '#' : '-');
  const int32_t addType = step == CA_COMPLETE_NEW           ? CA_ADD_COMPLETE
                          : step == CA_COMPLETE_RENEW_FIRST ? CA_ADD_PARTIAL_RENEWAL
                                                            : CA_ADD_RENEWAL_COMPLETE;
  // The first renewal step isn't the end of the issue, so it writes no log row, and its delete has
  // to commit the transaction instead.
  const bool logs = step != CA_COMPLETE_RENEW_FIRST;
  status = addCert(dbmsInfo, certHandle, QUIL_CERTTYPE_CERTIFICATE, addType, DBMS_UPDATE_BEGIN,
                   errorInfo);
  if (statusOK(status)) {
    // The old row goes in the same transaction as the new one, so a failure leaves the certificate
    // in its earlier state and not missing or stored twice.
    status = caUpdateWithID(dbmsInfo, "DELETE FROM certificates WHERE certID = ?", oldRowID,
                            ENCODED_DBXKEYID_SIZE, logs ? DBMS_UPDATE_CONTINUE : DBMS_UPDATE_COMMIT);
  }
  if (statusOK(status) && logs) {
    status = updateCertLog(dbmsInfo, QUIL_CERTACTION_ISSUE_COMPLETE, nullptr, 0, nullptr, 0, certID,
                           ENCODED_DBXKEYID_SIZE, nullptr, 0, DBMS_UPDATE_COMMIT);
  }
  if (statusOK(status)) return QUIL_OK;
  ErrorInfo backend{};
  copyErrorInfo(&backend, dbmsErrorInfo(dbmsInfo));
  caAbort(dbmsInfo);
  (void)updateCertErrorLog(dbmsInfo, status, "Certificate creation - completion operation failed",
                           nullptr, 0, nullptr, 0, certID, ENCODED_DBXKEYID_SIZE, nullptr, 0);
  return retExtErrFn(status, errorInfo, &backend,
                     "Certificate creation - completion operation failed: ");
}

// Revokes the certificate being replaced, then turns the '##' row into a full one. It can be run
// again after a failure, and runPartialPhase calls it for '##' rows that were left behind.
int32_t completeCertRenewal(DbmsInfo* dbmsInfo, int32_t certHandle, ErrorInfo* errorInfo) noexcept {
  char keyID[ENCODED_DBXKEYID_SIZE + 1];
  int32_t keyIDlength = 0;
  int32_t status = getCertKeyID(keyID, sizeof(keyID), &keyIDlength, certHandle);
  if (statusError(status)) return status;
  int32_t oldCert = -1;
  ErrorInfo fetchError{};
  // The old certificate is found by the new one's plain keyID; the new one's own row still has a
  // marked keyID at this point.
  status = getItemData(dbmsInfo, &oldCert, nullptr, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_KEYID,
                       keyID, keyIDlength, 0, &fetchError);
  // No certificate is left under this key, for example because an earlier run revoked it and then
  // stopped, so only the last step remains.
  if (status == QUIL_ERROR_NOTFOUND) {
    resetErrorInfo(dbmsInfo);
    return completeCert(dbmsInfo, certHandle, CA_COMPLETE_RENEW_LAST, errorInfo);
  }
  if (statusError(status)) {
    return retExtErrFn(status, errorInfo, &fetchError,
                       "Couldn't get information for the certificate to be renewed: ");
  }
  // The old certificate goes before the new row is completed, so that two full rows don't share
  // one keyID.
  status = revokeCertDirect(dbmsInfo, oldCert, QUIL_CERTACTION_REVOKE_CERT, errorInfo);
  caDestroyObject(oldCert);
  if (statusError(status)) return status;
  return completeCert(dbmsInfo, certHandle, CA_COMPLETE_RENEW_LAST, errorInfo);
}

int32_t caIssueCertComplete(DbmsInfo* dbmsInfo, int32_t certHandle, int32_t action,
                            ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || errorInfo == nullptr) return QUIL_ERROR_INTERNAL;
  switch (action) {
    case QUIL_CERTACTION_ISSUE_COMPLETE: {
      int32_t issueType = 0;
      // Passes true because the handle is a certificate, whose request has to be looked up in the
      // log first.
      int32_t status = getCertIssueType(dbmsInfo, certHandle, &issueType, true);
      if (statusError(status)) {
        return failBackend(status, dbmsInfo, errorInfo,
                           "Couldn't get original certificate issue type to complete certificate "
                           "issue operation");
      }
      status = completeCert(dbmsInfo, certHandle,
                            issueType == CA_ISSUE_RENEWAL ? CA_COMPLETE_RENEW_FIRST : CA_COMPLETE_NEW,
                            errorInfo);
      // For a renewal the '##' row is committed by now. If the next call fails, that row stays and
      // shows the cleanup where to go on.
      if (statusError(status) || issueType != CA_ISSUE_RENEWAL) return status;
      return completeCertRenewal(dbmsInfo, certHandle, errorInfo);
    }
    case QUIL_CERTACTION_ISSUE_DROP: {
      char certID[ENCODED_DBXKEYID_SIZE + 1], partialID[ENCODED_DBXKEYID_SIZE + 1];
      int32_t status = caObjectID(certHandle, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
      if (statusError(status)) return status;
      // A pending certificate is stored under its marked ID, so the plain certID wouldn't match
      // the row; the log entries use the plain one.
      markedID(partialID, certID, '-');
      status = caUpdateWithID(dbmsInfo, "DELETE FROM certificates WHERE certID = ?", partialID,
                              ENCODED_DBXKEYID_SIZE, DBMS_UPDATE_BEGIN);
      if (statusOK(status)) {
        status = updateCertLog(dbmsInfo, QUIL_CERTACTION_ISSUE_DROP, nullptr, 0, nullptr, 0, certID,
                               ENCODED_DBXKEYID_SIZE, nullptr, 0, DBMS_UPDATE_COMMIT);
      }
      if (statusOK(status)) return QUIL_OK;
      caAbort(dbmsInfo);
      (void)updateCertErrorLog(dbmsInfo, status,
                               "Certificate creation - drop operation failed, performing straight "
                               "delete",
                               nullptr, 0, nullptr, 0, certID, ENCODED_DBXKEYID_SIZE, nullptr, 0);
      // Tried again outside a transaction and without the drop's log row, so a failure to log
      // doesn't keep the pending certificate in the store.
      status = caUpdateWithID(dbmsInfo, "DELETE FROM certificates WHERE certID = ?", partialID,
                              ENCODED_DBXKEYID_SIZE, DBMS_UPDATE_NORMAL);
      if (statusOK(status)) return QUIL_OK;
      ErrorInfo backend{};
      copyErrorInfo(&backend, dbmsErrorInfo(dbmsInfo));
      (void)updateCertErrorLog(dbmsInfo, status, "Fallback straight delete failed", nullptr, 0,
                               nullptr, 0, certID, ENCODED_DBXKEYID_SIZE, nullptr, 0);
      return retExtErrFn(status, errorInfo, &backend,
                         "Certificate creation - drop operation failed: ");
    }
    // The client has to hand in the certificate here; runPartialPhase makes the same call for
    // pending ones that were not confirmed.
    case QUIL_CERTACTION_ISSUE_REVERSE:
      return revokeCertDirect(dbmsInfo, certHandle, action, errorInfo);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
