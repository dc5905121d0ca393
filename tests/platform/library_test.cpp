// Loading shared objects by name: bare names come from the system library directory only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

TEST(SafeLoadLibrary, BareNameComesFromTheSystemDirectory) {
  const fs::path systemDir = systemLibraryDirectory();
  // Checked first so that a machine without zlib stops here with the directory printed, rather
  // than looking like a loader failure.
  ASSERT_TRUE(fs::exists(systemDir / "libz.so.1")) << systemDir;
  void* zlib = SafeLoadLibrary("libz.so.1");
  ASSERT_NE(zlib, nullptr);
  EXPECT_NE(getLibraryFunction(zlib, "zlibVersion"), nullptr);
  EXPECT_EQ(getLibraryFunction(zlib, "noSuchFunction"), nullptr);
  freeLibrary(zlib);

  // An absolute path into the system directory is accepted as well as the bare name.
  void* byPath = SafeLoadLibrary((systemDir / "libz.so.1").c_str());
  ASSERT_NE(byPath, nullptr);
  freeLibrary(byPath);
}

TEST(SafeLoadLibrary, NeverFromTheCurrentDirectory) {
  const fs::path systemDir = systemLibraryDirectory();
  // The process ID in the name keeps test runs going on at the same time out of each other's
  // directory.
  const fs::path workDir = fs::temp_directory_path() / ("qv_safeload_" + std::to_string(getpid()));
  fs::create_directories(workDir);
  const std::string name = "libqv_only_in_cwd.so";
  // A copy of a real library under a new name: the file is loadable, so a null result below can't
  // be blamed on its contents.
  fs::copy_file(systemDir / "libz.so.1", workDir / name, fs::copy_options::overwrite_existing);
  const fs::path previous = fs::current_path();
  fs::current_path(workDir);
  // The loader itself would take it from here...
  void* direct = dlopen(("./" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  // EXPECT rather than ASSERT, since an early return would skip restoring the working directory,
  // which the whole process shares.
  EXPECT_NE(direct, nullptr);
  if (direct != nullptr) {
    dlclose(direct);
  }
  // ...we don't, in either spelling.
  EXPECT_EQ(SafeLoadLibrary(name.c_str()), nullptr);
  EXPECT_EQ(SafeLoadLibrary(("./" + name).c_str()), nullptr);
  // Goes back before the delete; otherwise later tests would run in a directory that no longer
  // exists.
  fs::current_path(previous);
  fs::remove_all(workDir);
}

TEST(SafeLoadLibrary, BadNames) {
  EXPECT_EQ(SafeLoadLibrary(nullptr), nullptr);
  EXPECT_EQ(SafeLoadLibrary(""), nullptr);
  const std::string longName(260, 'a');
  EXPECT_EQ(SafeLoadLibrary(longName.c_str()), nullptr);
  // Fits the name limit but not the combined path limit.
  const std::string longish(250, 'b');
  EXPECT_EQ(SafeLoadLibrary(longish.c_str()), nullptr);
  EXPECT_EQ(getLibraryFunction(nullptr, "x"), nullptr);
  // Passes simply by returning: a null handle must be tolerated.
  freeLibrary(nullptr);
}

TEST(AccessRights, OwnerOnlyModes) {
  EXPECT_EQ(initACLInfo(0), nullptr);
  EXPECT_EQ(initACLInfo(-1), nullptr);
  AclInfo* aclInfo = initACLInfo(0x1F01FF);
  ASSERT_NE(aclInfo, nullptr);
  const SecurityAttributes* attributes = getACLInfo(aclInfo);
  ASSERT_NE(attributes, nullptr);
  // Owner read and write for files; folders add the execute bit, without which the owner couldn't
  // enter them.
  EXPECT_EQ(attributes->fileMode, 0600u);
  EXPECT_EQ(attributes->folderMode, 0700u);
  freeACLInfo(aclInfo);
  freeACLInfo(nullptr);
  EXPECT_EQ(getACLInfo(nullptr), nullptr);
}

}  // namespace
}  // namespace qv::platform
