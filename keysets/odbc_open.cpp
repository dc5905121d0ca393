// Opening and closing an ODBC connection: the handles, the data source's kind, its blob and
// timestamp type names and what it can do.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "keysets/dbms.h"

namespace qv {
namespace {

using namespace odbc;

// Connects to a data source and learns how to talk to it, leaving the handles and findings in
// DbmsStateInfo for later updates and queries. The parsed name is used for the connection and
// wiped, then one statement per query slot is allocated and the back end identified, since the
// type lookups depend on it. The lookups share the slot-0 statement, so each closes its cursor
// before the next begins. Failures once connecting has begun go through the close routine, which
// copes with a partly built state.
constexpr int32_t MIN_BLOB_SIZE = MAX_ENCODED_CERT_SIZE;
// The smallest per-value transfer limit accepted; checkMaxLength refuses a source that announces
// less.
constexpr int32_t MIN_MESSAGE_LENGTH = 256;

// A name matches when it begins with the entry's text, ignoring case, and is at least minLength
// characters long. The length can thus be stricter than the text itself, as for the last entry.
struct BackendName {
  const char* name;
  int32_t minLength;
  DbmsBackend type;
};

// "PostgreSQL" is 10 characters, so asking for 12 keeps it on the generic path, which suits
// its driver: bytea as binary blobs and timestamptz.
constexpr BackendName kBackendNames[] = {
    {"MySQL", 5, DBMS_BACKEND_MYSQL},         {"Access", 6, DBMS_BACKEND_ACCESS},
    {"SQLite", 6, DBMS_BACKEND_SQLITE},       {"Interbase", 9, DBMS_BACKEND_INTERBASE},
    {"PostgreSQL", 12, DBMS_BACKEND_POSTGRESQL},
};

// Releases whatever was set up so far and passes the status through, so a caller can return in one
// step.
[[nodiscard]] int32_t failOpen(DbmsStateInfo* stateInfo, int32_t status) noexcept {
  odbcCloseDatabase(stateInfo);
  return status;
}

// Asks the driver for the product name and keeps the first match in the table. A failed query, a
// name of 4 characters or fewer, or one too long for the buffer leaves the generic type, so this
// step can't fail the open.
void findBackendType(DbmsStateInfo* stateInfo, const OdbcFunctions* fn) noexcept {
  char name[128] = {};
  SQLSMALLINT length = 0;
  stateInfo->backendType = DBMS_BACKEND_GENERIC;
  if (!sqlSucceeded(fn->SQLGetInfo(stateInfo->hDbc, SQL_DBMS_NAME, name, sizeof(name) - 1,
                                   &length)) ||
      length <= 4 || length > 127) {
    return;
  }
  for (const BackendName& entry : kBackendNames) {
    if (length >= entry.minLength &&
        strncasecmp(name, entry.name, std::strlen(entry.name)) == 0) {
      stateInfo->backendType = entry.type;
      return;
    }
  }
}

// One row of SQLGetTypeInfo: the type's name and its column size; false when there is none.
[[nodiscard]] bool readTypeRow(DbmsStateInfo* stateInfo, const OdbcFunctions* fn, char* name,
                               int32_t* nameLength, SQLLEN* columnSize) noexcept {
  // Expects SQLGetTypeInfo to have run on slot 0, and moves one row on with each call. Closing the
  // cursor is left to the caller, which may want another row.
  SQLHANDLE hStmt = stateInfo->hStmt[DBMS_CACHEDQUERY_NONE];
  if (!sqlSucceeded(fn->SQLFetch(hStmt))) return false;
  SQLLEN length = 0;
  char buffer[DBMS_NAME_PART_SIZE + 1] = {};
  // One byte stays for the terminator.
  if (!sqlSucceeded(fn->SQLGetData(hStmt, 1, SQL_C_CHAR, buffer, DBMS_NAME_PART_SIZE + 1,
                                   &length))) {
    return false;
  }
  // A MySQL driver may report a length of 0 although it filled in the name, so the length is taken
  // from the terminated text instead.
  if (length == 0 && stateInfo->backendType == DBMS_BACKEND_MYSQL) {
    length = static_cast<SQLLEN>(std::strlen(buffer));
  }
  if (length < 1 || length > DBMS_NAME_PART_SIZE) return false;
  SQLINTEGER size = 0;
  SQLLEN sizeLength = 0;
  // Column 3 is the column size, column 1 the type name. They are read in ascending order, which
  // drivers may insist on with SQLGetData.
  if (!sqlSucceeded(fn->SQLGetData(hStmt, 3, SQL_C_SLONG, &size, sizeof(size), &sizeLength))) {
    return false;
  }
  // The outputs are written only after both columns have been read and checked, so a false result
  // leaves the caller's fields as they were.
  std::memcpy(name, buffer, static_cast<size_t>(length));
  name[length] = '\0';
  *nameLength = static_cast<int32_t>(length);
  *columnSize = sizeLength == SQL_NULL_DATA ? 0 : size;
  return true;
}

// Finds the type name to use for blobs, trying a binary type before a text one. It also sets
// hasBinaryBlobs, which decides how fetchData reads columns, and refuses a type too small for an
// encoded certificate.
[[nodiscard]] int32_t findBlobType(DbmsStateInfo* stateInfo, const OdbcFunctions* fn,
                                   int32_t* features) noexcept {
  SQLHANDLE hStmt = stateInfo->hStmt[DBMS_CACHEDQUERY_NONE];
  const SQLSMALLINT candidates[] = {SQL_LONGVARBINARY, SQL_LONGVARCHAR};
  for (const SQLSMALLINT type : candidates) {
    if (!sqlSucceeded(fn->SQLGetTypeInfo(hStmt, type))) continue;
    SQLLEN columnSize = 0;
    const bool found = readTypeRow(stateInfo, fn, stateInfo->blobName, &stateInfo->blobNameLength,
                                   &columnSize);
    (void)fn->SQLCloseCursor(hStmt);
    if (!found) continue;
    stateInfo->blobType = type;
    // A text type leaves the flag false, so fetchData asks for characters instead of raw bytes.
    if (type == SQL_LONGVARBINARY && stateInfo->backendType != DBMS_BACKEND_POSTGRESQL) {
      stateInfo->hasBinaryBlobs = true;
      *features |= DBMS_FEATURE_BINARYBLOBS;
    }
    // Zero or less is no limit (psqlODBC reports bytea as -4).
    if (columnSize > 0 && columnSize < MIN_BLOB_SIZE) {
      char text[128];
      const int n = std::snprintf(text, sizeof(text),
                                  "Database blob type can only store %d bytes, we need at least %d",
                                  static_cast<int>(columnSize), MIN_BLOB_SIZE);
      setErrorString(&stateInfo->errorInfo, text, n);
      return QUIL_ERROR_OPEN;
    }
    return QUIL_OK;
  }
  return odbcErrorInfo(stateInfo, SQL_HANDLE_STMT, hStmt, QUIL_ERROR_OPEN);
}

// Refuses a source whose announced limit is from 1 to 255 bytes. Zero means no limit, and a driver
// that can't answer is let through.
[[nodiscard]] int32_t checkMaxLength(DbmsStateInfo* stateInfo, const OdbcFunctions* fn) noexcept {
  SQLULEN maxLength = 0;
  SQLINTEGER length = 0;
  if (sqlSucceeded(fn->SQLGetStmtAttr(stateInfo->hStmt[DBMS_CACHEDQUERY_NONE], SQL_ATTR_MAX_LENGTH,
                                      &maxLength, SQL_IS_UINTEGER, &length)) &&
      maxLength >= 1 && maxLength < MIN_MESSAGE_LENGTH) {
    char text[128];
    const int n = std::snprintf(text, sizeof(text),
                                "Database back-end can only transmit %d bytes per message, we "
                                "need at least %d",
                                static_cast<int>(maxLength), MIN_MESSAGE_LENGTH);
    setErrorString(&stateInfo->errorInfo, text, n);
    return QUIL_ERROR_OPEN;
  }
  return QUIL_OK;
}

// Finds the type name and column size for timestamps. The size goes into dateTimeSize, and the
// PostgreSQL back end gets fixed values without a query.
[[nodiscard]] int32_t findDateTimeType(DbmsStateInfo* stateInfo, const OdbcFunctions* fn) noexcept {
  if (stateInfo->backendType == DBMS_BACKEND_POSTGRESQL) {
    // Ten bytes copy the terminator along with the 9 characters counted in the next line.
    std::memcpy(stateInfo->dateTimeName, "TIMESTAMP", 10);
    stateInfo->dateTimeNameLength = 9;
    stateInfo->dateTimeSize = 16;
    return QUIL_OK;
  }
  SQLHANDLE hStmt = stateInfo->hStmt[DBMS_CACHEDQUERY_NONE];
  // The ODBC 3 code comes first, then the ODBC 2 one for drivers that know only that.
  const SQLSMALLINT candidates[] = {SQL_TYPE_TIMESTAMP, SQL_TIMESTAMP};
  for (const SQLSMALLINT type : candidates) {
    if (!sqlSucceeded(fn->SQLGetTypeInfo(hStmt, type))) continue;
    SQLLEN columnSize = 0;
    if (!readTypeRow(stateInfo, fn, stateInfo->dateTimeName, &stateInfo->dateTimeNameLength,
                     &columnSize)) {
      (void)fn->SQLCloseCursor(hStmt);
      continue;
    }
    // A size of zero, which is also what readTypeRow gives for a null column, becomes 19, the
    // length of "yyyy-mm-dd hh:mm:ss".
    stateInfo->dateTimeSize = columnSize > 0 ? static_cast<SQLULEN>(columnSize) : 19;
    // A size of 16 leaves no room for seconds, so the next row is tried: rows of 16 then 19 give
    // 19, but 16 then 23 stays at 16. The first row's type name is kept in both cases, as the
    // second name goes into a local buffer.
    if (columnSize == 16) {
      char name[DBMS_NAME_PART_SIZE + 1];
      int32_t nameLength = 0;
      SQLLEN secondSize = 0;
      if (readTypeRow(stateInfo, fn, name, &nameLength, &secondSize) && secondSize == 19) {
        stateInfo->dateTimeSize = 19;
      }
    }
    (void)fn->SQLCloseCursor(hStmt);
    return QUIL_OK;
  }
  return odbcErrorInfo(stateInfo, SQL_HANDLE_STMT, hStmt, QUIL_ERROR_OPEN);
}

// Adds what the source can do to the features already found. A query that fails just leaves its
// feature unset, so nothing here can fail the open.
void findFeatures(DbmsStateInfo* stateInfo, const OdbcFunctions* fn, int32_t* features) noexcept {
  char readOnly[8] = {};
  SQLSMALLINT length = 0;
  if (sqlSucceeded(fn->SQLGetInfo(stateInfo->hDbc, SQL_DATA_SOURCE_READ_ONLY, readOnly,
                                  sizeof(readOnly) - 1, &length)) &&
      readOnly[0] == 'Y') {
    *features |= DBMS_FEATURE_READONLY;
  }
  // Support for any form of either GRANT or REVOKE is enough; the masks are only compared with
  // zero.
  SQLUINTEGER grant = 0, revoke = 0;
  if ((sqlSucceeded(fn->SQLGetInfo(stateInfo->hDbc, SQL_SQL92_GRANT, &grant, sizeof(grant),
                                   &length)) &&
       grant != 0) ||
      (sqlSucceeded(fn->SQLGetInfo(stateInfo->hDbc, SQL_SQL92_REVOKE, &revoke, sizeof(revoke),
                                   &length)) &&
       revoke != 0)) {
    *features |= DBMS_FEATURE_PRIVILEGES;
  }
  // Both start at 1, not SQL_CB_DELETE, which is 0. Either behaviour sets the flag, since
  // endTransaction uses it for commits and rollbacks alike.
  SQLUSMALLINT commitBehaviour = 1, rollbackBehaviour = 1;
  if ((sqlSucceeded(fn->SQLGetInfo(stateInfo->hDbc, SQL_CURSOR_COMMIT_BEHAVIOR, &commitBehaviour,
                                   sizeof(commitBehaviour), &length)) &&
       commitBehaviour == SQL_CB_DELETE) ||
      (sqlSucceeded(fn->SQLGetInfo(stateInfo->hDbc, SQL_CURSOR_ROLLBACK_BEHAVIOR,
                                   &rollbackBehaviour, sizeof(rollbackBehaviour), &length)) &&
       rollbackBehaviour == SQL_CB_DELETE)) {
    stateInfo->commitClosesCursors = true;
  }
  // Concurrent writers see each other's transactions whole where the source can promise it.
  SQLUINTEGER isolation = 0;
  // Set only if the source lists it, and never for SQLite. The result is ignored, so a refusal
  // leaves the driver's own isolation level in force.
  if (sqlSucceeded(fn->SQLGetInfo(stateInfo->hDbc, SQL_TXN_ISOLATION_OPTION, &isolation,
                                  sizeof(isolation), &length)) &&
      (isolation & SQL_TXN_SERIALIZABLE) != 0 && stateInfo->backendType != DBMS_BACKEND_SQLITE) {
    (void)fn->SQLSetConnectAttr(stateInfo->hDbc, SQL_ATTR_TXN_ISOLATION,
                                reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_TXN_SERIALIZABLE)),
                                SQL_IS_UINTEGER);
  }
}

// The connect failure's text, unless the driver quoted the caller's name or password in it.
void scrubConnectError(DbmsStateInfo* stateInfo, const DbmsNameInfo* nameInfo) noexcept {
  const char* text = stateInfo->errorInfo.errorString;
  if (stateInfo->errorInfo.errorStringLength <= 0) return;
  const char* parts[] = {nameInfo->password, nameInfo->name, nameInfo->user, nameInfo->server};
  for (const char* part : parts) {
    // Empty parts are skipped because strstr finds an empty string in any text, which would
    // replace each message. A single match replaces the whole text.
    if (part[0] != '\0' && std::strstr(text, part) != nullptr) {
      setErrorString(&stateInfo->errorInfo, "Couldn't connect to the database", 32);
      return;
    }
  }
}

// Goes from environment to connection handle to the login itself. On failure the handles made so
// far stay in the state, for failOpen to release.
[[nodiscard]] int32_t connect(DbmsStateInfo* stateInfo, const OdbcFunctions* fn,
                              DbmsNameInfo* nameInfo) noexcept {
  // Without an environment there is no handle to ask for diagnostics, so the message is a fixed
  // one.
  if (!sqlSucceeded(fn->SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &stateInfo->hEnv))) {
    stateInfo->hEnv = nullptr;
    setErrorString(&stateInfo->errorInfo, "Couldn't allocate database connection handle", 45);
    return QUIL_ERROR_OPEN;
  }
  // The version has to be declared before a connection handle can be allocated from the
  // environment.
  if (!sqlSucceeded(fn->SQLSetEnvAttr(stateInfo->hEnv, SQL_ATTR_ODBC_VERSION,
                                      reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    return odbcErrorInfo(stateInfo, SQL_HANDLE_ENV, stateInfo->hEnv, QUIL_ERROR_OPEN);
  }
  if (!sqlSucceeded(fn->SQLAllocHandle(SQL_HANDLE_DBC, stateInfo->hEnv, &stateInfo->hDbc))) {
    stateInfo->hDbc = nullptr;
    return odbcErrorInfo(stateInfo, SQL_HANDLE_ENV, stateInfo->hEnv, QUIL_ERROR_OPEN);
  }
  // An absent user or password goes in as a null pointer with length 0, not as an empty string.
  const SQLRETURN rc = fn->SQLConnect(
      stateInfo->hDbc, reinterpret_cast<SQLCHAR*>(nameInfo->name),
      static_cast<SQLSMALLINT>(nameInfo->nameLength),
      nameInfo->userLength > 0 ? reinterpret_cast<SQLCHAR*>(nameInfo->user) : nullptr,
      static_cast<SQLSMALLINT>(nameInfo->userLength),
      nameInfo->passwordLength > 0 ? reinterpret_cast<SQLCHAR*>(nameInfo->password) : nullptr,
      static_cast<SQLSMALLINT>(nameInfo->passwordLength));
  if (!sqlSucceeded(rc)) {
    const int32_t status = odbcErrorInfo(stateInfo, SQL_HANDLE_DBC, stateInfo->hDbc, QUIL_ERROR_OPEN);
    scrubConnectError(stateInfo, nameInfo);
    // A timeout or a duplicate mean nothing here: the source just couldn't be reached.
    return status == QUIL_ERROR_NOTFOUND ? status : QUIL_ERROR_OPEN;
  }
  // Set only now, so that closing calls SQLDisconnect for an established connection and not for a
  // mere handle.
  stateInfo->connected = true;
  return QUIL_OK;
}

}  // namespace

// Releases in the order ODBC demands: statements, the connection, its handle, then the
// environment. Each field is cleared as it goes, so a half-opened state or a second call is
// handled by the same code.
void odbcCloseDatabase(DbmsStateInfo* stateInfo) noexcept {
  const OdbcFunctions* fn = odbcFunctions();
  if (fn == nullptr) return;
  for (int32_t i = 0; i < DBMS_CACHEDQUERY_LAST; i++) {
    if (stateInfo->hStmt[i] != nullptr) (void)fn->SQLFreeHandle(SQL_HANDLE_STMT, stateInfo->hStmt[i]);
    stateInfo->hStmt[i] = nullptr;
    stateInfo->stmtPrepared[i] = false;
  }
  if (stateInfo->connected) (void)fn->SQLDisconnect(stateInfo->hDbc);
  stateInfo->connected = false;
  if (stateInfo->hDbc != nullptr) (void)fn->SQLFreeHandle(SQL_HANDLE_DBC, stateInfo->hDbc);
  stateInfo->hDbc = nullptr;
  if (stateInfo->hEnv != nullptr) (void)fn->SQLFreeHandle(SQL_HANDLE_ENV, stateInfo->hEnv);
  stateInfo->hEnv = nullptr;
}

// Opens the source and fills in state and features. The state is reset at the start, so one that
// still holds open handles must be closed first or they are lost. On failure after connecting has
// begun, the handles are released and features is 0.
int32_t odbcOpenDatabase(DbmsStateInfo* stateInfo, const char* name, int32_t nameLength,
                         bool readOnly, int32_t* features) noexcept {
  if (stateInfo == nullptr || name == nullptr || nameLength < 2 || nameLength > MAX_KEYSET_NAME ||
      features == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *stateInfo = DbmsStateInfo{};
  *features = 0;
  const OdbcFunctions* fn = odbcFunctions();
  if (fn == nullptr) return QUIL_ERROR_OPEN;
  DbmsNameInfo nameInfo;
  int32_t status = dbmsParseName(&nameInfo, name, nameLength);
  if (statusError(status)) return status;
  // A name can parse and still lack a data source. It is wiped on this path as well, since it may
  // hold a user and password.
  if (nameInfo.nameLength <= 0) {
    dbmsWipeName(&nameInfo);
    return QUIL_ERROR_OPEN;
  }
  status = connect(stateInfo, fn, &nameInfo);
  // Wiped before the status is looked at, so the password goes whether or not the connection
  // worked. Nothing later needs it.
  dbmsWipeName(&nameInfo);
  if (statusError(status)) return failOpen(stateInfo, status);
  // All slots get their statement now, so queries needn't allocate. A failure partway leaves the
  // remaining slots null, which the close routine skips.
  for (int32_t i = 0; i < DBMS_CACHEDQUERY_LAST; i++) {
    if (!sqlSucceeded(fn->SQLAllocHandle(SQL_HANDLE_STMT, stateInfo->hDbc, &stateInfo->hStmt[i]))) {
      stateInfo->hStmt[i] = nullptr;
      status = odbcErrorInfo(stateInfo, SQL_HANDLE_DBC, stateInfo->hDbc, QUIL_ERROR_OPEN);
      return failOpen(stateInfo, status);
    }
  }
  // Must come before the lookups below: blob handling, timestamp type and isolation level all
  // depend on the back end.
  findBackendType(stateInfo, fn);
  if (readOnly) {
    (void)fn->SQLSetConnectAttr(stateInfo->hDbc, SQL_ATTR_ACCESS_MODE,
                                reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
  }
  for (SQLHANDLE hStmt : stateInfo->hStmt) {
    (void)fn->SQLSetStmtAttr(hStmt, SQL_ATTR_CURSOR_TYPE,
                             reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
    if (readOnly) {
      (void)fn->SQLSetStmtAttr(hStmt, SQL_ATTR_CONCURRENCY,
                               reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0);
    }
    (void)fn->SQLSetStmtAttr(hStmt, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON),
                             0);
  }
  // The first of these to fail decides the status, and the later ones are skipped so its error
  // text isn't overwritten.
  status = findBlobType(stateInfo, fn, features);
  if (statusOK(status)) status = checkMaxLength(stateInfo, fn);
  if (statusOK(status)) status = findDateTimeType(stateInfo, fn);
  if (statusError(status)) {
    *features = 0;
    return failOpen(stateInfo, status);
  }
  findFeatures(stateInfo, fn, features);
  return QUIL_OK;
}

}  // namespace qv
