// The RFC 3211 key wrap shared by its export and import, private to this folder.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

inline constexpr int32_t CMS_WRAP_HEADER = 4;      // length byte and three check bytes
inline constexpr int32_t CMS_WRAP_MIN_KEY = 8;     // what unwrap accepts, so export too
inline constexpr int32_t CMS_WRAP_MAX_KEY = 32;
inline constexpr int32_t CMS_WRAP_MAX_PADDING = 32;
inline constexpr int32_t CMS_WRAP_BUFFER = 288;

// The wrapped length for a key of `keyLength` bytes under a block of `blockSize`: the header and
// key rounded up to whole blocks, and at least two blocks (RFC 3211 2.3.1).
[[nodiscard]] int32_t cmsWrappedLength(int32_t keyLength, int32_t blockSize,
                                       int32_t* wrappedLength) noexcept;

}  // namespace qv
