// Database keysets on PostgreSQL through psqlODBC, on a throwaway cluster: the generic path's
// schema (bytea, timestamps, the store's indexes and revoked rights), IDs, chains, queries,
// duplicates through the server's SQLSTATEs, and transactions.
#include "core/sync/sync.h"
#include "keysets/dbms.h"
#include "tests/keysets/dbms_test_support.h"

namespace qv::dbtest {
namespace {

// The suite starts one PostgreSQL cluster and makes one three-certificate chain, which the tests
// share. Each test takes a source number from the cluster, and that number picks both the data
// source the library opens and the database psql() reads, so results can be checked without going
// through the library. The last test goes below the keyset calls and drives the database backend
// directly.
class DbmsPostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OdbcHome::get().setUp();
    ASSERT_EQ(quilInit(), 0);
    // Without PostgreSQL this leaves certs null and reports nothing; SetUp() then decides for each
    // test whether that is a skip or a failure.
    if (!havePostgres()) return;
    ASSERT_TRUE(PgCluster::get().start()) << runCommand("cat " + OdbcHome::get().pgDir() + "/log");
    // The third field names the issuing entry, so these form the chain leaf, inter, root. Only the
    // leaf has an email address, in mixed case so that the tests can see it stored in lower case.
    const std::vector<CertSpec> specs = {
        {"root", "/C=NZ/O=Quilvane Test/CN=PG Root", "",
         "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign"},
        {"inter", "/C=NZ/O=Quilvane Test/CN=PG Intermediate", "root",
         "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign"},
        {"leaf", "/C=NZ/O=Quilvane Test/CN=PG Leaf", "inter",
         "subjectAltName=email:PG.Leaf@Example.com\nkeyUsage=digitalSignature"},
    };
    certs = makeCertSet(specs);
  }
  static void TearDownTestSuite() {
    PgCluster::get().stop();
    delete certs;
    certs = nullptr;
    (void)quilEnd();
  }
  void SetUp() override {
    if (!havePostgres()) {
      // On CI a missing server is a failure, so a run there can't pass by skipping every test.
      if (isCI()) FAIL() << "PostgreSQL or odbc-postgresql is missing";
      GTEST_SKIP() << "PostgreSQL or odbc-postgresql is missing";
    }
    // A null here means the suite's setup stopped before the certificates were made.
    ASSERT_NE(certs, nullptr);
    source = PgCluster::get().take();
    ASSERT_GE(source, 0);
  }
  std::string dsn() const { return "pg" + std::to_string(source); }
  std::string psql(const std::string& sql) const { return PgCluster::psql(source, sql); }
  int create(int* keyset, int type = QUIL_KEYSET_ODBC) const {
    return quilKeysetOpen(keyset, QUIL_UNUSED, type, dsn().c_str(), QUIL_KEYOPT_CREATE);
  }
  static Bytes der(const std::string& name) { return readFile(certs->file(name + ".der")); }
  // Imports the named certificate and offers it to the keyset, expecting the given status. The
  // handle is released whether or not the add succeeds. A failed ASSERT leaves only this helper,
  // and the calling test carries on.
  void add(int keyset, const std::string& name, int expected = 0) {
    const int handle = importCert(der(name));
    ASSERT_GT(handle, 0);
    EXPECT_EQ(quilAddPublicKey(keyset, handle), expected) << name << ": " << errorText(keyset);
    (void)quilDestroyCert(handle);
  }
  int source = -1;
  static TempDir* certs;
};
TempDir* DbmsPostgresTest::certs = nullptr;

TEST_F(DbmsPostgresTest, StoreSchemaOnTheGenericPath) {
  int keyset = -1;
  ASSERT_EQ(create(&keyset, QUIL_KEYSET_ODBC_STORE), 0) << errorText(keyset);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  // PostgreSQL folds unquoted names to lower case, hence the spelling in the catalogue queries.
  // The ordering puts certdata first and validto second.
  EXPECT_EQ(psql("SELECT data_type FROM information_schema.columns WHERE table_name='certificates' "
                 "AND column_name IN ('certdata','validto') ORDER BY column_name"),
            "bytea\ntimestamp with time zone\n");
  EXPECT_EQ(psql("SELECT count(*) FROM pg_indexes WHERE indexname LIKE '%idx'"), "10\n");
  // Rows logged within the same instant are ordered by action, which keeps the result stable.
  EXPECT_EQ(psql("SELECT action FROM certlog ORDER BY actiontime, action"), "1\n2\n3\n");
  // The log can't be changed by everyone.
  EXPECT_EQ(psql("SELECT has_table_privilege('public', 'certlog', 'UPDATE')"), "f\n");
}

TEST_F(DbmsPostgresTest, CertificatesChainsAndQueries) {
  KS_REQUIRE_PEER("/usr/bin/python3 -c 'import asn1crypto'", "python3-asn1crypto");
  int keyset = -1;
  ASSERT_EQ(create(&keyset), 0) << errorText(keyset);
  for (const char* name : {"root", "inter", "leaf"}) add(keyset, name);
  const std::string leafFile = certs->file("leaf.der");
  // The IDs are recomputed from the DER file by Python, so the library isn't checked against
  // itself.
  EXPECT_EQ(psql("SELECT certid, nameid, issuerid, keyid, email FROM certificates WHERE cn='PG Leaf'"),
            pythonID(leafFile, "cert") + "|" + pythonID(leafFile, "name") + "|" +
                pythonID(leafFile, "issuer") + "|" + pythonID(leafFile, "key") +
                "|pg.leaf@example.com\n");
  // Comparing in hex proves the column holds the raw DER bytes and not a base64 form of them.
  EXPECT_EQ(psql("SELECT encode(certdata, 'hex') FROM certificates WHERE cn='PG Leaf'"),
            certtest::toHex(der("leaf").data(), der("leaf").size()) + "\n");
  int chain = -1;
  // One lookup by the leaf's email must return a chain object, not a lone certificate.
  ASSERT_EQ(quilGetPublicKey(keyset, &chain, QUIL_KEYID_URI, "pg.leaf@example.com"), 0)
      << errorText(keyset);
  int certType = 0;
  EXPECT_EQ(quilGetAttribute(chain, QUIL_ATTR_CERT_CERTTYPE, &certType), 0);
  EXPECT_EQ(certType, QUIL_CERTTYPE_CERTCHAIN);
  (void)quilDestroyCert(chain);

  const std::string query = "$email LIKE '%@example.com' AND NOT $O='X'";
  ASSERT_EQ(quilSetAttributeString(keyset, QUIL_ATTR_KEYSET_QUERY, query.data(),
                                   static_cast<int>(query.size())),
            0)
      << errorText(keyset);
  int cert = -1, rows = 0;
  // A fetch with no ID takes the next row of the running query. The row limit stops the loop if
  // the query never reports its end.
  while (quilGetPublicKey(keyset, &cert, 0, nullptr) == 0 && rows < 10) {
    rows++;
    (void)quilDestroyCert(cert);
  }
  EXPECT_EQ(rows, 1);
  // The open query has to be cancelled before the keyset is used for the adds and deletes below.
  ASSERT_EQ(quilSetAttributeString(keyset, QUIL_ATTR_KEYSET_QUERY, "cancel", 6), 0);

  // Duplicates come back from the server as 23505.
  add(keyset, "leaf", QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(quilDeleteKey(keyset, QUIL_KEYID_NAME, "PG Leaf"), 0) << errorText(keyset);
  EXPECT_EQ(quilDeleteKey(keyset, QUIL_KEYID_NAME, "PG Leaf"), QUIL_ERROR_NOTFOUND);
  // The same add was refused as a duplicate before the delete, so success here shows that the row
  // really went.
  add(keyset, "leaf");
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_EQ(psql("SELECT count(*) FROM certificates"), "3\n");
}

TEST_F(DbmsPostgresTest, DeleteOfNoRowRollsTheTransactionBack) {
  // This test opens the backend without quilKeysetOpen(), so it waits for the driver binding
  // itself.
  ASSERT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), TRUE_WORD);
  DbmsInfo info{};
  ASSERT_EQ(openBackendOn(&info, dsn()), 0) << info.stateInfo->errorInfo.errorString;
  EXPECT_EQ(info.stateInfo->backendType, DBMS_BACKEND_GENERIC);
  EXPECT_TRUE(info.stateInfo->hasBinaryBlobs);
  ASSERT_EQ(dbmsStaticUpdate(&info, "CREATE TABLE t (a VARCHAR(64) NOT NULL)"), 0);
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, "kept", 4};
  // DBMS_UPDATE_BEGIN leaves the transaction open, with the inserted row not yet committed.
  ASSERT_EQ(dbmsPerformUpdate(&info, "INSERT INTO t VALUES (?)", bound, DBMS_UPDATE_BEGIN), 0);
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, "absent", 6};
  // The commit step matches no row, which turns the whole transaction into a rollback.
  EXPECT_EQ(dbmsPerformUpdate(&info, "DELETE FROM t WHERE a = ?", bound, DBMS_UPDATE_COMMIT),
            QUIL_ERROR_NOTFOUND);
  EXPECT_FALSE(dbmsHasFlag(&info, DBMS_FLAG_UPDATEACTIVE));
  // The count comes through psql, outside the library's connection. The table was created before
  // the transaction began, so it survives, while the "kept" row is gone.
  EXPECT_EQ(psql("SELECT count(*) FROM t"), "0\n");
  // A missing table is NOTFOUND (42P01).
  EXPECT_EQ(dbmsStaticUpdate(&info, "DELETE FROM missing"), QUIL_ERROR_NOTFOUND);
  // The state is the test's to free, and only after the close, which still works through info.
  dbmsCloseDatabase(&info);
  std::free(info.stateInfo);
}

}  // namespace
}  // namespace qv::dbtest
