// Several writer processes on one SQLite data source, and a writer killed mid-stream: every add
// a writer saw succeed is in the database, the database stays whole, and nothing else is lost.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "tests/keysets/dbms_test_support.h"

// Runs writer programs as separate processes against one database and compares the ids they claim
// to have added with what sqlite reads back. A Writer from spawnWriter carries the pid and the
// read end of its output pipe; drain empties that pipe and reaps the process, and reported turns
// the text into a set of ids. The suite makes the certificates once, while each test starts from a
// keyset just created and closed. The last test puts threads of this process in the writers'
// place.
extern char** environ;

namespace qv::dbtest {
namespace {

constexpr int kWriters = 8;
constexpr int kPerWriter = 200;

std::string writerPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ctest_keysets_dbms_writer")
      .string();
}

struct Writer {
  pid_t pid = -1;
  int output = -1;
};

// A pid of -1 means no process was started. Callers check it before draining, because waitpid with
// -1 would wait for any child.
Writer spawnWriter(const std::string& dsn, const std::string& dir, int start, int count) {
  int pipeFds[2];
  Writer writer;
  if (pipe(pipeFds) != 0) return writer;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const std::string path = writerPath(), startText = std::to_string(start),
                    countText = std::to_string(count);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(dsn.c_str()),
                  const_cast<char*>(dir.c_str()), const_cast<char*>(startText.c_str()),
                  const_cast<char*>(countText.c_str()), nullptr};
  if (posix_spawn(&writer.pid, path.c_str(), &actions, nullptr, argv, environ) != 0) writer.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end at once. While it stayed open, drain would see no end of file,
  // and writers spawned later would inherit it too.
  close(pipeFds[1]);
  writer.output = pipeFds[0];
  return writer;
}

// Everything the writer printed until it ended; its exit status.
std::string drain(Writer* writer, int* exitStatus) {
  std::string text;
  char buffer[4096];
  // The pipe is emptied before waitpid: a writer blocked on a full pipe could not exit, and the
  // two processes would wait for each other.
  ssize_t n;
  while ((n = read(writer->output, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(writer->output);
  int status = 0;
  (void)waitpid(writer->pid, &status, 0);
  *exitStatus = status;
  return text;
}

std::set<int> reported(const std::string& text, int* failures) {
  std::set<int> ids;
  std::istringstream lines(text);
  std::string word;
  int id = 0;
  *failures = 0;
  // Reads words, not lines: "ok 17" adds 17, while "fail 17" counts one failure and then passes
  // over 17 as an unknown word. A killed writer can leave a bare "ok" at the end; reading the id
  // then fails and the loop ends without adding one.
  while (lines >> word) {
    if (word == "ok" && lines >> id) ids.insert(id);
    if (word == "fail" || word == "open") (*failures)++;
  }
  return ids;
}

class DbmsConcurrencyTest : public DbmsTest {
 protected:
  static void SetUpTestSuite() {
    DbmsTest::SetUpTestSuite();
    certs = new TempDir;
    const char* data = std::getenv("QV_TEST_DATA");
    const std::string script =
        std::string(data != nullptr ? data : "tests/keysets/data") + "/dbms_make_certs.py";
    made = run("/usr/bin/python3 " + script + " " + certs->path + " " +
               std::to_string(kWriters * kPerWriter));
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
    DbmsTest::TearDownTestSuite();
  }
  void SetUp() override {
    DbmsTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be tested for here.
    if (IsSkipped()) return;
    if (!made) {
      if (isCI()) FAIL() << "python3-cryptography is missing";
      GTEST_SKIP() << "python3-cryptography is missing";
    }
    ASSERT_TRUE(std::filesystem::exists(writerPath()));
    int keyset = -1;
    ASSERT_EQ(create(&keyset), 0);
    ASSERT_EQ(quilKeysetClose(keyset), 0);
  }
  static TempDir* certs;
  static bool made;
};
TempDir* DbmsConcurrencyTest::certs = nullptr;
bool DbmsConcurrencyTest::made = false;

TEST_F(DbmsConcurrencyTest, ManyWritersAllLand) {
  std::vector<Writer> writers;
  for (int i = 0; i < kWriters; i++) {
    // Starts are 200 apart, so writer 3 gets 600. All writers are started before the first is
    // drained, so that they compete for the database.
    writers.push_back(spawnWriter(dsn(), certs->path, i * kPerWriter, kPerWriter));
    ASSERT_GT(writers.back().pid, 0);
  }
  std::set<int> all;
  int failures = 0;
  for (Writer& writer : writers) {
    int exitStatus = 0, writerFailures = 0;
    const std::set<int> ids = reported(drain(&writer, &exitStatus), &writerFailures);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
    all.insert(ids.begin(), ids.end());
    failures += writerFailures;
  }
  // A failed add is a status with nothing stored; with the driver's lock wait none fail.
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kPerWriter));
  EXPECT_EQ(sqlite(database(), "SELECT count(*) FROM certificates"), std::to_string(all.size()) + "\n");
}

TEST_F(DbmsConcurrencyTest, KilledWriterLosesNothingItReported) {
  int next = 0;
  for (const int delayMs : {30, 120, 400}) {
    SCOPED_TRACE(delayMs);
    Writer writer = spawnWriter(dsn(), certs->path, next, kPerWriter);
    ASSERT_GT(writer.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // The writer may already have ended by itself, so its exit status isn't checked. Its pid can't
    // be reused until drain reaps it, so the signal can't hit another process.
    kill(writer.pid, SIGKILL);
    int exitStatus = 0, failures = 0;
    const std::set<int> ids = reported(drain(&writer, &exitStatus), &failures);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sqlite(database(), "PRAGMA integrity_check"), "ok\n");
    // Checked in one direction only: a row may be stored whose "ok" was not yet printed. The
    // newline in the search keeps "Writer 1" from matching "Writer 17".
    const std::string names = sqlite(database(), "SELECT CN FROM certificates");
    for (const int id : ids) {
      EXPECT_NE(names.find("Writer " + std::to_string(id) + "\n"), std::string::npos) << id;
    }
    // Moves on by the full 200 even after an early kill, so that the next writer doesn't meet rows
    // already stored.
    next += kPerWriter;
  }
}

TEST_F(DbmsConcurrencyTest, ThreadsWithTheirOwnKeysets) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<int> added(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t, &added] {
      int keyset = -1;
      if (open(&keyset) != 0) return;
      for (int i = t * kEach; i < (t + 1) * kEach; i++) {
        const Bytes der = readFile(certs->file("cert_" + std::to_string(i) + ".der"));
        const int cert = importCert(der);
        if (cert <= 0) continue;
        if (quilAddPublicKey(keyset, cert) == 0) added[static_cast<size_t>(t)]++;
        (void)quilDestroyCert(cert);
      }
      int found = -1;
      if (quilGetPublicKey(keyset, &found, QUIL_KEYID_URI,
                           ("user" + std::to_string(t * kEach) + "@example.com").c_str()) == 0) {
        (void)quilDestroyCert(found);
      } else {
        // A failed lookup replaces the count, so the check after the joins fails even if all 50
        // adds succeeded.
        added[static_cast<size_t>(t)] = -1;
      }
      (void)quilKeysetClose(keyset);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(added[static_cast<size_t>(t)], kEach) << t;
  EXPECT_EQ(sqlite(database(), "SELECT count(*) FROM certificates"),
            std::to_string(kThreads * kEach) + "\n");
}

}  // namespace
}  // namespace qv::dbtest
