/*
 * Sleeps on a 32-bit word through the kernel's futex call and wakes all its waiters within the
 * process.
 */
#include "platform/fast_lock_wait.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace qv::platform {

bool waitOnWordFor(uint32_t* word, uint32_t expected, int32_t milliseconds) noexcept {
  if (milliseconds < 1) milliseconds = 1;
  if (milliseconds > 86400000) milliseconds = 86400000;
  struct timespec timeout;
  timeout.tv_sec = milliseconds / 1000;
  // The remainder keeps tv_nsec under a second: 1500 ms becomes 1 s and 500000000 ns.
  timeout.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  const long result =
      syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
  return !(result == -1 && errno == ETIMEDOUT);
}

void wakeAllOnWord(uint32_t* word) noexcept {
  (void)syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace qv::platform
