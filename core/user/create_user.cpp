// The user constructor: this library holds only the default user and creates no other.
#include "core/kernel/kernel.h"
#include "core/user/user.h"

namespace qv {
namespace {

// Works on ASCII letters alone, so the current locale can't change which names match.
[[nodiscard]] char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] bool isDefaultUserName(const char* name, int32_t length) noexcept {
  // The length is settled first, so the loop stays inside both texts and name needs no terminator.
  if (length != DEFAULT_USER_NAME_LENGTH) return false;
  for (int32_t i = 0; i < length; ++i) {
    if (asciiLower(name[i]) != asciiLower(DEFAULT_USER_NAME[i])) return false;
  }
  return true;
}

// Both ends count, and the same limits hold for both string arguments.
[[nodiscard]] bool isCredentialLength(int32_t length) noexcept {
  return length >= 2 && length <= 64;
}

}  // namespace

// No path returns QUIL_OK: after the argument checks, the default user's name in any letter case
// gives QUIL_ERROR_INITED and every other name QUIL_ERROR_FAILED.
int32_t createUser(CreateObjectInfo* createInfo, const void* auxDataPtr,
                   int32_t auxValue) noexcept {
  if (createInfo == nullptr || auxDataPtr != nullptr || auxValue != 0) return QUIL_ERROR_INTERNAL;
  if (createInfo->strArg1 == nullptr || createInfo->strArg2 == nullptr ||
      !isCredentialLength(createInfo->strArgLen1) || !isCredentialLength(createInfo->strArgLen2)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isDefaultUserName(static_cast<const char*>(createInfo->strArg1), createInfo->strArgLen1)) {
    return QUIL_ERROR_INITED;
  }
  return QUIL_ERROR_FAILED;
}

}  // namespace qv
