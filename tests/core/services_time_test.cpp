// getTime and getApproxTime at the edges of the valid window. The clock is moved with faketime:
// the test runs this program again under it and reads back what the probe saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/services/services.h"

namespace qv {
namespace {

constexpr char PROBE_OUTPUT_VARIABLE[] = "QV_TIME_PROBE_OUT";

// Only does something when started by the test below.
TEST(ServicesTimeProbe, Report) {
  const char* output = std::getenv(PROBE_OUTPUT_VARIABLE);
  if (output == nullptr) {
    GTEST_SKIP() << "run by ServicesTime.WindowUnderFaketime";
  }
  std::ofstream(output) << getTime() << ' ' << getApproxTime() << '\n';
}

bool haveFaketime() { return std::system("command -v faketime >/dev/null 2>&1") == 0; }

TEST(ServicesTime, WindowUnderFaketime) {
  if (!haveFaketime()) {
    GTEST_SKIP() << "faketime is not installed";
  }
  const struct {
    const char* clock;
    int64_t expectedTime;
    int64_t expectedApprox;
  } cases[] = {
      {"2024-09-16 00:00:00", 0, APPROX_TIME_VALUE},
      {"2024-09-16 00:00:01", 1726444801, 1726444801},
      {"2030-01-01 00:00:00", 1893456000, 1893456000},
      {"2035-12-15 23:59:59", 2081375999, 2081375999},
      {"2035-12-16 00:00:00", 0, APPROX_TIME_VALUE},
      {"1999-01-01 00:00:00", 0, APPROX_TIME_VALUE},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string output = ::testing::TempDir() + "qv_time_probe_" + std::to_string(getpid());
  for (const auto& item : cases) {
    SCOPED_TRACE(item.clock);
    std::remove(output.c_str());
    // The sanitizer runtimes would refuse a preloaded library in front of them.
    const std::string command = std::string("TZ=UTC ") + PROBE_OUTPUT_VARIABLE + "=" + output +
                                " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
                                " faketime -f '" +
                                item.clock + "' '" + self +
                                "' --gtest_filter=ServicesTimeProbe.Report"
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream result(output);
    int64_t seenTime = -1;
    int64_t seenApprox = -1;
    result >> seenTime >> seenApprox;
    EXPECT_EQ(seenTime, item.expectedTime);
    EXPECT_EQ(seenApprox, item.expectedApprox);
  }
  std::remove(output.c_str());
}

TEST(ServicesTime, TestTimeValueOnlyMovesApproxTime) {
  const int64_t before = getTime();
  setTestTimeValue(1726445800);
  EXPECT_EQ(getApproxTime(), 1726445800);
  EXPECT_EQ(getTestTimeValue(), 1726445800);
  const int64_t during = getTime();
  EXPECT_TRUE(during == 0 || during >= before);  // still the system clock
  setTestTimeValue(0);
  EXPECT_NE(getApproxTime(), 0);
  EXPECT_EQ(getTestTimeValue(), 0);
}

}  // namespace
}  // namespace qv
