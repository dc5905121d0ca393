// The front end and the ODBC back end on a SQLite data source, below the keyset: transactions
// and their flags, cached statements, the state rules, lengths the driver reports, and what a
// failed connection says.
#include <cstdlib>
#include <cstring>

#include "core/sync/sync.h"
#include "keysets/dbms.h"
#include "tests/keysets/dbms_test_support.h"

namespace qv::dbtest {
namespace {

// Gives each test an open back end on a SQLite source with a table t. TearDown closes info and
// frees its state, so a test that swaps something in info has to put it back.
class DbmsBackendTest : public DbmsTest {
 protected:
  void SetUp() override {
    DbmsTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the set-up
    // would go on.
    if (IsSkipped()) return;
    // The driver manager is bound by the start-up thread that keyset creation waits for.
    ASSERT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), TRUE_WORD);
    ASSERT_NE(odbcFunctions(), nullptr);
    ASSERT_EQ(openBackendOn(&info, dsn()), 0) << info.stateInfo->errorInfo.errorString;
    EXPECT_TRUE(dbmsHasFlag(&info, DBMS_FLAG_BINARYBLOBS));
    EXPECT_EQ(info.stateInfo->backendType, DBMS_BACKEND_SQLITE);
    ASSERT_EQ(dbmsStaticUpdate(&info, "CREATE TABLE t (a VARCHAR(64) NOT NULL, b BLOB)"), 0);
  }
  void TearDown() override {
    // stateInfo is still null if SetUp was skipped or failed before the open. Closing works on
    // stateInfo, so the free comes last.
    if (info.stateInfo == nullptr) return;
    dbmsCloseDatabase(&info);
    std::free(info.stateInfo);
  }
  int32_t insert(const char* value, DbmsUpdateType type) {
    // One element more than the maximum, all zeroed, so a zero entry follows the values even when
    // the list is full.
    DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
    bound[0] = DbmsBoundData{BOUND_DATA_STRING, value, static_cast<int32_t>(std::strlen(value))};
    return dbmsPerformUpdate(&info, "INSERT INTO t (a) VALUES (?)", bound, type);
  }
  int32_t removeRow(const char* value, DbmsUpdateType type) {
    DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
    bound[0] = DbmsBoundData{BOUND_DATA_STRING, value, static_cast<int32_t>(std::strlen(value))};
    return dbmsPerformUpdate(&info, "DELETE FROM t WHERE a = ?", bound, type);
  }
  int32_t lookup(const std::string& value, DbmsCachedQuery slot, std::string* result,
                 int32_t bufferSize = 64) {
    DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
    bound[0] = DbmsBoundData{BOUND_DATA_STRING, value.data(), static_cast<int32_t>(value.size())};
    // Filled with 'x' so that the check below can tell a wiped buffer from one nobody touched.
    std::vector<char> buffer(static_cast<size_t>(bufferSize), 'x');
    int32_t length = -1;
    const int32_t status = dbmsPerformQuery(&info, "SELECT a FROM t WHERE a = ?", buffer.data(),
                                            bufferSize, &length, bound, slot, DBMS_QUERY_NORMAL);
    // length counts only after success. On failure it may still be -1, which would become a huge
    // size, so result is left empty.
    result->assign(buffer.data(), status == 0 ? static_cast<size_t>(length) : 0);
    if (status == QUIL_ERROR_BADDATA) {
      for (const char ch : buffer) EXPECT_EQ(ch, 0);  // nothing of a refused value is left
    }
    return status;
  }
  std::string rows() { return sqlite(database(), "SELECT group_concat(a) FROM t"); }
  DbmsInfo info{};
};

TEST_F(DbmsBackendTest, TransactionsCommitOrRollBackWhole) {
  ASSERT_EQ(insert("one", DBMS_UPDATE_BEGIN), 0);
  EXPECT_TRUE(dbmsHasFlag(&info, DBMS_FLAG_UPDATEACTIVE));
  ASSERT_EQ(insert("two", DBMS_UPDATE_CONTINUE), 0);
  ASSERT_EQ(insert("three", DBMS_UPDATE_COMMIT), 0);
  EXPECT_FALSE(dbmsHasFlag(&info, DBMS_FLAG_UPDATEACTIVE));
  EXPECT_EQ(rows(), "one,two,three\n");

  // A DELETE of no row ends the transaction in a rollback, its first statement included.
  ASSERT_EQ(insert("four", DBMS_UPDATE_BEGIN), 0);
  EXPECT_EQ(removeRow("absent", DBMS_UPDATE_COMMIT), QUIL_ERROR_NOTFOUND);
  EXPECT_FALSE(dbmsHasFlag(&info, DBMS_FLAG_UPDATEACTIVE));
  EXPECT_EQ(rows(), "one,two,three\n");

  // An abort rolls back; auto-commit is back on afterwards.
  ASSERT_EQ(insert("five", DBMS_UPDATE_BEGIN), 0);
  ASSERT_EQ(dbmsPerformUpdate(&info, nullptr, nullptr, DBMS_UPDATE_ABORT), 0);
  EXPECT_FALSE(dbmsHasFlag(&info, DBMS_FLAG_UPDATEACTIVE));
  ASSERT_EQ(insert("six", DBMS_UPDATE_NORMAL), 0);
  EXPECT_EQ(rows(), "one,two,three,six\n");
  EXPECT_EQ(removeRow("six", DBMS_UPDATE_NORMAL), 0);
  // A DELETE of no row is an error outside a transaction as well.
  EXPECT_EQ(removeRow("six", DBMS_UPDATE_NORMAL), QUIL_ERROR_NOTFOUND);
  // A duplicate is reported as such.
  ASSERT_EQ(dbmsStaticUpdate(&info, "CREATE UNIQUE INDEX tIdx ON t(a)"), 0);
  EXPECT_EQ(insert("one", DBMS_UPDATE_NORMAL), QUIL_ERROR_DUPLICATE);
}

TEST_F(DbmsBackendTest, AbortWithNothingOpenCallsNothing) {
  // Static because a lambda that is to become a plain function pointer can't capture a local. It
  // is set to 0 again on each run, since a static outlives the test.
  static int calls = 0;
  calls = 0;
  const DbmsUpdateBackend original = info.performUpdateBackend;
  info.performUpdateBackend = [](DbmsStateInfo*, const char*, int32_t, const DbmsBoundData*,
                                 DbmsUpdateType) noexcept -> int32_t {
    calls++;
    return QUIL_ERROR_WRITE;
  };
  EXPECT_EQ(dbmsPerformUpdate(&info, nullptr, nullptr, DBMS_UPDATE_ABORT), 0);
  EXPECT_EQ(calls, 0);
  // TearDown still closes through info, so the real function goes back first.
  info.performUpdateBackend = original;
}

TEST_F(DbmsBackendTest, CachedStatementServesManyLookups) {
  ASSERT_EQ(insert("cached", DBMS_UPDATE_NORMAL), 0);
  ASSERT_EQ(insert("other", DBMS_UPDATE_NORMAL), 0);
  int failures = 0;
  for (int i = 0; i < 1000; i++) {
    std::string result;
    // The key alternates, so a cached statement that kept its earlier value or row would return
    // the wrong one on the next lookup.
    const std::string key = (i % 2) != 0 ? "cached" : "other";
    if (lookup(key, DBMS_CACHEDQUERY_CERTID, &result) != 0 || result != key) failures++;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(info.stateInfo->stmtPrepared[DBMS_CACHEDQUERY_CERTID]);
  std::string result;
  EXPECT_EQ(lookup("missing", DBMS_CACHEDQUERY_CERTID, &result), QUIL_ERROR_NOTFOUND);
  EXPECT_STREQ(info.stateInfo->errorInfo.errorString, "No data found");
}

TEST_F(DbmsBackendTest, LengthsTheDriverReportsAreChecked) {
  // Both are longer than the column's VARCHAR(64), which SQLite doesn't enforce, so they can be
  // stored. 100 characters overrun a buffer of 64 but fit 128; 6000 fit a buffer of 8000 and are
  // refused all the same.
  const std::string long100(100, 'L'), long6000(6000, 'M');
  ASSERT_EQ(insert(long100.c_str(), DBMS_UPDATE_NORMAL), 0);
  ASSERT_EQ(insert(long6000.c_str(), DBMS_UPDATE_NORMAL), 0);
  std::string result;
  // Truncated by the buffer: refused, never cut.
  EXPECT_EQ(lookup(long100, DBMS_CACHEDQUERY_NONE, &result, 64), QUIL_ERROR_BADDATA);
  EXPECT_EQ(lookup(long100, DBMS_CACHEDQUERY_NONE, &result, 128), 0);
  EXPECT_EQ(result, long100);
  // Whole, but longer than any stored object.
  EXPECT_EQ(lookup(long6000, DBMS_CACHEDQUERY_NONE, &result, 8000), QUIL_ERROR_BADDATA);
  // A NULL value is no data.
  ASSERT_EQ(dbmsStaticUpdate(&info, "INSERT INTO t (a, b) VALUES ('n', NULL)"), 0);
  char buffer[64];
  int32_t length = 0;
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, "n", 1};
  // A NULL gives the same status as a missing row, so callers can't tell the two apart by it.
  EXPECT_EQ(dbmsPerformQuery(&info, "SELECT b FROM t WHERE a = ?", buffer, 64, &length, bound,
                             DBMS_CACHEDQUERY_NONE, DBMS_QUERY_NORMAL),
            QUIL_ERROR_NOTFOUND);
}

TEST_F(DbmsBackendTest, StateRulesAndStatementLimits) {
  ASSERT_EQ(insert("a1", DBMS_UPDATE_NORMAL), 0);
  ASSERT_EQ(insert("a2", DBMS_UPDATE_NORMAL), 0);
  char buffer[64];
  int32_t length = 0;
  // CONTINUE needs a query begun with START.
  EXPECT_EQ(dbmsPerformQuery(&info, nullptr, buffer, 64, &length, nullptr, DBMS_CACHEDQUERY_NONE,
                             DBMS_QUERY_CONTINUE),
            QUIL_ERROR_INTERNAL);
  ASSERT_EQ(dbmsStaticQuery(&info, "SELECT a FROM t", DBMS_CACHEDQUERY_NONE, DBMS_QUERY_START), 0);
  EXPECT_TRUE(dbmsHasFlag(&info, DBMS_FLAG_QUERYACTIVE));
  // A second START is refused while the first query is active, and the first goes on: the loop
  // below still reads its rows.
  EXPECT_EQ(dbmsStaticQuery(&info, "SELECT a FROM t", DBMS_CACHEDQUERY_NONE, DBMS_QUERY_START),
            QUIL_ERROR_INTERNAL);
  std::vector<std::string> seen;
  // Two rows and the COMPLETE status take three rounds; the limit of 5 ends the loop if COMPLETE
  // never comes.
  for (int i = 0; i < 5; i++) {
    const int32_t status = dbmsPerformQuery(&info, nullptr, buffer, 64, &length, nullptr,
                                            DBMS_CACHEDQUERY_NONE, DBMS_QUERY_CONTINUE);
    if (status == QUIL_ERROR_COMPLETE) break;
    ASSERT_EQ(status, 0);
    seen.emplace_back(buffer, static_cast<size_t>(length));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2"}));
  ASSERT_EQ(dbmsStaticQuery(&info, nullptr, DBMS_CACHEDQUERY_NONE, DBMS_QUERY_CANCEL), 0);
  EXPECT_FALSE(dbmsHasFlag(&info, DBMS_FLAG_QUERYACTIVE));
  // A statement of 320 characters never reaches the driver.
  std::string statement = "INSERT INTO t (a) VALUES ('";
  // The opening is 27 characters and the closing 2, so 291 z's fill it to 320.
  statement += std::string(320 - statement.size() - 2, 'z') + "')";
  ASSERT_EQ(statement.size(), 320u);
  EXPECT_EQ(dbmsStaticUpdate(&info, statement.c_str()), QUIL_ERROR_INTERNAL);
  // Takes out the last z, just before the closing quote and bracket. At 319 characters the
  // statement goes through, so 319 is the longest one allowed.
  statement.erase(statement.size() - 3, 1);
  EXPECT_EQ(dbmsStaticUpdate(&info, statement.c_str()), 0);
}

TEST_F(DbmsBackendTest, FailedConnectionKeepsSecretsOut) {
  DbmsInfo other{};
  other.flags.set(0);
  ASSERT_EQ(initDispatchODBC(&other), 0);
  // No keyset is involved here, so the test allocates the zeroed state itself and frees it once
  // the checks are done.
  other.stateInfo = static_cast<DbmsStateInfo*>(std::calloc(1, sizeof(DbmsStateInfo)));
  const char name[] = "u:S3cretPw@nosuchdsn";
  int32_t features = 0;
  // The length leaves out the terminator. The name holds a user, a password and a source in one
  // string, and the error text may repeat neither the password nor the source.
  EXPECT_EQ(dbmsOpenDatabase(&other, name, sizeof(name) - 1, false, &features), QUIL_ERROR_OPEN);
  const std::string text = other.stateInfo->errorInfo.errorString;
  EXPECT_EQ(text.find("S3cretPw"), std::string::npos) << text;
  EXPECT_EQ(text.find("nosuchdsn"), std::string::npos) << text;
  EXPECT_FALSE(other.stateInfo->connected);
  std::free(other.stateInfo);
  // Through the keyset: the same, with no name in its text either.
  int keyset = -1;
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, name, 0), QUIL_ERROR_OPEN);
  // A name past unixODBC's 32 characters is refused by the driver manager.
  const std::string longName(40, 'd');
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, longName.c_str(), 0),
            QUIL_ERROR_OPEN);
}

}  // namespace
}  // namespace qv::dbtest
