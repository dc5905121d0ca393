/* A scripted stand-in for the ODBC driver manager, built by the tests at run time: the twenty
   entry points with answers the test sets through fakeOdbcSet, for what real drivers won't say.
   Built with -DFAKE_OMIT_FETCH it lacks SQLFetch. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* These stand in for the ODBC headers and must keep the widths callers are built with: SQLLEN and
   SQLULEN are 64 bits here, as in unixODBC on 64-bit platforms. */
typedef int16_t SQLSMALLINT;
typedef uint16_t SQLUSMALLINT;
typedef int32_t SQLINTEGER;
typedef int64_t SQLLEN;
typedef uint64_t SQLULEN;
typedef SQLSMALLINT SQLRETURN;
typedef void* SQLHANDLE;

static long blobSize = 1000000000;
static long maxLength = 0;
static char dbmsName[128] = "FakeDB";
static char failPrefix[320] = "";
static char failState[8] = "HY000";
static char failMessage[256] = "scripted failure";
static long execCount = 0, endTranCount = 0, rowCount = 1;
static char statements[64][320];
static int statementCount = 0;
static int handleStore[64];
static int handleNext = 0;
/* Non-zero while a row of SQLGetTypeInfo is waiting to be read. SQLFetch and SQLGetData use it to
   tell type rows from data rows. */
static int typeRow = 0;
static int lastFailed = 0;
static unsigned char rowData[16384];
static long rowLength = -1; /* -1: no row; SQL_NULL_DATA is -1 too, so NULL rows use nullRow */
static int nullRow = 0, rowsLeft = 0, textBlobs = 0;

/* An unknown key changes nothing. The reset key clears the counters, the recorded statements, the
   row, nullRow and textBlobs; sizes, rowCount, the name and the failure script last until they are
   set again. */
void fakeOdbcSet(const char* key, const char* text, long value) {
  if (strcmp(key, "blobSize") == 0) blobSize = value;
  if (strcmp(key, "maxLength") == 0) maxLength = value;
  if (strcmp(key, "rowCount") == 0) rowCount = value;
  if (strcmp(key, "dbmsName") == 0) snprintf(dbmsName, sizeof(dbmsName), "%s", text);
  if (strcmp(key, "failPrefix") == 0) snprintf(failPrefix, sizeof(failPrefix), "%s", text);
  if (strcmp(key, "failState") == 0) snprintf(failState, sizeof(failState), "%s", text);
  if (strcmp(key, "failMessage") == 0) snprintf(failMessage, sizeof(failMessage), "%s", text);
  if (strcmp(key, "textBlobs") == 0) textBlobs = (int)value;
  if (strcmp(key, "nullRow") == 0) nullRow = (int)value;
  if (strcmp(key, "reset") == 0) {
    execCount = endTranCount = 0;
    statementCount = 0;
    rowLength = -1;
    nullRow = textBlobs = 0;
  }
}
/* The row every query returns once per execution: data of length bytes. */
void fakeOdbcSetRow(const void* data, long length) {
  /* A length outside the buffer becomes 0, which is an empty row and not the same as no row (-1). */
  if (length < 0 || length > (long)sizeof(rowData)) length = 0;
  memcpy(rowData, data, (size_t)length);
  rowLength = length;
}
long fakeOdbcGet(const char* key) {
  if (strcmp(key, "execCount") == 0) return execCount;
  if (strcmp(key, "endTranCount") == 0) return endTranCount;
  if (strcmp(key, "statementCount") == 0) return statementCount;
  return -1;
}
const char* fakeOdbcStatement(int i) { return i >= 0 && i < statementCount ? statements[i] : ""; }

/* Hands out addresses from a ring of 64 elements, so handles are non-null but come round again
   after 64 allocations. No call here looks at a handle, so reuse changes no answer. */
SQLRETURN SQLAllocHandle(SQLSMALLINT type, SQLHANDLE in, SQLHANDLE* out) {
  (void)type;
  (void)in;
  *out = &handleStore[handleNext++ % 64];
  return 0;
}
SQLRETURN SQLBindParameter(SQLHANDLE h, SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT c,
                           SQLSMALLINT s, SQLULEN size, SQLSMALLINT digits, void* value,
                           SQLLEN length, SQLLEN* indicator) {
  (void)h, (void)n, (void)io, (void)c, (void)s, (void)size, (void)digits, (void)value,
      (void)length, (void)indicator;
  return 0;
}
SQLRETURN SQLCloseCursor(SQLHANDLE h) {
  (void)h;
  return 0;
}
SQLRETURN SQLConnect(SQLHANDLE h, unsigned char* dsn, SQLSMALLINT dsnLength, unsigned char* user,
                     SQLSMALLINT userLength, unsigned char* auth, SQLSMALLINT authLength) {
  (void)h, (void)dsn, (void)dsnLength, (void)user, (void)userLength, (void)auth, (void)authLength;
  return 0;
}
SQLRETURN SQLDisconnect(SQLHANDLE h) {
  (void)h;
  return 0;
}
SQLRETURN SQLEndTran(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT completion) {
  (void)type, (void)h, (void)completion;
  endTranCount++;
  return 0;
}
/* Shared by SQLExecDirect and SQLPrepare, so a scripted failure comes from either of them and not
   from SQLExecute. With failPrefix "INSERT", "INSERT INTO t" gives -1 and "DELETE FROM t" gives 0.
   Calls past the 64th are counted but not recorded. */
static SQLRETURN run(const unsigned char* text, SQLINTEGER length) {
  execCount++;
  if (statementCount < 64) {
    snprintf(statements[statementCount++], 320, "%.*s", (int)length, (const char*)text);
  }
  lastFailed = failPrefix[0] != '\0' && strncmp((const char*)text, failPrefix, strlen(failPrefix)) == 0;
  return lastFailed ? -1 : 0;
}
SQLRETURN SQLExecDirect(SQLHANDLE h, unsigned char* text, SQLINTEGER length) {
  (void)h;
  return run(text, length);
}
SQLRETURN SQLExecute(SQLHANDLE h) {
  (void)h;
  /* Only here is the one row made ready, so a prepared statement returns it again on each
     execution. execCount doesn't move, as SQLPrepare has already counted the statement. */
  rowsLeft = rowLength >= 0 ? 1 : 0;
  return 0;
}
SQLRETURN SQLGetTypeInfo(SQLHANDLE h, SQLSMALLINT type) {
  (void)h;
  /* With textBlobs set, type -4 has no row: typeRow and rowsLeft are both 0, and the next SQLFetch
     returns 100. */
  typeRow = textBlobs && type == -4 ? 0 : type;
  rowsLeft = 0;
  return 0;
}
#ifndef FAKE_OMIT_FETCH
SQLRETURN SQLFetch(SQLHANDLE h) {
  (void)h;
  /* A type row isn't used up by fetching: it stays until SQLGetData has read column 3. */
  if (typeRow != 0) return 0;
  if (rowsLeft > 0) {
    rowsLeft--;
    return 0;
  }
  return 100;
}
#endif
SQLRETURN SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
  (void)type, (void)h;
  return 0;
}
SQLRETURN SQLGetData(SQLHANDLE h, SQLUSMALLINT column, SQLSMALLINT type, void* buffer,
                     SQLLEN size, SQLLEN* length) {
  (void)h;
  if (typeRow == 0 && column == 1) {
    /* Like a driver: as much as fits (text keeps a byte for its terminator), the whole length
       in the indicator, and 01004 when cut. */
    if (nullRow) {
      *length = -1;
      return 0;
    }
    const long room = type == 1 ? (long)size - 1 : (long)size;
    /* A 100-byte row read as text into 64 bytes gives room 63, 63 bytes copied, a terminator in
       the last byte, 100 in the indicator and a return of 1. No position is kept, so the next call
       starts at the first byte again. */
    const long copied = rowLength < room ? rowLength : room;
    /* copied is -1 when no row was set, hence the clamp to 0 before it becomes a size. */
    memcpy(buffer, rowData, (size_t)(copied > 0 ? copied : 0));
    if (type == 1) ((char*)buffer)[copied > 0 ? copied : 0] = '\0';
    *length = rowLength;
    return copied < rowLength ? 1 : 0;
  }
  (void)type, (void)size;
  if (column == 1) {
    const char* name = typeRow == 93 || typeRow == 11 ? "TIMESTAMP" : "BLOBTYPE";
    strcpy((char*)buffer, name);
    *length = (SQLLEN)strlen(name);
  } else {
    *(SQLINTEGER*)buffer = typeRow == 93 || typeRow == 11 ? 19 : (SQLINTEGER)blobSize;
    *length = 4;
  }
  /* Column 3 must be read last, as clearing typeRow makes a later read of column 1 return the data
     row. */
  if (column == 3) typeRow = 0; /* one row per type */
  return 0;
}
SQLRETURN SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT record, unsigned char* state,
                        SQLINTEGER* native, unsigned char* message, SQLSMALLINT size,
                        SQLSMALLINT* length) {
  (void)type, (void)h, (void)native;
  /* One record is all there is; 100 ends a caller's loop over the records. */
  if (record != 1) return 100;
  /* Five characters of SQLSTATE and the terminator. */
  memcpy(state, failState, 6);
  snprintf((char*)message, (size_t)size, "%s", failMessage);
  *length = (SQLSMALLINT)strlen((char*)message);
  return 0;
}
SQLRETURN SQLGetInfo(SQLHANDLE h, SQLUSMALLINT type, void* value, SQLSMALLINT size,
                     SQLSMALLINT* length) {
  (void)h;
  if (type == 17) {
    snprintf((char*)value, (size_t)size, "%s", dbmsName);
    *length = (SQLSMALLINT)strlen(dbmsName);
    return 0;
  }
  if (type == 25) {
    snprintf((char*)value, (size_t)size, "N");
    *length = 1;
    return 0;
  }
  memset(value, 0, (size_t)size > 4 ? 4 : (size_t)size);
  if (type == 23 || type == 24) *(SQLUSMALLINT*)value = 2; /* cursors preserved */
  *length = 4;
  return 0;
}
SQLRETURN SQLGetStmtAttr(SQLHANDLE h, SQLINTEGER attribute, void* value, SQLINTEGER size,
                         SQLINTEGER* length) {
  (void)h, (void)size, (void)length;
  if (attribute == 3) *(SQLULEN*)value = (SQLULEN)maxLength;
  return 0;
}
SQLRETURN SQLPrepare(SQLHANDLE h, unsigned char* text, SQLINTEGER length) {
  (void)h;
  return run(text, length);
}
/* The default of 1 makes an update look as if it changed one row; 0 plays a DELETE that matched
   nothing. */
SQLRETURN SQLRowCount(SQLHANDLE h, SQLLEN* count) {
  (void)h;
  *count = rowCount;
  return 0;
}
SQLRETURN SQLSetConnectAttr(SQLHANDLE h, SQLINTEGER attribute, void* value, SQLINTEGER length) {
  (void)h, (void)attribute, (void)value, (void)length;
  return 0;
}
SQLRETURN SQLSetEnvAttr(SQLHANDLE h, SQLINTEGER attribute, void* value, SQLINTEGER length) {
  (void)h, (void)attribute, (void)value, (void)length;
  return 0;
}
SQLRETURN SQLSetStmtAttr(SQLHANDLE h, SQLINTEGER attribute, void* value, SQLINTEGER length) {
  (void)h, (void)attribute, (void)value, (void)length;
  return 0;
}
