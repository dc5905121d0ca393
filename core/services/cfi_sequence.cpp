/*
 * Folds a value and its checkpoints into one number, in order: multiply by 32, add the next. A
 * later checkpoint of -1 is skipped, so (1, 2, 3, -1) gives (1 * 32 + 2) * 32 + 3 = 1091.
 */
#include "core/services/services.h"

namespace qv {

int32_t cfiCheckSequence(int32_t value, int32_t checkpoint1, int32_t checkpoint2,
                         int32_t checkpoint3) noexcept {
  // Unsigned arithmetic: the fold wraps by design.
  uint32_t result = static_cast<uint32_t>(value) * 32U + static_cast<uint32_t>(checkpoint1);
  if (checkpoint2 != -1) {
    result = result * 32U + static_cast<uint32_t>(checkpoint2);
  }
  if (checkpoint3 != -1) {
    result = result * 32U + static_cast<uint32_t>(checkpoint3);
  }
  return static_cast<int32_t>(result);
}

}  // namespace qv
