// The master secret and the key block, derived with the TLS PRF through the system device, and
// the session's cipher and MAC contexts keyed from the block.
#include <cstring>
#include <initializer_list>

#include "core/services/services.h"
#include "devices/devices.h"
#include "platform/platform.h"
#include "sessions/tls_keymgmt.h"

namespace qv {
namespace {

// Turns the premaster secret into the 48-byte master secret, expands that into a key block, and
// loads the block's pieces into the session's record contexts. initCryptoSSL drives the work:
// createContexts fills the session's handles, tlsPrf derives first the master secret and then the
// block, and loadKeyBlock cuts the block up by role. The contexts must exist before the block is
// loaded, and the nonces, premaster, key size and negotiated algorithms must be in place before
// initCryptoSSL is called. A failure after the contexts are begun releases them again, so the
// session is not left half keyed.
inline constexpr int32_t MAX_LABEL = 32;
// Room for the longest label with a session hash and two nonces. The calls here need less: 22
// label bytes and the hash for the extended master secret, or 13 label bytes and two nonces for
// the other two derivations.
inline constexpr int32_t MAX_SEED = MAX_LABEL + TLS_SESSIONHASH_SIZE + 2 * TLS_NONCE_SIZE;
inline constexpr int32_t GCM_MODE = 4;
inline constexpr int32_t AEAD_SALT_SIZE = 4;

// Serves for MAC keys, cipher keys and IVs alike; the attribute says which one the bytes become.
// The cast only drops const for the message structure, as the bytes are input to a set operation.
[[nodiscard]] int32_t setKey(int32_t context, const uint8_t* data, int32_t length,
                             int32_t attribute) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(data), length);
  return krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// Handles go straight into the session, so a failure part way leaves the earlier ones live and the
// caller has to release them. An AEAD cipher authenticates its own records, so no MAC contexts are
// made for it.
[[nodiscard]] int32_t createContexts(SessionInfo* sessionInfo) noexcept {
  const bool isAEAD = hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD);
  int32_t status = QUIL_OK;
  if (!isAEAD) {
    status = createContextTLS(sessionInfo->integrityAlgo, &sessionInfo->readMacContext);
    if (statusOK(status)) {
      status = createContextTLS(sessionInfo->integrityAlgo, &sessionInfo->writeMacContext);
    }
  }
  if (statusOK(status)) {
    status = createContextTLS(sessionInfo->cipherAlgo, &sessionInfo->readCipherContext);
  }
  if (statusOK(status)) {
    status = createContextTLS(sessionInfo->cipherAlgo, &sessionInfo->writeCipherContext);
  }
  // The mode is set while the contexts still hold no key; loadKeyBlock loads the keys later.
  if (statusOK(status) && isAEAD) {
    for (const int32_t context : {sessionInfo->readCipherContext, sessionInfo->writeCipherContext}) {
      int32_t mode = GCM_MODE;
      status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &mode,
                               QUIL_ATTR_CTX_MODE);
      // Leaving at the first failure keeps a success on the write context from overwriting the
      // read context's error.
      if (statusError(status)) break;
    }
  }
  return status;
}

// The block cut in order: client MAC, server MAC, client key, server key, client IV (or salt),
// server IV (or salt). Our own items key the write side.
[[nodiscard]] int32_t loadKeyBlock(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                   const uint8_t* keyBlock, bool isClient) noexcept {
  const bool isAEAD = hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD);
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  // AEAD suites have no MAC keys in the block, so the cipher keys then start at offset 0.
  const int32_t macSize = isAEAD ? 0 : sessionInfo->macSize;
  const int32_t keySize = handshakeInfo->cipherKeySize;
  // The block is laid out by client and server, the session by read and write. A client writes
  // with the client items and reads with the server items; a server does the reverse. Both sides
  // must map them this way or neither can read the other's records.
  const int32_t clientMac = isClient ? sessionInfo->writeMacContext : sessionInfo->readMacContext;
  const int32_t serverMac = isClient ? sessionInfo->readMacContext : sessionInfo->writeMacContext;
  const int32_t clientCipher =
      isClient ? sessionInfo->writeCipherContext : sessionInfo->readCipherContext;
  const int32_t serverCipher =
      isClient ? sessionInfo->readCipherContext : sessionInfo->writeCipherContext;
  // With a 20-byte MAC key, 16-byte cipher key and 16-byte block, the MAC keys lie at 0 and 20,
  // the cipher keys at 40 and 56 and the IVs at 72 and 88, so 104 bytes are used.
  int32_t offset = 0, status = QUIL_OK;
  if (!isAEAD) {
    status = setKey(clientMac, keyBlock, macSize, QUIL_ATTR_CTX_KEY);
    if (statusOK(status)) status = setKey(serverMac, keyBlock + macSize, macSize, QUIL_ATTR_CTX_KEY);
    offset = 2 * macSize;
  }
  if (statusOK(status)) status = setKey(clientCipher, keyBlock + offset, keySize, QUIL_ATTR_CTX_KEY);
  if (statusOK(status)) {
    status = setKey(serverCipher, keyBlock + offset + keySize, keySize, QUIL_ATTR_CTX_KEY);
  }
  offset += 2 * keySize;
  if (statusError(status)) return status;
  if (isAEAD) {
    // The implicit part of each side's nonce.
    memcpy(isClient ? sslInfo->writeSalt : sslInfo->readSalt, keyBlock + offset, AEAD_SALT_SIZE);
    // The peer's salt follows our own or precedes it, depending on the role. With 16-byte keys the
    // client salt is at offset 32 and the server salt at 36.
    memcpy(isClient ? sslInfo->readSalt : sslInfo->writeSalt, keyBlock + offset + AEAD_SALT_SIZE,
           AEAD_SALT_SIZE);
    sslInfo->saltSize = AEAD_SALT_SIZE;
    return QUIL_OK;
  }
  // A stream cipher takes no IV from the block, so loading ends with the keys.
  if (sessionInfo->cipherAlgo == QUIL_ALGO_RC4 || sessionInfo->cipherBlockSize <= 1) {
    return QUIL_OK;
  }
  const int32_t ivSize = sessionInfo->cipherBlockSize;
  status = setKey(clientCipher, keyBlock + offset, ivSize, QUIL_ATTR_CTX_IV);
  if (statusOK(status)) status = setKey(serverCipher, keyBlock + offset + ivSize, ivSize, QUIL_ATTR_CTX_IV);
  return status;
}

}  // namespace

int32_t tlsPrf(const SessionInfo* sessionInfo, const SSLHandshakeInfo* handshakeInfo, void* out,
               int32_t outLength, const void* secret, int32_t secretLength, const char* label,
               const void* seed1, int32_t seed1Length, const void* seed2,
               int32_t seed2Length) noexcept {
  // The scan stops after 33 bytes, so an overlong label yields 33 and is refused below without
  // being read to its end.
  const int32_t labelLength = static_cast<int32_t>(strnlen(label, MAX_LABEL + 1));
  if (out == nullptr || secret == nullptr || labelLength < 1 || labelLength > MAX_LABEL ||
      seed1 == nullptr || seed1Length < 1 || seed2Length < 0 ||
      labelLength + seed1Length + seed2Length > MAX_SEED || (seed2Length > 0 && seed2 == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t seed[MAX_SEED];
  memcpy(seed, label, static_cast<size_t>(labelLength));
  memcpy(seed + labelLength, seed1, static_cast<size_t>(seed1Length));
  if (seed2Length > 0) {
    memcpy(seed + labelLength + seed1Length, seed2, static_cast<size_t>(seed2Length));
  }
  // TLS 1.2 runs its PRF on one SHA-2 hash, whose variant comes from prfHashParam; earlier
  // versions use the fixed MD5 and SHA-1 combination, so no hash is named for them.
  const bool isTLS12 = sessionInfo->version >= TLS_MINOR_VERSION_TLS12;
  MechanismDeriveInfo derive{out,
                             outLength,
                             secret,
                             secretLength,
                             isTLS12 ? QUIL_ALGO_SHA2 : QUIL_USE_DEFAULT,
                             isTLS12 ? handshakeInfo->prfHashParam : 0,
                             seed,
                             labelLength + seed1Length + seed2Length,
                             1};
  const int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_DERIVE), &derive,
                      isTLS12 ? MECHANISM_DERIVE_TLS12 : MECHANISM_DERIVE_TLS);
  platform::wipeMemory(seed, sizeof(seed));
  return status;
}

int32_t initCryptoSSL(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                      void* masterSecret, int32_t masterSecretMaxLength, bool isClient,
                      bool isResumedSession) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || masterSecret == nullptr ||
      masterSecretMaxLength < TLS_MASTERSECRET_SIZE ||
      masterSecretMaxLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t macSize = hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD) ? 0 : sessionInfo->macSize;
  // Checked before any context is made, so that loadKeyBlock cannot cut past the end of the block.
  // A 20-byte MAC, 32-byte key and 16-byte block give 2 * 68 = 136, which fits in 224.
  if (2 * (macSize + handshakeInfo->cipherKeySize + sessionInfo->cipherBlockSize) >
          TLS_KEYBLOCK_SIZE ||
      handshakeInfo->cipherKeySize < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = createContexts(sessionInfo);
  if (statusError(status)) {
    (void)destroySecurityContextsSSL(sessionInfo);
    return status;
  }
  // On resumption the premaster field already holds the earlier session's master secret, so it is
  // copied and no PRF is run. Any size other than 48 means that it was not filled that way.
  if (isResumedSession) {
    if (handshakeInfo->premasterSecretSize != TLS_MASTERSECRET_SIZE) {
      status = QUIL_ERROR_INTERNAL;
    } else {
      memcpy(masterSecret, handshakeInfo->premasterSecret, TLS_MASTERSECRET_SIZE);
    }
  } else if (hasTlsFlag(sessionInfo, TLS_PFLAG_EMS)) {
    // The extended form seeds the PRF with the transcript hash in place of the nonces, which ties
    // the master secret to this handshake. The hash must therefore be stored before this call.
    if (handshakeInfo->sessionHashSize < 1 || handshakeInfo->sessionHashSize > TLS_SESSIONHASH_SIZE) {
      status = QUIL_ERROR_INTERNAL;
    } else {
      status = tlsPrf(sessionInfo, handshakeInfo, masterSecret, TLS_MASTERSECRET_SIZE,
                      handshakeInfo->premasterSecret, handshakeInfo->premasterSecretSize,
                      "extended master secret", handshakeInfo->sessionHash,
                      handshakeInfo->sessionHashSize, nullptr, 0);
    }
  } else {
    status = tlsPrf(sessionInfo, handshakeInfo, masterSecret, TLS_MASTERSECRET_SIZE,
                    handshakeInfo->premasterSecret, handshakeInfo->premasterSecretSize,
                    "master secret", handshakeInfo->clientNonce, TLS_NONCE_SIZE,
                    handshakeInfo->serverNonce, TLS_NONCE_SIZE);
  }
  // The premaster has served its purpose.
  platform::wipeMemory(handshakeInfo->premasterSecret, sizeof(handshakeInfo->premasterSecret));
  // Done whether or not the derivation worked. With the size at 0, a second resumed call on the
  // same handshake data is refused.
  handshakeInfo->premasterSecretSize = 0;
  uint8_t keyBlock[TLS_KEYBLOCK_SIZE];
  if (statusOK(status)) {
    // The server nonce comes first here, while the master secret above takes the client nonce
    // first; swapping either order gives keys that the peer does not share. Asking for all 224
    // bytes does not alter the leading ones, as a longer PRF output only extends a shorter one.
    status = tlsPrf(sessionInfo, handshakeInfo, keyBlock, TLS_KEYBLOCK_SIZE, masterSecret,
                    TLS_MASTERSECRET_SIZE, "key expansion", handshakeInfo->serverNonce,
                    TLS_NONCE_SIZE, handshakeInfo->clientNonce, TLS_NONCE_SIZE);
  }
  if (statusOK(status)) status = loadKeyBlock(sessionInfo, handshakeInfo, keyBlock, isClient);
  platform::wipeMemory(keyBlock, sizeof(keyBlock));
  // The caller's whole buffer is wiped, not just the 48 bytes written, so no part of a master
  // secret outlives a failed setup.
  if (statusError(status)) {
    platform::wipeMemory(masterSecret, static_cast<size_t>(masterSecretMaxLength));
    (void)destroySecurityContextsSSL(sessionInfo);
  }
  return status;
}

}  // namespace qv
