// The user store: the index of users ("index.p15") and each user's key file ("u%06x.p15"). It
// serves users other than the default user, which this library never creates; internal code and
// tests drive it directly.
#pragma once

#include <cstdint>

#include "core/user/user_object.h"

namespace qv {

inline constexpr int32_t USER_INDEX_MAX = 32;
inline constexpr char USER_INDEX_FILE_NAME[] = "index";

// The primary security officer, the first user of a new store.
inline constexpr char PRIMARY_SO_USER_ID[] = "<<<PRIMARYSO_USER>>>";
inline constexpr char PRIMARY_SO_CREATOR_ID[] = "<<<TETRAGRAMMATON>>>";
inline constexpr char PRIMARY_SO_NAME[] = "Security officer";
static_assert(sizeof(PRIMARY_SO_USER_ID) - 1 == USER_ID_SIZE);
static_assert(sizeof(PRIMARY_SO_CREATOR_ID) - 1 == USER_ID_SIZE);
[[nodiscard]] const UserInfo& getPrimarySoUserInfo() noexcept;

struct UserIndex {
  UserInfo entries[USER_INDEX_MAX];
  int32_t count;
};

// A count within the table and every entry in use with a name and a file number that fit.
[[nodiscard]] bool sanityCheckUserIndex(const UserIndex* index) noexcept;

// The passwords that ask the store to erase itself rather than set a password; a setting of the
// user store, not of any user.
struct UserStoreSettings {
  const char* zeroiseWords[2];
  int32_t zeroiseWordLength;
};
[[nodiscard]] const UserStoreSettings& getUserStoreSettings() noexcept;
[[nodiscard]] bool isZeroisePassword(const void* password, int32_t length) noexcept;

// SEQUENCE { OCTET STRING userID, OCTET STRING creatorID, UTF8String name, INTEGER fileRef } for
// each entry in use, one after the other.
[[nodiscard]] int32_t writeUserIndexData(const UserIndex& index, void* buffer, int32_t bufferSize,
                                         int32_t* length) noexcept;
[[nodiscard]] int32_t readUserIndexData(const void* data, int32_t length,
                                        UserIndex* index) noexcept;

// Loads "index" read-only into user->userIndex; no file: no index and 0.
[[nodiscard]] int32_t initUserIndex(UserRecord* user) noexcept;
void endUserIndex(UserRecord* user) noexcept;
// Erases every listed user's key file, then the index.
void zeroiseUsers(UserRecord* user) noexcept;
// Sets up a user's key file with its password; for the primary security officer, creates the
// store. WRONGKEY for a zeroise word.
[[nodiscard]] int32_t setUserPassword(UserRecord* user, const void* password,
                                      int32_t length) noexcept;

}  // namespace qv
