// fileBuildQuilvanePath: the per-user folder under the user's data directory, never elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "streams/stream.h"
#include "tests/streams/stream_test_support.h"

namespace qv {
namespace {

// Checks the text, length and status from fileBuildQuilvanePath, and the folder it creates or
// refuses. SetUp points XDG_DATA_HOME below a new base, and TearDown puts HOME and XDG_DATA_HOME
// back, because the whole process shares them. Tests go through build(), change the variables or
// the folder's mode, owner or kind, and build again. The case without a home changes uid, so it
// runs in a child.
class FilePath : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = test::freshDir("paths");
    savedHome_ = getenv("HOME");
    savedData_ = getenv("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", savedHome_.c_str(), 1);
    setenv("XDG_DATA_HOME", savedData_.c_str(), 1);
  }
  [[nodiscard]] static std::string build(int32_t option, const char* name, int32_t* status,
                                         int32_t size = 260) {
    std::string buffer(static_cast<size_t>(size), '#');
    // If a successful call left length at -1, the cast would make it the largest size_t and substr
    // would return the whole buffer with its '#' filler, so the comparison would fail.
    int32_t length = -1;
    *status = fileBuildQuilvanePath(buffer.data(), size, &length, name,
                                    name ? static_cast<int32_t>(strlen(name)) : 0, option);
    return (*status == QUIL_OK) ? buffer.substr(0, static_cast<size_t>(length)) : std::string();
  }
  std::string base_;
  std::string savedHome_;
  std::string savedData_;
};

TEST_F(FilePath, OptionsGiveTheExactTextAndLength) {
  const std::string folder = base_ + "/data/quilvane";
  int32_t status = 0;
  // Option 2 only reads: nothing is created.
  EXPECT_EQ(build(BUILDPATH_GETPATH, "quilvane", &status), folder + "/quilvane.p15");
  EXPECT_EQ(status, QUIL_OK);
  EXPECT_FALSE(test::fileExists(base_ + "/data"));
  EXPECT_EQ(build(BUILDPATH_RNDSEEDFILE, nullptr, &status), folder + "/randseed.dat");
  EXPECT_FALSE(test::fileExists(folder));
  // With no umask, the 0700 checked below can come only from the builder.
  const mode_t old = umask(0);
  EXPECT_EQ(build(BUILDPATH_CREATEPATH, "quilvane", &status), folder + "/quilvane.p15");
  umask(old);
  struct stat info {};
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((base_ + "/data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // No terminator after the name: the byte after the counted text is untouched.
  std::string buffer(260, '#');
  int32_t length = 0;
  ASSERT_EQ(fileBuildQuilvanePath(buffer.data(), 260, &length, "k", 1, BUILDPATH_GETPATH), QUIL_OK);
  // Six more than the folder: the slash, the one-letter name and the four characters of ".p15".
  EXPECT_EQ(length, static_cast<int32_t>(folder.size() + 6));
  EXPECT_EQ(buffer[static_cast<size_t>(length)], '#');
}

TEST_F(FilePath, ArgumentAndSizeRefusals) {
  int32_t status = 0;
  (void)build(BUILDPATH_GETPATH, "quilvane", &status, 259);
  // 259 is refused whatever the text needs, while the 260 that build() passes by default is
  // accepted.
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  (void)build(BUILDPATH_GETPATH, "quilvane", &status, 32);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  (void)build(BUILDPATH_RNDSEEDFILE, "name", &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  (void)build(BUILDPATH_GETPATH, nullptr, &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  (void)build(4, "quilvane", &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  (void)build(BUILDPATH_GETPATH, "../escape", &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  // A base that leaves too little room: OVERFLOW.
  const std::string longBase = base_ + "/" + std::string(240 - base_.size(), 'd');
  // longBase is 241 characters, so the folder is 250 with "/quilvane". Adding "/quilvane.p15"
  // makes 263, too long for 260 but not for 300. base_ itself has to be shorter than 240.
  setenv("XDG_DATA_HOME", longBase.c_str(), 1);
  (void)build(BUILDPATH_GETPATH, "quilvane", &status);
  EXPECT_EQ(status, QUIL_ERROR_OVERFLOW);
  (void)build(BUILDPATH_GETPATH, "quilvane", &status, 300);
  EXPECT_EQ(status, QUIL_OK);
  (void)build(BUILDPATH_GETPATH, std::string(50, 'n').c_str(), &status, 300);
  // 250 + 1 + 50 + 4 = 305, over 300.
  EXPECT_EQ(status, QUIL_ERROR_OVERFLOW);
  // Room for the name but not for the folder plus twice the name.
  (void)build(BUILDPATH_GETPATH, std::string(40, 'n').c_str(), &status, 300);
  // The text would fit, 250 + 1 + 40 + 4 = 295, but 250 + 2 * 40 = 330 is over 300, and that is
  // INTERNAL, not OVERFLOW.
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
}

TEST_F(FilePath, FolderThatIsNotPrivateIsRefused) {
  const std::string folder = base_ + "/data/quilvane";
  int32_t status = 0;
  (void)build(BUILDPATH_CREATEPATH, "a", &status);
  ASSERT_EQ(status, QUIL_OK);
  ASSERT_EQ(chmod(folder.c_str(), 0770), 0);  // group-writable
  // The options that only read refuse the folder too, not just the one that creates it.
  for (const int32_t option : {BUILDPATH_CREATEPATH, BUILDPATH_GETPATH, BUILDPATH_RNDSEEDFILE}) {
    (void)build(option, option == BUILDPATH_RNDSEEDFILE ? nullptr : "a", &status);
    EXPECT_EQ(status, QUIL_ERROR_OPEN) << option;
  }
  // Back to 0700, so the next refusal can come only from the owner.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), test::kNobodyUid, test::kNobodyGid), 0);  // another owner
    (void)build(BUILDPATH_GETPATH, "a", &status);
    EXPECT_EQ(status, QUIL_ERROR_OPEN);
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  }
  // A link in the folder's place, even to a private folder of ours.
  const std::string real = base_ + "/real";
  // real has the right mode and owner, which leaves the link as the only reason to refuse.
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  // rmdir succeeds only on an empty directory, so this also shows that building a path puts no
  // file in the folder.
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), folder.c_str()), 0);
  (void)build(BUILDPATH_CREATEPATH, "a", &status);
  EXPECT_EQ(status, QUIL_ERROR_OPEN);
  (void)build(BUILDPATH_GETPATH, "a", &status);
  EXPECT_EQ(status, QUIL_ERROR_OPEN);
}

TEST_F(FilePath, HomeFallbacks) {
  int32_t status = 0;
  const std::string home = base_ + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(build(BUILDPATH_GETPATH, "k", &status), home + "/.local/share/quilvane/k.p15");
  setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(build(BUILDPATH_RNDSEEDFILE, nullptr, &status), home + "/.local/share/quilvane/randseed.dat");
}

int noHomeAtAll(void*) {
  // A uid with no password entry, and no variables to say where home is.
  if (!test::dropPrivileges(54321, 54321)) return 90;
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  // 300 bytes is over the 260 minimum, so the size can't be the reason for the refusal.
  char buffer[300];
  int32_t length = 0;
  const int32_t status =
      fileBuildQuilvanePath(buffer, sizeof(buffer), &length, "k", 1, BUILDPATH_CREATEPATH);
  return (status == QUIL_ERROR_OPEN) ? 0 : 1;
}

TEST_F(FilePath, NoHomeAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a uid without a password entry";
  EXPECT_EQ(test::runInChild(noHomeAtAll, nullptr), 0);
}

}  // namespace
}  // namespace qv
