// Database keysets: the per-keyset storage, the front end every table routine calls, the ODBC
// back end behind it, and the routines shared by the schema, read and write code. Private to
// keysets/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/checked.h"
#include "core/errors/error_info.h"
#include "keysets/keyset.h"
#include "keysets/odbc_abi.h"

namespace qv {

// DbmsInfo.flags.
inline constexpr int32_t DBMS_FLAG_BINARYBLOBS = 0x01;
inline constexpr int32_t DBMS_FLAG_UPDATEACTIVE = 0x02;
inline constexpr int32_t DBMS_FLAG_QUERYACTIVE = 0x04;
inline constexpr int32_t DBMS_FLAG_CERTSTORE = 0x08;
inline constexpr int32_t DBMS_FLAG_CERTSTORE_FIELDS = 0x10;

// Back-end open features.
inline constexpr int32_t DBMS_FEATURE_BINARYBLOBS = 0x01;
inline constexpr int32_t DBMS_FEATURE_READONLY = 0x02;
inline constexpr int32_t DBMS_FEATURE_PRIVILEGES = 0x04;

enum DbmsUpdateType : int32_t {
  DBMS_UPDATE_NONE = 0,
  DBMS_UPDATE_NORMAL = 1,
  DBMS_UPDATE_BEGIN = 2,
  DBMS_UPDATE_CONTINUE = 3,
  DBMS_UPDATE_COMMIT = 4,
  DBMS_UPDATE_ABORT = 5,
};

enum DbmsQueryType : int32_t {
  DBMS_QUERY_NONE = 0,
  DBMS_QUERY_NORMAL = 1,
  DBMS_QUERY_CHECK = 2,
  DBMS_QUERY_START = 3,
  DBMS_QUERY_CONTINUE = 4,
  DBMS_QUERY_CANCEL = 5,
};

enum DbmsCachedQuery : int32_t {
  DBMS_CACHEDQUERY_NONE = 0,
  DBMS_CACHEDQUERY_CERTID = 1,
  DBMS_CACHEDQUERY_ISSUERID = 2,
  DBMS_CACHEDQUERY_NAMEID = 3,
  DBMS_CACHEDQUERY_EMAIL = 4,
};
inline constexpr int32_t DBMS_CACHEDQUERY_LAST = 5;

enum DbmsBackend : int32_t {
  DBMS_BACKEND_GENERIC = 0,
  DBMS_BACKEND_ACCESS = 1,
  DBMS_BACKEND_INTERBASE = 2,
  DBMS_BACKEND_MYSQL = 3,
  DBMS_BACKEND_POSTGRESQL = 4,
  DBMS_BACKEND_SQLITE = 5,
};

enum BoundDataType : int32_t {
  BOUND_DATA_NONE = 0,
  BOUND_DATA_STRING = 1,
  BOUND_DATA_BLOB = 2,
  BOUND_DATA_TIME = 3,
};

inline constexpr int32_t BOUND_DATA_MAXITEMS = 16;
inline constexpr int32_t MAX_SQL_QUERY_SIZE = 320;  // a rewritten statement with its terminator
inline constexpr int32_t MAX_SQL_TEXT = 16383;
inline constexpr int32_t DBMS_NAME_PART_SIZE = 64;
inline constexpr int32_t MAX_CERT_SIZE = 4096;           // a stored object, in bytes
inline constexpr int32_t MAX_ENCODED_CERT_SIZE = 5461;   // the same as base64 text
inline constexpr int32_t DBXKEYID_SIZE = 16;             // ID bytes before base64
inline constexpr int32_t ENCODED_DBXKEYID_SIZE = 22;     // an ID column
inline constexpr int32_t MAX_QUERY_RESULTS = 32;         // candidate rows examined per lookup
inline constexpr int32_t MAX_QUERY_TEXT = 192;           // an application's condition

struct DbmsBoundData {
  BoundDataType type;
  const void* data;  // null with length 0 binds SQL NULL
  int32_t dataLength;
};

struct DbmsNameInfo {
  char user[DBMS_NAME_PART_SIZE + 1];
  int32_t userLength;
  char password[DBMS_NAME_PART_SIZE + 1];
  int32_t passwordLength;
  char server[DBMS_NAME_PART_SIZE + 1];
  int32_t serverLength;
  char name[DBMS_NAME_PART_SIZE + 1];
  int32_t nameLength;
};

struct DbmsStateInfo {
  ErrorInfo errorInfo;
  odbc::SQLHANDLE hEnv;
  odbc::SQLHANDLE hDbc;
  bool connected;
  odbc::SQLHANDLE hStmt[DBMS_CACHEDQUERY_LAST];
  bool stmtPrepared[DBMS_CACHEDQUERY_LAST];
  bool hasBinaryBlobs;
  bool commitClosesCursors;
  odbc::SQLSMALLINT blobType;
  char blobName[DBMS_NAME_PART_SIZE + 1];
  int32_t blobNameLength;
  odbc::SQLULEN dateTimeSize;
  char dateTimeName[DBMS_NAME_PART_SIZE + 1];
  int32_t dateTimeNameLength;
  DbmsBackend backendType;
};

struct DbmsInfo;

using DbmsOpenBackend = int32_t (*)(DbmsStateInfo* stateInfo, const char* name,
                                    int32_t nameLength, bool readOnly, int32_t* features) noexcept;
using DbmsCloseBackend = void (*)(DbmsStateInfo* stateInfo) noexcept;
using DbmsUpdateBackend = int32_t (*)(DbmsStateInfo* stateInfo, const char* command,
                                      int32_t commandLength, const DbmsBoundData* boundData,
                                      DbmsUpdateType updateType) noexcept;
using DbmsQueryBackend = int32_t (*)(DbmsStateInfo* stateInfo, const char* command,
                                     int32_t commandLength, void* data, int32_t dataMaxLength,
                                     int32_t* dataLength, const DbmsBoundData* boundData,
                                     DbmsCachedQuery cachedQuery, DbmsQueryType queryType) noexcept;
using DbmsCertMgmtFunction = int32_t (*)(KeysetInfo* keysetInfo, int32_t* result, int32_t caKey,
                                         int32_t request, int32_t action) noexcept;

// Kept in the keyset's storage block: the flag word leads, as the keyset sanity check reads it.
struct DbmsInfo {
  CheckedInt flags;
  DbmsOpenBackend openDatabaseBackend;
  DbmsCloseBackend closeDatabaseBackend;
  DbmsUpdateBackend performUpdateBackend;
  DbmsQueryBackend performQueryBackend;
  DbmsStateInfo* stateInfo;
  DbmsCertMgmtFunction certMgmtFunction;
};
static_assert(sizeof(DbmsInfo) <= sizeof(OtherKeysetInfo));
static_assert(offsetof(DbmsInfo, flags) == offsetof(OtherKeysetInfo, flags));

// ---- Record access -----------------------------------------------------------------------------

[[nodiscard]] inline DbmsInfo* dbmsInfoOf(KeysetInfo* keysetInfo) noexcept {
  return keysetInfo->type == KEYSET_DBMS ? static_cast<DbmsInfo*>(keysetInfo->keysetStorage)
                                         : nullptr;
}
[[nodiscard]] inline int32_t dbmsFlags(const DbmsInfo* dbmsInfo) noexcept {
  return dbmsInfo->flags.isValid() ? dbmsInfo->flags.value : 0;
}
[[nodiscard]] inline bool dbmsHasFlag(const DbmsInfo* dbmsInfo, int32_t flag) noexcept {
  return (dbmsFlags(dbmsInfo) & flag) != 0;
}
inline void dbmsSetFlag(DbmsInfo* dbmsInfo, int32_t flag) noexcept {
  dbmsInfo->flags.set(dbmsFlags(dbmsInfo) | flag);
}
inline void dbmsClearFlag(DbmsInfo* dbmsInfo, int32_t flag) noexcept {
  dbmsInfo->flags.set(dbmsFlags(dbmsInfo) & ~flag);
}
// The back end's last diagnostic text.
[[nodiscard]] inline const ErrorInfo* dbmsErrorInfo(const DbmsInfo* dbmsInfo) noexcept {
  static const ErrorInfo empty{};
  return dbmsInfo->stateInfo != nullptr ? &dbmsInfo->stateInfo->errorInfo : &empty;
}
inline void resetErrorInfo(DbmsInfo* dbmsInfo) noexcept {
  if (dbmsInfo->stateInfo != nullptr) clearErrorString(&dbmsInfo->stateInfo->errorInfo);
}

// ---- Front end ---------------------------------------------------------------------------------

[[nodiscard]] int32_t initDbxSession(KeysetInfo* keysetInfo, int32_t keysetType) noexcept;
void endDbxSession(KeysetInfo* keysetInfo) noexcept;
[[nodiscard]] int32_t dbmsOpenDatabase(DbmsInfo* dbmsInfo, const char* name, int32_t nameLength,
                                       bool readOnly, int32_t* features) noexcept;
void dbmsCloseDatabase(DbmsInfo* dbmsInfo) noexcept;
[[nodiscard]] int32_t dbmsPerformUpdate(DbmsInfo* dbmsInfo, const char* command,
                                        const DbmsBoundData* boundData,
                                        DbmsUpdateType updateType) noexcept;
[[nodiscard]] int32_t dbmsStaticUpdate(DbmsInfo* dbmsInfo, const char* command) noexcept;
[[nodiscard]] int32_t dbmsPerformQuery(DbmsInfo* dbmsInfo, const char* command, void* data,
                                       int32_t dataMaxLength, int32_t* dataLength,
                                       const DbmsBoundData* boundData, DbmsCachedQuery cachedQuery,
                                       DbmsQueryType queryType) noexcept;
[[nodiscard]] int32_t dbmsStaticQuery(DbmsInfo* dbmsInfo, const char* command,
                                      DbmsCachedQuery cachedQuery,
                                      DbmsQueryType queryType) noexcept;

// Parses [user[:password]@[server/]]dsn; every part at most 64 characters.
[[nodiscard]] int32_t dbmsParseName(DbmsNameInfo* nameInfo, const char* name,
                                    int32_t nameLength) noexcept;
// Wipes the password held in a parsed name.
void dbmsWipeName(DbmsNameInfo* nameInfo) noexcept;

// An application's selection condition as a statement of fixed text with a `?` per literal:
// "SELECT certData FROM <table> WHERE " and the condition rebuilt from its parse. The literals
// go into values (text, or a time for $date) and point into literalStore.
struct DbmsQueryValues {
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1];
  char literalStore[MAX_QUERY_TEXT + 1];
  int64_t times[BOUND_DATA_MAXITEMS];
};
[[nodiscard]] int32_t dbmsFormatQuery(char* output, int32_t outputMaxLength,
                                      int32_t* outputLength, const char* input,
                                      int32_t inputLength, DbmsQueryValues* values) noexcept;

// ---- ODBC back end ----------------------------------------------------------------------------

[[nodiscard]] int32_t initDispatchODBC(DbmsInfo* dbmsInfo) noexcept;
// The loaded entry points, or null when no driver manager is bound.
[[nodiscard]] const odbc::OdbcFunctions* odbcFunctions() noexcept;
// Tests point the loader at another driver manager (null restores the system one). Takes
// effect at the next dbxInitODBC after dbxEndODBC.
void dbxSetDriverManagerPath(const char* path) noexcept;

[[nodiscard]] int32_t odbcOpenDatabase(DbmsStateInfo* stateInfo, const char* name,
                                       int32_t nameLength, bool readOnly,
                                       int32_t* features) noexcept;
void odbcCloseDatabase(DbmsStateInfo* stateInfo) noexcept;
[[nodiscard]] int32_t odbcPerformUpdate(DbmsStateInfo* stateInfo, const char* command,
                                        int32_t commandLength, const DbmsBoundData* boundData,
                                        DbmsUpdateType updateType) noexcept;
[[nodiscard]] int32_t odbcPerformQuery(DbmsStateInfo* stateInfo, const char* command,
                                       int32_t commandLength, void* data, int32_t dataMaxLength,
                                       int32_t* dataLength, const DbmsBoundData* boundData,
                                       DbmsCachedQuery cachedQuery,
                                       DbmsQueryType queryType) noexcept;
// The diagnostic of a handle (statement first, then connection) turned into a status.
[[nodiscard]] int32_t odbcErrorInfo(DbmsStateInfo* stateInfo, odbc::SQLSMALLINT handleType,
                                    odbc::SQLHANDLE handle, int32_t defaultStatus) noexcept;
// The text with the back end's type words and quirks (320 bytes with terminator).
[[nodiscard]] int32_t odbcConvertQuery(const DbmsStateInfo* stateInfo, char* query,
                                       int32_t queryMaxLength, const char* command,
                                       int32_t commandLength) noexcept;
// Binds the list to the statement; times are converted into timestamps held by the caller.
[[nodiscard]] int32_t odbcBindParameters(DbmsStateInfo* stateInfo, odbc::SQLHANDLE hStmt,
                                         const DbmsBoundData* boundData,
                                         odbc::SQL_TIMESTAMP_STRUCT* timestamps,
                                         odbc::SQLLEN* indicators) noexcept;

// ---- Identifiers and certificate data ----------------------------------------------------------

[[nodiscard]] int32_t makeKeyID(char* output, int32_t outputMaxLength, int32_t* outputLength,
                                int32_t keyIDtype, const void* keyID, int32_t keyIDlength) noexcept;
[[nodiscard]] int32_t getKeyID(char* output, int32_t outputMaxLength, int32_t* outputLength,
                               int32_t certHandle, int32_t attribute) noexcept;
[[nodiscard]] int32_t getCertKeyID(char* output, int32_t outputMaxLength, int32_t* outputLength,
                                   int32_t certHandle) noexcept;
[[nodiscard]] int32_t extractCertData(int32_t certHandle, int32_t format, void* buffer,
                                      int32_t bufferMaxLength, int32_t* length) noexcept;
// The column of a key-ID type, or null.
[[nodiscard]] const char* getKeyName(int32_t keyIDtype) noexcept;
// Stored data as the table holds it: the bytes as a blob, or their base64 text in textBuffer.
[[nodiscard]] int32_t bindCertData(const DbmsInfo* dbmsInfo, DbmsBoundData* bound,
                                   const uint8_t* data, int32_t dataLength, char* textBuffer,
                                   int32_t textBufferSize) noexcept;
// A fresh certID that no object has: 22 base64 characters beginning "----".
[[nodiscard]] int32_t makeNonceID(char* output, int32_t outputSize) noexcept;

// ---- Schema, reads, writes, log ---------------------------------------------------------------

[[nodiscard]] int32_t createDatabaseTables(KeysetInfo* keysetInfo, DbmsInfo* dbmsInfo,
                                           bool hasPrivileges) noexcept;
void initDBMSread(KeysetInfo* keysetInfo) noexcept;
void initDBMSwrite(KeysetInfo* keysetInfo) noexcept;
[[nodiscard]] int32_t getItemData(DbmsInfo* dbmsInfo, int32_t* objectHandle, int32_t* stateHandle,
                                  int32_t itemType, int32_t keyIDtype, const void* keyID,
                                  int32_t keyIDlength, int32_t flags,
                                  ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t addCert(DbmsInfo* dbmsInfo, int32_t certHandle, int32_t certType,
                              int32_t addType, DbmsUpdateType updateType,
                              ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t addCRL(DbmsInfo* dbmsInfo, int32_t crlHandle, int32_t revokedCertHandle,
                             DbmsUpdateType updateType, ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t updateCertLog(DbmsInfo* dbmsInfo, int32_t action, const char* certID,
                                    int32_t certIDlength, const char* reqCertID,
                                    int32_t reqCertIDlength, const char* subjCertID,
                                    int32_t subjCertIDlength, const void* data, int32_t dataLength,
                                    DbmsUpdateType updateType) noexcept;

}  // namespace qv
