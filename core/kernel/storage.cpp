// The static storage block: the kernel's state, the object table and the fixed areas of the
// system objects, in one zero-filled block that lives as long as the loaded library and never
// comes from the heap.
#include <cstring>

#include "core/kernel/kernel_internal.h"
#include "platform/platform.h"

namespace qv {
namespace {

struct alignas(platform::STATIC_STORAGE_ALIGNMENT) SystemStorage {
  KernelData krnlData;
  ObjectInfo objectTable[MAX_NO_OBJECTS];
  alignas(16) unsigned char systemDeviceStorage[SYSTEM_DEVICE_STORAGE_SIZE];
  alignas(16) unsigned char defaultUserStorage[DEFAULT_USER_STORAGE_SIZE];
  alignas(16) unsigned char trustMgrStorage[TRUSTMGR_STORAGE_SIZE];
  alignas(16) unsigned char socketPoolStorage[SOCKETPOOL_STORAGE_SIZE];
  alignas(16) unsigned char scoreboardStorage[SCOREBOARD_STORAGE_SIZE];
  alignas(16) unsigned char optionInfoStorage[OPTIONINFO_STORAGE_SIZE];
};

// Zero-initialised by the loader; std::atomic<int32_t> is lock-free and zero is its 0 value.
SystemStorage systemStorage;

}  // namespace

KernelData* getKrnlData() noexcept { return &systemStorage.krnlData; }
ObjectInfo* getObjectTable() noexcept { return systemStorage.objectTable; }
void* getSystemDeviceStorage() noexcept { return systemStorage.systemDeviceStorage; }
void* getDefaultUserObjectStorage() noexcept { return systemStorage.defaultUserStorage; }
void* getTrustMgrStorage() noexcept { return systemStorage.trustMgrStorage; }
void* getSocketPoolStorage() noexcept { return systemStorage.socketPoolStorage; }
void* getScoreboardInfoStorage() noexcept { return systemStorage.scoreboardStorage; }
void* getOptionInfoStorage() noexcept { return systemStorage.optionInfoStorage; }

void clearKernelData() noexcept {
  // A sender that got past the not-started gate just before may still be reading the queue.
  ObjectTableLock lock;
  KernelData* krnlData = getKrnlData();
  krnlData->initLevel.store(INIT_LEVEL_NONE);
  krnlData->uniqueIdCounter = 0;
  krnlData->lastHandle = 0;
  std::memset(static_cast<void*>(krnlData->messageQueue), 0, sizeof(krnlData->messageQueue));
  krnlData->queueEnd = 0;
}

// Zero-fills everything but the lock records, which must outlive any thread still reaching them.
static void zeroStorageAreas() noexcept {
  std::memset(static_cast<void*>(systemStorage.objectTable), 0, sizeof(systemStorage.objectTable));
  platform::wipeMemory(systemStorage.systemDeviceStorage,
                       sizeof(SystemStorage) - offsetof(SystemStorage, systemDeviceStorage));
  clearKernelData();
}

void initBuiltinStorage() noexcept {
  zeroStorageAreas();
  getKrnlData()->shutdownLevel.store(SHUTDOWN_LEVEL_NONE);
  (void)platform::excludeFromCoreDumps(&systemStorage, sizeof(systemStorage));
}

void destroyBuiltinStorage() noexcept { zeroStorageAreas(); }

}  // namespace qv
