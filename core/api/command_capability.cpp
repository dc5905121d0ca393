// The capability dispatcher: an algorithm's 80-byte description from a device.
#include <cstring>

#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/kernel/kernel.h"

namespace qv {

int32_t cmdQueryCapability(CommandInfo* cmd) noexcept {
  if (cmd == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t device = cmd->arg[0];
  if (device != SYSTEM_DEVICE_HANDLE && !isAppHandle(device)) return QUIL_ARGERROR_OBJECT;
  if (!isInRange(cmd->arg[1], 0, API_ALGO_MAX)) return QUIL_ARGERROR_NUM1;

  // The record is cleared first, so any field the device leaves unset reaches the caller as zero
  // and not as stack contents.
  QueryCapabilityInfo info;
  std::memset(&info, 0, sizeof(info));
  // The system device isn't an application handle, so it gets the internal form of the message.
  const int32_t message = device == SYSTEM_DEVICE_HANDLE
                              ? internalMessage(MSG_DEV_QUERY_CAPABILITY)
                              : MSG_DEV_QUERY_CAPABILITY;
  const int32_t status = krnlSendMessage(device, message, &info, cmd->arg[1]);
  if (statusError(status)) return status;
  // Tested after the query has succeeded: asking only for the length still fails for an algorithm
  // the device refuses.
  if (cmd->flags & CMD_FLAG_LENGTH_ONLY) {
    cmd->arg[0] = API_CAPABILITY_SIZE;
    return QUIL_OK;
  }
  if (cmd->strArg[0] == nullptr) return QUIL_ERROR_INTERNAL;
  std::memcpy(cmd->strArg[0], &info, sizeof(info));
  cmd->strArgLen[0] = API_CAPABILITY_SIZE;
  return QUIL_OK;
}

}  // namespace qv
