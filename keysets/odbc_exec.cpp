// Running statements on an ODBC connection: updates inside and outside transactions, single-row
// and multi-row queries on the five statement slots, and reading a row's first column.
#include <cstring>

#include "keysets/dbms.h"

namespace qv {
namespace {

using namespace odbc;

// What a statement's bound values need until its execution returns.
struct BindArea {
  // SQLBindParameter keeps addresses, not values, and the driver reads through them at execution.
  // The area therefore lives in the frame of the function that executes the statement, with one
  // timestamp and one indicator available for each bound item.
  SQL_TIMESTAMP_STRUCT timestamps[BOUND_DATA_MAXITEMS];
  SQLLEN indicators[BOUND_DATA_MAXITEMS];
};

// Case-sensitive prefix test. The length is compared first, so a text shorter than the prefix is
// refused without reading past its end: 3 characters never match "DELETE", which needs 6.
[[nodiscard]] bool startsWith(const char* text, int32_t textLength, const char* prefix) noexcept {
  const size_t length = std::strlen(prefix);
  return static_cast<size_t>(textLength) >= length && std::strncmp(text, prefix, length) == 0;
}

void setAutoCommit(const DbmsStateInfo* stateInfo, const OdbcFunctions* fn, bool on) noexcept {
  (void)fn->SQLSetConnectAttr(stateInfo->hDbc, SQL_ATTR_AUTOCOMMIT,
                              reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON
                                                              : SQL_AUTOCOMMIT_OFF),
                              SQL_IS_UINTEGER);
}

// A used slot-0 statement goes and a fresh one takes its place, so that no binding outlives
// the values it points at.
[[nodiscard]] int32_t renewStatement(DbmsStateInfo* stateInfo, const OdbcFunctions* fn) noexcept {
  // A reference, so that the new handle lands in the state itself. Any copy of the old slot-0
  // handle held by a caller is dead after this call.
  SQLHANDLE& hStmt = stateInfo->hStmt[DBMS_CACHEDQUERY_NONE];
  if (hStmt != nullptr) (void)fn->SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
  // Cleared before allocating, so a failure leaves the slot null. Later updates and queries on
  // slot 0 then return QUIL_ERROR_INTERNAL instead of using a freed handle.
  hStmt = nullptr;
  if (!sqlSucceeded(fn->SQLAllocHandle(SQL_HANDLE_STMT, stateInfo->hDbc, &hStmt))) {
    hStmt = nullptr;
    return odbcErrorInfo(stateInfo, SQL_HANDLE_DBC, stateInfo->hDbc, QUIL_ERROR_WRITE);
  }
  (void)fn->SQLSetStmtAttr(hStmt, SQL_ATTR_CURSOR_TYPE,
                           reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
  (void)fn->SQLSetStmtAttr(hStmt, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0);
  return QUIL_OK;
}

// The list is judged by its first entry: BOUND_DATA_NONE there means nothing is bound, whatever
// follows it.
[[nodiscard]] bool hasBoundValues(const DbmsBoundData* boundData) noexcept {
  return boundData != nullptr && boundData[0].type != BOUND_DATA_NONE;
}

// Commits or rolls back and returns the connection to autocommit, even when SQLEndTran fails, so
// the next plain update isn't left inside an open transaction.
[[nodiscard]] int32_t endTransaction(DbmsStateInfo* stateInfo, const OdbcFunctions* fn,
                                     bool commit) noexcept {
  const SQLRETURN rc =
      fn->SQLEndTran(SQL_HANDLE_DBC, stateInfo->hDbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
  int32_t status = QUIL_OK;
  if (!sqlSucceeded(rc)) status = odbcErrorInfo(stateInfo, SQL_HANDLE_DBC, stateInfo->hDbc, QUIL_ERROR_WRITE);
  // On such sources the transaction's end also discards prepared statements. Clearing the flags
  // makes the next query on each cached slot send its text to SQLPrepare again.
  if (stateInfo->commitClosesCursors) {
    for (bool& prepared : stateInfo->stmtPrepared) prepared = false;
  }
  setAutoCommit(stateInfo, fn, true);
  return status;
}

// Binds, converts and runs one statement on the given handle, without touching autocommit or the
// transaction. Those belong to odbcPerformUpdate, as does renewing the statement afterwards.
[[nodiscard]] int32_t executeUpdate(DbmsStateInfo* stateInfo, const OdbcFunctions* fn,
                                    SQLHANDLE hStmt, const char* command, int32_t commandLength,
                                    const DbmsBoundData* boundData) noexcept {
  BindArea area{};
  int32_t status = odbcBindParameters(stateInfo, hStmt, boundData, area.timestamps, area.indicators);
  if (statusError(status)) return status;
  char query[MAX_SQL_QUERY_SIZE];
  status = odbcConvertQuery(stateInfo, query, MAX_SQL_QUERY_SIZE, command, commandLength);
  if (statusError(status)) return status;
  // Taken from the caller's command, not the converted text, and only upper case is recognised.
  // Deletes are singled out because one that matches no row must be reported as not found.
  const bool isDelete = startsWith(command, commandLength, "DELETE");
  const SQLRETURN rc = fn->SQLExecDirect(hStmt, reinterpret_cast<SQLCHAR*>(query),
                                         static_cast<SQLINTEGER>(std::strlen(query)));
  if (sqlSucceeded(rc)) {
    // Some drivers return plain success for a delete without matches, others SQL_NO_DATA. The row
    // count settles the first kind: 0, a negative count or an unavailable one all become
    // QUIL_ERROR_NOTFOUND.
    if (isDelete) {
      SQLLEN rowCount = 0;
      if (!sqlSucceeded(fn->SQLRowCount(hStmt, &rowCount)) || rowCount <= 0) {
        setErrorString(&stateInfo->errorInfo, "No data found", 13);
        return QUIL_ERROR_NOTFOUND;
      }
    }
    return QUIL_OK;
  }
  if (rc == SQL_NO_DATA) {
    if (isDelete) {
      setErrorString(&stateInfo->errorInfo, "No data found", 13);
      return QUIL_ERROR_NOTFOUND;
    }
    // With SQLite, SQL_NO_DATA after these schema statements counts as success, as they have no
    // rows to report. From another back end, or for another statement, it falls through to the
    // error below.
    if (stateInfo->backendType == DBMS_BACKEND_SQLITE &&
        (startsWith(command, commandLength, "CREATE TABLE ") ||
         startsWith(command, commandLength, "CREATE INDEX ") ||
         startsWith(command, commandLength, "CREATE UNIQUE"))) {
      return QUIL_OK;
    }
  }
  return odbcErrorInfo(stateInfo, SQL_HANDLE_STMT, hStmt, QUIL_ERROR_WRITE);
}

// Column 1 of the current row into the buffer; the length must fit it, with a byte to spare
// for the terminator of text.
[[nodiscard]] int32_t fetchData(DbmsStateInfo* stateInfo, const OdbcFunctions* fn, SQLHANDLE hStmt,
                                void* data, int32_t dataMaxLength, int32_t* dataLength,
                                bool isContinue) noexcept {
  const SQLRETURN fetch = fn->SQLFetch(hStmt);
  if (fetch == SQL_NO_DATA) {
    // Only the message differs. The code is the same for both, and odbcPerformQuery turns it into
    // QUIL_ERROR_COMPLETE where a multi-row query has run out.
    if (isContinue) {
      setErrorString(&stateInfo->errorInfo, "No more data found", 18);
    } else {
      setErrorString(&stateInfo->errorInfo, "No data found", 13);
    }
    return QUIL_ERROR_NOTFOUND;
  }
  if (!sqlSucceeded(fetch)) return odbcErrorInfo(stateInfo, SQL_HANDLE_STMT, hStmt, QUIL_ERROR_READ);
  // An existence check: having a row is the whole answer, so no column is read and dataLength
  // isn't touched.
  if (data == nullptr) return QUIL_OK;
  SQLLEN length = 0;
  // Must agree with how blobs are stored, which findBlobType settled at open time: raw bytes for a
  // binary blob type, text otherwise.
  const SQLSMALLINT type = stateInfo->hasBinaryBlobs ? SQL_C_BINARY : SQL_C_CHAR;
  const SQLRETURN rc = fn->SQLGetData(hStmt, 1, type, data, dataMaxLength, &length);
  if (!sqlSucceeded(rc)) {
    std::memset(data, 0, static_cast<size_t>(dataMaxLength));
    return odbcErrorInfo(stateInfo, SQL_HANDLE_STMT, hStmt, QUIL_ERROR_READ);
  }
  // A null column counts as a missing row. The indicator is -1, so this test has to come before
  // the length checks, which would report it as bad data.
  if (length == SQL_NULL_DATA) {
    std::memset(data, 0, static_cast<size_t>(dataMaxLength));
    setErrorString(&stateInfo->errorInfo, "No data found", 13);
    return QUIL_ERROR_NOTFOUND;
  }
  // A truncated value (01004, SQL_NO_TOTAL or a length past the buffer) is never taken whole.
  const SQLLEN limit = type == SQL_C_CHAR ? dataMaxLength - 1 : dataMaxLength;
  // With a 64-byte buffer, text of 63 bytes passes and 64 fails, as its terminator would have no
  // room; binary data may fill all 64. The buffer is cleared so that no partial value is left
  // behind.
  if (rc == SQL_SUCCESS_WITH_INFO || length < 0 || length > limit) {
    std::memset(data, 0, static_cast<size_t>(dataMaxLength));
    setErrorString(&stateInfo->errorInfo, "Database returned oversized data", 32);
    return QUIL_ERROR_BADDATA;
  }
  *dataLength = static_cast<int32_t>(length);
  return QUIL_OK;
}

}  // namespace

// Runs one step of a transaction or a lone update. BEGIN turns autocommit off first, COMMIT runs
// its own statement and then ends the transaction, and ABORT without a command just rolls back.
// The first failure is the status returned.
int32_t odbcPerformUpdate(DbmsStateInfo* stateInfo, const char* command, int32_t commandLength,
                          const DbmsBoundData* boundData, DbmsUpdateType updateType) noexcept {
  const OdbcFunctions* fn = odbcFunctions();
  if (stateInfo == nullptr || fn == nullptr || !stateInfo->connected) return QUIL_ERROR_INTERNAL;
  // An abort carries no statement, so it is handled before the command is checked.
  if (updateType == DBMS_UPDATE_ABORT && command == nullptr) {
    return endTransaction(stateInfo, fn, false);
  }
  if (command == nullptr || commandLength < 1 || commandLength > MAX_SQL_TEXT ||
      updateType < DBMS_UPDATE_NORMAL || updateType > DBMS_UPDATE_COMMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  // Must precede the statement, or the statement would be committed by itself and a later rollback
  // couldn't undo it.
  if (updateType == DBMS_UPDATE_BEGIN) setAutoCommit(stateInfo, fn, false);
  SQLHANDLE hStmt = stateInfo->hStmt[DBMS_CACHEDQUERY_NONE];
  int32_t status = hStmt == nullptr ? QUIL_ERROR_INTERNAL
                                    : executeUpdate(stateInfo, fn, hStmt, command, commandLength,
                                                    boundData);
  // The bound addresses point into executeUpdate's frame, which is gone by now. Replacing the
  // statement keeps the next user of slot 0 from executing with them.
  if (hasBoundValues(boundData)) {
    const int32_t renewStatus = renewStatement(stateInfo, fn);
    if (statusOK(status)) status = renewStatus;
  }
  if (statusError(status) && updateType == DBMS_UPDATE_BEGIN) setAutoCommit(stateInfo, fn, true);
  // A transaction the database gave up on (a deadlock or a serialisation clash) is rolled back
  // here, whatever step it was in.
  if (status == QUIL_ERROR_TIMEOUT && updateType != DBMS_UPDATE_NORMAL &&
      updateType != DBMS_UPDATE_COMMIT) {
    (void)endTransaction(stateInfo, fn, false);
  }
  // The transaction ends here in either case: committed if this last statement worked, rolled back
  // if it failed, for instance because its DELETE matched no row. The statement's own error takes
  // precedence over one from ending the transaction.
  if (updateType == DBMS_UPDATE_COMMIT) {
    const int32_t endStatus = endTransaction(stateInfo, fn, statusOK(status));
    if (statusOK(status)) status = endStatus;
  }
  return status;
}

// Runs a query in one of several modes. NORMAL reads the first row and CHECK only tests for one,
// both closing the cursor at once. START leaves the cursor open for CONTINUE to fetch further
// rows, and CANCEL gives up the rest. The same cachedQuery slot has to be passed throughout, as
// the open cursor lives in its statement.
int32_t odbcPerformQuery(DbmsStateInfo* stateInfo, const char* command, int32_t commandLength,
                         void* data, int32_t dataMaxLength, int32_t* dataLength,
                         const DbmsBoundData* boundData, DbmsCachedQuery cachedQuery,
                         DbmsQueryType queryType) noexcept {
  const OdbcFunctions* fn = odbcFunctions();
  if (stateInfo == nullptr || fn == nullptr || !stateInfo->connected ||
      cachedQuery < DBMS_CACHEDQUERY_NONE || cachedQuery >= DBMS_CACHEDQUERY_LAST ||
      (data != nullptr && (dataMaxLength < 16 || dataMaxLength > MAX_SQL_TEXT ||
                           dataLength == nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  SQLHANDLE hStmt = stateInfo->hStmt[cachedQuery];
  if (hStmt == nullptr) return QUIL_ERROR_INTERNAL;
  // Handled before the command check, since the rows come from the cursor that START left open and
  // no SQL is needed.
  if (queryType == DBMS_QUERY_CONTINUE) {
    const int32_t status = fetchData(stateInfo, fn, hStmt, data, dataMaxLength, dataLength, true);
    return status == QUIL_ERROR_NOTFOUND ? QUIL_ERROR_COMPLETE : status;
  }
  // A cached slot keeps its prepared text for the next use. Slot 0 is renewed, because the query
  // being cancelled may have left bindings on it.
  if (queryType == DBMS_QUERY_CANCEL) {
    (void)fn->SQLCloseCursor(hStmt);
    return cachedQuery == DBMS_CACHEDQUERY_NONE ? renewStatement(stateInfo, fn) : QUIL_OK;
  }
  if (command == nullptr || commandLength < 1 || commandLength > MAX_SQL_TEXT ||
      queryType < DBMS_QUERY_NORMAL || queryType > DBMS_QUERY_START) {
    return QUIL_ERROR_INTERNAL;
  }
  // Once a slot is prepared the command text is no longer looked at, so a given cached slot must
  // be used with the same SQL each time.
  if (!stateInfo->stmtPrepared[cachedQuery]) {
    char query[MAX_SQL_QUERY_SIZE];
    const int32_t status =
        odbcConvertQuery(stateInfo, query, MAX_SQL_QUERY_SIZE, command, commandLength);
    if (statusError(status)) return status;
    if (!sqlSucceeded(fn->SQLPrepare(hStmt, reinterpret_cast<SQLCHAR*>(query),
                                     static_cast<SQLINTEGER>(std::strlen(query))))) {
      return odbcErrorInfo(stateInfo, SQL_HANDLE_STMT, hStmt, QUIL_ERROR_READ);
    }
    // Slot 0 is never marked, so its statement is prepared afresh for each new query.
    if (cachedQuery != DBMS_CACHEDQUERY_NONE) stateInfo->stmtPrepared[cachedQuery] = true;
  }
  // Values are bound again on each execution, even for a prepared statement: the addresses given
  // last time belonged to an earlier call's area.
  BindArea area{};
  int32_t status = odbcBindParameters(stateInfo, hStmt, boundData, area.timestamps, area.indicators);
  if (statusOK(status)) {
    // No SQL_ATTR_MAX_ROWS: with it the SQLite driver answers every second execution of a
    // prepared statement with no row; only the first row is read in any case.
    if (!sqlSucceeded(fn->SQLExecute(hStmt))) {
      status = odbcErrorInfo(stateInfo, SQL_HANDLE_STMT, hStmt, QUIL_ERROR_READ);
    } else if (queryType == DBMS_QUERY_START) {
      // With a buffer, START delivers row one and the first CONTINUE row two. Without one, the
      // cursor stays before the first row, so the first CONTINUE delivers row one.
      if (data != nullptr) {
        status = fetchData(stateInfo, fn, hStmt, data, dataMaxLength, dataLength, false);
        if (status == QUIL_ERROR_NOTFOUND) status = QUIL_ERROR_COMPLETE;
        // Closed on failure, an empty result included, so the statement can be executed again
        // without a CANCEL.
        if (statusError(status)) (void)fn->SQLCloseCursor(hStmt);
      }
    } else {
      status = fetchData(stateInfo, fn, hStmt, queryType == DBMS_QUERY_CHECK ? nullptr : data,
                         dataMaxLength, dataLength, false);
      (void)fn->SQLCloseCursor(hStmt);
    }
  }
  // The ongoing query keeps its statement; a one-shot slot-0 statement is replaced.
  if (cachedQuery == DBMS_CACHEDQUERY_NONE && hasBoundValues(boundData) &&
      !(queryType == DBMS_QUERY_START && statusOK(status))) {
    const int32_t renewStatus = renewStatement(stateInfo, fn);
    if (statusOK(status)) status = renewStatus;
  }
  return status;
}

int32_t initDispatchODBC(DbmsInfo* dbmsInfo) noexcept {
  dbmsInfo->openDatabaseBackend = odbcOpenDatabase;
  dbmsInfo->closeDatabaseBackend = odbcCloseDatabase;
  dbmsInfo->performUpdateBackend = odbcPerformUpdate;
  dbmsInfo->performQueryBackend = odbcPerformQuery;
  return QUIL_OK;
}

}  // namespace qv
