// Private to the kernel: the create tables' row format.
#pragma once

#include "core/kernel/acl.h"

namespace qv {

inline constexpr int32_t CREATE_PARAM_COUNT = 5;  // intArg1..3, strArg1, strArg2
inline constexpr int32_t CREATE_OWNROWS_MAX = 3;

struct CreateAcl {
  int32_t type;
  ParamAcl params[CREATE_PARAM_COUNT];
  int32_t ownRowValues[CREATE_OWNROWS_MAX];  // intArg1 values with rows of their own, 0-ended
  const CreateAcl* ownRows;                  // same positions as ownRowValues
};

// The create-row check (exposed for tests that feed it mutated rows).
[[nodiscard]] bool createRowCheck(const CreateAcl& row) noexcept;
// Start-up check of the create tables.
[[nodiscard]] int32_t checkCreateTables() noexcept;

}  // namespace qv
