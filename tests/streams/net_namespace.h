// A test whose listener binds every interface runs in a network namespace of its own: the test
// program runs itself again under unshare --net with only the loopback up, so nothing outside
// can reach the listener. Shared by the tests that start such peers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv::nettest {

enum class Namespace { kInside, kRanChild, kUnavailable };

inline Namespace enterNetworkNamespace(const char* testName) {
  if (std::getenv("QV_NET_NAMESPACE") != nullptr) return Namespace::kInside;
  if (geteuid() != 0 || std::system("command -v unshare >/dev/null 2>&1") != 0) {
    return Namespace::kUnavailable;
  }
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return Namespace::kUnavailable;
  const std::string command = std::string("unshare --net sh -c 'ip link set lo up && ") +
                              "QV_NET_NAMESPACE=1 exec " + self + " --gtest_brief=1 " +
                              "--gtest_filter=" + testName + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << "the test failed inside the namespace";
  return Namespace::kRanChild;
}

// The name gtest runs the current test under, for enterNetworkNamespace.
inline std::string currentTestName() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace qv::nettest

// Runs the rest of the test inside the namespace; skips (fails under CI=true) without one.
#define QV_IN_NET_NAMESPACE()                                                         \
  do {                                                                                \
    switch (::qv::nettest::enterNetworkNamespace(::qv::nettest::currentTestName().c_str())) { \
      case ::qv::nettest::Namespace::kUnavailable: {                                      \
        const char* ci = std::getenv("CI");                                           \
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "no network namespace";  \
        GTEST_SKIP() << "needs a network namespace (root and unshare)";               \
      }                                                                               \
      case ::qv::nettest::Namespace::kRanChild:                                           \
        return;                                                                       \
      case ::qv::nettest::Namespace::kInside:                                             \
        break;                                                                        \
    }                                                                                 \
  } while (false)
