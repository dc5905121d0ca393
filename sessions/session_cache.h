// The library-wide cache of recent TLS sessions' secrets, so that a later connection can resume
// instead of running a full handshake. One table of 64 slots in storage the kernel provides,
// every operation under MUTEX_SCOREBOARD.
#pragma once

#include <cstdint>

#include "core/checked.h"
#include "core/kernel/kernel.h"

namespace qv {

inline constexpr int32_t SCOREBOARD_ENTRIES = 64;
inline constexpr int32_t SCOREBOARD_KEY_SIZE = 32;
inline constexpr int32_t SCOREBOARD_DATA_SIZE = 48;
inline constexpr int32_t SCOREBOARD_HASH_SIZE = 16;
inline constexpr int32_t SCOREBOARD_MIN_KEY = 4;
inline constexpr int32_t SCOREBOARD_MAX_KEY = 16383;
inline constexpr int64_t SCOREBOARD_TIMEOUT = 3600;
inline constexpr int32_t SCOREBOARD_MAX_ID = 0x7FFFFFF5;
// What the add functions return when an identical entry was only refreshed.
inline constexpr int32_t SCOREBOARD_REFRESHED = -1;

enum ScoreboardLookupType : int32_t {
  SCOREBOARD_LOOKUP_NONE = 0,
  SCOREBOARD_LOOKUP_KEY = 1,       // entries with an alternative key, by their key
  SCOREBOARD_LOOKUP_KEY_NOALT = 2, // entries without one, by their key (server session IDs)
  SCOREBOARD_LOOKUP_ALTKEY = 3,    // entries with an alternative key, by it (client server names)
  SCOREBOARD_LOOKUP_LAST = 4
};

struct ScoreboardEntry {
  int32_t keyChecksum;
  uint8_t keyHash[SCOREBOARD_HASH_SIZE];
  int32_t altKeyChecksum;
  uint8_t altKeyHash[SCOREBOARD_HASH_SIZE];
  uint8_t keyCopy[SCOREBOARD_KEY_SIZE];
  int32_t keyLength;
  CheckedPtr<uint8_t*> data;  // this slot's area in the secure data block; survives clearing
  int32_t dataLength;
  int32_t dataChecksum;
  int32_t metadata;
  int64_t timestamp;  // creation or last use
  int32_t noAltKey;   // TRUE_WORD for entries added without an alternative key
  int32_t uniqueID;
};

struct ScoreboardInfo {
  int32_t lastEntry;  // slots at and beyond it are free
  int32_t uniqueIdCounter;
  ScoreboardEntry entries[SCOREBOARD_ENTRIES];
  CheckedPtr<uint8_t*> dataBlock;
};
static_assert(sizeof(ScoreboardInfo) <= SCOREBOARD_STORAGE_SIZE,
              "the session cache must fit the kernel's storage");

// Data handed to the add functions (key and data pointers are the caller's), or a lookup's
// answer: then key and data point at the copies inside this record, made under the mutex. The
// copy holds a secret: callers wipe the record when done.
struct ScoreboardLookupResult {
  const void* key;
  int32_t keySize;
  const void* data;
  int32_t dataSize;
  int32_t metadata;
  uint8_t keyBuffer[SCOREBOARD_KEY_SIZE];
  uint8_t dataBuffer[SCOREBOARD_DATA_SIZE];
};

[[nodiscard]] int32_t initScoreboard(void* storage) noexcept;
[[nodiscard]] int32_t endScoreboard(void* storage) noexcept;

// The entry's uniqueID (0 or more), QUIL_ERROR_NOTFOUND, or an error.
[[nodiscard]] int32_t lookupScoreboardEntry(void* storage, int32_t lookupType, const void* key,
                                            int32_t keyLength,
                                            ScoreboardLookupResult* result) noexcept;
// The new entry's uniqueID, SCOREBOARD_REFRESHED, or an error (QUIL_ERROR_NOTFOUND when nothing
// could be cached).
[[nodiscard]] int32_t addScoreboardEntry(void* storage, const void* key, int32_t keyLength,
                                         const ScoreboardLookupResult* value) noexcept;
[[nodiscard]] int32_t addScoreboardEntryEx(void* storage, const void* key, int32_t keyLength,
                                           const void* altKey, int32_t altKeyLength,
                                           const ScoreboardLookupResult* value) noexcept;
void deleteScoreboardEntry(void* storage, int32_t uniqueID) noexcept;

}  // namespace qv
