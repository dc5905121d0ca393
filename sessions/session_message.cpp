// The session object's message handler: destroy, attribute routing between the session and its
// protocol's slots, and the two data messages with their byte-count rules.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "sessions/session.h"

namespace qv {
namespace {

// Every other object the session holds is one internal reference.
void releaseHeldObjects(SessionInfo* sessionInfo) noexcept {
  // networkSocket isn't in this list although it also starts at -1: it is the caller's socket, not
  // an object reference.
  int32_t* handles[] = {&sessionInfo->keyexContext,      &sessionInfo->peerAuthContext,
                        &sessionInfo->readCipherContext, &sessionInfo->writeCipherContext,
                        &sessionInfo->readMacContext,    &sessionInfo->writeMacContext,
                        &sessionInfo->requestObject,     &sessionInfo->responseObject,
                        &sessionInfo->privateKey,        &sessionInfo->certKeyset,
                        &sessionInfo->privKeyStore};
  // Ties the list to the session's handle count, so a handle added to the count but not here stops
  // the build.
  static_assert(std::size(handles) == SESSION_HANDLE_COUNT);
  for (int32_t* handle : handles) {
    // Setting the handle back to -1 after the release keeps a second pass from dropping the same
    // reference again.
    if (*handle != -1) {
      (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
      *handle = -1;
    }
  }
}

// Takes the address of the session's pointer so that it can be cleared, which makes a repeated
// call harmless.
void freeBuffer(uint8_t** buffer, int32_t size) noexcept {
  if (*buffer == nullptr) return;
  // safeBufferFree wipes by the recorded size; the guard check keeps a damaged block allocated.
  if (size >= SESSION_MIN_BUFSIZE) memset(*buffer, 0, static_cast<size_t>(size));
  safeBufferFree(*buffer);
  *buffer = nullptr;
}

// Closing comes first because the shutdown slot may still need the attributes, buffers and cipher
// contexts released after it. Both results are dropped, so a connection that fails to close
// doesn't keep the memory and references from being freed.
[[nodiscard]] int32_t destroySession(SessionInfo* sessionInfo) noexcept {
  (void)closeSession(sessionInfo);
  (void)deleteSessionInfoAll(sessionInfo);
  freeBuffer(&sessionInfo->sendBuffer, sessionInfo->sendBufSize);
  freeBuffer(&sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  releaseHeldObjects(sessionInfo);
  return QUIL_OK;
}

// The range test depends on the numbering: an attribute added between QUIL_ATTR_SESS_REQUEST and
// QUIL_ATTR_SESS_TSP_MSGIMPRINT goes to the protocol's slots without further changes. The encoded
// timestamp is tested by itself.
[[nodiscard]] bool isProtocolAttribute(int32_t attribute) noexcept {
  return (attribute >= QUIL_ATTR_SESS_REQUEST && attribute <= QUIL_ATTR_SESS_TSP_MSGIMPRINT) ||
         attribute == QUIL_IATTR_ENCODED_TIMESTAMP;
}

[[nodiscard]] int32_t getProtocolAttribute(SessionInfo* sessionInfo, void* data,
                                           int32_t attribute) noexcept {
  const auto getFunction =
      sessionSlot<SessionGetAttributeFunction>(sessionInfo->getAttributeFunction);
  if (getFunction == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t status = getFunction(sessionInfo, data, attribute);
  // Absence is the one result that also records which attribute was at fault; other results pass
  // through unchanged.
  if (status == QUIL_ERROR_NOTFOUND) {
    return setSessionErrorLocus(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_ABSENT, status);
  }
  return status;
}

[[nodiscard]] int32_t setProtocolAttribute(SessionInfo* sessionInfo, const void* data,
                                           int32_t attribute) noexcept {
  const auto checkFunction =
      sessionSlot<SessionSetAttributeFunction>(sessionInfo->checkAttributeFunction);
  // The check slot is optional and runs first, so a value it refuses never reaches the set slot.
  if (checkFunction != nullptr) {
    const int32_t status = checkFunction(sessionInfo, data, attribute);
    if (statusError(status)) return status;
  }
  const auto setFunction =
      sessionSlot<SessionSetAttributeFunction>(sessionInfo->setAttributeFunction);
  if (setFunction == nullptr) return QUIL_ERROR_INTERNAL;
  // Cleared before the call so that a locus found afterwards was set by the slot and not left from
  // an earlier operation.
  clearSessionErrorLocus(sessionInfo);
  const int32_t status = setFunction(sessionInfo, data, attribute);
  // A protocol that names the attribute already present keeps its locus.
  if (status == QUIL_ERROR_INITED && sessionInfo->errorLocus == 0) {
    return setSessionErrorLocus(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_PRESENT, status);
  }
  return status;
}

[[nodiscard]] int32_t handleAttribute(SessionInfo* sessionInfo, int32_t message, void* data,
                                      int32_t attribute) noexcept {
  // Handled ahead of the null test because a delete carries no data, only the attribute.
  if (message == MSG_DELETE_ATTRIBUTE) return deleteSessionAttribute(sessionInfo, attribute);
  if (data == nullptr) return QUIL_ERROR_INTERNAL;
  if (message == MSG_SET_ATTRIBUTE && attribute == QUIL_IATTR_INITIALISED) return QUIL_OK;
  const bool isProtocol = isProtocolAttribute(attribute);
  switch (message) {
    case MSG_GET_ATTRIBUTE:
      // The slot receives the message's data pointer as it came: an integer for the plain
      // messages, a MessageData for the string ones. The session's own functions get it cast to
      // the matching type.
      if (isProtocol) return getProtocolAttribute(sessionInfo, data, attribute);
      return getSessionAttribute(sessionInfo, static_cast<int32_t*>(data), attribute);
    case MSG_GET_ATTRIBUTE_STRING:
      if (isProtocol) return getProtocolAttribute(sessionInfo, data, attribute);
      return getSessionAttributeS(sessionInfo, static_cast<MessageData*>(data), attribute);
    case MSG_SET_ATTRIBUTE:
      if (isProtocol) return setProtocolAttribute(sessionInfo, data, attribute);
      return setSessionAttribute(sessionInfo, *static_cast<const int32_t*>(data), attribute);
    case MSG_SET_ATTRIBUTE_STRING: {
      if (isProtocol) return setProtocolAttribute(sessionInfo, data, attribute);
      const auto* msgData = static_cast<const MessageData*>(data);
      return setSessionAttributeS(sessionInfo, msgData->data, msgData->length, attribute);
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// The first push opens the session as QUIL_ATTR_SESS_ACTIVE would; the activation attribute's
// trigger row moves the object to its high state.
[[nodiscard]] int32_t activateByPush(SessionInfo* sessionInfo) noexcept {
  int32_t value = TRUE_WORD;
  const int32_t status = krnlSendMessage(
      sessionInfo->objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_ATTR_SESS_ACTIVE);
  if (statusError(status)) return status;
  // The message's success isn't enough: pushData goes on to use the send buffer, so the session
  // must really have become open.
  return hasSessionFlag(sessionInfo, SESSION_FLAG_OPEN) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// A data function reports 0 with a byte count, or an error with nothing moved; errors that come
// after data are its to keep for the next call.
[[nodiscard]] int32_t finishDataMessage(MessageData* msgData, int32_t result) noexcept {
  // If a push of 100 bytes gives 60, the length becomes 60 and the call succeeds; a negative
  // result sets the length to 0 and is returned. A result of 150 for those 100 bytes is an
  // internal error.
  if (result < 0) {
    msgData->length = 0;
    return result;
  }
  if (result > msgData->length) return QUIL_ERROR_INTERNAL;
  msgData->length = result;
  return QUIL_OK;
}

// Opens the session if needed, then passes the data on unless writing has already failed. A length
// of 0 is accepted and still opens the session.
[[nodiscard]] int32_t pushData(SessionInfo* sessionInfo, MessageData* msgData) noexcept {
  if (msgData->length < 0) return QUIL_ERROR_INTERNAL;
  if (!hasSessionFlag(sessionInfo, SESSION_FLAG_OPEN)) {
    const int32_t status = activateByPush(sessionInfo);
    if (statusError(status)) {
      msgData->length = 0;
      return status;
    }
  }
  if (sessionInfo->sendBuffer == nullptr) return QUIL_ERROR_INTERNAL;
  // Turned into a stored write error, so this push and later ones answer QUIL_ERROR_COMPLETE.
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED)) {
    sessionInfo->writeErrorState = QUIL_ERROR_COMPLETE;
  }
  if (sessionInfo->writeErrorState < 0) {
    msgData->length = 0;
    return sessionInfo->writeErrorState;
  }
  clearSessionErrorLocus(sessionInfo);
  return finishDataMessage(msgData, putSessionData(sessionInfo, msgData->data, msgData->length));
}

// Unlike a push, a pop doesn't open the session; before activation it reports QUIL_ERROR_NOTINITED
// with length 0.
[[nodiscard]] int32_t popData(SessionInfo* sessionInfo, MessageData* msgData) noexcept {
  if (msgData->length < 0) return QUIL_ERROR_INTERNAL;
  if (!hasSessionFlag(sessionInfo, SESSION_FLAG_OPEN)) {
    msgData->length = 0;
    return QUIL_ERROR_NOTINITED;
  }
  if (sessionInfo->receiveBuffer == nullptr) return QUIL_ERROR_INTERNAL;
  // getSessionData stores fatal errors here, so later pops repeat the error without touching the
  // stream.
  if (sessionInfo->readErrorState < 0) {
    msgData->length = 0;
    return sessionInfo->readErrorState;
  }
  clearSessionErrorLocus(sessionInfo);
  return finishDataMessage(msgData, getSessionData(sessionInfo, msgData->data, msgData->length));
}

}  // namespace

int32_t sessionMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                               int32_t messageValue) {
  auto* sessionInfo = static_cast<SessionInfo*>(objectInfoPtr);
  if (sessionInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Answered before the sanity check, because a session whose filler failed may not pass it and
  // must still release what it holds.
  if (message == MSG_DESTROY) return destroySession(sessionInfo);
  if (!sanityCheckSession(sessionInfo) || message <= MSG_NONE || message >= MSG_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (message) {
    case MSG_GET_ATTRIBUTE:
    case MSG_GET_ATTRIBUTE_STRING:
    case MSG_SET_ATTRIBUTE:
    case MSG_SET_ATTRIBUTE_STRING:
    case MSG_DELETE_ATTRIBUTE:
      return handleAttribute(sessionInfo, message, messageDataPtr, messageValue);
    case MSG_ENV_PUSH_DATA:
    case MSG_ENV_POP_DATA: {
      if (messageDataPtr == nullptr) return QUIL_ERROR_INTERNAL;
      auto* msgData = static_cast<MessageData*>(messageDataPtr);
      return message == MSG_ENV_PUSH_DATA ? pushData(sessionInfo, msgData)
                                          : popData(sessionInfo, msgData);
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
