// The user module's key files: their paths, opening them as file keysets, and reading the
// configuration file at start-up.
#include "core/user/user_config_file.h"

#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "core/user/option_data.h"
#include "core/user/user_config.h"
#include "core/user/user_object.h"
#include "platform/file_io.h"
#include "streams/stream.h"

namespace qv {
namespace {

// A trusted certificate can be as large as any object a keyset holds.
inline constexpr int32_t TRUSTED_CERT_MAX = MAX_INTLENGTH_SHORT;
inline constexpr int32_t TRUSTED_CERTS_MAX = FAILSAFE_ITERATIONS_MED;

// parseConfigData calls this for each numeric option it reads. The option number doubles as the
// attribute number, so the value is set through a message to the user object and not written into
// the table directly.
int32_t setUserNumeric(void* context, int32_t option, int32_t value) noexcept {
  const int32_t user = *static_cast<const int32_t*>(context);
  return krnlSendMessage(user, internalMessage(MSG_SET_ATTRIBUTE), &value, option);
}

// The counterpart of setUserNumeric for text. The cast is needed because MessageData takes a
// pointer that isn't const.
int32_t setUserString(void* context, int32_t option, const char* text, int32_t length) noexcept {
  const int32_t user = *static_cast<const int32_t*>(context);
  MessageData msgData;
  setMessageData(&msgData, const_cast<char*>(text), length);
  return krnlSendMessage(user, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, option);
}

// Every trusted certificate the file holds into the trusted set; at most 1000.
[[nodiscard]] int32_t readTrustedCerts(int32_t keyset, TrustInfo* trustInfo) noexcept {
  // One buffer of the largest size serves all the certificates in turn and is kept on the heap
  // because of that size.
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(TRUSTED_CERT_MAX));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  int32_t status = QUIL_OK;
  int32_t attribute = QUIL_IATTR_TRUSTEDCERT_FIRST;
  int32_t count = 0;
  for (; count < TRUSTED_CERTS_MAX; count++) {
    MessageData msgData;
    // The message is set up afresh in each round, because the length in it comes back as the size
    // of the certificate just read and would otherwise limit the next one.
    setMessageData(&msgData, buffer, TRUSTED_CERT_MAX);
    status = krnlSendMessage(keyset, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             attribute);
    // This is the normal end of the list. A file without certificates gets here in the first round
    // and yields 0 with nothing added.
    if (status == QUIL_ERROR_NOTFOUND) {
      status = QUIL_OK;
      break;
    }
    if (statusOK(status)) {
      // The entry is made from the encoded bytes, with QUIL_UNUSED in place of a certificate
      // handle.
      status = addTrustEntry(trustInfo, QUIL_UNUSED, buffer, msgData.length, true);
    }
    // An error ends the reading, but entries added in earlier rounds stay in the trusted set.
    if (statusError(status)) break;
    // The first round asks for FIRST and later ones for NEXT, so the position in the list is kept
    // by the keyset and not here.
    attribute = QUIL_IATTR_TRUSTEDCERT_NEXT;
  }
  // Each break leaves the count below the bound, so this is reached only when the loop ran out
  // without seeing the end of the list.
  if (count >= TRUSTED_CERTS_MAX) status = QUIL_ERROR_INTERNAL;
  std::memset(buffer, 0, TRUSTED_CERT_MAX);
  std::free(buffer);
  return status;
}

}  // namespace

int32_t buildConfigPath(ConfigPath* path, const char* fileName, int32_t option) noexcept {
  if (path == nullptr || fileName == nullptr) return QUIL_ERROR_INTERNAL;
  std::memset(path, 0, sizeof(ConfigPath));
  const int32_t status =
      fileBuildQuilvanePath(path->text, CONFIG_PATH_MAX, &path->length, fileName,
                            static_cast<int32_t>(std::strlen(fileName)), option);
  if (statusError(status)) return status;
  // The limit leaves room for the terminator: a path of 1023 characters puts its NUL in
  // text[1023], the last element.
  if (path->length < 2 || path->length > CONFIG_PATH_MAX) return QUIL_ERROR_OVERFLOW;
  path->text[path->length] = '\0';
  return QUIL_OK;
}

int32_t openConfigKeyset(int32_t* keyset, const ConfigPath& path, int32_t options) noexcept {
  // A path that didn't come out of buildConfigPath intact is refused here, before it is passed to
  // the system device.
  if (keyset == nullptr || !sanityCheckConfigPath(path)) return QUIL_ERROR_INTERNAL;
  *keyset = -1;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_KEYSET_FILE);
  createInfo.intArg2 = options;
  // The create request only points into the caller's path, so the path must stay in place until
  // the message returns.
  createInfo.strArg1 = path.text;
  createInfo.strArgLen1 = path.length;
  const int32_t status = krnlSendMessage(
      SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo, OBJTYPE_KEYSET);
  // The handle is passed on only after success; otherwise the caller sees -1. The caller then owns
  // the keyset and releases it with MSG_DEC_REFCOUNT.
  if (statusOK(status)) *keyset = createInfo.objectHandle;
  return status;
}

int32_t replaceConfigFile(const ConfigPath& newPath, const ConfigPath& finalPath) noexcept {
  // Both paths are checked before the file system is touched, and the order matters: the new file
  // comes first, the one it replaces second.
  if (!sanityCheckConfigPath(newPath) || !sanityCheckConfigPath(finalPath)) {
    return QUIL_ERROR_INTERNAL;
  }
  return platform::fileReplace(newPath.text, finalPath.text);
}

int32_t readConfig(int32_t userHandle, const char* fileName, TrustInfo* trustInfo) noexcept {
  if (userHandle < 1 || userHandle >= MAX_NO_OBJECTS || fileName == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  ConfigPath path;
  // A path that can't be built and a file that can't be opened both count as having no
  // configuration, so start-up goes on with the defaults.
  if (statusError(buildConfigPath(&path, fileName, BUILDPATH_GETPATH))) return QUIL_OK;
  int32_t keyset = -1;
  if (statusError(openConfigKeyset(&keyset, path, QUIL_KEYOPT_READONLY))) return QUIL_OK;
  DynBuf data;
  // The option data is copied out of the keyset, which lets the keyset be closed before the
  // options are applied.
  const int32_t dataStatus = dynCreate(&data, keyset, QUIL_IATTR_CONFIGDATA);
  // The certificates are read whatever became of the data, and the data is applied whatever
  // became of the certificates: one can't keep the other from loading.
  int32_t status = QUIL_OK;
  if (dataStatus == QUIL_OK || dataStatus == QUIL_ERROR_NOTFOUND) {
    if (trustedCertsPresent(trustInfo) != QUIL_ERROR_INTERNAL) {
      status = readTrustedCerts(keyset, trustInfo);
    }
  }
  (void)krnlSendNotifier(keyset, internalMessage(MSG_DEC_REFCOUNT));
  if (dataStatus == QUIL_OK) {
    // The setters receive the address of this local as their context, which is enough because they
    // are called only while parseConfigData runs.
    int32_t user = userHandle;
    const int32_t parseStatus =
        parseConfigData(data.data, data.length, {&user, setUserNumeric, setUserString});
    // An error from the certificates is kept in preference to a parse error, though the options
    // have been parsed by then in either case.
    if (statusOK(status)) status = parseStatus;
    dynDestroy(&data);
  }
  return statusError(dataStatus) ? dataStatus : status;
}

}  // namespace qv
