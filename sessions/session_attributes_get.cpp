// Reading the generic and session attributes a session answers itself.
#include "core/services/services.h"
#include "sessions/session.h"

namespace qv {
namespace {

// Answers reads of a session's attributes, numbers through getSessionAttribute and strings through
// getSessionAttributeS. Values come either from fields of the session record or from its attribute
// list, which the getList helpers search. Most values that aren't set go through absent, which
// records the attribute as the error locus and passes the given status back. An attribute that
// neither switch knows is an internal error, not a missing value.
constexpr char kResumedUserName[] = "[Resumed from previous session]";

[[nodiscard]] int32_t absent(SessionInfo* sessionInfo, int32_t attribute, int32_t status) noexcept {
  return setSessionErrorLocus(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_ABSENT, status);
}

// A negative field means the timeout was never set or has been deleted, so 0 is a real value and
// is returned as such. On failure the output isn't touched and keeps the 0 the caller stored.
[[nodiscard]] int32_t getTimeout(SessionInfo* sessionInfo, int32_t value, int32_t* valuePtr,
                                 int32_t attribute) noexcept {
  if (value < 0) return absent(sessionInfo, attribute, QUIL_ERROR_NOTINITED);
  *valuePtr = value;
  return QUIL_OK;
}

[[nodiscard]] int32_t getListNumber(SessionInfo* sessionInfo, int32_t* valuePtr,
                                    int32_t attribute) noexcept {
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, attribute);
  if (item == nullptr) return absent(sessionInfo, attribute, QUIL_ERROR_NOTINITED);
  *valuePtr = item->intValue;
  return QUIL_OK;
}

[[nodiscard]] int32_t getListString(SessionInfo* sessionInfo, MessageData* msgData,
                                    int32_t attribute) noexcept {
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, attribute);
  // An item that exists but holds no data pointer counts as absent too, so attributeCopy is never
  // given a null source here.
  if (item == nullptr || item->value == nullptr) {
    return absent(sessionInfo, attribute, QUIL_ERROR_NOTINITED);
  }
  return attributeCopy(msgData, item->value, item->valueLength);
}

}  // namespace

int32_t getSessionAttribute(SessionInfo* sessionInfo, int32_t* valuePtr,
                            int32_t attribute) noexcept {
  if (!sanityCheckSession(sessionInfo) || valuePtr == nullptr) return QUIL_ERROR_INTERNAL;
  *valuePtr = 0;
  switch (attribute) {
    case QUIL_ATTR_GEN_ERRORTYPE:
      *valuePtr = sessionInfo->errorType;
      return QUIL_OK;
    case QUIL_ATTR_GEN_ERRORLOCUS:
      *valuePtr = sessionInfo->errorLocus;
      return QUIL_OK;
    case QUIL_ATTR_GEN_CURRENT_GROUP:
    case QUIL_ATTR_GEN_CURRENT: {
      // This read can change the session: with no cursor set, it puts the cursor on the first list
      // item. The cursor's own status is passed on, with the locus added.
      const int32_t status = getSessionAttributeCursor(sessionInfo, attribute, valuePtr);
      return statusError(status) ? absent(sessionInfo, attribute, status) : QUIL_OK;
    }
    case QUIL_ATTR_GEN_BUFFERSIZE:
      *valuePtr = sessionInfo->receiveBufSize;
      return QUIL_OK;
    case QUIL_ATTR_OPT_NET_CONNECTTIMEOUT:
      return getTimeout(sessionInfo, sessionInfo->connectTimeout, valuePtr, attribute);
    case QUIL_ATTR_OPT_NET_READTIMEOUT:
      return getTimeout(sessionInfo, sessionInfo->readTimeout, valuePtr, attribute);
    case QUIL_ATTR_OPT_NET_WRITETIMEOUT:
      return getTimeout(sessionInfo, sessionInfo->writeTimeout, valuePtr, attribute);
    // Active needs more than an open session: a read cipher context must exist as well. An open
    // session whose readCipherContext is still -1 gives FALSE_WORD here but TRUE_WORD for
    // QUIL_ATTR_SESS_CONNECTIONACTIVE.
    case QUIL_ATTR_SESS_ACTIVE:
      *valuePtr =
          (hasSessionFlag(sessionInfo, SESSION_FLAG_OPEN) && sessionInfo->readCipherContext != -1)
              ? TRUE_WORD
              : FALSE_WORD;
      return QUIL_OK;
    case QUIL_ATTR_SESS_CONNECTIONACTIVE:
      *valuePtr = hasSessionFlag(sessionInfo, SESSION_FLAG_OPEN) ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    case QUIL_ATTR_SESS_AUTHRESPONSE:
      // The field has three states: 0 is no answer yet, 1 is accepted and 2, as the setter stores
      // it, is refused. Only the last two can be read as a boolean, so 0 must be reported as not
      // found rather than as FALSE_WORD.
      if (sessionInfo->authResponse == 0) {
        return absent(sessionInfo, attribute, QUIL_ERROR_NOTFOUND);
      }
      *valuePtr = sessionInfo->authResponse == 1 ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    case QUIL_ATTR_SESS_SERVER_PORT:
    case QUIL_ATTR_SESS_CLIENT_PORT:
      return getListNumber(sessionInfo, valuePtr, attribute);
    case QUIL_ATTR_SESS_VERSION:
      *valuePtr = sessionInfo->version;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t getSessionAttributeS(SessionInfo* sessionInfo, MessageData* msgData,
                             int32_t attribute) noexcept {
  if (!sanityCheckSession(sessionInfo) || msgData == nullptr) return QUIL_ERROR_INTERNAL;
  const bool resumed = hasSessionFlag(sessionInfo, SESSION_FLAG_RESUMED);
  switch (attribute) {
    case QUIL_ATTR_GEN_ERRORMESSAGE:
      // This returns the status directly instead of through absent, so asking for a missing
      // message doesn't record a new error locus over the one the caller may be looking into.
      if (sessionInfo->errorInfo.errorStringLength <= 0) {
        msgData->length = 0;
        return QUIL_ERROR_NOTFOUND;
      }
      return attributeCopy(msgData, sessionInfo->errorInfo.errorString,
                           sessionInfo->errorInfo.errorStringLength);
    case QUIL_ATTR_OPT_NET_PROXYSERVER:
    case QUIL_ATTR_OPT_STRING_135:
    case QUIL_ATTR_OPT_NET_HTTPPROXY:
      msgData->length = 0;
      return absent(sessionInfo, attribute, QUIL_ERROR_NOTFOUND);
    case QUIL_ATTR_SESS_USERNAME:
      // A resumed session gives a fixed text in place of a list entry. The length leaves out the
      // terminating null: sizeof is 32, so 31 characters are copied.
      if (resumed) {
        return attributeCopy(msgData, kResumedUserName,
                             static_cast<int32_t>(sizeof(kResumedUserName) - 1));
      }
      return getListString(sessionInfo, msgData, attribute);
    case QUIL_ATTR_SESS_PASSWORD:
      // Unlike the user name, the password has no substitute text on a resumed session, and the
      // list isn't searched at all.
      if (resumed) return absent(sessionInfo, attribute, QUIL_ERROR_NOTINITED);
      return getListString(sessionInfo, msgData, attribute);
    case QUIL_ATTR_SESS_SERVER_NAME:
    case QUIL_ATTR_SESS_SERVER_FINGERPRINT:
    case QUIL_ATTR_SESS_CLIENT_NAME:
      return getListString(sessionInfo, msgData, attribute);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
