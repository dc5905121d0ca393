// Opening a device object, and the device module's start-up and shutdown hook.
#include <iterator>

#include "contexts/context.h"
#include "core/services/services.h"
#include "core/sync/sync.h"
#include "devices/device_info.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

// Device types to object subtypes.
constexpr MapTable kSubtypeMapTbl[] = {
    {QUIL_DEVICE_SYSTEM, SUBTYPE_DEV_SYSTEM},
    {QUIL_DEVICE_PKCS11, SUBTYPE_DEV_PKCS11},
    {QUIL_DEVICE_RESERVED3, SUBTYPE_DEV_RESERVED3},
    {QUIL_DEVICE_HARDWARE, SUBTYPE_DEV_HARDWARE},
    {MAPTABLE_END, MAPTABLE_END},
};
// The end row is left out of the count: five rows give 4.
constexpr int32_t kSubtypeMapSize = static_cast<int32_t>(std::size(kSubtypeMapTbl)) - 1;

// What a device gets when its set-up installs no create-object table: contexts only.
constexpr CreateObjectFunctionInfo kDefaultCreateFunctions[] = {
    {OBJTYPE_CONTEXT, createContext},
    {OBJTYPE_NONE, nullptr},
};
constexpr int32_t kDefaultCreateFunctionCount = 1;

// Both ends are included: 2 and 64 pass, 1 and 65 don't.
[[nodiscard]] bool isDeviceNameLength(int32_t length) noexcept {
  return length >= DEVICE_NAME_MIN && length <= DEVICE_LABEL_MAX;
}

// Both conditions are needed. The system type with a real owner is no system request, and
// openDevice then turns it away as a type other than PKCS #11.
[[nodiscard]] bool isSystemDeviceRequest(int32_t ownerHandle, int32_t deviceType) noexcept {
  return deviceType == QUIL_DEVICE_SYSTEM && ownerHandle == QUIL_UNUSED;
}

// The system device has no key-management items but must have a random source; every other
// device has all five item functions.
[[nodiscard]] bool deviceSlotsConsistent(const DeviceInfo& device) noexcept {
  // Runs after set-up has filled the slots and before the first of them is called. openDevice
  // relies on it when it calls the init function without a null test.
  if (!checkedWordSet(device.initFunction) || !checkedWordSet(device.controlFunction) ||
      !checkedWordSet(device.shutdownFunction)) {
    return false;
  }
  const CheckedWord* itemSlots[] = {&device.getItemFunction, &device.setItemFunction,
                                   &device.deleteItemFunction, &device.getFirstItemFunction,
                                   &device.getNextItemFunction};
  if (device.type == QUIL_DEVICE_SYSTEM) {
    for (const CheckedWord* slot : itemSlots) {
      // An empty slot must be a valid pair as well as zero, so a damaged pair doesn't pass for an
      // empty one.
      if (!slot->isValid() || slot->value != 0) return false;
    }
    return checkedWordSet(device.getRandomFunction);
  }
  for (const CheckedWord* slot : itemSlots) {
    if (!checkedWordSet(*slot)) return false;
  }
  // A token may lack a random function, but the pair itself must be intact.
  return device.getRandomFunction.isValid();
}

[[nodiscard]] int32_t setAttributeValue(int32_t handle, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

// Pre-init: the system device becomes handle 0, initialised and in its high state.
[[nodiscard]] int32_t openSystemDevice() noexcept {
  // The open status and the status of ending construction are kept apart. Once a record exists,
  // construction is ended even if set-up or init failed, and the open error, being the first
  // cause, is the one returned.
  int32_t handle = -1;
  DeviceInfo* device = nullptr;
  const int32_t openStatus = openDevice(&handle, QUIL_UNUSED, QUIL_DEVICE_SYSTEM, nullptr, 0,
                                        &device);
  // No record means that no object was made, so there is no status to set.
  if (device == nullptr) return openStatus;
  // The rest of the code addresses the system device by its fixed handle, so it has to be the
  // object that gets handle 0.
  if (handle != SYSTEM_DEVICE_HANDLE) return QUIL_ERROR_INTERNAL;
  const int32_t status = setAttributeValue(SYSTEM_DEVICE_HANDLE, QUIL_IATTR_STATUS, 0);
  if (statusError(openStatus)) return openStatus;
  if (statusError(status)) return status;
  // Comes last, so a device whose set-up failed is never marked as initialised.
  return setAttributeValue(SYSTEM_DEVICE_HANDLE, QUIL_IATTR_INITIALISED, QUIL_UNUSED);
}

}  // namespace

int32_t openDevice(int32_t* objectHandle, int32_t ownerHandle, int32_t deviceType,
                   const char* name, int32_t nameLength, DeviceInfo** devicePtr) noexcept {
  // Both outputs are reset before any other check, so a caller can tell the two kinds of failure
  // apart: a null device means there is nothing to clean up, a non-null one means an object exists
  // that the caller must finish or destroy.
  if (objectHandle == nullptr || devicePtr == nullptr) return QUIL_ERROR_INTERNAL;
  *objectHandle = -1;
  *devicePtr = nullptr;
  const bool isSystem = isSystemDeviceRequest(ownerHandle, deviceType);
  // A system request must carry no name. Any other needs an owner from 1 to MAX_NO_OBJECTS - 1, so
  // handle 0, the system device, can't be an owner, and either a name of valid length or a null
  // name with length 0.
  if (isSystem ? (name != nullptr || nameLength != 0)
               : (ownerHandle < 1 || ownerHandle >= MAX_NO_OBJECTS || deviceType < 0 ||
                  deviceType > QUIL_DEVICE_HARDWARE ||
                  (name != nullptr && !isDeviceNameLength(nameLength)) ||
                  (name == nullptr && nameLength != 0))) {
    return QUIL_ERROR_INTERNAL;
  }
  // Answered before the general test below, which would report this type as an internal error
  // instead of as not available.
  if (deviceType == QUIL_DEVICE_RESERVED1) return QUIL_ERROR_NOTAVAIL;
  if (deviceType == QUIL_DEVICE_RESERVED3 || deviceType == QUIL_DEVICE_HARDWARE) {
    return QUIL_ERROR_INTERNAL;
  }
  // Past this point a request is either the system device or a PKCS #11 token with a name; a null
  // name got through the argument check above but stops here.
  if (!isSystem && (deviceType != QUIL_DEVICE_PKCS11 || name == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }

  int32_t subtype = 0;
  int32_t status = mapValue(deviceType, &subtype, kSubtypeMapTbl, kSubtypeMapSize);
  if (statusError(status)) return status;
  // A token device keeps a security-officer PIN, so its record lives in secure memory.
  void* objectData = nullptr;
  // One block holds the shared record and the type's own record behind it, so the size depends on
  // the type.
  const int32_t storageSize = static_cast<int32_t>(isSystem ? sizeof(SystemDeviceStorage)
                                                            : sizeof(Pkcs11DeviceStorage));
  status = krnlCreateObject(objectHandle, &objectData, storageSize, OBJTYPE_DEVICE, subtype,
                            isSystem ? OBJECT_CREATE_NONE : OBJECT_CREATE_SECURE, ownerHandle, 0,
                            deviceMessageFunction);
  if (statusError(status)) return status;

  DeviceInfo* device = static_cast<DeviceInfo*>(objectData);
  // Stores the flags with their complement: 0 gives a flagsCheck of -1, and 0x08 would give -9.
  // Changing flags directly would leave the two out of step.
  setDeviceFlags(device, DEVICE_FLAG_NONE);
  device->type = deviceType;
  // Points into the same block as the record, so it lives exactly as long as the object and is
  // never freed by itself.
  device->deviceSpecific = isSystem
                               ? static_cast<void*>(&static_cast<SystemDeviceStorage*>(objectData)->systemInfo)
                               : static_cast<void*>(&static_cast<Pkcs11DeviceStorage*>(objectData)->pkcs11Info);
  device->objectHandle = *objectHandle;
  device->ownerHandle = ownerHandle;
  *devicePtr = device;

  // Set-up installs the slots and tables, and needs the type-specific pointer assigned above. The
  // default table, the consistency check and the init call must follow in that order.
  status = isSystem ? setDeviceSystem(device) : setDevicePKCS11(device, name, nameLength);
  if (statusError(status)) return status;
  if (device->createObjectFunctions == nullptr) {
    device->createObjectFunctions = kDefaultCreateFunctions;
    device->createObjectFunctionCount = kDefaultCreateFunctionCount;
  }
  if (!deviceSlotsConsistent(*device)) return QUIL_ERROR_INTERNAL;
  const auto initFunction = checkedWordGet<DeviceInitFunction>(device->initFunction);
  status = initFunction(device, name, nameLength);
  // Any status from init that isn't an error is reported as plain QUIL_OK.
  return statusError(status) ? status : QUIL_OK;
}

const CreateObjectFunctionInfo* getDefaultCreateFunctions(int32_t* count) noexcept {
  *count = kDefaultCreateFunctionCount;
  return kDefaultCreateFunctions;
}

// createDeviceObject passes null auxiliary data for every type but a context, and 0 as the value
// when the system device does the creating; that is the call accepted here.
int32_t createDevice(CreateObjectInfo* createInfo, const void* auxDataPtr,
                     int32_t auxValue) noexcept {
  if (createInfo == nullptr || auxDataPtr != nullptr || auxValue != 0) return QUIL_ERROR_INTERNAL;
  const int32_t deviceType = createInfo->intArg1;
  if (deviceType < QUIL_DEVICE_RESERVED1 || deviceType > QUIL_DEVICE_HARDWARE) {
    return QUIL_ERROR_INTERNAL;
  }
  // Only the length is checked here; a null name with a valid length is caught in openDevice.
  if ((deviceType == QUIL_DEVICE_PKCS11 || deviceType == QUIL_DEVICE_RESERVED3) &&
      !isDeviceNameLength(createInfo->strArgLen1)) {
    return QUIL_ERROR_INTERNAL;
  }
  // No device opens while the start-up thread may still be loading token drivers.
  if (krnlWaitSemaphore(SEMAPHORE_DRIVERBIND) != TRUE_WORD) return QUIL_ERROR_PERMISSION;

  int32_t handle = -1;
  DeviceInfo* device = nullptr;
  const int32_t openStatus =
      openDevice(&handle, createInfo->ownerHandle, deviceType,
                 static_cast<const char*>(createInfo->strArg1), createInfo->strArgLen1, &device);
  if (statusError(openStatus)) {
    // A non-null device tells that the object exists and handle is valid. The results of both
    // clean-up calls are dropped so that the caller gets the original error.
    if (device != nullptr) {
      // The half-made object goes once its constructor's end is signalled.
      (void)krnlSendNotifier(handle, internalMessage(MSG_DESTROY));
      (void)setAttributeValue(handle, QUIL_IATTR_STATUS, 0);
    }
    return openStatus;
  }
  // The handle is handed over only after construction has ended without error; on failure
  // createInfo->objectHandle stays as it was.
  const int32_t status = setAttributeValue(handle, QUIL_IATTR_STATUS, 0);
  if (statusError(status)) return status;
  createInfo->objectHandle = handle;
  return QUIL_OK;
}

// Start-up has two steps: the system device is made in the first, token drivers are loaded in the
// second. Shutdown mirrors this by ending the random poll before the drivers are closed.
int32_t deviceManagementFunction(int32_t action) noexcept {
  switch (action) {
    case MANAGEMENT_ACTION_PRE_INIT:
      return openSystemDevice();
    case MANAGEMENT_ACTION_INIT:
      // When the kernel is already exiting, driver loading is skipped and the step fails.
      if (krnlIsExiting()) return QUIL_ERROR_PERMISSION;
      // No module loaded is a normal start; token devices then fail to open.
      (void)deviceInitPKCS11();
      return QUIL_OK;
    case MANAGEMENT_ACTION_PRE_SHUTDOWN:
      // Let a running background poll see the shutdown and end while no kernel lock is held:
      // it delivers its entropy to the system device, whose destruction waits for it.
      (void)waitforRandomCompletion(TRUE_WORD);
      return QUIL_OK;
    case MANAGEMENT_ACTION_SHUTDOWN:
      deviceEndPKCS11();
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
