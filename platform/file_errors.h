// errno to library status, shared by the file functions of this folder.
#pragma once

#include <cstdint>

namespace qv::platform {

// EACCES/EPERM/EROFS: permission; EWOULDBLOCK: busy; ENOENT/ENOTDIR: not found; else open.
[[nodiscard]] int32_t fileErrorStatus(int errorCode) noexcept;

}  // namespace qv::platform
