// Database keysets on SQLite through unixODBC: creation and the schema as sqlite3 sees it,
// adding and fetching certificates by every ID, chains, deletion and the stored columns.
#include "tests/keysets/dbms_test_support.h"

namespace qv::dbtest {
namespace {

// Creates SQLite keysets through the library and examines them with sqlite3, Python and openssl,
// so that stored IDs, columns and indexes are judged by programs other than the one that wrote
// them. The suite builds one set of certificates, a chain of three plus some that lack certain
// fields, and the tests share it. Each test creates its own keyset, fills it by certificate name
// through addAll where it needs content, and then fetches, deletes or queries the tables directly.
class DbmsKeysetTest : public DbmsTest {
 protected:
  static void SetUpTestSuite() {
    DbmsTest::SetUpTestSuite();
    // The third field names the issuing entry and is empty for the root, which gives the chain
    // leaf, inter, root. The other entries each lack something: noski has no subjectKeyIdentifier,
    // dnsonly has nothing but a common name in its subject, and bare has no common name at all.
    // Alternative names are in mixed case so that lower-casing shows.
    const std::vector<CertSpec> specs = {
        {"root", "/C=NZ/O=Quilvane Test/CN=Test Root", "",
         "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier=hash"},
        {"inter", "/C=NZ/O=Quilvane Test/CN=Test Intermediate", "root",
         "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid"},
        {"leaf", "/C=NZ/ST=Otago/L=Dunedin/O=Quilvane Test/OU=Keys/CN=Leaf One", "inter",
         "keyUsage=digitalSignature\nsubjectAltName=email:Leaf.One@Example.COM\n"
         "subjectKeyIdentifier=hash"},
        {"noski", "/C=NZ/O=Quilvane Test/CN=No Key Identifier", "root",
         "keyUsage=keyEncipherment\nsubjectAltName=URI:HTTP://Example.COM/NoSKI\n"
         "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none"},
        {"dnsonly", "/CN=dns.example.com", "root",
         "subjectAltName=DNS:Dns.Example.com\nsubjectKeyIdentifier=hash"},
        {"bare", "/O=Only Organisation", "root", "subjectKeyIdentifier=hash"},
    };
    certs = makeCertSet(specs);
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
    DbmsTest::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NE(certs, nullptr);
    DbmsTest::SetUp();
  }
  static Bytes der(const std::string& name) { return readFile(certs->file(name + ".der")); }
  // Returns a new handle, which the caller must destroy.
  static int cert(const std::string& name) { return importCert(der(name)); }
  // A failed import ends this helper but not the calling test, because ASSERT returns only from
  // the function it stands in. A failed add is recorded and the remaining names are still tried.
  void addAll(int keyset, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const int handle = cert(name);
      ASSERT_GT(handle, 0) << name << " size " << der(name).size();
      EXPECT_EQ(quilAddPublicKey(keyset, handle), 0) << name << ": " << errorText(keyset);
      (void)quilDestroyCert(handle);
    }
  }
  static TempDir* certs;
};
TempDir* DbmsKeysetTest::certs = nullptr;

TEST_F(DbmsKeysetTest, CreateMakesTablesAndIndexes) {
  int keyset = -1;
  ASSERT_EQ(create(&keyset), 0) << errorText(keyset);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  // The schema is read after the keyset is closed, so it shows what was really committed to the
  // database.
  const std::string schema = sqlite(database(), ".schema");
  EXPECT_NE(schema.find("CREATE TABLE certificates"), std::string::npos) << schema;
  EXPECT_NE(schema.find("CREATE TABLE CRLs"), std::string::npos) << schema;
  EXPECT_EQ(schema.find("pkiUsers"), std::string::npos) << schema;
  // The type words are the data source's own.
  EXPECT_EQ(schema.find(" BLOB NOT NULL"), std::string::npos) << schema;
  const std::string indexes =
      sqlite(database(), "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name");
  // The whole list is compared, so an extra index fails too, including those SQLite makes by
  // itself for UNIQUE or PRIMARY KEY constraints in a table.
  EXPECT_EQ(indexes, "certIDIdx\ncrlIssuerIDIdx\nemailIdx\nissuerIDIdx\nkeyIDIdx\nnameIDIdx\n");
  // Creating again over existing tables fails and leaves the first ones alone.
  EXPECT_LT(create(&keyset), 0);
  // A failed creation removes the tables it made, so this makes sure that the cleanup doesn't take
  // tables that were there before.
  EXPECT_NE(sqlite(database(), ".tables").find("certificates"), std::string::npos);
}

TEST_F(DbmsKeysetTest, StoreCreateWritesLogRows) {
  int keyset = -1;
  ASSERT_EQ(create(&keyset, QUIL_KEYSET_ODBC_STORE), 0) << errorText(keyset);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  const std::string indexes =
      sqlite(database(), "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE '%Idx'");
  EXPECT_EQ(indexes, "10\n");
  // Creation, open and close, each with its own certID; the nonces start with "----".
  const std::string log =
      sqlite(database(), "SELECT action, certID, length(certID) FROM certLog ORDER BY rowid");
  const std::vector<std::string> expectedPrefixes = {"1|----------------------|22",
                                                     "2|----", "3|----"};
  size_t pos = 0;
  // Each round compares the start of one row and then moves pos past its newline; after the third
  // row pos must be at the end, so a fourth row fails. If a newline is missing, npos + 1 wraps to
  // 0 and the checks that follow fail.
  for (const std::string& prefix : expectedPrefixes) {
    ASSERT_EQ(log.compare(pos, prefix.size(), prefix), 0) << log;
    pos = log.find('\n', pos) + 1;
  }
  EXPECT_EQ(pos, log.size()) << log;
  // Open for writing and close again: two more rows; read-only: none.
  ASSERT_EQ(open(&keyset, 0, QUIL_KEYSET_ODBC_STORE), 0) << errorText(keyset);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  ASSERT_EQ(open(&keyset, QUIL_KEYOPT_READONLY, QUIL_KEYSET_ODBC_STORE), 0);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_EQ(sqlite(database(), "SELECT group_concat(action) FROM certLog"), "1,2,3,2,3\n");

  // The store as a plain database: read-only only.
  EXPECT_EQ(open(&keyset, 0, QUIL_KEYSET_ODBC), QUIL_ERROR_PERMISSION);
  ASSERT_EQ(open(&keyset, QUIL_KEYOPT_READONLY, QUIL_KEYSET_ODBC), 0);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
}

TEST_F(DbmsKeysetTest, PlainDatabaseIsNoStore) {
  int keyset = -1;
  ASSERT_EQ(create(&keyset), 0);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  // The status names the third argument of quilKeysetOpen, the keyset type, as the one that
  // doesn't fit this database.
  EXPECT_EQ(open(&keyset, 0, QUIL_KEYSET_ODBC_STORE), QUIL_ERROR_PARAM3);
  // Opening with the right type afterwards shows that the refused open left nothing behind that
  // blocks the keyset.
  ASSERT_EQ(open(&keyset), 0) << errorText(keyset);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
}

TEST_F(DbmsKeysetTest, ColumnsHoldIdsRecomputedByPython) {
  KS_REQUIRE_PEER("/usr/bin/python3 -c 'import asn1crypto'", "python3-asn1crypto");
  int keyset = -1;
  ASSERT_EQ(create(&keyset), 0);
  const std::vector<std::string> names = {"root", "inter", "leaf", "noski", "dnsonly", "bare"};
  addAll(keyset, names);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  for (const std::string& name : names) {
    const std::string file = certs->file(name + ".der");
    const std::string expected = pythonID(file, "cert") + "|" + pythonID(file, "name") + "|" +
                                 pythonID(file, "issuer") + "|" + pythonID(file, "key") + "\n";
    // Four IDs of 22 characters, each followed by a bar or the final newline, make 92. A pythonID
    // call that failed and returned nothing is caught here and not mistaken for a mismatch in the
    // database.
    ASSERT_EQ(expected.size(), 4 * 23u) << name;
    EXPECT_EQ(sqlite(database(), "SELECT certID, nameID, issuerID, keyID FROM certificates "
                                 "WHERE certID='" + pythonID(file, "cert") + "'"),
              expected)
        << name;
  }
  // Name and email columns: NULL for what is absent, email in lower case, first SAN kind found.
  struct Row {
    const char* name;
    // The expected text is sqlite3's output with bars between columns, where NULL prints as
    // nothing. For bare, the organisation appears twice because it also fills the CN column when
    // the subject has no common name. For dnsonly and noski, the email column holds the DNS name
    // and the URI in lower case.
    const char* columns;
  } rows[] = {
      {"leaf", "NZ|Otago|Dunedin|Quilvane Test|Keys|Leaf One|leaf.one@example.com"},
      {"noski", "NZ|||Quilvane Test||No Key Identifier|http://example.com/noski"},
      {"dnsonly", "|||||dns.example.com|dns.example.com"},
      {"bare", "|||Only Organisation||Only Organisation|"},
  };
  for (const Row& row : rows) {
    const std::string file = certs->file(std::string(row.name) + ".der");
    EXPECT_EQ(sqlite(database(), "SELECT C,SP,L,O,OU,CN,email FROM certificates WHERE certID='" +
                                     pythonID(file, "cert") + "'"),
              std::string(row.columns) + "\n")
        << row.name;
  }
  // The printed rows above can't tell NULL from an empty string, so the absent columns are tested
  // with IS NULL here.
  EXPECT_EQ(sqlite(database(), "SELECT count(*) FROM certificates WHERE email IS NULL AND "
                               "C IS NULL AND CN='Only Organisation'"),
            "1\n");
  // The stored certificate is the DER itself.
  EXPECT_EQ(sqlite(database(), "SELECT lower(hex(certData)) FROM certificates WHERE CN='Leaf One'"),
            certtest::toHex(der("leaf").data(), der("leaf").size()) + "\n");
}

TEST_F(DbmsKeysetTest, LookupsByEveryIdType) {
  int keyset = -1;
  ASSERT_EQ(create(&keyset), 0);
  addAll(keyset, {"root", "inter", "leaf", "noski"});
  int handle = -1;
  ASSERT_EQ(quilGetPublicKey(keyset, &handle, QUIL_KEYID_NAME, "Leaf One"), 0) << errorText(keyset);
  (void)quilDestroyCert(handle);
  // The address is stored in lower case and asked for partly in upper case, so the lookup has to
  // fold case as well.
  ASSERT_EQ(quilGetPublicKey(keyset, &handle, QUIL_KEYID_URI, "LEAF.ONE@example.com"), 0)
      << errorText(keyset);
  (void)quilDestroyCert(handle);
  EXPECT_EQ(quilGetPublicKey(keyset, &handle, QUIL_KEYID_NAME, "Nobody"), QUIL_ERROR_NOTFOUND);
  // The variable still held the handle of an earlier lookup, so this shows that a failed one
  // resets it to -1.
  EXPECT_EQ(handle, -1);

  // Internal IDs, from Python's hashlib: the fingerprint, the hashes of the subject and of
  // issuerAndSerialNumber, and the key ID of a certificate without subjectKeyIdentifier.
  const int leaf = cert("leaf");
  ASSERT_GT(leaf, 0);
  const std::string leafFile = certs->file("leaf.der");
  const std::string noskiFile = certs->file("noski.der");
  // The last argument asks pythonID for hex; the column test above uses the 22-character text form
  // of the same IDs. Twenty bytes is the length of a SHA-1 hash.
  const Bytes fingerprint = fromHex(pythonID(leafFile, "cert", true));
  ASSERT_EQ(fingerprint.size(), 20u);
  // Without a subjectKeyIdentifier the key ID is the SHA-1 of the whole DER public key structure,
  // which openssl extracts and hashes here. The cut keeps the 40 hex digits, 20 bytes, and drops
  // the name that follows them.
  const Bytes spkiHash = fromHex(runCommand("openssl x509 -inform DER -in " + noskiFile +
                                            " -pubkey -noout | openssl pkey -pubin -outform DER"
                                            " | openssl dgst -sha1 -r | cut -c1-40"));
  struct Case {
    int keyIDtype;
    Bytes id;
    const char* commonName;
  } cases[] = {
      {QUIL_IKEYID_CERTID, fingerprint, "Leaf One"},
      {QUIL_IKEYID_ISSUERID, fromHex(pythonID(leafFile, "issuer", true)), "Leaf One"},
      {QUIL_IKEYID_KEYID, spkiHash, "No Key Identifier"},
  };
  for (const Case& c : cases) {
    int found = -1;
    // Guards against a tool that failed: a short or empty ID would otherwise turn up as a failed
    // lookup.
    ASSERT_EQ(c.id.size(), 20u);
    EXPECT_EQ(getByID(keyset, c.keyIDtype, c.id, &found), 0) << c.keyIDtype << ": " << errorText(keyset);
    if (found <= 0) continue;
    EXPECT_EQ(internalCommonName(found), c.commonName) << c.keyIDtype;
    // The lookup by internal ID gives an internal handle, so it is released with destroyInternal
    // and not with quilDestroyCert.
    destroyInternal(found);
  }
  // Presence checks by certID, without an object.
  int found = -1;
  EXPECT_EQ(getByID(keyset, QUIL_IKEYID_CERTID, fingerprint, &found, KEYMGMT_FLAG_CHECKONLY), 0);
  Bytes other = fingerprint;
  // One flipped bit gives an ID of the right length that belongs to none of the stored
  // certificates.
  other[0] ^= 1;
  EXPECT_EQ(getByID(keyset, QUIL_IKEYID_CERTID, other, &found, KEYMGMT_FLAG_CHECKONLY),
            QUIL_ERROR_NOTFOUND);
  // Revocation entries by certID belong to stores only.
  EXPECT_EQ(getByID(keyset, QUIL_IKEYID_CERTID, fingerprint, &found, KEYMGMT_FLAG_CHECKONLY,
                    KEYMGMT_ITEM_REVOCATIONINFO),
            QUIL_ERROR_NOTFOUND);
  EXPECT_NE(errorText(keyset).find("only valid for certificate stores"), std::string::npos);
  (void)quilDestroyCert(leaf);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
}

TEST_F(DbmsKeysetTest, ChainComesBackFromLeaf) {
  int keyset = -1;
  ASSERT_EQ(create(&keyset), 0);
  addAll(keyset, {"root", "inter", "leaf"});
  int chain = -1;
  ASSERT_EQ(quilGetPublicKey(keyset, &chain, QUIL_KEYID_NAME, "Leaf One"), 0) << errorText(keyset);
  int certType = 0;
  ASSERT_EQ(quilGetAttribute(chain, QUIL_ATTR_CERT_CERTTYPE, &certType), 0);
  // Only the leaf was asked for, so a chain type shows that the issuers were looked up and
  // attached.
  EXPECT_EQ(certType, QUIL_CERTTYPE_CERTCHAIN);
  // Walk the chain: leaf, intermediate, root.
  std::vector<std::string> names;
  ASSERT_EQ(quilSetAttribute(chain, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_FIRST), 0);
  // Five rounds are more than the three certificates need, so an extra one would show up in names,
  // while a cursor that didn't stop couldn't loop for ever. The normal way out is the failed move
  // past the root.
  for (int i = 0; i < 5; i++) {
    char text[128] = {};
    int length = 0;
    // The subject is selected again after each cursor move, so that the common name is read from
    // the certificate now under the cursor and not from its issuer name.
    ASSERT_EQ(quilSetAttribute(chain, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_CERT_SUBJECTNAME), 0);
    ASSERT_EQ(quilGetAttributeString(chain, QUIL_ATTR_DN_COMMONNAME, text, &length), 0);
    names.emplace_back(text, static_cast<size_t>(length));
    if (quilSetAttribute(chain, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT) != 0) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Leaf One", "Test Intermediate", "Test Root"}));
  (void)quilDestroyCert(chain);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
}

TEST_F(DbmsKeysetTest, DuplicatesAndDeletion) {
  int keyset = -1;
  ASSERT_EQ(create(&keyset), 0);
  addAll(keyset, {"root", "leaf"});
  const int leaf = cert("leaf");
  EXPECT_EQ(quilAddPublicKey(keyset, leaf), QUIL_ERROR_DUPLICATE);
  EXPECT_NE(errorText(keyset).find("No new certificates were found"), std::string::npos)
      << errorText(keyset);
  (void)quilDestroyCert(leaf);
  EXPECT_EQ(quilDeleteKey(keyset, QUIL_KEYID_NAME, "Leaf One"), 0) << errorText(keyset);
  // The second delete matches no row, and that is reported as NOTFOUND instead of passing as a
  // success.
  EXPECT_EQ(quilDeleteKey(keyset, QUIL_KEYID_NAME, "Leaf One"), QUIL_ERROR_NOTFOUND);
  EXPECT_NE(errorText(keyset).find("Certificate delete operation failed"), std::string::npos);
  // The root remains, so the delete removed the matching certificate and not its issuer.
  EXPECT_EQ(sqlite(database(), "SELECT CN FROM certificates"), "Test Root\n");
  ASSERT_EQ(quilKeysetClose(keyset), 0);
}

}  // namespace
}  // namespace qv::dbtest
