// The system device (handle 0): its set-up, start and stop. Its tables are in system_tables.cpp,
// its random data, nonces, control and self-test in the system_*.cpp files beside this one.
#include <cstring>

#include "devices/devices.h"
#include "devices/system_device.h"

namespace qv {

// Turns the getter table into a linked list laid out in nodes[0], nodes[1] and so on, in table
// order. tableCount includes the end row, so a table of 15 rows fills 14 nodes. A failure part way
// returns at once and leaves the nodes linked so far in place.
int32_t buildCapabilityList(CapabilityListEntry* nodes, int32_t nodeCount,
                            const CapabilityGetterInfo* table, int32_t tableCount) noexcept {
  if (nodes == nullptr || nodeCount < 1 || nodeCount > CAPABILITY_LIST_NODES ||
      table == nullptr || tableCount < 1 || tableCount > nodeCount) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(nodes, 0, sizeof(CapabilityListEntry) * static_cast<size_t>(nodeCount));
  // Unused nodes get their nulls too, and the last used node keeps this null next, which ends the
  // list.
  for (int32_t i = 0; i < nodeCount; i++) {
    setChecked(nodes[i].info, nullptr);
    setChecked(nodes[i].next, nullptr);
  }
  for (int32_t i = 0; table[i].algo != 0; i++) {
    // The last counted row must be the end row: with tableCount 15, a non-zero algo at i = 14
    // fails here, before table[15] could be read.
    if (i >= tableCount - 1 || i >= MAX_CAPABILITIES) return QUIL_ERROR_INTERNAL;
    const CapabilityInfo* capability = table[i].getter();
    // Comparing the record's algo with the row's catches a row paired with another algorithm's
    // getter.
    if (!sanityCheckCapability(capability) || capability->algo != table[i].algo) {
      return QUIL_ERROR_INTERNAL;
    }
    setChecked(nodes[i].info, capability);
    if (i > 0) setChecked(nodes[i - 1].next, &nodes[i]);
  }
  return QUIL_OK;
}

int32_t releaseAndSuspend(ObjectLockInfo* lockInfo) noexcept {
  if (lockInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Set before the suspend, so the lock stays marked even when the suspend fails.
  lockInfo->isReleased = TRUE_WORD;
  int32_t savedBusyCount = 0;
  return statusError(krnlSuspendObject(SYSTEM_DEVICE_HANDLE, &savedBusyCount))
             ? QUIL_ERROR_INTERNAL
             : QUIL_OK;
}

// Takes no name, and runs after setDeviceSystem has installed the functions. The capability list
// is built before the random pool, so a bad table fails before any pool is set up.
int32_t systemInit(DeviceInfo* device, const char* name, int32_t nameLength) noexcept {
  if (name != nullptr || nameLength != 0) return QUIL_ERROR_INTERNAL;
  int32_t tableCount = 0;
  const CapabilityGetterInfo* table = getCapabilityTable(&tableCount);
  CapabilityListEntry* list = getSystemCapabilityStorage();
  int32_t status = buildCapabilityList(list, CAPABILITY_LIST_NODES, table, tableCount);
  if (statusError(status)) return status;
  device->capabilityInfoList = makeCheckedWord(static_cast<const CapabilityListEntry*>(list));

  status = initRandomInfo(&device->randomInfo);
  if (statusError(status)) return status;

  setDeviceFlags(device, DEVICE_FLAG_SESSION_OPEN | DEVICE_FLAG_LOGGED_IN |
                             DEVICE_FLAG_TRUSTED_CLOCK);
  device->label = SYSTEM_DEVICE_LABEL;
  device->labelLength = SYSTEM_DEVICE_LABEL_LENGTH;
  // Comes last because the check needs the finished device.
  return sanityCheckDevice(device) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

void systemShutdown(DeviceInfo* device) noexcept {
  endRandomInfo(&device->randomInfo);
  // Drops only the session flag; the logged-in and clock flags stay as they were.
  setDeviceFlags(device, device->flags & ~DEVICE_FLAG_SESSION_OPEN);
}

int32_t setDeviceSystem(DeviceInfo* device) noexcept {
  device->initFunction = makeCheckedWord(&systemInit);
  device->shutdownFunction = makeCheckedWord(&systemShutdown);
  device->controlFunction = makeCheckedWord(&systemControl);
  device->selfTestFunction = makeCheckedWord(&systemSelfTest);
  device->getRandomFunction = makeCheckedWord(&systemGetRandom);
  device->getItemFunction = CHECKED_NULL;
  device->setItemFunction = CHECKED_NULL;
  device->deleteItemFunction = CHECKED_NULL;
  device->getFirstItemFunction = CHECKED_NULL;
  device->getNextItemFunction = CHECKED_NULL;
  // The address is known before the list exists; systemInit fills these nodes and stores the same
  // address again.
  device->capabilityInfoList =
      makeCheckedWord(static_cast<const CapabilityListEntry*>(getSystemCapabilityStorage()));
  device->mechanismFunctions = getSystemMechanismFunctions(&device->mechanismFunctionCount);
  device->createObjectFunctions = getSystemCreateFunctions(&device->createObjectFunctionCount);
  return QUIL_OK;
}

SystemDeviceStorage* systemDeviceStorage() noexcept {
  return static_cast<SystemDeviceStorage*>(getSystemDeviceStorage());
}

}  // namespace qv
