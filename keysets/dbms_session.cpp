// The database front end: the per-keyset session, and the checked operations every table routine
// calls, which keep the update and query state around each back-end call.
#include <cstdlib>
#include <cstring>

#include "keysets/dbms.h"

namespace qv {
namespace {

// Looks at no more than MAX_SQL_TEXT + 1 characters. An overlong text therefore comes back as one
// over the limit and fails the callers' range check without being read to its end.
[[nodiscard]] int32_t textLength(const char* text) noexcept {
  return static_cast<int32_t>(strnlen(text, MAX_SQL_TEXT + 1));
}

}  // namespace

// Fills the dispatch functions and allocates the state the back end works on. This must succeed
// before dbmsOpenDatabase, which refuses to run without either.
int32_t initDbxSession(KeysetInfo* keysetInfo, int32_t keysetType) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || keysetType < QUIL_KEYSET_FILE ||
      keysetType > QUIL_KEYSET_DATABASE_STORE) {
    return QUIL_ERROR_INTERNAL;
  }
  *dbmsInfo = DbmsInfo{};
  dbmsInfo->flags.set(0);
  switch (keysetType) {
    case QUIL_KEYSET_ODBC:
    case QUIL_KEYSET_ODBC_STORE:
      break;
    case QUIL_KEYSET_DATABASE:
    case QUIL_KEYSET_DATABASE_STORE:
      return QUIL_ARGERROR_NUM1;  // no plug-in back end in this build
    default:
      return QUIL_ERROR_INTERNAL;
  }
  // The dispatch is set up before the allocation, so a failure here leaves nothing to free.
  int32_t status = initDispatchODBC(dbmsInfo);
  if (statusError(status)) return status;
  auto* stateInfo = static_cast<DbmsStateInfo*>(std::calloc(1, sizeof(DbmsStateInfo)));
  if (stateInfo == nullptr) return QUIL_ERROR_MEMORY;
  dbmsInfo->stateInfo = stateInfo;
  // The keyset owns the state block through keyData, and dbmsInfo->stateInfo is a second pointer
  // to the same memory. endDbxSession frees it once, through keyData.
  keysetInfo->keyData.set(stateInfo);
  keysetInfo->keyDataSize = static_cast<int32_t>(sizeof(DbmsStateInfo));
  keysetInfo->keyDataNoObjects = 0;
  // A store uses the same back end as a plain keyset. These flags alone make the table routines
  // pick the store's schema and statements.
  if (keysetType == QUIL_KEYSET_ODBC_STORE) {
    dbmsSetFlag(dbmsInfo, DBMS_FLAG_CERTSTORE | DBMS_FLAG_CERTSTORE_FIELDS);
  }
  if (!sanityCheckKeyset(keysetInfo)) {
    endDbxSession(keysetInfo);
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

// Frees the state and clears both pointers to it, so a second call does nothing. The database has
// to be closed first, because dbmsCloseDatabase returns without acting once stateInfo is null.
void endDbxSession(KeysetInfo* keysetInfo) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr) return;
  auto* stateInfo = static_cast<DbmsStateInfo*>(keysetInfo->keyData.get());
  if (stateInfo != nullptr) {
    std::memset(stateInfo, 0, sizeof(DbmsStateInfo));
    std::free(stateInfo);
  }
  keysetInfo->keyData.set(nullptr);
  keysetInfo->keyDataSize = 0;
  keysetInfo->keyDataNoObjects = 0;
  dbmsInfo->stateInfo = nullptr;
}

int32_t dbmsOpenDatabase(DbmsInfo* dbmsInfo, const char* name, int32_t nameLength, bool readOnly,
                         int32_t* features) noexcept {
  if (dbmsInfo == nullptr || dbmsInfo->stateInfo == nullptr || name == nullptr ||
      nameLength < 2 || nameLength > MAX_KEYSET_NAME || features == nullptr ||
      dbmsInfo->openDatabaseBackend == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *features = 0;
  const int32_t status =
      dbmsInfo->openDatabaseBackend(dbmsInfo->stateInfo, name, nameLength, readOnly, features);
  if (statusError(status)) return status;
  // This decides the storage form for the whole session: decodeRow takes rows as binary when the
  // flag is set and as base64 when it isn't.
  if ((*features & DBMS_FEATURE_BINARYBLOBS) != 0) dbmsSetFlag(dbmsInfo, DBMS_FLAG_BINARYBLOBS);
  return QUIL_OK;
}

void dbmsCloseDatabase(DbmsInfo* dbmsInfo) noexcept {
  if (dbmsInfo == nullptr || dbmsInfo->stateInfo == nullptr ||
      dbmsInfo->closeDatabaseBackend == nullptr) {
    return;
  }
  dbmsInfo->closeDatabaseBackend(dbmsInfo->stateInfo);
}

// Runs one statement and keeps DBMS_FLAG_UPDATEACTIVE in step with the back end's transaction. A
// null command is valid only as an abort without bound data. Every other update type needs SQL
// text.
int32_t dbmsPerformUpdate(DbmsInfo* dbmsInfo, const char* command, const DbmsBoundData* boundData,
                          DbmsUpdateType updateType) noexcept {
  if (dbmsInfo == nullptr || dbmsInfo->stateInfo == nullptr ||
      dbmsInfo->performUpdateBackend == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  if (command == nullptr) {
    if (updateType != DBMS_UPDATE_ABORT || boundData != nullptr) return QUIL_ERROR_INTERNAL;
    // Nothing open means nothing to roll back, and the back end isn't called.
    if (!dbmsHasFlag(dbmsInfo, DBMS_FLAG_UPDATEACTIVE)) return QUIL_OK;
    const int32_t status = dbmsInfo->performUpdateBackend(dbmsInfo->stateInfo, nullptr, 0,
                                                          nullptr, DBMS_UPDATE_ABORT);
    // The flag is cleared even if the rollback reports an error, so the session doesn't go on
    // believing that a transaction is open.
    dbmsClearFlag(dbmsInfo, DBMS_FLAG_UPDATEACTIVE);
    return status;
  }
  const int32_t commandLength = textLength(command);
  if (commandLength < 1 || commandLength > MAX_SQL_TEXT || updateType < DBMS_UPDATE_NORMAL ||
      updateType > DBMS_UPDATE_COMMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = dbmsInfo->performUpdateBackend(dbmsInfo->stateInfo, command,
                                                        commandLength, boundData, updateType);
  // A begin that failed opened nothing, so the flag is set only on success.
  if (updateType == DBMS_UPDATE_BEGIN && statusOK(status)) {
    dbmsSetFlag(dbmsInfo, DBMS_FLAG_UPDATEACTIVE);
  }
  // A commit ends the transaction whatever its outcome, and so does the back end's rollback
  // of a transaction the database gave up on.
  if (updateType == DBMS_UPDATE_COMMIT ||
      (status == QUIL_ERROR_TIMEOUT && updateType != DBMS_UPDATE_NORMAL)) {
    dbmsClearFlag(dbmsInfo, DBMS_FLAG_UPDATEACTIVE);
  }
  return status;
}

int32_t dbmsStaticUpdate(DbmsInfo* dbmsInfo, const char* command) noexcept {
  return dbmsPerformUpdate(dbmsInfo, command, nullptr, DBMS_UPDATE_NORMAL);
}

// Runs one step of a query. NORMAL and START carry SQL text and need no query to be active, while
// CONTINUE and CANCEL carry none and need one that is. A fetch error, the end of the rows
// included, leaves the query active, so whoever started it must still cancel it.
int32_t dbmsPerformQuery(DbmsInfo* dbmsInfo, const char* command, void* data,
                         int32_t dataMaxLength, int32_t* dataLength,
                         const DbmsBoundData* boundData, DbmsCachedQuery cachedQuery,
                         DbmsQueryType queryType) noexcept {
  if (dbmsInfo == nullptr || dbmsInfo->stateInfo == nullptr ||
      dbmsInfo->performQueryBackend == nullptr || cachedQuery < DBMS_CACHEDQUERY_NONE ||
      cachedQuery > DBMS_CACHEDQUERY_EMAIL) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t commandLength = 0;
  if (command != nullptr) {
    commandLength = textLength(command);
    if (commandLength < 1 || commandLength > MAX_SQL_TEXT || queryType < DBMS_QUERY_NORMAL ||
        queryType > DBMS_QUERY_START) {
      return QUIL_ERROR_INTERNAL;
    }
  } else if (queryType != DBMS_QUERY_CONTINUE && queryType != DBMS_QUERY_CANCEL) {
    return QUIL_ERROR_INTERNAL;
  }
  // The buffer, its size and the length pointer go together: either all are given or the call
  // returns no data at all.
  if (data != nullptr) {
    if (dataMaxLength < 16 || dataMaxLength > MAX_SQL_TEXT || dataLength == nullptr) {
      return QUIL_ERROR_INTERNAL;
    }
  } else if (dataMaxLength != 0 || dataLength != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool queryActive = dbmsHasFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE);
  // These comparisons depend on the order of the enum, with NORMAL and START before CONTINUE and
  // CANCEL.
  if ((queryType <= DBMS_QUERY_START && queryActive) ||
      (queryType >= DBMS_QUERY_CONTINUE && !queryActive)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (data != nullptr) {
    // Callers reuse one buffer for many rows. Clearing its start and the length keeps a failed
    // fetch from looking like the previous row.
    std::memset(data, 0, static_cast<size_t>(dataMaxLength < 16 ? dataMaxLength : 16));
    *dataLength = 0;
  }
  const int32_t status = dbmsInfo->performQueryBackend(dbmsInfo->stateInfo, command,
                                                       commandLength, data, dataMaxLength,
                                                       dataLength, boundData, cachedQuery,
                                                       queryType);
  if (statusError(status)) return status;
  if (data != nullptr && (*dataLength < 1 || *dataLength > MAX_ENCODED_CERT_SIZE)) {
    std::memset(data, 0, static_cast<size_t>(dataMaxLength));
    *dataLength = 0;
    // The active flag isn't set yet, so a cancel through this function would be refused. The back
    // end is called directly to close the query it has just opened.
    if (queryType == DBMS_QUERY_START) {
      (void)dbmsInfo->performQueryBackend(dbmsInfo->stateInfo, nullptr, 0, nullptr, 0, nullptr,
                                          nullptr, cachedQuery, DBMS_QUERY_CANCEL);
    }
    return QUIL_ERROR_BADDATA;
  }
  // The flag changes only after the back end has succeeded, so a failed start leaves the session
  // free for another query.
  if (queryType == DBMS_QUERY_START) dbmsSetFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE);
  if (queryType == DBMS_QUERY_CANCEL) dbmsClearFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE);
  return QUIL_OK;
}

// For statements that return no data and bind none, and for cancelling, where command is null.
int32_t dbmsStaticQuery(DbmsInfo* dbmsInfo, const char* command, DbmsCachedQuery cachedQuery,
                        DbmsQueryType queryType) noexcept {
  return dbmsPerformQuery(dbmsInfo, command, nullptr, 0, nullptr, nullptr, cachedQuery, queryType);
}

}  // namespace qv
