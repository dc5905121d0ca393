// Setting and deleting the generic and session attributes a session answers itself; the key, user
// and socket rules and the URL are in their own files.
#include "core/services/services.h"
#include "sessions/session.h"
#include "sessions/tsp.h"

namespace qv {
namespace {

// Routes each set or delete of a session attribute to a field of the session record, its attribute
// list, or a helper for that attribute. Setting QUIL_ATTR_SESS_ACTIVE is the step the others
// prepare for: it checks that the needed items are present, then activates the session. Refusals
// that concern a particular attribute mostly go through present or absent, so the caller can find
// which one was in the way. Objects attached here are counted: a reference is taken when one is
// stored and given back when it's replaced or deleted.
[[nodiscard]] int32_t present(SessionInfo* sessionInfo, int32_t attribute,
                              int32_t status) noexcept {
  return setSessionErrorLocus(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_PRESENT, status);
}
[[nodiscard]] int32_t absent(SessionInfo* sessionInfo, int32_t attribute, int32_t status) noexcept {
  return setSessionErrorLocus(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_ABSENT, status);
}

// A refused value is the caller's third argument, as the kernel's own range checks report it.
// Both buffers take this size at activation. A stream protocol's packets must fit it, and once
// the buffers exist their recorded size is what destroy wipes, so it no longer changes.
[[nodiscard]] int32_t setBufferSize(SessionInfo* sessionInfo, int32_t size) noexcept {
  if (sessionInfo->receiveBuffer != nullptr || sessionInfo->sendBuffer != nullptr) {
    return QUIL_ERROR_PERMISSION;
  }
  const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
  // Request/response protocols skip the packet-size minimum, as does a session with no protocol
  // record; the general limits hold for all.
  if (size < SESSION_MIN_BUFSIZE || size > SESSION_MAX_BUFSIZE ||
      (protocolInfo != nullptr && !protocolInfo->isReqResp && size < protocolInfo->bufSize)) {
    return setSessionErrorLocus(sessionInfo, QUIL_ATTR_GEN_BUFFERSIZE, QUIL_ERRTYPE_ATTR_VALUE,
                                QUIL_ARGERROR_NUM1);
  }
  sessionInfo->receiveBufSize = size;
  // QUIL_UNUSED marks a session without a send buffer size of its own, and the marker must survive
  // a size change.
  if (sessionInfo->sendBufSize != QUIL_UNUSED) sessionInfo->sendBufSize = size;
  return QUIL_OK;
}

// Setting FALSE_WORD succeeds and does nothing; it doesn't close a session.
[[nodiscard]] int32_t setActive(SessionInfo* sessionInfo, int32_t value) noexcept {
  if (value == FALSE_WORD) return QUIL_OK;
  // A partly open session is waiting for the caller's verdict on the peer's authentication. Until
  // authResponse becomes 1 or 2, activation stops here and names that attribute as the missing
  // one.
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_PARTIALOPEN) && sessionInfo->authResponse == 0) {
    return absent(sessionInfo, QUIL_ATTR_SESS_AUTHRESPONSE, QUIL_ERROR_NOTINITED);
  }
  // The result is the id of a missing attribute, or 0 if none is, so it can serve directly as the
  // error locus.
  const int32_t missing =
      checkMissingInfo(sessionInfo->attributeList.get(), isServerSession(sessionInfo));
  if (missing != 0) return absent(sessionInfo, missing, QUIL_ERROR_NOTINITED);
  const int32_t status = activateSession(sessionInfo);
  // The value was the caller's; whatever went wrong inside isn't its argument.
  return isArgError(status) ? QUIL_ERROR_FAILED : status;
}

// The keyset's subtype must match exactly: a session whose server flags ask for a CA store accepts
// only the store subtype, and any other session accepts only the plain database one. A store is
// therefore refused where a plain database is wanted. A handle whose subtype can't be read is
// refused the same way.
[[nodiscard]] int32_t setKeyset(SessionInfo* sessionInfo, int32_t keyset) noexcept {
  int32_t subType = 0;
  if (statusError(krnlSendMessage(keyset, internalMessage(MSG_GET_ATTRIBUTE), &subType,
                                  QUIL_IATTR_SUBTYPE))) {
    return QUIL_ARGERROR_NUM1;
  }
  const int32_t wanted = (sessionInfo->serverReqAttrFlags & REQATTR_KEYSET_CASTORE) != 0
                             ? SUBTYPE_KEYSET_DBMS_STORE
                             : SUBTYPE_KEYSET_DBMS;
  if (subType != wanted) return QUIL_ARGERROR_NUM1;
  // Taking the new reference first keeps a keyset alive when it replaces itself, and leaves the
  // old one attached if the increment fails.
  const int32_t status = krnlSendNotifier(keyset, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  // A second keyset replaces the first, whose reference goes.
  if (sessionInfo->certKeyset != -1) {
    (void)krnlSendNotifier(sessionInfo->certKeyset, internalMessage(MSG_DEC_REFCOUNT));
  }
  sessionInfo->certKeyset = keyset;
  return QUIL_OK;
}

// Stores 1 for any nonzero value and 2 for zero, since 0 is kept for no answer yet. The field is
// set before the protocol is told, so its function already sees the new answer in the session. If
// previous was 0 and an accepting answer is refused, the field goes 0, 1, 0.
[[nodiscard]] int32_t setAuthResponse(SessionInfo* sessionInfo, int32_t value) noexcept {
  const int32_t previous = sessionInfo->authResponse;
  sessionInfo->authResponse = value != 0 ? 1 : 2;
  const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
  // Without SESSION_FLAG_NOTIFYAUTH the stored answer is all that's needed, and a later activation
  // picks it up.
  if (protocolInfo == nullptr || (protocolInfo->flags & SESSION_FLAG_NOTIFYAUTH) == 0) {
    return QUIL_OK;
  }
  const auto setFunction =
      sessionSlot<SessionSetAttributeFunction>(sessionInfo->setAttributeFunction);
  const int32_t newValue = sessionInfo->authResponse;
  // A protocol that asks to be notified must supply a set function. A missing one counts as a
  // failure, so the earlier answer is restored in that case as well.
  const int32_t status = setFunction == nullptr
                             ? QUIL_ERROR_INTERNAL
                             : setFunction(sessionInfo, &newValue, QUIL_ATTR_SESS_AUTHRESPONSE);
  // A refused answer leaves the earlier one in place.
  if (statusError(status)) sessionInfo->authResponse = previous;
  return status;
}

[[nodiscard]] int32_t setServerPort(SessionInfo* sessionInfo, int32_t port) noexcept {
  // A socket supplied by the caller and a port to connect to exclude each other. The locus names
  // the socket, the attribute in the way, rather than the port being set.
  if (sessionInfo->networkSocket != -1) {
    return present(sessionInfo, QUIL_ATTR_SESS_NETWORKSOCKET, QUIL_ERROR_INITED);
  }
  const int32_t status = addSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_PORT, port);
  // Only a duplicate port gets a locus; other failures of the add are returned as they are.
  if (status == QUIL_ERROR_INITED) return present(sessionInfo, QUIL_ATTR_SESS_SERVER_PORT, status);
  return status;
}

// Removes a single item per call, the one findSessionInfo returns for the attribute. The
// const_cast is needed because the lookup gives a const pointer while deletion changes the list.
[[nodiscard]] int32_t deleteFirstItem(SessionInfo* sessionInfo, int32_t attribute) noexcept {
  auto* item = const_cast<SessionAttributeItem*>(findSessionInfo(sessionInfo, attribute));
  if (item == nullptr) return absent(sessionInfo, attribute, QUIL_ERROR_NOTFOUND);
  return deleteSessionInfo(sessionInfo, item);
}

// -1 is the unset mark, and the getter reports it as not initialised. A second delete in a row
// therefore gives not found, while a timeout of 0 is a set value and can be deleted.
[[nodiscard]] int32_t deleteTimeout(SessionInfo* sessionInfo, int32_t* timeout,
                                    int32_t attribute) noexcept {
  if (*timeout == -1) return absent(sessionInfo, attribute, QUIL_ERROR_NOTFOUND);
  *timeout = -1;
  return QUIL_OK;
}

}  // namespace

int32_t setSessionAttribute(SessionInfo* sessionInfo, int32_t value, int32_t attribute) noexcept {
  if (!sanityCheckSession(sessionInfo)) return QUIL_ERROR_INTERNAL;
  switch (attribute) {
    case QUIL_ATTR_GEN_CURRENT_GROUP:
    case QUIL_ATTR_GEN_CURRENT: {
      // Here value is a cursor move code, not an attribute id. A move that can't be made is
      // reported with the cursor attribute as locus.
      const int32_t status = setSessionAttributeCursor(sessionInfo, attribute, value);
      return statusError(status) ? absent(sessionInfo, attribute, status) : QUIL_OK;
    }
    case QUIL_ATTR_GEN_BUFFERSIZE:
      return setBufferSize(sessionInfo, value);
    case QUIL_ATTR_OPT_NET_CONNECTTIMEOUT:
    case QUIL_ATTR_OPT_NET_READTIMEOUT:
    case QUIL_ATTR_OPT_NET_WRITETIMEOUT: {
      // 0 is accepted for reads and writes, but a connect timeout has its own minimum. No locus is
      // set for a refused timeout.
      if (value < 0 || value > NET_TIMEOUT_MAX ||
          (attribute == QUIL_ATTR_OPT_NET_CONNECTTIMEOUT && value < NET_TIMEOUT_MIN_CONNECT)) {
        return QUIL_ARGERROR_NUM1;
      }
      int32_t* timeout = attribute == QUIL_ATTR_OPT_NET_CONNECTTIMEOUT
                             ? &sessionInfo->connectTimeout
                         : attribute == QUIL_ATTR_OPT_NET_READTIMEOUT ? &sessionInfo->readTimeout
                                                                      : &sessionInfo->writeTimeout;
      *timeout = value;
      return QUIL_OK;
    }
    case QUIL_ATTR_SESS_ACTIVE:
      return setActive(sessionInfo, value);
    case QUIL_ATTR_SESS_PRIVATEKEY:
      return setSessionPrivateKey(sessionInfo, value);
    case QUIL_ATTR_SESS_KEYSET:
      return setKeyset(sessionInfo, value);
    case QUIL_ATTR_SESS_AUTHRESPONSE:
      return setAuthResponse(sessionInfo, value);
    case QUIL_ATTR_SESS_SERVER_PORT:
      return setServerPort(sessionInfo, value);
    case QUIL_ATTR_SESS_NETWORKSOCKET:
      return setSessionNetworkSocket(sessionInfo, value);
    case QUIL_ATTR_SESS_VERSION: {
      const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
      // With no protocol record there's no version range to test against, so nothing is stored.
      if (protocolInfo == nullptr) return QUIL_ERROR_INTERNAL;
      if (value < protocolInfo->minVersion || value > protocolInfo->maxVersion) {
        return setSessionErrorLocus(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_VALUE,
                                    QUIL_ARGERROR_NUM1);
      }
      sessionInfo->version = value;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// The data must have at least one byte, so an empty string can't be used to clear a value;
// deleteSessionAttribute does that.
int32_t setSessionAttributeS(SessionInfo* sessionInfo, const void* data, int32_t dataLength,
                             int32_t attribute) noexcept {
  if (!sanityCheckSession(sessionInfo) || data == nullptr || dataLength < 1 ||
      dataLength > MAX_INTLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (attribute) {
    // These proxy options can't be set on a session, which agrees with the string getter always
    // reporting them as absent.
    case QUIL_ATTR_OPT_NET_PROXYSERVER:
    case QUIL_ATTR_OPT_STRING_135:
    case QUIL_ATTR_OPT_NET_HTTPPROXY:
      return QUIL_ARGERROR_VALUE;
    case QUIL_ATTR_SESS_USERNAME:
    case QUIL_ATTR_SESS_PASSWORD:
      return setSessionUserInfo(sessionInfo, data, dataLength, attribute);
    case QUIL_ATTR_SESS_SERVER_NAME:
      return addUrl(sessionInfo, data, dataLength);
    case QUIL_ATTR_SESS_SERVER_FINGERPRINT: {
      if (dataLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
      // A fingerprint can't be overwritten: if the list already has one, the add gives
      // QUIL_ERROR_INITED and the error locus is set to it.
      const int32_t status = addSessionInfoS(sessionInfo, attribute, data, dataLength);
      return status == QUIL_ERROR_INITED ? present(sessionInfo, attribute, status) : status;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Covers fewer attributes than the setters do. The fingerprint, key and keyset, for instance, have
// no case and end in the internal error.
int32_t deleteSessionAttribute(SessionInfo* sessionInfo, int32_t attribute) noexcept {
  if (!sanityCheckSession(sessionInfo)) return QUIL_ERROR_INTERNAL;
  switch (attribute) {
    case QUIL_ATTR_OPT_NET_CONNECTTIMEOUT:
      return deleteTimeout(sessionInfo, &sessionInfo->connectTimeout, attribute);
    case QUIL_ATTR_OPT_NET_READTIMEOUT:
      return deleteTimeout(sessionInfo, &sessionInfo->readTimeout, attribute);
    case QUIL_ATTR_OPT_NET_WRITETIMEOUT:
      return deleteTimeout(sessionInfo, &sessionInfo->writeTimeout, attribute);
    case QUIL_ATTR_SESS_USERNAME:
    case QUIL_ATTR_SESS_PASSWORD:
    case QUIL_ATTR_SESS_SERVER_NAME:
    case QUIL_ATTR_SESS_SERVER_PORT:
      return deleteFirstItem(sessionInfo, attribute);
    case QUIL_ATTR_SESS_REQUEST:
      // -1 means no request is attached. Resetting the handle after its reference is dropped keeps
      // a second delete from releasing the same reference twice.
      if (sessionInfo->requestObject == -1) {
        return absent(sessionInfo, attribute, QUIL_ERROR_NOTFOUND);
      }
      (void)krnlSendNotifier(sessionInfo->requestObject, internalMessage(MSG_DEC_REFCOUNT));
      sessionInfo->requestObject = -1;
      return QUIL_OK;
    case QUIL_ATTR_SESS_TSP_MSGIMPRINT: {
      // The imprint lives in the time-stamping protocol's record.
      const int32_t status = sessionInfo->type == QUIL_SESSION_TSP ? deleteTspImprint(sessionInfo)
                                                                   : QUIL_ERROR_NOTFOUND;
      // A session of another type and a not-found result from the time-stamping code look the same
      // to the caller. Any other status is passed through without a locus.
      return status == QUIL_ERROR_NOTFOUND ? absent(sessionInfo, attribute, status) : status;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
