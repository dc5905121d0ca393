// The certificate module as the rest of the library sees it so far: its start-up hook
// (certManagementFunction, declared with the other hooks in core/kernel/kernel.h) and the
// trusted-certificate table that the default user keeps.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

// The trusted-certificate table lives in the kernel's trust storage and is never freed.
struct TrustInfo;

// Sets up an empty table (256 buckets and their checksum) in the kernel's trust storage.
// 0, or QUIL_ERROR_INTERNAL when the table doesn't verify after set-up.
[[nodiscard]] int32_t initTrustInfo(TrustInfo** trustInfo) noexcept;
// Removes every entry and clears the table; does nothing for a table that fails its checksum.
void endTrustInfo(TrustInfo* trustInfo) noexcept;
// TRUE_WORD when some certificate is trusted, FALSE_WORD when none is or the table fails its
// checksum, QUIL_ERROR_INTERNAL for no table.
[[nodiscard]] int32_t trustedCertsPresent(const TrustInfo* trustInfo) noexcept;

}  // namespace qv
