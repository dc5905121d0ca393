// The client side of the SSH handshake: our KEXINIT naming only what we chose, a fixed-group or
// group-exchange Diffie-Hellman exchange, the host key checked against its pin before anything
// of the key exchange is taken from the server, then keys, the user-authentication service,
// authentication and the session channel.
#include <cstring>

#include "contexts/context.h"
#include "core/services/services.h"
#include "mechanisms/mechanism.h"
#include "sessions/ssh_chan.h"
#include "sessions/ssh_hs.h"

namespace qv {
namespace {

constexpr int32_t MIN_GROUP_BYTES = 256;  // nothing below 2048 bits (Logjam)
// Caps the signature exchangeClientKeys accepts and also sizes its stack buffer for a rewrapped
// one, so raising it raises stack use as well.
constexpr int32_t SSH_MAX_HOSTKEY_SIGNATURE = 16383;
// Sizes in bits, asked for by writeGroupRequest. The top one, 4096 bits, is 512 bytes, exactly
// what readServedGroup reserves for p and for g, so a larger maximum needs larger buffers there.
constexpr int32_t GEX_MIN_BITS = 2048, GEX_PREFERRED_BITS = 2048, GEX_MAX_BITS = 4096;

// Milestones of the three phases, folded in as each is passed and compared before success, so
// that a phase that skipped a step (a fault, or a glitch) can't report success.
constexpr int32_t CFI_HELLO_READ = 3, CFI_GROUP_READY = 5, CFI_KEYEX_SENT = 7;
constexpr int32_t CFI_HOSTKEY_CHECKED = 11, CFI_KEYEX_COMPLETE = 13, CFI_SIGNATURE_CHECKED = 17;
constexpr int32_t CFI_KEYS_ACTIVE = 19, CFI_SERVICE_ACCEPTED = 23, CFI_AUTHENTICATED = 29,
                  CFI_CHANNEL_OPEN = 31;


// min, preferred, max (or the old form's one value), sent and kept for the exchange hash.
[[nodiscard]] int32_t writeGroupRequest(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                        Stream* stream) noexcept {
  // Servers with this quirk expect the older request, a single size under message number 30.
  // KEXDH_INIT has the same number, which is why its constant is used here.
  const bool oldForm = (sshQuirks(sessionInfo) & SSH_QUIRK_OLDGEXREQUEST) != 0;
  // The request goes behind the KEXINIT already in the stream. The offset marks where this second
  // packet starts, so that the wrap below covers it alone.
  int32_t offset = 0;
  int32_t status =
      continuePacketStreamSSH(stream, oldForm ? SSH_MSG_KEXDH_INIT : SSH_MSG_KEX_DH_GEX_REQUEST,
                              &offset);
  uint8_t* request = handshakeInfo->gexRequest;
  if (oldForm) {
    sshPutUint32(request, GEX_PREFERRED_BITS);
    handshakeInfo->gexRequestLength = 4;
  } else {
    // Big-endian, so 2048, 2048, 4096 go out as 00 00 08 00, 00 00 08 00, 00 00 10 00. The length
    // kept must match the form sent, because the server hashes the bytes it received.
    sshPutUint32(request, GEX_MIN_BITS);
    sshPutUint32(request + 4, GEX_PREFERRED_BITS);
    sshPutUint32(request + 8, GEX_MAX_BITS);
    handshakeInfo->gexRequestLength = 12;
  }
  if (statusOK(status)) status = swrite(stream, request, handshakeInfo->gexRequestLength);
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, stream, offset);
  return status;
}

//   mpint p, mpint g
[[nodiscard]] int32_t readServedGroup(SessionInfo* sessionInfo,
                                      SSHHandshakeInfo* handshakeInfo) noexcept {
  // The group comes under message number 31, which the fixed-group exchange calls KEXDH_REPLY.
  // This read overwrites receiveBuffer, so the server's KEXINIT must be in the exchange hash by
  // now.
  const int32_t length = readHSPacketSSH2(sessionInfo, SSH_MSG_KEXDH_REPLY, 136);
  if (statusError(length)) return length;
  uint8_t p[512], g[512];
  int32_t pLength = 0, gLength = 0;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  int32_t status = readInteger32Checked(&stream, p, &pLength, 126, 512);
  // The read above admits p from 126 bytes up, so a 1024-bit prime of 128 bytes passes it and is
  // turned down here, as insecure and not as malformed.
  if (statusOK(status) && pLength < MIN_GROUP_BYTES) status = QUIL_ERROR_NOSECURE;
  if (statusOK(status)) status = readInteger32(&stream, g, &gLength, 1, 512);
  (void)sMemDisconnect(&stream);
  // retExt leaves the method, so this case has to come before the general one, which would report
  // bad data instead.
  if (status == QUIL_ERROR_NOSECURE) {
    retExt(QUIL_ERROR_NOSECURE, &sessionInfo->errorInfo, "Insecure DH key used in key exchange");
  }
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid DH ephemeral key data packet");
  }
  // The context's SSH form: total length, "ssh-dh", p, g.
  uint8_t keyData[1152];
  // The largest content fits: 4 for the total, 4 + 6 for the name, and twice 4 + 1 + 512 for
  // integers with a sign byte make 1048 bytes.
  sMemOpen(&stream, keyData, sizeof(keyData));
  // A placeholder, since the total isn't known until p and g are written.
  status = writeUint32(&stream, 0);
  if (statusOK(status)) status = writeString32(&stream, "ssh-dh", 6);
  if (statusOK(status)) status = writeInteger32(&stream, p, pLength);
  if (statusOK(status)) status = writeInteger32(&stream, g, gLength);
  const int32_t keyDataLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  // p and g are within bounds by now, so a failed write is an internal error and not the server's
  // doing.
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  // The total leaves out its own four bytes. With a 2048-bit p (4 + 1 + 256) and g = 2 (4 + 1), 4
  // + 10 + 261 + 5 = 280 bytes are written and the word becomes 276.
  sshPutUint32(keyData, keyDataLength - 4);
  // The size follows from the served p, hence QUIL_UNUSED for a requested one. The dhKeySize
  // filled in here is what checkKeyexValueSize measures the server's public value against.
  status = initDHcontextSSH(&handshakeInfo->dhContext, &handshakeInfo->dhKeySize, keyData,
                            keyDataLength, QUIL_UNUSED);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Couldn't create DH ephemeral key data");
  }
  return QUIL_OK;
}

//   byte type, string cookie ... exactly one name per list
[[nodiscard]] int32_t writeClientKexinit(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                         Stream* stream) noexcept {
  uint8_t cookie[16];
  MessageData msgData;
  setMessageData(&msgData, cookie, 16);
  // The cookie is fresh random data for each KEXINIT, so that the exchange hash differs between
  // sessions even when the algorithms are the same.
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusOK(status)) status = openPacketStreamSSH(stream, sessionInfo, SSH_MSG_KEXINIT);
  if (statusOK(status)) status = swrite(stream, cookie, 16);
  // processHelloSSH has already picked from the server's lists, so offering just the picked names
  // leaves the server's own negotiation a single possible outcome.
  if (statusOK(status)) {
    status = writeAlgoStringEx(stream, handshakeInfo->keyexAlgo, handshakeInfo->exchangeHashAlgo, 0,
                               handshakeInfo->isFixedGroup != 0 ? 2 : 1);
  }
  if (statusOK(status)) {
    status = writeAlgoStringEx(stream, handshakeInfo->hostKeyAlgo, handshakeInfo->hostKeyHashAlgo,
                               0, 0);
  }
  // One pass for client to server and one for server to client. The session holds a single cipher
  // and a single MAC, so both directions must name the same one.
  for (int32_t i = 0; i < 2 && statusOK(status); i++) {
    status = writeAlgoStringEx(stream, sessionInfo->cipherAlgo, 0, handshakeInfo->cipherKeySize, 0);
  }
  for (int32_t i = 0; i < 2 && statusOK(status); i++) {
    status = writeAlgoString(stream, sessionInfo->integrityAlgo);
  }
  for (int32_t i = 0; i < 2 && statusOK(status); i++) status = writeAlgoString(stream, SSH_ALGO_NONE);
  // Two empty language lists, then a zero for first_kex_packet_follows, because what we send next
  // rests on a known choice and not on a guess, then the reserved word.
  if (statusOK(status)) status = writeUint32(stream, 0);
  if (statusOK(status)) status = writeUint32(stream, 0);
  if (statusOK(status)) status = sputc(stream, 0);
  if (statusOK(status)) status = writeUint32(stream, 0);
  return status;
}

// Runs from the identification strings to our DH value being sent. It leaves behind the negotiated
// algorithms, a loaded dhContext, an exchange hash holding both identifications and both KEXINITs,
// and an empty peerAuthContext for exchangeClientKeys to fill.
int32_t beginClientHandshake(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  static constexpr char kIdentification[] = "SSH-2.0-quilvane\r\n";
  // The two extra bytes are the CR LF that ends the line. They're sent but not hashed, as the
  // exchange hash takes the identification without its line end.
  int32_t status = swrite(&sessionInfo->stream, kIdentification, SSH_ID_STRING_SIZE + 2);
  if (statusError(status)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    return status;
  }
  status = hashHandshakeStrings(handshakeInfo, SSH_ID_STRING, SSH_ID_STRING_SIZE,
                                sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd);
  // The server's identification sat at the start of receiveBuffer and has just been hashed, so the
  // buffer can be given over to packets. Clearing the length any earlier would lose it.
  sessionInfo->receiveBufEnd = 0;
  if (statusError(status)) return status;
  int32_t serverKexinitLength = 0;
  // The server's KEXINIT is read before ours is written because writeClientKexinit needs the
  // algorithms chosen from it.
  status = processHelloSSH(sessionInfo, handshakeInfo, &serverKexinitLength, false);
  if (statusError(status)) return status;
  int32_t flow = cfiCheckSequence(0, CFI_HELLO_READ, -1, -1);

  Stream stream;
  status = writeClientKexinit(sessionInfo, handshakeInfo, &stream);
  // Leaves out the packet header of 4 length bytes and 1 padding-length byte. It's taken before
  // wrapping, which appends padding that doesn't belong in the exchange hash.
  const int32_t clientKexinitLength = stell(&stream) - 5;
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, &stream, 0);
  // Ours is hashed first although the server's arrived earlier: the exchange hash has a fixed
  // order, client before server, and the other side computes it the same way.
  if (statusOK(status)) {
    status = hashAsString(handshakeInfo->exchangeHashContext, sessionInfo->sendBuffer + 5,
                          clientKexinitLength);
  }
  // receiveBuffer still holds the server's KEXINIT at this point. The group-exchange branch below
  // reads another packet into it, so this can't move down.
  if (statusOK(status)) {
    status = hashKexinitWithType(handshakeInfo->exchangeHashContext, sessionInfo->receiveBuffer,
                                 serverKexinitLength);
  }
  // With a fixed group nothing has been sent yet. The KEXINIT stays in the open stream and goes
  // out in one write with KEXDH_INIT.
  if (statusOK(status) && handshakeInfo->isFixedGroup != 0) {
    status = initDHcontextSSH(&handshakeInfo->dhContext, &handshakeInfo->dhKeySize, nullptr, 0,
                              handshakeInfo->requestedKeySize);
  } else if (statusOK(status)) {
    // Group exchange needs a round trip first: KEXINIT and the group request are sent together,
    // and our DH value can't be computed until the server's p and g are loaded.
    status = writeGroupRequest(sessionInfo, handshakeInfo, &stream);
    if (statusOK(status)) status = sendPacketSSH2(sessionInfo, &stream);
    (void)sMemDisconnect(&stream);
    if (statusOK(status)) status = readServedGroup(sessionInfo, handshakeInfo);
    // The stream was closed after sending, so it's opened again at the start of sendBuffer for
    // GEX_INIT, keeping the last 512 bytes of the buffer out of its reach.
    if (statusOK(status)) sMemOpen(&stream, sessionInfo->sendBuffer, sessionInfo->sendBufSize - 512);
  }
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    return status;
  }
  flow = cfiCheckSequence(flow, CFI_GROUP_READY, -1, -1);

  // e, in KEXDH_INIT behind the KEXINIT or alone in GEX_INIT.
  status = generateKeyexValue(sessionInfo, handshakeInfo, handshakeInfo->clientKeyexValue,
                              &handshakeInfo->clientKeyexValueLength);
  int32_t offset = 0;
  if (statusOK(status)) {
    status = continuePacketStreamSSH(
        &stream, handshakeInfo->isFixedGroup != 0 ? SSH_MSG_KEXDH_INIT : SSH_MSG_KEX_DH_GEX_INIT,
        &offset);
  }
  // Written raw because generateKeyexValue has already put the value in mpint form, length word
  // included.
  if (statusOK(status)) {
    status = swrite(&stream, handshakeInfo->clientKeyexValue, handshakeInfo->clientKeyexValueLength);
  }
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, &stream, offset);
  if (statusOK(status)) status = sendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_KEYEX_SENT, -1, -1);
  // The algorithm is known only from the negotiation. checkHostKeySSH loads the server's key into
  // this context later, and the signature check uses it.
  status = createContextSSH(sessionInfo->ownerHandle, handshakeInfo->hostKeyAlgo,
                            &sessionInfo->peerAuthContext);
  if (statusError(status)) return status;
  // The list has to name the milestones in the order they were folded in above. A new step needs
  // an entry in both places.
  return checkFlowSSH(flow, {CFI_HELLO_READ, CFI_GROUP_READY, CFI_KEYEX_SENT});
}

// Takes the server's reply apart from one stream, in wire order: host key, DH public value,
// signature. Since the signature is verified over the exchange hash, whatever it covers must be
// hashed before the check near the end.
int32_t exchangeClientKeys(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  const int32_t length = readHSPacketSSH2(
      sessionInfo,
      handshakeInfo->isFixedGroup != 0 ? SSH_MSG_KEXDH_REPLY : SSH_MSG_KEX_DH_GEX_REPLY, 202);
  if (statusError(length)) return length;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  int32_t flow = 0;
  int32_t status = checkHostKeySSH(sessionInfo, handshakeInfo, &stream);
  if (statusOK(status)) {
    flow = cfiCheckSequence(flow, CFI_HOSTKEY_CHECKED, -1, -1);
    status = readRawObject32(&stream, handshakeInfo->serverKeyexValue, SSH_MAX_KEYEX_VALUE,
                             &handshakeInfo->serverKeyexValueLength);
    if (statusError(status)) {
      (void)sMemDisconnect(&stream);
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid %s phase 2 keyex value", "DH");
    }
    // Done before completeKeyex, so that a value of the wrong size never enters the shared-secret
    // computation.
    status = checkKeyexValueSize(sessionInfo, handshakeInfo, handshakeInfo->serverKeyexValue,
                                 handshakeInfo->serverKeyexValueLength, 2);
  }
  if (statusOK(status)) status = completeKeyex(sessionInfo, handshakeInfo, false);
  if (statusOK(status)) flow = cfiCheckSequence(flow, CFI_KEYEX_COMPLETE, -1, -1);
  void* signature = nullptr;
  int32_t signatureLength = 0;
  if (statusOK(status)) {
    // The block is fetched from the position of its length word, because the signature check is
    // given the data with those four bytes in front: a signature of 271 bytes is passed on as 275.
    const int32_t start = stell(&stream);
    const int32_t sigLength = readUint32(&stream);
    if (statusError(sigLength) || sigLength < 1 || sigLength > SSH_MAX_HOSTKEY_SIGNATURE ||
        statusError(sMemGetDataBlockAbs(&stream, start, &signature, 4 + sigLength))) {
      (void)sMemDisconnect(&stream);
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
             "Invalid %s phase 2 packet signature data", "DH");
    }
    signatureLength = 4 + sigLength;
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  uint8_t rewrapped[SSH_MAX_HOSTKEY_SIGNATURE + 32];
  // Some servers send a DSA signature without its usual wrapping, which the signature check
  // couldn't parse, so it's rebuilt in a local buffer that outlives the check.
  if ((sshQuirks(sessionInfo) & SSH_QUIRK_BAREDSASIG) != 0 &&
      handshakeInfo->hostKeyAlgo == QUIL_ALGO_DSA) {
    int32_t rewrappedLength = 0;
    status = rewrapBareDSASignature(static_cast<const uint8_t*>(signature), signatureLength,
                                    rewrapped, sizeof(rewrapped), &rewrappedLength);
    if (statusError(status)) return status;
    // Zero means nothing was rewrapped, and the signature as received is used.
    if (rewrappedLength > 0) {
      signature = rewrapped;
      signatureLength = rewrappedLength;
    }
  }
  // Ties the handshake to the pinned key: a server without the private key, or one that saw
  // different handshake data, fails here. The signature usually still points into receiveBuffer,
  // so no packet may be read before this.
  status = iQuilCheckSignature(signature, signatureLength, QUIL_IFORMAT_SSH,
                               sessionInfo->peerAuthContext, handshakeInfo->exchangeHashContext,
                               QUIL_UNUSED, nullptr);
  // Both hash contexts are finished with, whatever the result, so they're released before the
  // status is looked at.
  releaseContextSSH(&handshakeInfo->exchangeHashContext);
  releaseContextSSH(&handshakeInfo->altExchangeHashContext);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid handshake data signature");
  }
  flow = cfiCheckSequence(flow, CFI_SIGNATURE_CHECKED, -1, -1);
  return checkFlowSSH(flow, {CFI_HOSTKEY_CHECKED, CFI_KEYEX_COMPLETE, CFI_SIGNATURE_CHECKED});
}

// Reads the server's answer to the service request sent by completeClientHandshake, with an
// optional EXT_INFO in front of it.
[[nodiscard]] int32_t readServiceAccept(SessionInfo* sessionInfo) noexcept {
  const bool emptyAccept = (sshQuirks(sessionInfo) & SSH_QUIRK_EMPTYSERVICEACCEPT) != 0;
  // With the quirk the accept may carry no service name, so a shorter packet is allowed and
  // nothing in it is parsed. Otherwise the read admits either EXT_INFO or the accept, told apart
  // by packetType below.
  int32_t length = emptyAccept ? readHSPacketSSH2(sessionInfo, SSH_MSG_SERVICE_ACCEPT, 1)
                               : readHSPacketSSH2(sessionInfo, SSH_MSG_SPECIAL_SERVICEACCEPT, 5);
  if (statusError(length)) {
    // Copied first, because the new message is written into the same errorInfo that the reason is
    // taken from. This is the first encrypted packet we read, so mismatched keys show up here.
    const ErrorInfo reason = sessionInfo->errorInfo;
    return retExtErrFn(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo, &reason,
                       "Invalid packet data for SSH_MSG_SERVICE_ACCEPT, probably due to incorrect "
                       "encryption keys being negotiated during the handshake: ");
  }
  if (emptyAccept) return QUIL_OK;
  Stream stream;
  // A server may send its extensions right after NEWKEYS. Just one such packet is taken: the next
  // read insists on SERVICE_ACCEPT, and its length replaces the one of the packet already used.
  if (sshInfo(sessionInfo)->packetType == SSH_MSG_EXT_INFO) {
    sMemConnect(&stream, sessionInfo->receiveBuffer, length);
    const int32_t status = readExtensionsSSH(sessionInfo, &stream);
    (void)sMemDisconnect(&stream);
    if (statusError(status)) return status;
    length = readHSPacketSSH2(sessionInfo, SSH_MSG_SERVICE_ACCEPT, 13);
    if (statusError(length)) return length;
  }
  char service[16];
  int32_t serviceLength = 0;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  // At most 12 characters are read and exactly 12 are compared, so the missing terminator doesn't
  // matter.
  const int32_t status = readString32(&stream, service, 12, &serviceLength);
  (void)sMemDisconnect(&stream);
  if (statusError(status) || serviceLength != 12 || memcmp(service, "ssh-userauth", 12) != 0) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid service accept packet");
  }
  return QUIL_OK;
}

// Switches each direction to the new keys at its own NEWKEYS, then works through service,
// authentication and channel. It relies on exchangeClientKeys having verified the server, because
// processClientAuth is where the user's credentials come into play.
int32_t completeClientHandshake(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  int32_t status = initSecurityInfo(sessionInfo, handshakeInfo);
  if (statusError(status)) return status;
  Stream stream;
  status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_NEWKEYS);
  // NEWKEYS itself still goes out in the clear. The service request behind it is the first packet
  // under the new keys, and both leave in one write.
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, &stream, 0);
  int32_t offset = 0;
  if (statusOK(status)) status = continuePacketStreamSSH(&stream, SSH_MSG_SERVICE_REQUEST, &offset);
  if (statusOK(status)) status = writeString32(&stream, "ssh-userauth", 12);
  if (statusOK(status)) {
    // Has to sit between the two wraps: set earlier it would apply to NEWKEYS, and set later the
    // service request would be built before writing counts as secured.
    setSessionFlag(sessionInfo, SESSION_FLAG_SECUREWRITE);
    status = wrapPacketSSH2(sessionInfo, &stream, offset, false);
  }
  if (statusOK(status)) status = sendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  status = readHSPacketSSH2(sessionInfo, SSH_MSG_NEWKEYS, 1);
  if (statusError(status)) return status;
  // Reading switches only now, since the server's packets up to and including its NEWKEYS are
  // unencrypted.
  setSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD);
  int32_t flow = cfiCheckSequence(0, CFI_KEYS_ACTIVE, -1, -1);
  status = readServiceAccept(sessionInfo);
  if (statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_SERVICE_ACCEPTED, -1, -1);
  status = processClientAuth(sessionInfo, handshakeInfo);
  if (statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_AUTHENTICATED, -1, -1);
  // A channel may have been set up before the handshake. One is created only if none is selected
  // for writing.
  if (getChannelNo(sessionInfo, CHANNEL_WRITE) < 0) {
    status = createChannel(sessionInfo);
    if (statusError(status)) return status;
  }
  status = sendChannelOpen(sessionInfo);
  if (statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_CHANNEL_OPEN, -1, -1);
  return checkFlowSSH(flow, {CFI_KEYS_ACTIVE, CFI_SERVICE_ACCEPTED, CFI_AUTHENTICATED,
                           CFI_CHANNEL_OPEN});
}

}  // namespace

// Installs the three phases, which must run in the order begin, exchange, complete, as each uses
// contexts and values the one before it left in handshakeInfo. The pointers are stored as checked
// words.
int32_t initSSH2clientProcessing(SSHHandshakeInfo* handshakeInfo) noexcept {
  handshakeInfo->beginHandshakeFunction = makeCheckedWord(&beginClientHandshake);
  handshakeInfo->exchangeKeysFunction = makeCheckedWord(&exchangeClientKeys);
  handshakeInfo->completeHandshakeFunction = makeCheckedWord(&completeClientHandshake);
  return QUIL_OK;
}

}  // namespace qv
