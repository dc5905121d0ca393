// Private to the kernel: the argument tests every record check shares (objects named by a
// handle, buffers with a length, numbers against a rule).
#pragma once

#include "core/kernel/acl.h"

namespace qv {

// An object a message names: in use, not internal for an external sender, not bound to another
// thread, owned compatibly with the target; with ACL_FLAG_ROUTE_TO_CTX / _CERT the context or
// certificate it carries is what must match the masks and the state flags (object-table lock
// held).
[[nodiscard]] bool isAcceptableObject(int32_t targetHandle, int32_t handle, bool isInternal,
                                      const ObjectAcl& objectAcl) noexcept;

// A buffer of low..high bytes above the first 64 KiB and readable.
[[nodiscard]] bool isAcceptableBuffer(const void* data, int32_t length, int32_t low,
                                      int32_t high) noexcept;

// One field of a record against its rule: a number (PARAM_TYPE_NUMERIC), an object handle
// (PARAM_TYPE_OBJECT) or a buffer (PARAM_TYPE_DATA, _DATA_OPTIONAL, _ABSENT).
struct RecordField {
  int32_t value;     // numbers and handles
  const void* data;  // buffers
  int32_t length;
};
[[nodiscard]] bool fieldMatchesRule(int32_t targetHandle, const ParamAcl& rule,
                                    const RecordField& field, bool isInternal) noexcept;

}  // namespace qv
