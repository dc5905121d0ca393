// The socket pool: every socket the library opens, so that server sessions on one address share
// a listening socket and shutdown can wake every thread blocked on one. Held in the kernel's
// static storage under MUTEX_SOCKETPOOL, which is never held across a blocking call except the
// bind and listen of a new listening socket.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "core/sync/sync.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// The storage is zero-filled until the TCP layer starts, and descriptor 0 is a real descriptor:
// the marker says whether the entries have been made free.
struct SocketPool {
  int32_t initialised;  // TRUE_WORD once the entries are set up
  int32_t reserved;
  SocketInfo entries[SOCKETPOOL_SIZE];
};
static_assert(sizeof(SocketPool) <= SOCKETPOOL_STORAGE_SIZE);

[[nodiscard]] SocketPool* poolStorage() noexcept {
  return static_cast<SocketPool*>(getSocketPoolStorage());
}

void clearEntry(SocketInfo* entry) noexcept {
  memset(entry, 0, sizeof(SocketInfo));
  entry->netSocket = SOCKET_INVALID;
}

// A free slot, or nullptr. A descriptor is never closed twice, so a free entry is simply one
// without a socket.
[[nodiscard]] SocketInfo* findFreeEntry(SocketInfo* pool) noexcept {
  for (int32_t i = 0; i < SOCKETPOOL_SIZE; i++) {
    if (pool[i].netSocket == SOCKET_INVALID) return &pool[i];
  }
  return nullptr;
}

[[nodiscard]] SocketInfo* findEntry(SocketInfo* pool, SocketHandle netSocket) noexcept {
  if (netSocket == SOCKET_INVALID) return nullptr;
  for (int32_t i = 0; i < SOCKETPOOL_SIZE; i++) {
    if (pool[i].netSocket == netSocket) return &pool[i];
  }
  return nullptr;
}

// Creates the socket in a free slot; the mutex is held by the caller.
[[nodiscard]] int32_t createPooledSocket(SocketInfo** entryPtr, SocketHandle* newSocketPtr,
                                         const platform::AddressList* address) noexcept {
  SocketInfo* entry = findFreeEntry(getSocketPool());
  if (entry == nullptr) return QUIL_ERROR_OVERFLOW;
  const SocketHandle netSocket = platform::socketOpen(address);
  if (netSocket == SOCKET_INVALID) return QUIL_ERROR_OPEN;
  clearEntry(entry);
  entry->netSocket = netSocket;
  entry->refCount = 1;
  *entryPtr = entry;
  *newSocketPtr = netSocket;
  return QUIL_OK;
}

}  // namespace

SocketInfo* getSocketPool() noexcept {
  SocketPool* pool = poolStorage();
  if (pool->initialised != TRUE_WORD) initSocketPool();
  return pool->entries;
}

void initSocketPool() noexcept {
  SocketPool* pool = poolStorage();
  for (int32_t i = 0; i < SOCKETPOOL_SIZE; i++) clearEntry(&pool->entries[i]);
  pool->initialised = TRUE_WORD;
}

int32_t newSocket(SocketHandle* newSocketPtr, const platform::AddressList* address,
                  bool /*isServer*/) noexcept {
  *newSocketPtr = SOCKET_INVALID;
  const int32_t status = krnlEnterMutex(MUTEX_SOCKETPOOL);
  if (statusError(status)) return status;
  SocketInfo* entry = nullptr;
  const int32_t result = createPooledSocket(&entry, newSocketPtr, address);
  krnlExitMutex(MUTEX_SOCKETPOOL);
  return result;
}

int32_t newListenSocket(SocketHandle* newSocketPtr, const platform::AddressList* address) noexcept {
  *newSocketPtr = SOCKET_INVALID;
  int32_t addressLength = 0;
  const void* addressBytes = platform::addressBytes(address, &addressLength);
  const int32_t checksum = checksumData(addressBytes, addressLength);
  uint8_t hash[20] = {};
  hashData(hash, 20, addressBytes, addressLength);
  if (checksum < 0) return QUIL_ERROR_INTERNAL;

  const int32_t status = krnlEnterMutex(MUTEX_SOCKETPOOL);
  if (statusError(status)) return status;
  SocketInfo* pool = getSocketPool();
  for (int32_t i = 0; i < SOCKETPOOL_SIZE; i++) {
    SocketInfo* entry = &pool[i];
    if (entry->refCount <= 0 || entry->addrChecksum != checksum ||
        memcmp(entry->addrHash, hash, SOCKETPOOL_HASH_SIZE) != 0) {
      continue;
    }
    int32_t result = QUIL_OK;
    if (entry->refCount >= SOCKETPOOL_MAX_SHARERS) {
      result = QUIL_ERROR_OVERFLOW;
    } else if (entry->netSocket == SOCKET_INVALID || entry->isShutdown == TRUE_WORD) {
      result = QUIL_ERROR_INTERNAL;
    } else {
      entry->refCount++;
      *newSocketPtr = entry->netSocket;
    }
    krnlExitMutex(MUTEX_SOCKETPOOL);
    return result;
  }
  SocketInfo* entry = nullptr;
  const int32_t result = createPooledSocket(&entry, newSocketPtr, address);
  if (statusError(result)) {
    krnlExitMutex(MUTEX_SOCKETPOOL);
    return result;
  }
  entry->addrChecksum = checksum;
  memcpy(entry->addrHash, hash, SOCKETPOOL_HASH_SIZE);
  return QUIL_STATUS_SPECIAL;  // mutex still held: bind and listen before anyone shares it
}

int32_t addSocket(SocketHandle netSocket) noexcept {
  const int32_t status = krnlEnterMutex(MUTEX_SOCKETPOOL);
  if (statusError(status)) return status;
  SocketInfo* entry = findFreeEntry(getSocketPool());
  if (entry != nullptr) {
    clearEntry(entry);
    entry->netSocket = netSocket;
    entry->refCount = 1;
  }
  krnlExitMutex(MUTEX_SOCKETPOOL);
  return entry != nullptr ? QUIL_OK : QUIL_ERROR_OVERFLOW;
}

void deleteSocket(SocketHandle netSocket) noexcept {
  if (netSocket == SOCKET_INVALID) return;
  // The release must happen even while the kernel is being stopped, or the descriptor leaks.
  const bool locked = statusOK(krnlEnterMutex(MUTEX_SOCKETPOOL));
  SocketInfo* entry = findEntry(getSocketPool(), netSocket);
  if (entry != nullptr && --entry->refCount <= 0) {
    // close releases the descriptor whatever it returns: the entry is free either way.
    (void)platform::socketClose(entry->netSocket);
    clearEntry(entry);
  }
  if (locked) krnlExitMutex(MUTEX_SOCKETPOOL);
}

int32_t getSocketRefCount(SocketHandle netSocket) noexcept {
  if (statusError(krnlEnterMutex(MUTEX_SOCKETPOOL))) return 0;
  const SocketInfo* entry = findEntry(getSocketPool(), netSocket);
  const int32_t refCount = entry != nullptr ? entry->refCount : 0;
  krnlExitMutex(MUTEX_SOCKETPOOL);
  return refCount;
}

void netSignalShutdown() noexcept {
  const bool locked = statusOK(krnlEnterMutex(MUTEX_SOCKETPOOL));
  if (poolStorage()->initialised != TRUE_WORD) {
    if (locked) krnlExitMutex(MUTEX_SOCKETPOOL);
    return;
  }
  SocketInfo* pool = getSocketPool();
  for (int32_t i = 0; i < SOCKETPOOL_SIZE; i++) {
    // A blocked poll or recv wakes on shutdown, not on close; the owner still closes it.
    if (pool[i].netSocket == SOCKET_INVALID || pool[i].isShutdown == TRUE_WORD) continue;
    (void)platform::socketShutdown(pool[i].netSocket, true);
    pool[i].isShutdown = TRUE_WORD;
  }
  if (locked) krnlExitMutex(MUTEX_SOCKETPOOL);
}

int32_t netInitTCP() noexcept {
  const bool locked = statusOK(krnlEnterMutex(MUTEX_SOCKETPOOL));
  // A pool that survived an earlier start (its sockets closed by netEndTCP) is simply reused.
  if (poolStorage()->initialised != TRUE_WORD) initSocketPool();
  if (locked) krnlExitMutex(MUTEX_SOCKETPOOL);
  return QUIL_OK;
}

void netEndTCP() noexcept {
  const bool locked = statusOK(krnlEnterMutex(MUTEX_SOCKETPOOL));
  if (poolStorage()->initialised == TRUE_WORD) {
    SocketInfo* pool = getSocketPool();
    for (int32_t i = 0; i < SOCKETPOOL_SIZE; i++) {
      if (pool[i].netSocket != SOCKET_INVALID) (void)platform::socketClose(pool[i].netSocket);
      clearEntry(&pool[i]);
    }
  }
  if (locked) krnlExitMutex(MUTEX_SOCKETPOOL);
}

}  // namespace qv
