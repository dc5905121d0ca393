// Envelope and session data: push, pop and flush. The byte counts are reported on failure too,
// so the caller always knows how much moved.
#include <algorithm>
#include <cstring>

#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"
#include "platform/platform.h"

namespace qv {
namespace {

// The object reports the bytes it moved in the record's length. A refusal before the object saw
// the message (a bad handle, a stopped library) leaves the record as it was: nothing moved. A
// de-envelope that stops for a key has always seen the message, and may have taken all of it.
[[nodiscard]] int32_t bytesMoved(int32_t status, const MessageData& msgData,
                                 int32_t requested) noexcept {
  if (statusError(status) && status != QUIL_ENVELOPE_RESOURCE && msgData.length == requested) {
    return 0;
  }
  return std::clamp(msgData.length, 0, requested);
}

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilPushData(int object, const void* data, int length, int* bytesCopied) {
  if (!isAppHandle(object)) return QUIL_ERROR_PARAM1;
  if (!isReadableBuffer(data, length)) return QUIL_ERROR_PARAM2;
  const platform::ProbedRangeScope probed(data, static_cast<size_t>(length), false);
  if (length > MAX_BUFFER_SIZE) return QUIL_ERROR_PARAM3;
  int localCount = 0;
  if (bytesCopied != nullptr && !checkOutputPointer(bytesCopied, 0)) return QUIL_ERROR_PARAM4;
  int* count = bytesCopied != nullptr ? bytesCopied : &localCount;
  *count = 0;
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  const int32_t status = krnlSendMessage(object, MSG_ENV_PUSH_DATA, &msgData, 0);
  *count = bytesMoved(status, msgData, length);
  return mapError(maps::kPushDataMap, status);
}

QUIL_EXPORT int quilPopData(int object, void* buffer, int length, int* bytesCopied) {
  if (!isAppHandle(object)) return QUIL_ERROR_PARAM1;
  if (!isWritableBuffer(buffer, length)) return QUIL_ERROR_PARAM2;
  const platform::ProbedRangeScope probed(buffer, static_cast<size_t>(length), true);
  if (length > MAX_BUFFER_SIZE) return QUIL_ERROR_PARAM3;
  std::memset(buffer, 0, static_cast<size_t>(std::min(length, 16)));
  if (!checkOutputPointer(bytesCopied, 0)) return QUIL_ERROR_PARAM4;
  MessageData msgData;
  setMessageData(&msgData, buffer, length);
  const int32_t status = krnlSendMessage(object, MSG_ENV_POP_DATA, &msgData, 0);
  *bytesCopied = bytesMoved(status, msgData, length);
  return mapError(maps::kPopDataMap, status);
}

QUIL_EXPORT int quilFlushData(int object) {
  if (!isAppHandle(object)) return QUIL_ERROR_PARAM1;
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  return mapErrorShort(krnlSendMessage(object, MSG_ENV_PUSH_DATA, &msgData, 0));
}
