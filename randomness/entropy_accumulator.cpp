// The entropy accumulator and the two messages every poll ends in.
#include <cstring>

#include "core/kernel/kernel.h"
#include "platform/platform.h"
#include "randomness/random_internal.h"

namespace qv {

// Packs small pieces of random data into a caller's buffer and passes each full buffer on as
// entropy, with one quality sent at the end. A caller runs initRandomData, then addRandomData or
// addRandomLong as often as needed, then endRandomData, which sends the remainder, wipes the
// buffer and clears the info. An error sticks in info->status: later adds do nothing and
// endRandomData reports it, so callers may ignore the results in between. Both messages go to
// randomSeams.sink when one is set, otherwise to the system device.
int32_t sendEntropy(const void* data, int32_t length) noexcept {
  if (data == nullptr || length < 1 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  const EntropySink* sink = randomSeams.sink;
  if (sink != nullptr) return sink->addData(sink->context, data, length);
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_ENTROPY);
}

int32_t sendEntropyQuality(int32_t quality) noexcept {
  if (quality < 1 || quality > RANDOMPOOL_MAX_QUALITY) return QUIL_ERROR_INTERNAL;
  const EntropySink* sink = randomSeams.sink;
  if (sink != nullptr) return sink->addQuality(sink->context, quality);
  int32_t value = quality;
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_SET_ATTRIBUTE), &value,
                         QUIL_IATTR_ENTROPY_QUALITY);
}

int32_t initRandomData(RandomDataInfo* info, void* buffer, int32_t size) noexcept {
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  std::memset(info, 0, sizeof(RandomDataInfo));
  // The minimum of 16 keeps the memset below inside the buffer. After a refusal the info holds an
  // error and no buffer, so later adds fail too.
  if (buffer == nullptr || size < 16 || size > MAX_INTLENGTH_SHORT) {
    info->status = QUIL_ERROR_INTERNAL;
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(buffer, 0, 16);
  info->buffer = static_cast<uint8_t*>(buffer);
  info->bufSize = size;
  return QUIL_OK;
}

int32_t addRandomData(RandomDataInfo* info, const void* data, int32_t length) noexcept {
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  if (statusError(info->status)) return info->status;
  if (info->buffer == nullptr || data == nullptr || length < 1 || length > MAX_INTLENGTH_SHORT ||
      info->bufPos < 0 || info->bufPos >= info->bufSize) {
    info->status = QUIL_ERROR_INTERNAL;
    return info->status;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  int32_t offset = 0;
  // Each pass fills the buffer as far as the data goes; a full buffer goes out as entropy.
  for (int32_t pass = 0; offset < length; pass++) {
    if (pass > MAX_INTLENGTH_SHORT) {
      info->status = QUIL_ERROR_INTERNAL;
      break;
    }
    const int32_t room = info->bufSize - info->bufPos;
    // With a 4096-byte buffer at position 4000, adding 200 bytes copies 96, sends the full buffer,
    // then copies 104 and stops at position 104.
    const int32_t bytesNow = (length - offset < room) ? length - offset : room;
    std::memcpy(info->buffer + info->bufPos, bytes + offset, static_cast<size_t>(bytesNow));
    info->bufPos += bytesNow;
    offset += bytesNow;
    if (info->bufPos < info->bufSize) break;
    const int32_t status = sendEntropy(info->buffer, info->bufSize);
    // Reset even when the send failed, so bufPos stays below bufSize between calls.
    info->bufPos = 0;
    if (statusError(status)) {
      info->status = status;
      break;
    }
  }
  return info->status;
}

int32_t addRandomLong(RandomDataInfo* info, int32_t value) noexcept {
  return addRandomData(info, &value, static_cast<int32_t>(sizeof(value)));
}

int32_t endRandomData(RandomDataInfo* info, int32_t quality) noexcept {
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t status = info->status;
  // A bad quality also suppresses the final send, but the wipe below still runs.
  if (quality < 0 || quality > RANDOMPOOL_MAX_QUALITY) status = QUIL_ERROR_INTERNAL;
  if (statusOK(status) && info->buffer != nullptr && info->bufPos > 0) {
    status = sendEntropy(info->buffer, info->bufPos);
  }
  // Quality only for entropy that was accepted.
  if (statusOK(status) && quality > 0) status = sendEntropyQuality(quality);
  // The whole buffer is wiped, since bytes of earlier full sends can remain beyond bufPos.
  if (info->buffer != nullptr) {
    platform::wipeMemory(info->buffer, static_cast<size_t>(info->bufSize));
  }
  std::memset(info, 0, sizeof(RandomDataInfo));
  return status;
}

}  // namespace qv
