// The nonce generator: a SHA-1 chain H(0..0 || seed), H(previous || seed), ... whose seed comes
// from the random pool once per process. Nonces need not be secret but must never repeat or be
// predictable, so a missing seed fails the request (the next one tries again) rather than falling
// back to anything guessable, and a forked child draws a seed of its own.
#include <algorithm>
#include <cstring>

#include "core/services/services.h"
#include "devices/system_device.h"

namespace qv {
namespace {

[[nodiscard]] SystemDeviceInfo* systemInfoOf(DeviceInfo* device) noexcept {
  return static_cast<SystemDeviceInfo*>(device->deviceSpecific);
}

[[nodiscard]] int32_t readSeed(uint8_t* seed) noexcept {
  int32_t status = QUIL_ERROR_RANDOM;
  for (int32_t attempt = 0; attempt < 2 && statusError(status); attempt++) {
    MessageData msgData;
    setMessageData(&msgData, seed, NONCE_SEED_SIZE);
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                             &msgData, QUIL_IATTR_RANDOM);
  }
  return status;
}

// Back to the uninitialised state the consistency check expects.
void clearNonceState(SystemDeviceInfo* info) noexcept {
  std::memset(info->nonceData, 0, sizeof(info->nonceData));
  info->nonceHashFunction = CHECKED_NULL;
  info->nonceHashSize = 0;
  info->nonceInitialised = FALSE_WORD;
  info->nonceProcessId = 0;
  info->nonceChecksum = 0;
}

[[nodiscard]] bool nonceReady(const SystemDeviceInfo* info) noexcept {
  if (info->nonceInitialised != TRUE_WORD) return false;
  int64_t processId = info->nonceProcessId;
  return !randomProcessChanged(&processId);
}

[[nodiscard]] int32_t storeChecksum(SystemDeviceInfo* info) noexcept {
  int32_t checksum = 0;
  const int32_t status = nonceChecksum(info, &checksum);
  if (statusError(status)) return status;
  info->nonceChecksum = checksum;
  return QUIL_OK;
}

// First use in this process: make sure the pool is ready, then draw the seed.
[[nodiscard]] int32_t initNonce(DeviceInfo* device, SystemDeviceInfo* info) noexcept {
  const auto getRandom = checkedWordGet<DeviceGetRandomFunction>(device->getRandomFunction);
  if (getRandom == nullptr) return QUIL_ERROR_INTERNAL;
  uint8_t probe = 0;
  int32_t status = getRandom(device, &probe, 1, nullptr);
  if (statusError(status)) return status;
  // The device was suspended during the draw: another thread may have finished the set-up.
  if (nonceReady(info)) return QUIL_OK;

  HashFunctionAtomic hashFunction = nullptr;
  int32_t hashSize = 0;
  status = getHashAtomicParameters(QUIL_ALGO_SHA1, 0, &hashFunction, &hashSize);
  if (statusError(status)) return status;
  if (hashFunction == nullptr || hashSize < NONCE_HASH_MIN || hashSize > NONCE_HASH_MAX) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t seed[NONCE_SEED_SIZE] = {};
  status = readSeed(seed);
  if (statusError(status)) return status;
  if (nonceReady(info)) return QUIL_OK;  // suspended again during the read

  clearNonceState(info);
  std::memcpy(info->nonceData + hashSize, seed, NONCE_SEED_SIZE);
  std::memset(seed, 0, sizeof(seed));
  info->nonceHashSize = hashSize;
  info->nonceInitialised = TRUE_WORD;
  (void)randomProcessChanged(&info->nonceProcessId);  // records this process
  info->nonceHashFunction = makeCheckedWord(hashFunction);
  status = storeChecksum(info);
  if (statusError(status)) return status;

  static constexpr uint8_t kZero[NONCE_SEED_SIZE] = {};
  if (std::memcmp(info->nonceData, kZero, sizeof(kZero)) != 0 ||
      std::memcmp(info->nonceData + hashSize, kZero, sizeof(kZero)) == 0) {
    clearNonceState(info);
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

}  // namespace

int32_t nonceChecksum(const SystemDeviceInfo* info, int32_t* checksum) noexcept {
  SystemDeviceInfo copy;
  std::memcpy(&copy, info, sizeof(copy));
  copy.nonceChecksum = 0;
  const int32_t result = checksumData(&copy, static_cast<int32_t>(sizeof(copy)));
  std::memset(&copy, 0, sizeof(copy));
  if (result < 0) return QUIL_ERROR_INTERNAL;
  *checksum = result;
  return QUIL_OK;
}

int32_t getNonce(DeviceInfo* device, void* buffer, int32_t length) noexcept {
  if (device == nullptr || device->deviceSpecific == nullptr || buffer == nullptr ||
      length < 1 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  SystemDeviceInfo* info = systemInfoOf(device);
  if (!nonceReady(info)) {
    const int32_t status = initNonce(device, info);
    if (statusError(status)) return status;
  }

  int32_t checksum = 0;
  if (statusError(nonceChecksum(info, &checksum)) || checksum != info->nonceChecksum) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto hashFunction = checkedWordGet<HashFunctionAtomic>(info->nonceHashFunction);
  const int32_t hashSize = info->nonceHashSize;
  if (hashFunction == nullptr || hashSize < NONCE_HASH_MIN || hashSize > NONCE_HASH_MAX) {
    return QUIL_ERROR_INTERNAL;
  }

  auto* output = static_cast<uint8_t*>(buffer);
  int32_t offset = 0;
  for (int32_t i = 0; offset < length; i++) {
    if (i >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
    uint8_t block[NONCE_HASH_MAX];
    hashFunction(block, hashSize, info->nonceData, hashSize + NONCE_SEED_SIZE);
    std::memcpy(info->nonceData, block, static_cast<size_t>(hashSize));
    const int32_t chunk = std::min(length - offset, hashSize);
    std::memcpy(output + offset, block, static_cast<size_t>(chunk));
    offset += chunk;
  }
  return storeChecksum(info);
}

}  // namespace qv
