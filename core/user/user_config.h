// Committing the configuration when option 142 is cleared.
#pragma once

#include <cstdint>

namespace qv {

struct UserRecord;

// Nothing changed and nothing trusted: nothing to do (0). Writing or erasing the configuration
// file needs file keysets; until they exist such a commit answers QUIL_ERROR_NOTAVAIL.
[[nodiscard]] int32_t commitUserConfig(UserRecord* user) noexcept;

}  // namespace qv
