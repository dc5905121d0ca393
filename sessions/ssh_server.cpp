// The server side of the SSH handshake: a KEXINIT offering what the private key allows, a
// fixed-group or group-exchange Diffie-Hellman exchange signed with the host key only after the
// client's value is checked, keys, the user-authentication service, authentication (which the
// application may decide between two activations) and the client's session channel.
#include <cstring>
#include <initializer_list>

#include "core/services/services.h"
#include "mechanisms/mechanism.h"
#include "sessions/ssh_chan.h"
#include "sessions/ssh_hs.h"

namespace qv {
namespace {

// Runs the server's half of the handshake as three functions, called in the order begin, exchange,
// complete. The first ends with the client's key-exchange value read and size-checked, the second
// signs the exchange hash and moves writing to the new keys, and the third moves reading over,
// authenticates the user and opens the channel. The handshake record carries results between
// phases, while the session's send and receive buffers are reused from message to message, so
// bytes the hash needs are hashed before a later packet replaces them.
constexpr int32_t KEYBLOB_BUFFER_SIZE = 2176;
constexpr int32_t MAX_SIGNATURE = 2048;

[[nodiscard]] int32_t writeServerKexinit(SessionInfo* sessionInfo,
                                         const SSHHandshakeInfo* handshakeInfo,
                                         Stream* stream) noexcept {
  uint8_t cookie[16];
  MessageData msgData;
  setMessageData(&msgData, cookie, 16);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusOK(status)) status = openPacketStreamSSH(stream, sessionInfo, SSH_MSG_KEXINIT);
  if (statusOK(status)) status = swrite(stream, cookie, 16);
  if (statusOK(status)) status = writeAlgoClassList(stream, SSH_ALGOCLASS_KEYEX_NOECC);
  if (statusOK(status)) {
    // The host-key list comes from the table picked by the private key's algorithm, so the client
    // can't settle on a signature type this key cannot make.
    status = writeAlgoList(stream, handshakeInfo->hostKeyTable, handshakeInfo->hostKeyTableSize);
  }
  // KEXINIT lists each direction separately, client to server and then server to client, so each
  // class is written twice in a row with the same offer.
  for (const int32_t algoClass : {SSH_ALGOCLASS_ENCR, SSH_ALGOCLASS_ENCR, SSH_ALGOCLASS_MAC,
                                  SSH_ALGOCLASS_MAC, SSH_ALGOCLASS_COPR, SSH_ALGOCLASS_COPR}) {
    if (statusOK(status)) status = writeAlgoClassList(stream, algoClass);
  }
  // Two empty language lists, then a zero byte saying that no guessed key-exchange packet follows,
  // then the reserved word that ends the message.
  if (statusOK(status)) status = writeUint32(stream, 0);
  if (statusOK(status)) status = writeUint32(stream, 0);
  if (statusOK(status)) status = sputc(stream, 0);
  if (statusOK(status)) status = writeUint32(stream, 0);
  return status;
}

// Milestones of the three phases, folded in as each is passed and compared before success.
constexpr int32_t CFI_KEXINIT_SENT = 3, CFI_HELLO_READ = 5, CFI_GROUP_READY = 7;
constexpr int32_t CFI_KEYEX_READ = 11, CFI_SIGNED = 13, CFI_REPLY_SENT = 17;
constexpr int32_t CFI_SERVICE_ACCEPTED = 19, CFI_AUTHENTICATED = 23, CFI_CHANNEL_OPEN = 29;

int32_t beginServerHandshake(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  int32_t keyAlgo = 0;
  int32_t status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_ATTRIBUTE),
                                   &keyAlgo, QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return status;
  if (keyAlgo == QUIL_ALGO_RSA) {
    handshakeInfo->hostKeyTable = algoStringPubkeyRSATbl;
    handshakeInfo->hostKeyTableSize = algoStringPubkeyRSATblSize;
  } else if (keyAlgo == QUIL_ALGO_DSA) {
    handshakeInfo->hostKeyTable = algoStringPubkeyDSATbl;
    handshakeInfo->hostKeyTableSize = algoStringPubkeyDSATblSize;
  } else {
    return QUIL_ERROR_INTERNAL;
  }
  handshakeInfo->hostKeyAlgo = keyAlgo;
  // The exchange hash starts with the two identification strings, the client's taken from
  // receiveBuffer. This has to come before a packet is read into that buffer, and receiveBufEnd is
  // cleared afterwards so that packet reading starts with it empty.
  status = hashHandshakeStrings(handshakeInfo, sessionInfo->receiveBuffer,
                                sessionInfo->receiveBufEnd, SSH_ID_STRING, SSH_ID_STRING_SIZE);
  sessionInfo->receiveBufEnd = 0;
  if (statusError(status)) return status;

  Stream stream;
  status = writeServerKexinit(sessionInfo, handshakeInfo, &stream);
  // The hash covers the KEXINIT from its type byte on, so the 5 header bytes come off, and the
  // length is noted before wrapping adds padding: a stream at position 405 gives 400.
  const int32_t serverKexinitLength = stell(&stream) - 5;
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, &stream, 0);
  if (statusOK(status)) status = sendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // Each milestone is folded into flow, and checkFlowSSH compares the result with the same list at
  // the end. A step added to one and not to the other makes a good handshake fail.
  int32_t flow = cfiCheckSequence(0, CFI_KEXINIT_SENT, -1, -1);

  int32_t clientKexinitLength = 0;
  status = processHelloSSH(sessionInfo, handshakeInfo, &clientKexinitLength, true);
  // QUIL_STATUS_SPECIAL is no failure here: the client sent a key-exchange packet ahead on a guess
  // that did not match the negotiation, and that packet has still to be read and dropped.
  const bool wrongGuess = status == QUIL_STATUS_SPECIAL;
  if (statusError(status) && !wrongGuess) return status;
  // The protocol fixes the order, the client's KEXINIT before the server's. It also has to happen
  // before the read below, which puts the wrongly guessed packet into the same receive buffer.
  status = hashKexinitWithType(handshakeInfo->exchangeHashContext, sessionInfo->receiveBuffer,
                               clientKexinitLength);
  if (statusOK(status) && wrongGuess) {
    status = readHSPacketSSH2(
        sessionInfo,
        handshakeInfo->isFixedGroup != 0 ? SSH_MSG_KEXDH_INIT : SSH_MSG_KEX_DH_GEX_INIT, 131);
  }
  // Our KEXINIT still stands in the send buffer.
  if (statusOK(status)) {
    // Offset 5 skips the packet header, matching the length noted above. This must come before
    // processDHE, which builds its answer in sendBuffer.
    status = hashAsString(handshakeInfo->exchangeHashContext, sessionInfo->sendBuffer + 5,
                          serverKexinitLength);
  }
  if (statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_HELLO_READ, -1, -1);
  if (handshakeInfo->isFixedGroup != 0) {
    status = initDHcontextSSH(&handshakeInfo->dhContext, &handshakeInfo->dhKeySize, nullptr, 0,
                              handshakeInfo->requestedKeySize);
    if (statusError(status)) {
      retExt(status, &sessionInfo->errorInfo, "Couldn't create %s ephemeral key data", "DH");
    }
  } else {
    // Its refusals keep their own texts.
    status = processDHE(sessionInfo, handshakeInfo);
    if (statusError(status)) return status;
  }
  flow = cfiCheckSequence(flow, CFI_GROUP_READY, -1, -1);
  const int32_t length = readHSPacketSSH2(
      sessionInfo, handshakeInfo->isFixedGroup != 0 ? SSH_MSG_KEXDH_INIT : SSH_MSG_KEX_DH_GEX_INIT,
      131);
  if (statusError(length)) return length;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  status = readRawObject32(&stream, handshakeInfo->clientKeyexValue, SSH_MAX_KEYEX_VALUE,
                           &handshakeInfo->clientKeyexValueLength);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid %s phase 1 keyex value", "DH");
  }
  // The client's value is judged here, a phase before exchangeServerKeys computes with it or
  // signs, so a refused value ends the handshake without a signature being made.
  status = checkKeyexValueSize(sessionInfo, handshakeInfo, handshakeInfo->clientKeyexValue,
                               handshakeInfo->clientKeyexValueLength, 1);
  if (statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_KEYEX_READ, -1, -1);
  return checkFlowSSH(flow, {CFI_KEXINIT_SENT, CFI_HELLO_READ, CFI_GROUP_READY, CFI_KEYEX_READ});
}

int32_t exchangeServerKeys(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  int32_t status = generateKeyexValue(sessionInfo, handshakeInfo, handshakeInfo->serverKeyexValue,
                                      &handshakeInfo->serverKeyexValueLength);
  if (statusError(status)) return status;
  uint8_t keyBlob[KEYBLOB_BUFFER_SIZE];
  MessageData msgData;
  setMessageData(&msgData, keyBlob, KEYBLOB_BUFFER_SIZE);
  status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_KEY_SSH);
  if (statusError(status)) return status;
  const int32_t keyBlobLength = msgData.length;
  // The host key follows the two KEXINITs in the hash. The blob already starts with its 32-bit
  // length, so it is hashed and later written as it stands.
  status = krnlSendMessage(handshakeInfo->exchangeHashContext, internalMessage(MSG_CTX_HASH),
                           keyBlob, keyBlobLength);
  if (statusOK(status)) status = completeKeyex(sessionInfo, handshakeInfo, true);
  uint8_t signature[MAX_SIGNATURE];
  int32_t signatureLength = 0;
  if (statusOK(status)) {
    status = iQuilCreateSignature(signature, MAX_SIGNATURE, &signatureLength, QUIL_IFORMAT_SSH,
                                  sessionInfo->privateKey, handshakeInfo->exchangeHashContext,
                                  nullptr);
    (void)insertCryptoDelay();
  }
  // Both contexts go on success and failure alike. Each handle becomes -1, so destroyHandshakeInfo
  // does not release them a second time.
  releaseContextSSH(&handshakeInfo->exchangeHashContext);
  releaseContextSSH(&handshakeInfo->altExchangeHashContext);
  if (statusError(status)) return status;
  int32_t flow = cfiCheckSequence(0, CFI_SIGNED, -1, -1);

  Stream stream;
  status = openPacketStreamSSH(
      &stream, sessionInfo,
      handshakeInfo->isFixedGroup != 0 ? SSH_MSG_KEXDH_REPLY : SSH_MSG_KEX_DH_GEX_REPLY);
  if (statusOK(status)) status = swrite(&stream, keyBlob, keyBlobLength);
  if (statusOK(status)) {
    status = swrite(&stream, handshakeInfo->serverKeyexValue, handshakeInfo->serverKeyexValueLength);
  }
  if (statusOK(status)) status = swrite(&stream, signature, signatureLength);
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, &stream, 0);
  // Has to come before the EXT_INFO packet, because wrapPacketSSH2 refuses to work without a MAC
  // size and cipher block size. NEWKEYS itself is still wrapped as plaintext.
  if (statusOK(status)) status = initSecurityInfo(sessionInfo, handshakeInfo);
  int32_t offset = 0;
  // offset receives the position where the reply ended, so NEWKEYS is built and padded as a packet
  // of its own behind it in the same stream.
  if (statusOK(status)) status = continuePacketStreamSSH(&stream, SSH_MSG_NEWKEYS, &offset);
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, &stream, offset);
  setSessionFlag(sessionInfo, SESSION_FLAG_SECUREWRITE);
  if (statusOK(status) && handshakeInfo->sendExtInfo != 0) {
    status = continuePacketStreamSSH(&stream, SSH_MSG_EXT_INFO, &offset);
    if (statusOK(status)) status = writeExtensionsSSH(sessionInfo, &stream);
    if (statusOK(status)) status = wrapPacketSSH2(sessionInfo, &stream, offset, false);
  }
  if (statusOK(status)) status = sendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  wipeSSH(keyBlob, sizeof(keyBlob));
  if (statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_REPLY_SENT, -1, -1);
  return checkFlowSSH(flow, {CFI_SIGNED, CFI_REPLY_SENT});
}

[[nodiscard]] int32_t acceptService(SessionInfo* sessionInfo) noexcept {
  int32_t status = readHSPacketSSH2(sessionInfo, SSH_MSG_NEWKEYS, 1);
  if (statusError(status)) return status;
  // NEWKEYS arrives in plaintext, so the flag is set only after it has been read; the service
  // request that follows is the first protected packet.
  setSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD);
  const int32_t length = readHSPacketSSH2(sessionInfo, SSH_MSG_SERVICE_REQUEST, 13);
  if (statusError(length)) return length;
  char service[64];
  int32_t serviceLength = 0;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  status = readString32(&stream, service, 64, &serviceLength);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid service request packet");
  }
  // The length is compared first, so a longer name that starts with the same 12 characters is
  // refused as well.
  if (serviceLength != 12 || memcmp(service, "ssh-userauth", 12) != 0) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid service request packet '%s'",
           sanitiseString(service, 64, serviceLength));
  }
  status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_SERVICE_ACCEPT);
  if (statusOK(status)) status = writeString32(&stream, "ssh-userauth", 12);
  if (statusOK(status)) status = wrapSendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  return status;
}

// Can run twice for one session: the first activation may stop at processServerAuth with
// QUIL_ENVELOPE_RESOURCE, and the next one arrives with SESSION_FLAG_PARTIALOPEN set, skips the
// service exchange and carries on with authentication.
int32_t completeServerHandshake(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  const bool resumed = hasSessionFlag(sessionInfo, SESSION_FLAG_PARTIALOPEN);
  int32_t status = QUIL_OK;
  if (!resumed) {
    status = acceptService(sessionInfo);
    if (statusError(status)) return status;
  }
  // A resumption took the service on the first activation.
  int32_t flow = cfiCheckSequence(0, CFI_SERVICE_ACCEPTED, -1, -1);
  // Preset mode means that a user name was in the session before the first activation. On a
  // resumption it is false even if a name is present by then.
  const bool presetMode =
      !resumed && findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME) != nullptr;
  status = processServerAuth(sessionInfo, handshakeInfo, presetMode);
  // QUIL_ENVELOPE_RESOURCE is tested apart from errors because the application has to decide
  // first; returning at once keeps a channel from being opened for a user not yet accepted.
  if (status == QUIL_ENVELOPE_RESOURCE || statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_AUTHENTICATED, -1, -1);
  const int32_t length = readAuthPacketSSH2(sessionInfo, SSH_MSG_CHANNEL_OPEN, 21);
  if (statusError(length)) return length;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  status = processChannelOpen(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  flow = cfiCheckSequence(flow, CFI_CHANNEL_OPEN, -1, -1);
  return checkFlowSSH(flow, {CFI_SERVICE_ACCEPTED, CFI_AUTHENTICATED, CFI_CHANNEL_OPEN});
}

}  // namespace

// The slots hold checked words, not bare pointers; runPhase fetches each through sessionSlot
// before calling it.
int32_t initSSH2serverProcessing(SSHHandshakeInfo* handshakeInfo) noexcept {
  handshakeInfo->beginHandshakeFunction = makeCheckedWord(&beginServerHandshake);
  handshakeInfo->exchangeKeysFunction = makeCheckedWord(&exchangeServerKeys);
  handshakeInfo->completeHandshakeFunction = makeCheckedWord(&completeServerHandshake);
  return QUIL_OK;
}

}  // namespace qv
