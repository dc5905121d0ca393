// Keys in keysets and devices: fetching, storing and deleting them by key ID.
#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// Fetching and storing fill a copy of a constant command template and pass it to cmdGetKey or
// cmdSetKey, while deletion hands its values to cmdDeleteKey directly. Arguments are checked
// first, and the status that comes back is translated by an error map matching the parameters of
// the export. In the commands arg[0] is the keyset; a fetch adds the item type and key ID type, a
// store the object to be stored. Strings travel as a trimmed pointer and its length.
constexpr CommandInfo kGetKeyTemplate = {CMD_GET_KEY, CMD_FLAG_NONE, 3, 2, {}, {}, {}};
// Both stores send the same command and differ in the string count: a public key has none, a
// private key has one for its password.
constexpr CommandInfo kAddPublicKeyTemplate = {CMD_SET_KEY, CMD_FLAG_NONE, 2, 0, {}, {}, {}};
constexpr CommandInfo kAddPrivateKeyTemplate = {CMD_SET_KEY, CMD_FLAG_NONE, 2, 1, {}, {}, {}};

// Slot 0 works both ways: it carries the keyset handle in and the fetched key's handle out. If
// keyset 12 yields key 15, arg[0] is 12 before the call and 15 after it. On failure the caller's
// key is not written here.
[[nodiscard]] int32_t runGetKey(CommandInfo* cmd, int* key, const int8_t* errorMap) noexcept {
  const int32_t status = cmdGetKey(cmd);
  if (statusError(status)) return mapError(errorMap, status);
  *key = cmd->arg[0];
  return QUIL_OK;
}

// quilGetPrivateKey and quilGetKey: a key ID and an optional password.
[[nodiscard]] int32_t getKeyWithPassword(int keyset, int* key, int keyIdType, const char* keyId,
                                         const char* password, int32_t itemType) noexcept {
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM1;
  if (!checkOutputPointer(key, -1)) return QUIL_ERROR_PARAM2;
  if (!isInRange(keyIdType, QUIL_KEYID_NAME, API_KEYID_TYPE_MAX)) return QUIL_ERROR_PARAM3;
  if (checkInputString(keyId, 2, API_STRING_MAX) != StringCheck::ok) return QUIL_ERROR_PARAM4;
  if (password != nullptr && checkInputString(password, 2, API_STRING_MAX) != StringCheck::ok) {
    return QUIL_ERROR_PARAM5;
  }
  // Both strings pass their first check before either is trimmed, so a password that fails that
  // check gives PARAM5 even when the key ID would fail trimming.
  TrimmedString trimmedId = {nullptr, 0};
  if (trimInputString(keyId, &trimmedId) != StringCheck::ok) return QUIL_ERROR_PARAM4;
  TrimmedString trimmedPassword = {nullptr, 0};
  if (password != nullptr && trimInputString(password, &trimmedPassword) != StringCheck::ok) {
    return QUIL_ERROR_PARAM5;
  }
  CommandInfo cmd = kGetKeyTemplate;
  cmd.arg[0] = keyset;
  cmd.arg[1] = itemType;
  cmd.arg[2] = keyIdType;
  cmd.strArg[0] = const_cast<char*>(trimmedId.text);
  cmd.strArgLen[0] = trimmedId.length;
  // Without a password this slot is null with length 0; the string count stays at 2, so the key
  // command receives the slot either way.
  cmd.strArg[1] = const_cast<char*>(trimmedPassword.text);
  cmd.strArgLen[1] = trimmedPassword.length;
  return runGetKey(&cmd, key, maps::kGetPrivateKeyMap);
}

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilGetPublicKey(int keyset, int* key, int keyIdType, const char* keyId) {
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM1;
  if (!checkOutputPointer(key, -1)) return QUIL_ERROR_PARAM2;
  // Type 0 is accepted only for public keys; the other fetches and the deletion start at
  // QUIL_KEYID_NAME.
  if (!isInRange(keyIdType, 0, API_KEYID_TYPE_MAX)) return QUIL_ERROR_PARAM3;
  TrimmedString trimmed = {nullptr, 0};
  // Type 0 means no key ID, so a string given with it is refused, and any other type needs one
  // that takeInputString accepts. Both faults are PARAM4.
  if (keyIdType == 0 ? keyId != nullptr : !takeInputString(keyId, &trimmed)) return QUIL_ERROR_PARAM4;
  CommandInfo cmd = kGetKeyTemplate;
  // The template counts two strings, ID and password. A public key has no password, so the count
  // drops to one; with type 0 that one string is null with length 0.
  cmd.noStrArgs = 1;
  cmd.arg[0] = keyset;
  cmd.arg[1] = KEYMGMT_ITEM_PUBLICKEY;
  cmd.arg[2] = keyIdType;
  cmd.strArg[0] = const_cast<char*>(trimmed.text);
  cmd.strArgLen[0] = trimmed.length;
  return runGetKey(&cmd, key, maps::kGetPublicKeyMap);
}

QUIL_EXPORT int quilGetPrivateKey(int keyset, int* key, int keyIdType, const char* keyId,
                                  const char* password) {
  return getKeyWithPassword(keyset, key, keyIdType, keyId, password, KEYMGMT_ITEM_PRIVATEKEY);
}

QUIL_EXPORT int quilGetKey(int keyset, int* key, int keyIdType, const char* keyId,
                           const char* password) {
  return getKeyWithPassword(keyset, key, keyIdType, keyId, password, KEYMGMT_ITEM_SECRETKEY);
}

QUIL_EXPORT int quilAddPublicKey(int keyset, int certificate) {
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM1;
  if (!isAppHandle(certificate)) return QUIL_ERROR_PARAM2;
  CommandInfo cmd = kAddPublicKeyTemplate;
  cmd.arg[0] = keyset;
  cmd.arg[1] = certificate;
  return mapError(maps::kObjectNumberMap, cmdSetKey(&cmd));
}

QUIL_EXPORT int quilAddPrivateKey(int keyset, int key, const char* password) {
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM1;
  if (!isAppHandle(key)) return QUIL_ERROR_PARAM2;
  // A missing password goes on with length 0 and is refused by the key command: a private key
  // is always stored under a password.
  TrimmedString trimmed = {nullptr, 0};
  if (password != nullptr && !takeInputString(password, &trimmed)) return QUIL_ERROR_PARAM3;
  CommandInfo cmd = kAddPrivateKeyTemplate;
  cmd.arg[0] = keyset;
  cmd.arg[1] = key;
  cmd.strArg[0] = const_cast<char*>(trimmed.text);
  cmd.strArgLen[0] = trimmed.length;
  // This map covers a string parameter as well, unlike the one in quilAddPublicKey, because the
  // key command can also refuse the password.
  return mapError(maps::kObjectNumberStringMap, cmdSetKey(&cmd));
}

QUIL_EXPORT int quilDeleteKey(int keyset, int keyIdType, const char* keyId) {
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM1;
  if (!isInRange(keyIdType, QUIL_KEYID_NAME, API_KEYID_TYPE_MAX)) return QUIL_ERROR_PARAM2;
  TrimmedString trimmed = {nullptr, 0};
  if (!takeInputString(keyId, &trimmed)) return QUIL_ERROR_PARAM3;
  return mapError(maps::kObjectNumberStringMap,
                  cmdDeleteKey(keyset, keyIdType, 0, trimmed.text, trimmed.length));
}
