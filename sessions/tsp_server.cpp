// The time-stamping authority: one TimeStampReq per activation, answered with a token signed
// by the session's key over a TSTInfo dated by the key's device. Requests it can't parse get
// the bad-request refusal, internal failures the generic one, both after a random delay.
#include <cstring>

#include "certificates/certificates.h"
#include "core/services/services.h"
#include "encodings/asn1.h"
#include "sessions/tsp.h"

namespace qv {
namespace {

// 1.3.6.1.4.1.32473.54.11940.54, the policy our tokens are issued under.
constexpr uint8_t kTsaPolicy[] = {0x06, 0x0C, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                  0x81, 0xFD, 0x59, 0x36, 0xDD, 0x24, 0x36};
// TimeStampResp { status PKIStatusInfo } alone: rejection, and rejection with badRequest.
constexpr uint8_t kGenericRefusal[] = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x02};
// The BIT STRING 03 02 05 20 has 5 unused bits, and 0x20 sets bit 2 counted from the top, which is
// badRequest.
constexpr uint8_t kBadRequestRefusal[] = {0x30, 0x09, 0x30, 0x07, 0x02, 0x01, 0x02,
                                          0x03, 0x02, 0x05, 0x20};
// PKIStatusInfo { granted }.
constexpr uint8_t kGranted[] = {0x30, 0x03, 0x02, 0x01, 0x00};

constexpr int32_t MIN_TSP_REQUEST = 32;
constexpr int64_t MIN_RELIABLE_TIME = 1726444800;  // 2024-09-16 00:00:00 UTC
constexpr int32_t SERIAL_SIZE = 16;
constexpr int32_t TSTINFO_BUFFER = 1024;
constexpr int32_t SIGN_BUFFER_SIZE = 8192;
constexpr int32_t CONTENT_TSTINFO = 10;
// 4 bytes of SEQUENCE header and the 5 bytes of kGranted. The token is written behind this gap, so
// it never has to be moved.
constexpr int32_t RESPONSE_HEADER = 9;
// With at least 256 bytes of token the response content is 261 or more, which is too long for a
// one-byte length.
constexpr int32_t MIN_TOKEN = 256;
// At this size the content is 16388 bytes, which still fits the two length bytes of the response
// header.
constexpr int32_t MAX_TOKEN = 16383;
constexpr int32_t ESSCERTID_BUFFER = 1024;

// Both steps must have been folded into controlFlow, in this order, before anything is signed.
constexpr int32_t CFI_READ = 1;
constexpr int32_t CFI_PARSED = 2;

// Overwrites the receive buffer, so the request is gone afterwards. The result of the write is
// dropped because the callers already have an error to return.
void sendRefusal(SessionInfo* sessionInfo, const uint8_t* refusal, int32_t length) noexcept {
  if (sessionInfo->receiveBufSize <= length) return;
  std::memcpy(sessionInfo->receiveBuffer, refusal, static_cast<size_t>(length));
  sessionInfo->receiveBufEnd = length;
  (void)writePkiDatagram(sessionInfo, "application/timestamp-reply", 27);
}

// The delay comes before the answer is written, so it shows in the time the client measures. The
// status is passed through, so that a caller can refuse and return in one statement.
[[nodiscard]] int32_t refuseAfterDelay(SessionInfo* sessionInfo, int32_t status,
                                       bool badRequest) noexcept {
  delayRandom();
  if (badRequest) {
    sendRefusal(sessionInfo, kBadRequestRefusal, static_cast<int32_t>(sizeof(kBadRequestRefusal)));
  } else {
    sendRefusal(sessionInfo, kGenericRefusal, static_cast<int32_t>(sizeof(kGenericRefusal)));
  }
  return status;
}

// -1 stands for "no object", which lets callers release a handle that was never filled in.
void releaseObject(int32_t handle) noexcept {
  if (handle != -1) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

//   TSTInfo ::= SEQUENCE { version INTEGER { v1(1) }, policy TSAPolicyId,
//     messageImprint MessageImprint, serialNumber INTEGER, genTime GeneralizedTime,
//     accuracy OPTIONAL, ordering DEFAULT FALSE, nonce INTEGER OPTIONAL, ... }
[[nodiscard]] int32_t writeTstInfo(uint8_t* buffer, const TspRequest& request,
                                   const uint8_t* serial, int64_t genTime,
                                   int32_t* length) noexcept {
  // A null stream only measures. The serial is random, so its encoding varies: 16 bytes take 18
  // with tag and length, or 19 when the first byte is 0x80 or more and needs a zero in front.
  Stream stream;
  sMemNullOpen(&stream);
  int32_t status = writeInteger(&stream, serial, SERIAL_SIZE, TAG_DEFAULT);
  const int32_t serialSize = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // The 15 is the length of a time such as 20250101000000Z. With a 51-byte imprint, an 18-byte
  // serial and no nonce the sum is 3 + 14 + 51 + 18 + 17 = 103.
  const int32_t content = sizeofShortObject(1) + static_cast<int32_t>(sizeof(kTsaPolicy)) +
                          request.messageImprintLength + serialSize + sizeofShortObject(15) +
                          request.nonceLength;
  sMemOpen(&stream, buffer, TSTINFO_BUFFER);
  status = writeSequence(&stream, content);
  if (statusOK(status)) status = writeShortInteger(&stream, 1, TAG_DEFAULT);
  if (statusOK(status)) status = swrite(&stream, kTsaPolicy, static_cast<int32_t>(sizeof(kTsaPolicy)));
  if (statusOK(status)) {
    // The imprint and the nonce go in as received, tags included, which relies on readTspRequest
    // having checked them as complete objects.
    status = swrite(&stream, request.messageImprint, request.messageImprintLength);
  }
  if (statusOK(status)) status = writeInteger(&stream, serial, SERIAL_SIZE, TAG_DEFAULT);
  if (statusOK(status)) status = writeGeneralizedTime(&stream, genTime, TAG_DEFAULT);
  if (statusOK(status) && request.nonceLength > 0) {
    status = swrite(&stream, request.nonce, request.nonceLength);
  }
  *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  // The sequence header was written from the computed size, so a field that came out longer or
  // shorter would make it false. For 103 bytes of content the total must be 105.
  if (statusOK(status) && *length != sizeofObject(content)) status = QUIL_ERROR_INTERNAL;
  return status;
}

// The signing certificate's ESSCertID as an extra signed attribute.
[[nodiscard]] int32_t makeSignedAttributes(SessionInfo* sessionInfo, int32_t* attributes) noexcept {
  *attributes = -1;
  uint8_t essCertId[ESSCERTID_BUFFER];
  MessageData msgData;
  // The same msgData serves both messages: the first fills it with the ESSCertID and its length,
  // the second passes it on to the attributes object.
  setMessageData(&msgData, essCertId, ESSCERTID_BUFFER);
  int32_t status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_ESSCERTID);
  if (statusError(status)) return status;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CMS_ATTRIBUTES);
  createInfo.ownerHandle = sessionInfo->ownerHandle;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  status = krnlSendMessage(createInfo.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                           &msgData, QUIL_ATTR_CMS_SIGNINGCERTIFICATE_ESSCERTID);
  // From here on an object exists, so a failure has to release it; the earlier returns had nothing
  // to give back.
  if (statusError(status)) {
    releaseObject(createInfo.objectHandle);
    return status;
  }
  *attributes = createInfo.objectHandle;
  return QUIL_OK;
}

// The message takes the address of the value, so the by-value parameter lets callers pass
// constants.
[[nodiscard]] int32_t setNumber(int32_t handle, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

// The TSTInfo signed into a token at receiveBuffer + 9; *tokenLength its size.
[[nodiscard]] int32_t signToken(SessionInfo* sessionInfo, const uint8_t* tstInfo,
                                int32_t tstInfoLength, int32_t hashAlgo, bool certReq,
                                int32_t bufferSize, int32_t* tokenLength) noexcept {
  *tokenLength = 0;
  // The caller's handle stays -1 unless the attributes were completed, so the error return just
  // below has nothing to release.
  int32_t attributes = -1;
  int32_t status = makeSignedAttributes(sessionInfo, &attributes);
  if (statusError(status)) return status;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_FORMAT_CMS);
  createInfo.ownerHandle = sessionInfo->ownerHandle;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                           &createInfo, OBJTYPE_ENVELOPE);
  // The attributes already exist at this point and would leak without the release.
  if (statusError(status)) {
    releaseObject(attributes);
    return status;
  }
  const int32_t envelope = createInfo.objectHandle;
  status = setNumber(envelope, QUIL_ATTR_GEN_BUFFERSIZE, SIGN_BUFFER_SIZE);
  // A hashAlgo of 0 leaves the envelope with the hash it would use by itself.
  if (statusOK(status) && hashAlgo != 0) {
    status = setNumber(envelope, QUIL_ATTR_OPT_HASH_ALGO, hashAlgo);
  }
  // This must be the same length that pushAndFlush sends below.
  if (statusOK(status)) status = setNumber(envelope, QUIL_ATTR_ENV_DATASIZE, tstInfoLength);
  if (statusOK(status)) status = setNumber(envelope, QUIL_ATTR_ENV_CONTENTTYPE, CONTENT_TSTINFO);
  if (statusOK(status)) {
    status = setNumber(envelope, QUIL_ATTR_ENV_SIGNATURE, sessionInfo->privateKey);
  }
  if (statusOK(status)) status = setNumber(envelope, QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, attributes);
  // Certificates go into the token only when the client asked for them.
  if (statusOK(status) && !certReq) {
    status = setNumber(envelope, QUIL_IATTR_INCLUDESIGNCERT, FALSE_WORD);
  }
  // Released on success and failure alike, before the status is looked at, so the steps below need
  // not care about the attributes.
  releaseObject(attributes);
  if (statusOK(status)) status = pushAndFlush(envelope, tstInfo, tstInfoLength);
  MessageData msgData;
  if (statusOK(status)) {
    // The token overwrites the request in the receive buffer. By now everything needed from it is
    // in tstInfo, and the limit leaves room for the header in front.
    setMessageData(&msgData, sessionInfo->receiveBuffer + RESPONSE_HEADER,
                   bufferSize - RESPONSE_HEADER);
    status = krnlSendMessage(envelope, internalMessage(MSG_ENV_POP_DATA), &msgData, 0);
    *tokenLength = msgData.length;
  }
  // Also reached after a failed step, so the envelope is given back on every path that created it.
  releaseObject(envelope);
  return status;
}

}  // namespace

// Reads and parses the request, picks the signing hash, then takes time and serial for the
// TSTInfo, which signToken signs straight into the receive buffer. The response header is filled
// in last, in front of the token. The request's fields must be copied out before signing, because
// the buffer is reused.
int32_t serverTransactTSP(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSessionTSP(sessionInfo) || sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t controlFlow = 0;
  int32_t status = readPkiDatagram(sessionInfo, MIN_TSP_REQUEST);
  if (statusError(status)) {
    sendRefusal(sessionInfo, kGenericRefusal, static_cast<int32_t>(sizeof(kGenericRefusal)));
    return status;
  }
  // The owner handle is used for messages and the received length bounds the parser, so both are
  // checked before their first use.
  if (sessionInfo->ownerHandle < 1 || sessionInfo->ownerHandle >= MAX_NO_OBJECTS ||
      sessionInfo->receiveBufEnd < 1 || sessionInfo->receiveBufEnd > MAX_INTLENGTH) {
    return refuseAfterDelay(sessionInfo, QUIL_ERROR_INTERNAL, false);
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_READ, -1, -1);
  TspRequest request;
  status = readTspRequest(sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd, &request,
                          &sessionInfo->errorInfo);
  // The client gets the bad-request answer, while the reason stays in the session's errorInfo.
  if (statusError(status)) return refuseAfterDelay(sessionInfo, QUIL_ERROR_BADDATA, true);
  // A client's imprint stronger than our default hash decides how the token is signed.
  int32_t defaultHash = 0, hashAlgo = 0;
  // The default hash comes from the session's owner. retExtFn records the error without leaving
  // the function, so the refusal can still be sent.
  if (statusError(krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE),
                                  &defaultHash, QUIL_ATTR_OPT_HASH_ALGO))) {
    (void)retExtFn(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
                   "Invalid TSP request additional information fields");
    return refuseAfterDelay(sessionInfo, QUIL_ERROR_BADDATA, true);
  }
  // If the client's hash isn't stronger, hashAlgo stays 0 and signToken sets no hash.
  if (isStrongerHash(request.imprintAlgo, defaultHash) == TRUE_WORD) hashAlgo = request.imprintAlgo;
  controlFlow = cfiCheckSequence(controlFlow, CFI_PARSED, -1, -1);
  if (controlFlow != cfiCheckSequence(0, CFI_READ, CFI_PARSED, -1)) {
    return refuseAfterDelay(sessionInfo, QUIL_ERROR_INTERNAL, false);
  }
  const int64_t genTime = getReliableTime(sessionInfo->privateKey);
  // A time at or before the floor counts as no reliable clock, and then nothing is signed.
  if (genTime <= MIN_RELIABLE_TIME) return QUIL_ERROR_INTERNAL;
  uint8_t serial[SERIAL_SIZE];
  MessageData msgData;
  setMessageData(&msgData, serial, SERIAL_SIZE);
  // Serials are random bytes from the system device, so no counter has to be kept between
  // requests.
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusError(status)) return status;
  uint8_t tstInfo[TSTINFO_BUFFER];
  int32_t tstInfoLength = 0;
  status = writeTstInfo(tstInfo, request, serial, genTime, &tstInfoLength);
  if (statusError(status)) {
    sendRefusal(sessionInfo, kGenericRefusal, static_cast<int32_t>(sizeof(kGenericRefusal)));
    return status;
  }
  int32_t bufferSize = sessionInfo->receiveBufSize;
  // The cap keeps the space offered for the token within what the two-byte response length can
  // express.
  if (bufferSize > MAX_TOKEN) bufferSize = MAX_TOKEN;
  // Last checks before signing: the hash is either unset or in the 200 to 299 range, and the key
  // is a handle within the object table.
  if (bufferSize < 64 || (hashAlgo != 0 && (hashAlgo < 200 || hashAlgo > 299)) ||
      tstInfoLength < 1 || tstInfoLength > MAX_TOKEN || sessionInfo->privateKey < 2 ||
      sessionInfo->privateKey >= MAX_NO_OBJECTS) {
    return refuseAfterDelay(sessionInfo, QUIL_ERROR_INTERNAL, false);
  }
  int32_t tokenLength = 0;
  status = signToken(sessionInfo, tstInfo, tstInfoLength, hashAlgo, request.certReq, bufferSize,
                     &tokenLength);
  if (statusError(status)) return refuseAfterDelay(sessionInfo, status, false);
  // The header below always uses the two-byte length form, which is right only within these
  // limits.
  if (tokenLength < MIN_TOKEN || tokenLength > MAX_TOKEN ||
      tokenLength + RESPONSE_HEADER > bufferSize) {
    return QUIL_ERROR_INTERNAL;
  }
  //   TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken }: the content is at
  //   least 261 bytes, so its header takes 4.
  const int32_t content = static_cast<int32_t>(sizeof(kGranted)) + tokenLength;
  uint8_t* header = sessionInfo->receiveBuffer;
  header[0] = 0x30;
  header[1] = 0x82;
  // The length goes in high byte first: a token of 256 bytes gives content of 261, or 0x0105,
  // stored as 01 05.
  header[2] = static_cast<uint8_t>(content >> 8);
  header[3] = static_cast<uint8_t>(content & 0xFF);
  // These 5 bytes fill offsets 4 to 8 and end exactly where the token starts.
  std::memcpy(header + 4, kGranted, sizeof(kGranted));
  sessionInfo->receiveBufEnd = tokenLength + RESPONSE_HEADER;
  return writePkiDatagram(sessionInfo, "application/timestamp-reply", 27);
}

}  // namespace qv
