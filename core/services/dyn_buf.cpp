// Fetching another object's variable-size value without knowing its size first: ask for the
// length, then read into the inline area or a heap block of that size.
#include "core/kernel/kernel.h"
#include "core/services/attribute_walk.h"
#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {

namespace {

// Handles 0 and 1 are refused along with negative ones.
bool isObjectHandle(int32_t handle) noexcept { return handle >= 2 && handle < MAX_NO_OBJECTS; }

// Sends the same message twice: the first has no buffer and yields the length, the second fills a
// block of that length. dynBuf stays empty (inline area, length 0) until the second reply has been
// checked, so a failed call leaves nothing for dynDestroy to release.
int32_t getDynData(DynBuf* dynBuf, int32_t objectHandle, int32_t message,
                   int32_t messageValue) noexcept {
  dynBuf->length = 0;
  dynBuf->data = dynBuf->dataBuffer;
  MessageData msgData{nullptr, 0};
  int32_t status = krnlSendMessage(objectHandle, internalMessage(message), &msgData, messageValue);
  if (statusError(status)) {
    return status;
  }
  const int32_t size = msgData.length;
  // The range is checked before the cast to size_t, which would turn a negative length into a huge
  // request.
  if (size < 1 || size > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  void* block = dynBuf->dataBuffer;
  if (size > DYNBUF_SIZE) {
    block = platform::heapAlloc(static_cast<size_t>(size));
    if (block == nullptr) {
      return QUIL_ERROR_MEMORY;
    }
  }
  msgData = MessageData{block, size};
  status = krnlSendMessage(objectHandle, internalMessage(message), &msgData, messageValue);
  // The object may answer differently the second time. A shorter value is accepted, but a length
  // beyond the block can't be.
  if (statusError(status) || msgData.length < 1 || msgData.length > size) {
    if (block != dynBuf->dataBuffer) {
      platform::heapFreeWiped(block);
    }
    return statusError(status) ? status : QUIL_ERROR_INTERNAL;
  }
  dynBuf->data = block;
  dynBuf->length = msgData.length;
  return QUIL_OK;
}

}  // namespace

int32_t dynCreate(DynBuf* dynBuf, int32_t objectHandle, int32_t attributeType) noexcept {
  if (dynBuf == nullptr || !isObjectHandle(objectHandle) ||
      !attribute_walk::isValidAttributeNumber(attributeType)) {
    return QUIL_ERROR_INTERNAL;
  }
  return getDynData(dynBuf, objectHandle, MSG_GET_ATTRIBUTE_STRING, attributeType);
}

int32_t dynCreateCert(DynBuf* dynBuf, int32_t certHandle, int32_t formatType) noexcept {
  if (dynBuf == nullptr || !isObjectHandle(certHandle) ||
      (formatType != QUIL_CERTFORMAT_CERTIFICATE && formatType != QUIL_CERTFORMAT_CERTCHAIN)) {
    return QUIL_ERROR_INTERNAL;
  }
  return getDynData(dynBuf, certHandle, MSG_CERT_EXPORT, formatType);
}

// Length 0 makes this a no-op, so a second call, or one after a failed dynCreate, does nothing.
void dynDestroy(DynBuf* dynBuf) noexcept {
  if (dynBuf == nullptr || dynBuf->data == nullptr || dynBuf->length < 1 ||
      dynBuf->length > MAX_BUFFER_SIZE) {
    return;
  }
  platform::wipeMemory(dynBuf->data, static_cast<size_t>(dynBuf->length));
  // Only a heap block may be freed; the inline area is part of dynBuf itself.
  if (dynBuf->data != dynBuf->dataBuffer) {
    platform::heapFree(dynBuf->data);
  }
  dynBuf->data = nullptr;
  dynBuf->length = 0;
}

}  // namespace qv
