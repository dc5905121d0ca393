/*
 * Seals and verifies secure-memory block headers and holds the one list that links the blocks.
 * Code that changes a header's size, flags or links reseals it with setMemBlockChecksum, or
 * checkMemBlockHdr rejects it from then on. The header functions take no lock, whereas
 * checkSecureMemoryList holds the list lock for its whole walk.
 */
#include "core/memory/memory_block.h"

#include <cstring>

#include "core/common.h"
#include "core/services/services.h"

namespace qv::memory_detail {

namespace {

constinit SecureMemoryList list{};

int32_t headerChecksum(const MemBlockHeader* header) noexcept {
  MemBlockHeader copy;
  std::memcpy(&copy, header, sizeof(copy));
  copy.checksum = 0;
  return checksumData(&copy, sizeof(copy));
}

// Trusts header->size, so the size must be range-checked first. A 20-byte request gives a 24-byte
// area and size 92, which puts the trailer at offset 88.
int32_t trailerOf(const MemBlockHeader* header) noexcept {
  int32_t trailer = 0;
  std::memcpy(&trailer,
              reinterpret_cast<const unsigned char*>(header) + header->size - MEMBLOCK_TRAILER_SIZE,
              sizeof(trailer));
  return trailer;
}

}  // namespace

SecureMemoryList& secureMemoryList() noexcept { return list; }

bool checkMemBlockHdr(const MemBlockHeader* header) noexcept {
  const int32_t areaSize = header->size - MEMBLOCK_HEADER_SIZE - MEMBLOCK_TRAILER_SIZE;
  if (areaSize < MIN_SECUREMEM_SIZE || areaSize > MAX_SECUREMEM_SIZE || (areaSize % 8) != 0) {
    return false;
  }
  if ((header->flags ^ header->flagsCheck) != ~0 || header->flags < 0 ||
      header->flags > MEM_FLAG_MAX) {
    return false;
  }
  if (!pairValid(header->prev, header->prevCheck) || !pairValid(header->next, header->nextCheck)) {
    return false;
  }
  const int32_t checksum = headerChecksum(header);
  return checksum >= 0 && checksum == header->checksum && checksum == trailerOf(header);
}

// Needs header->size already set, since it decides where the trailer is written.
void setMemBlockChecksum(MemBlockHeader* header) noexcept {
  header->checksum = headerChecksum(header);
  std::memcpy(reinterpret_cast<unsigned char*>(header) + header->size - MEMBLOCK_TRAILER_SIZE,
              &header->checksum, sizeof(header->checksum));
}

int32_t checkSecureMemoryList(int32_t* blockCount) noexcept {
  *blockCount = 0;
  platform::enterCriticalSection(&list.lock);
  int32_t status = QUIL_ERROR_INTERNAL;
  if (pairValid(list.first, list.firstCheck) && pairValid(list.last, list.lastCheck)) {
    uintptr_t previous = 0;
    uintptr_t current = list.first;
    int32_t count = 0;
    // The bound turns a cycle in the links into an error instead of an endless loop.
    while (count < FAILSAFE_ITERATIONS_LARGE) {
      if (current == 0) {
        // Also accepts an empty list, where previous and list.last are both 0.
        if (previous == list.last) {
          status = QUIL_OK;
        }
        break;
      }
      const auto* header = reinterpret_cast<const MemBlockHeader*>(current);
      if (!checkMemBlockHdr(header) || header->prev != previous) {
        break;
      }
      count++;
      previous = current;
      current = header->next;
    }
    *blockCount = count;
  }
  platform::leaveCriticalSection(&list.lock);
  return status;
}

}  // namespace qv::memory_detail
