// Signing times come from a clock the library trusts: moved back before 2024-09-16 after
// start-up (libfaketime, re-reading its time-stamp file), a signing time can't be added and
// signing with default attributes gives QUIL_ERROR_NOTINITED. The test runs its own program
// again under libfaketime; the child does the signing.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/mechanisms/cms_sig_support.h"

namespace cmssigtest {
namespace {

constexpr const char* kChild = "QV_CMS_CLOCK_CHILD";
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

class CmsSigClock : public CmsSigTest {};

TEST_F(CmsSigClock, ClockMovedBackRefusesSigningTime) {
  const char* stampFile = std::getenv("FAKETIME_TIMESTAMP_FILE");
  if (std::getenv(kChild) != nullptr && stampFile != nullptr) {
    const SignerFiles& files = signerFiles("rsa_2048");
    const int key = signingKey(files);
    const int hash = hashOf(QUIL_ALGO_SHA2, Bytes{'c', 'l', 'o', 'c', 'k'});
    int status = -1;
    (void)sign(QUIL_FORMAT_CMS, key, hash, 0, &status);
    EXPECT_EQ(status, 0) << "the real clock is trusted";
    std::ofstream(stampFile) << "@2024-09-15 12:00:00\n";
    (void)sign(QUIL_FORMAT_CMS, key, hash, 0, &status);
    EXPECT_EQ(status, QUIL_ERROR_NOTINITED);
    // Without signed attributes no time is needed.
    (void)sign(QUIL_FORMAT_CMS, key, hash, -1, &status);
    EXPECT_EQ(status, 0);
    return;
  }
  if (access(kFakeTime, R_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "libfaketime is missing";
    GTEST_SKIP() << "libfaketime is not installed";
  }
  char self[4096];
  const ssize_t got = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(got, 0);
  self[got] = '\0';
  const std::string stamp = tempPath("cms_faketime");
  std::ofstream(stamp) << "+0\n";
  const char* data = std::getenv("QV_TEST_DATA");
  const std::string command =
      // A sanitizer build would refuse a preloaded library ahead of its runtime.
      std::string(kChild) + "=1 ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1" +
      " FAKETIME_NO_CACHE=1 FAKETIME_TIMESTAMP_FILE=" + stamp +
      " LD_PRELOAD=" + kFakeTime + (data != nullptr ? std::string(" QV_TEST_DATA=") + data : "") +
      " " + self + " --gtest_filter=CmsSigClock.ClockMovedBackRefusesSigningTime";
  int status = -1;
  const std::string output = run(command, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  std::remove(stamp.c_str());
}

}  // namespace
}  // namespace cmssigtest
