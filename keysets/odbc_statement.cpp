// Statement preparation for the ODBC back end: diagnostics turned into statuses, the rewrite of
// type words and back-end quirks, and the binding of values to placeholders.
#include <cstdio>
#include <cstring>

#include "encodings/asn1_internal.h"
#include "keysets/dbms.h"

namespace qv {
namespace {

using namespace odbc;

// Pairs a five-character SQLSTATE with the status reported for it. statusForState compares whole
// strings, so a state without its own row falls through to the message checks or the caller's
// default.
struct StateMapping {
  const char* sqlState;
  int32_t status;
};

// SQLSTATEs of ODBC 2 and 3, and those psqlODBC passes through from the server.
constexpr StateMapping kStateMappings[] = {
    {"S0002", QUIL_ERROR_NOTFOUND},  {"42S02", QUIL_ERROR_NOTFOUND},
    {"42P01", QUIL_ERROR_NOTFOUND},  {"S0001", QUIL_ERROR_DUPLICATE},
    {"S0011", QUIL_ERROR_DUPLICATE}, {"42S01", QUIL_ERROR_DUPLICATE},
    {"42S11", QUIL_ERROR_DUPLICATE}, {"23000", QUIL_ERROR_DUPLICATE},
    {"23505", QUIL_ERROR_DUPLICATE}, {"42P07", QUIL_ERROR_DUPLICATE},
    {"40001", QUIL_ERROR_TIMEOUT},   {"40P01", QUIL_ERROR_TIMEOUT},
};

[[nodiscard]] bool containsText(const char* text, const char* what) noexcept {
  return std::strstr(text, what) != nullptr;
}

// Looks the SQLSTATE up in the table first, whatever the back end. SQLite errors that arrive under
// the general state HY000 say nothing by their code, so the message decides: "no such table: x"
// gives QUIL_ERROR_NOTFOUND. The text matches are case sensitive.
[[nodiscard]] int32_t statusForState(const DbmsStateInfo* stateInfo, const char* sqlState,
                                     const char* message, int32_t defaultStatus) noexcept {
  for (const StateMapping& mapping : kStateMappings) {
    if (std::strcmp(mapping.sqlState, sqlState) == 0) return mapping.status;
  }
  if (stateInfo->backendType == DBMS_BACKEND_SQLITE && std::strcmp(sqlState, "HY000") == 0) {
    if (containsText(message, "already exists") || containsText(message, "UNIQUE constraint")) {
      return QUIL_ERROR_DUPLICATE;
    }
    if (containsText(message, "no such")) return QUIL_ERROR_NOTFOUND;
    if (containsText(message, "database is locked")) return QUIL_ERROR_TIMEOUT;
  }
  // Reached when neither state nor text is recognised, so the caller's own reading of the failure
  // stands.
  return defaultStatus;
}

// Fetches the first diagnostic record of the handle. It returns false when the driver functions
// aren't loaded, the handle is null or the driver has no record, and the caller must then ignore
// both buffers. sqlState needs room for at least six bytes.
[[nodiscard]] bool readDiagnostic(SQLSMALLINT handleType, SQLHANDLE handle, char* sqlState,
                                  char* message, int32_t messageSize) noexcept {
  const OdbcFunctions* fn = odbcFunctions();
  if (fn == nullptr || handle == nullptr) return false;
  SQLINTEGER nativeError = 0;
  SQLSMALLINT messageLength = 0;
  const SQLRETURN rc = fn->SQLGetDiagRec(handleType, handle, 1, reinterpret_cast<SQLCHAR*>(sqlState),
                                         &nativeError, reinterpret_cast<SQLCHAR*>(message),
                                         static_cast<SQLSMALLINT>(messageSize), &messageLength);
  if (!sqlSucceeded(rc)) return false;
  // Both buffers are terminated here whatever the driver did, because the callers go on to use
  // them as C strings. A message longer than the buffer arrives cut short.
  sqlState[5] = '\0';
  message[messageSize - 1] = '\0';
  return true;
}

// Replaces a pattern only where the result still fits, like the original in-place rewrite.
[[nodiscard]] int32_t replaceWord(char* query, int32_t queryMaxLength, char* at,
                                  int32_t oldLength, const char* word, int32_t wordLength) noexcept {
  const int32_t length = static_cast<int32_t>(std::strlen(query));
  const int32_t tailStart = static_cast<int32_t>(at - query) + oldLength;
  const int32_t newLength = length - oldLength + wordLength;
  // The comparison is >= because the terminator needs a byte as well: with a limit of 100 the
  // longest result is 99 characters.
  if (newLength >= queryMaxLength) return QUIL_ERROR_INTERNAL;
  // The tail moves before the word is written, or a longer word would overwrite it. The ranges
  // overlap, hence memmove, and the + 1 carries the terminator along. Turning "type" into "ctype"
  // shifts the tail by one byte.
  std::memmove(at + wordLength, query + tailStart, static_cast<size_t>(length - tailStart + 1));
  std::memcpy(at, word, static_cast<size_t>(wordLength));
  return QUIL_OK;
}

[[nodiscard]] bool startsWith(const char* text, const char* prefix) noexcept {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Records the driver's message in errorInfo and returns the status that fits it. defaultStatus
// applies only if a diagnostic was found but not recognised; with no diagnostic at all the result
// is QUIL_ERROR_READ.
int32_t odbcErrorInfo(DbmsStateInfo* stateInfo, SQLSMALLINT handleType, SQLHANDLE handle,
                      int32_t defaultStatus) noexcept {
  char sqlState[8] = {};
  char message[MAX_ERRMSG_SIZE + 1] = {};
  bool found = readDiagnostic(handleType, handle, sqlState, message, MAX_ERRMSG_SIZE);
  // A statement failure may have left its record on the connection, so that handle is tried
  // second. Other handle types get no second attempt.
  if (!found && handleType == SQL_HANDLE_STMT) {
    found = readDiagnostic(SQL_HANDLE_DBC, stateInfo->hDbc, sqlState, message, MAX_ERRMSG_SIZE);
  }
  if (!found) {
    setErrorString(&stateInfo->errorInfo, "Couldn't get error information from database backend",
                   52);
    return QUIL_ERROR_READ;
  }
  // Driver text is outside data: only printable ASCII reaches the error record.
  int32_t length = 0;
  // Filters in place: length never runs ahead of i, so no byte is overwritten before it has been
  // read. Dropped characters close up, so "a\nb" becomes "ab".
  for (int32_t i = 0; message[i] != '\0' && i < MAX_ERRMSG_SIZE; i++) {
    const unsigned char ch = static_cast<unsigned char>(message[i]);
    if (ch >= 0x20 && ch < 0x7F) message[length++] = static_cast<char>(ch);
  }
  message[length] = '\0';
  if (length > 0) {
    setErrorString(&stateInfo->errorInfo, message, length);
  } else {
    clearErrorString(&stateInfo->errorInfo);
  }
  // The status is derived from the filtered message, and only after it was stored. A not-found
  // result with no usable text then gets a fixed message instead of an empty one.
  const int32_t status = statusForState(stateInfo, sqlState, message, defaultStatus);
  if (status == QUIL_ERROR_NOTFOUND && length == 0) {
    setErrorString(&stateInfo->errorInfo, "No data found", 13);
  }
  return status;
}

// Copies the command into query and rewrites it there in a fixed order. Each search starts afresh
// from the beginning of query, since an earlier replacement may have shifted the text. On an error
// the contents of query must not be used.
int32_t odbcConvertQuery(const DbmsStateInfo* stateInfo, char* query, int32_t queryMaxLength,
                         const char* command, int32_t commandLength) noexcept {
  // The length must stay below the buffer size to leave room for the terminator. An embedded zero
  // byte is refused because the string searches below would stop at it and miss the rest.
  if (command == nullptr || commandLength < 1 || commandLength >= MAX_SQL_QUERY_SIZE ||
      queryMaxLength != MAX_SQL_QUERY_SIZE ||
      std::memchr(command, '\0', static_cast<size_t>(commandLength)) != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memcpy(query, command, static_cast<size_t>(commandLength));
  query[commandLength] = '\0';
  if (startsWith(query, "CREATE TABLE")) {
    char* blob = std::strstr(query, " BLOB");
    // A back end that reports no blob type name keeps the word BLOB. The search includes the
    // leading space, so blob + 1 replaces the four letters and leaves the space in place.
    if (blob != nullptr && stateInfo->blobNameLength > 0) {
      const int32_t status = replaceWord(query, queryMaxLength, blob + 1, 4, stateInfo->blobName,
                                         stateInfo->blobNameLength);
      if (statusError(status)) return status;
    }
    char* dateTime = std::strstr(query, " DATETIME");
    // Nothing is done when the back end's own name is already DATETIME, as the rewrite would
    // change nothing.
    if (dateTime != nullptr && stateInfo->dateTimeNameLength > 0 &&
        !(stateInfo->dateTimeNameLength == 8 &&
          std::strncmp(stateInfo->dateTimeName, "DATETIME", 8) == 0)) {
      const int32_t status = replaceWord(query, queryMaxLength, dateTime + 1, 8,
                                         stateInfo->dateTimeName, stateInfo->dateTimeNameLength);
      if (statusError(status)) return status;
    }
  }
  if (stateInfo->backendType == DBMS_BACKEND_ACCESS &&
      (startsWith(query, "SELECT") || startsWith(query, "DELETE"))) {
    char* like = std::strstr(query, " LIKE ");
    // The offset test skips a match right behind the leading keyword, where no column list or
    // table name could precede it.
    if (like != nullptr && like - query > 7) {
      char* quote = std::strchr(like, '\'');
      // Looks at no more than the four characters after the opening quote and stops at the end of
      // the string. Without a quoted literal, as with a placeholder, quote is null and the loop
      // doesn't run.
      for (int32_t i = 1; quote != nullptr && i <= 4 && quote[i] != '\0'; i++) {
        if (quote[i] == '%') quote[i] = '*';
      }
    }
  }
  if (stateInfo->backendType == DBMS_BACKEND_INTERBASE &&
      (startsWith(query, "CREATE TABLE") || startsWith(query, "SELECT") ||
       startsWith(query, "DELETE") || startsWith(query, "INSERT"))) {
    char* type = std::strstr(query, " type ");
    if (type != nullptr && type - query > 7) {
      const int32_t status = replaceWord(query, queryMaxLength, type + 1, 4, "ctype", 5);
      if (statusError(status)) return status;
    }
  }
  return QUIL_OK;
}

// Binds entries in order up to the first BOUND_DATA_NONE or the end of the array. SQLBindParameter
// keeps addresses, not values, so the data, timestamps and indicators must stay valid and in place
// until the statement has been executed.
int32_t odbcBindParameters(DbmsStateInfo* stateInfo, SQLHANDLE hStmt,
                           const DbmsBoundData* boundData, SQL_TIMESTAMP_STRUCT* timestamps,
                           SQLLEN* indicators) noexcept {
  const OdbcFunctions* fn = odbcFunctions();
  if (fn == nullptr) return QUIL_ERROR_INTERNAL;
  if (boundData == nullptr) return QUIL_OK;
  for (int32_t i = 0; i < BOUND_DATA_MAXITEMS; i++) {
    const DbmsBoundData& item = boundData[i];
    if (item.type == BOUND_DATA_NONE) return QUIL_OK;
    // Null data with zero length stands for an SQL NULL. Only strings accept it; blobs and times
    // reject null data.
    const bool isNull = item.data == nullptr && item.dataLength == 0;
    SQLSMALLINT cType, sqlType;
    SQLULEN columnSize;
    SQLPOINTER value = const_cast<void*>(item.data);
    SQLLEN bufferLength = item.dataLength;
    switch (item.type) {
      case BOUND_DATA_STRING:
        if (!isNull && (item.data == nullptr || item.dataLength < 1 || item.dataLength > MAX_SQL_TEXT)) {
          return QUIL_ERROR_INTERNAL;
        }
        cType = SQL_C_CHAR;
        sqlType = SQL_CHAR;
        // A NULL string has no length to pass on, so the column size is set to 1 instead of 0.
        columnSize = isNull ? 1 : static_cast<SQLULEN>(item.dataLength);
        break;
      case BOUND_DATA_BLOB:
        if (!stateInfo->hasBinaryBlobs || item.data == nullptr || item.dataLength < 1 ||
            item.dataLength > MAX_SQL_TEXT) {
          return QUIL_ERROR_INTERNAL;
        }
        cType = SQL_C_BINARY;
        sqlType = stateInfo->blobType;
        columnSize = static_cast<SQLULEN>(item.dataLength);
        break;
      case BOUND_DATA_TIME: {
        if (item.data == nullptr || item.dataLength != 8) return QUIL_ERROR_INTERNAL;
        int64_t seconds;
        // Copied instead of cast, since the caller's pointer needn't be aligned for a 64-bit
        // integer.
        std::memcpy(&seconds, item.data, sizeof(seconds));
        // Years 1970..9999 fit every back end's timestamp.
        if (seconds < 0 || seconds > 253402300799LL) return QUIL_ERROR_BADDATA;
        int64_t year = 0;
        int32_t month = 0, day = 0;
        civilFromDays(seconds / 86400, &year, &month, &day);
        const int64_t daySeconds = seconds % 86400;
        // For 90061 seconds the day number is 1 and 3661 seconds remain, giving 1970-01-02
        // 01:01:01. The slot has the same index as the parameter, so several times in one
        // statement don't overwrite each other.
        timestamps[i] = SQL_TIMESTAMP_STRUCT{
            static_cast<SQLSMALLINT>(year),           static_cast<SQLUSMALLINT>(month),
            static_cast<SQLUSMALLINT>(day),           static_cast<SQLUSMALLINT>(daySeconds / 3600),
            static_cast<SQLUSMALLINT>(daySeconds / 60 % 60),
            static_cast<SQLUSMALLINT>(daySeconds % 60), 0};
        cType = SQL_C_TYPE_TIMESTAMP;
        sqlType = SQL_TYPE_TIMESTAMP;
        columnSize = stateInfo->dateTimeSize;
        value = &timestamps[i];
        bufferLength = static_cast<SQLLEN>(sizeof(SQL_TIMESTAMP_STRUCT));
        break;
      }
      default:
        return QUIL_ERROR_INTERNAL;
    }
    indicators[i] = isNull ? SQL_NULL_DATA : bufferLength;
    // ODBC numbers parameters from 1, so entry 0 goes to the first placeholder.
    const SQLRETURN rc = fn->SQLBindParameter(hStmt, static_cast<SQLUSMALLINT>(i + 1),
                                              SQL_PARAM_INPUT, cType, sqlType, columnSize, 0,
                                              value, bufferLength, &indicators[i]);
    if (!sqlSucceeded(rc)) return odbcErrorInfo(stateInfo, SQL_HANDLE_STMT, hStmt, QUIL_ERROR_BADDATA);
  }
  return QUIL_OK;
}

}  // namespace qv
