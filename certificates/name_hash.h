// Checksums and hashes of names and keys for the chain and trust code, kept apart from the
// certificate record's header (whose time limits differ from the services' own).
#pragma once

#include <cstdint>

namespace qv {

// Bytes of the SHA-1 of a DN or of a subjectPublicKeyInfo that identify it.
inline constexpr int32_t NAME_HASH_SIZE = 16;

// The first 16 bytes of SHA-1 of the data.
void hashNameOrKey(uint8_t hash[NAME_HASH_SIZE], const uint8_t* data, int32_t length) noexcept;
// checksumData of the data.
[[nodiscard]] int32_t checksumBlock(const void* data, int32_t length) noexcept;

}  // namespace qv
