// How an object's attribute handler answers a string read.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/user/user.h"

namespace qv {

int32_t attributeCopy(MessageData* msgData, const void* source, int32_t sourceLength) noexcept {
  if (msgData == nullptr || sourceLength < 0 || sourceLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // A null data pointer asks for the length alone and must come with length 0; otherwise length
  // carries the buffer's capacity in.
  const bool hasBuffer = msgData->data != nullptr;
  if (hasBuffer ? (msgData->length < 1 || msgData->length > MAX_INTLENGTH_SHORT)
                : msgData->length != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  // Null with length 0 means the attribute is absent; a half-set pair is an internal error.
  if (source == nullptr || sourceLength == 0) {
    if (source != nullptr || sourceLength != 0) return QUIL_ERROR_INTERNAL;
    msgData->length = 0;
    return QUIL_ERROR_NOTFOUND;
  }
  if (hasBuffer) {
    // Nothing is truncated: a 12-byte value for a 10-byte buffer copies no bytes and reports
    // length 0.
    if (msgData->length < sourceLength) {
      msgData->length = 0;
      return QUIL_ERROR_OVERFLOW;
    }
    std::memcpy(msgData->data, source, static_cast<size_t>(sourceLength));
  }
  msgData->length = sourceLength;
  return QUIL_OK;
}

}  // namespace qv
