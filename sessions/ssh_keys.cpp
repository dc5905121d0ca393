// The session's cipher and MAC contexts, and the six values derived from K and H that key them.
#include <cstring>
#include <initializer_list>

#include "contexts/context.h"
#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

constexpr int32_t MIN_DERIVED = 8;
// Two blocks of the smallest accepted hash give 20 + 20 = 40 bytes, so one extension step in
// deriveKeySSH is enough for every allowed length.
constexpr int32_t MAX_DERIVED = 40;

// Loads a key or an IV into a context, depending on the attribute.
[[nodiscard]] int32_t setString(int32_t context, const void* data, int32_t length,
                                int32_t attribute) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

[[nodiscard]] int32_t getNumeric(int32_t context, int32_t attribute, int32_t* value) noexcept {
  return krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// One of the six derived values: the letter mixed into its hash, the direction it serves and what
// it is used for. clientWrites is seen from the client, so a server reads with those values.
struct DerivedValue {
  char label;
  bool clientWrites;  // the client's write side takes it
  int32_t kind;       // 0 IV, 1 key, 2 MAC key
};
constexpr DerivedValue kDerivedValues[] = {{'A', true, 0}, {'B', false, 0}, {'C', true, 1},
                                           {'D', false, 1}, {'E', true, 2},  {'F', false, 2}};

}  // namespace

// The first block is hash(K || H || label || session id). If that is too short, a second one,
// hash(K || H || first block), is appended. Since only the label differs between calls, it alone
// separates the six values. output must have room for outputLength bytes, 8 to 40.
int32_t deriveKeySSH(int32_t hashAlgo, const uint8_t* secret, int32_t secretLength,
                     const uint8_t* exchangeHash, int32_t exchangeHashLength,
                     const uint8_t* sessionId, int32_t sessionIdLength, char label, bool omitSecret,
                     uint8_t* output, int32_t outputLength) noexcept {
  HashFunction hashFunction = nullptr;
  int32_t hashSize = 0;
  // Only 20- and 32-byte hashes are taken, because blocks below is sized for two hashes of at most
  // 32 bytes.
  if (outputLength < MIN_DERIVED || outputLength > MAX_DERIVED || exchangeHashLength < 1 ||
      sessionIdLength < 1 || statusError(getHashParameters(hashAlgo, 0, &hashFunction, &hashSize)) ||
      (hashSize != 20 && hashSize != 32)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Base state: K as an mpint, then H.
  HashState base{};
  // Peers with the SSH_QUIRK_NOSECRETINKEYS quirk leave K out, so the hash starts directly with H.
  if (omitSecret) {
    hashFunction(&base, nullptr, 0, exchangeHash, exchangeHashLength, HASH_START);
  } else {
    const uint8_t* bytes = secret;
    int32_t length = secretLength;
    while (length > 1 && bytes[0] == 0) {
      bytes++;
      length--;
    }
    if (bytes == nullptr || length < 1 || length > SSH_MAX_SECRET) return QUIL_ERROR_INTERNAL;
    // The same mpint encoding as in hashAsMPI. A different form of K here would give keys that
    // don't match the peer's.
    const bool needsZero = (bytes[0] & 0x80) != 0;
    uint8_t header[5];
    sshPutUint32(header, length + (needsZero ? 1 : 0));
    header[4] = 0;
    hashFunction(&base, nullptr, 0, header, needsZero ? 5 : 4, HASH_START);
    hashFunction(&base, nullptr, 0, bytes, length, HASH_CONTINUE);
    hashFunction(&base, nullptr, 0, exchangeHash, exchangeHashLength, HASH_CONTINUE);
  }
  uint8_t blocks[2 * 32];
  // Work on a copy, so that base still stands after K and H for the second block.
  HashState state = base;
  hashFunction(&state, nullptr, 0, &label, 1, HASH_CONTINUE);
  hashFunction(&state, blocks, hashSize, sessionId, sessionIdLength, HASH_END);
  // For a 32-byte key with a 20-byte hash, the first block gives 20 bytes and the second supplies
  // the other 12. The second starts again from base, as the label and session id don't belong in
  // it.
  if (outputLength > hashSize) {
    state = base;
    hashFunction(&state, blocks + hashSize, hashSize, blocks, hashSize, HASH_END);
  }
  memcpy(output, blocks, static_cast<size_t>(outputLength));
  // The hash states and blocks hold material from which the keys follow.
  wipeSSH(&state, sizeof(state));
  wipeSSH(&base, sizeof(base));
  wipeSSH(blocks, sizeof(blocks));
  return QUIL_OK;
}

// Creates a cipher and a MAC context for each direction, without keys yet, and records the block
// and MAC sizes that initSecurityInfo needs to derive values of the right length. On failure
// everything is released, so the caller has nothing to undo.
int32_t initSecurityContextsSSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  const int32_t owner = sessionInfo->ownerHandle;
  int32_t status = createContextSSH(owner, sessionInfo->cipherAlgo, &sessionInfo->readCipherContext);
  if (statusOK(status)) {
    status = createContextSSH(owner, sessionInfo->cipherAlgo, &sessionInfo->writeCipherContext);
  }
  if (statusOK(status)) {
    status = createContextSSH(owner, sessionInfo->integrityAlgo, &sessionInfo->readMacContext);
  }
  if (statusOK(status)) {
    status = createContextSSH(owner, sessionInfo->integrityAlgo, &sessionInfo->writeMacContext);
  }
  if (statusOK(status) && handshakeInfo->cipherKeySize > 0) {
    for (const int32_t context : {sessionInfo->readCipherContext, sessionInfo->writeCipherContext}) {
      // A fresh copy for each context, since the message takes a non-const pointer.
      int32_t keySize = handshakeInfo->cipherKeySize;
      status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &keySize,
                               QUIL_ATTR_CTX_KEYSIZE);
      if (statusError(status)) break;
    }
  }
  if (statusOK(status)) {
    status = getNumeric(sessionInfo->readCipherContext, QUIL_ATTR_CTX_BLOCKSIZE,
                        &sessionInfo->cipherBlockSize);
  }
  // For a MAC context the block size is the length of its output, which also serves as the usual
  // MAC key length.
  if (statusOK(status)) {
    status = getNumeric(sessionInfo->readMacContext, QUIL_ATTR_CTX_BLOCKSIZE, &sessionInfo->macSize);
  }
  if (statusError(status)) destroySecurityContextsSSH(sessionInfo);
  return status;
}

// Releases keyexContext as well as the four cipher and MAC contexts, so a failure in either setup
// function gives that one up too.
void destroySecurityContextsSSH(SessionInfo* sessionInfo) noexcept {
  for (int32_t* context : {&sessionInfo->keyexContext, &sessionInfo->readCipherContext,
                           &sessionInfo->writeCipherContext, &sessionInfo->readMacContext,
                           &sessionInfo->writeMacContext}) {
    releaseContextSSH(context);
  }
}

// Creates the contexts, then derives and loads the six values one at a time. Must run after
// completeKeyex, which fills in sharedSecret and exchangeHash.
int32_t initSecurityInfo(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  int32_t status = initSecurityContextsSSH(sessionInfo, handshakeInfo);
  // The contexts have already been released by the failed call.
  if (statusError(status)) return status;
  const bool isServer = isServerSession(sessionInfo);
  const bool shortMacKey = (sshQuirks(sessionInfo) & SSH_QUIRK_SHORTHMACKEY) != 0;
  const bool omitSecret = (sshQuirks(sessionInfo) & SSH_QUIRK_NOSECRETINKEYS) != 0;
  uint8_t value[MAX_DERIVED];
  for (const DerivedValue& derived : kDerivedValues) {
    // On the client 'A' gives true != false, so it goes to the write side. On the server true !=
    // true is false, and the same value goes to the read side.
    const bool toWrite = derived.clientWrites != isServer;
    int32_t length = 0, context = -1, attribute = QUIL_ATTR_CTX_KEY;
    switch (derived.kind) {
      case 0:
        length = sessionInfo->cipherBlockSize;
        context = toWrite ? sessionInfo->writeCipherContext : sessionInfo->readCipherContext;
        attribute = QUIL_ATTR_CTX_IV;
        break;
      case 1:
        length = handshakeInfo->cipherKeySize;
        context = toWrite ? sessionInfo->writeCipherContext : sessionInfo->readCipherContext;
        break;
      default:
        // Peers with the SSH_QUIRK_SHORTHMACKEY quirk key their MAC with 16 bytes whatever the
        // MAC's size.
        length = shortMacKey ? 16 : sessionInfo->macSize;
        context = toWrite ? sessionInfo->writeMacContext : sessionInfo->readMacContext;
        break;
    }
    // The one key exchange of a connection: H is also the session identifier.
    status = deriveKeySSH(handshakeInfo->exchangeHashAlgo, handshakeInfo->sharedSecret,
                          handshakeInfo->sharedSecretLength, handshakeInfo->exchangeHash,
                          handshakeInfo->exchangeHashLength, handshakeInfo->exchangeHash,
                          handshakeInfo->exchangeHashLength, derived.label, omitSecret, value,
                          length);
    if (statusOK(status)) status = setString(context, value, length, attribute);
    // Wiped before the status is looked at, so a failed load leaves no key on the stack either.
    wipeSSH(value, sizeof(value));
    if (statusError(status)) break;
  }
  if (statusError(status)) destroySecurityContextsSSH(sessionInfo);
  return status;
}

}  // namespace qv
