// Tidying a CA store: expired certificates and stale CRL rows, unissued requests, pending and
// half-renewed certificates, and pending revocations. Each row goes in its own transaction with
// its log row; a phase that gets stuck falls back to one bulk delete.
#include <cstring>

#include "keysets/ca.h"

namespace qv {
namespace {

// A loop asks the store for the first matching row again on each pass, so it moves on only because
// handled rows disappear; these limits and the repeat check end a loop whose rows stay. With 600
// expired certificates, 500 are handled one at a time and the last 100 go in the bulk delete.
constexpr int32_t MAX_PHASE_ROWS = 500;
// Failures add up over the whole phase and a success doesn't reset them, so five bad rows
// scattered among good ones also end it.
constexpr int32_t MAX_PHASE_FAILURES = 5;
// Longer values are cut to this length, so two certificates that agree in their first 128 bytes
// count as the same row.
constexpr int32_t COMPARE_SIZE = 128;

// What a phase saw last, to tell a row that won't go away.
struct PhaseState {
  uint8_t previous[COMPARE_SIZE];
  // Zero in a fresh state, which the first row can't match, as the callers pass lengths of at
  // least 1.
  int32_t previousLength;
  int32_t failures;
};

// Compares the new row with the one before it and then stores the new one, so it must be called
// once per fetched row; a second call with the same row would report a repeat.
[[nodiscard]] bool repeatsPrevious(PhaseState* state, const void* data, int32_t length) noexcept {
  const int32_t compare = length < COMPARE_SIZE ? length : COMPARE_SIZE;
  const bool same = state->previousLength == compare &&
                    std::memcmp(state->previous, data, static_cast<size_t>(compare)) == 0;
  std::memcpy(state->previous, data, static_cast<size_t>(compare));
  state->previousLength = compare;
  return same;
}

// Logs why a phase stopped and runs its bulk delete; 0 or the delete's failure.
[[nodiscard]] int32_t giveUp(DbmsInfo* dbmsInfo, const char* message, const char* bulkDelete,
                             const int64_t* time) noexcept {
  (void)updateCertErrorLogMsg(dbmsInfo, QUIL_ERROR_FAILED, message);
  // Without a bulk delete the stuck rows stay in the store and only the error log tells of them.
  if (bulkDelete == nullptr) return QUIL_OK;
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  // The time is bound by pointer, so the caller's variable has to stay alive during the call; 8 is
  // the size of an int64_t.
  if (time != nullptr) bound[0] = DbmsBoundData{BOUND_DATA_TIME, time, 8};
  // One statement removes what is left, without the log row for each item that the handlers write.
  const int32_t status = dbmsPerformUpdate(dbmsInfo, bulkDelete, time != nullptr ? bound : nullptr,
                                           DBMS_UPDATE_NORMAL);
  // NOTFOUND means that no row matched any more, which is the result wanted here.
  if (statusOK(status) || status == QUIL_ERROR_NOTFOUND) return QUIL_OK;
  (void)updateCertErrorLogMsg(dbmsInfo, status, "Fallback straight delete failed");
  return status;
}

// The first ID that a selection names; QUIL_STATUS_SPECIAL when none is left.
[[nodiscard]] int32_t firstID(DbmsInfo* dbmsInfo, const char* select, const int64_t* time,
                              char* id, int32_t* idLength) noexcept {
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  if (time != nullptr) bound[0] = DbmsBoundData{BOUND_DATA_TIME, time, 8};
  // The capacity is fixed, so id must point to MAX_ENCODED_CERT_SIZE + 1 bytes, even though IDs
  // above ENCODED_DBXKEYID_SIZE are refused below.
  const int32_t status = dbmsPerformQuery(dbmsInfo, select, id, MAX_ENCODED_CERT_SIZE + 1, idLength,
                                          time != nullptr ? bound : nullptr, DBMS_CACHEDQUERY_NONE,
                                          DBMS_QUERY_NORMAL);
  if (status == QUIL_ERROR_NOTFOUND) {
    // Running out of rows is the normal end of a phase, so the not-found details are cleared
    // before a later error report can pick them up.
    resetErrorInfo(dbmsInfo);
    return QUIL_STATUS_SPECIAL;
  }
  // An empty or oversized ID is refused before a handler can use it. In runIdPhase it doesn't
  // reach the repeat check, so if the row stays it is fetched again until the fifth failure.
  if (statusOK(status) && (*idLength < 1 || *idLength > ENCODED_DBXKEYID_SIZE)) {
    return QUIL_ERROR_BADDATA;
  }
  return status;
}

using RowHandler = int32_t (*)(DbmsInfo* dbmsInfo, const char* id, int32_t idLength,
                               const int64_t* time, ErrorInfo* errorInfo) noexcept;

// select and bulkDelete need the same WHERE clause and must both take the time parameter or both
// do without, because runIdPhase passes the same time to each.
struct IdPhase {
  const char* select;
  RowHandler handler;
  const char* giveUpText;
  const char* bulkDelete;
};

// One phase over rows named by their IDs, under the loop rule.
[[nodiscard]] int32_t runIdPhase(DbmsInfo* dbmsInfo, const IdPhase& phase, const int64_t* time,
                                 ErrorInfo* errorInfo) noexcept {
  PhaseState state{};
  for (int32_t row = 0; row < MAX_PHASE_ROWS; row++) {
    char id[MAX_ENCODED_CERT_SIZE + 1];
    int32_t idLength = 0;
    int32_t status = firstID(dbmsInfo, phase.select, time, id, &idLength);
    // The one exit that skips the fallback; both breaks and the row limit lead to giveUp.
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    // A handler that rolled back leaves its row in the store. If the next pass gets the same ID,
    // the phase stops here after one failure, not five.
    if (statusOK(status) && repeatsPrevious(&state, id, idLength)) break;
    if (statusOK(status)) status = phase.handler(dbmsInfo, id, idLength, time, errorInfo);
    // Reaches five when the query itself keeps failing, or when a handler reports an error but
    // still removes its row, as revokeFromRequest does; the IDs then differ and the repeat check
    // stays quiet.
    if (statusError(status) && ++state.failures >= MAX_PHASE_FAILURES) break;
  }
  return giveUp(dbmsInfo, phase.giveUpText, phase.bulkDelete, time);
}

// The log row opens the transaction and the delete commits it, so the certificate doesn't leave
// the store this way without a record that it expired.
[[nodiscard]] int32_t expireOne(DbmsInfo* dbmsInfo, const char* id, int32_t idLength,
                                const int64_t*, ErrorInfo*) noexcept {
  int32_t status = updateCertLog(dbmsInfo, QUIL_CERTACTION_EXPIRE_CERT, nullptr, 0, nullptr, 0, id,
                                 idLength, nullptr, 0, DBMS_UPDATE_BEGIN);
  if (statusOK(status)) {
    status = caUpdateWithID(dbmsInfo, "DELETE FROM certificates WHERE certID = ?", id, idLength,
                            DBMS_UPDATE_COMMIT);
  }
  // Takes back the log row if the delete failed, and leaves the certificate to the fallback.
  if (statusError(status)) caAbort(dbmsInfo);
  return status;
}

// Works as expireOne does, but on certRequests. The unnamed parameters are there to fit
// RowHandler.
[[nodiscard]] int32_t dropRequest(DbmsInfo* dbmsInfo, const char* id, int32_t idLength,
                                  const int64_t*, ErrorInfo*) noexcept {
  int32_t status = updateCertLog(dbmsInfo, QUIL_CERTACTION_CLEANUP_REQUEST, nullptr, 0, nullptr, 0,
                                 id, idLength, nullptr, 0, DBMS_UPDATE_BEGIN);
  if (statusOK(status)) {
    status = caUpdateWithID(dbmsInfo, "DELETE FROM certRequests WHERE certID = ?", id, idLength,
                            DBMS_UPDATE_COMMIT);
  }
  if (statusError(status)) caAbort(dbmsInfo);
  return status;
}

// Removes a request that can't be carried out, so that it doesn't block the phase. The status
// passed in is only logged; the return value tells whether the delete worked.
[[nodiscard]] int32_t deleteIncompleteRequest(DbmsInfo* dbmsInfo, const char* certID,
                                              int32_t certIDlength, int32_t status,
                                              const char* message) noexcept {
  const int32_t deleteStatus = caUpdateWithID(dbmsInfo, "DELETE FROM certRequests WHERE certID = ?",
                                              certID, certIDlength, DBMS_UPDATE_NORMAL);
  (void)updateCertErrorLog(dbmsInfo, status, message, nullptr, 0, nullptr, 0, certID,
                           certIDlength, nullptr, 0);
  return deleteStatus;
}

[[nodiscard]] int32_t revokeFromRequest(DbmsInfo* dbmsInfo, const char* id, int32_t idLength,
                                        const int64_t*, ErrorInfo* errorInfo) noexcept {
  int32_t request = -1;
  ErrorInfo fetchError{};
  int32_t status = getItemData(dbmsInfo, &request, nullptr, KEYMGMT_ITEM_REVREQUEST,
                               QUIL_IKEYID_CERTID, id, idLength, 0, &fetchError);
  // The error is returned even when the delete worked, so an unreadable request still counts
  // towards the failure limit.
  if (statusError(status)) {
    (void)deleteIncompleteRequest(dbmsInfo, id, idLength, status,
                                  "Couldn't instantiate revocation request from stored data, "
                                  "deleting request and continuing");
    return status;
  }
  status = caRevokeCert(dbmsInfo, request, QUIL_UNUSED, QUIL_CERTACTION_CLEANUP_REVOKE, errorInfo);
  caDestroyObject(request);
  // Nothing here deletes the request after a success, so caRevokeCert has to have removed it; if
  // the row were still there, the repeat check would end the phase.
  if (statusOK(status)) return status;
  (void)deleteIncompleteRequest(dbmsInfo, id, idLength, status,
                                status == QUIL_ERROR_NOTFOUND
                                    ? "Deleted revocation request for non-present certificate"
                                    : "Couldn't revoke certificate from revocation request, "
                                      "deleting request and continuing");
  // A request for a certificate that has gone is settled, not a failure of the phase.
  return status == QUIL_ERROR_NOTFOUND ? QUIL_OK : status;
}

// ---- Partial rows -------------------------------------------------------------------------------

[[nodiscard]] int32_t getNextPartialCert(DbmsInfo* dbmsInfo, int32_t* certificate,
                                         PhaseState* previous, bool renewal) noexcept {
  *certificate = -1;
  char row[MAX_ENCODED_CERT_SIZE + 1];
  int32_t rowLength = 0;
  // With binary blobs the row is the raw certificate; otherwise it is encoded text, which needs
  // the larger size and is turned back by caDecodeRow.
  const int32_t rowSize =
      dbmsHasFlag(dbmsInfo, DBMS_FLAG_BINARYBLOBS) ? MAX_CERT_SIZE : MAX_ENCODED_CERT_SIZE + 1;
  // The marker at the start of keyID tells the states apart: '--' is a pending issue, '##' a
  // renewal that still has to be completed.
  int32_t status = dbmsPerformQuery(
      dbmsInfo,
      renewal ? "SELECT certData FROM certificates WHERE keyID LIKE '##%'"
              : "SELECT certData FROM certificates WHERE keyID LIKE '--%'",
      row, rowSize, &rowLength, nullptr, DBMS_CACHEDQUERY_NONE, DBMS_QUERY_NORMAL);
  if (status == QUIL_ERROR_NOTFOUND) {
    resetErrorInfo(dbmsInfo);
    return QUIL_STATUS_SPECIAL;
  }
  if (statusError(status)) return status;
  uint8_t data[MAX_CERT_SIZE];
  int32_t dataLength = 0;
  // An undecodable or empty row is reported before the repeat check records it, and
  // runPartialPhase then deletes it as incomplete.
  if (statusError(caDecodeRow(dbmsInfo, row, rowLength, data, MAX_CERT_SIZE, &dataLength)) ||
      dataLength < 1 || dataLength > MAX_CERT_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  if (repeatsPrevious(previous, data, dataLength)) return QUIL_ERROR_DUPLICATE;
  // 0x30 is the SEQUENCE tag that opens a DER certificate. It replaces whatever the row holds
  // there so that the data can be imported, and comes after the repeat check, which compares the
  // bytes as stored.
  data[0] = 0x30;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  createInfo.strArg1 = data;
  createInfo.strArgLen1 = dataLength;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusOK(status)) *certificate = createInfo.objectHandle;
  return status;
}

[[nodiscard]] int32_t deleteIncompleteCert(DbmsInfo* dbmsInfo, bool renewal, int32_t status,
                                           const char* message) noexcept {
  char certID[MAX_ENCODED_CERT_SIZE + 1];
  int32_t certIDlength = 0;
  // The failed fetch gave only certData, so the ID is selected anew. The patterns must stay the
  // same as in getNextPartialCert, or the other kind of partial row would be deleted.
  int32_t queryStatus = firstID(dbmsInfo,
                                renewal ? "SELECT certID FROM certificates WHERE keyID LIKE '##%'"
                                        : "SELECT certID FROM certificates WHERE keyID LIKE '--%'",
                                nullptr, certID, &certIDlength);
  if (statusError(queryStatus)) return queryStatus;
  queryStatus = caUpdateWithID(dbmsInfo, "DELETE FROM certificates WHERE certID = ?", certID,
                               certIDlength, DBMS_UPDATE_NORMAL);
  (void)updateCertErrorLog(dbmsInfo, status, message, nullptr, 0, nullptr, 0, certID, certIDlength,
                           nullptr, 0);
  return queryStatus;
}

[[nodiscard]] int32_t runPartialPhase(DbmsInfo* dbmsInfo, bool renewal,
                                      ErrorInfo* errorInfo) noexcept {
  PhaseState state{};
  for (int32_t row = 0; row < MAX_PHASE_ROWS; row++) {
    int32_t certificate = -1;
    int32_t status = getNextPartialCert(dbmsInfo, &certificate, &state, renewal);
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    // The row is still there although its step ran, so another try would only meet it again.
    if (status == QUIL_ERROR_DUPLICATE) break;
    if (statusError(status)) {
      (void)deleteIncompleteCert(
          dbmsInfo, renewal, status,
          renewal ? "Couldn't get partially-renewed certificate to complete renewal, deleting and "
                    "continuing"
                  : "Couldn't get partially-issued certificate to complete issue, deleting and "
                    "continuing");
    } else {
      // Its client never confirmed it, so a pending issue is reversed; a renewal completes.
      status = renewal ? completeCertRenewal(dbmsInfo, certificate, errorInfo)
                       : revokeCertDirect(dbmsInfo, certificate, QUIL_CERTACTION_ISSUE_REVERSE,
                                          errorInfo);
      // The handle belongs to this loop and is released whether the step worked or not.
      caDestroyObject(certificate);
    }
    if (statusError(status) && ++state.failures >= MAX_PHASE_FAILURES) break;
  }
  if (renewal) {
    // No bulk delete here: '##' rows stay, and a later cleanup tries again to complete them.
    return giveUp(dbmsInfo, "Partially-renewed certificate cleanup operation failed", nullptr,
                  nullptr);
  }
  return giveUp(dbmsInfo,
                "Partially-issued certificate cleanup operation failed, performing fallback "
                "straight delete",
                "DELETE FROM certificates WHERE keyID LIKE '--%'", nullptr);
}

}  // namespace

// Failures in the earlier phases are ignored so that one stuck phase doesn't keep the others from
// running. The result comes from the CRL delete or from the revocation phase alone.
int32_t caCleanup(DbmsInfo* dbmsInfo, int32_t action, ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || errorInfo == nullptr ||
      (action != QUIL_CERTACTION_EXPIRE_CERT && action != QUIL_CERTACTION_CLEANUP)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (action == QUIL_CERTACTION_EXPIRE_CERT) {
    // Read once, so that the selection, its fallback and the CRL delete share one cut-off.
    const int64_t now = getTime();
    if (now <= 0) return QUIL_ERROR_INTERNAL;
    static constexpr IdPhase kExpiry = {
        "SELECT certID FROM certificates WHERE validTo < ?", expireOne,
        "Expire operation failed, performing fallback straight delete",
        "DELETE FROM certificates WHERE validTo < ?"};
    (void)runIdPhase(dbmsInfo, kExpiry, &now, errorInfo);
    DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
    bound[0] = DbmsBoundData{BOUND_DATA_TIME, &now, 8};
    const int32_t status = dbmsPerformUpdate(dbmsInfo, "DELETE FROM CRLs WHERE expiryDate < ?",
                                             bound, DBMS_UPDATE_NORMAL);
    if (statusOK(status) || status == QUIL_ERROR_NOTFOUND) {
      resetErrorInfo(dbmsInfo);
      return QUIL_OK;
    }
    return retExtErrFn(status, errorInfo, dbmsErrorInfo(dbmsInfo),
                       "Couldn't delete stale CRL entries from certificate store: ");
  }
  // The type in select and bulkDelete must agree, or the fallback would delete requests that this
  // phase doesn't handle.
  static constexpr IdPhase kRequests = {
      "SELECT certID FROM certRequests WHERE type = 5", dropRequest,
      "Certificate request cleanup operation failed, performing fallback straight delete",
      "DELETE FROM certRequests WHERE type = 5"};
  static constexpr IdPhase kRevocations = {
      "SELECT certID FROM certRequests WHERE type = 6", revokeFromRequest,
      "Revocation request cleanup operation failed, performing fallback straight delete",
      "DELETE FROM certRequests WHERE type = 6"};
  (void)runIdPhase(dbmsInfo, kRequests, nullptr, errorInfo);
  (void)runPartialPhase(dbmsInfo, false, errorInfo);
  (void)runPartialPhase(dbmsInfo, true, errorInfo);
  // An error here means that the fallback delete failed too, as runIdPhase doesn't return the
  // errors of single rows.
  const int32_t status = runIdPhase(dbmsInfo, kRevocations, nullptr, errorInfo);
  // Drops text that single rows left behind, so that it isn't reported with a success or mixed
  // into the message below.
  clearErrorString(errorInfo);
  if (statusOK(status)) {
    resetErrorInfo(dbmsInfo);
    return QUIL_OK;
  }
  return retExtErrFn(status, errorInfo, dbmsErrorInfo(dbmsInfo),
                     "Revocation request cleanup operation failed: ");
}

}  // namespace qv
