/*
 * Range-checks the delay, then blocks the calling thread in the platform's sleep.
 */
#include "core/sync/sync.h"

namespace qv {

int32_t krnlWait(int32_t milliseconds) noexcept {
  if (milliseconds < 1 || milliseconds > 10000) {
    return QUIL_ERROR_INTERNAL;
  }
  platform::sleepMilliseconds(milliseconds);
  return QUIL_OK;
}

}  // namespace qv
