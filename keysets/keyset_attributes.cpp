// Keyset attributes: the error information, the library's data items on PKCS #15 files, the
// hardware device binding and the database queries.
#include <cctype>
#include <cstring>

#include "keysets/keyset.h"

namespace qv {
namespace {

// Reads and writes keyset attributes by checking the keyset's kind and then calling the
// special-item function in its slot. Error details are answered from the record itself. Data items
// and the hardware device need a PKCS #15 file, and queries need a database keyset. An empty slot
// gives QUIL_ERROR_INTERNAL, and some refusals also leave their cause in errorLocus and errorType,
// where getKeysetAttribute can read it.
[[nodiscard]] bool isDataItem(int32_t attribute) noexcept {
  return attribute == QUIL_IATTR_CONFIGDATA || attribute == QUIL_IATTR_USERINDEX ||
         attribute == QUIL_IATTR_USERID || attribute == QUIL_IATTR_USERINFO;
}

// The text has a length and no terminator, so the length is tested first: "CANCEL" matches,
// "cancel " with a trailing space doesn't.
[[nodiscard]] bool isCancel(const void* data, int32_t length) noexcept {
  if (length != 6) return false;
  const char* text = static_cast<const char*>(data);
  constexpr char kCancel[] = "cancel";
  for (int32_t i = 0; i < 6; i++) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be, hence the cast.
    if (std::tolower(static_cast<unsigned char>(text[i])) != kCancel[i]) return false;
  }
  return true;
}

}  // namespace

int32_t getKeysetAttribute(KeysetInfo* keysetInfo, int32_t* value, int32_t attribute) noexcept {
  switch (attribute) {
    case QUIL_ATTR_GEN_ERRORTYPE:
      *value = keysetInfo->errorType;
      return QUIL_OK;
    case QUIL_ATTR_GEN_ERRORLOCUS:
      *value = keysetInfo->errorLocus;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t getKeysetAttributeS(KeysetInfo* keysetInfo, MessageData* msgData,
                            int32_t attribute) noexcept {
  switch (attribute) {
    case QUIL_ATTR_GEN_ERRORMESSAGE: {
      const ErrorInfo& errorInfo = keysetInfo->errorInfo;
      // An empty error string counts as an absent attribute, so the caller gets
      // QUIL_ERROR_NOTFOUND rather than a message of no characters.
      if (errorInfo.errorStringLength > 0) {
        return attributeCopy(msgData, errorInfo.errorString, errorInfo.errorStringLength);
      }
      keysetInfo->errorLocus = QUIL_ATTR_GEN_ERRORMESSAGE;
      keysetInfo->errorType = QUIL_ERRTYPE_ATTR_ABSENT;
      return QUIL_ERROR_NOTFOUND;
    }
    case QUIL_IATTR_CONFIGDATA:
    case QUIL_IATTR_USERINDEX:
    case QUIL_IATTR_USERINFO:
    case QUIL_IATTR_TRUSTEDCERT_FIRST:
    case QUIL_IATTR_TRUSTEDCERT_NEXT: {
      const KeysetGetSpecialItemFunction getSpecial = keysetInfo->getSpecialItemFunction.get();
      if (!isPkcs15Keyset(keysetInfo) || getSpecial == nullptr) return QUIL_ERROR_INTERNAL;
      int32_t length = 0;
      const int32_t status =
          getSpecial(keysetInfo, attribute, msgData->data, msgData->length, &length);
      // The length goes in as the room available and comes out as the bytes delivered. It is
      // zeroed on failure so that no caller takes the old capacity for data.
      msgData->length = statusError(status) ? 0 : length;
      return status;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t setKeysetAttribute(KeysetInfo* keysetInfo, int32_t value, int32_t attribute) noexcept {
  const KeysetSetSpecialItemFunction setSpecial = keysetInfo->setSpecialItemFunction.get();
  if (attribute != QUIL_IATTR_HWDEVICE || !isPkcs15Keyset(keysetInfo) || setSpecial == nullptr ||
      value < 0 || value > MAX_INTLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  // The value is passed by the address of a parameter, so it is valid only during this call.
  return setSpecial(keysetInfo, attribute, &value, sizeof(value));
}

int32_t setKeysetAttributeS(KeysetInfo* keysetInfo, const void* data, int32_t dataLength,
                            int32_t attribute) noexcept {
  if (data == nullptr || dataLength < 1 || dataLength > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  const KeysetSetSpecialItemFunction setSpecial = keysetInfo->setSpecialItemFunction.get();
  if (attribute == QUIL_ATTR_KEYSET_QUERY || attribute == QUIL_ATTR_KEYSET_QUERY_REQUESTS) {
    if (keysetInfo->type != KEYSET_DBMS || setSpecial == nullptr) return QUIL_ERROR_INTERNAL;
    const KeysetIsBusyFunction busy = keysetInfo->isBusyFunction.get();
    // While a query is running, only a cancel gets through; a new query is refused with
    // QUIL_ERROR_INCOMPLETE. A keyset without a busy function counts as idle.
    if (busy != nullptr && busy(keysetInfo) == TRUE_WORD && !isCancel(data, dataLength)) {
      keysetInfo->errorLocus = attribute;
      keysetInfo->errorType = QUIL_ERRTYPE_ATTR_PRESENT;
      return QUIL_ERROR_INCOMPLETE;
    }
    return setSpecial(keysetInfo, attribute, data, dataLength);
  }
  if (!isDataItem(attribute) || !isPkcs15Keyset(keysetInfo) || setSpecial == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Refused now rather than lost at close, when nothing could be written back.
  if (keysetHasFlag(keysetInfo, KEYSET_READONLY)) return QUIL_ERROR_PERMISSION;
  const int32_t status = setSpecial(keysetInfo, attribute, data, dataLength);
  if (statusError(status)) return status;
  // The flags change only after the item has been stored, so a failed set doesn't mark the keyset
  // as modified. A user ID leaves both flags as they were, while the other three items make the
  // keyset dirty and no longer empty.
  if (attribute != QUIL_IATTR_USERID) {
    keysetSetFlag(keysetInfo, KEYSET_DIRTY);
    keysetClearFlag(keysetInfo, KEYSET_EMPTY);
  }
  return QUIL_OK;
}

}  // namespace qv
