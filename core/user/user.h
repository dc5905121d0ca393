// The user module: the default user (handle 1) that holds the configuration options. Its
// start-up hook, userManagementFunction, is declared with the other hooks in core/kernel/kernel.h;
// the kernel's start-up calls it with MANAGEMENT_ACTION_INIT, after the system device exists.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

struct CreateObjectInfo;
struct MessageData;

// The user constructor of the system device's create-object table. No further user can be
// created: the default user's name is answered with QUIL_ERROR_INITED, any other with
// QUIL_ERROR_FAILED, a name or password outside 2..64 characters with QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t createUser(CreateObjectInfo* createInfo, const void* auxDataPtr,
                                 int32_t auxValue) noexcept;


// The default user's display name (21 characters, compared without regard to case).
inline constexpr char DEFAULT_USER_NAME[] = "Fdwlqdo gqmcxsbz rapt";
inline constexpr int32_t DEFAULT_USER_NAME_LENGTH = 21;
static_assert(sizeof(DEFAULT_USER_NAME) - 1 == DEFAULT_USER_NAME_LENGTH);

}  // namespace qv
