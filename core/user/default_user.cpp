// The user module's start-up hook: it creates the default user as handle 1.
#include <cstring>
#include <iterator>

#include "certificates/certificates.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "core/user/user.h"
#include "core/user/user_config.h"
#include "core/user/user_index.h"
#include "core/user/user_object.h"

namespace qv {
namespace {

// User types to object subtypes.
constexpr MapTable kSubtypeMapTbl[] = {
    {QUIL_USER_NORMAL, SUBTYPE_USER_NORMAL},
    {QUIL_USER_CA, SUBTYPE_USER_CA},
    {QUIL_USER_SO, SUBTYPE_USER_SO},
    {MAPTABLE_END, MAPTABLE_END},
};
// The closing MAPTABLE_END row isn't counted: four rows give a size of 3.
constexpr int32_t kSubtypeMapSize = static_cast<int32_t>(std::size(kSubtypeMapTbl)) - 1;

constexpr char kDefaultUserID[] = "<<<<DEFAULT_USER>>>>";
// The ID is copied as USER_ID_SIZE bytes without its terminator, so the text must have exactly
// that length.
static_assert(sizeof(kDefaultUserID) - 1 == USER_ID_SIZE);

static_assert(sizeof(UserRecord) <= DEFAULT_USER_STORAGE_SIZE);
// initOptions clears and fills all OPTION_TABLE_ENTRIES entries in the block from
// getOptionInfoStorage without being told its size, so the fit is proved here.
static_assert(sizeof(OptionInfo) * OPTION_TABLE_ENTRIES <= OPTIONINFO_STORAGE_SIZE);

void fillDefaultUserInfo(UserInfo* userInfo) noexcept {
  std::memset(userInfo, 0, sizeof(UserInfo));
  userInfo->state = USER_STATE_BUILTIN;
  userInfo->type = QUIL_USER_NORMAL;
  std::memcpy(userInfo->userName, DEFAULT_USER_NAME, DEFAULT_USER_NAME_LENGTH);
  userInfo->userNameLength = DEFAULT_USER_NAME_LENGTH;
  std::memcpy(userInfo->userID, kDefaultUserID, USER_ID_SIZE);
  // The default user is its own creator: both IDs are the same text.
  std::memcpy(userInfo->creatorID, kDefaultUserID, USER_ID_SIZE);
  userInfo->fileRef = QUIL_UNUSED;  // the default user has no key file
}

[[nodiscard]] int32_t markInitialised(int32_t handle) noexcept {
  int32_t ready = 0;
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &ready, QUIL_IATTR_STATUS);
}

// Creates the object, fills its record, attaches trust data, options and index, marks the object
// initialised, and reads the configuration last, when the options already hold their defaults.
[[nodiscard]] int32_t createDefaultUser() noexcept {
  int32_t subtype = 0;
  int32_t status = mapValue(QUIL_USER_NORMAL, &subtype, kSubtypeMapTbl, kSubtypeMapSize);
  if (statusError(status)) return status;
  int32_t handle = -1;
  void* objectData = nullptr;
  status = krnlCreateObject(&handle, &objectData, static_cast<int32_t>(sizeof(UserRecord)),
                            OBJTYPE_USER, subtype, OBJECT_CREATE_NONE, SYSTEM_DEVICE_HANDLE, 0,
                            userMessageFunction);
  if (statusError(status)) return status;
  // The default user must get its fixed handle; another number is refused even though creation
  // succeeded.
  if (handle != DEFAULT_USER_HANDLE || objectData == nullptr) return QUIL_ERROR_INTERNAL;

  auto* user = static_cast<UserRecord*>(objectData);
  user->flags = 0;
  // Keeps the complement of flags, so the two must change together: 0 goes with ~0.
  user->flagsCheck = ~0;
  user->objectHandle = handle;
  fillDefaultUserInfo(&user->userInfo);
  user->userKeyset = QUIL_UNUSED;
  user->userKey = QUIL_UNUSED;
  setTrustInfo(*user, nullptr);

  TrustInfo* trustInfo = nullptr;
  status = initTrustInfo(&trustInfo);
  // The object is marked initialised even on this path, but the caller gets the trust error and
  // not that call's status.
  if (statusError(status)) {
    (void)markInitialised(handle);
    return status;
  }
  setTrustInfo(*user, trustInfo);

  // Kept apart from status so that markInitialised runs whether or not the options and index could
  // be set up; a setup error then wins over an error from marking.
  int32_t setupStatus =
      initOptions(static_cast<OptionInfo*>(getOptionInfoStorage()), &user->optionCount);
  if (statusOK(setupStatus)) {
    user->options = static_cast<OptionInfo*>(getOptionInfoStorage());
    setupStatus = initUserIndex(user);
  }
  status = markInitialised(handle);
  if (statusError(setupStatus)) return setupStatus;
  if (statusError(status)) return status;

  // A missing or damaged file leaves the built-in defaults.
  (void)readConfig(handle, CONFIG_FILE_NAME, trustInfo);
  int32_t unused = QUIL_UNUSED;
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                         QUIL_IATTR_INITIALISED);
}

}  // namespace

int32_t userManagementFunction(int32_t action) noexcept {
  if (action != MANAGEMENT_ACTION_INIT) return QUIL_ERROR_INTERNAL;
  return createDefaultUser();
}

}  // namespace qv
