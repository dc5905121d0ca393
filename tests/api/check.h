/* A minimal checker for the C tests of the exported interface: each test counts its checks and
 * ends with report(), which prints "N passed, M failed" and gives the exit status. */
#ifndef QV_TESTS_API_CHECK_H
#define QV_TESTS_API_CHECK_H

#include <stdio.h>

#define STATUS_OK 0

static int checksPassed = 0;
static int checksFailed = 0;

#define CHECK(condition, ...)                                    \
  do {                                                           \
    if (condition) {                                             \
      checksPassed++;                                            \
    } else {                                                     \
      checksFailed++;                                            \
      fprintf(stderr, "FAILED %s:%d: ", __FILE__, __LINE__);     \
      fprintf(stderr, __VA_ARGS__);                              \
      fputc('\n', stderr);                                       \
    }                                                            \
  } while (0)

#define EXPECT_STATUS(expression, expected)                                          \
  do {                                                                               \
    const int got_ = (expression);                                                   \
    CHECK(got_ == (expected), "%s gave %d, expected %d", #expression, got_, (expected)); \
  } while (0)

static int report(void) {
  printf("%d passed, %d failed\n", checksPassed, checksFailed);
  return checksFailed == 0 && checksPassed > 0 ? 0 : 1;
}

#endif
