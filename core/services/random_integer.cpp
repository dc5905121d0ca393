// A cheap 15-bit random value for delays and handle seeds. The nonce bytes are refilled without a
// lock while others read them: every byte is a relaxed atomic, so concurrent callers may see the
// same or skipped bytes (harmless for these uses) but never a torn or racing read.
#include <atomic>

#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {

namespace {

constexpr int32_t NONCE_DATA_SIZE = 64;

constinit std::atomic<uint8_t> nonceData[NONCE_DATA_SIZE] = {};
constinit std::atomic<int32_t> nonceIndex{0};

bool refillNonceData() noexcept {
  uint8_t buffer[NONCE_DATA_SIZE] = {};
  MessageData msgData{buffer, NONCE_DATA_SIZE};
  const int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                      QUIL_IATTR_RANDOM_NONCE);
  if (statusError(status)) {
    return false;
  }
  for (int32_t i = 0; i < NONCE_DATA_SIZE; i++) {
    nonceData[i].store(buffer[i], std::memory_order_relaxed);
  }
  return true;
}

}  // namespace

int32_t getRandomInteger() noexcept {
  const int32_t index = nonceIndex.load(std::memory_order_relaxed);
  if (index < 0 || index >= NONCE_DATA_SIZE || (index & 1) != 0) {
    return 0;  // can't arise: the index only ever moves in steps of 2 modulo 64
  }
  if (index == 0 && !refillNonceData()) {
    return static_cast<int32_t>(getTime() & 0x7FFF);
  }
  const int32_t high = nonceData[index].load(std::memory_order_relaxed);
  const int32_t low = nonceData[index + 1].load(std::memory_order_relaxed);
  nonceIndex.store((index + 2) % NONCE_DATA_SIZE, std::memory_order_relaxed);
  return ((high << 8) | low) & 0x7FFF;
}

}  // namespace qv
