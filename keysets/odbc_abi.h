// The ODBC 3 call-level interface as the driver manager exports it: our own declarations of the
// types, constants and entry points we call, for LP64 (SQLLEN 8 bytes, SQLINTEGER 4).
#pragma once

#include <cstdint>

namespace qv::odbc {

using SQLSMALLINT = int16_t;
using SQLUSMALLINT = uint16_t;
using SQLINTEGER = int32_t;
using SQLUINTEGER = uint32_t;
using SQLLEN = int64_t;
using SQLULEN = uint64_t;
using SQLRETURN = SQLSMALLINT;
using SQLCHAR = unsigned char;
using SQLPOINTER = void*;
using SQLHANDLE = void*;

// Filled in by value and handed to the driver by address, so field order and widths must match the
// ODBC layout exactly: six 16-bit fields, then a 32-bit one at offset 12, 16 bytes in all.
struct SQL_TIMESTAMP_STRUCT {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  // Counted in billionths of a second, so half a second is 500000000, not 500.
  SQLUINTEGER fraction;
};

// Return codes.
inline constexpr SQLRETURN SQL_SUCCESS = 0;
// Success with a diagnostic attached. For a data read this can mean truncation, so fetchData tests
// for it separately even though sqlSucceeded accepts it.
inline constexpr SQLRETURN SQL_SUCCESS_WITH_INFO = 1;
// Positive, yet not a success to sqlSucceeded: a fetch past the last row gives it, and so may an
// update or delete that touched nothing.
inline constexpr SQLRETURN SQL_NO_DATA = 100;
inline constexpr SQLRETURN SQL_ERROR = -1;
inline constexpr SQLRETURN SQL_INVALID_HANDLE = -2;

// Accepts 0 and 1 only. SQL_NO_DATA (100) fails the test, so callers that treat an empty result
// apart from an error must compare for it themselves.
[[nodiscard]] constexpr bool sqlSucceeded(SQLRETURN rc) noexcept {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// Handle types.
inline constexpr SQLSMALLINT SQL_HANDLE_ENV = 1;
inline constexpr SQLSMALLINT SQL_HANDLE_DBC = 2;
inline constexpr SQLSMALLINT SQL_HANDLE_STMT = 3;

// Environment, connection and statement attributes and their values.
inline constexpr SQLINTEGER SQL_ATTR_ODBC_VERSION = 200;
// Attribute values passed inside the pointer argument are declared SQLULEN, 8 bytes like a pointer
// here, so that reinterpret_cast to SQLPOINTER needs no widening.
inline constexpr SQLULEN SQL_OV_ODBC3 = 3;
inline constexpr SQLINTEGER SQL_ATTR_ACCESS_MODE = 101;
inline constexpr SQLULEN SQL_MODE_READ_ONLY = 1;
inline constexpr SQLINTEGER SQL_ATTR_AUTOCOMMIT = 102;
inline constexpr SQLULEN SQL_AUTOCOMMIT_OFF = 0;
inline constexpr SQLULEN SQL_AUTOCOMMIT_ON = 1;
inline constexpr SQLINTEGER SQL_ATTR_TXN_ISOLATION = 108;
// A bit in the mask that SQL_TXN_ISOLATION_OPTION returns as well as a value to set. It is 32 bits
// wide to match the mask, so it must be widened to SQLULEN before being cast to a pointer.
inline constexpr SQLUINTEGER SQL_TXN_SERIALIZABLE = 8;
inline constexpr SQLINTEGER SQL_ATTR_MAX_ROWS = 1;
inline constexpr SQLINTEGER SQL_ATTR_NOSCAN = 2;
inline constexpr SQLULEN SQL_NOSCAN_ON = 1;
// A limit on the bytes returned from a character or binary column; 0 stands for no limit.
inline constexpr SQLINTEGER SQL_ATTR_MAX_LENGTH = 3;
inline constexpr SQLINTEGER SQL_ATTR_CURSOR_TYPE = 6;
inline constexpr SQLULEN SQL_CURSOR_FORWARD_ONLY = 0;
inline constexpr SQLINTEGER SQL_ATTR_CONCURRENCY = 7;
inline constexpr SQLULEN SQL_CONCUR_READ_ONLY = 1;
// Passed in the length argument to say that the value is an integer and not a pointer to a buffer.
inline constexpr SQLINTEGER SQL_IS_UINTEGER = -5;
inline constexpr SQLINTEGER SQL_IS_INTEGER = -6;

// SQLEndTran.
inline constexpr SQLSMALLINT SQL_COMMIT = 0;
inline constexpr SQLSMALLINT SQL_ROLLBACK = 1;

// Data types (SQL and C).
inline constexpr SQLSMALLINT SQL_CHAR = 1;
inline constexpr SQLSMALLINT SQL_C_CHAR = SQL_CHAR;
inline constexpr SQLSMALLINT SQL_BINARY = -2;
inline constexpr SQLSMALLINT SQL_C_BINARY = SQL_BINARY;
inline constexpr SQLSMALLINT SQL_LONGVARCHAR = -1;
inline constexpr SQLSMALLINT SQL_LONGVARBINARY = -4;
// The ODBC 2 code for a timestamp. SQL_TYPE_TIMESTAMP below is its ODBC 3 successor, and drivers
// may answer to one and not the other, so both are tried.
inline constexpr SQLSMALLINT SQL_TIMESTAMP = 11;
inline constexpr SQLSMALLINT SQL_TYPE_TIMESTAMP = 93;
inline constexpr SQLSMALLINT SQL_C_TYPE_TIMESTAMP = SQL_TYPE_TIMESTAMP;
// The C type for a signed 32-bit integer: the base code 4 plus the signed offset -20 gives -16.
inline constexpr SQLSMALLINT SQL_C_SLONG = -16;
inline constexpr SQLSMALLINT SQL_PARAM_INPUT = 1;

// Length indicators.
inline constexpr SQLLEN SQL_NULL_DATA = -1;
// The driver has data but can't tell how much is left. Both indicators are negative, so a length
// must be checked for them before it is used as a byte count.
inline constexpr SQLLEN SQL_NO_TOTAL = -4;

// SQLGetInfo types and values.
inline constexpr SQLUSMALLINT SQL_DBMS_NAME = 17;
inline constexpr SQLUSMALLINT SQL_CURSOR_COMMIT_BEHAVIOR = 23;
inline constexpr SQLUSMALLINT SQL_CURSOR_ROLLBACK_BEHAVIOR = 24;
inline constexpr SQLUSMALLINT SQL_DATA_SOURCE_READ_ONLY = 25;
inline constexpr SQLUSMALLINT SQL_TXN_ISOLATION_OPTION = 72;
inline constexpr SQLUSMALLINT SQL_SQL92_GRANT = 158;
inline constexpr SQLUSMALLINT SQL_SQL92_REVOKE = 162;
// Ending a transaction closes the cursors and drops the prepared statements too, which then have
// to be prepared again. Since the value is 0, a variable meant to receive it must not start at 0.
inline constexpr SQLUSMALLINT SQL_CB_DELETE = 0;

// The twenty entry points.
using PFN_SQLAllocHandle = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
using PFN_SQLBindParameter = SQLRETURN (*)(SQLHANDLE, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT,
                                           SQLSMALLINT, SQLULEN, SQLSMALLINT, SQLPOINTER, SQLLEN,
                                           SQLLEN*);
using PFN_SQLCloseCursor = SQLRETURN (*)(SQLHANDLE);
using PFN_SQLConnect = SQLRETURN (*)(SQLHANDLE, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                                     SQLCHAR*, SQLSMALLINT);
using PFN_SQLDisconnect = SQLRETURN (*)(SQLHANDLE);
using PFN_SQLEndTran = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
using PFN_SQLExecDirect = SQLRETURN (*)(SQLHANDLE, SQLCHAR*, SQLINTEGER);
using PFN_SQLExecute = SQLRETURN (*)(SQLHANDLE);
using PFN_SQLFetch = SQLRETURN (*)(SQLHANDLE);
using PFN_SQLFreeHandle = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE);
using PFN_SQLGetData = SQLRETURN (*)(SQLHANDLE, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN,
                                     SQLLEN*);
using PFN_SQLGetDiagRec = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*,
                                        SQLINTEGER*, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*);
using PFN_SQLGetInfo = SQLRETURN (*)(SQLHANDLE, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT,
                                     SQLSMALLINT*);
using PFN_SQLGetStmtAttr = SQLRETURN (*)(SQLHANDLE, SQLINTEGER, SQLPOINTER, SQLINTEGER,
                                         SQLINTEGER*);
using PFN_SQLGetTypeInfo = SQLRETURN (*)(SQLHANDLE, SQLSMALLINT);
using PFN_SQLPrepare = SQLRETURN (*)(SQLHANDLE, SQLCHAR*, SQLINTEGER);
using PFN_SQLRowCount = SQLRETURN (*)(SQLHANDLE, SQLLEN*);
using PFN_SQLSetConnectAttr = SQLRETURN (*)(SQLHANDLE, SQLINTEGER, SQLPOINTER, SQLINTEGER);
using PFN_SQLSetEnvAttr = SQLRETURN (*)(SQLHANDLE, SQLINTEGER, SQLPOINTER, SQLINTEGER);
using PFN_SQLSetStmtAttr = SQLRETURN (*)(SQLHANDLE, SQLINTEGER, SQLPOINTER, SQLINTEGER);

// The entry points resolved from the loaded driver manager; all set or all null.
struct OdbcFunctions {
  // Each field bears the exact exported name, because the loader turns the field name into the
  // symbol it looks up and uses its offset to store the address. A new field needs an entry in
  // kEntryPoints and a new count in both static_asserts there.
  PFN_SQLAllocHandle SQLAllocHandle;
  PFN_SQLBindParameter SQLBindParameter;
  PFN_SQLCloseCursor SQLCloseCursor;
  PFN_SQLConnect SQLConnect;
  PFN_SQLDisconnect SQLDisconnect;
  PFN_SQLEndTran SQLEndTran;
  PFN_SQLExecDirect SQLExecDirect;
  PFN_SQLExecute SQLExecute;
  PFN_SQLFetch SQLFetch;
  PFN_SQLFreeHandle SQLFreeHandle;
  PFN_SQLGetData SQLGetData;
  PFN_SQLGetDiagRec SQLGetDiagRec;
  PFN_SQLGetInfo SQLGetInfo;
  PFN_SQLGetStmtAttr SQLGetStmtAttr;
  PFN_SQLGetTypeInfo SQLGetTypeInfo;
  PFN_SQLPrepare SQLPrepare;
  PFN_SQLRowCount SQLRowCount;
  PFN_SQLSetConnectAttr SQLSetConnectAttr;
  PFN_SQLSetEnvAttr SQLSetEnvAttr;
  PFN_SQLSetStmtAttr SQLSetStmtAttr;
};

}  // namespace qv::odbc
