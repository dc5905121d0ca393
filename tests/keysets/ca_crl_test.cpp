// CRLs from the store: empty, complete over thousands of rows, and never issued when a row
// can't be read or the CA holds more revocations than a CRL reader takes. openssl reads and
// verifies each CRL that is issued.
#include <fstream>

#include "tests/keysets/ca_test_support.h"

namespace qv::catest {
namespace {

class CaStoreCrl : public CaStoreTest {
 protected:
  // One real entry: a pending issue reversed.
  Bytes realEntry() {
    int cert = -1;
    EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_PENDING, ca.key, addRequest("Crl Leaf"), &cert), 0);
    keep(cert);
    EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_REVERSE, QUIL_UNUSED, cert), 0) << errorText(store);
    return firstData("FROM CRLs");
  }
  // Rows for the CA with copies of entry under new serials (broken: the entry as it is).
  void plant(const Bytes& entry, int rows, int first, bool copySerial = true) {
    const std::string nameID = storeID(ca.cert, QUIL_IATTR_SUBJECT);
    const std::string file = dir->file("plant.sql");
    std::ofstream out(file);
    out << "BEGIN;\n";
    for (int i = first; i < first + rows; i++) {
      Bytes copy = entry;
      if (copySerial) {
        // SEQUENCE { INTEGER serial, ... }: the serial's last two bytes take the row number.
        // (A copy that would repeat the real entry's serial takes one from above the rows.)
        const size_t serialEnd = 2 + 2 + copy[3];
        for (int serial = i; serial == i || copy == entry; serial += 0x8000) {
          copy[serialEnd - 2] = static_cast<uint8_t>(serial >> 8);
          copy[serialEnd - 1] = static_cast<uint8_t>(serial);
        }
      }
      char id[32];
      std::snprintf(id, sizeof(id), "P%021d", i);
      const std::string hex = certtest::toHex(copy.data(), copy.size());
      const std::string blob =
          GetParam() == Backend::Sqlite ? "X'" + hex + "'" : "decode('" + hex + "', 'hex')";
      out << "INSERT INTO CRLs VALUES ('2036-01-01 00:00:00', '" << nameID << "', '" << id
          << "', '" << id << "', " << blob << ");\n";
    }
    out << "COMMIT;\n";
    out.close();
    const std::string command =
        GetParam() == Backend::Sqlite
            ? "sqlite3 -batch '" + OdbcHome::get().database(source) + "' < " + file
            : std::string(dbtest::kPgBin) + "/psql -X -q -h " + OdbcHome::get().pgDir() + " -p " +
                  std::to_string(dbtest::kPgPort) + " -U qv -d certs" + std::to_string(source) +
                  " -f " + file;
    ASSERT_TRUE(run(command));
  }
  int issueCrl(int expected) {
    int crl = -1;
    EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_CRL, ca.key, QUIL_UNUSED, &crl), expected)
        << errorText(store);
    if (expected != 0) {
      EXPECT_EQ(crl, -1);
    }
    return expected == 0 ? crl : -1;
  }
  // openssl's text of a CRL it has verified against the CA.
  std::string checkedText(int crl) {
    const std::string file = dir->file("issued.crl");
    writeBytes(file, exportObject(crl));
    dbtest::destroyInternal(crl);
    EXPECT_TRUE(run("openssl crl -inform DER -in " + file + " -CAfile " + dir->file("ca.pem") +
                    " -noout"));
    return runCommand("openssl crl -inform DER -in " + file + " -noout -text");
  }
  static int entries(const std::string& text) {
    int found = 0;
    for (size_t at = text.find("Serial Number:"); at != std::string::npos;
         at = text.find("Serial Number:", at + 1)) {
      found++;
    }
    return found;
  }
};

TEST_P(CaStoreCrl, EmptyCaGivesAnEmptyCrl) {
  const int crl = issueCrl(0);
  ASSERT_GT(crl, 0);
  EXPECT_NE(checkedText(crl).find("No Revoked Certificates"), std::string::npos);
  EXPECT_EQ(count("certLog", "action = 17"), 1);
}

TEST_P(CaStoreCrl, EveryRowIsInTheCrl) {
  plant(realEntry(), 4999, 1);
  const int crl = issueCrl(0);
  ASSERT_GT(crl, 0);
  EXPECT_EQ(entries(checkedText(crl)), 5000);
}

TEST_P(CaStoreCrl, MoreRowsThanACrlCarriesGiveNoCrl) {
  plant(realEntry(), CA_MAX_CRL_ENTRIES, 1);
  EXPECT_EQ(issueCrl(QUIL_ERROR_OVERFLOW), -1);
  EXPECT_EQ(count("certLog", "action = 17"), 0);
  EXPECT_EQ(count("certLog", "action = 4"), 1);
  // The query is closed: the store goes on working.
  EXPECT_GT(issue(addRequest("After Overflow")), 0);
}

TEST_P(CaStoreCrl, AnUnreadableRowGivesNoCrl) {
  const Bytes entry = realEntry();
  plant({0x30, 0x03, 0x02, 0x01}, 1, 1, false);
  EXPECT_LT(issueCrl(QUIL_ERROR_BADDATA), 0);
  EXPECT_EQ(count("certLog", "action = 17"), 0);
  EXPECT_EQ(count("certLog", "action = 4"), 1);
  EXPECT_FALSE(entry.empty());
}

TEST_P(CaStoreCrl, CaWithoutCrlSignWritesNothing) {
  const KeyWithCert noCrl = makeCa("No CRL CA", 0x20);
  ASSERT_GE(noCrl.key, 0);
  const int before = count("certLog");
  int crl = -1;
  EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_CRL, noCrl.key, QUIL_UNUSED, &crl), QUIL_ARGERROR_NUM1);
  EXPECT_EQ(errorText(store), "CA certificate isn't valid for CRL signing");
  EXPECT_EQ(count("certLog"), before);
  (void)quilDestroyCert(noCrl.cert);
  (void)quilDestroyContext(noCrl.key);
}

INSTANTIATE_TEST_SUITE_P(CaStore, CaStoreCrl, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

}  // namespace
}  // namespace qv::catest
