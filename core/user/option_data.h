// The configuration data: the options that differ from their defaults, as a run of DER entries
// SEQUENCE { INTEGER storeIndex, value } in option order, without an outer wrapper.
#pragma once

#include <cstdint>

#include "core/user/options.h"

namespace qv {

// Where parsed entries go: the user object in the library, a recorder in tests and fuzzing.
// A sink's status is not acted on: a value the option refuses keeps its default.
struct OptionDataSink {
  void* context;
  int32_t (*setNumeric)(void* context, int32_t option, int32_t value) noexcept;
  int32_t (*setString)(void* context, int32_t option, const char* text, int32_t length) noexcept;
};

inline constexpr int32_t CONFIG_MAX_ENTRIES = FAILSAFE_ITERATIONS_MED;
inline constexpr int32_t CONFIG_MAX_STOREINDEX = 1000;

// The exact size of the encoded data; 0 when no option is to be stored.
[[nodiscard]] int32_t sizeofConfigData(const OptionInfo* table, int32_t count,
                                       int32_t* length) noexcept;
// A heap block of exactly that size holding the entries (the caller frees it with free()). With
// nothing to store, null data and length 0.
[[nodiscard]] int32_t prepareConfigData(const OptionInfo* table, int32_t count, void** data,
                                        int32_t* length) noexcept;
// Hands every entry to the sink, skipping unknown indices; the first decoding error ends the
// parse, the entries before it already handed over.
[[nodiscard]] int32_t parseConfigData(const void* data, int32_t length,
                                      const OptionDataSink& sink) noexcept;

}  // namespace qv
