// The ODBC back end against a scripted driver manager built from data/ at run time: what real
// drivers won't say (type sizes, message limits, their names, SQLSTATEs, a missing entry point).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "core/sync/sync.h"
#include "keysets/dbms.h"
#include "tests/keysets/dbms_fake_support.h"

namespace qv::dbtest {
namespace {

// Drives the ODBC back end through a fake driver manager whose answers are scripted by key, then
// checks the status, the error text and the SQL that reached it. The suite binds the fake in place
// of the system's driver manager and binds the system's again at the end; SetUp resets the script
// for each test. Values that matter on opening, such as dbmsName, must be set before openBackend.
// One DbmsInfo serves all opens of a test, so a test that opens repeatedly closes it in between.
class DbmsFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(quilInit(), 0);
    fake = FakeDriverManager::instance();
    ASSERT_NE(fake, nullptr) << "the system compiler couldn't build the fake driver manager";
    FakeDriverManager::use(fake->path.c_str());
    ASSERT_NE(odbcFunctions(), nullptr);
  }
  static void TearDownTestSuite() {
    FakeDriverManager::use(nullptr);
    (void)quilEnd();
  }
  static void useDriverManager(const char* modulePath) { FakeDriverManager::use(modulePath); }
  void SetUp() override { fake->reset(); }
  static void set(const char* key, const char* text, long value) { fake->set(key, text, value); }
  static long get(const char* key) { return fake->get(key); }
  // Opens the back end on the fake, leaving it open in `info` on success.
  int32_t openBackend() {
    // The fixture owns the state of the last open and releases it before the next. On the first
    // open the pointer is null, which free accepts.
    std::free(info.stateInfo);
    return openBackendOn(&info, "fake");
  }
  void TearDown() override {
    if (info.stateInfo != nullptr) {
      // Tests that close the back end themselves leave stateInfo set, so this can be a second
      // close of the same state.
      dbmsCloseDatabase(&info);
      std::free(info.stateInfo);
    }
  }
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (long i = 0; i < get("statementCount"); i++) {
      out.emplace_back(fake->statement(static_cast<int>(i)));
    }
    return out;
  }
  DbmsInfo info{};
  static FakeDriverManager* fake;
};
FakeDriverManager* DbmsFakeTest::fake = nullptr;

TEST_F(DbmsFakeTest, MissingEntryPointLeavesDatabasesUnavailable) {
  // The rebinding is done by hand because FakeDriverManager::use discards the result of
  // dbxInitODBC, which is what this test checks.
  dbxEndODBC();
  dbxSetDriverManagerPath(fake->noFetchPath.c_str());
  EXPECT_EQ(dbxInitODBC(), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(odbcFunctions(), nullptr);
  int keyset = -1;
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, "fake", 0), QUIL_ERROR_OPEN);
  // The binding outlives the test, so the complete fake has to be put back for the tests that
  // follow.
  useDriverManager(fake->path.c_str());
  EXPECT_NE(odbcFunctions(), nullptr);
}

TEST_F(DbmsFakeTest, TypeSizesAndMessageLimits) {
  // The cases sit on both sides of each limit: a blob size of 5460 is refused and 5461 passes, a
  // message length of 255 is refused and 256 passes. Zero, and -4 for the blob size, pass as well,
  // so they are not taken for sizes that are too small.
  struct Case {
    const char* key;
    long value;
    int32_t status;
  } cases[] = {
      {"blobSize", 5460, QUIL_ERROR_OPEN}, {"blobSize", 5461, 0},  {"blobSize", -4, 0},
      {"blobSize", 0, 0},                  {"maxLength", 255, QUIL_ERROR_OPEN},
      {"maxLength", 1, QUIL_ERROR_OPEN},   {"maxLength", 256, 0}, {"maxLength", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    SetUp();
    set(c.key, "", c.value);
    EXPECT_EQ(openBackend(), c.status);
    if (c.status != 0) {
      // A refused open still leaves stateInfo allocated, since the reason is read from it.
      EXPECT_NE(std::strstr(info.stateInfo->errorInfo.errorString, "we need at least"), nullptr);
      EXPECT_FALSE(info.stateInfo->connected);
    }
    dbmsCloseDatabase(&info);
  }
}

TEST_F(DbmsFakeTest, BackendNamesPickTheirPath) {
  // The name "mysql" shows that letter case doesn't matter, and "SQL" that a mere part of a known
  // name isn't enough. Only "PostgreSQL 15" is expected to go without binary blobs.
  struct Case {
    const char* name;
    DbmsBackend backend;
    bool binary;
  } cases[] = {
      {"PostgreSQL", DBMS_BACKEND_GENERIC, true}, {"SQLite", DBMS_BACKEND_SQLITE, true},
      {"mysql", DBMS_BACKEND_MYSQL, true},        {"Interbase", DBMS_BACKEND_INTERBASE, true},
      {"SQL", DBMS_BACKEND_GENERIC, true},        {"PostgreSQL 15", DBMS_BACKEND_POSTGRESQL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("dbmsName", c.name, 0);
    ASSERT_EQ(openBackend(), 0);
    EXPECT_EQ(info.stateInfo->backendType, c.backend);
    EXPECT_EQ(info.stateInfo->hasBinaryBlobs, c.binary);
    dbmsCloseDatabase(&info);
  }
  // The schema's type words become the source's own.
  ASSERT_EQ(openBackend(), 0);
  set("reset", "", 0);
  // The reset after opening clears the statements recorded so far, so the list below holds this
  // one alone.
  ASSERT_EQ(dbmsStaticUpdate(&info, "CREATE TABLE x (a DATETIME NOT NULL, b BLOB NOT NULL)"), 0);
  EXPECT_EQ(statements(), (std::vector<std::string>{
                              "CREATE TABLE x (a TIMESTAMP NOT NULL, b BLOBTYPE NOT NULL)"}));
}

TEST_F(DbmsFakeTest, SqlStatesBecomeStatuses) {
  // The first ten cases are decided by SQLSTATE alone, with "x" as the message. With HY000 the
  // message text counts, but only when the source calls itself SQLite: a UNIQUE message is a
  // duplicate there and a plain write error on FakeDB.
  struct Case {
    const char* state;
    const char* dbms;
    const char* message;
    int32_t status;
  } cases[] = {
      {"23000", "FakeDB", "x", QUIL_ERROR_DUPLICATE},   {"23505", "FakeDB", "x", QUIL_ERROR_DUPLICATE},
      {"42P07", "FakeDB", "x", QUIL_ERROR_DUPLICATE},   {"42S01", "FakeDB", "x", QUIL_ERROR_DUPLICATE},
      {"S0011", "FakeDB", "x", QUIL_ERROR_DUPLICATE},   {"42P01", "FakeDB", "x", QUIL_ERROR_NOTFOUND},
      {"42S02", "FakeDB", "x", QUIL_ERROR_NOTFOUND},    {"S0002", "FakeDB", "x", QUIL_ERROR_NOTFOUND},
      {"40001", "FakeDB", "x", QUIL_ERROR_TIMEOUT},     {"40P01", "FakeDB", "x", QUIL_ERROR_TIMEOUT},
      {"HY000", "FakeDB", "UNIQUE constraint", QUIL_ERROR_WRITE},
      {"HY000", "SQLite", "UNIQUE constraint failed", QUIL_ERROR_DUPLICATE},
      {"HY000", "SQLite", "table x already exists", QUIL_ERROR_DUPLICATE},
      {"HY000", "SQLite", "no such table: x", QUIL_ERROR_NOTFOUND},
      {"HY000", "SQLite", "database is locked", QUIL_ERROR_TIMEOUT},
      {"HY000", "SQLite", "disk I/O error", QUIL_ERROR_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.message);
    set("dbmsName", c.dbms, 0);
    set("failState", c.state, 0);
    set("failMessage", c.message, 0);
    set("failPrefix", "INSERT", 0);
    // Opening succeeds although a failure is scripted, because failPrefix limits it to statements
    // that begin with INSERT.
    ASSERT_EQ(openBackend(), 0);
    EXPECT_EQ(dbmsStaticUpdate(&info, "INSERT INTO x VALUES (1)"), c.status);
    EXPECT_STREQ(info.stateInfo->errorInfo.errorString, c.message);
    dbmsCloseDatabase(&info);
  }
}

TEST_F(DbmsFakeTest, LimitsAndAbortsCallNothing) {
  ASSERT_EQ(openBackend(), 0);
  set("reset", "", 0);
  // The text around the filler is 25 characters long, so 295 letters make a statement of exactly
  // 320. It must be refused before the driver sees it, hence the execCount of 0.
  const std::string tooLong = "INSERT INTO x VALUES ('" + std::string(320 - 25, 'a') + "')";
  ASSERT_EQ(tooLong.size(), 320u);
  EXPECT_EQ(dbmsStaticUpdate(&info, tooLong.c_str()), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(get("execCount"), 0);
  EXPECT_EQ(dbmsPerformUpdate(&info, nullptr, nullptr, DBMS_UPDATE_ABORT), 0);
  EXPECT_EQ(get("endTranCount"), 0);
  // A DELETE the driver counts no row for is NOTFOUND.
  set("rowCount", "", 0);
  EXPECT_EQ(dbmsStaticUpdate(&info, "DELETE FROM x"), QUIL_ERROR_NOTFOUND);
}

TEST_F(DbmsFakeTest, IndexFailureLeavesNoTable) {
  set("failPrefix", "CREATE UNIQUE INDEX keyIDIdx", 0);
  int keyset = -1;
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, "fake", QUIL_KEYOPT_CREATE),
            QUIL_ERROR_WRITE);
  const std::vector<std::string> all = statements();
  ASSERT_GE(all.size(), 2u);
  // Only the last two statements are compared, as the tables and indexes made before the failure
  // come first. The size check above keeps end() - 2 inside the vector.
  const std::vector<std::string> tail(all.end() - 2, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"DROP TABLE certificates", "DROP TABLE CRLs"}));
  // A store drops its five tables.
  SetUp();
  set("failPrefix", "CREATE UNIQUE INDEX logCertIDIdx", 0);
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, "fake", QUIL_KEYOPT_CREATE),
            QUIL_ERROR_WRITE);
  const std::vector<std::string> store = statements();
  ASSERT_GE(store.size(), 5u);
  EXPECT_EQ(store.back(), "DROP TABLE certLog");
}

}  // namespace
}  // namespace qv::dbtest
