// Committing the configuration: the disposition, the option data and the trusted certificates
// written into a new key file that replaces the old one only when it is complete.
#include "core/user/user_config.h"

#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/user/option_data.h"
#include "core/user/user_config_file.h"
#include "core/user/user_object.h"
#include "streams/stream.h"

namespace qv {

int32_t getConfigDisposition(int32_t optionsChanged, int32_t trustChanged, int32_t dataLength,
                             int32_t trustedPresent, int32_t* disposition) noexcept {
  // The caller passes the encoded size of the option data, so 0 means that no option needs
  // storing, which is different from nothing having changed.
  if (disposition == nullptr || dataLength < 0) return QUIL_ERROR_INTERNAL;
  const bool hasData = dataLength > 0;
  const bool hasCerts = trustedPresent == TRUE_WORD;
  // Change is tested before content. With options changed, 120 bytes of data and certificates
  // present the result is BOTH (5). With the same content and no change it is NONE (1), and the
  // file isn't rewritten.
  if (optionsChanged != TRUE_WORD && trustChanged != TRUE_WORD) {
    *disposition = CONFIG_DISPOSITION_NONE;
  } else if (!hasData && !hasCerts) {
    // A revert to the defaults or a distrust of the last certificate: the file must go.
    *disposition = CONFIG_DISPOSITION_DELETE;
  } else if (!hasData) {
    *disposition = CONFIG_DISPOSITION_TRUSTED_ONLY;
  } else {
    *disposition = hasCerts ? CONFIG_DISPOSITION_BOTH : CONFIG_DISPOSITION_DATA_ONLY;
  }
  return QUIL_OK;
}

int32_t deleteConfig(const char* fileName) noexcept {
  ConfigPath path;
  // The path is built with BUILDPATH_GETPATH, so erasing doesn't create the folder.
  if (statusOK(buildConfigPath(&path, fileName, BUILDPATH_GETPATH))) fileErase(path.text);
  return QUIL_OK;
}

int32_t commitConfigData(const char* fileName, const void* data, int32_t length,
                         int32_t trustSource) noexcept {
  // Data and length must agree: null goes with 0, and anything else needs 1..MAX_BUFFER_SIZE
  // bytes. A trust source of QUIL_UNUSED means that no certificates are written.
  if (fileName == nullptr || (data != nullptr && (length < 1 || length > MAX_BUFFER_SIZE)) ||
      (data == nullptr && length != 0) ||
      (trustSource != QUIL_UNUSED && (trustSource < 1 || trustSource >= MAX_NO_OBJECTS))) {
    return QUIL_ERROR_INTERNAL;
  }
  ConfigPath finalPath;
  ConfigPath newPath;
  // Both paths are settled before a keyset is created, so a path that can't be built leaves the
  // present file alone.
  if (statusError(buildConfigPath(&finalPath, fileName, BUILDPATH_CREATEPATH)) ||
      statusError(buildConfigPath(&newPath, CONFIG_NEW_FILE_NAME, BUILDPATH_CREATEPATH))) {
    return QUIL_ERROR_OPEN;
  }
  int32_t keyset = -1;
  const int32_t openStatus = openConfigKeyset(&keyset, newPath, QUIL_KEYOPT_CREATE);
  if (statusError(openStatus)) {
    // A failed create may have left a partial file, which is erased under the new name only.
    fileErase(newPath.text);
    // A library without file keysets says so rather than blame the file.
    return (openStatus == QUIL_ERROR_NOTAVAIL) ? openStatus : QUIL_ERROR_OPEN;
  }
  int32_t status = QUIL_OK;
  if (data != nullptr) {
    MessageData msgData;
    setMessageData(&msgData, const_cast<void*>(data), length);
    status = krnlSendMessage(keyset, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_CONFIGDATA);
  }
  if (statusOK(status) && trustSource != QUIL_UNUSED) {
    // The trust source gets the handle of the open keyset as the attribute value and writes into
    // it itself, in setUserAttribute's QUIL_IATTR_TRUSTEDCERTS_TOKEYSET case.
    status = krnlSendMessage(trustSource, internalMessage(MSG_SET_ATTRIBUTE), &keyset,
                             QUIL_IATTR_TRUSTEDCERTS_TOKEYSET);
  }
  // The keyset writes its file when it closes; only a complete file takes the old one's place.
  const int32_t closeStatus = krnlSendNotifier(keyset, internalMessage(MSG_DEC_REFCOUNT));
  // The close has to count as part of the write, and an earlier error takes precedence over it.
  // The rename below runs only when both went well.
  if (statusOK(status)) status = closeStatus;
  if (statusOK(status)) status = replaceConfigFile(newPath, finalPath);
  // An error from the data, the certificates, the close or the rename ends here as
  // QUIL_ERROR_WRITE, with the new file erased.
  if (statusError(status)) {
    fileErase(newPath.text);
    return QUIL_ERROR_WRITE;
  }
  return QUIL_OK;
}

int32_t commitUserConfig(UserRecord* user) noexcept {
  if (user == nullptr || user->options == nullptr) return QUIL_ERROR_INTERNAL;
  // The result is a truth value or an error code in one number, so the error has to be sorted out
  // before it is used as trustedPresent.
  const int32_t trusted = trustedCertsPresent(getTrustInfo(*user));
  if (statusError(trusted)) return trusted;
  int32_t dataLength = 0;
  // Only the size is needed to choose the disposition. The buffer is made later, once it is clear
  // that a file will be written.
  int32_t status = sizeofConfigData(user->options, user->optionCount, &dataLength);
  if (statusError(status)) return status;
  int32_t disposition = 0;
  status = getConfigDisposition(checkConfigChanged(user->options, user->optionCount),
                                user->trustedCertsChanged, dataLength, trusted, &disposition);
  if (statusError(status)) return status;
  if (disposition == CONFIG_DISPOSITION_NONE) return QUIL_OK;
  if (disposition == CONFIG_DISPOSITION_DELETE) {
    status = deleteConfig(CONFIG_FILE_NAME);
    if (statusOK(status)) user->trustedCertsChanged = FALSE_WORD;
    return status;
  }
  void* data = nullptr;
  int32_t length = 0;
  // For TRUSTED_ONLY this has to give a null pointer and length 0, as commitConfigData refuses any
  // other mix of the two.
  status = prepareConfigData(user->options, user->optionCount, &data, &length);
  if (statusError(status)) return status;
  const bool withCerts = disposition != CONFIG_DISPOSITION_DATA_ONLY;
  // Writing the certificates sends a message back to this object.
  int32_t savedBusyCount = 0;
  status = krnlSuspendObject(user->objectHandle, &savedBusyCount);
  if (statusOK(status)) {
    status = commitConfigData(CONFIG_FILE_NAME, data, length,
                              withCerts ? user->objectHandle : QUIL_UNUSED);
    // A failed resume overrides even a successful write. The data is still wiped and freed below,
    // whichever status results.
    if (statusError(krnlResumeObject(user->objectHandle, savedBusyCount))) {
      status = QUIL_ERROR_INTERNAL;
    }
  } else {
    status = QUIL_ERROR_INTERNAL;
  }
  if (data != nullptr) {
    // The buffer holds option values in encoded form, so it is zeroed over its full length before
    // it goes back to the heap.
    std::memset(data, 0, static_cast<size_t>(length));
    std::free(data);
  }
  // The mark is cleared only after a successful write, so certificates that failed to reach the
  // file are tried again at the next commit.
  if (statusOK(status)) user->trustedCertsChanged = FALSE_WORD;
  return status;
}

}  // namespace qv
