// The kernel test's walks: requests with known outcomes sent through the kernel's checks to a real
// object, one table row per request.
#pragma once

#include <cstdint>

namespace qv {

enum WalkOp : int32_t {
  WALK_SET = 1,         // MSG_SET_ATTRIBUTE with value
  WALK_SET_STRING = 2,  // MSG_SET_ATTRIBUTE_STRING with `value` bytes of the walk's data
  WALK_SET_TIME = 3,    // MSG_SET_ATTRIBUTE_STRING with the time `value`
  WALK_GET = 4,         // MSG_GET_ATTRIBUTE; `value` other than WALK_ANY: the value read must match
  WALK_GET_STRING = 5,  // MSG_GET_ATTRIBUTE_STRING
  WALK_DELETE = 6,      // MSG_DELETE_ATTRIBUTE, status not checked
  WALK_SELECT = 7,      // MSG_SET_ATTRIBUTE with value, status not checked
  WALK_ENCRYPT = 8,     // MSG_CTX_ENCRYPT of 16 bytes
  WALK_GEN_KEY = 9,     // MSG_CTX_GEN_KEY
  WALK_EXTERNAL = 10,   // the object is now external: release it as the application would
};

inline constexpr int32_t WALK_ANY = -0x7FFFFFFF;
inline constexpr int32_t WALK_TRUE_VALUE = -0x7FFFFFFE;  // any boolean TRUE
inline constexpr int32_t WALK_NO_CHECK = -0x7FFFFFFD;    // status not checked

struct WalkStep {
  int32_t op;
  bool external;
  int32_t attribute;
  int64_t value;
  int32_t expected;
};

// Runs the steps on the object; 0 when every step gave its status, else QUIL_ERROR_INTERNAL.
// *isExternal tells the caller how to release the object afterwards.
[[nodiscard]] int32_t runWalk(int32_t object, const WalkStep* steps, int32_t stepCount,
                              bool* isExternal) noexcept;
// Releases the object the way its state asks.
void releaseWalkObject(int32_t object, bool isExternal) noexcept;

[[nodiscard]] int32_t testKernelContext() noexcept;
[[nodiscard]] int32_t testKernelCertificate() noexcept;

}  // namespace qv
