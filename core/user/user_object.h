// The user record and its description, private to the user module.
#pragma once

#include <cstdint>

#include "certificates/certificates.h"
#include "core/common.h"
#include "core/user/options.h"

namespace qv {

inline constexpr int32_t USER_NAME_MAX = 64;
inline constexpr int32_t USER_ID_SIZE = 20;

inline constexpr int32_t USER_STATE_NONE = 0;      // an unused index slot
inline constexpr int32_t USER_STATE_BUILTIN = 2;   // the built-in records

inline constexpr int32_t USER_FLAG_ZEROISE = 0x01;  // zeroisation requested

struct UserInfo {
  int32_t state;
  int32_t type;  // QUIL_USER_*
  char userName[USER_NAME_MAX];
  int32_t userNameLength;
  unsigned char userID[USER_ID_SIZE];
  unsigned char creatorID[USER_ID_SIZE];
  int32_t fileRef;  // key file number, -1 not yet assigned, QUIL_UNUSED no file
};

struct UserRecord {
  int32_t flags;  // USER_FLAG_*, kept with its complement
  int32_t flagsCheck;
  UserInfo userInfo;
  void* userIndex;  // the user store's index; none for the default user
  OptionInfo* options;
  int32_t optionCount;
  uintptr_t trustInfo;  // TrustInfo*, kept with its complement
  uintptr_t trustInfoCheck;
  int32_t trustedCertsChanged;
  int32_t userKeyset;  // QUIL_UNUSED marks an absent keyset or key everywhere
  int32_t userKey;
  int32_t errorLocus;
  int32_t errorType;
  int32_t objectHandle;
};

[[nodiscard]] inline TrustInfo* getTrustInfo(const UserRecord& user) noexcept {
  if (user.trustInfo != ~user.trustInfoCheck) return nullptr;
  return reinterpret_cast<TrustInfo*>(user.trustInfo);
}
inline void setTrustInfo(UserRecord& user, TrustInfo* trustInfo) noexcept {
  user.trustInfo = reinterpret_cast<uintptr_t>(trustInfo);
  user.trustInfoCheck = ~user.trustInfo;
}

[[nodiscard]] inline bool isZeroiseRequested(const UserRecord& user) noexcept {
  return user.flags != ~user.flagsCheck || (user.flags & USER_FLAG_ZEROISE) != 0;
}

// The message function of user objects.
[[nodiscard]] int32_t userMessageFunction(void* objectInfoPtr, int32_t message,
                                          void* messageDataPtr, int32_t messageValue) noexcept;

// The attribute handlers behind the message function.
[[nodiscard]] int32_t getUserAttribute(UserRecord* user, int32_t* value,
                                       int32_t attribute) noexcept;
[[nodiscard]] int32_t getUserAttributeS(UserRecord* user, void* messageData,
                                        int32_t attribute) noexcept;
[[nodiscard]] int32_t setUserAttribute(UserRecord* user, int32_t value,
                                       int32_t attribute) noexcept;
[[nodiscard]] int32_t setUserAttributeS(UserRecord* user, const void* data, int32_t length,
                                        int32_t attribute) noexcept;
[[nodiscard]] int32_t deleteUserAttribute(UserRecord* user, int32_t attribute) noexcept;

}  // namespace qv
