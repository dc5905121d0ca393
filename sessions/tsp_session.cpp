// The TSP session: its protocol description and record, the imprint to be timestamped, the
// check on a time-stamping authority's key, and the token the client received.
#include <cstring>

#include "core/services/services.h"
#include "sessions/tsp.h"

namespace qv {
namespace {

// Plugs time stamping into the generic session code: setAccessMethodTSP installs the protocol
// description, clears the TspInfo record and registers the handlers that are called through the
// session's function pointers. An imprint enters through setAttributeTSP, copied out of a hash
// context, and stays until deleteTspImprint clears it. A received token stays encoded in the
// receive buffer between receiveBufPos and receiveBufEnd, and getAttributeTSP hands it out as raw
// bytes or wrapped in an envelope. The handlers check the record with sanityCheckSessionTSP before
// they use it.
constexpr ProtocolInfo kProtocolInfoTSP = {
    TRUE_WORD, SESSION_FLAG_HTTPTRANSPORT,
    80,        REQATTR_NONE,
    REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN | REQATTR_PRIVKEY_CERT,
    1,         1,
    1,         0,
    0,         0,
    0,         0};

// 2024-09-16 00:00:00 UTC: a device clock at or before this can't date a timestamp.
constexpr int64_t MIN_RELIABLE_TIME = 1726444800;
constexpr int32_t MIN_TOKEN_BUFFER = 8064;
constexpr int32_t TOKEN_BUFFER_SLACK = 128;

[[nodiscard]] bool isHashAlgo(int32_t algo) noexcept { return algo >= 200 && algo <= 299; }

// The data is a handle to a hash context, not the hash bytes. Algorithm and value are read into
// locals first and the record changes only once both are accepted, so a failed call leaves no
// half-set imprint.
int32_t setAttributeTSP(SessionInfo* sessionInfo, const void* data, int32_t type) noexcept {
  if (!sanityCheckSessionTSP(sessionInfo) || data == nullptr ||
      type != QUIL_ATTR_SESS_TSP_MSGIMPRINT) {
    return QUIL_ERROR_INTERNAL;
  }
  TspInfo* info = tspInfo(sessionInfo);
  // A nonzero size marks the imprint as set. It is not replaced in place: deleteTspImprint has to
  // clear it first.
  if (info->imprintSize != 0) return QUIL_ERROR_INITED;
  const int32_t hash = *static_cast<const int32_t*>(data);
  int32_t algo = 0;
  uint8_t value[TSP_MAX_IMPRINT];
  MessageData msgData;
  setMessageData(&msgData, value, TSP_MAX_IMPRINT);
  if (statusError(krnlSendMessage(hash, internalMessage(MSG_GET_ATTRIBUTE), &algo,
                                  QUIL_ATTR_CTX_ALGO)) ||
      !isHashAlgo(algo) ||
      statusError(krnlSendMessage(hash, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                  QUIL_ATTR_CTX_HASHVALUE)) ||
      msgData.length < 1 || msgData.length > TSP_MAX_IMPRINT) {
    return QUIL_ARGERROR_NUM1;
  }
  info->imprintAlgo = algo;
  std::memcpy(info->imprint, value, static_cast<size_t>(msgData.length));
  info->imprintSize = msgData.length;
  return QUIL_OK;
}

// A time-stamping authority's key: it signs, its certificate is for time stamping only, and
// its device keeps a clock that can be believed.
int32_t checkAttributeTSP(SessionInfo* sessionInfo, const void* data, int32_t type) noexcept {
  if (!sanityCheckSessionTSP(sessionInfo) || data == nullptr || type < 1 || type > 7005) {
    return QUIL_ERROR_INTERNAL;
  }
  // Other attributes have no TSP-specific condition and pass.
  if (type != QUIL_ATTR_SESS_PRIVATEKEY) return QUIL_OK;
  const int32_t key = *static_cast<const int32_t*>(data);
  if (statusError(krnlSendMessage(key, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_PKC_SIGN))) {
    return setSessionErrorLocus(sessionInfo, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ATTR_VALUE,
                                QUIL_ARGERROR_NUM1);
  }
  int32_t value = 0;
  // The status of the read decides, not the value: a certificate without this usage makes the read
  // fail.
  if (statusError(krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE), &value,
                                  QUIL_ATTR_EXT_EXTKEYUSAGE_TIMESTAMPING))) {
    return setSessionErrorLocus(sessionInfo, QUIL_ATTR_EXT_EXTKEYUSAGE_TIMESTAMPING,
                                QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ARGERROR_NUM1);
  }
  // The time comes from the device that holds the key, not from the host. The comparison also
  // refuses a zero or negative result.
  if (getReliableTime(key) <= MIN_RELIABLE_TIME) {
    return setSessionErrorLocus(sessionInfo, QUIL_ATTR_CERT_VALIDFROM, QUIL_ERRTYPE_ATTR_VALUE,
                                QUIL_ARGERROR_NUM1);
  }
  return QUIL_OK;
}

// A de-enveloping envelope over the token, through which its content and signature are read.
[[nodiscard]] int32_t makeResponseEnvelope(SessionInfo* sessionInfo, int32_t* envelope) noexcept {
  *envelope = -1;
  // getAttributeTSP has already checked that this length is positive and ends inside the buffer.
  const int32_t tokenLength = sessionInfo->receiveBufEnd - sessionInfo->receiveBufPos;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_FORMAT_AUTO);
  createInfo.ownerHandle = sessionInfo->ownerHandle;
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_ENVELOPE);
  if (statusError(status)) return status;
  const int32_t handle = createInfo.objectHandle;
  // The buffer has to take the whole token in one push. A 3000-byte token gets 8064 + 128 = 8192
  // bytes, a 10000-byte one gets 10128.
  int32_t bufferSize =
      (tokenLength > MIN_TOKEN_BUFFER ? tokenLength : MIN_TOKEN_BUFFER) + TOKEN_BUFFER_SLACK;
  status = krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &bufferSize,
                           QUIL_ATTR_GEN_BUFFERSIZE);
  if (statusOK(status)) {
    status = pushAndFlush(handle, sessionInfo->receiveBuffer + sessionInfo->receiveBufPos,
                          tokenLength);
  }
  // The handle has not been handed out yet, so the envelope is released here or it would leak.
  if (statusError(status)) {
    (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  *envelope = handle;
  return QUIL_OK;
}

int32_t getAttributeTSP(SessionInfo* sessionInfo, void* data, int32_t type) noexcept {
  if (!sanityCheckSessionTSP(sessionInfo) || data == nullptr ||
      (type != QUIL_ATTR_SESS_RESPONSE && type != QUIL_IATTR_ENCODED_TIMESTAMP)) {
    return QUIL_ERROR_INTERNAL;
  }
  // A token is present only when receiveBufPos is above zero; position 0 means that nothing has
  // been received.
  if (sessionInfo->receiveBufPos <= 0 || sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_NOTFOUND;
  }
  const int32_t tokenLength = sessionInfo->receiveBufEnd - sessionInfo->receiveBufPos;
  if (tokenLength <= 0 || sessionInfo->receiveBufEnd > sessionInfo->receiveBufSize) {
    return QUIL_ERROR_INTERNAL;
  }
  if (type == QUIL_IATTR_ENCODED_TIMESTAMP) {
    return attributeCopy(static_cast<MessageData*>(data),
                         sessionInfo->receiveBuffer + sessionInfo->receiveBufPos, tokenLength);
  }
  // A repeated query builds a new envelope, so the previous one is released first and the session
  // holds at most one.
  if (sessionInfo->responseObject != -1) {
    (void)krnlSendNotifier(sessionInfo->responseObject, internalMessage(MSG_DEC_REFCOUNT));
    sessionInfo->responseObject = -1;
  }
  int32_t envelope = -1;
  int32_t status = makeResponseEnvelope(sessionInfo, &envelope);
  if (statusError(status)) return status;
  // Stored before the extra reference is taken: if that step fails, the session still owns the
  // envelope and the next query releases it.
  sessionInfo->responseObject = envelope;
  // One reference belongs to the session and this one to the caller, so either can let go without
  // destroying the other's envelope.
  status = krnlSendNotifier(envelope, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  *static_cast<int32_t*>(data) = envelope;
  return QUIL_OK;
}

}  // namespace

// Pushes the data, then makes an empty push that tells the envelope the data is complete. Without
// the second push the content could not be read back.
int32_t pushAndFlush(int32_t envelope, const uint8_t* data, int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(data), length);
  int32_t status = krnlSendMessage(envelope, internalMessage(MSG_ENV_PUSH_DATA), &msgData, 0);
  // A push may succeed and yet take only part of the data; the length that comes back shows it,
  // and a truncated token is an error.
  if (statusOK(status) && msgData.length != length) status = QUIL_ERROR_UNDERFLOW;
  if (statusError(status)) return status;
  setMessageData(&msgData, nullptr, 0);
  return krnlSendMessage(envelope, internalMessage(MSG_ENV_PUSH_DATA), &msgData, 0);
}

// Besides the generic checks, the record must have exactly the size of TspInfo and values in
// range. Algorithm 0 with size 0 is the valid "no imprint" state.
bool sanityCheckSessionTSP(const SessionInfo* sessionInfo) noexcept {
  if (sessionInfo == nullptr || !sanityCheckSession(sessionInfo) ||
      sessionInfo->protocolData == nullptr ||
      sessionInfo->protocolDataSize != static_cast<int32_t>(sizeof(TspInfo))) {
    return false;
  }
  const auto* info = static_cast<const TspInfo*>(sessionInfo->protocolData);
  return (info->imprintAlgo == 0 || isHashAlgo(info->imprintAlgo)) && info->imprintSize >= 0 &&
         info->imprintSize <= TSP_MAX_IMPRINT;
}

int32_t deleteTspImprint(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSessionTSP(sessionInfo)) return QUIL_ERROR_INTERNAL;
  TspInfo* info = tspInfo(sessionInfo);
  if (info->imprintSize == 0) return QUIL_ERROR_NOTFOUND;
  // Clearing the whole record returns it to the state setAccessMethodTSP leaves, so a new imprint
  // can be set.
  std::memset(info, 0, sizeof(*info));
  return QUIL_OK;
}

// The caller must have attached protocolData of TspInfo's size beforehand; it is not allocated
// here.
int32_t setAccessMethodTSP(SessionInfo* sessionInfo) noexcept {
  sessionInfo->protocolInfo.set(&kProtocolInfoTSP);
  if (sessionInfo->protocolData == nullptr ||
      sessionInfo->protocolDataSize != static_cast<int32_t>(sizeof(TspInfo))) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(sessionInfo->protocolData, 0, sizeof(TspInfo));
  sessionInfo->getAttributeFunction = makeCheckedWord(&getAttributeTSP);
  sessionInfo->setAttributeFunction = makeCheckedWord(&setAttributeTSP);
  sessionInfo->checkAttributeFunction = makeCheckedWord(&checkAttributeTSP);
  // The role is fixed at this point: the session must already be marked as server or client.
  sessionInfo->transactFunction = makeCheckedWord(
      isServerSession(sessionInfo) ? &serverTransactTSP : &clientTransactTSP);
  return QUIL_OK;
}

}  // namespace qv
