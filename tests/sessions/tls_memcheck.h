// Running this test program's own inner tests again under valgrind's memcheck, for the tests
// that mark secret data undefined and count memcheck's errors.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tlstest {

inline bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// The inner tests of filter under memcheck must all pass, passedLine naming their count ("[  PASSED
// ] 2 tests"), none skipped. Skips where memcheck can't run (fails under CI=true without valgrind).
inline void expectPassUnderMemcheck(const std::string& filter, const std::string& passedLine) {
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "already under valgrind";
  if (underSanitizer()) GTEST_SKIP() << "valgrind can't run a sanitizer build";
  if (access("/usr/bin/valgrind", X_OK) != 0) {
    if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") {
      FAIL() << "valgrind not installed";
    }
    GTEST_SKIP() << "valgrind not installed";
  }
  const std::string command = "/usr/bin/valgrind --tool=memcheck -q /proc/" +
                              std::to_string(getpid()) + "/exe --gtest_filter='" + filter +
                              "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_NE(output.find(passedLine), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

}  // namespace tlstest
