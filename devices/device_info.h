// The device record shared by every kind of device, and the system device's own record that
// follows it in the same storage. Private to the device module.
#pragma once

#include <cstdint>

#include "contexts/context.h"
#include "core/checked.h"
#include "core/common.h"
#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "randomness/random.h"

namespace qv {

inline constexpr int32_t DEVICE_FLAG_NONE = 0x00;
inline constexpr int32_t DEVICE_FLAG_LOGIN_REQUIRED = 0x01;
inline constexpr int32_t DEVICE_FLAG_WRITE_PROTECTED = 0x02;
inline constexpr int32_t DEVICE_FLAG_REMOVABLE = 0x04;
inline constexpr int32_t DEVICE_FLAG_SESSION_OPEN = 0x08;
inline constexpr int32_t DEVICE_FLAG_LOGGED_IN = 0x10;
inline constexpr int32_t DEVICE_FLAG_TRUSTED_CLOCK = 0x20;
inline constexpr int32_t DEVICE_FLAG_MAX = 0x7F;

inline constexpr int32_t DEVICE_LABEL_MAX = 64;
inline constexpr int32_t DEVICE_NAME_MIN = 2;


struct DeviceInfo;

using DeviceInitFunction = int32_t (*)(DeviceInfo* device, const char* name, int32_t nameLength);
using DeviceShutdownFunction = void (*)(DeviceInfo* device);
// Numeric attribute values travel in dataLength with data null.
using DeviceControlFunction = int32_t (*)(DeviceInfo* device, int32_t attribute, void* data,
                                          int32_t dataLength, ObjectLockInfo* lockInfo);
using DeviceSelfTestFunction = int32_t (*)(DeviceInfo* device, ObjectLockInfo* lockInfo);
using DeviceGetItemFunction = int32_t (*)(DeviceInfo* device, int32_t* objectHandle,
                                          int32_t itemType, int32_t keyIDtype, const void* keyID,
                                          int32_t keyIDlength, void* auxInfo,
                                          int32_t* auxInfoLength, int32_t flags);
using DeviceSetItemFunction = int32_t (*)(DeviceInfo* device, int32_t objectHandle);
using DeviceDeleteItemFunction = int32_t (*)(DeviceInfo* device, int32_t itemType,
                                             int32_t keyIDtype, const void* keyID,
                                             int32_t keyIDlength);
using DeviceGetFirstItemFunction = int32_t (*)(DeviceInfo* device, int32_t* objectHandle,
                                               int32_t* stateInfo, int32_t keyIDtype,
                                               const void* keyID, int32_t keyIDlength,
                                               int32_t itemType, int32_t flags);
using DeviceGetNextItemFunction = int32_t (*)(DeviceInfo* device, int32_t* objectHandle,
                                              int32_t* stateInfo, int32_t flags);
using DeviceGetRandomFunction = int32_t (*)(DeviceInfo* device, void* buffer, int32_t length,
                                            ObjectLockInfo* lockInfo);

// A mechanism implementation: the device record (null when the system device runs it) and the
// mechanism record of the message.
using MechanismFunction = int32_t (*)(void* deviceInfo, void* mechanismInfo);

struct MechanismFunctionInfo {
  int32_t action;  // the message; 0 ends a table
  int32_t mechanism;
  MechanismFunction function;
};

struct CreateObjectFunctionInfo {
  int32_t type;  // the object type; 0 ends a table
  CreateObjectFunction function;
};

struct DeviceInfo {
  int32_t type;  // QUIL_DEVICE_*
  int32_t flags;
  int32_t flagsCheck;
  const char* label;  // not owned
  int32_t labelLength;
  CheckedWord capabilityInfoList;
  void* deviceSpecific;
  CheckedWord initFunction;
  CheckedWord shutdownFunction;
  CheckedWord controlFunction;
  CheckedWord selfTestFunction;
  CheckedWord getItemFunction;
  CheckedWord setItemFunction;
  CheckedWord deleteItemFunction;
  CheckedWord getFirstItemFunction;
  CheckedWord getNextItemFunction;
  CheckedWord getRandomFunction;
  const MechanismFunctionInfo* mechanismFunctions;
  int32_t mechanismFunctionCount;
  const CreateObjectFunctionInfo* createObjectFunctions;
  int32_t createObjectFunctionCount;
  RandomInfo* randomInfo;  // the random pool (system device only)
  int32_t errorLocus;
  int32_t errorType;
  int32_t objectHandle;
  int32_t ownerHandle;
};

inline void setDeviceFlags(DeviceInfo* device, int32_t flags) noexcept {
  device->flags = flags;
  device->flagsCheck = ~flags;
}

// The system device's nonce generator state. nonceData holds the current block (nonceHashSize
// bytes) followed by the seed; nonceProcessId is the process the seed was drawn for, so that a
// forked child never continues its parent's stream.
inline constexpr int32_t NONCE_HASH_MIN = 16;
inline constexpr int32_t NONCE_HASH_MAX = 64;
inline constexpr int32_t NONCE_SEED_SIZE = 8;
struct SystemDeviceInfo {
  unsigned char nonceData[NONCE_HASH_MAX + NONCE_SEED_SIZE];
  CheckedWord nonceHashFunction;
  int32_t nonceHashSize;
  int32_t nonceInitialised;
  int64_t nonceProcessId;
  int32_t nonceChecksum;  // over the whole record with this field 0
};

// The object data of the system device: the shared record followed by its own.
struct SystemDeviceStorage {
  DeviceInfo deviceInfo;
  SystemDeviceInfo systemInfo;
};
static_assert(sizeof(SystemDeviceStorage) <= SYSTEM_DEVICE_STORAGE_SIZE);

// A device's capability list head, or null when the pair is broken.
[[nodiscard]] inline const CapabilityListEntry* deviceCapabilityList(
    const DeviceInfo* device) noexcept {
  return checkedWordGet<const CapabilityListEntry*>(device->capabilityInfoList);
}

// TRUE when the record is consistent (run before every message but destruction).
[[nodiscard]] bool sanityCheckDevice(const DeviceInfo* device) noexcept;
// Fills the system device's slots and tables; always 0.
[[nodiscard]] int32_t setDeviceSystem(DeviceInfo* device) noexcept;
// The system device's record from the kernel's static storage (it lives there for the whole run).
[[nodiscard]] SystemDeviceStorage* systemDeviceStorage() noexcept;

// The nonce generator behind QUIL_IATTR_RANDOM_NONCE; the device is held, not suspended.
[[nodiscard]] int32_t getNonce(DeviceInfo* device, void* buffer, int32_t length) noexcept;
// Recomputes the record's checksum (with the field at 0); 0 or QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t nonceChecksum(const SystemDeviceInfo* info, int32_t* checksum) noexcept;

// Random data from the device's random function, at most 5 attempts, each checked for entropy
// from 8 bytes on; a zeroed buffer and QUIL_ERROR_RANDOM when all fail.
[[nodiscard]] int32_t getRandomChecked(DeviceInfo* device, void* buffer, int32_t length,
                                       ObjectLockInfo* lockInfo) noexcept;

// The message handlers' parts, by message group.
[[nodiscard]] int32_t handleDeviceAttribute(DeviceInfo* device, int32_t message, void* data,
                                            int32_t attribute, ObjectLockInfo* lockInfo) noexcept;
[[nodiscard]] int32_t createDeviceObject(DeviceInfo* device, CreateObjectInfo* createInfo,
                                         int32_t objectType, ObjectLockInfo* lockInfo) noexcept;
[[nodiscard]] int32_t createDeviceObjectIndirect(DeviceInfo* device, CreateObjectInfo* createInfo,
                                                 int32_t objectType,
                                                 ObjectLockInfo* lockInfo) noexcept;
[[nodiscard]] int32_t routeMechanism(DeviceInfo* device, int32_t message, int32_t mechanism,
                                     void* mechanismInfo, ObjectLockInfo* lockInfo) noexcept;
[[nodiscard]] int32_t handleKeyManagement(DeviceInfo* device, int32_t message, void* data,
                                          int32_t itemType) noexcept;

// The device constructor of the system device's create-object table: type in intArg1, name in
// strArg1/strArgLen1, owner in ownerHandle.
[[nodiscard]] int32_t createDevice(CreateObjectInfo* createInfo, const void* auxDataPtr,
                                   int32_t auxValue) noexcept;
// The create-object table a device gets when its set-up installs none.
[[nodiscard]] const CreateObjectFunctionInfo* getDefaultCreateFunctions(
    int32_t* count) noexcept;
// The message function of every device (it receives an ObjectLockInfo).
[[nodiscard]] int32_t deviceMessageFunction(void* objectInfoPtr, int32_t message,
                                            void* messageDataPtr, int32_t messageValue) noexcept;
// Creates and initialises a device object; *device is set once the record exists, even when a
// later step fails.
[[nodiscard]] int32_t openDevice(int32_t* objectHandle, int32_t ownerHandle, int32_t deviceType,
                                 const char* name, int32_t nameLength,
                                 DeviceInfo** device) noexcept;

}  // namespace qv
