/*
 * Translates a value through a table of source and target pairs by linear search, so the first
 * matching entry wins. Reaching an end mark gives QUIL_ERROR_NOTAVAIL and a zero target.
 */
#include "core/services/services.h"

namespace qv {

namespace {

constexpr int32_t MAX_MAPTABLE_SIZE = 99;

}  // namespace

int32_t mapValue(int32_t value, int32_t* target, const MapTable* table,
                 int32_t tableSize) noexcept {
  // tableSize leaves out the end mark, so the table needs tableSize + 1 entries.
  if (target == nullptr || table == nullptr || value < 0 || value > MAX_INTLENGTH_SHORT ||
      tableSize < 1 || tableSize > MAX_MAPTABLE_SIZE || table[tableSize].source != MAPTABLE_END) {
    return QUIL_ERROR_INTERNAL;
  }
  *target = 0;
  for (int32_t i = 0; i <= tableSize && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (table[i].source == MAPTABLE_END) {
      return QUIL_ERROR_NOTAVAIL;
    }
    if (table[i].source == value) {
      *target = table[i].target;
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace qv
