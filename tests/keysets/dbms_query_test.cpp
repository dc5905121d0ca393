// Database keysets seen from outside: application queries over real rows, rows planted behind
// the library's back with sqlite3, and a CRL from openssl ca stored whole.
#include <fstream>

#include "tests/keysets/dbms_test_support.h"

namespace qv::dbtest {
namespace {

// Every test starts with a keyset holding the same five certificates, which were made once for the
// suite. Tests put queries in through query() and read the rows back with walk(), or change the
// database file with sqlite3 and watch how the still open keyset answers. The last test adds a
// large CRL and looks its entries up one by one.
class DbmsQueryTest : public DbmsTest {
 protected:
  static void SetUpTestSuite() {
    DbmsTest::SetUpTestSuite();
    // The entries differ in just the ways the tests need: two share Alice's email but not their
    // key usage, Bob has a URI and no key usage, and the root has neither email nor URI. The odd
    // quoting in O'Brien closes a shell quote, adds an escaped one and opens it again, so the name
    // itself holds a single apostrophe.
    const std::vector<CertSpec> specs = {
        {"root", "/C=NZ/O=Quilvane Test/CN=Query Root", "",
         "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign"},
        {"obrien", "/C=IE/O=X/CN=O'\\''Brien", "root",
         "subjectAltName=email:obrien@example.com\nkeyUsage=digitalSignature"},
        {"alice", "/C=NZ/O=Quilvane Test/CN=Alice", "root",
         "subjectAltName=email:alice@example.com\nkeyUsage=digitalSignature"},
        {"alicenc", "/C=NZ/O=Quilvane Test/CN=Alice Encryption", "root",
         "subjectAltName=email:alice@example.com\nkeyUsage=keyEncipherment"},
        {"bob", "/C=NZ/O=Other/CN=Bob", "root", "subjectAltName=URI:http://bob.example.org/"},
    };
    certs = makeCertSet(specs);
  }
  static void TearDownTestSuite() {
    // Teardown undoes the setup in reverse, releasing the certificates before the base class ends
    // its part.
    delete certs;
    certs = nullptr;
    DbmsTest::TearDownTestSuite();
  }
  static Bytes der(const std::string& name) { return readFile(certs->file(name + ".der")); }
  void SetUp() override {
    ASSERT_NE(certs, nullptr);
    DbmsTest::SetUp();
    // A skip inside the base SetUp() only returns from that function, so it has to be checked for
    // here or the setup would carry on.
    if (IsSkipped()) return;
    ASSERT_EQ(create(&keyset), 0) << errorText(keyset);
    for (const char* name : {"root", "obrien", "alice", "alicenc", "bob"}) {
      const int handle = importCert(der(name));
      ASSERT_GT(handle, 0) << name;
      ASSERT_EQ(quilAddPublicKey(keyset, handle), 0) << name << ": " << errorText(keyset);
      (void)quilDestroyCert(handle);
    }
  }
  void TearDown() override {
    // The handle is still -1 when setup was skipped or the open failed, and then there is nothing
    // to close.
    if (keyset > 0) (void)quilKeysetClose(keyset);
  }
  int query(const std::string& text) const {
    return quilSetAttributeString(keyset, QUIL_ATTR_KEYSET_QUERY, text.data(),
                                  static_cast<int>(text.size()));
  }
  // The common names of every row the running query gives.
  std::vector<std::string> walk() const {
    // Steps through the query by fetching with no ID until QUIL_ERROR_COMPLETE. Any other failure
    // is added as an "error" entry, so it breaks the caller's comparison instead of passing for a
    // short result. At most twenty rows are read.
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++) {
      int cert = -1;
      const int status = quilGetPublicKey(keyset, &cert, 0, nullptr);
      if (status == QUIL_ERROR_COMPLETE) break;
      if (status != 0) {
        names.push_back("error " + std::to_string(status));
        break;
      }
      // The subject is made the current name before the common name is read, so that the result is
      // the holder's name and not the issuer's. With length starting at zero, a failed read gives
      // an empty string.
      char name[80] = {};
      int length = 0;
      (void)quilSetAttribute(cert, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_CERT_SUBJECTNAME);
      (void)quilGetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, name, &length);
      names.emplace_back(name, static_cast<size_t>(length));
      (void)quilDestroyCert(cert);
    }
    return names;
  }
  static TempDir* certs;
  int keyset = -1;
};
TempDir* DbmsQueryTest::certs = nullptr;

TEST_F(DbmsQueryTest, QueriesFindTheRowsTheyName) {
  using Names = std::vector<std::string>;
  // Expected names are in sorted order. O'Brien also has an example.com address but is left out of
  // the LIKE row because his O is X. Bob is absent from the IS NULL row because a URI is kept in
  // the same column as an email.
  struct Case {
    const char* query;
    Names names;
  } cases[] = {
      {"$CN='Alice'", {"Alice"}},
      {"$cn='O''Brien'", {"O'Brien"}},
      {"$email LIKE '%@example.com' AND NOT $O='X'", {"Alice", "Alice Encryption"}},
      {"$uri='http://bob.example.org/'", {"Bob"}},
      {"$date > '2030-01-01' AND $C='IE'", {"O'Brien"}},
      {"$date < '2000-01-01'", {}},
      {"$email IS NULL", {"Query Root"}},
      // A literal holding SQL is only ever a value.
      {"$CN='a'' OR ''1''=''1'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(query(c.query), 0) << errorText(keyset);
    Names names = walk();
    // The query asks for no order, so the rows are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    // Exhausted, the query still holds the keyset until it is cancelled.
    int cert = -1;
    EXPECT_EQ(quilGetPublicKey(keyset, &cert, QUIL_KEYID_NAME, "Alice"), QUIL_ERROR_INCOMPLETE);
    // Without the cancel, the keyset would go on refusing other lookups, as the line above has
    // just shown.
    ASSERT_EQ(query("cancel"), 0);
  }
}

TEST_F(DbmsQueryTest, QueriesOutsideTheGrammarAreRefused) {
  const char* refused[] = {
      "$CN='x' UNION SELECT certData FROM pkiUsers",
      "$CN='x' OR 1=1",
      "$CN='x'; DROP TABLE certificates",
      "$CN='x' -- and the rest",
      "$CN='x' /* c */",
      "$unknown='x'",
      "$CN='unterminated",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // The parser's own tests see QUIL_ERROR_BADDATA for such text. Through the public call it
    // becomes an error in the third parameter, the query string.
    EXPECT_EQ(query(text), QUIL_ERROR_PARAM3);
    EXPECT_NE(errorText(keyset).find("Invalid query format"), std::string::npos) << errorText(keyset);
  }
  EXPECT_NE(query("$C=''"), 0);  // five characters
  // Cancelling with no query open, in any case.
  EXPECT_EQ(query("CANCEL"), QUIL_ERROR_NOTINITED);
  // The table still exists with all five rows, so none of the refused text reached the database as
  // a statement.
  EXPECT_EQ(sqlite(database(), "SELECT count(*) FROM certificates"), "5\n");
}

TEST_F(DbmsQueryTest, UsageFlagPicksTheMatchingCertificate) {
  // Both of Alice's certificates share the email; the encryption one is asked for.
  const std::string email = "alice@example.com";
  for (const int usage : {KEYMGMT_FLAG_ENCRUSAGE, KEYMGMT_FLAG_SIGNUSAGE}) {
    // The usage flag goes in through the internal key message, since quilGetPublicKey() has no
    // argument for it. The object handle starts at -1 and is filled in by a successful lookup.
    KeyMgmtInfo info{-1, QUIL_KEYID_URI, email.data(), static_cast<int32_t>(email.size()),
                     nullptr, 0, usage};
    ASSERT_EQ(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &info,
                              KEYMGMT_ITEM_PUBLICKEY),
              0)
        << errorText(keyset);
    EXPECT_EQ(internalCommonName(info.objectHandle),
              usage == KEYMGMT_FLAG_ENCRUSAGE ? "Alice Encryption" : "Alice");
    destroyInternal(info.objectHandle);
  }
  // The lookup's own query is closed again: the keyset isn't busy.
  int cert = -1;
  EXPECT_EQ(quilGetPublicKey(keyset, &cert, QUIL_KEYID_NAME, "Bob"), 0);
  (void)quilDestroyCert(cert);
  // A certificate without keyUsage suits any use.
  const std::string bobURI = "http://bob.example.org/";
  KeyMgmtInfo info{-1, QUIL_KEYID_URI, bobURI.data(), static_cast<int32_t>(bobURI.size()), nullptr,
                   0, KEYMGMT_FLAG_ENCRUSAGE};
  EXPECT_EQ(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &info, KEYMGMT_ITEM_PUBLICKEY), 0);
  destroyInternal(info.objectHandle);
}

TEST_F(DbmsQueryTest, PlantedRowsGiveAStatus) {
  // This is the full 20-byte hash, taken before any row is changed. The ID therefore stays Alice's
  // whatever the row later holds.
  const Bytes aliceID = fromHex(pythonID(certs->file("alice.der"), "cert", true));
  ASSERT_EQ(aliceID.size(), 20u);
  const std::string where = " WHERE CN='Alice'";
  struct Case {
    const char* what;
    std::string update;
    // Zero here doesn't mean success. It marks rows whose exact error isn't fixed, for which any
    // negative status will do.
    int status;
  } cases[] = {
      {"oversized", "UPDATE certificates SET certData=randomblob(6000)" + where, QUIL_ERROR_BADDATA},
      {"empty", "UPDATE certificates SET certData=x''" + where, QUIL_ERROR_BADDATA},
      {"short", "UPDATE certificates SET certData=x'3003020100'" + where, QUIL_ERROR_BADDATA},
      {"partial", "UPDATE certificates SET certData=x'FF' || substr(certData,2)" + where,
       QUIL_ERROR_NOTFOUND},
      {"text", "UPDATE certificates SET certData='not base64 at all!'" + where, 0},
      {"garbage", "UPDATE certificates SET certData=randomblob(900)" + where, 0},
      {"another", "UPDATE certificates SET certData=(SELECT certData FROM certificates WHERE "
                  "CN='Bob')" + where,
       QUIL_ERROR_INVALID},
  };
  // The true contents are saved as hex so that each case can start from an undamaged row.
  const std::string original =
      sqlite(database(), "SELECT hex(certData) FROM certificates" + where);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty reply from sqlite3 means the update ran without an error message; otherwise the
    // case would be testing an unchanged row.
    ASSERT_EQ(sqlite(database(), c.update), "");
    int cert = -1;
    const int status = getByID(keyset, QUIL_IKEYID_CERTID, aliceID, &cert);
    if (c.status != 0) {
      EXPECT_EQ(status, c.status) << errorText(keyset);
    } else {
      EXPECT_LT(status, 0);
    }
    // The handle must stay untouched on failure, even in the "another" case, where the row holds a
    // complete certificate that simply isn't the one asked for.
    EXPECT_EQ(cert, -1);
    // The saved output ends in a newline, which has to be cut off before the hex goes back between
    // the quotes.
    ASSERT_EQ(sqlite(database(), "UPDATE certificates SET certData=x'" +
                                     original.substr(0, original.size() - 1) + "'" + where),
              "");
  }
  int cert = -1;
  // With the row restored, the same lookup works again on the same open keyset, so the earlier
  // failures came from the row contents and left no lasting damage.
  EXPECT_EQ(getByID(keyset, QUIL_IKEYID_CERTID, aliceID, &cert), 0);
  destroyInternal(cert);
  // IDs with the partial-row markers never match.
  EXPECT_EQ(quilGetPublicKey(keyset, &cert, QUIL_KEYID_NAME, "--Alice"), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(quilGetPublicKey(keyset, &cert, QUIL_KEYID_NAME, "##Alice"), QUIL_ERROR_NOTFOUND);
  // A missing column.
  ASSERT_EQ(sqlite(database(), "DROP INDEX emailIdx; ALTER TABLE certificates DROP COLUMN email"), "");
  // SQLite won't drop a column that an index uses, which is why the index went first. The keyset
  // is still open, and its lookup by email must now fail without producing an object.
  EXPECT_LT(quilGetPublicKey(keyset, &cert, QUIL_KEYID_URI, "alice@example.com"), 0);
  EXPECT_EQ(cert, -1);
}

TEST_F(DbmsQueryTest, LargeCrlIsStoredWhole) {
  KS_REQUIRE_PEER("/usr/bin/python3 -c 'import asn1crypto'", "python3-asn1crypto");
  // The certificate reader takes CRLs of some hundreds of entries today; 600 is well past
  // what one statement's worth of rows would hide.
  constexpr int kEntries = 600;
  {
    // The inner block closes this file, and so flushes it, before openssl reads it.
    std::ofstream index(certs->file("index.txt"));
    for (int i = 0; i < kEntries; i++) {
      char line[128];
      // This is the tab-separated database format of openssl ca: R for revoked, expiry, revocation
      // time, serial, file and subject. Serials run from 0x1000 to 0x1257, that is 0x1000 + 599.
      std::snprintf(line, sizeof(line), "R\t301231000000Z\t251201000000Z\t%04X\tunknown\t/CN=r%d\n",
                    0x1000 + i, i);
      index << line;
    }
    std::ofstream(certs->file("ca.cnf"))
        << "[ca]\ndefault_ca=qv\n[qv]\ndatabase=" << certs->file("index.txt")
        << "\ndefault_md=sha256\ndefault_crl_days=30\ncrlnumber=" << certs->file("crlnumber")
        << "\n";
    std::ofstream(certs->file("crlnumber")) << "01\n";
  }
  ASSERT_TRUE(run("openssl ca -gencrl -config " + certs->file("ca.cnf") + " -keyfile " +
                  certs->file("root.key") + " -cert " + certs->file("root.pem") + " -out " +
                  certs->file("crl.pem") + " && openssl crl -in " + certs->file("crl.pem") +
                  " -outform DER -out " + certs->file("crl.der")));
  const Bytes crlDer = readFile(certs->file("crl.der"));
  int crl = -1;
  ASSERT_EQ(quilImportCert(crlDer.data(), static_cast<int>(crlDer.size()), QUIL_UNUSED, &crl), 0);
  ASSERT_EQ(quilAddPublicKey(keyset, crl), 0) << errorText(keyset);
  // Adding the same CRL again finds each entry already stored, and is reported as a duplicate with
  // its own message.
  EXPECT_EQ(quilAddPublicKey(keyset, crl), QUIL_ERROR_DUPLICATE);
  EXPECT_NE(errorText(keyset).find("No new CRL entries"), std::string::npos);
  (void)quilDestroyCert(crl);
  // One row per revoked certificate, each with its own issuerID, gives "600|600".
  EXPECT_EQ(sqlite(database(), "SELECT count(*), count(DISTINCT issuerID) FROM CRLs"),
            std::to_string(kEntries) + "|" + std::to_string(kEntries) + "\n");
  // The entry for serial 0x1234 is there by its issuerAndSerialNumber, from Python's hashlib.
  const std::string script =
      "import hashlib,sys\nfrom asn1crypto import x509,cms\n"
      "c=x509.Certificate.load(open(sys.argv[1],'rb').read())\n"
      "print(hashlib.sha1(cms.IssuerAndSerialNumber({'issuer':c.subject,'serial_number':int(sys.argv[2],16)}).dump()).hexdigest())\n";
  std::ofstream(certs->file("ias.py")) << script;
  // Serial 0x1234 is entry 564, well inside the list. 0x0FFF is one below the first serial and
  // must not be found.
  for (const char* serial : {"1234", "0FFF"}) {
    const Bytes issuerID = fromHex(runCommand("/usr/bin/python3 " + certs->file("ias.py") + " " +
                                              certs->file("root.der") + " " + serial));
    ASSERT_EQ(issuerID.size(), 20u);
    int found = -1;
    // This only asks whether the entry exists, so no object is expected and none is released
    // afterwards.
    EXPECT_EQ(getByID(keyset, QUIL_IKEYID_ISSUERID, issuerID, &found, KEYMGMT_FLAG_CHECKONLY,
                      KEYMGMT_ITEM_REVOCATIONINFO),
              std::string(serial) == "1234" ? 0 : QUIL_ERROR_NOTFOUND)
        << serial;
  }
}

}  // namespace
}  // namespace qv::dbtest
