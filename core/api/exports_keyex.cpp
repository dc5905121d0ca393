// The key-exchange exports. quilQueryObject identifies a key-exchange or signature record;
// key export and import follow.
#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

// The smallest record the interface takes, and the lowest address a record may sit at.
inline constexpr int32_t MIN_OBJECT_LENGTH = 65;
inline constexpr uintptr_t MIN_RECORD_ADDRESS = 0x10000;

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilQueryObject(const void* object, int length, QueryObjectInfo* info) {
  if (!isInRange(length, MIN_OBJECT_LENGTH, MAX_BUFFER_SIZE)) return QUIL_ERROR_PARAM2;
  if (!isReadableBuffer(object, length)) return QUIL_ERROR_PARAM1;
  if (reinterpret_cast<uintptr_t>(info) < MIN_RECORD_ADDRESS ||
      !isWritableBuffer(info, static_cast<int32_t>(sizeof(QueryObjectInfo)))) {
    return QUIL_ERROR_PARAM3;
  }
  return queryObjectSummary(object, length, info);
}
