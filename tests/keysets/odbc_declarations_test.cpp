// Our own ODBC declarations against the driver manager's published headers (unixodbc-dev):
// every constant, the sizes of the integer types, the timestamp record and each entry point's
// signature. The headers' names are macros, so ours are taken before they are included.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "keysets/odbc_abi.h"

// Copies one of our constants into a global such as SQL_NO_DATA_ours. This has to happen before
// sql.h and sqlext.h come in: afterwards the preprocessor would replace the name inside
// qv::odbc::SQL_NO_DATA with the header's number, and the line would no longer compile. Widening
// to long long lets constants of different integer types be compared by value.
#define QV_OURS(name) constexpr long long name##_ours = static_cast<long long>(qv::odbc::name);
QV_OURS(SQL_SUCCESS)
QV_OURS(SQL_SUCCESS_WITH_INFO)
QV_OURS(SQL_NO_DATA)
QV_OURS(SQL_ERROR)
QV_OURS(SQL_INVALID_HANDLE)
QV_OURS(SQL_HANDLE_ENV)
QV_OURS(SQL_HANDLE_DBC)
QV_OURS(SQL_HANDLE_STMT)
QV_OURS(SQL_ATTR_ODBC_VERSION)
QV_OURS(SQL_OV_ODBC3)
QV_OURS(SQL_ATTR_ACCESS_MODE)
QV_OURS(SQL_MODE_READ_ONLY)
QV_OURS(SQL_ATTR_AUTOCOMMIT)
QV_OURS(SQL_AUTOCOMMIT_OFF)
QV_OURS(SQL_AUTOCOMMIT_ON)
QV_OURS(SQL_ATTR_TXN_ISOLATION)
QV_OURS(SQL_TXN_SERIALIZABLE)
QV_OURS(SQL_ATTR_MAX_ROWS)
QV_OURS(SQL_ATTR_NOSCAN)
QV_OURS(SQL_NOSCAN_ON)
QV_OURS(SQL_ATTR_MAX_LENGTH)
QV_OURS(SQL_ATTR_CURSOR_TYPE)
QV_OURS(SQL_CURSOR_FORWARD_ONLY)
QV_OURS(SQL_ATTR_CONCURRENCY)
QV_OURS(SQL_CONCUR_READ_ONLY)
QV_OURS(SQL_IS_UINTEGER)
QV_OURS(SQL_IS_INTEGER)
QV_OURS(SQL_COMMIT)
QV_OURS(SQL_ROLLBACK)
QV_OURS(SQL_CHAR)
QV_OURS(SQL_C_CHAR)
QV_OURS(SQL_BINARY)
QV_OURS(SQL_C_BINARY)
QV_OURS(SQL_LONGVARCHAR)
QV_OURS(SQL_LONGVARBINARY)
QV_OURS(SQL_TIMESTAMP)
QV_OURS(SQL_TYPE_TIMESTAMP)
QV_OURS(SQL_C_TYPE_TIMESTAMP)
QV_OURS(SQL_C_SLONG)
QV_OURS(SQL_PARAM_INPUT)
QV_OURS(SQL_NULL_DATA)
QV_OURS(SQL_NO_TOTAL)
QV_OURS(SQL_DBMS_NAME)
QV_OURS(SQL_CURSOR_COMMIT_BEHAVIOR)
QV_OURS(SQL_CURSOR_ROLLBACK_BEHAVIOR)
QV_OURS(SQL_DATA_SOURCE_READ_ONLY)
QV_OURS(SQL_TXN_ISOLATION_OPTION)
QV_OURS(SQL_SQL92_GRANT)
QV_OURS(SQL_SQL92_REVOKE)
QV_OURS(SQL_CB_DELETE)
#undef QV_OURS

namespace ours {
using TS = qv::odbc::SQL_TIMESTAMP_STRUCT;
// The record's layout is taken here as plain numbers, so the checks after the includes don't have
// to spell our names again once the headers' names are in force.
constexpr size_t kTimestampSize = sizeof(TS);
// The order of this array is the contract with the assertions at the end, which pick each offset
// by its index: 0 is the year, 6 the fraction.
constexpr size_t kOffsets[] = {offsetof(TS, year),   offsetof(TS, month),  offsetof(TS, day),
                               offsetof(TS, hour),   offsetof(TS, minute), offsetof(TS, second),
                               offsetof(TS, fraction)};
constexpr size_t kLenSize = sizeof(qv::odbc::SQLLEN);
constexpr size_t kULenSize = sizeof(qv::odbc::SQLULEN);
constexpr size_t kIntegerSize = sizeof(qv::odbc::SQLINTEGER);
constexpr size_t kSmallSize = sizeof(qv::odbc::SQLSMALLINT);
}  // namespace ours

#include <sql.h>
#include <sqlext.h>

// An operand of ## or # isn't macro-expanded, while the bare name is. QV_SAME(SQL_ERROR) therefore
// compares SQL_ERROR_ours with the header's -1 and reports "SQL_ERROR" if they differ. A mismatch
// stops the build, not the test run.
#define QV_SAME(name) static_assert(name##_ours == static_cast<long long>(name), #name);
// A constant needs a line in both lists. One named only here fails to compile for want of its
// _ours copy; one named only in the first list is never compared.
QV_SAME(SQL_SUCCESS)
QV_SAME(SQL_SUCCESS_WITH_INFO)
QV_SAME(SQL_NO_DATA)
QV_SAME(SQL_ERROR)
QV_SAME(SQL_INVALID_HANDLE)
QV_SAME(SQL_HANDLE_ENV)
QV_SAME(SQL_HANDLE_DBC)
QV_SAME(SQL_HANDLE_STMT)
QV_SAME(SQL_ATTR_ODBC_VERSION)
QV_SAME(SQL_OV_ODBC3)
QV_SAME(SQL_ATTR_ACCESS_MODE)
QV_SAME(SQL_MODE_READ_ONLY)
QV_SAME(SQL_ATTR_AUTOCOMMIT)
QV_SAME(SQL_AUTOCOMMIT_OFF)
QV_SAME(SQL_AUTOCOMMIT_ON)
QV_SAME(SQL_ATTR_TXN_ISOLATION)
QV_SAME(SQL_TXN_SERIALIZABLE)
QV_SAME(SQL_ATTR_MAX_ROWS)
QV_SAME(SQL_ATTR_NOSCAN)
QV_SAME(SQL_NOSCAN_ON)
QV_SAME(SQL_ATTR_MAX_LENGTH)
QV_SAME(SQL_ATTR_CURSOR_TYPE)
QV_SAME(SQL_CURSOR_FORWARD_ONLY)
QV_SAME(SQL_ATTR_CONCURRENCY)
QV_SAME(SQL_CONCUR_READ_ONLY)
QV_SAME(SQL_IS_UINTEGER)
QV_SAME(SQL_IS_INTEGER)
QV_SAME(SQL_COMMIT)
QV_SAME(SQL_ROLLBACK)
QV_SAME(SQL_CHAR)
QV_SAME(SQL_C_CHAR)
QV_SAME(SQL_BINARY)
QV_SAME(SQL_C_BINARY)
QV_SAME(SQL_LONGVARCHAR)
QV_SAME(SQL_LONGVARBINARY)
QV_SAME(SQL_TIMESTAMP)
QV_SAME(SQL_TYPE_TIMESTAMP)
QV_SAME(SQL_C_TYPE_TIMESTAMP)
QV_SAME(SQL_C_SLONG)
QV_SAME(SQL_PARAM_INPUT)
QV_SAME(SQL_NULL_DATA)
QV_SAME(SQL_NO_TOTAL)
QV_SAME(SQL_DBMS_NAME)
QV_SAME(SQL_CURSOR_COMMIT_BEHAVIOR)
QV_SAME(SQL_CURSOR_ROLLBACK_BEHAVIOR)
QV_SAME(SQL_DATA_SOURCE_READ_ONLY)
QV_SAME(SQL_TXN_ISOLATION_OPTION)
QV_SAME(SQL_SQL92_GRANT)
QV_SAME(SQL_SQL92_REVOKE)
QV_SAME(SQL_CB_DELETE)
#undef QV_SAME

static_assert(ours::kLenSize == sizeof(SQLLEN) && ours::kLenSize == 8);
static_assert(ours::kULenSize == sizeof(SQLULEN));
// Lengths are 8 bytes and plain integers 4, so the two can't stand in for each other: a driver
// that writes a length through a pointer to a 4-byte variable would overrun it.
static_assert(ours::kIntegerSize == sizeof(SQLINTEGER) && ours::kIntegerSize == 4);
static_assert(ours::kSmallSize == sizeof(SQLSMALLINT));
// The size alone would miss two swapped fields of equal width, such as month and day, and the
// offsets alone would miss a wider last field. Together they fix the layout.
static_assert(ours::kTimestampSize == sizeof(SQL_TIMESTAMP_STRUCT));
static_assert(ours::kOffsets[0] == offsetof(SQL_TIMESTAMP_STRUCT, year));
static_assert(ours::kOffsets[1] == offsetof(SQL_TIMESTAMP_STRUCT, month));
static_assert(ours::kOffsets[2] == offsetof(SQL_TIMESTAMP_STRUCT, day));
static_assert(ours::kOffsets[3] == offsetof(SQL_TIMESTAMP_STRUCT, hour));
static_assert(ours::kOffsets[4] == offsetof(SQL_TIMESTAMP_STRUCT, minute));
static_assert(ours::kOffsets[5] == offsetof(SQL_TIMESTAMP_STRUCT, second));
// Six 2-byte fields fill bytes 0 to 11, so the fraction starts at 12 and the record takes 16
// bytes.
static_assert(ours::kOffsets[6] == offsetof(SQL_TIMESTAMP_STRUCT, fraction));

// Each entry point as the header declares it.
#define QV_SIGNATURE(fn) static_assert(std::is_same_v<decltype(&::fn), qv::odbc::PFN_##fn>, #fn);
// The comparison is of exact pointer types, so a parameter that differs only in signedness or
// const fails too. decltype doesn't evaluate its operand, so these checks need the headers but no
// link against the driver manager.
QV_SIGNATURE(SQLAllocHandle)
QV_SIGNATURE(SQLBindParameter)
QV_SIGNATURE(SQLCloseCursor)
QV_SIGNATURE(SQLConnect)
QV_SIGNATURE(SQLDisconnect)
QV_SIGNATURE(SQLEndTran)
QV_SIGNATURE(SQLExecDirect)
QV_SIGNATURE(SQLExecute)
QV_SIGNATURE(SQLFetch)
QV_SIGNATURE(SQLFreeHandle)
QV_SIGNATURE(SQLGetData)
QV_SIGNATURE(SQLGetDiagRec)
QV_SIGNATURE(SQLGetInfo)
QV_SIGNATURE(SQLGetStmtAttr)
QV_SIGNATURE(SQLGetTypeInfo)
QV_SIGNATURE(SQLPrepare)
QV_SIGNATURE(SQLRowCount)
QV_SIGNATURE(SQLSetConnectAttr)
QV_SIGNATURE(SQLSetEnvAttr)
QV_SIGNATURE(SQLSetStmtAttr)
#undef QV_SIGNATURE

TEST(OdbcDeclarations, MatchThePublishedHeaders) { SUCCEED(); }
