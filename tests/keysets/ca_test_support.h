// Helpers of the CA store tests: a store on a SQLite or PostgreSQL data source, an RSA CA key
// made by the library with its certificate attached, requests made by openssl and by the
// library, PKI users, and the store's rows read back with sqlite3 or psql.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keysets/ca.h"
#include "tests/keysets/dbms_test_support.h"

namespace qv::catest {

using dbtest::Bytes;
using dbtest::OdbcHome;
using dbtest::PgCluster;
using dbtest::TempDir;
using dbtest::readFile;
using dbtest::run;
using dbtest::runCommand;

enum class Backend { Sqlite, Postgres };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

inline std::string errorText(int object) { return dbtest::errorText(object); }
inline int locus(int object) {
  int value = 0;
  (void)quilGetAttribute(object, QUIL_ATTR_GEN_ERRORLOCUS, &value);
  return value;
}

// Through the internal message, so that objects the store hands back internally export too.
inline Bytes exportObject(int object, int format = QUIL_CERTFORMAT_CERTIFICATE) {
  Bytes out(1 << 20);  // room for a CRL of thousands of entries
  MessageData msgData{out.data(), static_cast<int32_t>(out.size())};
  const int status =
      krnlSendMessage(object, internalMessage(MSG_CERT_EXPORT), &msgData, format);
  if (status != 0) {
    ADD_FAILURE() << "export " << status << " " << errorText(object) << " locus " << locus(object);
    return {};
  }
  out.resize(static_cast<size_t>(msgData.length));
  return out;
}

inline void writeBytes(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// An RSA key of the library with a certificate attached as a keyset read attaches it.
struct KeyWithCert {
  int key = -1;
  int cert = -1;
};

inline int newRsaKey(const char* label) {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) != 0) return -1;
  (void)quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, label, static_cast<int>(std::strlen(label)));
  (void)quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 256);
  if (quilGenerateKey(key) != 0) return -1;
  return key;
}

inline void attachCert(int key, const Bytes& der) {
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                            &info, OBJTYPE_CERTIFICATE),
            0);
  int32_t handle = info.objectHandle;
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_SET_DEPENDENT), &handle, SETDEP_OPTION_INCREF),
            0);
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

inline void setText(int object, int attribute, const std::string& text) {
  EXPECT_EQ(quilSetAttributeString(object, attribute, text.data(), static_cast<int>(text.size())), 0)
      << attribute;
}

// A self-signed CA certificate for the key; keyUsage 0x60 (keyCertSign, cRLSign) unless told
// otherwise.
inline int makeCaCert(int key, const std::string& cn, int keyUsage = 0x60) {
  int cert = -1;
  EXPECT_EQ(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), 0);
  EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, key), 0);
  setText(cert, QUIL_ATTR_DN_COUNTRYNAME, "NZ");
  setText(cert, QUIL_ATTR_DN_ORGANIZATIONNAME, "Quilvane Test");
  setText(cert, QUIL_ATTR_DN_COMMONNAME, cn);
  EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SELFSIGNED, 1), 0);
  EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1), 0);
  EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_EXT_KEYUSAGE, keyUsage), 0);
  EXPECT_EQ(quilSignCert(cert, key), 0);
  return cert;
}

// The same with the certificate attached to the key as a keyset read attaches it.
inline KeyWithCert makeCa(const std::string& cn, int keyUsage = 0x60) {
  KeyWithCert ca;
  ca.key = newRsaKey(cn.c_str());
  if (ca.key < 0) return ca;
  ca.cert = makeCaCert(ca.key, cn, keyUsage);
  attachCert(ca.key, exportObject(ca.cert));
  return ca;
}

// A PKCS #10 request made by openssl, imported.
// With keyFile, the request is for that key (its file is made when it doesn't exist yet).
inline int opensslRequest(const TempDir& dir, const std::string& cn, Bytes* der = nullptr,
                          const std::string& extra = "", const std::string& keyFile = "") {
  static int counter = 0;
  const std::string stem = dir.file("req" + std::to_string(counter++));
  const std::string key = keyFile.empty() ? stem + ".key" : keyFile;
  if (!std::filesystem::exists(key) &&
      !run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key)) {
    return -1;
  }
  if (!run("openssl req -new -key " + key + " -subj '/C=NZ/O=Quilvane Test/CN=" + cn + "' " +
           extra + " -outform DER -out " + stem + ".der")) {
    return -1;
  }
  const Bytes data = readFile(stem + ".der");
  if (der != nullptr) *der = data;
  int request = -1;
  if (quilImportCert(data.data(), static_cast<int>(data.size()), QUIL_UNUSED, &request) != 0) {
    return -1;
  }
  return request;
}

// A CRMF request for a key of the library, signed with it and read back as a server reads it
// off the wire.
inline int crmfRequest(int key, const std::string& cn, int keyUsage = 0) {
  int request = -1;
  EXPECT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_CRMF_REQUEST), 0);
  EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, key), 0);
  setText(request, QUIL_ATTR_DN_COUNTRYNAME, "NZ");
  setText(request, QUIL_ATTR_DN_COMMONNAME, cn);
  if (keyUsage != 0) {
    EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_EXT_KEYUSAGE, keyUsage), 0);
  }
  EXPECT_EQ(quilSignCert(request, key), 0);
  const Bytes der = exportObject(request);
  (void)quilDestroyCert(request);
  int imported = -1;
  EXPECT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &imported), 0);
  return imported;
}

// A PKI user; the store completes it when it takes it.
inline int pkiUser(const std::string& cn) {
  int user = -1;
  EXPECT_EQ(quilCreateCert(&user, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER), 0);
  setText(user, QUIL_ATTR_DN_COUNTRYNAME, "NZ");
  setText(user, QUIL_ATTR_DN_ORGANIZATIONNAME, "Quilvane Test");
  setText(user, QUIL_ATTR_DN_COMMONNAME, cn);
  return user;
}

// A revocation request for a certificate, through the public calls.
inline int revocationRequest(int cert) {
  int request = -1;
  EXPECT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_REVOCATION_REQUEST), 0);
  EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, cert), 0);
  return request;
}

inline std::string pem(const TempDir& dir, const std::string& name, int object) {
  const std::string path = dir.file(name + ".der");
  writeBytes(path, exportObject(object));
  return path;
}

// The 22-character ID of an object as the store's ID columns hold it.
inline std::string storeID(int object, int attribute = QUIL_ATTR_CERT_FINGERPRINT_SHA1) {
  char id[ENCODED_DBXKEYID_SIZE + 1] = {};
  if (caObjectID(object, attribute, id) != 0) return "";
  return id;
}

// The library with a private ODBC configuration, a CA, and a fresh store for each test.
class CaStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() {
    OdbcHome::get().setUp();
    ASSERT_EQ(quilInit(), 0);
    dir = new TempDir;
    ca = makeCa("Store CA");
    ASSERT_GE(ca.key, 0);
    writeBytes(dir->file("ca.der"), exportObject(ca.cert));
    ASSERT_TRUE(run("openssl x509 -inform DER -in " + dir->file("ca.der") + " -out " +
                    dir->file("ca.pem")));
  }
  static void TearDownTestSuite() {
    if (pgStarted) PgCluster::get().stop();
    pgStarted = false;
    (void)quilDestroyCert(ca.cert);
    (void)quilDestroyContext(ca.key);
    delete dir;
    dir = nullptr;
    (void)quilEnd();
  }
  void SetUp() override {
    if (GetParam() == Backend::Sqlite) {
      if (!dbtest::haveSqliteDriver()) {
        if (dbtest::isCI()) FAIL() << "libsqliteodbc is missing";
        GTEST_SKIP() << "libsqliteodbc is missing";
      }
      source = OdbcHome::get().take();
      std::filesystem::remove(OdbcHome::get().database(source));
      dsn = OdbcHome::name(source);
    } else {
      if (!dbtest::havePostgres()) {
        if (dbtest::isCI()) FAIL() << "PostgreSQL or odbc-postgresql is missing";
        GTEST_SKIP() << "PostgreSQL or odbc-postgresql is missing";
      }
      if (!pgStarted) {
        ASSERT_TRUE(PgCluster::get().start());
        pgStarted = true;
      }
      source = PgCluster::get().take();
      ASSERT_GE(source, 0);
      dsn = "pg" + std::to_string(source);
    }
    ASSERT_EQ(quilKeysetOpen(&store, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, dsn.c_str(),
                             QUIL_KEYOPT_CREATE),
              0);
  }
  void TearDown() override {
    if (store >= 0) (void)quilKeysetClose(store);
    for (int object : objects) (void)quilDestroyCert(object);
  }
  int keep(int object) {
    if (object > 0) objects.push_back(object);
    return object;
  }
  // The rows of a statement, lines of "|"-separated columns.
  std::string sql(const std::string& statement) const {
    if (GetParam() == Backend::Sqlite) {
      return dbtest::sqlite(OdbcHome::get().database(source), statement);
    }
    return PgCluster::psql(source, statement);
  }
  // The first row's certData of "FROM ... WHERE ..." as bytes.
  Bytes firstData(const std::string& fromWhere) const {
    const std::string hex =
        sql(std::string(GetParam() == Backend::Sqlite ? "SELECT hex(certData) "
                                                      : "SELECT encode(certData, 'hex') ") +
            fromWhere);
    return dbtest::fromHex(hex.substr(0, hex.find('\n')));
  }
  int count(const std::string& table, const std::string& where = "") const {
    const std::string out =
        sql("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    return std::atoi(out.c_str());
  }
  int addUser(const std::string& cn) {
    const int user = keep(pkiUser(cn));
    EXPECT_EQ(quilCAAddItem(store, user), 0) << errorText(store);
    return user;
  }
  // A request added to the store, the openssl kind unless a key is given for CRMF.
  int addRequest(const std::string& cn) {
    const int request = keep(opensslRequest(*dir, cn));
    EXPECT_GT(request, 0);
    EXPECT_EQ(quilCAAddItem(store, request), 0) << errorText(store);
    return request;
  }
  // Stores an item through the internal message, with the flags only servers give.
  int addWithFlags(int object, int itemType, int flags) {
    KeyMgmtInfo info{object, 0, nullptr, 0, nullptr, 0, flags};
    return krnlSendMessage(store, internalMessage(MSG_KEY_SET_KEY), &info, itemType);
  }
  int issue(int request, int action = QUIL_CERTACTION_ISSUE_CERT) {
    int cert = -1;
    const int status = quilCACertManagement(&cert, action, store, ca.key, request);
    EXPECT_EQ(status, 0) << errorText(store);
    return status == 0 ? keep(cert) : status;
  }
  // The internal message, for the actions only the protocol servers may ask for.
  int manage(int action, int caKey, int request, int* result = nullptr) {
    CertMgmtInfo info{result != nullptr ? -1 : QUIL_UNUSED, caKey, request};
    const int status = krnlSendMessage(store, internalMessage(MSG_KEY_CERT_MGMT), &info, action);
    if (result != nullptr) *result = info.certHandle;
    return status;
  }
  bool opensslVerify(int cert) const {
    const std::string path = dir->file("verify.der");
    writeBytes(path, exportObject(cert));
    return run("openssl x509 -inform DER -in " + path + " -out " + path + ".pem") &&
           run("openssl verify -CAfile " + dir->file("ca.pem") + " " + path + ".pem");
  }

  static inline TempDir* dir = nullptr;
  static inline KeyWithCert ca{};
  static inline bool pgStarted = false;
  int source = -1;
  std::string dsn;
  int store = -1;
  std::vector<int> objects;
};

}  // namespace qv::catest
