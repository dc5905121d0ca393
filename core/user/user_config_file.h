// The key files of the user module in the per-user folder, reached as file keysets.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

// The longest name a keyset takes.
inline constexpr int32_t CONFIG_PATH_MAX = 1023;

struct ConfigPath {
  char text[CONFIG_PATH_MAX + 1];  // NUL-terminated
  int32_t length;
};

[[nodiscard]] inline bool sanityCheckConfigPath(const ConfigPath& path) noexcept {
  return path.length >= 2 && path.length <= CONFIG_PATH_MAX && path.text[path.length] == '\0';
}

// The path of "<fileName>.p15" in the per-user folder; BUILDPATH_CREATEPATH makes the folder.
[[nodiscard]] int32_t buildConfigPath(ConfigPath* path, const char* fileName,
                                      int32_t option) noexcept;
// A file keyset through the system device; options QUIL_KEYOPT_*.
[[nodiscard]] int32_t openConfigKeyset(int32_t* keyset, const ConfigPath& path,
                                       int32_t options) noexcept;
// Puts the complete new file in place of the old one.
[[nodiscard]] int32_t replaceConfigFile(const ConfigPath& newPath,
                                        const ConfigPath& finalPath) noexcept;

}  // namespace qv
