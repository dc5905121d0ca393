/*
 * Asks the system for its page size and online processor count, with 4096 and 1 replacing answers
 * out of range.
 */
#include <unistd.h>

#include "platform/platform.h"

namespace qv::platform {

int32_t pageSize() noexcept {
  const long size = sysconf(_SC_PAGESIZE);
  return (size > 0 && size <= (1L << 24)) ? static_cast<int32_t>(size) : 4096;
}

int32_t processorCount() noexcept {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return (count > 0 && count <= 4096) ? static_cast<int32_t>(count) : 1;
}

}  // namespace qv::platform
