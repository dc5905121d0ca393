// The message function of every device: it checks the record and the message, then hands each
// message group to its handler.
#include "devices/device_info.h"

namespace qv {
namespace {

// A plain range test, so it holds only while the mechanism messages stay numbered without a gap
// from MSG_DEV_EXPORT to MSG_DEV_KDF. A message numbered between them goes to routeMechanism, with
// messageValue read as the mechanism.
[[nodiscard]] bool isMechanismMessage(int32_t message) noexcept {
  return message >= MSG_DEV_EXPORT && message <= MSG_DEV_KDF;
}
[[nodiscard]] bool isKeyManagementMessage(int32_t message) noexcept {
  return message >= MSG_KEY_GET_KEY && message <= MSG_KEY_GET_NEXT_CERT;
}

// The self-test slot is optional: deviceSlotsConsistent doesn't ask for it, and a device without
// one reports success.
[[nodiscard]] int32_t selfTest(DeviceInfo* device, ObjectLockInfo* lockInfo) noexcept {
  const auto test = checkedWordGet<DeviceSelfTestFunction>(device->selfTestFunction);
  return (test == nullptr) ? QUIL_OK : test(device, lockInfo);
}

// A missing capability list is an internal error, while an algorithm absent from the list is an
// ordinary QUIL_ERROR_NOTAVAIL; info is filled only on success.
[[nodiscard]] int32_t queryCapability(const DeviceInfo* device, QueryCapabilityInfo* info,
                                      int32_t algorithm) noexcept {
  const CapabilityListEntry* list = deviceCapabilityList(device);
  if (list == nullptr || info == nullptr) return QUIL_ERROR_INTERNAL;
  const CapabilityInfo* capability = findCapabilityInfo(list, algorithm);
  if (capability == nullptr) return QUIL_ERROR_NOTAVAIL;
  getCapabilityInfo(info, capability);
  return QUIL_OK;
}

}  // namespace

// Each case fetches its function from the device's slot and refuses an empty one. The system
// device must have these five slots empty to open at all, so key-management messages sent to it
// end in QUIL_ERROR_INTERNAL.
int32_t handleKeyManagement(DeviceInfo* device, int32_t message, void* data,
                            int32_t itemType) noexcept {
  auto* info = static_cast<KeyMgmtInfo*>(data);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  switch (message) {
    case MSG_KEY_GET_KEY: {
      const auto get = checkedWordGet<DeviceGetItemFunction>(device->getItemFunction);
      if (get == nullptr) return QUIL_ERROR_INTERNAL;
      // The handle and auxInfoLength go by address, so the function's results land directly in the
      // caller's message record.
      return get(device, &info->objectHandle, itemType, info->keyIDtype, info->keyID,
                 info->keyIDlength, info->auxInfo, &info->auxInfoLength, info->flags);
    }
    case MSG_KEY_SET_KEY: {
      const auto set = checkedWordGet<DeviceSetItemFunction>(device->setItemFunction);
      if (set == nullptr) return QUIL_ERROR_INTERNAL;
      return set(device, info->objectHandle);
    }
    case MSG_KEY_DELETE_KEY: {
      const auto remove = checkedWordGet<DeviceDeleteItemFunction>(device->deleteItemFunction);
      if (remove == nullptr) return QUIL_ERROR_INTERNAL;
      return remove(device, itemType, info->keyIDtype, info->keyID, info->keyIDlength);
    }
    case MSG_KEY_GET_FIRST_CERT: {
      // auxInfo carries the 4-byte enumeration state.
      const auto first = checkedWordGet<DeviceGetFirstItemFunction>(device->getFirstItemFunction);
      // The length is checked before auxInfo is cast to int32_t*; a buffer of any size but 4 is
      // refused before the function can use it as the state.
      if (first == nullptr || info->auxInfoLength != static_cast<int32_t>(sizeof(int32_t)) ||
          itemType != KEYMGMT_ITEM_PUBLICKEY) {
        return QUIL_ERROR_INTERNAL;
      }
      return first(device, &info->objectHandle, static_cast<int32_t*>(info->auxInfo),
                   info->keyIDtype, info->keyID, info->keyIDlength, KEYMGMT_ITEM_PUBLICKEY,
                   info->flags);
    }
    case MSG_KEY_GET_NEXT_CERT: {
      const auto next = checkedWordGet<DeviceGetNextItemFunction>(device->getNextItemFunction);
      // No item type or key ID is checked or passed on here: the enumeration goes on from the
      // state that the first call left in auxInfo, which must again be 4 bytes.
      if (next == nullptr || info->auxInfoLength != static_cast<int32_t>(sizeof(int32_t))) {
        return QUIL_ERROR_INTERNAL;
      }
      return next(device, &info->objectHandle, static_cast<int32_t*>(info->auxInfo), info->flags);
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t deviceMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                              int32_t messageValue) noexcept {
  auto* lockInfo = static_cast<ObjectLockInfo*>(objectInfoPtr);
  if (lockInfo == nullptr || lockInfo->objectInfoPtr == nullptr) return QUIL_ERROR_INTERNAL;
  auto* device = static_cast<DeviceInfo*>(lockInfo->objectInfoPtr);
  // Only the upper bound is tested here, because the value's meaning depends on the message: a
  // mechanism, an attribute, an item type or an object type. Lower bounds are left to the
  // handlers, as routeMechanism does with MECHANISM_NONE.
  if (messageValue > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;

  // Destruction comes before the sanity check because openDevice can fail with the record only
  // partly filled, and such an object must still be destroyable. The shutdown function runs only
  // when a session is open, so a device that never got that far has nothing to close.
  if (message == MSG_DESTROY) {
    if (device->flags & DEVICE_FLAG_SESSION_OPEN) {
      const auto shutdown = checkedWordGet<DeviceShutdownFunction>(device->shutdownFunction);
      if (shutdown != nullptr) shutdown(device);
    }
    return QUIL_OK;
  }
  if (!sanityCheckDevice(device) || message <= MSG_NONE || message >= MSG_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  // The three message groups are split off by range first; the switch below sees only what is
  // left.
  if (message >= MSG_GET_ATTRIBUTE && message <= MSG_DELETE_ATTRIBUTE) {
    return handleDeviceAttribute(device, message, messageDataPtr, messageValue, lockInfo);
  }
  if (isMechanismMessage(message)) {
    return routeMechanism(device, message, messageValue, messageDataPtr, lockInfo);
  }
  if (isKeyManagementMessage(message)) {
    return handleKeyManagement(device, message, messageDataPtr, messageValue);
  }
  switch (message) {
    case MSG_CHECK:
      // A token can stand in for a key holder in these checks.
      if (messageValue >= MSG_CHECK_PKC_ENCRYPT_ANYSTATE &&
          messageValue <= MSG_CHECK_PKC_SIGN_ANYSTATE && device->type >= QUIL_DEVICE_PKCS11) {
        return QUIL_OK;
      }
      // Reached by the system device whatever the check, and by a token for a check outside the
      // public-key range.
      return QUIL_ERROR_INVALID;
    case MSG_SELF_TEST:
      return selfTest(device, lockInfo);
    case MSG_DEV_QUERY_CAPABILITY:
      return queryCapability(device, static_cast<QueryCapabilityInfo*>(messageDataPtr),
                             messageValue);
    case MSG_DEV_CREATE_OBJECT:
      // lockInfo goes along because the system device is released while the constructor runs;
      // device must then be used with that in mind.
      return createDeviceObject(device, static_cast<CreateObjectInfo*>(messageDataPtr),
                                messageValue, lockInfo);
    case MSG_DEV_CREATE_OBJECT_INDIRECT:
      return createDeviceObjectIndirect(device, static_cast<CreateObjectInfo*>(messageDataPtr),
                                        messageValue, lockInfo);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
