// The frame of the envelope helpers: argument ranges, and the internal envelope created,
// configured, pushed, flushed, popped and destroyed within one call.
#include <cstring>

#include "encodings/asn1.h"
#include "envelopes/env_helpers_internal.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// Carries one short-lived envelope from creation to destruction for the one-call helpers.
// helperCreate makes it, the set and push functions feed it, and helperComplete flushes, pops and
// destroys it, going through helperFail on an error. The HelperEnvelope holds the handle, the
// output buffer and outputFree, which tells whether the output may be written yet. That flag
// matters because input and output may be the same memory.
inline constexpr int32_t CLEARED_OUTPUT = 16;

// Ranges that only touch don't overlap: 0 to 99 and 100 to 199 give false. A null buffer overlaps
// nothing, which covers calls without input.
bool overlaps(const void* a, int32_t aLength, const void* b, int32_t bLength) noexcept {
  if (a == nullptr || b == nullptr) return false;
  const auto* first = static_cast<const uint8_t*>(a);
  const auto* second = static_cast<const uint8_t*>(b);
  return first < second + bLength && second < first + aLength;
}

// Nothing of the output is touched while it may still be the input.
void clearOutput(const HelperEnvelope* helper) noexcept {
  if (!helper->outputFree || helper->outData == nullptr) return;
  // Clears at most the first 16 bytes, and fewer when the buffer is smaller.
  const int32_t count = helper->outDataMaxLength < CLEARED_OUTPUT ? helper->outDataMaxLength
                                                                  : CLEARED_OUTPUT;
  std::memset(helper->outData, 0, static_cast<size_t>(count));
}

void destroyEnvelope(HelperEnvelope* helper) noexcept {
  // The handle becomes -1 after release, so a second call does nothing and the reference is
  // dropped once.
  if (helper->handle < 0) return;
  (void)krnlSendNotifier(helper->handle, internalMessage(MSG_DEC_REFCOUNT));
  helper->handle = -1;
}

}  // namespace

bool helperDataOK(const void* data, int32_t length) noexcept {
  return data != nullptr && length >= HELPER_MIN_DATA && length <= HELPER_MAX_DATA;
}

bool helperOutputOK(const void* data, int32_t maxLength, const int32_t* length) noexcept {
  return data != nullptr && length != nullptr && maxLength >= HELPER_MIN_DATA &&
         maxLength <= HELPER_MAX_DATA;
}

// A null password is valid only with length 0 and means that none is given.
bool helperPasswordOK(const void* password, int32_t length) noexcept {
  if (password == nullptr) return length == 0;
  return length >= 1 && length <= HELPER_MAX_PASSWORD;
}

bool helperKeyOK(int32_t key) noexcept { return key >= 2 && key < MAX_NO_OBJECTS; }

int32_t helperCreate(HelperEnvelope* helper, int32_t format, int32_t bufferSize,
                     const void* inData, int32_t inDataLength, void* outData,
                     int32_t outDataMaxLength, int32_t* outDataLength,
                     ErrorInfo* errorInfo) noexcept {
  *outDataLength = 0;
  clearErrorString(errorInfo);
  helper->errorInfo = errorInfo;
  helper->outData = outData;
  helper->outDataMaxLength = outDataMaxLength;
  // For separate buffers the output is free at once. With shared memory it stays closed until the
  // envelope has taken the input, so an earlier failure leaves the caller's data whole.
  helper->outputFree = !overlaps(inData, inDataLength, outData, outDataMaxLength);
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, format);
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                                         OBJTYPE_ENVELOPE);
  if (statusError(status)) {
    clearOutput(helper);
    return status;
  }
  helper->handle = createInfo.objectHandle;
  // A smaller buffer still works, just in more steps.
  (void)helperSetNumeric(helper, QUIL_ATTR_GEN_BUFFERSIZE, bufferSize);
  return QUIL_OK;
}

int32_t helperSetNumeric(HelperEnvelope* helper, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(helper->handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

int32_t helperSetString(HelperEnvelope* helper, int32_t attribute, const void* data,
                        int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(helper->handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                         attribute);
}

int32_t helperGetNumeric(HelperEnvelope* helper, int32_t attribute, int32_t* value) noexcept {
  return krnlSendMessage(helper->handle, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

int32_t helperPush(HelperEnvelope* helper, const void* data, int32_t length,
                   bool* resourceStop) noexcept {
  *resourceStop = false;
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  const int32_t status = krnlSendMessage(helper->handle, internalMessage(MSG_ENV_PUSH_DATA),
                                         &msgData, 0);
  // A stop for a missing key is not a failure: the flag tells the caller to supply the key before
  // going on.
  if (status == QUIL_ENVELOPE_RESOURCE) {
    *resourceStop = true;
  } else if (statusError(status)) {
    return status;
  }
  // All of it or nothing: the buffer was sized for the whole input.
  if (msgData.length < length) return QUIL_ERROR_INTERNAL;
  // The whole input is now inside the envelope, so the shared buffer may be overwritten.
  helper->outputFree = true;
  return QUIL_OK;
}

// An empty push marks the end of the data. The output is freed here as well, since attribute-only
// signing may have pushed no input.
int32_t helperFlush(HelperEnvelope* helper) noexcept {
  helper->outputFree = true;
  clearOutput(helper);
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  return krnlSendMessage(helper->handle, internalMessage(MSG_ENV_PUSH_DATA), &msgData, 0);
}

int32_t helperPop(HelperEnvelope* helper, int32_t* outDataLength, int32_t inDataLength,
                  bool isEnveloping) noexcept {
  MessageData msgData;
  setMessageData(&msgData, helper->outData, helper->outDataMaxLength);
  const int32_t status = krnlSendMessage(helper->handle, internalMessage(MSG_ENV_POP_DATA),
                                         &msgData, 0);
  if (statusError(status)) return status;
  const int32_t length = msgData.length;
  // Enveloping must add bytes and leave room: 100 bytes in with a 612-byte buffer allow 101 to
  // 611. Unwrapping must shrink the data, so 100 bytes in allow 0 to 99.
  const bool plausible = isEnveloping
                             ? length > inDataLength && length < helper->outDataMaxLength
                             : length >= 0 && length < inDataLength;
  // Content that can't be smaller than the message it came in (decompressed data) is the
  // message's fault; an enveloped result of that size would be ours.
  if (!plausible) return isEnveloping ? QUIL_ERROR_INTERNAL : QUIL_ERROR_BADDATA;
  *outDataLength = length;
  return QUIL_OK;
}

// The error text is read before the envelope is destroyed, as it goes with the object. With no
// envelope, only the output is cleared.
int32_t helperFail(HelperEnvelope* helper, int32_t status) noexcept {
  if (helper->handle >= 0) {
    // The envelope's own status stands, whether or not it left a text.
    (void)readErrorInfo(helper->errorInfo, helper->handle);
    destroyEnvelope(helper);
  }
  clearOutput(helper);
  // The caller's data, not its arguments, made the envelope refuse.
  return isArgError(status) ? QUIL_ERROR_BADDATA : status;
}

int32_t helperDone(HelperEnvelope* helper, int32_t outDataLength, bool isEnveloping) noexcept {
  destroyEnvelope(helper);
  // Checks the finished encoding of enveloped output only; unwrapped content can be any bytes.
  if (isEnveloping &&
      statusError(checkCertObjectEncoding(helper->outData, outDataLength))) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

// Takes the status of the caller's earlier steps, so a failure there skips the flush and pop and
// goes straight to the cleanup. Either way the envelope is destroyed, and outDataLength is 0
// unless the call succeeds.
int32_t helperComplete(HelperEnvelope* helper, int32_t status, int32_t* outDataLength,
                       int32_t inDataLength, bool isEnveloping) noexcept {
  if (statusOK(status)) status = helperFlush(helper);
  if (statusOK(status)) status = helperPop(helper, outDataLength, inDataLength, isEnveloping);
  if (statusError(status)) {
    *outDataLength = 0;
    return helperFail(helper, status);
  }
  status = helperDone(helper, *outDataLength, isEnveloping);
  if (statusError(status)) *outDataLength = 0;
  return status;
}

}  // namespace qv
