// The configuration options held by the default user: their built-in definitions and the table of
// current values. Only the user object reaches the table; everything else reads options as
// attributes of handle 1.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

enum OptionValueType : int32_t {
  OPTION_NONE = 0,  // the end row
  OPTION_STRING = 1,
  OPTION_NUMERIC = 2,
  OPTION_BOOLEAN = 3,
};

inline constexpr int32_t OPTION_FIRST = QUIL_ATTR_OPT_DESCRIPTION;  // 101
inline constexpr int32_t OPTION_LAST = QUIL_ATTR_OPT_SELFTEST;      // 143
// One entry per definition row, the end row included.
inline constexpr int32_t OPTION_TABLE_ENTRIES = OPTION_LAST - OPTION_FIRST + 2;  // 44

[[nodiscard]] constexpr bool isOptionAttribute(int32_t attribute) noexcept {
  return attribute >= OPTION_FIRST && attribute <= OPTION_LAST;
}

// Option 143 holds this while a self-test runs.
inline constexpr int32_t OPTION_SELFTEST_RUNNING = -1;

struct BuiltinOptionInfo {
  int32_t optionNumber;        // 101..143, 0 in the end row
  int32_t valueType;           // OptionValueType
  int32_t storeIndex;          // index in the configuration file, QUIL_UNUSED = never stored
  const char* defaultString;   // string options only, may be null
  int32_t defaultNumber;       // numeric/boolean default; for strings the default's length
};

struct OptionInfo {
  const char* stringValue;  // the default string, a heap copy, or null
  int32_t numericValue;     // numeric/boolean value; for strings the text's length
  const BuiltinOptionInfo* definition;
  int32_t changed;          // TRUE_WORD once set or deleted since start-up
};

// The definition rows in option order, ended by {0, OPTION_NONE, QUIL_UNUSED, ...}.
[[nodiscard]] const BuiltinOptionInfo* getBuiltinOptionTable() noexcept;

// Fills the storage (room for OPTION_TABLE_ENTRIES entries) with the defaults.
[[nodiscard]] int32_t initOptions(OptionInfo* storage, int32_t* count) noexcept;
// Wipes and frees every heap copy, then zeroes the table.
void endOptions(OptionInfo* table, int32_t count) noexcept;

[[nodiscard]] int32_t getOption(const OptionInfo* table, int32_t count, int32_t option,
                                int32_t* value) noexcept;
[[nodiscard]] int32_t getOptionString(const OptionInfo* table, int32_t count, int32_t option,
                                      const char** text, int32_t* length) noexcept;
// 0, QUIL_STATUS_SPECIAL (the user object must commit or run the self-test) or an error.
[[nodiscard]] int32_t setOption(OptionInfo* table, int32_t count, int32_t option,
                                int32_t value) noexcept;
// Stores the self-test outcome in option 143 while it reads OPTION_SELFTEST_RUNNING.
[[nodiscard]] int32_t setOptionSpecial(OptionInfo* table, int32_t count, int32_t option,
                                       int32_t value) noexcept;
[[nodiscard]] int32_t setOptionString(OptionInfo* table, int32_t count, int32_t option,
                                      const char* text, int32_t length) noexcept;
[[nodiscard]] int32_t deleteOption(OptionInfo* table, int32_t count, int32_t option) noexcept;
// TRUE_WORD when an option numbered up to 141 was changed, else FALSE_WORD.
[[nodiscard]] int32_t checkConfigChanged(const OptionInfo* table, int32_t count) noexcept;
// The definition with this persistence index (0..1000), or null.
[[nodiscard]] const BuiltinOptionInfo* getBuiltinOptionInfoByCode(int32_t storeIndex) noexcept;

}  // namespace qv
