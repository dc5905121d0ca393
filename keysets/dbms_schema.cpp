// Creating a database's tables and indexes, and taking back the rights to change a new store.
// A failure leaves no table behind.
#include <cstdint>

#include "keysets/dbms.h"

namespace qv {
namespace {

// The order of the columns is a contract with the row writers, whose INSERT statements give values
// by position and name no columns. The certificates table has 13 columns and certData is the last,
// which is why addCert binds the data at index 12.
constexpr const char* kTables[] = {
    "CREATE TABLE certificates (C CHAR(2), SP VARCHAR(64), L VARCHAR(64), O VARCHAR(64), "
    "OU VARCHAR(64), CN VARCHAR(64), email VARCHAR(64), validTo DATETIME NOT NULL, "
    "nameID CHAR(22) NOT NULL, issuerID CHAR(22) NOT NULL, keyID CHAR(22) NOT NULL, "
    "certID CHAR(22) NOT NULL, certData BLOB NOT NULL)",
    "CREATE TABLE CRLs (issuerID CHAR(22) NOT NULL,certData BLOB NOT NULL)",
    "CREATE TABLE pkiUsers (C CHAR(2), SP VARCHAR(64), L VARCHAR(64), O VARCHAR(64), "
    "OU VARCHAR(64), CN VARCHAR(64), nameID CHAR(22) NOT NULL, keyID CHAR(22) NOT NULL, "
    "certID CHAR(22) NOT NULL, certData BLOB NOT NULL)",
    "CREATE TABLE certRequests (type SMALLINT NOT NULL, C CHAR(2), SP VARCHAR(64), "
    "L VARCHAR(64), O VARCHAR(64), OU VARCHAR(64), CN VARCHAR(64), email VARCHAR(64), "
    "certID CHAR(22) NOT NULL, certData BLOB NOT NULL)",
    "CREATE TABLE certLog (action SMALLINT NOT NULL, actionTime DATETIME NOT NULL, "
    "certID CHAR(22) NOT NULL, reqCertID CHAR(22), subjCertID CHAR(22), certData BLOB)",
};
// Replaces entry 1 of kTables in a certificate store. Its entries also record the revoked
// certificate, so addCRL binds five values here and two in a plain keyset.
constexpr const char* kStoreCRLTable =
    "CREATE TABLE CRLs (expiryDate DATETIME NOT NULL, nameID CHAR(22) NOT NULL, "
    "issuerID CHAR(22) NOT NULL,certID CHAR(22) NOT NULL, certData BLOB NOT NULL)";
// Must stay in the same order as kTables, because dropTables takes a count of tables created so
// far and drops from the front.
constexpr const char* kDropTables[] = {"DROP TABLE certificates", "DROP TABLE CRLs",
                                       "DROP TABLE pkiUsers", "DROP TABLE certRequests",
                                       "DROP TABLE certLog"};
constexpr int32_t PLAIN_TABLES = 2;
constexpr int32_t STORE_TABLES = 5;

// The first six fit every database. The rest need columns or tables that only a store has, such as
// CRLs.certID, so a new index for plain keysets has to go before them and raise PLAIN_INDEXES.
// Names and email addresses may repeat, so their indexes on certificates aren't unique.
constexpr const char* kIndexes[] = {
    "CREATE INDEX emailIdx ON certificates(email)",
    "CREATE INDEX nameIDIdx ON certificates(nameID)",
    "CREATE UNIQUE INDEX issuerIDIdx ON certificates(issuerID)",
    "CREATE UNIQUE INDEX keyIDIdx ON certificates(keyID)",
    "CREATE UNIQUE INDEX certIDIdx ON certificates(certID)",
    "CREATE UNIQUE INDEX crlIssuerIDIdx ON CRLs (issuerID)",
    "CREATE UNIQUE INDEX crlCertIDIdx ON CRLs (certID)",
    "CREATE UNIQUE INDEX userKeyIDIdx ON pkiUsers (keyID)",
    "CREATE UNIQUE INDEX userNameIDIdx ON pkiUsers (nameID)",
    "CREATE UNIQUE INDEX logCertIDIdx ON certLog (certID)",
};
constexpr int32_t PLAIN_INDEXES = 6;
constexpr int32_t STORE_INDEXES = 10;

// PUBLIC keeps the right to insert. For certLog the right to delete goes too, so rows can be added
// but not altered or removed under the rights of PUBLIC.
constexpr const char* kRevokes[] = {
    "REVOKE UPDATE ON certificates FROM PUBLIC", "REVOKE UPDATE ON CRLs FROM PUBLIC",
    "REVOKE UPDATE ON pkiUsers FROM PUBLIC", "REVOKE UPDATE ON certRequests FROM PUBLIC",
    "REVOKE DELETE,UPDATE ON certLog FROM PUBLIC"};

// Stands in for a certificate ID in the log's first entry, since certID may not be null. The
// assertion leaves out the terminator and holds the text to the column width.
constexpr char kCreateLogID[] = "----------------------";
static_assert(sizeof(kCreateLogID) - 1 == ENCODED_DBXKEYID_SIZE);

void dropTables(DbmsInfo* dbmsInfo, int32_t count) noexcept {
  for (int32_t i = 0; i < count; i++) (void)dbmsStaticUpdate(dbmsInfo, kDropTables[i]);
}

}  // namespace

// Works in the order tables, indexes, first log entry, revocations. Each step relies on the ones
// before it, and a failure in the first three drops the tables again.
int32_t createDatabaseTables(KeysetInfo* keysetInfo, DbmsInfo* dbmsInfo,
                             bool hasPrivileges) noexcept {
  const bool isStore = dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE);
  const char* storeText = isStore ? " store" : "";
  const int32_t tableCount = isStore ? STORE_TABLES : PLAIN_TABLES;
  for (int32_t i = 0; i < tableCount; i++) {
    const char* statement = (i == 1 && isStore) ? kStoreCRLTable : kTables[i];
    const int32_t status = dbmsStaticUpdate(dbmsInfo, statement);
    if (statusError(status)) {
      // The text of the failure survives the drops.
      ErrorInfo backendText;
      copyErrorInfo(&backendText, dbmsErrorInfo(dbmsInfo));
      // Tables 0 to i - 1 exist at this point. If the third statement fails, i is 2 and the first
      // two tables are dropped.
      dropTables(dbmsInfo, i);
      if (i == 0) {
        return retExtErrFn(status, &keysetInfo->errorInfo, &backendText,
                           "Couldn't create certificate database: ");
      }
      return retExtErrFn(status, &keysetInfo->errorInfo, &backendText,
                         "Couldn't create certificate%s database: ", storeText);
    }
  }
  int32_t status = QUIL_OK;
  const int32_t indexCount = isStore ? STORE_INDEXES : PLAIN_INDEXES;
  for (int32_t i = 0; i < indexCount && statusOK(status); i++) {
    status = dbmsStaticUpdate(dbmsInfo, kIndexes[i]);
  }
  // The log entry is the first row written to the store, and it needs both certLog and its index
  // in place.
  if (statusOK(status) && isStore) {
    status = updateCertLog(dbmsInfo, QUIL_CERTACTION_CREATE, kCreateLogID, ENCODED_DBXKEYID_SIZE,
                           nullptr, 0, nullptr, 0, nullptr, 0, DBMS_UPDATE_NORMAL);
  }
  // Dropping a table removes its indexes as well, so no separate cleanup is needed. The caller
  // gets a write error whatever the cause, with the detail in the back end's text.
  if (statusError(status)) {
    ErrorInfo backendText;
    copyErrorInfo(&backendText, dbmsErrorInfo(dbmsInfo));
    dropTables(dbmsInfo, tableCount);
    return retExtErrFn(QUIL_ERROR_WRITE, &keysetInfo->errorInfo, &backendText,
                       "Couldn't create indexes for certificate%s database: ", storeText);
  }
  if (isStore && hasPrivileges) {
    // The results are ignored, so a database that refuses a revocation still ends up with a usable
    // store.
    for (const char* revoke : kRevokes) (void)dbmsStaticUpdate(dbmsInfo, revoke);
  }
  return QUIL_OK;
}

}  // namespace qv
