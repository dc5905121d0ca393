// The user store: loading the index, setting a user's password (creating the store for the
// primary security officer) and erasing the whole store.
#include "core/user/user_index.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "core/user/user_config_file.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// The single length of 8 applies to both words, as isZeroisePassword compares that many bytes of
// each. A word of another length would need a length of its own.
constexpr UserStoreSettings kUserStoreSettings = {{"purgeall", "wipedall"}, 8};

// The entry is built at compile time from the name and ID constants. The braces zero the whole
// record first, so the unused end of the name stays zero.
constexpr UserInfo makePrimarySo() {
  UserInfo info{};
  info.state = USER_STATE_BUILTIN;
  info.type = QUIL_USER_SO;
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof(PRIMARY_SO_NAME)) - 1; i++) {
    info.userName[i] = PRIMARY_SO_NAME[i];
  }
  info.userNameLength = static_cast<int32_t>(sizeof(PRIMARY_SO_NAME)) - 1;
  for (int32_t i = 0; i < USER_ID_SIZE; i++) {
    info.userID[i] = static_cast<unsigned char>(PRIMARY_SO_USER_ID[i]);
    info.creatorID[i] = static_cast<unsigned char>(PRIMARY_SO_CREATOR_ID[i]);
  }
  // The value -1 stands for no key file. setUserPassword takes it as the sign that the store has
  // still to be created.
  info.fileRef = -1;
  return info;
}
constexpr UserInfo kPrimarySoUserInfo = makePrimarySo();

// The names made by userFileName need 8 bytes: the letter, six hex digits and the NUL.
inline constexpr int32_t FILE_NAME_SIZE = 16;
inline constexpr int32_t INDEX_BUFFER_SIZE = 4096;
inline constexpr int32_t USER_KEY_BITS = 2048;

[[nodiscard]] UserIndex* indexOf(const UserRecord* user) noexcept {
  return static_cast<UserIndex*>(user->userIndex);
}

// "u%06x": the key file of a user.
void userFileName(char name[FILE_NAME_SIZE], int32_t fileRef) noexcept {
  // A reference of 0 gives "u000000" and 26 gives "u00001a". The mask keeps the number to six
  // digits, so the name has a fixed length.
  std::snprintf(name, FILE_NAME_SIZE, "u%06x", static_cast<unsigned>(fileRef) & 0xFFFFFFu);
}

// A failure isn't reported, so callers can use this for cleaning up without losing the error they
// already hold.
void eraseStoreFile(const char* fileName) noexcept {
  ConfigPath path;
  if (statusOK(buildConfigPath(&path, fileName, BUILDPATH_GETPATH))) fileErase(path.text);
}

[[nodiscard]] int32_t openStoreFile(int32_t* keyset, const char* fileName, int32_t options) noexcept {
  ConfigPath path;
  // Only a read-only open leaves the folder as it is. The other modes may have to write, so they
  // create it when it is missing.
  const int32_t status = buildConfigPath(
      &path, fileName, options == QUIL_KEYOPT_READONLY ? BUILDPATH_GETPATH : BUILDPATH_CREATEPATH);
  if (statusError(status)) return status;
  return openConfigKeyset(keyset, path, options);
}

[[nodiscard]] int32_t setKeysetString(int32_t keyset, int32_t attribute, const void* data,
                                      int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(keyset, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

//   SEQUENCE { state ENUMERATED, userID OCTET STRING, creatorID OCTET STRING, name UTF8String }
[[nodiscard]] int32_t writeUserInfoData(const UserInfo& info, uint8_t* buffer, int32_t size,
                                        int32_t* length) noexcept {
  // The length of the sequence is written before its content, so this sum must match the writes
  // below exactly. The 3 is the enumerated state with tag, length and one value byte; a name of 10
  // bytes adds 12.
  const int32_t content = 3 + 2 * sizeofObject(USER_ID_SIZE) + sizeofObject(info.userNameLength);
  Stream stream;
  sMemOpen(&stream, buffer, size);
  int32_t status = writeSequence(&stream, content);
  if (statusOK(status)) status = writeEnumerated(&stream, info.state, TAG_DEFAULT);
  if (statusOK(status)) status = writeOctetString(&stream, info.userID, USER_ID_SIZE, TAG_DEFAULT);
  if (statusOK(status)) {
    status = writeOctetString(&stream, info.creatorID, USER_ID_SIZE, TAG_DEFAULT);
  }
  if (statusOK(status)) {
    status = writeCharacterString(&stream, info.userName, info.userNameLength, BER_STRING_UTF8);
  }
  *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  // The length is set even after a failed write, so callers must look at the status before they
  // use it.
  return status;
}

// The officer's signing key, generated under the password and kept for internal signing and
// checking only.
[[nodiscard]] int32_t storeSigningKey(int32_t keyset, const UserInfo& info, const void* password,
                                      int32_t length) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_ALGO_RSA);
  // The key is generated in a context of its own and moved to the keyset only at the end, so a
  // failed generation puts no key in the file.
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  const int32_t key = createInfo.objectHandle;
  status = setKeysetString(key, QUIL_ATTR_CTX_LABEL, info.userName, info.userNameLength);
  if (statusOK(status)) {
    // The attribute counts bytes, so 2048 bits are set as 256.
    int32_t bytes = USER_KEY_BITS / 8;
    status = krnlSendMessage(key, internalMessage(MSG_SET_ATTRIBUTE), &bytes, QUIL_ATTR_CTX_KEYSIZE);
  }
  if (statusOK(status)) status = krnlSendMessage(key, internalMessage(MSG_CTX_GEN_KEY), nullptr, 0);
  if (statusOK(status)) {
    // The two permissions are combined into one value and set in a single step. Signing and
    // signature checking are thereby allowed for internal messages only.
    int32_t permissions = mkActionPerm(MSG_CTX_SIGN, ACTION_PERM_INTERNAL) |
                          mkActionPerm(MSG_CTX_SIG_CHECK, ACTION_PERM_INTERNAL);
    status = krnlSendMessage(key, internalMessage(MSG_SET_ATTRIBUTE), &permissions,
                             QUIL_IATTR_ACTIONPERMS);
  }
  if (statusOK(status)) {
    // The password travels with the private key to the keyset, and the cast is there because the
    // structure takes a pointer that isn't const.
    KeyMgmtInfo setInfo{key, 0, nullptr, 0, const_cast<void*>(password), length, 0};
    status = krnlSendMessage(keyset, internalMessage(MSG_KEY_SET_KEY), &setInfo,
                             KEYMGMT_ITEM_PRIVATEKEY);
  }
  (void)krnlSendNotifier(key, internalMessage(MSG_DEC_REFCOUNT));
  // The context is released on every path after its creation, whether or not the key reached the
  // keyset, so the caller has no handle to clean up.
  return status;
}

// A new store: the index with the officer's entry, and the officer's key file number 0.
[[nodiscard]] int32_t createPrimarySo(UserRecord* user, const void* password,
                                      int32_t length) noexcept {
  // The built-in entry is constant and carries -1, so a copy gets file number 0. The index and the
  // key file are both written from this copy and therefore agree.
  UserInfo info = kPrimarySoUserInfo;
  info.fileRef = 0;
  UserIndex index{};
  index.entries[0] = info;
  index.count = 1;
  uint8_t buffer[INDEX_BUFFER_SIZE];
  int32_t dataLength = 0;
  // The index is encoded before a file is opened, so an encoding error creates nothing.
  int32_t status = writeUserIndexData(index, buffer, sizeof(buffer), &dataLength);
  int32_t indexKeyset = -1;
  if (statusOK(status)) status = openStoreFile(&indexKeyset, USER_INDEX_FILE_NAME, QUIL_KEYOPT_CREATE);
  if (statusOK(status)) {
    // The keyset is closed even when the write failed, and the close status counts only if there
    // was no earlier error.
    status = setKeysetString(indexKeyset, QUIL_IATTR_USERINDEX, buffer, dataLength);
    const int32_t closeStatus = krnlSendNotifier(indexKeyset, internalMessage(MSG_DEC_REFCOUNT));
    if (statusOK(status)) status = closeStatus;
  }
  char fileName[FILE_NAME_SIZE];
  // The name is built whatever the status is, because the cleanup below needs it even when the key
  // file was never opened.
  userFileName(fileName, info.fileRef);
  int32_t userKeyset = -1;
  if (statusOK(status)) status = openStoreFile(&userKeyset, fileName, QUIL_KEYOPT_CREATE);
  if (statusOK(status)) {
    // The signing key goes in first, then the user ID and the encoded user data. The index bytes
    // are already written by now, so the buffer can be used again.
    status = storeSigningKey(userKeyset, info, password, length);
    if (statusOK(status)) {
      status = setKeysetString(userKeyset, QUIL_IATTR_USERID, info.userID, USER_ID_SIZE);
    }
    if (statusOK(status)) status = writeUserInfoData(info, buffer, sizeof(buffer), &dataLength);
    if (statusOK(status)) status = setKeysetString(userKeyset, QUIL_IATTR_USERINFO, buffer, dataLength);
    const int32_t closeStatus = krnlSendNotifier(userKeyset, internalMessage(MSG_DEC_REFCOUNT));
    if (statusOK(status)) status = closeStatus;
  }
  if (statusError(status)) {
    // Half a store is no store: take away whatever was written.
    eraseStoreFile(fileName);
    eraseStoreFile(USER_INDEX_FILE_NAME);
    return status;
  }
  // The record changes only when both files are complete. Its reference goes from -1 to 0, so the
  // next setUserPassword call opens the key file and doesn't create the store again.
  user->userInfo.fileRef = info.fileRef;
  return QUIL_OK;
}

}  // namespace

bool sanityCheckUserIndex(const UserIndex* index) noexcept {
  // The count is checked before the loop because it bounds the access to the entries array.
  if (index == nullptr || index->count < 0 || index->count > USER_INDEX_MAX) return false;
  for (int32_t i = 0; i < index->count; i++) {
    const UserInfo& entry = index->entries[i];
    // A type of 0 marks an unused slot, whose other fields aren't looked at.
    if (entry.type == 0) continue;
    // A reference of -1 is allowed, since an entry may have no key file. Lower values are not.
    if (entry.userNameLength < 1 || entry.userNameLength > USER_NAME_MAX ||
        entry.fileRef < -1 || entry.fileRef > MAX_INTLENGTH) {
      return false;
    }
  }
  return true;
}

const UserStoreSettings& getUserStoreSettings() noexcept { return kUserStoreSettings; }
const UserInfo& getPrimarySoUserInfo() noexcept { return kPrimarySoUserInfo; }

// The match is exact in length and case: "purgeall" is recognised, while "Purgeall" or the same
// word with a trailing space is not.
bool isZeroisePassword(const void* password, int32_t length) noexcept {
  const UserStoreSettings& settings = getUserStoreSettings();
  if (password == nullptr || length != settings.zeroiseWordLength) return false;
  for (const char* word : settings.zeroiseWords) {
    if (std::memcmp(password, word, static_cast<size_t>(length)) == 0) return true;
  }
  return false;
}

int32_t initUserIndex(UserRecord* user) noexcept {
  if (user == nullptr) return QUIL_ERROR_INTERNAL;
  // The pointer is cleared first, so every early return leaves the user without an index rather
  // than with an undefined one.
  user->userIndex = nullptr;
  int32_t keyset = -1;
  // Any failure to open the index counts as having no store and returns 0. Only an index that
  // opens and then can't be read or decoded is an error.
  if (statusError(openStoreFile(&keyset, USER_INDEX_FILE_NAME, QUIL_KEYOPT_READONLY))) {
    return QUIL_OK;  // no store
  }
  DynBuf data;
  int32_t status = dynCreate(&data, keyset, QUIL_IATTR_USERINDEX);
  (void)krnlSendNotifier(keyset, internalMessage(MSG_DEC_REFCOUNT));
  if (statusError(status)) return status;
  // The zeroed allocation makes every slot start with type 0, which the other functions here treat
  // as unused.
  auto* index = static_cast<UserIndex*>(std::calloc(1, sizeof(UserIndex)));
  if (index == nullptr) {
    dynDestroy(&data);
    return QUIL_ERROR_MEMORY;
  }
  status = readUserIndexData(data.data, data.length, index);
  dynDestroy(&data);
  // Decoding alone isn't enough. The count, name lengths and file references are checked before
  // the index is attached, because later code uses them for array access and file names.
  if (statusOK(status) && !sanityCheckUserIndex(index)) status = QUIL_ERROR_BADDATA;
  if (statusError(status)) {
    std::free(index);
    return status;
  }
  // From here the user record owns the index, and endUserIndex wipes and frees it.
  user->userIndex = index;
  return QUIL_OK;
}

void endUserIndex(UserRecord* user) noexcept {
  // The null test and the reset of the pointer at the end make a second call harmless.
  if (user == nullptr || user->userIndex == nullptr) return;
  std::memset(user->userIndex, 0, sizeof(UserIndex));
  std::free(user->userIndex);
  user->userIndex = nullptr;
}

void zeroiseUsers(UserRecord* user) noexcept {
  if (user == nullptr) return;
  const UserIndex* index = indexOf(user);
  if (index != nullptr && !sanityCheckUserIndex(index)) index = nullptr;  // only the index goes
  // Without a usable index the loop does nothing. Otherwise each used entry with a key file loses
  // it, and entries with a reference of -1 are passed over.
  for (int32_t i = 0; index != nullptr && i < index->count && i < USER_INDEX_MAX; i++) {
    if (index->entries[i].type == 0 || index->entries[i].fileRef < 0) continue;
    char fileName[FILE_NAME_SIZE];
    userFileName(fileName, index->entries[i].fileRef);
    eraseStoreFile(fileName);
  }
  // The index goes last, because it is the list of the key files. An interrupted run then still
  // leaves an index that names what remains.
  eraseStoreFile(USER_INDEX_FILE_NAME);
}

int32_t setUserPassword(UserRecord* user, const void* password, int32_t length) noexcept {
  if (user == nullptr || password == nullptr || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // The reserved words are turned away before anything is opened or created, so neither can become
  // a user's password.
  if (isZeroisePassword(password, length)) return QUIL_ERROR_WRONGKEY;
  const int32_t fileRef = user->userInfo.fileRef;
  // A reference of 0 or more means that the key file exists. It is only opened here, and the
  // password isn't used on this path.
  if (fileRef >= 0 && fileRef <= MAX_INTLENGTH_SHORT) {
    char fileName[FILE_NAME_SIZE];
    userFileName(fileName, fileRef);
    int32_t keyset = -1;
    // The new keyset is opened before the old one is released, so a failed open leaves the user
    // with the keyset it had.
    const int32_t status = openStoreFile(&keyset, fileName, QUIL_KEYOPT_NONE);
    if (statusError(status)) return status;
    if (user->userKeyset != QUIL_UNUSED) {
      (void)krnlSendNotifier(user->userKeyset, internalMessage(MSG_DEC_REFCOUNT));
    }
    // The user record now owns this handle, which is released when a later call replaces it.
    user->userKeyset = keyset;
    return QUIL_OK;
  }
  // Only -1 leads on to creating a store; any other reference outside the accepted range is an
  // error.
  if (fileRef != -1) return QUIL_ERROR_INTERNAL;  // the default user has no key file
  return createPrimarySo(user, password, length);
}

}  // namespace qv
