// The store shared by processes: eight issuers at once, an issuer killed at points in its run,
// and expiry two years on under faketime. Whatever a process saw succeed is in the store with
// its log rows; what failed or was cut off left no certificate without its log row.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "tests/keysets/ca_test_support.h"

// POSIX leaves it to the program to declare this. spawnWorker passes it on, so workers run in the
// test's own environment.
extern char** environ;

namespace qv::catest {
namespace {

// 8 workers with 50 requests each need 400 request files, numbered 0 to 399. Worker i starts at i
// * 50, so the ranges never overlap.
constexpr int kWorkers = 8;
constexpr int kPerWorker = 50;
// Protects the private key in ca.p15 and is handed to each issuer on its command line.
constexpr char kPassword[] = "store test";

// Looks beside the running test binary, so the result doesn't depend on the current directory.
std::string workerPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ctest_keysets_ca_worker")
      .string();
}

// A pid of -1 means nothing was started. output is the read end of the pipe on the worker's
// standard output, and drain closes it.
struct Worker {
  pid_t pid = -1;
  int output = -1;
};

// Runs args[0] with its standard output on a pipe and returns without waiting. posix_spawn doesn't
// search PATH, so args[0] must be a path.
Worker spawnWorker(const std::vector<std::string>& args) {
  int pipeFds[2];
  Worker worker;
  if (pipe(pipeFds) != 0) return worker;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  // posix_spawn wants non-const pointers but doesn't change the strings. They belong to args,
  // which outlives the call.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&worker.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    // After a failed spawn the pid's value is unspecified, so it's set back to the value callers
    // test for.
    worker.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its copy of the write end, or read in drain would never see the end of
  // the output.
  close(pipeFds[1]);
  worker.output = pipeFds[0];
  return worker;
}

// Blocks until the worker's output ends, then reaps it. Reading has to come first: a worker with a
// full pipe can't exit, so waiting for it before reading could hang. Call it once per worker, as
// it closes the descriptor. The exit status is dropped, and tests judge by the text.
std::string drain(Worker* worker) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(worker->output, buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(worker->output);
  int status = 0;
  (void)waitpid(worker->pid, &status, 0);
  return text;
}

// Collects the numbers from lines whose first word is what. With "ok", the line "ok 17" gives 17,
// while "fail 18" and lines without a number are passed over.
std::set<int> reported(const std::string& text, const char* what) {
  std::set<int> ids;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    int id = 0;
    if (words >> word && word == what && words >> id) ids.insert(id);
  }
  return ids;
}

// Being a set, the result ignores row order and folds repeated lines into one. Empty output gives
// an empty set.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// Adds to the store fixture what separate processes need: request files and a CA in a key file,
// both made once for the suite. Suite setup only records in made and keyFileMade whether that
// worked, and SetUp turns the flags into a skip or a failure for each test.
class CaStoreProcesses : public CaStoreTest {
 protected:
  static void SetUpTestSuite() {
    CaStoreTest::SetUpTestSuite();
    // A failed ASSERT in the base function only returns from that function, so a missing dir is
    // the sign that it stopped early.
    if (dir == nullptr) return;
    // Requests for RSA keys, made by python in parallel.
    const std::string script = dir->file("make_requests.py");
    // The temporary stream is destroyed at the end of this statement, which writes the script out
    // before python runs it.
    std::ofstream(script)
        << "import sys\n"
           "from multiprocessing import Pool\n"
           "from cryptography import x509\n"
           "from cryptography.hazmat.primitives import hashes, serialization\n"
           "from cryptography.hazmat.primitives.asymmetric import rsa\n"
           "from cryptography.x509.oid import NameOID\n"
           "def make(i):\n"
           "  key = rsa.generate_private_key(public_exponent=65537, key_size=2048)\n"
           "  name = x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, 'NZ'),\n"
           "                    x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'Quilvane Test'),\n"
           "                    x509.NameAttribute(NameOID.COMMON_NAME, 'Worker %d' % i)])\n"
           "  csr = x509.CertificateSigningRequestBuilder().subject_name(name).sign(key, "
           "hashes.SHA256())\n"
           "  open('%s/req_%d.der' % (sys.argv[1], i), 'wb').write(csr.public_bytes("
           "serialization.Encoding.DER))\n"
           "if __name__ == '__main__':\n"
           "  with Pool(6) as pool: pool.map(make, range(int(sys.argv[2])))\n";
    made = run("/usr/bin/python3 " + script + " " + dir->path + " " +
               std::to_string(kWorkers * kPerWorker));
    // The workers' CA: its key and certificate in a key file, read back with the certificate
    // attached as a keyset read attaches it.
    int keyFile = -1;
    // A handle such as ca.key means nothing in another process, so the workers get a CA of their
    // own that they can load from a file.
    const int key = newRsaKey("Worker CA");
    const int cert = makeCaCert(key, "Worker CA");
    int status = quilKeysetOpen(&keyFile, QUIL_UNUSED, QUIL_KEYSET_FILE,
                                dir->file("ca.p15").c_str(), QUIL_KEYOPT_CREATE);
    // Each step runs only if the one before it worked, so status keeps the first error.
    if (status == 0) status = quilAddPrivateKey(keyFile, key, kPassword);
    if (status == 0) status = quilAddPublicKey(keyFile, cert);
    EXPECT_EQ(status, 0) << errorText(keyFile);
    keyFileMade = status == 0;
    (void)quilDestroyCert(cert);
    (void)quilDestroyContext(key);
    if (keyFile >= 0) (void)quilKeysetClose(keyFile);
  }
  void SetUp() override {
    CaStoreTest::SetUp();
    // A skip in the base SetUp only returns from there, so it has to be checked for again here.
    if (IsSkipped()) return;
    if (!made) {
      if (dbtest::isCI()) FAIL() << "python3-cryptography is missing";
      GTEST_SKIP() << "python3-cryptography is missing";
    }
    ASSERT_TRUE(keyFileMade);
    ASSERT_TRUE(std::filesystem::exists(workerPath()));
  }
  // Hands the worker the store, the CA key and a range of requests. issuer(50, 50) stands for
  // req_50.der to req_99.der.
  Worker issuer(int start, int count) {
    return spawnWorker({workerPath(), "issue", dsn, dir->file("ca.p15"), kPassword, "Worker CA",
                        dir->path, std::to_string(start), std::to_string(count)});
  }
  // Every certificate has its issue row and every issue row its certificate.
  void expectConsistent() {
    // The comparison holds only while certificates come from one-step issue and none has been
    // revoked, expired or completed from pending, since only action 16 rows are read.
    const std::set<std::string> stored = lines(sql("SELECT certID FROM certificates"));
    const std::set<std::string> logged = lines(sql("SELECT certID FROM certLog WHERE action = 16"));
    EXPECT_EQ(stored, logged);
    EXPECT_EQ(count("certificates", "certID LIKE '--%'"), 0);
  }
  std::set<int> issuedWorkers() {
    std::set<int> ids;
    for (const std::string& cn : lines(sql("SELECT CN FROM certificates"))) {
      // Skips the 7 characters of "Worker ", so "Worker 137" gives 137. Each stored name must have
      // that prefix, so call this before issuing under any other name.
      ids.insert(std::atoi(cn.c_str() + std::strlen("Worker ")));
    }
    return ids;
  }
  static inline bool made = false;
  static inline bool keyFileMade = false;
};

// All workers start before the first is drained, so they compete for the store. One whose pipe
// fills up simply waits its turn to be read.
TEST_P(CaStoreProcesses, ManyIssuersAllLandWithTheirLogRows) {
  std::vector<Worker> workers;
  for (int i = 0; i < kWorkers; i++) {
    workers.push_back(issuer(i * kPerWorker, kPerWorker));
    ASSERT_GT(workers.back().pid, 0);
  }
  std::set<int> succeeded, failed;
  std::string firstText;
  int unopened = 0;
  for (Worker& worker : workers) {
    const std::string text = drain(&worker);
    // The start of the first output is kept only to explain a run in which nothing succeeded.
    if (firstText.empty()) firstText = text.substr(0, 200);
    // A worker whose store or key didn't open issued nothing, which is consistent too.
    if (text.rfind("open ", 0) == 0) unopened++;
    for (int id : reported(text, "ok")) succeeded.insert(id);
    for (int id : reported(text, "fail")) failed.insert(id);
  }
  // Under serializable isolation a clashing transaction fails whole; some always land.
  EXPECT_GT(succeeded.size(), 0u) << firstText;
  EXPECT_LT(unopened, kWorkers);
  // Every request must be accounted for once. If 2 workers didn't open the store, the other 6 must
  // report 300 numbers, and 300 + 2 * 50 makes 400. A number missing from the reports, or present
  // as both ok and fail, breaks the sum.
  EXPECT_EQ(succeeded.size() + failed.size() + static_cast<size_t>(unopened * kPerWorker),
            static_cast<size_t>(kWorkers * kPerWorker));
  // Equality works both ways: no reported success is missing, and no reported failure left a
  // certificate.
  EXPECT_EQ(issuedWorkers(), succeeded);
  expectConsistent();
}

TEST_P(CaStoreProcesses, KilledIssuerLeavesNoHalfChange) {
  // Counted from the spawn, so where in its run a worker is hit depends on the machine's speed.
  const int delaysMs[] = {150, 400, 900};
  int start = 0;
  std::set<int> succeeded;
  for (const int delay : delaysMs) {
    Worker worker = issuer(start, kPerWorker);
    ASSERT_GT(worker.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    (void)kill(worker.pid, SIGKILL);
    // What the worker wrote before it was killed is still in the pipe and can be read afterwards.
    for (int id : reported(drain(&worker), "ok")) succeeded.insert(id);
    // Each round uses fresh requests, because the keys of the last range may already have
    // certificates.
    start += kPerWorker;
    // What the killed process saw succeed is stored, and nothing stands half-done.
    const std::set<int> issued = issuedWorkers();
    // Checked in one direction only: a worker can be killed after its commit but before it prints
    // "ok", so issued may hold more. succeeded grows over the rounds, so earlier certificates are
    // checked again after each kill.
    for (int id : succeeded) EXPECT_EQ(issued.count(id), 1u) << id;
    expectConsistent();
  }
  if (GetParam() == Backend::Sqlite) {
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  }
  EXPECT_EQ(manage(QUIL_CERTACTION_CLEANUP, QUIL_UNUSED, QUIL_UNUSED), 0) << errorText(store);
  int again = -1;
  // Opened without the create flag, so the store left by the kills must still open as it is. It
  // stays open while the first connection issues once more.
  ASSERT_EQ(quilKeysetOpen(&again, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, dsn.c_str(), 0), 0);
  EXPECT_GT(issue(addRequest("After The Kills")), 0);
  (void)quilKeysetClose(again);
}

// One certificate stays live and one is revoked, so both tables hold a row. The worker then
// expires the store twice, once at today's date and once two years ahead, by when both rows must
// be out of date.
TEST_P(CaStoreProcesses, ExpiryTwoYearsOn) {
  KS_REQUIRE_PEER("test -x /usr/bin/faketime", "faketime");
  const int expiring = issue(addRequest("Expiring Leaf"));
  ASSERT_GT(expiring, 0);
  const int revoked = issue(addRequest("Revoked Leaf"));
  ASSERT_GT(revoked, 0);
  ASSERT_EQ(quilCAAddItem(store, keep(revocationRequest(revoked))), 0);
  // objects.back() is the revocation request that keep stored in the line above. Nothing else may
  // be kept in between.
  ASSERT_EQ(quilCACertManagement(nullptr, QUIL_CERTACTION_REVOKE_CERT, store, QUIL_UNUSED,
                                 objects.back()),
            0)
      << errorText(store);
  ASSERT_EQ(count("CRLs"), 1);
  // Today nothing has expired.
  Worker now = spawnWorker({workerPath(), "expire", dsn});
  // The 0 is a status, not a number of expired rows: the later run prints the same although it
  // does remove some.
  EXPECT_EQ(drain(&now), "expire 0\n");
  EXPECT_EQ(count("certificates"), 1);
  // faketime's preloaded library comes before a sanitizer's runtime, which it then tolerates.
  Worker later = spawnWorker({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                              "/usr/bin/faketime", "-f", "+2y", workerPath(), "expire", dsn});
  EXPECT_EQ(drain(&later), "expire 0\n");
  EXPECT_EQ(count("certificates"), 0);
  EXPECT_EQ(count("CRLs"), 0);
  // Only the live certificate gets an expiry row in the log. The revoked one leaves CRLs without
  // one, or a second line would show up here.
  EXPECT_EQ(sql("SELECT subjCertID FROM certLog WHERE action = 19"), storeID(expiring) + "\n");
}

INSTANTIATE_TEST_SUITE_P(CaStore, CaStoreProcesses,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace qv::catest
