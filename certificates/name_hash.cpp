// The services' checksum and hash behind the chain and trust code's own names.
#include "certificates/name_hash.h"

#include "core/services/services.h"

namespace qv {

void hashNameOrKey(uint8_t hash[NAME_HASH_SIZE], const uint8_t* data, int32_t length) noexcept {
  hashData(hash, NAME_HASH_SIZE, data, length);
}

int32_t checksumBlock(const void* data, int32_t length) noexcept {
  return checksumData(data, length);
}

}  // namespace qv
