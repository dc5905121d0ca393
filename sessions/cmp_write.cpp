// Writing one PKIMessage into the session's buffer: the header (full to foreign peers, short
// to this library once it knows us), the body, the protection, then the outer SEQUENCE.
#include <cstring>

#include "core/services/object_stream.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "sessions/cmp.h"
#include "sessions/cmp_internal.h"

namespace qv {
namespace {

// Builds a message in steps that share the session's receiveBuffer. planHeader fixes what the
// header will hold, a dry run on a null stream measures it, the same functions then write it for
// real, and the protection is computed over the header and body lying in the buffer. The sent
// flags in protocolFlags link one message to the next, so that items already sent can be left out
// later. Sizing and writing must work from the same plan, or the lengths would not match the data.
inline constexpr int32_t MAX_PROTINFO_SIZE = 1104;
inline constexpr int32_t EMPTY_DN_SIZE = 2;
// An empty SEQUENCE, the DER form of a name without parts. The header's sender and recipient are
// mandatory, so an unknown name is sent this way.
constexpr uint8_t kEmptyDN[EMPTY_DN_SIZE] = {0x30, 0x00};

// What this header carries, decided once before it is sized and written.
struct HeaderPlan {
  bool fullHeader, sendMarker, sendCertID, fullMacInfo, sendUserID;
  // The two DN buffers take 8192 bytes, and writePkiMessage keeps the whole struct on its stack.
  uint8_t senderDN[4096], recipientDN[4096];
  int32_t senderDNlength, recipientDNlength;
  uint8_t certID[CMP_CERTID_SIZE];
};

[[nodiscard]] int32_t getSubjectDN(int32_t object, uint8_t* buffer, int32_t bufferSize,
                                   int32_t* length) noexcept {
  *length = 0;
  // -1 is answered here, so callers can pass optional objects untested. After a failure length is
  // 0, which is no valid DN, hence the setEmptyDN calls that follow in chooseDNs.
  if (object == -1) return QUIL_ERROR_NOTFOUND;
  MessageData msgData;
  setMessageData(&msgData, buffer, bufferSize);
  const int32_t status = krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_IATTR_SUBJECT);
  if (statusOK(status)) *length = msgData.length;
  return status;
}

void setEmptyDN(uint8_t* buffer, int32_t* length) noexcept {
  memcpy(buffer, kEmptyDN, EMPTY_DN_SIZE);
  *length = EMPTY_DN_SIZE;
}

[[nodiscard]] int32_t chooseDNs(SessionInfo* sessionInfo, const CmpProtocolInfo* protocolInfo,
                                HeaderPlan* plan) noexcept {
  // Set first so that a short header, which returns at once, still has encodable names.
  setEmptyDN(plan->senderDN, &plan->senderDNlength);
  setEmptyDN(plan->recipientDN, &plan->recipientDNlength);
  if (!plan->fullHeader) return QUIL_OK;
  if (protocolInfo->isServer) {
    // A server must be able to name itself, while a missing recipient name below is tolerated, as
    // in an answer without a certificate.
    if (statusError(getSubjectDN(sessionInfo->privateKey, plan->senderDN, sizeof(plan->senderDN),
                                 &plan->senderDNlength))) {
      return QUIL_ERROR_INTERNAL;
    }
    if (statusError(getSubjectDN(sessionInfo->responseObject, plan->recipientDN,
                                 sizeof(plan->recipientDN), &plan->recipientDNlength))) {
      setEmptyDN(plan->recipientDN, &plan->recipientDNlength);
    }
    return QUIL_OK;
  }
  // A signed message names its signer, whose certificate the peer must find by this name.
  int32_t senderObject = protocolInfo->encryptionOnlyKey ? sessionInfo->writeMacContext
                                                         : sessionInfo->requestObject;
  if (!protocolInfo->useMACsend && protocolInfo->authContext != -1) {
    senderObject = protocolInfo->authContext;
  }
  // For ir, a failed first choice falls back to the subject in responseObject; for other
  // operations it goes straight to the empty DN.
  if (statusError(getSubjectDN(senderObject, plan->senderDN, sizeof(plan->senderDN),
                               &plan->senderDNlength)) &&
      (protocolInfo->operation != CTAG_PB_IR ||
       statusError(getSubjectDN(sessionInfo->responseObject, plan->senderDN,
                                sizeof(plan->senderDN), &plan->senderDNlength)))) {
    setEmptyDN(plan->senderDN, &plan->senderDNlength);
  }
  if (statusError(getSubjectDN(sessionInfo->readMacContext, plan->recipientDN,
                               sizeof(plan->recipientDN), &plan->recipientDNlength))) {
    setEmptyDN(plan->recipientDN, &plan->recipientDNlength);
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t planHeader(SessionInfo* sessionInfo, const CmpProtocolInfo* protocolInfo,
                                 HeaderPlan* plan) noexcept {
  const int32_t flags = cmpProtocolFlags(sessionInfo);
  const bool isPkiBoot = protocolInfo->operation == CTAG_PB_GENM;
  plan->fullHeader = !protocolInfo->peerIsSelf && !isPkiBoot;
  plan->sendMarker = (flags & CMP_PFLAG_MARKERSENT) == 0;
  // The certificate ID goes out once, when the message is signed. A PKIBoot server sends it under
  // a MAC as well.
  plan->sendCertID = (flags & CMP_PFLAG_CERTIDSENT) == 0 &&
                     (!protocolInfo->useMACsend || (protocolInfo->isServer && isPkiBoot));
  // A foreign peer gets the full MAC parameters each time, this library only until
  // CMP_PFLAG_MACINFOSENT is set.
  plan->fullMacInfo = !protocolInfo->peerIsSelf || (flags & CMP_PFLAG_MACINFOSENT) == 0;
  // senderKID names the key that protects the message: a server's signed answer has none of
  // the client's.
  const bool serverSigned = protocolInfo->isServer && !protocolInfo->useMACsend;
  // With a full header the user ID is repeated in later messages; with a short one it goes out
  // until CMP_PFLAG_USERIDSENT is set, so the second message leaves it out.
  plan->sendUserID = protocolInfo->userIDsize > 0 && !serverSigned &&
                     (plan->fullHeader || (flags & CMP_PFLAG_USERIDSENT) == 0);
  if (plan->sendCertID) {
    if (protocolInfo->authContext < 2 || protocolInfo->authContext >= MAX_NO_OBJECTS) {
      return QUIL_ERROR_INTERNAL;
    }
    MessageData msgData;
    // Reading the fingerprint into the plan gives both passes of writeHeaderFields the same bytes
    // without asking the kernel again.
    setMessageData(&msgData, plan->certID, CMP_CERTID_SIZE);
    const int32_t status = krnlSendMessage(protocolInfo->authContext,
                                           internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                           QUIL_ATTR_CERT_FINGERPRINT_SHA1);
    if (statusError(status)) return status;
  }
  return chooseDNs(sessionInfo, protocolInfo, plan);
}

[[nodiscard]] int32_t sizeofGeneralInfo(const HeaderPlan* plan) noexcept {
  int32_t size = 0;
  if (plan->sendMarker) size += sizeofObject(sizeof(kOidMarker) + sizeofObject(0));
  if (plan->sendCertID) {
    // Sizes are nested from the inside out. For a 20-byte SHA-1 fingerprint the OCTET STRING takes
    // 22 bytes, ESSCertID 24, certs 26, SigningCertificate 28 and the SET around it 30; the OID
    // and one more SEQUENCE header come on top.
    size += sizeofObject(sizeof(kOidSigningCert) +
                         sizeofObject(sizeofObject(sizeofObject(sizeofObject(
                             sizeofObject(CMP_CERTID_SIZE))))));
  }
  return size;
}

[[nodiscard]] int32_t writeTaggedOctetString(Stream* stream, int32_t tag, const uint8_t* data,
                                             int32_t length) noexcept {
  // Explicit tagging: the outer length covers the inner header. A 16-byte value makes an 18-byte
  // OCTET STRING inside a 20-byte field.
  const int32_t status = writeConstructed(stream, sizeofObject(length), tag);
  return statusOK(status) ? writeOctetString(stream, data, length, TAG_DEFAULT) : status;
}

[[nodiscard]] int32_t writeProtectionAlgo(Stream* stream, const CmpProtocolInfo* protocolInfo,
                                          const HeaderPlan* plan) noexcept {
  if (protocolInfo->useMACsend) return writeMacInfo(stream, protocolInfo, plan->fullMacInfo);
  return writeContextAlgoIDex(stream, protocolInfo->authContext, protocolInfo->hashAlgo,
                              protocolInfo->hashParam);
}

[[nodiscard]] int32_t sizeofProtectionAlgo(const CmpProtocolInfo* protocolInfo,
                                           const HeaderPlan* plan) noexcept {
  // A null stream counts bytes without storing them, so the size comes from the very code that
  // writes and cannot drift from it. The position has to be read before the close.
  Stream nullStream;
  sMemNullOpen(&nullStream);
  int32_t status = writeProtectionAlgo(&nullStream, protocolInfo, plan);
  const int32_t size = stell(&nullStream);
  (void)sMemClose(&nullStream);
  return statusError(status) ? status : size;
}

[[nodiscard]] int32_t writeHeaderFields(Stream* stream, const CmpProtocolInfo* protocolInfo,
                                        const HeaderPlan* plan, int32_t protAlgoSize) noexcept {
  int32_t status = writeShortInteger(stream, 2, TAG_DEFAULT);
  // Tag [4] is directoryName, the GeneralName choice for a DN; it wraps the whole encoded name.
  if (statusOK(status)) status = writeConstructed(stream, plan->senderDNlength, 4);
  if (statusOK(status)) status = swrite(stream, plan->senderDN, plan->senderDNlength);
  if (statusOK(status)) status = writeConstructed(stream, plan->recipientDNlength, 4);
  if (statusOK(status)) status = swrite(stream, plan->recipientDN, plan->recipientDNlength);
  // protAlgoSize must come from sizeofProtectionAlgo with the same plan, or the length written
  // here does not match what follows.
  if (statusOK(status)) status = writeConstructed(stream, protAlgoSize, 1);
  if (statusOK(status)) status = writeProtectionAlgo(stream, protocolInfo, plan);
  if (statusOK(status) && plan->sendUserID) {
    status = writeTaggedOctetString(stream, 2, protocolInfo->userID, protocolInfo->userIDsize);
  }
  if (statusOK(status)) {
    status = writeTaggedOctetString(stream, 4, protocolInfo->transID, protocolInfo->transIDsize);
  }
  // Nonces go with the full header only; recipNonce is left out when there is none to echo, as in
  // a first message.
  if (statusOK(status) && plan->fullHeader) {
    status = writeTaggedOctetString(stream, 5, protocolInfo->senderNonce, CMP_NONCE_SIZE);
    if (statusOK(status) && protocolInfo->recipNonceSize > 0) {
      status = writeTaggedOctetString(stream, 6, protocolInfo->recipNonce,
                                      protocolInfo->recipNonceSize);
    }
  }
  // generalInfo [8] is left out when it would be empty, not sent as an empty SEQUENCE.
  const int32_t generalInfoSize = sizeofGeneralInfo(plan);
  if (statusError(status) || generalInfoSize == 0) return status;
  status = writeConstructed(stream, sizeofObject(generalInfoSize), 8);
  if (statusOK(status)) status = writeSequence(stream, generalInfoSize);
  if (statusOK(status) && plan->sendMarker) {
    status = writeSequence(stream, sizeof(kOidMarker) + sizeofObject(0));
    if (statusOK(status)) status = swrite(stream, kOidMarker, sizeof(kOidMarker));
    if (statusOK(status)) status = writeSet(stream, 0);
  }
  if (statusOK(status) && plan->sendCertID) {
    //   SigningCertificate ::= SEQUENCE { certs SEQUENCE OF ESSCertID }
    const int32_t hashSize = sizeofObject(CMP_CERTID_SIZE);
    // Each length below drops one layer: with a hashSize of 22 the SET holds 28 bytes,
    // SigningCertificate 26, certs 24 and ESSCertID 22, which is the OCTET STRING itself.
    status = writeSequence(stream, sizeof(kOidSigningCert) +
                                       sizeofObject(sizeofObject(sizeofObject(sizeofObject(hashSize)))));
    if (statusOK(status)) status = swrite(stream, kOidSigningCert, sizeof(kOidSigningCert));
    if (statusOK(status)) status = writeSet(stream, sizeofObject(sizeofObject(sizeofObject(hashSize))));
    if (statusOK(status)) status = writeSequence(stream, sizeofObject(sizeofObject(hashSize)));
    if (statusOK(status)) status = writeSequence(stream, sizeofObject(hashSize));
    if (statusOK(status)) status = writeSequence(stream, hashSize);
    if (statusOK(status)) status = writeOctetString(stream, plan->certID, CMP_CERTID_SIZE, TAG_DEFAULT);
  }
  return status;
}

[[nodiscard]] int32_t sizeofHeaderFields(const CmpProtocolInfo* protocolInfo,
                                         const HeaderPlan* plan, int32_t protAlgoSize) noexcept {
  Stream nullStream;
  sMemNullOpen(&nullStream);
  const int32_t status = writeHeaderFields(&nullStream, protocolInfo, plan, protAlgoSize);
  const int32_t size = stell(&nullStream);
  (void)sMemClose(&nullStream);
  return statusError(status) ? status : size;
}

void markHeaderSent(SessionInfo* sessionInfo, const CmpProtocolInfo* protocolInfo,
                    const HeaderPlan* plan) noexcept {
  if (plan->sendMarker) setCmpProtocolFlag(sessionInfo, CMP_PFLAG_MARKERSENT);
  if (plan->sendCertID) setCmpProtocolFlag(sessionInfo, CMP_PFLAG_CERTIDSENT);
  // Any MAC'd message counts, since it either carried the full parameters or found the flag
  // already set.
  if (protocolInfo->useMACsend) setCmpProtocolFlag(sessionInfo, CMP_PFLAG_MACINFOSENT);
  if (plan->sendUserID) setCmpProtocolFlag(sessionInfo, CMP_PFLAG_USERIDSENT);
}

[[nodiscard]] int32_t writeProtection(Stream* stream, CmpProtocolInfo* protocolInfo,
                                      const uint8_t* protectedPart, int32_t protectedLength) noexcept {
  // The value goes to a local buffer first because its length must be known before the [0] tag can
  // be written, and the stream writes into the same memory that is being protected.
  uint8_t protInfo[MAX_PROTINFO_SIZE];
  int32_t protInfoLength = 0;
  const int32_t status =
      protocolInfo->useMACsend
          ? writeMacProtinfo(protocolInfo->macContext, protectedPart, protectedLength, protInfo,
                             MAX_PROTINFO_SIZE, &protInfoLength)
          : writeSignedProtinfo(protocolInfo->authContext, protocolInfo->hashAlgo,
                                protocolInfo->hashParam, protectedPart, protectedLength, protInfo,
                                MAX_PROTINFO_SIZE, &protInfoLength);
  if (statusError(status)) return status;
  const int32_t writeStatus = writeConstructed(stream, protInfoLength, 0);
  return statusOK(writeStatus) ? swrite(stream, protInfo, protInfoLength) : writeStatus;
}

}  // namespace

int32_t writePkiMessage(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                        int32_t messageKind) noexcept {
  if (!sanityCheckSessionCMP(sessionInfo) || protocolInfo == nullptr ||
      messageKind < CMPBODY_NORMAL || messageKind > CMPBODY_ERROR ||
      sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  HeaderPlan plan{};
  int32_t status = planHeader(sessionInfo, protocolInfo, &plan);
  if (statusError(status)) return status;
  // No transaction ID is made up here; it must have been drawn or read from the peer before.
  if (protocolInfo->transIDsize < 1 || protocolInfo->transIDsize > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // hashAlgo enters writeProtectionAlgo, so it must be settled before the sizing pass.
  if (statusError(krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE),
                                  &protocolInfo->hashAlgo, QUIL_ATTR_OPT_HASH_ALGO))) {
    return QUIL_ERROR_INTERNAL;
  }
  protocolInfo->hashParam = 0;
  if (plan.fullHeader) {
    status = drawCmpNonce(protocolInfo->senderNonce);
    if (statusError(status)) return status;
    protocolInfo->senderNonceSize = CMP_NONCE_SIZE;
  }

  const int32_t protAlgoSize = sizeofProtectionAlgo(protocolInfo, &plan);
  if (statusError(protAlgoSize)) return protAlgoSize;
  const int32_t headerSize = sizeofHeaderFields(protocolInfo, &plan, protAlgoSize);
  if (statusError(headerSize)) return headerSize;
  // Only the header, with 16 bytes to spare, is tested up front; for body and protection the
  // status of their writes decides.
  if (sizeofObject(headerSize) + 16 > sessionInfo->receiveBufSize) return QUIL_ERROR_OVERFLOW;

  Stream stream;
  sMemOpen(&stream, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  // Writing starts at offset 0 with no gap for the outer SEQUENCE, so the protected bytes begin at
  // receiveBuffer.
  status = writeSequence(&stream, headerSize);
  if (statusOK(status)) status = writeHeaderFields(&stream, protocolInfo, &plan, protAlgoSize);
  if (statusOK(status)) {
    // The flags change only now that this header is written; planHeader reads them for the next
    // message.
    markHeaderSent(sessionInfo, protocolInfo, &plan);
    status = writeCmpBody(&stream, sessionInfo, protocolInfo, messageKind);
  }
  const int32_t protectedLength = stell(&stream);
  if (statusOK(status)) {
    status = writeProtection(&stream, protocolInfo, sessionInfo->receiveBuffer, protectedLength);
  }
  const int32_t contentLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  // Tested after the disconnect, so the stream is detached from the buffer on failure too.
  if (statusError(status)) return status;

  // The outer SEQUENCE goes in front once its length is known.
  uint8_t outerHeader[8];
  // A content of 1000 bytes gives 30 82 03 E8, so outerSize is 4 and the message ends at 1004.
  sMemOpen(&stream, outerHeader, sizeof(outerHeader));
  status = writeSequence(&stream, contentLength);
  const int32_t outerSize = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // Tested before the move, which would otherwise run past the buffer's end.
  if (contentLength + outerSize > sessionInfo->receiveBufSize) return QUIL_ERROR_INTERNAL;
  // Source and target overlap, being only outerSize bytes apart, so memcpy would not do.
  memmove(sessionInfo->receiveBuffer + outerSize, sessionInfo->receiveBuffer,
          static_cast<size_t>(contentLength));
  memcpy(sessionInfo->receiveBuffer, outerHeader, static_cast<size_t>(outerSize));
  sessionInfo->receiveBufEnd = contentLength + outerSize;
  return QUIL_OK;
}

}  // namespace qv
