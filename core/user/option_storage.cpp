/*
 * Allocates, fills, wipes and frees the heap copies of option texts; a copy made by copyOptionText
 * has to go back through freeOptionText, which accepts null.
 */
#include "core/user/option_storage.h"

#include <cstring>

#include "platform/platform.h"

namespace qv {

const char* copyOptionText(const char* text, int32_t length) noexcept {
  if (text == nullptr || length < 1) return nullptr;
  char* copy = static_cast<char*>(platform::heapAlloc(static_cast<size_t>(length)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, static_cast<size_t>(length));
  return copy;
}

void freeOptionText(const char* copy) noexcept {
  if (copy != nullptr) platform::heapFreeWiped(const_cast<char*>(copy));
}

}  // namespace qv
