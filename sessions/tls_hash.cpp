// The handshake transcript: every handshake message sent or received, without record headers,
// hashed into the MD5, SHA-1 and SHA-2 contexts that exist; the session hash and the Finished
// values derived from clones of them.
#include "sessions/tls_hash.h"

#include <cstring>

#include "core/kernel/kernel.h"
#include "devices/devices.h"

namespace qv {
namespace {

// Keeps a running hash of the handshake messages and turns it into the values that both sides must
// agree on. Message bytes enter the contexts through hashHSData; the two packet functions locate
// them in a stream first. Finalising ends a context, so createSessionHash works on clones and
// leaves the running contexts open for later messages. The two Finished functions finalise the
// contexts they are handed, so they need clones while the transcript goes on. A handle below zero
// stands for a hash that isn't in use.
inline constexpr int32_t TLS_MAX_LABEL = 64;
inline constexpr int32_t MD5_SIZE = 16, SHA1_SIZE = 20, SHA2_MAX_SIZE = 64;
inline constexpr int32_t TLS_MIN_MASTER = 16, TLS_MAX_MASTER = 64;

// Writes through a volatile pointer so that the compiler can't drop the stores as dead, as it
// could with a plain memset on a buffer about to go out of scope.
void wipe(void* buffer, size_t length) noexcept {
  volatile uint8_t* bytes = static_cast<volatile uint8_t*>(buffer);
  for (size_t i = 0; i < length; i++) bytes[i] = 0;
}

// Gives up our reference and sets the handle to -1, so a second call on the same variable does
// nothing and error paths can pass handles that were not created yet.
void releaseContext(int32_t* context) noexcept {
  if (*context >= 0) (void)krnlSendNotifier(*context, internalMessage(MSG_DEC_REFCOUNT));
  *context = -1;
}

// Derives the Finished value from the seed label || hashes, in that order. It checks no lengths
// itself: the callers must have limited the label to 64 bytes through finishedArgsValid and the
// hash bytes to 64.
[[nodiscard]] int32_t finishedPrf(int32_t mechanism, int32_t hashAlgo, int32_t hashParam,
                                  void* buffer, int32_t outLength, const char* label,
                                  int32_t labelLength, const uint8_t* hashes,
                                  int32_t hashLength, const void* masterSecret,
                                  int32_t masterSecretLength) noexcept {
  // The largest use is a 64-byte label with a 64-byte hash, 128 of the 144 bytes. A 15-byte label
  // with a 32-byte hash takes 47.
  uint8_t seed[TLS_MAX_LABEL + MD5_SIZE + SHA2_MAX_SIZE];
  memcpy(seed, label, static_cast<size_t>(labelLength));
  memcpy(seed + labelLength, hashes, static_cast<size_t>(hashLength));
  MechanismDeriveInfo derive{buffer, outLength,  masterSecret, masterSecretLength,
                             hashAlgo, hashParam, seed,         labelLength + hashLength,
                             1};
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_DERIVE),
                                         &derive, mechanism);
  // Comes before the status is returned, so the stack copy is cleared whether or not the
  // derivation worked.
  wipe(seed, sizeof(seed));
  return status;
}

// The preconditions that the two Finished functions share. The label limit keeps the copy into the
// seed of finishedPrf in bounds. The size of the output buffer is left to the callers, since the
// length they need differs.
[[nodiscard]] bool finishedArgsValid(const void* buffer, const int32_t* length, const char* label,
                                     int32_t labelLength, const void* masterSecret,
                                     int32_t masterSecretLength) noexcept {
  return buffer != nullptr && length != nullptr && label != nullptr && labelLength >= 1 &&
         labelLength <= TLS_MAX_LABEL && masterSecret != nullptr &&
         masterSecretLength >= TLS_MIN_MASTER && masterSecretLength <= TLS_MAX_MASTER;
}

}  // namespace

// Messages must arrive in the order they crossed the wire, because the peer hashes the same
// sequence. Empty input is refused: a hash call of length zero is how getSessionHash finalises a
// context, so it would end the transcript early.
int32_t hashHSData(SSLHandshakeInfo* handshakeInfo, const void* data, int32_t length) noexcept {
  if (handshakeInfo == nullptr || data == nullptr || length < 1 || length > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t contexts[] = {handshakeInfo->md5Context, handshakeInfo->sha1Context,
                              handshakeInfo->sha2Context};
  for (const int32_t context : contexts) {
    if (context < 0) continue;
    const int32_t status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH),
                                           const_cast<void*>(data), length);
    // A failure here can leave earlier contexts one message ahead of later ones, so the transcript
    // can't be used any further.
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

// Hashes from the current position to the end of the stream, so it has to run before the message
// is parsed; bytes already read would be missing from the transcript.
int32_t hashHSPacketRead(SSLHandshakeInfo* handshakeInfo, Stream* stream) noexcept {
  const int32_t length = sMemDataLeft(stream);
  if (length < 1) return QUIL_ERROR_INTERNAL;
  void* data = nullptr;
  const int32_t status = sMemGetDataBlock(stream, &data, length);
  return statusOK(status) ? hashHSData(handshakeInfo, data, length) : status;
}

int32_t hashHSPacketWrite(SSLHandshakeInfo* handshakeInfo, Stream* stream,
                          int32_t packetStart) noexcept {
  // With packetStart 100 and a 5-byte record header, a stream position of 150 gives dataStart 105
  // and 45 bytes to hash.
  const int32_t dataStart = packetStart + TLS_HEADER_SIZE;
  const int32_t length = stell(stream) - dataStart;
  if (packetStart < 0 || length < 1) return QUIL_ERROR_INTERNAL;
  void* data = nullptr;
  const int32_t status = sMemGetDataBlockAbs(stream, dataStart, &data, length);
  return statusOK(status) ? hashHSData(handshakeInfo, data, length) : status;
}

// The algorithm must be that of hashContext, whose state is copied into the new context. On
// success the caller owns the clone. Callers preset their handle to -1, since the argument check
// returns before *clone is written.
int32_t cloneHashContext(int32_t hashContext, int32_t algorithm, int32_t* clone) noexcept {
  if (clone == nullptr || hashContext < 0) return QUIL_ERROR_INTERNAL;
  *clone = -1;
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, algorithm);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &create, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  status = krnlSendMessage(hashContext, internalMessage(MSG_CLONE), nullptr, create.objectHandle);
  if (statusError(status)) {
    releaseContext(&create.objectHandle);
    return status;
  }
  *clone = create.objectHandle;
  return QUIL_OK;
}

int32_t getSessionHash(int32_t hashContext, void* buffer, int32_t bufferMaxLength,
                       int32_t* length) noexcept {
  if (buffer == nullptr || length == nullptr || bufferMaxLength < MD5_SIZE ||
      bufferMaxLength > SHA2_MAX_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  // The zero length finalises the context; the hash value can be read only after that, and no more
  // data can be added.
  int32_t status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), buffer, 0);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, buffer, bufferMaxLength);
  status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_HASHVALUE);
  if (statusOK(status)) *length = msgData.length;
  return status;
}

// Requires certVerifyContext to be -1 still, since overwriting an earlier clone would lose the
// handle needed to release it.
int32_t createSessionHash(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr ||
      handshakeInfo->certVerifyContext != -1) {
    return QUIL_ERROR_INTERNAL;
  }
  handshakeInfo->sessionHashSize = 0;
  int32_t status = QUIL_OK, length = 0;
  if (sessionInfo->version < TLS_MINOR_VERSION_TLS12) {
    // MD5 || SHA-1 of the messages so far.
    int32_t md5Clone = -1, sha1Clone = -1, sha1Length = 0;
    status = cloneHashContext(handshakeInfo->md5Context, QUIL_ALGO_MD5, &md5Clone);
    if (statusOK(status)) {
      status = cloneHashContext(handshakeInfo->sha1Context, QUIL_ALGO_SHA1, &sha1Clone);
    }
    // MD5 fills bytes 0 to 15 of sessionHash and SHA-1 bytes 16 to 35, which makes sessionHashSize
    // 36.
    if (statusOK(status)) status = getSessionHash(md5Clone, handshakeInfo->sessionHash, MD5_SIZE, &length);
    if (statusOK(status)) {
      status = getSessionHash(sha1Clone, handshakeInfo->sessionHash + MD5_SIZE, SHA1_SIZE,
                              &sha1Length);
    }
    // Until the handles are stored in handshakeInfo the clones belong to this function. One that
    // was not created is still -1 and is skipped.
    if (statusError(status)) {
      releaseContext(&md5Clone);
      releaseContext(&sha1Clone);
      return status;
    }
    // Both stay for a CertificateVerify over MD5 || SHA-1.
    handshakeInfo->certVerifyContext = sha1Clone;
    handshakeInfo->certVerifyMd5Context = md5Clone;
    handshakeInfo->sessionHashSize = length + sha1Length;
    return QUIL_OK;
  }
  const bool haveSha2 = handshakeInfo->sha2Context >= 0;
  int32_t clone = -1;
  // The algorithm follows the same choice as the context, so that the clone matches its source.
  status = cloneHashContext(haveSha2 ? handshakeInfo->sha2Context : handshakeInfo->sha1Context,
                            haveSha2 ? QUIL_ALGO_SHA2 : QUIL_ALGO_SHA1, &clone);
  if (statusOK(status)) {
    status = getSessionHash(clone, handshakeInfo->sessionHash, TLS_SESSIONHASH_SIZE, &length);
  }
  if (statusError(status)) {
    releaseContext(&clone);
    return status;
  }
  handshakeInfo->certVerifyContext = clone;
  handshakeInfo->sessionHashSize = length;
  return QUIL_OK;
}

int32_t completeTLSHashedMAC(int32_t md5Context, int32_t sha1Context, void* buffer,
                             int32_t bufferMaxLength, int32_t* length, const char* label,
                             int32_t labelLength, const void* masterSecret,
                             int32_t masterSecretLength) noexcept {
  if (!finishedArgsValid(buffer, length, label, labelLength, masterSecret, masterSecretLength) ||
      bufferMaxLength < TLS_FINISHED_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  uint8_t hashes[MD5_SIZE + SHA1_SIZE];
  int32_t md5Length = 0, sha1Length = 0;
  int32_t status = getSessionHash(md5Context, hashes, MD5_SIZE, &md5Length);
  if (statusOK(status)) status = getSessionHash(sha1Context, hashes + MD5_SIZE, SHA1_SIZE, &sha1Length);
  // The seed takes 36 bytes whatever was returned, so a shorter value would bring uninitialised
  // stack bytes into it.
  if (statusOK(status) && (md5Length != MD5_SIZE || sha1Length != SHA1_SIZE)) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status)) {
    // No hash is chosen here because the PRF of TLS 1.0 and 1.1 is fixed to MD5 and SHA-1
    // together.
    status = finishedPrf(MECHANISM_DERIVE_TLS, QUIL_USE_DEFAULT, 0, buffer, TLS_FINISHED_SIZE, label,
                         labelLength, hashes, MD5_SIZE + SHA1_SIZE, masterSecret,
                         masterSecretLength);
  }
  if (statusOK(status)) *length = TLS_FINISHED_SIZE;
  return status;
}

int32_t completeTLS12HashedMAC(int32_t sha2Context, void* buffer, int32_t bufferMaxLength,
                               int32_t* length, const char* label, int32_t labelLength,
                               const void* masterSecret, int32_t masterSecretLength,
                               bool isLTS) noexcept {
  // Chosen before the buffer check, so a 12-byte buffer is enough normally but is refused with
  // isLTS.
  const int32_t outLength = isLTS ? TLS_LTS_FINISHED_SIZE : TLS_FINISHED_SIZE;
  if (!finishedArgsValid(buffer, length, label, labelLength, masterSecret, masterSecretLength) ||
      bufferMaxLength < outLength) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  uint8_t hash[SHA2_MAX_SIZE];
  int32_t hashLength = 0;
  int32_t status = getSessionHash(sha2Context, hash, SHA2_MAX_SIZE, &hashLength);
  if (statusOK(status)) {
    // The PRF's hash is SHA-256 unless the transcript is a longer SHA-2.
    status = finishedPrf(MECHANISM_DERIVE_TLS12, QUIL_ALGO_SHA2, hashLength == 32 ? 0 : hashLength,
                         buffer, outLength, label, labelLength, hash, hashLength, masterSecret,
                         masterSecretLength);
  }
  if (statusOK(status)) *length = outLength;
  return status;
}

}  // namespace qv
