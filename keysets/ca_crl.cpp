// Issuing a CRL from every CRLs row of the CA. A CRL that would leave out a revoked certificate
// is never issued: a row that can't be read or added, or more rows than a CRL reader takes,
// fail the whole issue.
#include <cstring>

#include "keysets/ca.h"

namespace qv {
namespace {

// Decodes one stored row and hands it to the CRL object. readFailed tells the caller which of the
// two steps failed, since both can return QUIL_ERROR_BADDATA.
[[nodiscard]] int32_t addEntry(const DbmsInfo* dbmsInfo, int32_t crl, const char* row,
                               int32_t rowLength, bool* readFailed) noexcept {
  uint8_t entry[MAX_CERT_SIZE];
  int32_t entryLength = 0;
  *readFailed = true;
  if (statusError(caDecodeRow(dbmsInfo, row, rowLength, entry, MAX_CERT_SIZE, &entryLength))) {
    return QUIL_ERROR_BADDATA;
  }
  *readFailed = false;
  MessageData msgData;
  setMessageData(&msgData, entry, entryLength);
  const int32_t status = krnlSendMessage(crl, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                                         QUIL_IATTR_CRLENTRY);
  // A refused entry is a bad row in the store, not a fault of the caller's arguments.
  return isArgError(status) ? QUIL_ERROR_BADDATA : status;
}

// Reads every row of the ongoing query into the CRL; the query is closed on every path.
[[nodiscard]] int32_t readEntries(DbmsInfo* dbmsInfo, int32_t crl, const char* nameID,
                                  const char** failure) noexcept {
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, nameID, ENCODED_DBXKEYID_SIZE};
  char row[MAX_ENCODED_CERT_SIZE + 1];
  int32_t rowLength = 0;
  const int32_t rowSize =
      dbmsHasFlag(dbmsInfo, DBMS_FLAG_BINARYBLOBS) ? MAX_CERT_SIZE : MAX_ENCODED_CERT_SIZE + 1;
  // Starting the query also delivers the first row, which is why the loop below fetches only from
  // count 1 on.
  int32_t status = dbmsPerformQuery(dbmsInfo, "SELECT certData FROM CRLs WHERE nameID = ?", row,
                                    rowSize, &rowLength, bound, DBMS_CACHEDQUERY_NONE,
                                    DBMS_QUERY_START);
  if (status == QUIL_ERROR_COMPLETE || status == QUIL_ERROR_NOTFOUND) {
    resetErrorInfo(dbmsInfo);
    return QUIL_OK;  // no revocations: an empty CRL
  }
  if (statusError(status)) {
    *failure = "Couldn't initiate CRL data fetch from certificate store: ";
    return status;
  }
  int32_t count = 0;
  // count is the number of rows already added. If the limit were 3, three rows would go in, and at
  // count 3 one more fetch would decide: no row means success, a fourth row means overflow. The
  // fetch has to come before the limit check, or a store with exactly the limit would be refused.
  for (; count <= CA_MAX_CRL_ENTRIES; count++) {
    if (count > 0) {
      status = dbmsPerformQuery(dbmsInfo, nullptr, row, rowSize, &rowLength, nullptr,
                                DBMS_CACHEDQUERY_NONE, DBMS_QUERY_CONTINUE);
      if (status == QUIL_ERROR_COMPLETE) {
        // The end of the rows is the one successful way out of the loop.
        status = QUIL_OK;
        break;
      }
      if (statusError(status)) {
        *failure = "Some CRL entries couldn't be read from the certificate store";
        break;
      }
    }
    if (count == CA_MAX_CRL_ENTRIES) {
      status = QUIL_ERROR_OVERFLOW;
      *failure = "The certificate store holds more CRL entries than a CRL can carry";
      break;
    }
    bool readFailed = false;
    status = addEntry(dbmsInfo, crl, row, rowLength, &readFailed);
    if (statusError(status)) {
      *failure = readFailed ? "Some CRL entries couldn't be read from the certificate store"
                            : "Some CRL entries couldn't be added to the CRL";
      break;
    }
  }
  (void)dbmsStaticQuery(dbmsInfo, nullptr, DBMS_CACHEDQUERY_NONE, DBMS_QUERY_CANCEL);
  // At the limit each path breaks out of the loop, so this can hold only if the loop is changed;
  // it then keeps a partly read CRL from passing as complete.
  if (count > CA_MAX_CRL_ENTRIES) return QUIL_ERROR_INTERNAL;
  return status;
}

}  // namespace

// Entries are collected first and the signature comes last, because it covers them. The output
// stays -1 until the CRL is signed, and from then on the caller owns the object.
int32_t caIssueCRL(DbmsInfo* dbmsInfo, int32_t* crl, int32_t caKey, ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || crl == nullptr || errorInfo == nullptr) return QUIL_ERROR_INTERNAL;
  *crl = -1;
  char nameID[ENCODED_DBXKEYID_SIZE + 1];
  int32_t newCRL = -1;
  int32_t status = caObjectID(caKey, QUIL_IATTR_SUBJECT, nameID);
  if (statusOK(status)) status = caCreateCertObject(QUIL_CERTTYPE_CRL, &newCRL);
  if (statusError(status)) return status;
  // Used when readEntries fails without setting a text of its own, as with the internal error at
  // its end.
  const char* failure = "CRL entries couldn't be read from the certificate store";
  status = readEntries(dbmsInfo, newCRL, nameID, &failure);
  if (statusError(status)) {
    caDestroyObject(newCRL);
    ErrorInfo backend{};
    // Saved before the log call, which works on the same database connection and could replace the
    // details.
    copyErrorInfo(&backend, dbmsErrorInfo(dbmsInfo));
    (void)updateCertErrorLogMsg(dbmsInfo, status, failure);
    // A text that ends in a space, such as the one for a failed query start, expects the
    // database's own message after it; the others get a fixed ending. A new text must not be empty
    // and has to follow this pattern.
    if (failure[std::strlen(failure) - 1] == ' ') {
      return retExtErrFn(status, errorInfo, &backend, "%s", failure);
    }
    retExt(status, errorInfo, "%s, no CRL was issued", failure);
  }
  status = krnlSendMessage(newCRL, internalMessage(MSG_CERT_SIGN), nullptr, caKey);
  if (statusError(status)) {
    caDestroyObject(newCRL);
    (void)updateCertErrorLogMsg(dbmsInfo, status, "CRL creation failed");
    // The signing message sees the key as its value, while for this function's caller it is a
    // numbered argument, so the code is translated.
    retExtArg(status == QUIL_ARGERROR_VALUE ? QUIL_ARGERROR_NUM1 : status, errorInfo,
           "Couldn't sign CRL to be issued");
  }
  *crl = newCRL;
  (void)updateCertLog(dbmsInfo, QUIL_CERTACTION_ISSUE_CRL, nullptr, 0, nullptr, 0, nullptr, 0,
                      nullptr, 0, DBMS_UPDATE_NORMAL);
  // The result of the log call is dropped: by then the CRL is signed and handed over.
  return QUIL_OK;
}

}  // namespace qv
