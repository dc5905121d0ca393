// IDEA, written here (the libcrypto on this platform has none).
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int32_t IDEA_SUBKEYS = 52;

struct IdeaKey {
  uint16_t encrypt[IDEA_SUBKEYS];
  uint16_t decrypt[IDEA_SUBKEYS];
};

// Both schedules from a 16-byte key.
void ideaSetKey(IdeaKey* key, const uint8_t keyBytes[16]) noexcept;
// One 8-byte block in place with the given schedule.
void ideaCryptBlock(const uint16_t subkeys[IDEA_SUBKEYS], uint8_t block[8]) noexcept;

}  // namespace qv
