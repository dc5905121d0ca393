// sFileOpen against hostile and ordinary file-system objects, sharing, and private files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "streams/stream.h"
#include "tests/streams/stream_test_support.h"

namespace qv {
namespace {

// Opens regular files, FIFOs, directories, links and a device through sFileOpen, then checks the
// status, the stream left behind and the object on disk. Each test builds its paths with path()
// under the directory SetUp gets for it. Sharing needs a second process: a forked child holds the
// file while the parent tries to open it, and two pipes keep them in step. Permission checks also
// run in a child, because they give up root and the test process must keep it.
class FileOpen : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::freshDir("open"); }
  [[nodiscard]] std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

struct OpenCase {
  const char* name;
  std::string path;
  int32_t mode;
  int32_t expected;
};

TEST_F(FileOpen, Table) {
  const std::string existing = path("existing.bin");
  test::writeWholeFile(existing, {1, 2, 3});
  const std::string fifo = path("fifo");
  // Nobody opens the other end of this FIFO. A blocking open for reading would wait for a writer
  // without end, so its rows also show that sFileOpen returns at all.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = path("subdir");
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  // A bad mode is INTERNAL even though the file exists, an object of the wrong kind is OPEN, and a
  // name that leads nowhere is NOTFOUND. That holds for read/write on a missing file too, since
  // that mode creates nothing.
  const OpenCase cases[] = {
      {"mode 0", existing, 0, QUIL_ERROR_INTERNAL},
      {"mode 4 alone (no access bit)", existing, FILE_MODE_EXCLUSIVE, QUIL_ERROR_INTERNAL},
      {"long-path prefix", "\\\\?\\C:\\key.p15", FILE_MODE_READ, QUIL_ERROR_OPEN},
      {"trailing dot", existing + ".", FILE_MODE_READ, QUIL_ERROR_OPEN},
      {"null device, read", "/dev/null", FILE_MODE_READ, QUIL_ERROR_OPEN},
      {"null device, read/write", "/dev/null", FILE_MODE_READWRITE, QUIL_ERROR_OPEN},
      {"null device, write alone", "/dev/null", FILE_MODE_WRITE, QUIL_ERROR_OPEN},
      {"FIFO, read", fifo, FILE_MODE_READ, QUIL_ERROR_OPEN},
      {"FIFO, read/write", fifo, FILE_MODE_READWRITE, QUIL_ERROR_OPEN},
      {"FIFO, write alone", fifo, FILE_MODE_WRITE, QUIL_ERROR_OPEN},
      {"directory, read", subdir, FILE_MODE_READ, QUIL_ERROR_OPEN},
      {"directory, read/write", subdir, FILE_MODE_READWRITE, QUIL_ERROR_OPEN},
      {"directory, write alone", subdir, FILE_MODE_WRITE, QUIL_ERROR_OPEN},
      {"missing file, read", path("missing.bin"), FILE_MODE_READ, QUIL_ERROR_NOTFOUND},
      {"missing file, read/write", path("missing.bin"), FILE_MODE_READWRITE, QUIL_ERROR_NOTFOUND},
      {"missing directory, read", path("nodir/file.bin"), FILE_MODE_READ, QUIL_ERROR_NOTFOUND},
      {"missing directory, write", path("nodir/file.bin"), FILE_MODE_WRITE, QUIL_ERROR_NOTFOUND},
      {"file as a directory", existing + "/x", FILE_MODE_READ, QUIL_ERROR_NOTFOUND},
      {"existing file, read", existing, FILE_MODE_READ, QUIL_OK},
      {"existing file, exclusive read/write", existing, FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE, QUIL_OK},
  };
  for (const OpenCase& openCase : cases) {
    SCOPED_TRACE(openCase.name);
    Stream s;
    EXPECT_EQ(sFileOpen(&s, openCase.path.c_str(), openCase.mode), openCase.expected);
    if (openCase.expected != QUIL_OK) {
      // A failed open leaves a file-typed record with no handle, which close accepts.
      EXPECT_EQ(s.type, STREAM_TYPE_FILE);
      // Descriptor 0 is a valid handle. If a failed open left 0 here, the close below would shut
      // standard input, and the fcntl check after the loop would fail.
      EXPECT_EQ(s.fileHandle, FILE_HANDLE_INVALID);
    }
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
  }
  EXPECT_NE(fcntl(0, F_GETFD), -1);  // nothing closed descriptor 0
  EXPECT_TRUE(test::fileExists(fifo));
  EXPECT_EQ(test::readWholeFile(existing), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FileOpen, WidePrefixAndModeBits) {
  // UTF-16 text: each character is followed by a zero byte, so read as a C string it stops after
  // one backslash. OPEN is expected, not the NOTFOUND that a missing file of that name would give.
  const char widePrefix[] = {'\\', 0, '\\', 0, '?', 0, '\\', 0, 'C', 0, 0, 0};
  Stream s;
  EXPECT_EQ(sFileOpen(&s, widePrefix, FILE_MODE_READ), QUIL_ERROR_OPEN);
  // Mode 2 on an existing file empties it.
  const std::string file = path("replace.bin");
  test::writeWholeFile(file, {1, 2, 3, 4});
  ASSERT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_WRITE), QUIL_OK);
  EXPECT_EQ(test::fileSize(file), 0);
  EXPECT_EQ(s.flags & STREAM_FLAG_READONLY, 0);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
  ASSERT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READ), QUIL_OK);
  EXPECT_NE(s.flags & STREAM_FLAG_READONLY, 0);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
  // The keyset code passes 0x1E; the high bit is its own and the open is 0x0E.
  const std::string keyset = path("keyset.p15");
  // Under this mask a plain 0666 creation would end as 0644, so the 0600 expected below shows that
  // the open chose the mode itself.
  umask(022);
  ASSERT_EQ(sFileOpen(&s, keyset.c_str(), 0x1E), QUIL_OK);
  struct stat info {};
  ASSERT_EQ(stat(keyset.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
}

TEST_F(FileOpen, PrivateFilesAreExactly0600) {
  // Mask 0 would let every bit through, 077 gives 0600 by itself and 022 lies between, so only a
  // mode set regardless of the mask passes all three.
  for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const mode_t old = umask(mask);
    const std::string file = path("private.p15");
    test::writeWholeFile(file, {9, 9, 9});
    // chmod ignores the umask, so the file starts as 0666 under each mask and the private open has
    // to tighten a file that already exists.
    chmod(file.c_str(), 0666);
    Stream s;
    ASSERT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_WRITE | FILE_MODE_PRIVATE), QUIL_OK);
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_size, 0);
    // Without the private bit a new file follows the umask.
    const std::string plain = path("plain.bin");
    ASSERT_EQ(sFileOpen(&s, plain.c_str(), FILE_MODE_WRITE), QUIL_OK);
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
    ASSERT_EQ(stat(plain.c_str(), &info), 0);
    // Expected are 0666, 0600 and 0644 for masks 0, 077 and 022. The same name is used in each
    // pass, so from the second on the file already exists with the previous mask's bits, and the
    // replacing open must yield those of the current mask.
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
    umask(old);
  }
}

TEST_F(FileOpen, LinkWherePrivateFileBelongs) {
  const std::string target = path("target.bin");
  test::writeWholeFile(target, {1, 2, 3});
  const std::string link = path("link.p15");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const int32_t mode : {FILE_MODE_WRITE | FILE_MODE_PRIVATE, FILE_MODE_READWRITE | FILE_MODE_PRIVATE,
                             0x1E}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Stream s;
    EXPECT_EQ(sFileOpen(&s, link.c_str(), mode), QUIL_ERROR_OPEN);
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
  }
  EXPECT_EQ(test::readWholeFile(target), (std::vector<uint8_t>{1, 2, 3}));
  struct stat info {};
  // lstat looks at the link itself; stat would follow it and report a regular file even with the
  // link intact.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // An ordinary open follows the link.
  Stream s;
  EXPECT_EQ(sFileOpen(&s, link.c_str(), FILE_MODE_READ), QUIL_OK);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
}

// A child holds the file (with the given mode) until the parent writes to the pipe.
struct Holder {
  std::string file;
  int32_t mode;
  int ready[2];
  int release[2];
};

// Runs in the child. The result of the open goes through the pipe and not the exit code, because
// the parent needs it while the file is still held. Exit codes are 0 for a good close, 2 when the
// report can't be written, 3 when the release byte doesn't arrive and 4 when the close fails.
int holdFile(void* context) {
  auto* holder = static_cast<Holder*>(context);
  Stream s;
  const char result = (sFileOpen(&s, holder->file.c_str(), holder->mode) == QUIL_OK) ? 'y' : 'n';
  if (write(holder->ready[1], &result, 1) != 1) return 2;
  char done = 0;
  if (read(holder->release[0], &done, 1) != 1) return 3;
  return (sFileClose(&s) == QUIL_OK) ? 0 : 4;
}

struct BusyCase {
  const char* name;
  int32_t holderMode;
  int32_t openerMode;
  int32_t expected;
};

TEST_F(FileOpen, AFileHeldByAnotherProcessIsBusy) {
  const std::string file = path("held.bin");
  // Of these pairs only a reader next to a reader gets in. An exclusive holder shuts out even a
  // plain reader, and a plain reader shuts out both a writer and an exclusive reader. Busy is
  // reported as TIMEOUT.
  const BusyCase cases[] = {
      {"exclusive holder, exclusive opener", FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE,
       FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE, QUIL_ERROR_TIMEOUT},
      {"exclusive holder, reader", FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE, FILE_MODE_READ,
       QUIL_ERROR_TIMEOUT},
      {"exclusive holder, replacer", FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE, FILE_MODE_WRITE,
       QUIL_ERROR_TIMEOUT},
      {"reader holder, reader", FILE_MODE_READ, FILE_MODE_READ, QUIL_OK},
      {"reader holder, writer", FILE_MODE_READ, FILE_MODE_READWRITE, QUIL_ERROR_TIMEOUT},
      {"reader holder, exclusive reader", FILE_MODE_READ, FILE_MODE_READ | FILE_MODE_EXCLUSIVE,
       QUIL_ERROR_TIMEOUT},
  };
  for (const BusyCase& busyCase : cases) {
    SCOPED_TRACE(busyCase.name);
    test::writeWholeFile(file, {5, 6, 7});
    Holder holder{file, busyCase.holderMode, {-1, -1}, {-1, -1}};
    ASSERT_EQ(pipe(holder.ready), 0);
    ASSERT_EQ(pipe(holder.release), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child at once. Returning instead would let it carry on with the rest of the
    // test program as a second copy.
    if (pid == 0) _exit(holdFile(&holder));
    char result = 0;
    ASSERT_EQ(read(holder.ready[0], &result, 1), 1);
    ASSERT_EQ(result, 'y');
    Stream s;
    EXPECT_EQ(sFileOpen(&s, file.c_str(), busyCase.openerMode), busyCase.expected);
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
    // Busy is never silently replaced.
    EXPECT_EQ(test::readWholeFile(file), (std::vector<uint8_t>{5, 6, 7}));
    // The child is released only after the parent's open and close, so the two are sure to have
    // overlapped.
    ASSERT_EQ(write(holder.release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {holder.ready[0], holder.ready[1], holder.release[0], holder.release[1]}) close(fd);
  }
}

struct PermissionContext {
  std::string rootFile;
  std::string rootDirFile;
  std::string ownFile;
};

// Runs as an unprivileged user: exit code = index of the first failed check + 1.
int permissionChecks(void* context) {
  auto* paths = static_cast<PermissionContext*>(context);
  // 90 lies outside the check numbers 1 to 5, so a failed switch of user can't be taken for a
  // failed check.
  if (!test::dropPrivileges(test::kNobodyUid, test::kNobodyGid)) return 90;
  Stream s;
  if (sFileOpen(&s, paths->rootFile.c_str(), FILE_MODE_READ) != QUIL_ERROR_PERMISSION) return 1;
  if (sFileOpen(&s, paths->rootFile.c_str(), FILE_MODE_READWRITE) != QUIL_ERROR_PERMISSION) return 2;
  if (sFileOpen(&s, paths->rootDirFile.c_str(), FILE_MODE_WRITE) != QUIL_ERROR_PERMISSION) return 3;
  if (fileReadonly(paths->rootFile.c_str()) != TRUE_WORD) return 4;
  if (fileReadonly(paths->ownFile.c_str()) != FALSE_WORD) return 5;
  return 0;
}

TEST_F(FileOpen, NoPermission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  PermissionContext context;
  context.rootFile = path("root-only.bin");
  test::writeWholeFile(context.rootFile, {1});
  chmod(context.rootFile.c_str(), 0600);
  const std::string rootDir = path("rootdir");
  // Others may enter a 0755 directory but not create in it, so the missing new.bin must give
  // PERMISSION and not NOTFOUND.
  ASSERT_EQ(mkdir(rootDir.c_str(), 0755), 0);
  context.rootDirFile = rootDir + "/new.bin";
  context.ownFile = path("nobody.bin");
  test::writeWholeFile(context.ownFile, {2});
  ASSERT_EQ(chown(context.ownFile.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  EXPECT_EQ(test::runInChild(permissionChecks, &context), 0);
  EXPECT_FALSE(test::fileExists(context.rootDirFile));
}

// The immutable flag stops writing even for root, which permission bits don't, so no child with
// another uid is needed here.
TEST_F(FileOpen, ReadonlyByImmutableFlag) {
  const std::string file = path("immutable.bin");
  test::writeWholeFile(file, {1, 2});
  EXPECT_EQ(fileReadonly(file.c_str()), FALSE_WORD);
  EXPECT_EQ(fileReadonly(path("missing.bin").c_str()), FALSE_WORD);
  const std::string setFlag = "chattr +i '" + file + "' 2>/dev/null";
  // The uid is tested first, so chattr isn't run without root. A nonzero result means the flag
  // wasn't set.
  if (geteuid() != 0 || system(setFlag.c_str()) != 0) {
    GTEST_SKIP() << "the file system here takes no immutable flag";
  }
  EXPECT_EQ(fileReadonly(file.c_str()), TRUE_WORD);
  Stream s;
  EXPECT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READWRITE), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READ), QUIL_OK);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
  // An immutable file can't be deleted, so the flag has to go before anything can clear the
  // directory away.
  const std::string clearFlag = "chattr -i '" + file + "'";
  ASSERT_EQ(system(clearFlag.c_str()), 0);
}

}  // namespace
}  // namespace qv
