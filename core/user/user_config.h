// The configuration file: the changed options and the trusted certificates, kept in a PKCS #15
// key file "quilvane.p15" in the per-user folder, read when the default user is created and
// written when option 142 is cleared.
#pragma once

#include <cstdint>

namespace qv {

struct UserRecord;
struct TrustInfo;

inline constexpr char CONFIG_FILE_NAME[] = "quilvane";
// The commit writes here first and renames over the file only once the new one is complete.
inline constexpr char CONFIG_NEW_FILE_NAME[] = "quilvane_new";

// What a commit does, from what changed and what is left.
enum ConfigDisposition : int32_t {
  CONFIG_DISPOSITION_NONE = 1,          // nothing changed since start-up
  CONFIG_DISPOSITION_DELETE = 2,        // changes, but nothing left to keep: erase the file
  CONFIG_DISPOSITION_TRUSTED_ONLY = 3,  // trusted certificates, no option data
  CONFIG_DISPOSITION_DATA_ONLY = 4,     // option data, no trusted certificates
  CONFIG_DISPOSITION_BOTH = 5,
};

// optionsChanged and trustChanged: TRUE_WORD or FALSE_WORD; dataLength and trustedPresent say
// what there is to write.
[[nodiscard]] int32_t getConfigDisposition(int32_t optionsChanged, int32_t trustChanged,
                                           int32_t dataLength, int32_t trustedPresent,
                                           int32_t* disposition) noexcept;

// Loads the file into the user's options and trusted set. 0 without a file; otherwise the first
// error, which the caller ignores: the options keep their defaults where the file fails.
[[nodiscard]] int32_t readConfig(int32_t userHandle, const char* fileName,
                                 TrustInfo* trustInfo) noexcept;
// Writes the option data (or none) and, with a trust source, its trusted certificates. 0, OPEN,
// WRITE (the file that was there stays) or INTERNAL for bad arguments.
[[nodiscard]] int32_t commitConfigData(const char* fileName, const void* data, int32_t length,
                                       int32_t trustSource) noexcept;
// Erases the file when its path can be built; always 0.
[[nodiscard]] int32_t deleteConfig(const char* fileName) noexcept;

// Option 142 cleared while TRUE: writes or erases the file as the disposition says, with the
// user suspended while the keyset asks it for the trusted certificates.
[[nodiscard]] int32_t commitUserConfig(UserRecord* user) noexcept;

}  // namespace qv
