// The database keyset's access method: binding its slots, opening or creating the database and
// telling a certificate store from a plain database, and shutting it down.
#include <cstring>

#include "keysets/ca.h"

namespace qv {
namespace {

// The check query is judged by its status alone: any error, whatever its cause, makes openExisting
// treat the database as a plain one.
constexpr char kStoreCheck[] = "SELECT certData FROM certLog WHERE action = 1";

// Decides whether shutdown adds a close row to the log. DBMS_FLAG_CERTSTORE_FIELDS is a separate
// bit, so a store opened read-only as a plain database doesn't count here.
[[nodiscard]] bool isStoreWriter(KeysetInfo* keysetInfo, const DbmsInfo* dbmsInfo) noexcept {
  return dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE) && !keysetHasFlag(keysetInfo, KEYSET_READONLY);
}

// Undoes a successful open: the connection closes first, then the session that holds its state
// ends. Error text must already be in the keyset by now, since dbmsErrorInfo points into that
// state; the callers fill it in before or while building the status argument.
[[nodiscard]] int32_t failAfterOpen(KeysetInfo* keysetInfo, DbmsInfo* dbmsInfo,
                                    int32_t status) noexcept {
  dbmsCloseDatabase(dbmsInfo);
  endDbxSession(keysetInfo);
  return status;
}

// An existing database: a creation row in the log marks a store.
[[nodiscard]] int32_t openExisting(KeysetInfo* keysetInfo, DbmsInfo* dbmsInfo) noexcept {
  const bool readOnly = keysetHasFlag(keysetInfo, KEYSET_READONLY);
  // This flag was set before the database was opened, so it tells what the caller asked for, while
  // isStore tells what the database holds. The branches below settle each pairing of the two, with
  // readOnly deciding where a store is involved.
  const bool createdAsStore = dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE);
  const bool isStore =
      statusOK(dbmsStaticQuery(dbmsInfo, kStoreCheck, DBMS_CACHEDQUERY_NONE, DBMS_QUERY_CHECK));
  // For a plain database a failed check is the normal result, so its diagnostic is dropped rather
  // than left to surface with a later error.
  resetErrorInfo(dbmsInfo);
  if (!isStore) {
    if (!createdAsStore) return QUIL_OK;
    return failAfterOpen(keysetInfo, dbmsInfo,
                         retExtArgFn(QUIL_ARGERROR_NUM1, &keysetInfo->errorInfo,
                                     "Keyset isn't a certificate store"));
  }
  if (createdAsStore) {
    // A read-only session writes no open row, and isStoreWriter keeps shutdown from writing a
    // close row for it.
    if (readOnly) return QUIL_OK;
    int32_t status = updateCertLog(dbmsInfo, QUIL_CERTACTION_OPEN, nullptr, 0, nullptr, 0, nullptr,
                                   0, nullptr, 0, DBMS_UPDATE_NORMAL);
    if (statusOK(status)) return QUIL_OK;
    // The caller asked for an open, so a failed log write is reported as a failed open; other
    // codes pass unchanged.
    if (status == QUIL_ERROR_WRITE) status = QUIL_ERROR_OPEN;
    return failAfterOpen(keysetInfo, dbmsInfo,
                         retExtFn(status, &keysetInfo->errorInfo,
                                  "Couldn't update certificate store log"));
  }
  if (readOnly) {
    // DBMS_FLAG_CERTSTORE stays clear, so the session reads a store's tables without being handled
    // as a store.
    dbmsSetFlag(dbmsInfo, DBMS_FLAG_CERTSTORE_FIELDS);
    return QUIL_OK;
  }
  return failAfterOpen(keysetInfo, dbmsInfo,
                       retExtFn(QUIL_ERROR_PERMISSION, &keysetInfo->errorInfo,
                                "Certificate store can't be accessed as a normal database except "
                                "in read-only mode"));
}

[[nodiscard]] int32_t initFunction(KeysetInfo* keysetInfo, const char* name, int32_t nameLength,
                                   int32_t options) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || dbmsInfo->stateInfo == nullptr || name == nullptr ||
      nameLength < 2 || nameLength > MAX_KEYSET_NAME ||
      (options != 0 && options != QUIL_KEYOPT_CREATE)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The parse only validates the name; the back end gets the original string. The parsed copy
  // holds a password, so it is wiped before the status is looked at, which covers the failure path
  // too.
  DbmsNameInfo nameInfo;
  int32_t status = dbmsParseName(&nameInfo, name, nameLength);
  dbmsWipeName(&nameInfo);
  if (statusError(status)) {
    endDbxSession(keysetInfo);
    retExt(status, &keysetInfo->errorInfo, "Invalid database name");
  }
  const bool readOnly = keysetHasFlag(keysetInfo, KEYSET_READONLY);
  int32_t features = 0;
  status = dbmsOpenDatabase(dbmsInfo, name, nameLength, readOnly, &features);
  if (statusError(status)) {
    // The diagnostic lives in the session state, so it is copied out before the session ends.
    // Nothing was opened, so there is no database to close.
    copyErrorInfo(&keysetInfo->errorInfo, dbmsErrorInfo(dbmsInfo));
    endDbxSession(keysetInfo);
    return status;
  }
  // The back end can find the database read-only although the caller wanted to write. The open is
  // then refused, not quietly downgraded.
  if ((features & DBMS_FEATURE_READONLY) != 0 && !readOnly) {
    return failAfterOpen(keysetInfo, dbmsInfo,
                         retExtFn(QUIL_ERROR_PERMISSION, &keysetInfo->errorInfo,
                                  "Certificate database can only be accessed in read-only mode"));
  }
  if (options != QUIL_KEYOPT_CREATE) return openExisting(keysetInfo, dbmsInfo);
  status = createDatabaseTables(keysetInfo, dbmsInfo, (features & DBMS_FEATURE_PRIVILEGES) != 0);
  if (statusOK(status) && dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE)) {
    // A new store gets the same open row that openExisting writes on later opens, to go with the
    // close row from shutdown.
    status = updateCertLog(dbmsInfo, QUIL_CERTACTION_OPEN, nullptr, 0, nullptr, 0, nullptr, 0,
                           nullptr, 0, DBMS_UPDATE_NORMAL);
    if (statusError(status)) copyErrorInfo(&keysetInfo->errorInfo, dbmsErrorInfo(dbmsInfo));
  }
  if (statusError(status)) return failAfterOpen(keysetInfo, dbmsInfo, status);
  return QUIL_OK;
}

[[nodiscard]] int32_t shutdownFunction(KeysetInfo* keysetInfo) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr) return QUIL_ERROR_INTERNAL;
  if (dbmsInfo->stateInfo == nullptr) return QUIL_OK;
  // A transaction left open by a failed caller goes, before anything else is written.
  (void)dbmsPerformUpdate(dbmsInfo, nullptr, nullptr, DBMS_UPDATE_ABORT);
  if (dbmsHasFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE)) {
    (void)dbmsStaticQuery(dbmsInfo, nullptr, DBMS_CACHEDQUERY_NONE, DBMS_QUERY_CANCEL);
    dbmsClearFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE);
  }
  int32_t status = QUIL_OK;
  // The close row needs the live connection, so it comes before the close. A failure here is
  // returned, but only after the database and session are gone.
  if (isStoreWriter(keysetInfo, dbmsInfo)) {
    status = updateCertLog(dbmsInfo, QUIL_CERTACTION_CLOSE, nullptr, 0, nullptr, 0, nullptr, 0,
                           nullptr, 0, DBMS_UPDATE_NORMAL);
  }
  dbmsCloseDatabase(dbmsInfo);
  endDbxSession(keysetInfo);
  return status;
}

[[nodiscard]] int32_t isBusyFunction(KeysetInfo* keysetInfo) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr) return FALSE_WORD;
  // dbmsHasFlag is true if either bit is set: flags 0x0C against the mask 0x06 leave 0x04, so an
  // active query alone means busy.
  return dbmsHasFlag(dbmsInfo, DBMS_FLAG_UPDATEACTIVE | DBMS_FLAG_QUERYACTIVE) ? TRUE_WORD
                                                                               : FALSE_WORD;
}

}  // namespace

// The session comes first because the later steps use the storage and flags it sets up.
// certMgmtFunction is cleared before initDBMSCA runs, and that call is made only for a store, so a
// plain database keeps a null slot.
int32_t setAccessMethodDBMS(KeysetInfo* keysetInfo, int32_t keysetType) noexcept {
  if (keysetInfo == nullptr || keysetInfo->type != KEYSET_DBMS ||
      keysetType < QUIL_KEYSET_FILE || keysetType > QUIL_KEYSET_DATABASE_STORE) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = initDbxSession(keysetInfo, keysetType);
  if (statusError(status)) return status;
  keysetInfo->initFunction.set(initFunction);
  keysetInfo->shutdownFunction.set(shutdownFunction);
  keysetInfo->isBusyFunction.set(isBusyFunction);
  initDBMSread(keysetInfo);
  initDBMSwrite(keysetInfo);
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  dbmsInfo->certMgmtFunction = nullptr;
  if (dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE)) return initDBMSCA(keysetInfo);
  return QUIL_OK;
}

}  // namespace qv
