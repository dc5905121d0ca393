// The CA store on SQLite beside openssl ca: certificates issued per second (an openssl req
// request added, then a one-step issue, each change committed with its log row) against
// `openssl ca -batch -notext -infiles` over the same requests with its text index, and a CRL over
// the revocations against `openssl ca -gencrl` with as many revoked index lines. RSA-2048 CAs and
// SHA-256 on both sides, 5000 revocations.
// Reports only. Run from the repository root: ./build/bench_castore
// (PostgreSQL runs need the test cluster and are left to the tests.)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/session_objects.h"
#include "core/kernel/kernel.h"
#include "keysets/ca.h"
#include "quilvane.h"
#include "tests/certificates/shared_test_support.h"

namespace {

using certtest::readFile;
using certtest::runCommand;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Sets the size of both issuing runs. Requests found on disk are kept, so raising this number
// generates just the missing ones.
constexpr int kRequests = 200;
// Total for the CRL, counting the one real revocation: main plants the other 4999 rows.
constexpr int kRevocations = 5000;

// Ends the process at the first failure with status 1, so no clean-up code after the failing call
// runs.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Goes through the shell, so a command may carry its own redirection, as the sqlite3 call with "<
// plant.sql" does. Success means exit status 0; the output is dropped.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The length field works both ways: it goes in as the buffer's capacity of 16384 and comes back as
// the number of bytes written, to which the vector is then cut.
Bytes exportDer(int object) {
  Bytes out(16384);
  qv::MessageData msgData{out.data(), static_cast<int32_t>(out.size())};
  require(qv::krnlSendMessage(object, qv::internalMessage(qv::MSG_CERT_EXPORT), &msgData,
                              QUIL_CERTFORMAT_CERTIFICATE) == 0,
          "export");
  out.resize(static_cast<size_t>(msgData.length));
  return out;
}

// The library's CA: an RSA-2048 key with its self-signed certificate attached.
int makeCaKey() {
  int key = -1, cert = -1;
  require(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "context");
  (void)quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "Bench CA", 8);
  (void)quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 256);
  // The attribute calls drop their status, so the checked calls are this one and the create, sign
  // and attach steps. The size of 256 set above is in bytes: 256 * 8 = 2048 bits.
  require(quilGenerateKey(key) == 0, "key generation");
  require(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE) == 0, "certificate");
  (void)quilSetAttribute(cert, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, key);
  (void)quilSetAttributeString(cert, QUIL_ATTR_DN_COUNTRYNAME, "NZ", 2);
  (void)quilSetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, "Bench CA", 8);
  (void)quilSetAttribute(cert, QUIL_ATTR_CERT_SELFSIGNED, 1);
  (void)quilSetAttribute(cert, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1);
  (void)quilSetAttribute(cert, QUIL_ATTR_EXT_KEYUSAGE, 0x60);
  require(quilSignCert(cert, key) == 0, "CA signing");
  // attachCert takes the encoded certificate, so the signed object is exported first and can be
  // destroyed afterwards. The caller owns the returned key.
  const Bytes der = exportDer(cert);
  require(benchpki::attachCert(key, der), "attaching the CA certificate");
  (void)quilDestroyCert(cert);
  return key;
}

// openssl ca's own directory: key, certificate, text index and serial file.
void makeOpensslCa(const std::string& dir, int revoked) {
  // This also creates dir itself, which must exist before the streams below can open their files.
  fs::create_directories(dir + "/new");
  // The unnamed stream closes at the end of the statement, so the file is complete before openssl
  // reads it. The policy names just commonName, so the requests need nothing more in their
  // subject.
  std::ofstream(dir + "/ca.cnf")
      << "[ca]\ndefault_ca=bench\n[bench]\ndir=" << dir << "\ndatabase=$dir/index.txt\n"
      << "new_certs_dir=$dir/new\ncertificate=$dir/ca.pem\nprivate_key=$dir/ca.key\n"
      << "serial=$dir/serial\ncrlnumber=$dir/crlnumber\ndefault_md=sha256\ndefault_days=365\n"
      << "default_crl_days=30\npolicy=anything\nunique_subject=no\n[anything]\ncommonName=supplied\n"
      << "[req]\ndistinguished_name=dn\n[dn]\n[v3ca]\nbasicConstraints=critical,CA:true\n"
      << "keyUsage=critical,keyCertSign,cRLSign\n";
  std::ofstream(dir + "/serial") << "1000\n";
  std::ofstream(dir + "/crlnumber") << "01\n";
  std::ofstream index(dir + "/index.txt");
  for (int i = 0; i < revoked; i++) {
    char line[160];
    // One tab-separated index line: status, expiry, revocation time with reason, serial, file name
    // and subject. For i = 1 the serial is 100001; the last, i = 4999, is 101387. Six digits keep
    // the hex length even, which openssl expects of an index serial.
    std::snprintf(line, sizeof(line), "R\t301231000000Z\t260101000000Z,superseded\t%06X\tunknown\t/CN=Revoked %d\n",
                  0x100000 + i, i);
    index << line;
  }
  index.close();
  require(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/ca.key -out " + dir +
              "/ca.pem -subj /CN=OpenSSL-Bench-CA -days 3650 -config " + dir + "/ca.cnf -extensions v3ca"),
          "openssl CA");
}

}  // namespace

int main() {
  // Built from the working directory, which is why the program has to start in the repository
  // root.
  const std::string home = (fs::current_path() / "build" / "bench-castore").string();
  // Results of an earlier run would leave old rows and index lines in the figures, so they go. The
  // requests folder is left out of the list, since generating 200 RSA keys is slow.
  for (const char* part : {"/store.db", "/openssl-ca", "/openssl-crl", "/home"}) {
    fs::remove_all(home + part);
  }
  fs::create_directories(home + "/home");
  // The section name SQLite3 is what Driver= in odbc.ini refers to, and [bench] there is the data
  // source name passed to quilKeysetOpen.
  std::ofstream(home + "/odbcinst.ini")
      << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
  std::ofstream(home + "/odbc.ini") << "[bench]\nDriver=SQLite3\nDatabase=" << home
                                    << "/store.db\nTimeout=100000\n";
  // Points unixODBC at the two ini files just written. Both variables are set before quilInit, so
  // the library sees them from its start.
  setenv("ODBCSYSINI", home.c_str(), 1);
  setenv("HOME", (home + "/home").c_str(), 1);
  require(quilInit() == 0, "library start");

  // The requests, made once.
  const std::string reqDir = home + "/requests";
  fs::create_directories(reqDir);
  std::string files;
  for (int i = 0; i < kRequests; i++) {
    const std::string stem = reqDir + "/req" + std::to_string(i);
    // The name is added before the skip below, so kept requests reach openssl too. The leading
    // space lets the list follow -infiles directly.
    files += " " + stem + ".pem";
    if (fs::exists(stem + ".der")) continue;  // kept from an earlier run
    require(run("openssl req -new -newkey rsa:2048 -nodes -keyout " + stem + ".key -subj "
                "'/C=NZ/O=Quilvane Bench/CN=Bench " + std::to_string(i) + "' -out " + stem + ".pem"),
            "openssl req");
    // The DER file is made last, so the check above takes its presence to mean that the key and
    // PEM file exist as well.
    require(run("openssl req -in " + stem + ".pem -outform DER -out " + stem + ".der"), "DER");
  }

  const int caKey = makeCaKey();
  int store = -1;
  require(quilKeysetOpen(&store, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, "bench", QUIL_KEYOPT_CREATE) == 0,
          "store");
  // The key and store are ready by now. The timed loop does include reading each DER file and
  // importing it.
  auto start = Clock::now();
  for (int i = 0; i < kRequests; i++) {
    const Bytes der = readFile(reqDir + "/req" + std::to_string(i) + ".der");
    int request = -1, cert = -1;
    require(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &request) == 0,
            "request import");
    require(quilCAAddItem(store, request) == 0, "request add");
    require(quilCACertManagement(&cert, QUIL_CERTACTION_ISSUE_CERT, store, caKey, request) == 0,
            "issue");
    (void)quilDestroyCert(cert);
    (void)quilDestroyCert(request);
  }
  const double storeRate = kRequests / seconds(start);

  const std::string caDir = home + "/openssl-ca";
  makeOpensslCa(caDir, 0);
  // The clock restarts after the CA directory is made, so its key generation is not counted.
  start = Clock::now();
  // -infiles has to be the last option, because openssl takes everything after it as request
  // files. -batch suppresses the questions.
  require(run("openssl ca -batch -notext -config " + caDir + "/ca.cnf -out " + caDir +
              "/issued.pem -infiles" + files),
          "openssl ca");
  const double opensslRate = kRequests / seconds(start);
  std::printf("issue (add + one-step issue), %d requests:\n", kRequests);
  std::printf("  store on SQLite   %8.1f certificates/s\n", storeRate);
  std::printf("  openssl ca        %8.1f certificates/s\n", opensslRate);
  // A ratio of rates, so higher favours the store: 50/s against 100/s gives 0.50.
  std::printf("  ratio             %8.2f (target at least 0.3)\n", storeRate / opensslRate);

  // 5000 revocations: one real entry copied under new serials, beside openssl's index.
  int revocation = -1, victim = -1;
  {
    const Bytes der = readFile(reqDir + "/req0.der");
    int request = -1;
    (void)quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &request);
    (void)quilGetPublicKey(store, &victim, QUIL_KEYID_NAME, "Bench 0");
    (void)quilDestroyCert(request);
  }
  // The lookup's status is dropped; victim keeps its initial -1 unless a certificate was found for
  // "Bench 0", the common name of request 0.
  require(victim > 0, "revocation victim");
  require(quilCreateCert(&revocation, QUIL_UNUSED, QUIL_CERTTYPE_REVOCATION_REQUEST) == 0, "revreq");
  (void)quilSetAttribute(revocation, QUIL_ATTR_CERT_CERTIFICATE, victim);
  require(quilCAAddItem(store, revocation) == 0, "revocation add");
  // Revoking yields no certificate and is given no CA key, hence the null pointer and QUIL_UNUSED.
  require(quilCACertManagement(nullptr, QUIL_CERTACTION_REVOKE_CERT, store, QUIL_UNUSED, revocation) == 0,
          "revocation");
  // Reads back the row the revocation left, to serve as the template for the planted ones.
  const std::string hex = runCommand("sqlite3 " + home + "/store.db 'SELECT hex(certData) FROM CRLs'");
  // Keeping 22 characters also cuts off the newline that sqlite3 prints.
  const std::string nameID = runCommand("sqlite3 " + home + "/store.db 'SELECT nameID FROM CRLs'").substr(0, 22);
  std::ofstream plant(home + "/plant.sql");
  // A single transaction spares sqlite3 a commit for each of the 4999 inserts.
  plant << "BEGIN;\n";
  const Bytes entry = [&] {
    Bytes out;
    // Two hex digits make one byte, so "3013" becomes 0x30, 0x13. The loop stops at the newline
    // after the first row.
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
  }();
  // Starts at 1 because the real entry already counts as one of the 5000.
  for (int i = 1; i < kRevocations; i++) {
    Bytes copy = entry;
    // The entry is a SEQUENCE header, then the INTEGER header, so byte 3 is the serial's length
    // and its content starts at 4. A 16-byte serial ends at 20, and bytes 18 and 19 are replaced.
    // This relies on a one-byte outer length and a serial of at least two bytes.
    const size_t serialEnd = 4 + copy[3];
    // The first pass always runs. A second follows only if the patched bytes equal the real
    // serial: if that ends in 12 34, i = 0x1234 becomes 0x9234. As i stays below 0x8000, this
    // cannot meet another row's value.
    for (int serial = i; serial == i || copy == entry; serial += 0x8000) {
      copy[serialEnd - 2] = static_cast<uint8_t>(serial >> 8);
      copy[serialEnd - 1] = static_cast<uint8_t>(serial);
    }
    char id[32];
    // 'B' and 21 digits make 22 characters, the same length as the nameID kept above.
    std::snprintf(id, sizeof(id), "B%021d", i);
    // No column names are given, so the five values must follow the order of the CRLs table.
    plant << "INSERT INTO CRLs VALUES ('2036-01-01 00:00:00', '" << nameID << "', '" << id << "', '"
          << id << "', X'" << certtest::toHex(copy.data(), copy.size()) << "');\n";
  }
  plant << "COMMIT;\n";
  // Flushes the script to disk before sqlite3 reads it.
  plant.close();
  require(run("sqlite3 " + home + "/store.db < " + home + "/plant.sql"), "planting CRL rows");
  int crl = -1;
  start = Clock::now();
  // The status is kept, not passed straight to require, so that the store's own error text can be
  // printed before the program exits.
  const int crlStatus = quilCACertManagement(&crl, QUIL_CERTACTION_ISSUE_CRL, store, caKey, QUIL_UNUSED);
  if (crlStatus != 0) {
    char text[600] = {};
    int length = 0;
    (void)quilGetAttributeString(store, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length);
    std::printf("CRL: %d %.*s\n", crlStatus, length, text);
  }
  require(crlStatus == 0, "CRL");
  const double storeCrl = seconds(start);
  (void)quilDestroyCert(crl);
  const std::string crlDir = home + "/openssl-crl";
  // A separate directory keeps the certificates issued above out of this index, which holds
  // revoked lines only.
  makeOpensslCa(crlDir, kRevocations);
  start = Clock::now();
  require(run("openssl ca -gencrl -config " + crlDir + "/ca.cnf -out " + crlDir + "/crl.pem"), "gencrl");
  const double opensslCrl = seconds(start);
  std::printf("CRL over %d revocations:\n", kRevocations);
  std::printf("  store on SQLite   %8.3f s\n", storeCrl);
  std::printf("  openssl ca -gencrl%8.3f s\n", opensslCrl);
  // Here the ratio is one of times, so lower favours the store: 0.2 s against 0.1 s gives 2.00.
  std::printf("  ratio             %8.2f (target within 2)\n", storeCrl / opensslCrl);

  (void)quilDestroyCert(victim);
  (void)quilDestroyCert(revocation);
  (void)quilKeysetClose(store);
  (void)quilDestroyContext(caKey);
  (void)quilEnd();
  return 0;
}
