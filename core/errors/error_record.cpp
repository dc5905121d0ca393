/*
 * Keeps the text and length of an error record in step by emptying the whole record before new
 * text goes in, so no older text is left behind. Copying goes through setErrorString, which swaps
 * an unusable text for the fixed replacement. Reading another object's text uses a kernel message
 * and leaves the record empty on failure.
 */
#include <cstring>

#include "core/errors/error_info.h"
#include "core/kernel/kernel.h"

namespace qv {

void clearErrorString(ErrorInfo* errorInfo) noexcept {
  std::memset(errorInfo, 0, sizeof(ErrorInfo));
}

void setErrorString(ErrorInfo* errorInfo, const char* string, int32_t stringLength) noexcept {
  // Wipes the old text, so string must not point into errorInfo.
  clearErrorString(errorInfo);
  if (string == nullptr || stringLength < 1 || stringLength > MAX_ERRMSG_SIZE) {
    string = ERRORINFO_REPLACEMENT_TEXT;
    stringLength = ERRORINFO_REPLACEMENT_LENGTH;
  }
  std::memcpy(errorInfo->errorString, string, static_cast<size_t>(stringLength));
  errorInfo->errorStringLength = stringLength;
}

void copyErrorInfo(ErrorInfo* dest, const ErrorInfo* source) noexcept {
  // Clearing dest would wipe the source as well.
  if (dest == source) {
    return;
  }
  clearErrorString(dest);
  if (source->errorStringLength < 1) {
    return;
  }
  // A length of 0 makes setErrorString store the replacement text.
  setErrorString(dest, source->errorString,
                 (source->errorStringLength > MAX_ERRMSG_SIZE) ? 0 : source->errorStringLength);
}

int32_t readErrorInfo(ErrorInfo* errorInfo, int32_t objectHandle) noexcept {
  clearErrorString(errorInfo);
  if (objectHandle < 1 || objectHandle >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  MessageData msgData{errorInfo->errorString, MAX_ERRMSG_SIZE};
  const int32_t status = krnlSendMessage(objectHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_ATTR_GEN_ERRORMESSAGE);
  if (statusError(status)) {
    clearErrorString(errorInfo);
    return status;
  }
  if (msgData.length < 1 || msgData.length >= MAX_ERRMSG_SIZE) {
    clearErrorString(errorInfo);
    return QUIL_ERROR_INTERNAL;
  }
  errorInfo->errorString[msgData.length] = '\0';
  errorInfo->errorStringLength = msgData.length;
  return QUIL_OK;
}

}  // namespace qv
