// Runs of the library in child processes on a per-user folder of the test's own: what one run
// commits is what the next one finds, and no run sees the user's own folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "quilvane.h"

namespace qv {

// A child's check: the first that fails says where on stderr and ends the child with 1.
#define CHILD_REQUIRE(condition)                                                   \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                                    \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

class UserFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    savedHome_ = getenvOr("HOME");
    savedData_ = getenvOr("XDG_DATA_HOME");
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", savedHome_);
    restore("XDG_DATA_HOME", savedData_);
    std::filesystem::remove_all(dir_);
  }
  // One start of the library: the child starts it, runs the body, and must end it cleanly.
  static int runStart(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (quilInit() != QUIL_OK) _exit(251);
      const int result = body();
      const int endStatus = quilEnd();
      _exit(result != 0 ? result : (endStatus == QUIL_OK ? 0 : 252));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 253;
    return WEXITSTATUS(status);
  }
  std::string home() const { return dir_; }
  std::string inFolder(const std::string& name) const { return dir_ + "/data/quilvane/" + name; }
  std::string configFile() const { return dir_ + "/data/quilvane/quilvane.p15"; }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(dir_ + "/data/quilvane/" + name);
  }

 private:
  static std::string getenvOr(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
  }
  static void restore(const char* name, const std::string& value) {
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  std::string dir_;
  std::string savedHome_;
  std::string savedData_;
};


}  // namespace qv
