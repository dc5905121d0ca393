// CMP transactions per second, run inside a network namespace of its own (the openssl cmp mock
// server binds every interface), RSA-2048 throughout: issues from our client to our server on a
// CA store over SQLite and over PostgreSQL (ir, ip, certConf, pkiConf and the store's commits),
// and signed cr transactions against one mock with kept-alive connections, by
// `openssl cmp -cmd cr -repeat N` and by our client with a session per transaction. It prints
// the figures and the ratio and never asserts.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/peer_process.h"
#include "bench/session_objects.h"
#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using benchpeer::seconds;
using benchpki::attachCert;
using benchpki::attributeText;
using benchpki::waitForListener;

// The openssl mock listens here, and our own server on kServerPort. Fixed numbers can't clash with
// other programs because the run has a network namespace to itself.
constexpr int kPort = 18391;
constexpr int kServerPort = 18392;
// Both clients make this many transactions, and either one reports 0 unless the whole number
// succeeds.
constexpr int kRepeat = 40;
constexpr int kIssues = 20;
constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr const char* kPostgresDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so";
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
// Set once by makePki, before anything calls path(). main deletes the folder at the end, with the
// keys, the certificates and both databases in it.
std::string dir;

std::string path(const std::string& name) { return dir + "/" + name; }
// The command goes through a shell, so arguments are split and expanded there. Any result but 0
// counts as failure, and callers combine or compare it on that basis alone.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

bool makePki() {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/qv-bench-cmp-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  dir = pattern;
  std::FILE* cnf = std::fopen(path("ca.cnf").c_str(), "w");
  if (cnf == nullptr) return false;
  std::fputs("[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Bench CA\n[ca]\n"
             "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,"
             "digitalSignature\nsubjectKeyIdentifier=hash\n[ee]\nbasicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\nsubjectKeyIdentifier=hash\n"
             "authorityKeyIdentifier=keyid\n",
             cnf);
  std::fclose(cnf);
  const std::string o = "openssl ";
  // Results are ORed together, so a failed step doesn't stop the later ones but still makes the
  // function return false.
  int status = 0;
  for (const char* key : {"ca", "client", "new"}) {
    status |= sh(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path(key) + ".key");
  }
  status |= sh(o + "req -x509 -new -key " + path("ca.key") + " -config " + path("ca.cnf") +
               " -extensions ca -days 30 -out " + path("ca.pem"));
  // The client certificate identifies the requester in the cr transactions; the new one is what
  // the mock hands out as its response. Both are signed by the CA made above, so that must exist
  // first.
  for (const char* name : {"client", "new"}) {
    status |= sh(o + "req -new -key " + path(name) + ".key -subj /CN=" + name + " -out " +
                 path(name) + ".csr");
    status |= sh(o + "x509 -req -in " + path(name) + ".csr -CA " + path("ca.pem") + " -CAkey " +
                 path("ca.key") + " -CAcreateserial -extfile " + path("ca.cnf") +
                 " -extensions ee -days 30 -out " + path(name) + ".pem");
    // Our side imports certificates from DER, while the openssl commands are given the PEM files.
    status |= sh(o + "x509 -in " + path(name) + ".pem -outform DER -out " + path(name) + ".der");
  }
  status |= sh(o + "x509 -in " + path("ca.pem") + " -outform DER -out " + path("ca.der"));
  return status == 0;
}

pid_t startMock() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's output is sent to /dev/null so that the mock's messages don't mix with the
    // figures.
    const int null = ::open("/dev/null", O_WRONLY);
    (void)::dup2(null, 1);
    (void)::dup2(null, 2);
    const std::string port = std::to_string(kPort);
    const std::string ca = path("ca.pem"), key = path("ca.key"), rsp = path("new.pem"),
                      client = path("client.pem");
    ::execl("/usr/bin/timeout", "timeout", "300", "/usr/bin/openssl", "cmp", "-port",
            port.c_str(), "-srv_cert", ca.c_str(), "-srv_key", key.c_str(), "-rsp_cert",
            rsp.c_str(), "-srv_trusted", ca.c_str(), "-srv_untrusted", client.c_str(),
            "-keep_alive", "2", "-max_msgs", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Tries to connect until the mock listens, pausing 10 ms after each failure. After 500 tries, at
  // least 5 seconds, it gives up without an error, and the clients' own failures then show as a
  // rate of 0.
  for (int i = 0; i < 500 && sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kPort) + "'") != 0; i++) {
    ::usleep(10000);
  }
  return pid;
}

// Returns the context, or -1 when it can't be created or the key isn't accepted. The file path
// doubles as the label, so contexts from different files are told apart.
int loadKey(const std::string& file, bool isPublic) {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) != 0) return -1;
  (void)quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, file.data(), static_cast<int>(file.size()));
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(file), isPublic);
  if (quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) != 0) return -1;
  return key;
}

int importDer(const std::string& file) {
  const rsatest::Bytes der = rsatest::readFile(file);
  int cert = -1;
  return quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert) == 0 ? cert : -1;
}

double ourClientRate() {
  if (quilInit() != 0) return 0;
  const int clientKey = loadKey(path("client.key"), false);
  const int ca = importDer(path("ca.der"));
  int request = -1;
  double rate = 0;
  // The client key needs its certificate attached before it can sign for the session. Any step
  // failing here leaves the rate at 0.
  if (clientKey != -1 && ca != -1 && attachCert(clientKey, path("client.der")) &&
      quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_CRMF_REQUEST) == 0) {
    const int publicKey = loadKey(path("new.key"), true), privateKey = loadKey(path("new.key"), false);
    (void)quilSetAttribute(request, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, publicKey);
    (void)quilSetAttributeString(request, QUIL_ATTR_DN_COMMONNAME, "new", 3);
    // The request is signed once and sent in each transaction, so its signature is outside the
    // timed part. The new private key has no further use after this.
    if (quilSignCert(request, privateKey) == 0) {
      const auto start = std::chrono::steady_clock::now();
      int done = 0;
      for (; done < kRepeat; done++) {
        int session = -1;
        if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_CMP) != 0) break;
        (void)quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, kPort);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, 2);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, clientKey);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, ca);
        (void)quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request);
        // Activating the session runs the transaction. The results of the settings above are
        // dropped, so this status alone decides whether the round counts.
        const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
        (void)quilDestroySession(session);
        if (status != 0) {
          std::printf("our client failed: %d\n", status);
          break;
        }
      }
      // An incomplete run gives 0 and not a rate over fewer transactions. Forty in 5 seconds gives
      // 8.0.
      rate = done == kRepeat ? done / seconds(start) : 0;
    }
  }
  (void)quilEnd();
  return rate;
}

double opensslRate() {
  const auto start = std::chrono::steady_clock::now();
  // One process makes all the repeats, so its start-up and key reading are in the time but spread
  // over 40 transactions. It asks for a certificate on the same new key as our client. A timeout
  // returns a failing status and so a rate of 0.
  const int status = sh("timeout 120 openssl cmp -cmd cr -server 127.0.0.1:" + std::to_string(kPort) +
                        " -cert " + path("client.pem") + " -key " + path("client.key") +
                        " -srvcert " + path("ca.pem") + " -newkey " + path("new.key") +
                        " -subject /CN=new -keep_alive 2 -repeat " + std::to_string(kRepeat) +
                        " -certout " + path("out.pem"));
  return status == 0 ? kRepeat / seconds(start) : 0;
}

// ODBC data sources for the store: one SQLite file, and one database on a PostgreSQL cluster
// of our own (reached through its socket folder) when the server is installed. unixODBC reads
// these when it first connects.
bool pgStarted = false;
std::string pgDir() { return path("pg"); }
void writeOdbcConfig() {
  // The driver names here are what the data sources below refer to, so the two files must agree.
  std::ofstream(path("odbcinst.ini")) << "[SQLite3]\nDriver=" << kSqliteDriver
                                      << "\n[PostgreSQL]\nDriver=" << kPostgresDriver << "\n";
  // The section names are the data sources that ourServerRates opens. Port, user and database must
  // match the ones startPostgres uses, and a Servername that is a folder makes the driver connect
  // through the Unix socket in it. HOME is pointed at an empty folder so that a user's own
  // .odbc.ini can't take precedence.
  std::ofstream(path("odbc.ini")) << "[bench]\nDriver=SQLite3\nDatabase=" << path("store.db")
                                  << "\nTimeout=100000\n\n[benchpg]\nDriver=PostgreSQL\n"
                                  << "Servername=" << pgDir() << "\nPort=55439\nDatabase=certs\n"
                                  << "Username=qv\n";
  (void)::mkdir(path("home").c_str(), 0700);
  ::setenv("ODBCSYSINI", dir.c_str(), 1);
  ::setenv("HOME", path("home").c_str(), 1);
}
bool startPostgres() {
  // Without the server programs or the ODBC driver the PostgreSQL figure is left out, and nothing
  // has been started yet.
  if (::access((std::string(kPgBin) + "/initdb").c_str(), X_OK) != 0 ||
      ::access(kPostgresDriver, R_OK) != 0) {
    return false;
  }
  // initdb and the server refuse to run as root, so as root they are started under the postgres
  // account.
  const std::string asServer = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
  const std::string bin = std::string(kPgBin) + "/";
  // mkdtemp makes its folder accessible to the owner alone, so it is opened up for the postgres
  // account to reach its own subfolder. The -w option waits until the server accepts connections,
  // which createdb below relies on. With fsync off, commits don't wait for the disk, so the figure
  // leaves that cost out.
  pgStarted = sh("chmod 755 " + dir + " && mkdir -p " + pgDir() + " && chown postgres " + pgDir()) == 0 &&
              sh(asServer + bin + "initdb -D " + pgDir() + "/data -A trust -U qv --no-sync") == 0 &&
              sh(asServer + bin + "pg_ctl -D " + pgDir() + "/data -l " + pgDir() + "/log -w -o \"-k " +
                 pgDir() + " -c listen_addresses='' -p 55439 -c fsync=off\" start") == 0;
  // pgStarted is kept apart from the return value: if createdb fails the database isn't used, but
  // stopPostgres still knows there is a server to stop.
  return pgStarted && sh(bin + "createdb -h " + pgDir() + " -p 55439 -U qv certs") == 0;
}
// An immediate stop skips the orderly shutdown. The data is about to be deleted, so nothing is
// lost by it.
void stopPostgres() {
  if (!pgStarted) return;
  const std::string asServer = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
  (void)sh(asServer + std::string(kPgBin) + "/pg_ctl -D " + pgDir() + "/data -m immediate stop");
}

// One issue: a server session on the store answering our client's MAC'd ir for a PKI user.
bool issueOnce(int store, int caKey, int ca, int user, int request) {
  int client = -1;
  const int server = benchpki::storeServerSession(QUIL_SESSION_CMP_SERVER, kServerPort, store, caKey);
  if (server == -1) return false;
  int serverStatus = -1;
  // Activating the server session blocks until a client has been dealt with, so it needs a thread
  // of its own while this one plays the client.
  std::thread thread([&] { serverStatus = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
  // The client may connect only once the server listens. If that never happens, status stays -1
  // and no client session is made.
  int status = waitForListener(kServerPort) ? 0 : -1;
  if (status == 0) status = quilCreateSession(&client, QUIL_UNUSED, QUIL_SESSION_CMP);
  if (status == 0) {
    // The client proves itself with the id and issue password of the user object that was added to
    // the store beforehand.
    const std::string id = attributeText(user, QUIL_ATTR_CERT_PKIUSER_ID);
    const std::string password = attributeText(user, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD);
    (void)quilSetAttributeString(client, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9);
    (void)quilSetAttribute(client, QUIL_ATTR_SESS_SERVER_PORT, kServerPort);
    (void)quilSetAttribute(client, QUIL_ATTR_SESS_REQUESTTYPE, 1);
    (void)quilSetAttributeString(client, QUIL_ATTR_SESS_USERNAME, id.data(), static_cast<int>(id.size()));
    (void)quilSetAttributeString(client, QUIL_ATTR_SESS_PASSWORD, password.data(),
                                 static_cast<int>(password.size()));
    (void)quilSetAttribute(client, QUIL_ATTR_SESS_CACERTIFICATE, ca);
    (void)quilSetAttribute(client, QUIL_ATTR_SESS_REQUEST, request);
    status = quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1);
    (void)quilDestroySession(client);
  }
  // When the client fails, the server may still be waiting for a connection and the join below
  // would never return. This lets it go first.
  if (status != 0) benchpki::releaseWaitingServer(kServerPort);
  // serverStatus is written by the thread, so it may be read, and the server session destroyed,
  // only after the join.
  thread.join();
  (void)quilDestroySession(server);
  if (status != 0 || serverStatus != 0) std::printf("issue failed: client %d, server %d\n", status, serverStatus);
  return status == 0 && serverStatus == 0;
}

// Issues per second on the store behind dsn; PKI users, keys and requests are made first.
double ourServerRate(const char* dsn) {
  int store = -1;
  if (quilKeysetOpen(&store, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, dsn, QUIL_KEYOPT_CREATE) != 0) {
    std::printf("couldn't create the store on %s\n", dsn);
    return 0;
  }
  const int caKey = loadKey(path("ca.key"), false);
  const int ca = importDer(path("ca.der"));
  std::vector<int> users, requests;
  bool ready = caKey != -1 && ca != -1 && attachCert(caKey, path("ca.der"));
  // Stops at the first failure. The handles are pushed even then, with -1 for what wasn't created,
  // so that the cleanup below finds those that were.
  for (int i = 0; ready && i < kIssues; i++) {
    int user = -1, request = -1, key = -1;
    const std::string cn = "Bench " + std::to_string(i);
    // The key size is given in bytes, 256 for RSA-2048. Generating keys is slow and varies in
    // length, so it is done here, before the clock starts.
    ready = quilCreateCert(&user, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER) == 0 &&
            quilSetAttributeString(user, QUIL_ATTR_DN_COUNTRYNAME, "NZ", 2) == 0 &&
            quilSetAttributeString(user, QUIL_ATTR_DN_COMMONNAME, cn.data(), static_cast<int>(cn.size())) == 0 &&
            quilCAAddItem(store, user) == 0 &&
            quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) == 0 &&
            quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, cn.data(), static_cast<int>(cn.size())) == 0 &&
            quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 256) == 0 && quilGenerateKey(key) == 0 &&
            quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_CRMF_REQUEST) == 0 &&
            quilSetAttribute(request, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, key) == 0 &&
            quilSetAttributeString(request, QUIL_ATTR_DN_COMMONNAME, cn.data(), static_cast<int>(cn.size())) == 0 &&
            quilSignCert(request, key) == 0;
    users.push_back(user);
    requests.push_back(request);
    // The request is already signed and carries its public key, so the key context isn't needed
    // for the issue itself.
    if (key != -1) (void)quilDestroyContext(key);
  }
  double rate = 0;
  if (ready) {
    const auto start = std::chrono::steady_clock::now();
    int done = 0;
    while (done < kIssues && issueOnce(store, caKey, ca, users[done], requests[done])) done++;
    // Each issue uses its own user and request. If one fails the loop ends early and the result is
    // 0.
    rate = done == kIssues ? done / seconds(start) : 0;
  } else {
    std::printf("couldn't prepare the PKI users and requests on %s\n", dsn);
  }
  // Objects go before the store is closed, and entries of -1 are skipped.
  for (int object : users) if (object != -1) (void)quilDestroyCert(object);
  for (int object : requests) if (object != -1) (void)quilDestroyCert(object);
  if (ca != -1) (void)quilDestroyCert(ca);
  if (caKey != -1) (void)quilDestroyContext(caKey);
  (void)quilKeysetClose(store);
  return rate;
}

std::pair<double, double> ourServerRates() {
  // The environment and the database server must be in place before quilInit and the first
  // connection, since the ODBC settings are read then.
  writeOdbcConfig();
  const bool postgres = startPostgres();
  if (quilInit() != 0) return {0, 0};
  const double sqlite = ::access(kSqliteDriver, R_OK) == 0 ? ourServerRate("bench") : 0;
  const double pg = postgres ? ourServerRate("benchpg") : 0;
  (void)quilEnd();
  stopPostgres();
  return {sqlite, pg};
}

}  // namespace

int main(int argc, char** argv) {
  // The first run starts the program again in a new network namespace with this variable set; the
  // second finds it and does the work. Without the variable the program would start itself without
  // end.
  if (std::getenv("QV_BENCH_NAMESPACE") == nullptr) {
    // Lacking root ends the run with status 0, so it counts as skipped and not as failed.
    if (::geteuid() != 0) {
      std::printf("cmp: needs root for a network namespace\n");
      return 0;
    }
    // The loopback interface of a new namespace is down, so it has to be brought up before
    // anything can use 127.0.0.1.
    const std::string command = std::string("timeout 600 unshare --net sh -c 'ip link set lo up && "
                                            "QV_BENCH_NAMESPACE=1 exec ") + argv[0] + "'";
    return std::system(command.c_str()) == 0 ? 0 : 1;
  }
  (void)argc;
  if (!makePki()) {
    std::printf("cmp: couldn't make the test PKI with openssl\n");
    return 0;
  }
  // The store figures are finished before the mock starts, so the two parts don't compete for the
  // processor.
  const auto [sqlite, postgres] = ourServerRates();
  const pid_t mock = startMock();
  const double openssl = opensslRate();
  const double ours = ourClientRate();
  benchpeer::stopPeer(mock);
  (void)std::system(("rm -rf " + dir).c_str());
  std::printf("issues from our client to our server (ir, certConf, store commits), %d each\n",
              kIssues);
  std::printf("  CA store on SQLite:            %8.1f /s\n", sqlite);
  std::printf("  CA store on PostgreSQL:        %8.1f /s\n", postgres);
  // Printed only when there is a SQLite figure to divide by. A missing PostgreSQL server then
  // shows as 0.00.
  if (sqlite > 0) std::printf("  ratio PostgreSQL/SQLite:       %8.2f\n", postgres / sqlite);
  std::printf("signed cr transactions against the openssl mock, RSA-2048, %d each\n", kRepeat);
  std::printf("  openssl cmp -repeat:          %8.1f /s\n", openssl);
  std::printf("  ours, a session per transaction: %8.1f /s\n", ours);
  if (openssl > 0) std::printf("  ratio ours/openssl:            %8.2f (target 0.8)\n", ours / openssl);
  return 0;
}
