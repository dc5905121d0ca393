// Checks on caller-supplied buffers and on algorithm numbers.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {

namespace {

// isEmptyData reads this many bytes although the length it is given is 0, so a non-null data
// pointer must have 8 readable bytes behind it.
constexpr int32_t EMPTY_FIELD_BYTES = 8;

// The whole range 200 to 299 counts as hashes, including numbers that isStrongerHash doesn't rank.
bool isHashAlgorithm(int32_t algorithm) noexcept { return algorithm >= 200 && algorithm <= 299; }

// Big enough for the capability query's answer, whatever the device puts there.
struct CapabilityQueryBuffer {
  alignas(8) unsigned char bytes[256];
};

}  // namespace

// Empty means a non-null pointer, a length of 0 and zeros in the first 8 bytes. A null pointer is
// not empty data in this sense.
int32_t isEmptyData(const void* data, int32_t dataLength) noexcept {
  if (data == nullptr || dataLength != 0) {
    return FALSE_WORD;
  }
  static constexpr unsigned char zeroes[EMPTY_FIELD_BYTES] = {};
  return (std::memcmp(data, zeroes, EMPTY_FIELD_BYTES) == 0) ? TRUE_WORD : FALSE_WORD;
}

int32_t pointerBoundsCheck(const void* buffer, int32_t bufferLength, const void* subPtr,
                           int32_t subLength) noexcept {
  if (bufferLength < 0 || bufferLength > MAX_INTLENGTH || subLength < 0 ||
      subLength > MAX_INTLENGTH_SHORT) {
    return FALSE_WORD;
  }
  // A pointer and its length must be absent together: null with a length, or an address with
  // length 0, fails.
  if ((buffer == nullptr) != (bufferLength == 0) || (subPtr == nullptr) != (subLength == 0)) {
    return FALSE_WORD;
  }
  // An absent sub-range lies within anything, even an absent buffer.
  if (subPtr == nullptr) {
    return TRUE_WORD;
  }
  if (buffer == nullptr) {
    return FALSE_WORD;
  }
  // Addresses as integers: pointer comparisons across objects aren't defined.
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const auto subStart = reinterpret_cast<uintptr_t>(subPtr);
  const uintptr_t end = start + static_cast<uintptr_t>(bufferLength);
  // The length is compared with the room left, because subStart + subLength could wrap round;
  // testing subStart > end first keeps the subtraction from wrapping. For 100 bytes at 1000, a
  // sub-range at 1090 passes with length 10 and fails with 11.
  if (subStart < start || subStart > end || static_cast<uintptr_t>(subLength) > end - subStart) {
    return FALSE_WORD;
  }
  return TRUE_WORD;
}

int32_t algoAvailable(int32_t algorithm) noexcept {
  if (algorithm < 1 || algorithm > QUIL_ALGO_GENERIC_SECRET) {
    return FALSE_WORD;
  }
  // These are answered without a message; any other number in range is put to the system device,
  // and an error status counts as not available.
  switch (algorithm) {
    case QUIL_ALGO_3DES:
    case QUIL_ALGO_AES:
    case QUIL_ALGO_RSA:
    case QUIL_ALGO_SHA1:
    case QUIL_ALGO_SHA2:
    case QUIL_ALGO_HMAC_SHA1:
    case QUIL_ALGO_HMAC_SHA2:
      return TRUE_WORD;
    default:
      break;
  }
  CapabilityQueryBuffer queryInfo{};
  const int32_t status = krnlSendMessage(
      SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_QUERY_CAPABILITY), &queryInfo, algorithm);
  return statusOK(status) ? TRUE_WORD : FALSE_WORD;
}

int32_t isStrongerHash(int32_t hashAlgoA, int32_t hashAlgoB) noexcept {
  if (!isHashAlgorithm(hashAlgoA) || !isHashAlgorithm(hashAlgoB)) {
    return FALSE_WORD;
  }
  bool stronger = false;
  // The ranking is SHAng, SHA2, SHA1, then the rest of the hash range. A hash is never stronger
  // than itself, and an unranked hashAlgoA is never stronger than anything. SHA2 against SHA1 is
  // true, and the reverse is false.
  switch (hashAlgoA) {
    case QUIL_ALGO_SHAng:
      stronger = hashAlgoB != QUIL_ALGO_SHAng;
      break;
    case QUIL_ALGO_SHA2:
      stronger = hashAlgoB != QUIL_ALGO_SHA2 && hashAlgoB != QUIL_ALGO_SHAng;
      break;
    case QUIL_ALGO_SHA1:
      stronger = hashAlgoB != QUIL_ALGO_SHA1 && hashAlgoB != QUIL_ALGO_SHA2 &&
                 hashAlgoB != QUIL_ALGO_SHAng;
      break;
    default:
      break;
  }
  return stronger ? TRUE_WORD : FALSE_WORD;
}

}  // namespace qv
