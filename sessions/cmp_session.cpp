// The CMP session: its constant description, the session-level record, the attributes a CMP
// session takes, and the per-transaction record with its set-up and tear-down.
#include <cstring>
#include <iterator>

#include "certificates/certificates.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "sessions/cmp.h"

namespace qv {
namespace {

// Plugs CMP into the general session layer. setAccessMethodCMP installs the constant description,
// the client or server processing and the callbacks, after which attribute calls arrive at
// setAttributeCMP and getAttributeCMP. The setters refuse values that clash with those set earlier
// and take a reference before they store a handle. CmpInfo belongs to the session, while a
// CmpProtocolInfo serves one transaction and goes through initCMPprotocolInfo, setCMPprotocolInfo
// and destroyCMPprotocolInfo in that order. In both, -1 marks a handle that is not set.
inline constexpr ProtocolInfo kProtocolInfoCMP = {
    TRUE_WORD, SESSION_FLAG_HTTPTRANSPORT, 80, REQATTR_NONE,
    REQATTR_PRIVKEY | REQATTR_PRIVKEY_CERT | REQATTR_PRIVKEY_CA | REQATTR_KEYSET |
        REQATTR_KEYSET_CASTORE,
    2, 2, 2, 0, 0, 0, 0, 0};

// cr and p10cr share the answer cp, so the table can only be read from request to response. The
// last pair is the end marker.
constexpr MapTable kReqRespMap[] = {
    {CTAG_PB_IR, CTAG_PB_IP},         {CTAG_PB_CR, CTAG_PB_CP},
    {CTAG_PB_P10CR, CTAG_PB_CP},      {CTAG_PB_POPDECC, CTAG_PB_POPDECR},
    {CTAG_PB_KUR, CTAG_PB_KUP},       {CTAG_PB_KRR, CTAG_PB_KRP},
    {CTAG_PB_RR, CTAG_PB_RP},         {CTAG_PB_CCR, CTAG_PB_CCP},
    {CTAG_PB_GENM, CTAG_PB_GENP},     {MAPTABLE_END, MAPTABLE_END}};

inline constexpr int32_t REQATTR_CLIENT_MAC = REQATTR_USERNAME | REQATTR_PASSWORD;
inline constexpr int32_t REQATTR_CLIENT_SIGN = REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN |
                                               REQATTR_PRIVKEY_CERT;
inline constexpr int32_t REQATTR_CLIENT_REVOKE = REQATTR_CLIENT_SIGN | REQATTR_PASSWORD |
                                                 REQATTR_PASSWORD_OR_KEY;

// Handles 0 and 1 are refused, so a zeroed field does not pass for an unset one.
[[nodiscard]] bool isValidHandleOrNone(int32_t handle) noexcept {
  return handle == -1 || (handle >= 2 && handle < MAX_NO_OBJECTS);
}

// locus names the attribute that is already set and stands in the way, which need not be the one
// being set.
[[nodiscard]] int32_t present(SessionInfo* sessionInfo, int32_t locus) noexcept {
  return setSessionErrorLocus(sessionInfo, locus, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_INITED);
}
[[nodiscard]] int32_t constraint(SessionInfo* sessionInfo, int32_t locus) noexcept {
  return setSessionErrorLocus(sessionInfo, locus, QUIL_ERRTYPE_CONSTRAINT, QUIL_ERROR_INVALID);
}

[[nodiscard]] int32_t getIntAttr(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

void shutdownCMP(SessionInfo* sessionInfo) noexcept {
  CmpInfo* info = cmpInfo(sessionInfo);
  if (info == nullptr) return;
  // Releasing sets both handles to -1, so a second shutdown has nothing to release. Handles kept
  // in SessionInfo itself are not touched here.
  releaseCmpHandle(&info->savedMacContext);
  releaseCmpHandle(&info->userInfo);
}

// A CRMF request only goes with ir, cr or kur, a revocation request only with rr.
[[nodiscard]] bool requestFitsType(int32_t certType, int32_t requestType) noexcept {
  if (certType == QUIL_CERTTYPE_CRMF_REQUEST) {
    return requestType >= CMP_REQUEST_IR && requestType <= CMP_REQUEST_KUR;
  }
  // setRequest lets in no third type, so what is not CRMF is a revocation request here.
  return requestType == CMP_REQUEST_RR;
}

[[nodiscard]] int32_t clientReqAttrsForType(int32_t requestType) noexcept {
  switch (requestType) {
    case CMP_REQUEST_IR:
    // A PKIBoot client, like one sending ir, may have no certificate yet and so identifies itself
    // by name and password.
    case CMP_REQUEST_PKIBOOT:
      return REQATTR_CLIENT_MAC;
    case CMP_REQUEST_CR:
    case CMP_REQUEST_KUR:
      return REQATTR_CLIENT_SIGN;
    case CMP_REQUEST_RR:
      return REQATTR_CLIENT_REVOKE;
    default:
      return REQATTR_NONE;
  }
}

[[nodiscard]] int32_t setRequestType(SessionInfo* sessionInfo, CmpInfo* info,
                                     int32_t requestType) noexcept {
  // setPrivKeyset has already put the session in CMP_PFLAG_PNPPKI mode, which excludes an explicit
  // request type.
  if (sessionInfo->privKeyStore != -1) return present(sessionInfo, QUIL_ATTR_SESS_PRIVKEYSET);
  if (info->requestType != CMP_REQUEST_NONE) return present(sessionInfo, QUIL_ATTR_SESS_REQUESTTYPE);
  if (requestType < CMP_REQUEST_IR || requestType > CMP_REQUEST_PKIBOOT) return QUIL_ARGERROR_NUM1;
  // Type and request may be set in either order, so the match is tested here and in
  // checkRequestObject. A stored CRMF request with type rr fails, and the error points at the
  // request, the attribute set first.
  if (sessionInfo->requestObject != -1) {
    int32_t certType = 0;
    const int32_t status = getIntAttr(sessionInfo->requestObject, QUIL_ATTR_CERT_CERTTYPE, &certType);
    if (statusError(status)) return status;
    if (!requestFitsType(certType, requestType)) return constraint(sessionInfo, QUIL_ATTR_SESS_REQUEST);
  }
  info->requestType = requestType;
  sessionInfo->clientReqAttrFlags = clientReqAttrsForType(requestType);
  return QUIL_OK;
}

[[nodiscard]] int32_t checkRequestObject(SessionInfo* sessionInfo, const CmpInfo* info,
                                         int32_t request, int32_t certType) noexcept {
  if (info->requestType != CMP_REQUEST_NONE) {
    if (!requestFitsType(certType, info->requestType)) {
      return constraint(sessionInfo, QUIL_ATTR_SESS_REQUESTTYPE);
    }
    if (info->requestType == CMP_REQUEST_CR || info->requestType == CMP_REQUEST_KUR) {
      MessageData msgData;
      // With no buffer given, the read only tests whether the request has a subject name. An ir
      // may do without one.
      setMessageData(&msgData, nullptr, 0);
      if (statusError(krnlSendMessage(request, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                      QUIL_IATTR_SUBJECT))) {
        (void)setSessionErrorLocus(sessionInfo, QUIL_ATTR_CERT_SUBJECTNAME,
                                   QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ARGERROR_NUM1);
        return QUIL_ARGERROR_NUM1;
      }
    }
  }
  // Revocation requests are tested by a trial export without a buffer; the immutable attribute
  // asked for below applies to CRMF requests.
  if (certType == QUIL_CERTTYPE_REVOCATION_REQUEST) {
    MessageData msgData;
    setMessageData(&msgData, nullptr, 0);
    if (statusError(krnlSendMessage(request, internalMessage(MSG_CERT_EXPORT), &msgData,
                                    QUIL_ICERTFORMAT_DATA))) {
      return QUIL_ARGERROR_NUM1;
    }
    return QUIL_OK;
  }
  int32_t immutable = 0;
  // A CRMF request must be immutable, so that its contents are settled before the session holds
  // it.
  if (statusError(getIntAttr(request, QUIL_ATTR_CERT_IMMUTABLE, &immutable)) || immutable == 0) {
    return QUIL_ARGERROR_NUM1;
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t setRequest(SessionInfo* sessionInfo, const CmpInfo* info,
                                 int32_t request) noexcept {
  if (cmpProtocolFlags(sessionInfo) & CMP_PFLAG_PNPPKI) {
    return present(sessionInfo, QUIL_ATTR_SESS_PRIVKEYSET);
  }
  if (sessionInfo->requestObject != -1) return present(sessionInfo, QUIL_ATTR_SESS_REQUEST);
  int32_t certType = 0;
  if (statusError(getIntAttr(request, QUIL_ATTR_CERT_CERTTYPE, &certType)) ||
      (certType != QUIL_CERTTYPE_CRMF_REQUEST && certType != QUIL_CERTTYPE_REVOCATION_REQUEST)) {
    return QUIL_ARGERROR_NUM1;
  }
  const int32_t status = checkRequestObject(sessionInfo, info, request, certType);
  if (statusError(status)) return status;
  // The reference comes first: were the handle stored before a failed increment, the session would
  // hold an object it has no claim on.
  const int32_t refStatus = krnlSendNotifier(request, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(refStatus)) return refStatus;
  sessionInfo->requestObject = request;
  return QUIL_OK;
}

[[nodiscard]] int32_t setCACertificate(SessionInfo* sessionInfo, int32_t certificate) noexcept {
  // The CA certificate is kept in readMacContext, the field chooseDNs reads for a client's
  // recipient name.
  if (sessionInfo->readMacContext != -1) return present(sessionInfo, QUIL_ATTR_SESS_CACERTIFICATE);
  int32_t certType = 0, immutable = 0;
  if (statusError(getIntAttr(certificate, QUIL_ATTR_CERT_CERTTYPE, &certType)) ||
      certType != QUIL_CERTTYPE_CERTIFICATE ||
      statusError(getIntAttr(certificate, QUIL_ATTR_CERT_IMMUTABLE, &immutable)) || immutable == 0) {
    return QUIL_ARGERROR_NUM1;
  }
  const int32_t status = krnlSendNotifier(certificate, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  sessionInfo->readMacContext = certificate;
  return QUIL_OK;
}

[[nodiscard]] int32_t setPrivKeyset(SessionInfo* sessionInfo, const CmpInfo* info,
                                    int32_t keyset) noexcept {
  // A keyset excludes both a request and a request type. If both are set, the error names the
  // request.
  if (info->requestType != CMP_REQUEST_NONE) {
    return present(sessionInfo, sessionInfo->requestObject != -1 ? QUIL_ATTR_SESS_REQUEST
                                                                 : QUIL_ATTR_SESS_REQUESTTYPE);
  }
  if (sessionInfo->requestObject != -1) return present(sessionInfo, QUIL_ATTR_SESS_REQUEST);
  if (sessionInfo->privKeyStore != -1) return present(sessionInfo, QUIL_ATTR_SESS_PRIVKEYSET);
  const int32_t status = krnlSendNotifier(keyset, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  // The flag makes setRequest refuse later requests, and privKeyStore does the same in
  // setRequestType, so the two are set together.
  setCmpProtocolFlag(sessionInfo, CMP_PFLAG_PNPPKI);
  sessionInfo->privKeyStore = keyset;
  return QUIL_OK;
}

}  // namespace

CmpInfo* cmpInfo(SessionInfo* sessionInfo) noexcept {
  // The size test catches protocol data that is not a CmpInfo record; callers must handle the null
  // result.
  if (sessionInfo == nullptr || sessionInfo->protocolData == nullptr ||
      sessionInfo->protocolDataSize != static_cast<int32_t>(sizeof(CmpInfo))) {
    return nullptr;
  }
  return static_cast<CmpInfo*>(sessionInfo->protocolData);
}

bool sanityCheckSessionCMP(const SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSession(sessionInfo)) return false;
  if (!sessionInfo->protocolFlags.isValid() || sessionInfo->protocolFlags.value < 0 ||
      sessionInfo->protocolFlags.value > CMP_PFLAG_MAX) {
    return false;
  }
  const CmpInfo* info = cmpInfo(const_cast<SessionInfo*>(sessionInfo));
  return info != nullptr && info->requestType >= CMP_REQUEST_NONE &&
         info->requestType <= CMP_REQUEST_PKIBOOT && isValidHandleOrNone(info->userInfo) &&
         isValidHandleOrNone(info->savedMacContext);
}

// An invalid word reads as no flags set; sanityCheckSessionCMP is the place that refuses it.
int32_t cmpProtocolFlags(const SessionInfo* sessionInfo) noexcept {
  return sessionInfo->protocolFlags.isValid() ? sessionInfo->protocolFlags.value : 0;
}

void setCmpProtocolFlag(SessionInfo* sessionInfo, int32_t flag) noexcept {
  // The mask keeps the result within the range sanityCheckSessionCMP accepts.
  sessionInfo->protocolFlags.set((cmpProtocolFlags(sessionInfo) | flag) & CMP_PFLAG_MAX);
}

void releaseCmpHandle(int32_t* handle) noexcept {
  // Resetting the handle to -1 lets the call be repeated without a second decrement. A failed
  // decrement is ignored because the handle is given up either way.
  if (*handle != -1) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
  *handle = -1;
}

int32_t reqToResp(int32_t reqType) noexcept {
  // 0 is a legal tag, as ir is [0] in CMP.
  if (reqType < 0 || reqType >= CTAG_PB_LAST) return QUIL_ERROR_INTERNAL;
  int32_t respType = 0;
  // The end marker is left out of the count: ten pairs give 9. The result shares one integer with
  // the error codes, so callers must test it with statusError.
  const int32_t status =
      mapValue(reqType, &respType, kReqRespMap, static_cast<int32_t>(std::size(kReqRespMap)) - 1);
  return statusError(status) ? status : respType;
}

void initCMPprotocolInfo(CmpProtocolInfo* protocolInfo, bool peerIsSelf, bool isServer) noexcept {
  memset(protocolInfo, 0, sizeof(*protocolInfo));
  protocolInfo->peerIsSelf = peerIsSelf;
  protocolInfo->isServer = isServer;
  // memset left these at 0, which would be taken for a handle: setCMPprotocolInfo refuses a
  // macContext other than -1, and destroyCMPprotocolInfo would release it.
  protocolInfo->authContext = protocolInfo->macContext = -1;
  protocolInfo->macInfoPos = -1;
  protocolInfo->confHashAlgo = QUIL_ALGO_SHA1;
}

int32_t drawCmpNonce(uint8_t* nonce) noexcept {
  MessageData msgData;
  setMessageData(&msgData, nonce, CMP_NONCE_SIZE);
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_RANDOM_NONCE);
}

// Flags pick the parts to fill in besides the sender nonce, which is drawn on each call. Parts
// without a flag keep their value, which lets the server side call this with an ID already in the
// record. After a failure the parts filled so far stay until the record is destroyed.
int32_t setCMPprotocolInfo(CmpProtocolInfo* protocolInfo, const void* userID, int32_t userIDlength,
                           int32_t flags, bool peerIsSelf) noexcept {
  const bool wantUserID = (flags & CMPINIT_FLAG_USERID) != 0;
  if (protocolInfo == nullptr || flags < 0 || flags > CMPINIT_FLAG_MAX) return QUIL_ERROR_INTERNAL;
  // A user ID must come with its flag and only with it: without the flag even a length alone is
  // refused.
  if (wantUserID ? (userID == nullptr || userIDlength < 1 || userIDlength > MAX_INTLENGTH_SHORT)
                 : (userID != nullptr || userIDlength != 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = drawCmpNonce(protocolInfo->senderNonce);
  if (statusError(status)) return status;
  protocolInfo->senderNonceSize = CMP_NONCE_SIZE;
  if (wantUserID) {
    // The test above allows lengths up to MAX_INTLENGTH_SHORT; this one bounds the copy.
    if (userIDlength > CMP_MAX_ID_SIZE) return QUIL_ERROR_INTERNAL;
    memcpy(protocolInfo->userID, userID, static_cast<size_t>(userIDlength));
    protocolInfo->userIDsize = userIDlength;
  }
  if (flags & CMPINIT_FLAG_TRANSID) {
    status = drawCmpNonce(protocolInfo->transID);
    if (statusError(status)) return status;
    protocolInfo->transIDsize = CMP_NONCE_SIZE;
  }
  if (flags & CMPINIT_FLAG_MACINFO) {
    status = drawCmpNonce(protocolInfo->salt);
    if (statusError(status)) return status;
    protocolInfo->saltSize = CMP_NONCE_SIZE;
    protocolInfo->iterations = peerIsSelf ? CMP_PKIUSER_ITERATIONS : CMP_DEFAULT_ITERATIONS;
  }
  if (flags & CMPINIT_FLAG_MACCTX) {
    // Overwriting a live context would lose its handle and leak the object.
    if (protocolInfo->macContext != -1) return QUIL_ERROR_INTERNAL;
    status = createCmpMacContext(&protocolInfo->macContext);
    if (statusError(status)) return status;
    protocolInfo->useMACsend = protocolInfo->useMACreceive = true;
  }
  return QUIL_OK;
}

void destroyCMPprotocolInfo(CmpProtocolInfo* protocolInfo) noexcept {
  // Must precede the wipe, which would erase the handle.
  releaseCmpHandle(&protocolInfo->macContext);
  volatile uint8_t* wipe = reinterpret_cast<uint8_t*>(protocolInfo);
  for (size_t i = 0; i < sizeof(*protocolInfo); i++) wipe[i] = 0;
  // After the wipe the handles would read 0, and a second call would try to release object 0.
  protocolInfo->authContext = protocolInfo->macContext = -1;
}

int32_t getCmpCredential(const SessionInfo* sessionInfo, int32_t attribute, uint8_t* buffer,
                         int32_t bufferMaxLength, int32_t* length, bool* wasEncoded) noexcept {
  *length = 0;
  *wasEncoded = false;
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, attribute);
  if (item == nullptr || item->value == nullptr || item->valueLength < 1) return QUIL_ERROR_NOTFOUND;
  // Values in PKI-user text form come back as the binary they encode, so the length returned can
  // differ from the stored one; others are copied as they are.
  if (item->flags.isValid() && (item->flags.value & ATTR_FLAG_ENCODEDVALUE)) {
    *wasEncoded = true;
    return decodePKIUserValue(buffer, bufferMaxLength, length,
                              static_cast<const char*>(item->value), item->valueLength);
  }
  // Too long a value is refused rather than cut short, and length stays 0.
  if (item->valueLength > bufferMaxLength) return QUIL_ERROR_OVERFLOW;
  memcpy(buffer, item->value, static_cast<size_t>(item->valueLength));
  *length = item->valueLength;
  return QUIL_OK;
}

int32_t getAttributeCMP(SessionInfo* sessionInfo, void* data, int32_t type) noexcept {
  CmpInfo* info = cmpInfo(sessionInfo);
  if (info == nullptr || data == nullptr) return QUIL_ERROR_INTERNAL;
  if (type == QUIL_ATTR_SESS_REQUESTTYPE) {
    if (info->requestType == CMP_REQUEST_NONE) {
      return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_REQUESTTYPE,
                                  QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTFOUND);
    }
    *static_cast<int32_t*>(data) = info->requestType;
    return QUIL_OK;
  }
  if (type != QUIL_ATTR_SESS_RESPONSE) return QUIL_ERROR_INTERNAL;
  return defaultGetAttributeFunction(sessionInfo, data, type);
}

int32_t setAttributeCMP(SessionInfo* sessionInfo, const void* data, int32_t type) noexcept {
  CmpInfo* info = cmpInfo(sessionInfo);
  if (info == nullptr || data == nullptr) return QUIL_ERROR_INTERNAL;
  // The four attributes handled here all arrive as an int32_t: three object handles and one
  // request type.
  const int32_t value = *static_cast<const int32_t*>(data);
  switch (type) {
    case QUIL_ATTR_SESS_PRIVKEYSET:
      return setPrivKeyset(sessionInfo, info, value);
    case QUIL_ATTR_SESS_REQUESTTYPE:
      return setRequestType(sessionInfo, info, value);
    case QUIL_ATTR_SESS_REQUEST:
      return setRequest(sessionInfo, info, value);
    case QUIL_ATTR_SESS_CACERTIFICATE:
      return setCACertificate(sessionInfo, value);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t setAccessMethodCMP(SessionInfo* sessionInfo) noexcept {
  CmpInfo* info = cmpInfo(sessionInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  sessionInfo->protocolInfo.set(&kProtocolInfoCMP);
  sessionInfo->protocolFlags.set(0);
  info->requestType = CMP_REQUEST_NONE;
  // -1 is needed before first use: isValidHandleOrNone refuses 0, so a zeroed record would fail
  // sanityCheckSessionCMP.
  info->userInfo = info->savedMacContext = -1;
  if (isServerSession(sessionInfo)) {
    initCMPserverProcessing(sessionInfo);
  } else {
    initCMPclientProcessing(sessionInfo);
  }
  sessionInfo->shutdownFunction = makeCheckedWord(&shutdownCMP);
  sessionInfo->getAttributeFunction = makeCheckedWord(&getAttributeCMP);
  sessionInfo->setAttributeFunction = makeCheckedWord(&setAttributeCMP);
  return QUIL_OK;
}

}  // namespace qv
