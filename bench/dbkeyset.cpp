// Certificate lookups in a database keyset on SQLite (and by certID on PostgreSQL beside libpq): by certID (internal ID, unique index), by
// email (indexed) and by name (no index: a scan), beside the same row through libsqlite3 with a
// statement prepared once and through the bare driver manager, each followed by d2i_X509 and
// X509_get0_pubkey. The certificates are made once by libcrypto's Python binding script (one
// RSA-2048 issuer), bulk-loaded by the ID rules (checked against the library's own add for the
// first 100) and cached under build/. Reports only. QV_BENCH_CERTS sets the count (100000).
// Run from the repository root: ./build/bench_dbkeyset
#include <dlfcn.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <postgresql/libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/op_rate.h"
#include "core/kernel/kernel.h"
#include "core/sync/sync.h"
#include "keysets/dbms.h"
#include "quilvane.h"
#include "tests/certificates/shared_test_support.h"

namespace {

using benchrate::perSecond;
using certtest::readFile;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Ends the process with status 1 on failure, so code after a call can rely on the condition.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// The libsqlite3 calls, bound at run time so that the library needs no link change.
struct Sqlite {
  decltype(&sqlite3_open) open;
  decltype(&sqlite3_prepare_v2) prepare;
  decltype(&sqlite3_bind_text) bindText;
  decltype(&sqlite3_bind_blob) bindBlob;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_column_blob) columnBlob;
  decltype(&sqlite3_column_bytes) columnBytes;
  decltype(&sqlite3_column_int) columnInt;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_close) close;
};
// The library is required here: if it can't be loaded, the benchmark stops. The handle stays open,
// so the pointers hold until the process ends.
Sqlite loadSqlite() {
  void* lib = dlopen("libsqlite3.so.0", RTLD_NOW);
  require(lib != nullptr, "loading libsqlite3");
  Sqlite s;
// The name is used both as text for dlsym and, through the field's type, for the right signature.
// decltype doesn't evaluate the function, so no link-time reference to it arises.
#define QV_BIND(field, name) s.field = reinterpret_cast<decltype(s.field)>(dlsym(lib, #name))
  QV_BIND(open, sqlite3_open);
  QV_BIND(prepare, sqlite3_prepare_v2);
  QV_BIND(bindText, sqlite3_bind_text);
  QV_BIND(bindBlob, sqlite3_bind_blob);
  QV_BIND(step, sqlite3_step);
  QV_BIND(reset, sqlite3_reset);
  QV_BIND(columnBlob, sqlite3_column_blob);
  QV_BIND(columnBytes, sqlite3_column_bytes);
  QV_BIND(columnInt, sqlite3_column_int);
  QV_BIND(exec, sqlite3_exec);
  QV_BIND(finalize, sqlite3_finalize);
  QV_BIND(close, sqlite3_close);
#undef QV_BIND
  return s;
}

// The ID as the database stores it: the first 16 of SHA-1's 20 bytes in base64 without padding.
// That is 128 bits in 22 characters, the length the raw statements below bind.
std::string idOf(const uint8_t* data, size_t length) {
  uint8_t hash[20];
  SHA1(data, length, hash);
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Five rounds take three bytes and give four characters each. The sixth starts at byte 15, has
  // one byte left and adds two characters: 20 + 2 = 22.
  for (int i = 0; i < 16; i += 3) {
    const uint32_t v = (hash[i] << 16) | (i + 1 < 16 ? hash[i + 1] << 8 : 0) |
                       (i + 2 < 16 ? hash[i + 2] : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (i + 1 < 16) out += alphabet[(v >> 6) & 63];
    if (i + 2 < 16) out += alphabet[v & 63];
  }
  return out;
}

// Works with libcrypto's i2d functions, which allocate the output when handed a null pointer. A
// length of zero or less gives an empty vector.
template <typename T, typename F>
Bytes encode(T* value, F function) {
  unsigned char* out = nullptr;
  const int length = function(value, &out);
  Bytes bytes(out, out + (length > 0 ? length : 0));
  OPENSSL_free(out);
  return bytes;
}

// The values of one certificate's row: the three names and times as text, the four IDs as idOf
// makes them, and the encoding itself.
struct Row {
  std::string cn, email, validTo, nameID, issuerID, keyID, certID;
  Bytes der;
};

// One certificate fetched from the keyset by its certID (the SHA-1 of its encoding).
bool fetchByCertID(int keyset, const Row& row) {
  // The keyset is asked with the full 20-byte SHA-1, while the raw statements search for the
  // 22-character certID made from its first 16 bytes.
  uint8_t fingerprint[20];
  SHA1(row.der.data(), row.der.size(), fingerprint);
  qv::KeyMgmtInfo info{-1, qv::QUIL_IKEYID_CERTID, fingerprint, 20, nullptr, 0, 0};
  // On success the certificate's handle comes back in info.objectHandle. It is released straight
  // away, or objects would pile up over the rounds.
  if (qv::krnlSendMessage(keyset, qv::internalMessage(qv::MSG_KEY_GET_KEY), &info,
                          qv::KEYMGMT_ITEM_PUBLICKEY) != 0) {
    return false;
  }
  (void)qv::krnlSendNotifier(info.objectHandle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  return true;
}

// The columns by the ID rules, from libcrypto's view of the certificate.
Row rowOf(const Bytes& der) {
  // Expects a certificate with a commonName, an alternative name extension whose first entry is an
  // e-mail address, and a subject key identifier, as the generated ones have.
  Row row;
  row.der = der;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  require(cert != nullptr, "parsing a certificate");
  char text[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof(text));
  row.cn = text;
  GENERAL_NAMES* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  const GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
  // The string belongs to names, so it is copied before GENERAL_NAMES_free.
  row.email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(first->d.rfc822Name)),
                   static_cast<size_t>(ASN1_STRING_length(first->d.rfc822Name)));
  GENERAL_NAMES_free(names);
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 10 become 2026-11. The text must match
  // the library's form to the character, including the .000, because the SQLite check compares it
  // for equality.
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  row.validTo = text;
  const Bytes subject = encode(X509_get_subject_name(cert), i2d_X509_NAME);
  row.nameID = idOf(subject.data(), subject.size());
  // issuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }
  const Bytes issuer = encode(X509_get_issuer_name(cert), i2d_X509_NAME);
  const Bytes serial = encode(X509_get_serialNumber(cert), i2d_ASN1_INTEGER);
  Bytes ias = {0x30};
  const size_t content = issuer.size() + serial.size();
  // The DER length by hand, good up to 65535. Content of 100 bytes gives 30 64, 200 gives 30 81
  // C8, and 300 gives 30 82 01 2C.
  if (content < 128) {
    ias.push_back(static_cast<uint8_t>(content));
  } else {
    // The comparison adds 0 or 1, which selects 0x81 for one length byte or 0x82 for two.
    ias.push_back(0x81 + (content > 255));
    if (content > 255) ias.push_back(static_cast<uint8_t>(content >> 8));
    ias.push_back(static_cast<uint8_t>(content));
  }
  ias.insert(ias.end(), issuer.begin(), issuer.end());
  ias.insert(ias.end(), serial.begin(), serial.end());
  row.issuerID = idOf(ias.data(), ias.size());
  // Only the identifier's value is hashed, without its OCTET STRING header. ski points into cert,
  // so the certificate is freed only after this.
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
  row.keyID = idOf(ASN1_STRING_get0_data(ski), static_cast<size_t>(ASN1_STRING_length(ski)));
  row.certID = idOf(der.data(), der.size());
  X509_free(cert);
  return row;
}

// Gives the raw lookups the parsing work that a fetch through the keyset includes. A row that
// doesn't decode ends the run, since a rate over bad data would mean nothing.
void decodeKey(const void* data, int length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  X509* cert = d2i_X509(nullptr, &p, length);
  require(cert != nullptr && X509_get0_pubkey(cert) != nullptr, "decoding a fetched row");
  X509_free(cert);
}


// The libpq calls, bound at run time as libsqlite3's are.
struct Pq {
  decltype(&PQconnectdb) connect;
  decltype(&PQstatus) status;
  decltype(&PQprepare) prepare;
  decltype(&PQexecPrepared) execPrepared;
  decltype(&PQexec) exec;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQntuples) ntuples;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQclear) clear;
  decltype(&PQfinish) finish;
};
// Returns false if the library is missing, where loadSqlite exits: the PostgreSQL part is
// optional.
bool loadPq(Pq* pq) {
  void* lib = dlopen("libpq.so.5", RTLD_NOW);
  if (lib == nullptr) return false;
#define QV_BIND(field, name) pq->field = reinterpret_cast<decltype(pq->field)>(dlsym(lib, #name))
  QV_BIND(connect, PQconnectdb);
  QV_BIND(status, PQstatus);
  QV_BIND(prepare, PQprepare);
  QV_BIND(execPrepared, PQexecPrepared);
  QV_BIND(exec, PQexec);
  QV_BIND(resultStatus, PQresultStatus);
  QV_BIND(ntuples, PQntuples);
  QV_BIND(getvalue, PQgetvalue);
  QV_BIND(getlength, PQgetlength);
  QV_BIND(clear, PQclear);
  QV_BIND(finish, PQfinish);
#undef QV_BIND
  return true;
}

// A fixed server installation; if initdb isn't found under it, the PostgreSQL part is skipped.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
// Holds the cluster's data, its log and its Unix socket. main also writes this path and port 55433
// into odbc.ini, so the places must change together.
constexpr const char* kPgDir = "/tmp/qv_bench_pg";

// PostgreSQL's server programs refuse to run as root, so under root they are started as the
// postgres user. Any other user runs the command unchanged.
std::string asServer(const std::string& command) {
  return geteuid() == 0 ? "runuser -u postgres -- " + command : command;
}

// The same lookups on a throwaway PostgreSQL cluster beside libpq with a prepared statement
// and binary results; false when there is no server to run.
bool runPostgres(const std::string& certDir, int count, const std::vector<Row>& sample) {
  Pq pq;
  if (!fs::exists(std::string(kPgBin) + "/initdb") || !loadPq(&pq)) return false;
  // Clears what an earlier run may have left, because initdb won't use a data directory that
  // already has content.
  fs::remove_all(kPgDir);
  fs::create_directories(kPgDir);
  // The directory was just created by root, but initdb and the server write to it as postgres.
  if (geteuid() == 0) require(std::system(("chown postgres " + std::string(kPgDir)).c_str()) == 0, "chown");
  const std::string dir = kPgDir;
  // The three steps depend on each other, so && keeps their order, and -w makes pg_ctl wait until
  // the server accepts connections before createdb runs. The empty listen_addresses leaves only
  // the socket in dir, and trust means no password is needed. fsync is off because the cluster is
  // deleted at the end.
  require(std::system(asServer(std::string(kPgBin) + "/initdb -D " + dir +
                               "/data -A trust -U qv --no-sync >/dev/null").c_str()) == 0 &&
              std::system(asServer(std::string(kPgBin) + "/pg_ctl -D " + dir + "/data -l " + dir +
                                   "/log -w -o \"-k " + dir +
                                   " -c listen_addresses='' -p 55433 -c fsync=off\" start >/dev/null")
                              .c_str()) == 0 &&
              std::system((std::string(kPgBin) + "/createdb -h " + dir + " -p 55433 -U qv certs")
                              .c_str()) == 0,
          "starting PostgreSQL");
  int keyset = -1;
  // The cluster is new on each run, so the keyset is always created here. This has to come before
  // the statements on the certificates table.
  require(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, "qvbenchpg", QUIL_KEYOPT_CREATE) == 0,
          "PostgreSQL keyset");
  // The sample goes in through the library itself; its rows are the reference for the check below.
  for (const Row& row : sample) {
    int cert = -1;
    require(quilImportCert(row.der.data(), static_cast<int>(row.der.size()), QUIL_UNUSED, &cert) == 0 &&
                quilAddPublicKey(keyset, cert) == 0,
            "library add on PostgreSQL");
    (void)quilDestroyCert(cert);
  }
  PGconn* conn = pq.connect(("host=" + dir + " port=55433 user=qv dbname=certs").c_str());
  require(pq.status(conn) == CONNECTION_OK, "libpq connect");
  // Each sample row must be found exactly once by the values rowOf computed. Unlike the SQLite
  // check, this one leaves validTo out.
  pq.clear(pq.prepare(conn, "check", "SELECT count(*) FROM certificates WHERE cn=$1 AND email=$2 AND "
                                     "nameid=$3 AND issuerid=$4 AND keyid=$5 AND certid=$6", 6, nullptr));
  for (const Row& row : sample) {
    // Parameters in text form end at their null byte, so no lengths are passed. The count also
    // comes back as text, hence the comparison with "1".
    const char* values[] = {row.cn.c_str(),       row.email.c_str(), row.nameID.c_str(),
                            row.issuerID.c_str(), row.keyID.c_str(), row.certID.c_str()};
    PGresult* result = pq.execPrepared(conn, "check", 6, values, nullptr, nullptr, 0);
    require(pq.resultStatus(result) == PGRES_TUPLES_OK &&
                std::string(pq.getvalue(result, 0, 0)) == "1",
            "bulk rules matching the library's rows on PostgreSQL");
    pq.clear(result);
  }
  // One transaction for the whole load, which avoids a commit per row.
  pq.clear(pq.exec(conn, "BEGIN"));
  // The values go in by position, 13 in all, so this statement depends on the table's column
  // order: three nulls, the fixed text, another null, then the eight parameters.
  pq.clear(pq.prepare(conn, "insert",
                      "INSERT INTO certificates VALUES (NULL, NULL, NULL, 'Quilvane Bulk', NULL, "
                      "$1, $2, $3, $4, $5, $6, $7, $8)",
                      8, nullptr));
  // Starts after the sample, whose rows the library already added.
  for (int i = static_cast<int>(sample.size()); i < count; i++) {
    const Row row = rowOf(readFile(certDir + "/cert_" + std::to_string(i) + ".der"));
    const char* values[] = {row.cn.c_str(),    row.email.c_str(),    row.validTo.c_str(),
                            row.nameID.c_str(), row.issuerID.c_str(), row.keyID.c_str(),
                            row.certID.c_str(), reinterpret_cast<const char*>(row.der.data())};
    // Only the last parameter is binary. The encoding can contain zero bytes, so it needs an
    // explicit length and format 1; the zeros for the text parameters are ignored.
    const int lengths[] = {0, 0, 0, 0, 0, 0, 0, static_cast<int>(row.der.size())};
    const int formats[] = {0, 0, 0, 0, 0, 0, 0, 1};
    PGresult* result = pq.execPrepared(conn, "insert", 8, values, lengths, formats, 0);
    require(pq.resultStatus(result) == PGRES_COMMAND_OK, "bulk insert on PostgreSQL");
    pq.clear(result);
  }
  // The keyset has its own connection and sees the bulk rows only after this commit.
  pq.clear(pq.exec(conn, "COMMIT"));
  // Gives the query planner statistics for the full table, so that it plans the lookups for the
  // real row count.
  pq.clear(pq.exec(conn, "ANALYZE certificates"));

  int next = 0;
  // Walks the sample in turn and wraps around, so successive lookups ask for different rows. The
  // sample must not be empty.
  const auto pick = [&]() -> const Row& { return sample[static_cast<size_t>(next++ % sample.size())]; };
  const double byCertID = perSecond([&] { return fetchByCertID(keyset, pick()); });
  pq.clear(pq.prepare(conn, "select", "SELECT certdata FROM certificates WHERE certid = $1", 1, nullptr));
  const double rawPq = perSecond([&] {
    const Row& row = pick();
    const char* values[] = {row.certID.c_str()};
    // The final 1 asks for binary results, so certdata arrives as raw DER and not as escaped text.
    PGresult* result = pq.execPrepared(conn, "select", 1, values, nullptr, nullptr, 1);
    const bool ok = pq.resultStatus(result) == PGRES_TUPLES_OK && pq.ntuples(result) == 1;
    // getvalue points into the result, so the row is decoded before clear.
    if (ok) decodeKey(pq.getvalue(result, 0, 0), pq.getlength(result, 0, 0));
    pq.clear(result);
    return ok;
  });
  // Both connections are closed before the server stops. An immediate stop is enough, as the data
  // is deleted next.
  pq.finish(conn);
  (void)quilKeysetClose(keyset);
  (void)std::system(asServer(std::string(kPgBin) + "/pg_ctl -D " + dir +
                             "/data -m immediate stop >/dev/null").c_str());
  fs::remove_all(kPgDir);
  std::printf("database keyset lookups, PostgreSQL, %d certificates (per second)\n", count);
  std::printf("  by certID (keyset)        %10.0f\n", byCertID);
  std::printf("  libpq binary + d2i_X509   %10.0f\n", rawPq);
  std::printf("  ratio certID / libpq      %10.2f (target 0.6)\n", rawPq > 0 ? byCertID / rawPq : 0);
  return true;
}

}  // namespace

int main() {
  const char* countText = std::getenv("QV_BENCH_CERTS");
  // The certificates and the database are both cached under names that include the count, so runs
  // with different counts don't mix.
  const int count = countText != nullptr ? std::atoi(countText) : 100000;
  const fs::path cache = fs::absolute("build/dbkeyset-cache");
  const std::string certDir = (cache / ("certs" + std::to_string(count))).string();
  fs::create_directories(certDir);
  // The file with the highest number stands for the complete set; with a count of 100000 that is
  // cert_99999.der.
  if (!fs::exists(certDir + "/cert_" + std::to_string(count - 1) + ".der")) {
    std::printf("making %d certificates...\n", count);
    require(std::system(("/usr/bin/python3 tests/keysets/data/dbms_make_certs.py " + certDir + " " +
                         std::to_string(count) + " Bench")
                            .c_str()) == 0,
            "making certificates");
  }
  const std::string database = (cache / ("bench" + std::to_string(count) + ".db")).string();
  // Both ini files are written anew on each run and closed at the end of their statements, before
  // anything reads them. The section names qvbench and qvbenchpg are the names the keysets are
  // opened with.
  std::ofstream(cache / "odbcinst.ini")
      << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n"
      << "[PostgreSQL]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so\n";
  std::ofstream(cache / "odbc.ini") << "[qvbench]\nDriver=SQLite3\nDatabase=" << database
                                    << "\nTimeout=100000\n\n[qvbenchpg]\nDriver=PostgreSQL\n"
                                    << "Servername=" << kPgDir << "\nPort=55433\nDatabase=certs\n"
                                    << "Username=qv\n";
  // unixODBC looks for its ini files in this directory. It is set before quilInit, and so before
  // any connection is made.
  setenv("ODBCSYSINI", cache.c_str(), 1);
  fs::create_directories(cache / "home");
  // Points HOME at a folder of the benchmark's own, so that a user's personal ODBC settings don't
  // affect the data sources.
  setenv("HOME", (cache / "home").c_str(), 1);
  require(quilInit() == 0, "library start-up");
  const Sqlite sq = loadSqlite();

  // Must be read before the keyset is opened, since opening creates the file. It also decides
  // whether the load below runs, so a cached database is used as it is.
  const bool fresh = !fs::exists(database);
  int keyset = -1;
  require(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, "qvbench",
                         fresh ? QUIL_KEYOPT_CREATE : 0) == 0,
          "keyset open");
  // A second connection to the same file, used for the check, the bulk load and the raw lookups.
  sqlite3* db = nullptr;
  require(sq.open(database.c_str(), &db) == SQLITE_OK, "sqlite3 open");
  std::vector<Row> sample;
  // Built on cached runs too, because the lookups take their search values from it.
  for (int i = 0; i < 100 && i < count; i++) {
    sample.push_back(rowOf(readFile(certDir + "/cert_" + std::to_string(i) + ".der")));
  }
  if (fresh) {
    // The library's own add for the first 100, then the same columns written directly.
    for (int i = 0; i < static_cast<int>(sample.size()); i++) {
      int cert = -1;
      require(quilImportCert(sample[i].der.data(), static_cast<int>(sample[i].der.size()),
                             QUIL_UNUSED, &cert) == 0 &&
                  quilAddPublicKey(keyset, cert) == 0,
              "library add");
      (void)quilDestroyCert(cert);
    }
    // Compares all seven text columns. A count of 1 shows that rowOf computes exactly what the
    // library stored, which is what allows the direct inserts that follow.
    sqlite3_stmt* check = nullptr;
    require(sq.prepare(db, "SELECT count(*) FROM certificates WHERE CN=? AND email=? AND "
                           "validTo=? AND nameID=? AND issuerID=? AND keyID=? AND certID=?",
                       -1, &check, nullptr) == SQLITE_OK,
            "check statement");
    for (const Row& row : sample) {
      const std::string* fields[] = {&row.cn,       &row.email, &row.validTo, &row.nameID,
                                     &row.issuerID, &row.keyID, &row.certID};
      // SQLite numbers parameters from 1. A length of -1 means up to the null byte.
      for (int f = 0; f < 7; f++) sq.bindText(check, f + 1, fields[f]->c_str(), -1, SQLITE_TRANSIENT);
      require(sq.step(check) == SQLITE_ROW && sq.columnInt(check, 0) == 1,
              "bulk rules matching the library's rows");
      // A statement that has been stepped takes new bindings only after a reset.
      sq.reset(check);
    }
    sq.finalize(check);
    sqlite3_stmt* insert = nullptr;
    // Without one surrounding transaction, SQLite would commit each insert separately, which is
    // far slower over this many rows.
    sq.exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // By position like the PostgreSQL insert: 13 values, of which the last eight are bound, so it
    // too depends on the column order.
    require(sq.prepare(db, "INSERT INTO certificates VALUES (NULL, NULL, NULL, 'Quilvane Bulk', "
                           "NULL, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr) == SQLITE_OK,
            "insert statement");
    for (int i = static_cast<int>(sample.size()); i < count; i++) {
      const Row row = rowOf(readFile(certDir + "/cert_" + std::to_string(i) + ".der"));
      const std::string* fields[] = {&row.cn,       &row.email, &row.validTo, &row.nameID,
                                     &row.issuerID, &row.keyID, &row.certID};
      for (int f = 0; f < 7; f++) sq.bindText(insert, f + 1, fields[f]->c_str(), -1, SQLITE_TRANSIENT);
      // The encoding follows the seven texts as parameter 8, with its length given because it can
      // contain zero bytes.
      sq.bindBlob(insert, 8, row.der.data(), static_cast<int>(row.der.size()), SQLITE_TRANSIENT);
      require(sq.step(insert) == SQLITE_DONE, "bulk insert");
      sq.reset(insert);
    }
    sq.finalize(insert);
    sq.exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }

  // Lookups spread over the sample rows.
  int next = 0;
  const auto pick = [&]() -> const Row& { return sample[static_cast<size_t>(next++ % sample.size())]; };
  const double byCertID = perSecond([&] { return fetchByCertID(keyset, pick()); });
  // The flag picks the search text and has to agree with type: the e-mail address for
  // QUIL_KEYID_URI, the common name for QUIL_KEYID_NAME.
  const auto publicLookup = [&](int type, bool email) {
    return perSecond([&] {
      const Row& row = pick();
      int cert = -1;
      if (quilGetPublicKey(keyset, &cert, type, email ? row.email.c_str() : row.cn.c_str()) != 0) {
        return false;
      }
      (void)quilDestroyCert(cert);
      return true;
    });
  };
  const double byEmail = publicLookup(QUIL_KEYID_URI, true);
  const double byName = publicLookup(QUIL_KEYID_NAME, false);

  sqlite3_stmt* select = nullptr;
  require(sq.prepare(db, "SELECT certData FROM certificates WHERE certID = ?", -1, &select,
                     nullptr) == SQLITE_OK,
          "select statement");
  const double rawSqlite = perSecond([&] {
    const Row& row = pick();
    // SQLITE_STATIC skips the copy, which holds because the string lives in sample and outlasts
    // the step. 22 is the length of each ID from idOf.
    sq.bindText(select, 1, row.certID.c_str(), 22, SQLITE_STATIC);
    if (sq.step(select) != SQLITE_ROW) return false;
    // The column pointer is valid only until the statement is stepped or reset, so decoding comes
    // first.
    decodeKey(sq.columnBlob(select, 0), sq.columnBytes(select, 0));
    sq.reset(select);
    return true;
  });
  sq.finalize(select);

  // The bare statement through the driver manager on a connection of its own.
  require(qv::krnlWaitSemaphore(qv::SEMAPHORE_DRIVERBIND) == qv::TRUE_WORD, "driver bind");
  // The function table is fetched only after the wait above, which lets the driver binding finish
  // first.
  const qv::odbc::OdbcFunctions* fn = qv::odbcFunctions();
  require(fn != nullptr, "driver manager");
  using namespace qv::odbc;
  SQLHANDLE env = nullptr, dbc = nullptr, stmt = nullptr;
  fn->SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &env);
  // ODBC requires the version to be set on the environment before a connection is allocated from
  // it.
  fn->SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  fn->SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  // 7 is the length of qvbench. User and password stay null, as the data source needs neither.
  require(sqlSucceeded(fn->SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>("qvbench")),
                                      7, nullptr, 0, nullptr, 0)),
          "driver manager connect");
  fn->SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  const char query[] = "SELECT certData FROM certificates WHERE certID = ?";
  // The length leaves out the terminating null that sizeof counts.
  fn->SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query)), sizeof(query) - 1);
  // A certificate has to fit in these 4096 bytes, since each round fetches it with a single
  // SQLGetData call.
  std::vector<uint8_t> buffer(4096);
  const double rawOdbc = perSecond([&] {
    const Row& row = pick();
    SQLLEN indicator = 22, length = 0;
    // The driver manager reads the text and the indicator through these pointers at SQLExecute.
    // The row changes and indicator is local to the round, so the binding is made again each time.
    fn->SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 22, 0,
                         const_cast<char*>(row.certID.c_str()), 22, &indicator);
    if (!sqlSucceeded(fn->SQLExecute(stmt)) || !sqlSucceeded(fn->SQLFetch(stmt)) ||
        !sqlSucceeded(fn->SQLGetData(stmt, 1, SQL_C_BINARY, buffer.data(), 4096, &length))) {
      return false;
    }
    // The cursor must be closed before the same statement can be executed again. The bytes are
    // already in buffer, so decoding can follow.
    fn->SQLCloseCursor(stmt);
    decodeKey(buffer.data(), static_cast<int>(length));
    return true;
  });
  // Released in reverse order of allocation, and the connection is disconnected before its handle
  // is freed.
  fn->SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  fn->SQLDisconnect(dbc);
  fn->SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  fn->SQLFreeHandle(SQL_HANDLE_ENV, env);

  // sqlite3_close refuses while statements are open; all of them have been finalized by now.
  sq.close(db);
  (void)quilKeysetClose(keyset);
  // Uses the keyset functions, so it has to run before quilEnd. It prints its own results, which
  // therefore appear ahead of the SQLite ones.
  const bool ranPostgres = runPostgres(certDir, count, sample);
  (void)quilEnd();
  std::printf("database keyset lookups, SQLite, %d certificates (per second)\n", count);
  std::printf("  by certID (keyset)        %10.0f\n", byCertID);
  std::printf("  by email (keyset, index)  %10.0f\n", byEmail);
  std::printf("  by name (keyset, scan)    %10.0f\n", byName);
  std::printf("  libsqlite3 + d2i_X509     %10.0f\n", rawSqlite);
  std::printf("  unixODBC bare + d2i_X509  %10.0f\n", rawOdbc);
  std::printf("  ratio certID / libsqlite3 %10.2f (target 0.4)\n",
              rawSqlite > 0 ? byCertID / rawSqlite : 0);
  // Compares the same statement with and without the ODBC layers: 8000 against 10000 prints 0.80,
  // so a fifth of the rate is lost before the keyset does any work.
  std::printf("  ratio unixODBC / libsqlite3 %8.2f (the driver's share)\n",
              rawSqlite > 0 ? rawOdbc / rawSqlite : 0);
  // A skipped PostgreSQL part is only mentioned; the exit status stays 0.
  if (!ranPostgres) std::printf("PostgreSQL: no server binaries or libpq, not run\n");
  return 0;
}
