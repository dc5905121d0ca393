// Helpers of the database keyset tests: a private ODBC configuration with SQLite data sources,
// certificates made by openssl, the sqlite3 command line to read tables back, and the internal
// key-management messages for the ID types the application interface doesn't take.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "quilvane.h"
#include "keysets/dbms.h"
#include "tests/certificates/shared_test_support.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv::dbtest {

using Bytes = std::vector<uint8_t>;
using certtest::readFile;
using certtest::runCommand;

inline constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
inline constexpr const char* kPostgresDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so";
inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
inline constexpr int kDataSources = 96;
inline constexpr int kPostgresSources = 32;
inline constexpr int kPgPort = 55432;

using kstest::havePeer;
using kstest::isCI;

inline bool run(const std::string& command) {
  int status = -1;
  (void)runCommand(command + " >/dev/null 2>&1", &status);
  return status == 0;
}

// The ODBC configuration of this test program: one folder under build/test-homes with the
// driver list and data sources qv00..qv95, each on its own SQLite file. unixODBC reads
// ODBCSYSINI and HOME when it connects, so they are set before the library starts.
struct OdbcHome {
  std::string dir;
  int next = 0;

  static OdbcHome& get() {
    static OdbcHome home;
    return home;
  }
  void setUp() {
    if (!dir.empty()) return;
    dir = (std::filesystem::current_path() / "test-homes" /
           ("dbms_" + std::to_string(getpid())))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/home");
    pgFolder = "/tmp/qv_pg_" + std::to_string(getpid());  // made when a cluster starts
    std::ofstream(dir + "/odbcinst.ini") << "[SQLite3]\nDriver=" << kSqliteDriver
                                         << "\n[PostgreSQL]\nDriver=" << kPostgresDriver << "\n";
    std::ofstream ini(dir + "/odbc.ini");
    for (int i = 0; i < kDataSources; i++) {
      ini << "[" << name(i) << "]\nDriver=SQLite3\nDatabase=" << database(i) << "\nTimeout=100000\n\n";
    }
    // PostgreSQL sources on the test's own cluster, reached through its socket folder only.
    for (int i = 0; i < kPostgresSources; i++) {
      ini << "[pg" << i << "]\nDriver=PostgreSQL\nServername=" << pgDir() << "\nPort=" << kPgPort
          << "\nDatabase=certs" << i << "\nUsername=qv\n\n";
    }
    ini.close();
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    // unixODBC keeps allocations until exit: its frames stay named for the leak report.
    (void)dlopen("libodbc.so.2", RTLD_NOW | RTLD_NODELETE);
    (void)dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  }
  static std::string name(int i) {
    char text[8];
    std::snprintf(text, sizeof(text), "qv%02d", i);
    return text;
  }
  std::string database(int i) const { return dir + "/db" + std::to_string(i) + ".db"; }
  // Outside the build tree, whose per-test folders the server's own user may not enter.
  std::string pgDir() const { return pgFolder; }
  std::string pgFolder;
  // A fresh data source for one test: its name, and the file behind it.
  int take() { return next++ % kDataSources; }
};

inline bool haveSqliteDriver() { return std::filesystem::exists(kSqliteDriver); }

// sqlite3's answer to one statement, rows on lines.
inline std::string sqlite(const std::string& database, const std::string& sql) {
  return runCommand("sqlite3 -batch '" + database + "' \"" + sql + "\" 2>&1");
}

// A scratch folder for certificates.
struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/qv_dbms_XXXXXX";
    path = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// One certificate made by openssl: DER, and its key for issuing others.
struct CertSpec {
  std::string name;        // file stem
  std::string subject;     // -subj text
  std::string issuer;      // stem of the issuer, empty for self-signed
  std::string extensions;  // extension lines, one per line
  std::string keyType = "RSA -pkeyopt rsa_keygen_bits:2048";
};

inline bool makeCert(const TempDir& dir, const CertSpec& spec) {
  const std::string key = dir.file(spec.name + ".key");
  const std::string ext = dir.file(spec.name + ".ext");
  std::ofstream(ext) << "[v3]\n" << spec.extensions << "\n";
  if (!run("openssl genpkey -algorithm " + spec.keyType + " -out " + key)) return false;
  static std::atomic<int> serial{1000};
  const std::string serialText = std::to_string(serial++);
  std::string command;
  if (spec.issuer.empty()) {
    command = "openssl req -new -x509 -key " + key + " -subj '" + spec.subject +
              "' -days 3650 -set_serial " + serialText + " -extensions v3 -config " + ext +
              " -out " + dir.file(spec.name + ".pem");
  } else {
    const std::string csr = dir.file(spec.name + ".csr");
    if (!run("openssl req -new -key " + key + " -subj '" + spec.subject + "' -out " + csr)) {
      return false;
    }
    command = "openssl x509 -req -in " + csr + " -CA " + dir.file(spec.issuer + ".pem") +
              " -CAkey " + dir.file(spec.issuer + ".key") + " -set_serial " + serialText +
              " -days 3000 -extensions v3 -extfile " + ext + " -out " +
              dir.file(spec.name + ".pem");
  }
  // A config without a [req] section needs a distinguished_name for req.
  if (spec.issuer.empty()) {
    std::ofstream(ext) << "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" << spec.extensions << "\n";
  }
  return run(command) && run("openssl x509 -in " + dir.file(spec.name + ".pem") +
                             " -outform DER -out " + dir.file(spec.name + ".der"));
}

// A folder of certificates made once for a test suite; null (with the failure reported) when
// openssl couldn't make one of them.
inline TempDir* makeCertSet(const std::vector<CertSpec>& specs) {
  auto* dir = new TempDir;
  for (const CertSpec& spec : specs) {
    if (!makeCert(*dir, spec)) {
      ADD_FAILURE() << "openssl couldn't make " << spec.name;
      delete dir;
      return nullptr;
    }
  }
  return dir;
}

inline int importCert(const Bytes& der) {
  int cert = -1;
  const int status = quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert);
  return status == 0 ? cert : status;
}

// A lookup by an internal ID type (certID, issuerID, nameID, keyID) through the kernel.
inline int getByID(int keyset, int keyIDtype, const Bytes& id, int* cert, int flags = 0,
                   int itemType = KEYMGMT_ITEM_PUBLICKEY) {
  KeyMgmtInfo info{-1, keyIDtype, id.data(), static_cast<int32_t>(id.size()), nullptr, 0, flags};
  const int status = krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &info, itemType);
  *cert = status == 0 ? info.objectHandle : -1;
  return status;
}

// The subject's common name of an object the library made for itself.
inline std::string internalCommonName(int handle) {
  int selection = QUIL_ATTR_CERT_SUBJECTNAME;
  if (krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &selection,
                      QUIL_ATTR_GEN_CURRENT) != 0) {
    return "";
  }
  char name[80] = {};
  MessageData msgData{name, static_cast<int32_t>(sizeof(name))};
  if (krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                      QUIL_ATTR_DN_COMMONNAME) != 0) {
    return "";
  }
  return std::string(name, static_cast<size_t>(msgData.length));
}
inline void destroyInternal(int handle) {
  if (handle > 0) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

inline std::string errorText(int object) {
  char text[600] = {};
  int length = 0;
  if (quilGetAttributeString(object, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length) != 0) return "";
  return std::string(text, static_cast<size_t>(length));
}

// Python's hashlib over a DER file: base64 of the first 16 bytes of SHA-1 of what the
// expression picks, as the ID columns hold it.
inline std::string pythonID(const std::string& derFile, const std::string& what,
                            bool fullHex = false) {
  const std::string script =
      "import sys,hashlib,base64\n"
      "from asn1crypto import x509\n"
      "c=x509.Certificate.load(open(sys.argv[1],'rb').read())\n"
      "t=c['tbs_certificate']\n"
      "def h(b): return hashlib.sha1(b).digest()\n"
      "def idof(b): return base64.b64encode(b[:16]).decode().rstrip('=')\n"
      "w=sys.argv[2]\n"
      "if w=='cert': v=h(c.dump())\n"
      "elif w=='name': v=h(t['subject'].dump())\n"
      "elif w=='issuer':\n"
      "  from asn1crypto import cms\n"
      "  v=h(cms.IssuerAndSerialNumber({'issuer':t['issuer'],'serial_number':t['serial_number'].native}).dump())\n"
      "elif w=='key':\n"
      "  ski=c.key_identifier_value\n"
      "  v=h(ski.native) if ski is not None else h(h(t['subject_public_key_info'].dump()))\n"
      "elif w=='spki': v=h(h(t['subject_public_key_info'].dump()))\n"
      "print(v.hex() if len(sys.argv)>3 else idof(v))\n";
  const std::string scriptFile = derFile + ".py";
  std::ofstream(scriptFile) << script;
  std::string out = runCommand("/usr/bin/python3 " + scriptFile + " " + derFile + " " + what +
                               (fullHex ? " hex" : ""));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A throwaway PostgreSQL cluster for the test program, on a socket in its own folder, and a
// database per test. initdb refuses root, so root runs the server as postgres.
struct PgCluster {
  bool started = false;
  int next = 0;
  static PgCluster& get() {
    static PgCluster cluster;
    return cluster;
  }
  static std::string asServer(const std::string& command) {
    return geteuid() == 0 ? "runuser -u postgres -- " + command : command;
  }
  bool start() {
    if (started) return true;
    const std::string dir = OdbcHome::get().pgDir();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (geteuid() == 0 && !run("chown postgres " + dir)) return false;
    if (!run(asServer(std::string(kPgBin) + "/initdb -D " + dir + "/data -A trust -U qv --no-sync"))) {
      return false;
    }
    started = run(asServer(std::string(kPgBin) + "/pg_ctl -D " + dir + "/data -l " + dir +
                           "/log -w -o \"-k " + dir + " -c listen_addresses='' -p " +
                           std::to_string(kPgPort) + " -c fsync=off\" start"));
    return started;
  }
  void stop() {
    if (!started) return;
    (void)run(asServer(std::string(kPgBin) + "/pg_ctl -D " + OdbcHome::get().pgDir() +
                       "/data -m immediate stop"));
    std::filesystem::remove_all(OdbcHome::get().pgDir());
    started = false;
  }
  // A fresh database; its data-source number.
  int take() {
    const int i = next++ % kPostgresSources;
    const std::string host = " -h " + OdbcHome::get().pgDir() + " -p " + std::to_string(kPgPort) + " -U qv ";
    (void)run(std::string(kPgBin) + "/dropdb" + host + "--if-exists certs" + std::to_string(i));
    return run(std::string(kPgBin) + "/createdb" + host + "certs" + std::to_string(i)) ? i : -1;
  }
  // psql's unaligned answer, rows on lines, columns split by "|".
  static std::string psql(int database, const std::string& sql) {
    return runCommand(std::string(kPgBin) + "/psql -X -At -h " + OdbcHome::get().pgDir() + " -p " +
                      std::to_string(kPgPort) + " -U qv -d certs" + std::to_string(database) +
                      " -c \"" + sql + "\" 2>&1");
  }
};

inline bool havePostgres() {
  return std::filesystem::exists(std::string(kPgBin) + "/initdb") &&
         std::filesystem::exists(kPostgresDriver);
}

// The front end and back end below the keyset, opened on a data source; the state is the
// caller's to free after dbmsCloseDatabase.
inline int32_t openBackendOn(DbmsInfo* info, const std::string& dsn) {
  *info = DbmsInfo{};
  info->flags.set(0);
  (void)initDispatchODBC(info);
  info->stateInfo = static_cast<DbmsStateInfo*>(std::calloc(1, sizeof(DbmsStateInfo)));
  int32_t features = 0;
  return dbmsOpenDatabase(info, dsn.c_str(), static_cast<int32_t>(dsn.size()), false, &features);
}

// The library with a private ODBC configuration, and a fresh data source for each test.
class DbmsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OdbcHome::get().setUp();
    ASSERT_EQ(quilInit(), 0);
  }
  static void TearDownTestSuite() { (void)quilEnd(); }
  void SetUp() override {
    if (!haveSqliteDriver()) {
      if (isCI()) FAIL() << "libsqliteodbc is missing";
      GTEST_SKIP() << "libsqliteodbc is missing";
    }
    source = OdbcHome::get().take();
    std::filesystem::remove(database());
  }
  std::string dsn() const { return OdbcHome::name(source); }
  std::string database() const { return OdbcHome::get().database(source); }
  int create(int* keyset, int type = QUIL_KEYSET_ODBC) const {
    return quilKeysetOpen(keyset, QUIL_UNUSED, type, dsn().c_str(), QUIL_KEYOPT_CREATE);
  }
  int open(int* keyset, int option = 0, int type = QUIL_KEYSET_ODBC) const {
    return quilKeysetOpen(keyset, QUIL_UNUSED, type, dsn().c_str(), option);
  }
  int source = 0;
};

}  // namespace qv::dbtest
