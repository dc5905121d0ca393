// The system device's own parts, private to the device module: its three tables, the storage of
// its capability list and the functions setDeviceSystem installs.
#pragma once

#include <cstdint>

#include "devices/device_info.h"

namespace qv {

using CapabilityGetter = const CapabilityInfo* (*)() noexcept;
struct CapabilityGetterInfo {
  int32_t algo;  // what the getter's record must carry; 0 ends the table
  CapabilityGetter getter;
};

// Room for the system device's capability list.
inline constexpr int32_t CAPABILITY_LIST_NODES = 32;
// Most capabilities the list may hold, and most nodes the self-test walks.
inline constexpr int32_t MAX_CAPABILITIES = 14;
inline constexpr int32_t MAX_SELFTEST_NODES = 49;

// The tables, each ended by a row whose first field is 0; *count includes the end row.
[[nodiscard]] const CapabilityGetterInfo* getCapabilityTable(int32_t* count) noexcept;
[[nodiscard]] const CreateObjectFunctionInfo* getSystemCreateFunctions(int32_t* count) noexcept;
[[nodiscard]] const MechanismFunctionInfo* getSystemMechanismFunctions(int32_t* count) noexcept;
[[nodiscard]] CapabilityListEntry* getSystemCapabilityStorage() noexcept;

// Builds a capability list in `nodes` (room for `nodeCount`) from a getter table; the head is
// nodes[0]. QUIL_ERROR_INTERNAL when a record fails its check or the table is too long.
[[nodiscard]] int32_t buildCapabilityList(CapabilityListEntry* nodes, int32_t nodeCount,
                                          const CapabilityGetterInfo* table,
                                          int32_t tableCount) noexcept;

// The device functions of the system device.
[[nodiscard]] int32_t systemInit(DeviceInfo* device, const char* name, int32_t nameLength) noexcept;
void systemShutdown(DeviceInfo* device) noexcept;
[[nodiscard]] int32_t systemControl(DeviceInfo* device, int32_t attribute, void* data,
                                    int32_t dataLength, ObjectLockInfo* lockInfo) noexcept;
[[nodiscard]] int32_t systemSelfTest(DeviceInfo* device, ObjectLockInfo* lockInfo) noexcept;
[[nodiscard]] int32_t systemGetRandom(DeviceInfo* device, void* buffer, int32_t length,
                                      ObjectLockInfo* lockInfo) noexcept;

// Suspends the system device for the calling thread after marking the message's lock as
// released (the kernel then leaves the busy count alone); the saved count is dropped.
[[nodiscard]] int32_t releaseAndSuspend(ObjectLockInfo* lockInfo) noexcept;

}  // namespace qv
