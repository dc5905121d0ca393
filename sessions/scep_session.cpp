// The enrolment session's constant description, its session-level record and the attributes it
// checks, takes and hands out.
#include <cstring>

#include "certificates/certificates.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "sessions/scep.h"

namespace qv {
namespace {

// Sets up an enrolment session and handles its protocol-specific attributes. setAccessMethodSCEP
// resets the protocol state, lets the client or server setup run, and installs the get, set and
// check handlers, which reach the shared ScepInfo record through scepInfo. The request type in
// that record ties the handlers together: it decides whether the private key needs a certificate
// and whether the request object must be a finished certificate. Since attributes can arrive in
// different orders, the key is tested both when it's checked and when the type is set.
inline constexpr ProtocolInfo kProtocolInfoSCEP = {
    TRUE_WORD, SESSION_FLAG_HTTPTRANSPORT, 80,
    REQATTR_USERNAME | REQATTR_PASSWORD | REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN |
        REQATTR_PASSWORD_OR_KEY | REQATTR_REQUEST,
    REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN | REQATTR_PRIVKEY_CERT | REQATTR_PRIVKEY_CA |
        REQATTR_KEYSET_CASTORE,
    1, 1, 1, 0, 0, 0, 0, 0};

inline constexpr char kAllowedChars[] = "'\"()+,-./:=? ";
inline constexpr char kAutodetect[] = "[Autodetect]";
// The length of kAutodetect without its terminator: two brackets and ten letters.
inline constexpr int32_t AUTODETECT_LENGTH = 12;
// Sixteen nonce bytes encode to at least 22 base64 characters, of which the first 16 are kept. At
// 6 bits each they carry 96 random bits.
inline constexpr int32_t AUTODETECT_NAME_LENGTH = 16;
inline constexpr int32_t MAX_CHECKED_NAME = 1000;

[[nodiscard]] int32_t argError(SessionInfo* sessionInfo, int32_t locus, int32_t type) noexcept {
  return setSessionErrorLocus(sessionInfo, locus, type, QUIL_ARGERROR_NUM1);
}

[[nodiscard]] int32_t getIntAttr(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

[[nodiscard]] bool isAllowedNameChar(char ch) noexcept {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
    return true;
  }
  // strchr also matches the terminator of the string it searches, so without the first test a zero
  // byte inside a name would count as allowed.
  return ch != '\0' && strchr(kAllowedChars, ch) != nullptr;
}

// "[Autodetect]" stands for a random name, stored in place of the caller's text.
[[nodiscard]] int32_t setAutodetectName(SessionInfo* sessionInfo) noexcept {
  uint8_t nonce[16];
  char text[32];
  int32_t textLength = 0;
  MessageData msgData;
  setMessageData(&msgData, nonce, 16);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusOK(status)) status = base64encode(text, 32, &textLength, nonce, 16, 0);
  // The stored name has a fixed length, so a shorter encoding is an error; otherwise the add below
  // would read past the encoded text.
  if (statusOK(status) && textLength < AUTODETECT_NAME_LENGTH) status = QUIL_ERROR_INTERNAL;
  if (statusOK(status)) {
    status = addSessionInfoS(sessionInfo, QUIL_ATTR_SESS_USERNAME, text, AUTODETECT_NAME_LENGTH);
  }
  if (statusError(status)) return status;
  // The special status lets the caller tell a name that has already been stored from QUIL_OK,
  // where the caller's own text is still to be used.
  return QUIL_STATUS_SPECIAL;
}

[[nodiscard]] int32_t checkUserName(SessionInfo* sessionInfo, const MessageData* msgData) noexcept {
  const auto* name = static_cast<const char*>(msgData->data);
  if (name == nullptr || msgData->length < 1 || msgData->length > MAX_INTLENGTH_SHORT) {
    return QUIL_ARGERROR_STR1;
  }
  // This comparison has to come before the character check, because the square brackets aren't in
  // kAllowedChars and the marker would be refused. The length is compared first, so memcmp reads
  // exactly 12 bytes that are known to be there.
  if (msgData->length == AUTODETECT_LENGTH && memcmp(name, kAutodetect, AUTODETECT_LENGTH) == 0) {
    return setAutodetectName(sessionInfo);
  }
  const int32_t checkLength =
      msgData->length < MAX_CHECKED_NAME ? msgData->length : MAX_CHECKED_NAME;
  for (int32_t i = 0; i < checkLength; i++) {
    if (!isAllowedNameChar(name[i])) return QUIL_ARGERROR_STR1;
  }
  return QUIL_OK;
}

[[nodiscard]] bool requestTypeNeedsCert(int32_t requestType) noexcept {
  // These types work from a certificate that already exists. The result is used for both the
  // private key and the request object, so a new request type has to be classified here.
  return requestType == SCEP_REQUEST_RENEWAL || requestType == SCEP_REQUEST_LAST;
}

[[nodiscard]] int32_t checkRequest(SessionInfo* sessionInfo, int32_t request) noexcept {
  MessageData msgData;
  // A null buffer asks whether the attribute exists without copying its value. Here a successful
  // read is the error: the request must not carry a challenge password yet.
  setMessageData(&msgData, nullptr, 0);
  if (statusOK(krnlSendMessage(request, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                               QUIL_ATTR_EXT_CHALLENGEPASSWORD))) {
    return argError(sessionInfo, QUIL_ATTR_EXT_CHALLENGEPASSWORD, QUIL_ERRTYPE_ATTR_PRESENT);
  }
  // This selects the subject name, so that the common name read below comes from it. The status
  // can be ignored because a missing common name is caught by that read.
  int32_t value = QUIL_CURSOR_FIRST;
  (void)krnlSendMessage(request, internalMessage(MSG_SET_ATTRIBUTE), &value,
                        QUIL_ATTR_CERT_SUBJECTNAME);
  setMessageData(&msgData, nullptr, 0);
  if (statusError(krnlSendMessage(request, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                  QUIL_ATTR_DN_COMMONNAME))) {
    return argError(sessionInfo, QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ATTR_ABSENT);
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t checkAttributeSCEP(SessionInfo* sessionInfo, const void* data,
                                         int32_t type) noexcept {
  const ScepInfo* info = scepInfo(sessionInfo);
  if (info == nullptr || data == nullptr || type < 1 || type > 7005) return QUIL_ERROR_INTERNAL;
  switch (type) {
    case QUIL_ATTR_SESS_USERNAME:
      return checkUserName(sessionInfo, static_cast<const MessageData*>(data));
    case QUIL_ATTR_SESS_PRIVATEKEY: {
      if (!checkAttributesConsistent(sessionInfo, type)) return QUIL_ERROR_INITED;
      // A server's key isn't tested against the request type, which describes what a client asks
      // for.
      if (isServerSession(sessionInfo)) return QUIL_OK;
      const int32_t key = *static_cast<const int32_t*>(data);
      // With no request type set yet, the key is checked as one that needs no certificate.
      // setRequestType repeats the check with the real requirement when the type arrives later.
      if (!checkPrivateKey(key, requestTypeNeedsCert(info->requestType))) {
        return argError(sessionInfo, QUIL_ATTR_SESS_PRIVATEKEY, QUIL_ERRTYPE_ATTR_VALUE);
      }
      return QUIL_OK;
    }
    case QUIL_ATTR_SESS_REQUEST:
      return checkRequest(sessionInfo, *static_cast<const int32_t*>(data));
    default:
      return QUIL_OK;
  }
}

[[nodiscard]] int32_t setRequest(SessionInfo* sessionInfo, const ScepInfo* info,
                                 int32_t request) noexcept {
  if (!checkAttributesConsistent(sessionInfo, QUIL_ATTR_SESS_REQUEST)) return QUIL_ERROR_INITED;
  // Without a request type there's nothing to compare the object with. Otherwise its immutable
  // state must match the type: a renewal needs immutable to be nonzero, while an initial request
  // with immutable at 1 gives true != false and is refused.
  if (info->requestType != SCEP_REQUEST_NONE) {
    int32_t immutable = 0;
    if (statusError(getIntAttr(request, QUIL_ATTR_CERT_IMMUTABLE, &immutable)) ||
        (immutable != 0) != requestTypeNeedsCert(info->requestType)) {
      return QUIL_ARGERROR_NUM1;
    }
  }
  // The session takes its own reference before it stores the handle, so the caller may release
  // theirs. If that fails, requestObject is unchanged.
  const int32_t status = krnlSendNotifier(request, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  sessionInfo->requestObject = request;
  return QUIL_OK;
}

[[nodiscard]] int32_t setCACertificate(SessionInfo* sessionInfo, int32_t certificate) noexcept {
  if (!checkAttributesConsistent(sessionInfo, QUIL_ATTR_SESS_CACERTIFICATE)) {
    return QUIL_ERROR_INITED;
  }
  int32_t immutable = 0;
  // An immutable object is one that has been signed, so a certificate still being built is refused
  // before its CA usage is looked at.
  if (statusError(getIntAttr(certificate, QUIL_ATTR_CERT_IMMUTABLE, &immutable)) || immutable == 0) {
    return QUIL_ARGERROR_NUM1;
  }
  if (!checkSCEPCACert(certificate, 0)) {
    return argError(sessionInfo, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ATTR_VALUE);
  }
  const int32_t status = krnlSendNotifier(certificate, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  // The CA certificate is kept in readMacContext, where getAttributeSCEP looks for it. It has to
  // be stored before processKeyFingerprint, which is given nothing but the session.
  sessionInfo->readMacContext = certificate;
  return processKeyFingerprint(sessionInfo);
}

[[nodiscard]] int32_t setRequestType(SessionInfo* sessionInfo, ScepInfo* info,
                                     int32_t requestType) noexcept {
  if (requestType < SCEP_REQUEST_INITIAL || requestType > SCEP_REQUEST_LAST) {
    return QUIL_ARGERROR_NUM1;
  }
  const bool needCert = requestTypeNeedsCert(requestType);
  // A type that works from an existing certificate can't be combined with a password, so one
  // already in the session blocks the change.
  if (needCert && findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD) != nullptr) {
    return argError(sessionInfo, QUIL_ATTR_SESS_PASSWORD, QUIL_ERRTYPE_ATTR_PRESENT);
  }
  // A key added before the type was known may have passed the weaker check, so it's tested again
  // here. The handle is -1 when there is no key yet.
  if (sessionInfo->privateKey != -1 && !checkPrivateKey(sessionInfo->privateKey, needCert)) {
    return argError(sessionInfo, QUIL_ATTR_SESS_PRIVATEKEY, QUIL_ERRTYPE_ATTR_VALUE);
  }
  // The type is stored after all the tests, so a refused change leaves the previous one in force.
  info->requestType = requestType;
  return QUIL_OK;
}

[[nodiscard]] int32_t getAttributeSCEP(SessionInfo* sessionInfo, void* data, int32_t type) noexcept {
  const ScepInfo* info = scepInfo(sessionInfo);
  if (info == nullptr || data == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t* value = static_cast<int32_t*>(data);
  switch (type) {
    case QUIL_ATTR_SESS_REQUESTTYPE:
      if (info->requestType == SCEP_REQUEST_NONE) {
        return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_REQUESTTYPE,
                                    QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTFOUND);
      }
      *value = info->requestType;
      return QUIL_OK;
    case QUIL_ATTR_SESS_RESPONSE:
      return defaultGetAttributeFunction(sessionInfo, data, type);
    case QUIL_ATTR_SESS_CACERTIFICATE: {
      if (sessionInfo->readMacContext == -1) return QUIL_ERROR_NOTFOUND;
      // Only one fetched from the server is news to the caller.
      if ((scepProtocolFlags(sessionInfo) & SCEP_PFLAG_FETCHEDCACERT) == 0) {
        return QUIL_ERROR_PERMISSION;
      }
      // The caller receives a reference of its own and has to release it; the session keeps its
      // own. The output is written only once the count has been raised.
      const int32_t status =
          krnlSendNotifier(sessionInfo->readMacContext, internalMessage(MSG_INC_REFCOUNT));
      if (statusError(status)) return status;
      *value = sessionInfo->readMacContext;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

[[nodiscard]] int32_t setAttributeSCEP(SessionInfo* sessionInfo, const void* data,
                                       int32_t type) noexcept {
  ScepInfo* info = scepInfo(sessionInfo);
  if (info == nullptr || data == nullptr) return QUIL_ERROR_INTERNAL;
  // The data is read as an integer before the type is known, which suits the three attributes
  // handled below: two object handles and a request type.
  const int32_t value = *static_cast<const int32_t*>(data);
  switch (type) {
    case QUIL_ATTR_SESS_REQUEST:
      return setRequest(sessionInfo, info, value);
    case QUIL_ATTR_SESS_CACERTIFICATE:
      return setCACertificate(sessionInfo, value);
    case QUIL_ATTR_SESS_REQUESTTYPE:
      return setRequestType(sessionInfo, info, value);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

ScepInfo* scepInfo(SessionInfo* sessionInfo) noexcept {
  // The size must match as well as the pointer, so a record belonging to another protocol isn't
  // read as a ScepInfo. Callers have to expect null.
  if (sessionInfo == nullptr || sessionInfo->protocolData == nullptr ||
      sessionInfo->protocolDataSize != static_cast<int32_t>(sizeof(ScepInfo))) {
    return nullptr;
  }
  return static_cast<ScepInfo*>(sessionInfo->protocolData);
}

bool sanityCheckSessionSCEP(const SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSession(sessionInfo)) return false;
  // The checked word must be intact before its value is compared, and the value must lie between 0
  // and SCEP_PFLAG_MAX.
  if (!sessionInfo->protocolFlags.isValid() || sessionInfo->protocolFlags.value < 0 ||
      sessionInfo->protocolFlags.value > SCEP_PFLAG_MAX) {
    return false;
  }
  // The cast is needed because scepInfo takes a non-const session; nothing is written through it
  // here.
  const ScepInfo* info = scepInfo(const_cast<SessionInfo*>(sessionInfo));
  return info != nullptr && info->requestType >= 0 && info->requestType < 6;
}

int32_t scepProtocolFlags(const SessionInfo* sessionInfo) noexcept {
  // A damaged flag word reads as no flags. Setting or clearing a flag then starts from 0 and
  // writes a valid word again.
  return sessionInfo->protocolFlags.isValid() ? sessionInfo->protocolFlags.value : 0;
}
void setScepProtocolFlag(SessionInfo* sessionInfo, int32_t flag) noexcept {
  // The mask drops bits outside SCEP_PFLAG_MAX, which keeps the value within the range that
  // sanityCheckSessionSCEP accepts.
  sessionInfo->protocolFlags.set((scepProtocolFlags(sessionInfo) | flag) & SCEP_PFLAG_MAX);
}
void clearScepProtocolFlag(SessionInfo* sessionInfo, int32_t flag) noexcept {
  sessionInfo->protocolFlags.set(scepProtocolFlags(sessionInfo) & ~flag & SCEP_PFLAG_MAX);
}

int32_t setAccessMethodSCEP(SessionInfo* sessionInfo) noexcept {
  // The protocol record must already be attached to the session, since it's looked up here and not
  // allocated.
  ScepInfo* info = scepInfo(sessionInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  sessionInfo->protocolInfo.set(&kProtocolInfoSCEP);
  // Flags and request type are cleared before the role-specific setup, so whatever that setup puts
  // in them isn't overwritten.
  sessionInfo->protocolFlags.set(SCEP_PFLAG_NONE);
  info->requestType = SCEP_REQUEST_NONE;
  if (isServerSession(sessionInfo)) {
    initSCEPserverProcessing(sessionInfo);
  } else {
    initSCEPclientProcessing(sessionInfo);
  }
  // The handlers are stored as checked words, like the flags, so a reader can test a pointer's
  // validity before calling through it.
  sessionInfo->getAttributeFunction = makeCheckedWord(&getAttributeSCEP);
  sessionInfo->setAttributeFunction = makeCheckedWord(&setAttributeSCEP);
  sessionInfo->checkAttributeFunction = makeCheckedWord(&checkAttributeSCEP);
  return QUIL_OK;
}

}  // namespace qv
