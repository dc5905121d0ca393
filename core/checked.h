// Checked pairs: a pointer, function pointer or flags word kept beside its bitwise complement
// and compared before every use.
#pragma once

#include <cstdint>

namespace qv {

// A value stored with its bitwise complement; a pair that doesn't XOR to all ones is treated as
// absent (NULL for pointers), so a stray write can't redirect a pointer unnoticed.
struct CheckedWord {
  uintptr_t value;
  uintptr_t check;

  constexpr void set(uintptr_t newValue) noexcept {
    value = newValue;
    check = ~newValue;
  }
  [[nodiscard]] constexpr bool isValid() const noexcept { return (value ^ check) == ~uintptr_t{0}; }
};

template <typename T>
struct CheckedPtr {
  CheckedWord word;

  void set(T newValue) noexcept { word.set(reinterpret_cast<uintptr_t>(newValue)); }
  [[nodiscard]] bool isValid() const noexcept { return word.isValid(); }
  // NULL for an invalid pair.
  [[nodiscard]] T get() const noexcept {
    return word.isValid() ? reinterpret_cast<T>(word.value) : T{};
  }
};

struct CheckedInt {
  int32_t value;
  int32_t check;

  constexpr void set(int32_t newValue) noexcept {
    value = newValue;
    check = ~newValue;
  }
  [[nodiscard]] constexpr bool isValid() const noexcept { return (value ^ check) == -1; }
};

// The same pair handled through free functions, for records that hold many untyped slots.
inline constexpr CheckedWord CHECKED_NULL{0, ~uintptr_t{0}};
template <typename T>
[[nodiscard]] inline CheckedWord makeCheckedWord(T pointer) noexcept {
  const auto value = reinterpret_cast<uintptr_t>(pointer);
  return CheckedWord{value, ~value};
}
// Valid and not NULL.
[[nodiscard]] constexpr bool checkedWordSet(CheckedWord word) noexcept {
  return word.isValid() && word.value != 0;
}
template <typename T>
[[nodiscard]] inline T checkedWordGet(CheckedWord word) noexcept {
  return word.isValid() ? reinterpret_cast<T>(word.value) : nullptr;
}

}  // namespace qv
