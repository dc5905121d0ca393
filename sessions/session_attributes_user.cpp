// User names and passwords (one pair on clients, any number of pairs on servers) and the caller's
// own socket.
#include <cstring>

#include "encodings/encodings.h"
#include "sessions/session.h"

namespace qv {
namespace {

constexpr int32_t kPkiUserMinText = 15;  // shorter text is never taken for a PKI-user value
// Room for the decoded form in checkPkiUserText, which only tests that decoding works and keeps
// none of the bytes.
constexpr int32_t kPkiUserBufferSize = 64;

[[nodiscard]] int32_t refuse(SessionInfo* sessionInfo, int32_t attribute, int32_t errorType,
                             int32_t status) noexcept {
  return setSessionErrorLocus(sessionInfo, attribute, errorType, status);
}

// Both an empty list and one longer than FAILSAFE_ITERATIONS_LARGE give nullptr, so checkPairing
// treats an overlong chain as having no last item.
[[nodiscard]] SessionAttributeItem* lastItem(SessionInfo* sessionInfo) noexcept {
  SessionAttributeItem* item = sessionInfo->attributeList.get();
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_LARGE; i++) {
    SessionAttributeItem* next = item->next.get();
    if (next == nullptr) return item;
    item = next;
  }
  return nullptr;
}

// The pairing rules: a password completes the user name just added; a user name starts a pair.
[[nodiscard]] int32_t checkPairing(SessionInfo* sessionInfo, const void* data, int32_t dataLength,
                                   int32_t attribute) noexcept {
  SessionAttributeItem* last = lastItem(sessionInfo);
  // The cursor moves to the last item before the rules are applied, so it has moved even when the
  // new value is then refused.
  if (last != nullptr) sessionInfo->attributeCursor.set(last);
  // Only the very last item counts. With a user name followed by some other attribute, a password
  // is refused, because the name it would complete is no longer at the end.
  const bool lastIsUserName = last != nullptr && last->attributeID == QUIL_ATTR_SESS_USERNAME;
  if (attribute == QUIL_ATTR_SESS_PASSWORD) {
    // The locus is the user name, not the password being added, since the name is what the caller
    // has to supply first.
    if (!lastIsUserName) {
      return refuse(sessionInfo, QUIL_ATTR_SESS_USERNAME, QUIL_ERRTYPE_ATTR_ABSENT,
                    QUIL_ERROR_NOTINITED);
    }
    return QUIL_OK;
  }
  // Two user names in a row would leave the first without a password, so the open pair must be
  // completed before another starts.
  if (lastIsUserName) {
    return refuse(sessionInfo, QUIL_ATTR_SESS_USERNAME, QUIL_ERRTYPE_ATTR_PRESENT,
                  QUIL_ERROR_INITED);
  }
  // Reached with a match only on servers, as setSessionUserInfo has already refused a client's
  // second user name. The whole value is compared, so one server can hold many names but not the
  // same one twice.
  if (findSessionInfoEx(sessionInfo, QUIL_ATTR_SESS_USERNAME, data, dataLength) != nullptr) {
    return refuse(sessionInfo, QUIL_ATTR_SESS_USERNAME, QUIL_ERRTYPE_ATTR_PRESENT,
                  QUIL_ERROR_DUPLICATE);
  }
  return QUIL_OK;
}

// Text in the PKI-user form must decode; it is stored as text, marked as verified.
[[nodiscard]] int32_t checkPkiUserText(const void* data, int32_t dataLength,
                                       int32_t* flags) noexcept {
  const auto* text = static_cast<const char*>(data);
  // Text that is too short or not in the PKI-user form is no error: it returns QUIL_OK with the
  // flags untouched and is stored as ordinary text. A 14-character password never reaches the
  // decoder.
  if (dataLength < kPkiUserMinText || isPKIUserValue(text, dataLength) != TRUE_WORD) {
    return QUIL_OK;
  }
  uint8_t decoded[kPkiUserBufferSize];
  int32_t decodedLength = 0;
  const int32_t status =
      decodePKIUserValue(decoded, kPkiUserBufferSize, &decodedLength, text, dataLength);
  // The wipe comes before the status test so that a failed decode leaves nothing on the stack
  // either; volatile keeps the compiler from dropping writes to a buffer that is not read again.
  volatile uint8_t* wipe = decoded;
  for (int32_t i = 0; i < kPkiUserBufferSize; i++) wipe[i] = 0;
  if (statusError(status)) return status;
  // A server keeps several pairs, PKI-user ones included.
  *flags = ATTR_FLAG_ENCODEDVALUE | (*flags & ATTR_FLAG_MULTIVALUED);
  return QUIL_OK;
}

}  // namespace

// Checks run from general to specific: arguments, the client's single pair, pairing order,
// PKI-user form, then the protocol's own check. The value joins the attribute list only after all
// of them pass.
int32_t setSessionUserInfo(SessionInfo* sessionInfo, const void* data, int32_t dataLength,
                           int32_t attribute) noexcept {
  if (!sanityCheckSession(sessionInfo) || data == nullptr || dataLength < 1 ||
      dataLength > SESSION_MAX_USERNAME ||
      (attribute != QUIL_ATTR_SESS_USERNAME && attribute != QUIL_ATTR_SESS_PASSWORD)) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isServer = isServerSession(sessionInfo);
  // A client holds one user name and one password, so a second of either is refused here, whatever
  // was added last.
  if (!isServer && findSessionInfo(sessionInfo, attribute) != nullptr) {
    return refuse(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_INITED);
  }
  int32_t status = checkPairing(sessionInfo, data, dataLength, attribute);
  if (statusError(status)) return status;
  int32_t flags = isServer ? ATTR_FLAG_MULTIVALUED : ATTR_FLAG_NONE;
  status = checkPkiUserText(data, dataLength, &flags);
  if (statusError(status)) return refuse(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_VALUE, status);
  const auto checkFunction =
      sessionSlot<SessionSetAttributeFunction>(sessionInfo->checkAttributeFunction);
  if (checkFunction != nullptr) {
    MessageData msgData;
    setMessageData(&msgData, const_cast<void*>(data), dataLength);
    status = checkFunction(sessionInfo, &msgData, attribute);
    // QUIL_STATUS_SPECIAL from the protocol's check ends the call successfully without the value
    // being added to the list here.
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    if (statusError(status)) return status;
  }
  return addSessionInfoEx(sessionInfo, attribute, data, dataLength, flags);
}

// A session gets its connection either from a server name or from a socket the caller opened, so a
// name already set rules the socket out. The socket can be set once; -1 in networkSocket means
// none yet.
int32_t setSessionNetworkSocket(SessionInfo* sessionInfo, int32_t socket) noexcept {
  if (!sanityCheckSession(sessionInfo)) return QUIL_ERROR_INTERNAL;
  if (findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME) != nullptr) {
    return refuse(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME, QUIL_ERRTYPE_ATTR_PRESENT,
                  QUIL_ERROR_INITED);
  }
  if (sessionInfo->networkSocket != -1) {
    return refuse(sessionInfo, QUIL_ATTR_SESS_NETWORKSOCKET, QUIL_ERRTYPE_ATTR_PRESENT,
                  QUIL_ERROR_INITED);
  }
  if (socket < 0) return QUIL_ARGERROR_NUM1;
  // Tried through a stream of its own, closed again at once; the descriptor stays the caller's.
  NetConnectInfo connectInfo;
  initNetConnectInfo(&connectInfo, sessionInfo->ownerHandle, sessionInfo->readTimeout,
                     sessionInfo->connectTimeout, NET_OPTION_NETWORKSOCKET_DUMMY);
  connectInfo.networkSocket = static_cast<SocketHandle>(socket);
  Stream stream;
  const int32_t status =
      sNetConnect(&stream, STREAM_PROTOCOL_TCP, &connectInfo, &sessionInfo->errorInfo);
  if (statusError(status)) return status;
  (void)sNetDisconnect(&stream);
  // Recorded only after the trial connection succeeded, so a refused socket leaves the field at -1
  // and the caller can try another.
  sessionInfo->networkSocket = socket;
  return QUIL_OK;
}

}  // namespace qv
