// Capability queries and random input.
#include <cstring>

#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

constexpr CommandInfo kQueryCapabilityTemplate = {
    CMD_QUERY_CAPABILITY, CMD_FLAG_NONE, 2, 1, {}, {}, {}};

// The information pointer, when given, must take the whole record; it is cleared at once.
[[nodiscard]] bool checkCapabilityOutput(QueryCapabilityInfo* info) noexcept {
  // Null is accepted because it asks only whether the query succeeds.
  if (info == nullptr) return true;
  if (!isWritableBuffer(info, API_CAPABILITY_SIZE)) return false;
  std::memset(info, 0, sizeof(*info));
  return true;
}

// Both capability exports end here and differ in the device and the map. With a null record the
// command becomes length-only; the length left in arg[0] is dropped and the caller gets just the
// status.
[[nodiscard]] int32_t queryCapability(int32_t device, int32_t algorithm,
                                      QueryCapabilityInfo* info, const int8_t* errorMap) noexcept {
  CommandInfo cmd = kQueryCapabilityTemplate;
  cmd.arg[0] = device;
  cmd.arg[1] = algorithm;
  if (info == nullptr) {
    cmd.flags = CMD_FLAG_LENGTH_ONLY;
    cmd.noStrArgs = 0;
  }
  cmd.strArg[0] = info;
  return mapError(errorMap, cmdQueryCapability(&cmd));
}

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilQueryCapability(int algorithm, QueryCapabilityInfo* info) {
  if (!isInRange(algorithm, 0, API_ALGO_MAX)) return QUIL_ERROR_PARAM1;
  if (!checkCapabilityOutput(info)) return QUIL_ERROR_PARAM3;
  // Comes after the argument checks, so a bad argument is reported as such even before
  // initialisation. The record has been cleared by then and stays zero if the call stops here.
  if (!isInitCalled()) return QUIL_ERROR_NOTINITED;
  return queryCapability(SYSTEM_DEVICE_HANDLE, algorithm, info, maps::kQueryCapabilityMap);
}

QUIL_EXPORT int quilDeviceQueryCapability(int device, int algorithm, QueryCapabilityInfo* info) {
  if (!isAppHandle(device)) return QUIL_ERROR_PARAM1;
  if (!isInRange(algorithm, 0, API_ALGO_MAX)) return QUIL_ERROR_PARAM2;
  if (!checkCapabilityOutput(info)) return QUIL_ERROR_PARAM4;
  return queryCapability(device, algorithm, info, maps::kDeviceQueryCapabilityMap);
}

// The data pointer selects the meaning of length: with data it is a byte count, without data it
// must be one of two poll codes. Each branch checks initialisation itself, after its own
// arguments.
QUIL_EXPORT int quilAddRandom(const void* data, int length) {
  int32_t status = QUIL_OK;
  if (data != nullptr) {
    // The length is checked first because the buffer check covers that many bytes.
    if (!isInRange(length, 1, MAX_BUFFER_SIZE)) return QUIL_ERROR_PARAM2;
    if (!isReadableBuffer(data, length)) return QUIL_ERROR_PARAM1;
    if (!isInitCalled()) return QUIL_ERROR_NOTINITED;
    MessageData msgData;
    setMessageData(&msgData, const_cast<void*>(data), length);
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                             &msgData, QUIL_IATTR_ENTROPY);
  } else {
    // A null pointer with any length other than a poll code is treated as missing data, so the
    // error names the first parameter and not the length.
    if (length != QUIL_RANDOM_FASTPOLL && length != QUIL_RANDOM_SLOWPOLL) {
      return QUIL_ERROR_PARAM1;
    }
    if (!isInitCalled()) return QUIL_ERROR_NOTINITED;
    // The kernel reads the choice through a pointer, as one of its own boolean words: TRUE_WORD
    // for the slow poll, FALSE_WORD for the fast one.
    int32_t slowPoll = length == QUIL_RANDOM_SLOWPOLL ? TRUE_WORD : FALSE_WORD;
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_SET_ATTRIBUTE), &slowPoll,
                             QUIL_IATTR_RANDOM_POLL);
  }
  // The short form, so that no internal argument status leaves the library.
  return mapErrorShort(status);
}
