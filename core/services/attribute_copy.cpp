// How an object's attribute handler answers a string read through its message record.
#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {

int32_t attributeCopy(MessageData* msgData, const void* source, int32_t sourceLength) noexcept {
  if (msgData == nullptr || sourceLength < 0 || sourceLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  return attributeCopyParams(msgData->data, msgData->length, &msgData->length, source,
                             sourceLength);
}

}  // namespace qv
