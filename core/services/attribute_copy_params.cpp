// How attribute handlers hand a value to a caller's buffer, and the name-table look-up.
#include <cstring>

#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {

namespace {

// Also the answer for a value that isn't in a table with no -1 row.
constexpr char INTERNAL_ERROR_NAME[] = "<Internal error>";

// An address in the lowest 64 KB counts as absent, so a small integer passed as a pointer is
// refused.
bool isPresentPointer(const void* pointer) noexcept {
  return reinterpret_cast<uintptr_t>(pointer) > 0xFFFF;
}

}  // namespace

// A null dest with destMaxLength 0 is a length query: *destLength is set and nothing is copied.
int32_t attributeCopyParams(void* dest, int32_t destMaxLength, int32_t* destLength,
                            const void* source, int32_t sourceLength) noexcept {
  if (destLength == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  if (dest != nullptr ? (destMaxLength < 1 || destMaxLength > MAX_INTLENGTH_SHORT)
                      : destMaxLength != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  // Null with length 0 means the value is absent. This has to come before the next test, which
  // would report it as an internal error.
  if (source == nullptr && sourceLength == 0) {
    *destLength = 0;
    return QUIL_ERROR_NOTFOUND;
  }
  if (source == nullptr || sourceLength < 1 || sourceLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  *destLength = 0;
  if (dest != nullptr) {
    // *destLength is already 0 here, so an overflow doesn't tell the caller the size needed.
    if (destMaxLength < sourceLength || !isPresentPointer(dest) ||
        !platform::isWritePtrValid(dest, static_cast<size_t>(sourceLength))) {
      return QUIL_ERROR_OVERFLOW;
    }
    std::memcpy(dest, source, static_cast<size_t>(sourceLength));
  }
  *destLength = sourceLength;
  return QUIL_OK;
}

const char* getObjectName(const ObjectNameInfo* table, int32_t tableSize, int32_t value) noexcept {
  if (table == nullptr || tableSize < 1 || tableSize > MAX_INTLENGTH_SHORT) {
    return INTERNAL_ERROR_NAME;
  }
  for (int32_t i = 0; i < tableSize && i < FAILSAFE_ITERATIONS_MED; i++) {
    // A row with value -1 ends the search and its name stands for unlisted values, so rows after
    // it are never reached.
    if (table[i].value == value || table[i].value == -1) {
      return table[i].name;
    }
  }
  return INTERNAL_ERROR_NAME;
}

}  // namespace qv
