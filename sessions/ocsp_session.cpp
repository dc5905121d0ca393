// The OCSP session: its protocol description, its record, and the request attribute that OCSP
// and RTCS clients share.
#include <cstring>

#include "certificates/certificates.h"
#include "sessions/ocsp.h"

namespace qv {
namespace {

// The values are positional and must follow the field order of ProtocolInfo. The longer attribute
// set matches what serverTransactOCSP insists on: a private key that can sign and has a
// certificate, and a certificate store.
constexpr ProtocolInfo kProtocolInfoOCSP = {
    TRUE_WORD,
    SESSION_FLAG_HTTPTRANSPORT,
    80,
    REQATTR_REQUEST,
    REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN | REQATTR_PRIVKEY_CERT | REQATTR_KEYSET,
    1,
    1,
    2,
    0,
    0,
    0,
    0,
    0};

constexpr int32_t MAX_RESPONDER_URL = 255;

}  // namespace

// The size of the protocol data is compared before the cast, so the record is read only if it is
// as large as an OcspInfo.
bool sanityCheckSessionOCSP(const SessionInfo* sessionInfo) noexcept {
  if (sessionInfo == nullptr || !sanityCheckSession(sessionInfo) ||
      sessionInfo->protocolData == nullptr ||
      sessionInfo->protocolDataSize != static_cast<int32_t>(sizeof(OcspInfo))) {
    return false;
  }
  const auto* info = static_cast<const OcspInfo*>(sessionInfo->protocolData);
  // Either no issuer hash is set, as after setAccessMethodStatus, or it is complete; a partial one
  // is refused.
  return info->issuerKeyHashSize == 0 || info->issuerKeyHashSize == OCSP_KEYHASH_SIZE;
}

int32_t setAttributeStatusRequest(SessionInfo* sessionInfo, const void* data,
                                  int32_t type) noexcept {
  if (!sanityCheckSession(sessionInfo) || data == nullptr || type != QUIL_ATTR_SESS_REQUEST) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t request = *static_cast<const int32_t*>(data);
  // Only a complete request can be sent.
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  // A trial export without a buffer: if the request can't be encoded, the caller's argument is at
  // fault and the session is unchanged.
  if (statusError(krnlSendMessage(request, internalMessage(MSG_CERT_EXPORT), &msgData,
                                  QUIL_ICERTFORMAT_DATA))) {
    return QUIL_ARGERROR_NUM1;
  }
  // The request's responder becomes the server unless the caller has named one.
  if (findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME) == nullptr) {
    char url[MAX_RESPONDER_URL + 1];
    // The same msgData then carries the URL and its length into the session. If either message
    // fails, the session just stays without a server name.
    setMessageData(&msgData, url, MAX_RESPONDER_URL);
    if (statusOK(krnlSendMessage(request, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                 QUIL_IATTR_RESPONDERURL))) {
      (void)krnlSendMessage(sessionInfo->objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_SESS_SERVER_NAME);
    }
  }
  // The new reference is taken before the old one is dropped. When the same request is set twice
  // its count goes up and then down, and never reaches zero in between.
  const int32_t status = krnlSendNotifier(request, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  if (sessionInfo->requestObject != -1) {
    (void)krnlSendNotifier(sessionInfo->requestObject, internalMessage(MSG_DEC_REFCOUNT));
  }
  sessionInfo->requestObject = request;
  return QUIL_OK;
}

// Whether the session is a server must be settled before this call, since just one of the two
// transact functions is installed.
int32_t setAccessMethodStatus(SessionInfo* sessionInfo, const ProtocolInfo* protocolInfo,
                              SessionTransactFunction clientTransact,
                              SessionTransactFunction serverTransact) noexcept {
  sessionInfo->protocolInfo.set(protocolInfo);
  if (sessionInfo->protocolData == nullptr ||
      sessionInfo->protocolDataSize != static_cast<int32_t>(sizeof(OcspInfo))) {
    return QUIL_ERROR_INTERNAL;
  }
  // Zeroing also sets issuerKeyHashSize to 0, meaning that no issuer is known yet.
  std::memset(sessionInfo->protocolData, 0, sizeof(OcspInfo));
  sessionInfo->setAttributeFunction = makeCheckedWord(&setAttributeStatusRequest);
  sessionInfo->transactFunction =
      makeCheckedWord(isServerSession(sessionInfo) ? serverTransact : clientTransact);
  return QUIL_OK;
}

int32_t setAccessMethodOCSP(SessionInfo* sessionInfo) noexcept {
  return setAccessMethodStatus(sessionInfo, &kProtocolInfoOCSP, &clientTransactOCSP,
                               &serverTransactOCSP);
}

}  // namespace qv
