/* Start-up refuses a clock outside 2024-09-16 .. 2035-12-15. The test re-runs itself under the
 * faketime program (when it is installed) with a clock before and one after that window. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quilvane.h"
#include "check.h"

static int runUnderFakeTime(const char* self, const char* when, const char* expectation) {
  char command[4096];
  const char* asanOptions = getenv("ASAN_OPTIONS");
  char options[1024];
  /* The faked clock comes from a preloaded library, which AddressSanitizer would otherwise
   * refuse to run behind. */
  snprintf(options, sizeof(options), "%s%sverify_asan_link_order=0",
           asanOptions != NULL ? asanOptions : "", asanOptions != NULL ? ":" : "");
  setenv("ASAN_OPTIONS", options, 1);
  setenv("QV_CLOCK_CHILD", expectation, 1);
  snprintf(command, sizeof(command), "faketime '%s' '%s'", when, self);
  return system(command);
}

int main(int argc, char** argv) {
  (void)argc;
  const char* expectation = getenv("QV_CLOCK_CHILD");
  if (expectation != NULL && strcmp(expectation, "started") == 0) {
    /* A faked clock inside the window: proves the faking itself doesn't stop the start. */
    EXPECT_STATUS(quilInit(), STATUS_OK);
    EXPECT_STATUS(quilEnd(), STATUS_OK);
    return report();
  }
  if (expectation != NULL) {
    EXPECT_STATUS(quilInit(), QUIL_ERROR_INTERNAL);
    EXPECT_STATUS(quilInit(), QUIL_ERROR_INTERNAL);  /* nothing was left half started */
    EXPECT_STATUS(quilEnd(), QUIL_ERROR_INTERNAL);
    return report();
  }

  /* With the real clock the library starts. */
  EXPECT_STATUS(quilInit(), STATUS_OK);
  EXPECT_STATUS(quilEnd(), STATUS_OK);

  if (system("command -v faketime >/dev/null 2>&1") != 0) {
    printf("faketime is not installed: the faked clocks were not tried\n");
    return report();
  }
  CHECK(runUnderFakeTime(argv[0], "2027-03-01 00:00:00", "started") == 0, "start in 2027");
  CHECK(runUnderFakeTime(argv[0], "2024-01-01 00:00:00", "refused") == 0, "start in January 2024");
  CHECK(runUnderFakeTime(argv[0], "2024-09-15 12:00:00", "refused") == 0,
        "start the day before the window");
  CHECK(runUnderFakeTime(argv[0], "2036-01-01 00:00:00", "refused") == 0, "start in 2036");
  return report();
}
