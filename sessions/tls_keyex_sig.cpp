// The key-exchange signature: below TLS 1.2 over MD5 and SHA-1 of the nonces and parameters, in
// the SSL form; at TLS 1.2 over the one hash the signature record names.
#include "sessions/tls_keyex_sig.h"

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "mechanisms/mechanism.h"
#include "sessions/tls_hello.h"

namespace qv {
namespace {

// Makes and checks the two handshake signatures, the one over the key-exchange parameters and the
// one over the transcript. For the first, createKeyexHash builds finished hash contexts that
// keyexHashes groups by version; for the second, the handshake record already holds the contexts.
// Both then go through the same pair of helpers, writeSignature and checkSignature, which choose
// the record format from the session version. Hash contexts are owned handles with -1 for none, so
// error paths can release them without knowing how far the work got. On the checking side the
// stream is moved past the record only after everything has been accepted.
inline constexpr int32_t TLS_MIN_KEYEX_SIG = 126, TLS_MIN_KEYEX_SIG_ECC = 61;
// Caps the room offered to the signing call and the length accepted for a certificate-verify
// message.
inline constexpr int32_t TLS_MAX_SIGNATURE = 16383;
// How far the server's key may fall below the key-exchange key, in the units of
// QUIL_ATTR_CTX_KEYSIZE, before checkKeyexSignature refuses it.
inline constexpr int32_t DH_KEYSIZE_SLACK = 68, ECC_KEYSIZE_SLACK = 1;

// One row maps the hash byte of a TLS 1.2 signature record to the algorithm and size parameter
// that createKeyexHash takes. A size of 0 means that no size is set on the context, which then
// keeps its default.
struct HashID {
  int32_t id, algorithm, size;
};
// The TLS 1.2 hash IDs we take; SHA-1 (2) and older are refused.
constexpr HashID kHashIDs[] = {{4, QUIL_ALGO_SHA2, 0}, {5, QUIL_ALGO_SHA2, 48},
                               {6, QUIL_ALGO_SHA2, 64}};

// Drops one reference and marks the handle as empty. Releasing the same variable again therefore
// does nothing, which callers rely on for md5Hash, still -1 at TLS 1.2.
void releaseContext(int32_t* context) noexcept {
  if (*context >= 0) (void)krnlSendNotifier(*context, internalMessage(MSG_DEC_REFCOUNT));
  *context = -1;
}

// The cast is there because the kernel message takes a non-const pointer. A length of 0 finishes
// the hash instead of adding data.
[[nodiscard]] int32_t hashBytes(int32_t context, const void* data, int32_t length) noexcept {
  return krnlSendMessage(context, internalMessage(MSG_CTX_HASH), const_cast<void*>(data), length);
}

// The hashes both sides make: one at TLS 1.2, MD5 and SHA-1 below it.
[[nodiscard]] int32_t keyexHashes(const SessionInfo* sessionInfo,
                                  const SSLHandshakeInfo* handshakeInfo, int32_t hashAlgo,
                                  int32_t hashParam, const void* data, int32_t length,
                                  int32_t* hash, int32_t* md5Hash) noexcept {
  *md5Hash = -1;
  const bool isLTS = hasTlsFlag(sessionInfo, TLS_PFLAG_LTS);
  // The first hash is made at every version; below TLS 1.2 it is the SHA-1 half of the pair unless
  // the caller names another algorithm.
  int32_t status = createKeyexHash(handshakeInfo, hash, hashAlgo, hashParam, data, length, isLTS);
  if (statusOK(status) && sessionInfo->version < TLS_MINOR_VERSION_TLS12) {
    status = createKeyexHash(handshakeInfo, md5Hash, QUIL_ALGO_MD5, 0, data, length, isLTS);
  }
  // If the MD5 context fails after the first one was made, the first must go too: callers return
  // at once on an error and release nothing themselves.
  if (statusError(status)) releaseContext(hash);
  return status;
}

// The signature record into the stream: the SSL form over MD5 || SHA-1 below TLS 1.2 (the SHA-1
// hash being the second), the TLS 1.2 form over the one hash at 1.2.
[[nodiscard]] int32_t writeSignature(SessionInfo* sessionInfo, Stream* stream, int32_t hash,
                                     int32_t md5Hash) noexcept {
  void* signature = nullptr;
  int32_t room = 0, length = 0;
  // The signature is created directly in the stream's own buffer, so no copy is needed. The stream
  // position does not follow by itself, hence the sSkip at the end by the length actually
  // produced.
  int32_t status = sMemGetDataBlockRemaining(stream, &signature, &room);
  if (statusError(status)) return status;
  const int32_t maxLength = room < TLS_MAX_SIGNATURE ? room : TLS_MAX_SIGNATURE;
  if (sessionInfo->version < TLS_MINOR_VERSION_TLS12) {
    // In the SSL form the MD5 context is passed as the main hash and the SHA-1 context travels in
    // the last field of the parameters. checkSignature passes them in the same order; swapping
    // them on one side would make the signatures fail to verify.
    const SigParams params{FALSE_WORD, -1, -1, 0, nullptr, 0, hash};
    status = iQuilCreateSignature(signature, maxLength, &length, QUIL_IFORMAT_SSL,
                                  sessionInfo->privateKey, md5Hash, &params);
  } else {
    status = iQuilCreateSignature(signature, maxLength, &length, QUIL_IFORMAT_TLS12,
                                  sessionInfo->privateKey, hash, nullptr);
  }
  return statusOK(status) ? sSkip(stream, length, MAX_BUFFER_SIZE) : status;
}

// Mirror of writeSignature. The record includes its own header bytes, and the key is whichever
// context belongs to the peer: keyexContext for key exchange, peerAuthContext for certificate
// verify.
[[nodiscard]] int32_t checkSignature(const SessionInfo* sessionInfo, const void* record,
                                     int32_t recordLength, int32_t key, int32_t hash,
                                     int32_t md5Hash) noexcept {
  return sessionInfo->version >= TLS_MINOR_VERSION_TLS12
             ? iQuilCheckSignature(record, recordLength, QUIL_IFORMAT_TLS12, key, hash,
                                   QUIL_UNUSED, nullptr)
             : iQuilCheckSignature(record, recordLength, QUIL_IFORMAT_SSL, key, md5Hash, hash,
                                   nullptr);
}

}  // namespace

int32_t createKeyexHash(const SSLHandshakeInfo* handshakeInfo, int32_t* hashContext,
                        int32_t hashAlgo, int32_t hashParam, const void* data,
                        int32_t dataLength, bool isLTS) noexcept {
  // Empty data is refused here because a zero-length hash call would finish the hash early.
  if (handshakeInfo == nullptr || hashContext == nullptr || hashAlgo < 200 || hashAlgo > 299 ||
      data == nullptr || dataLength < 1 || dataLength > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *hashContext = -1;
  // TLS-LTS binds the parameters to the whole hellos, not just their nonces.
  uint8_t helloHash[TLS_NONCE_SIZE];
  int32_t helloHashLength = 0;
  if (isLTS) {
    // ltsHashValue finalises a copy of the running state, so this can be called twice in one
    // handshake step, for SHA-1 and then MD5, and give the same hello hash.
    const int32_t status = ltsHashValue(handshakeInfo, helloHash, TLS_NONCE_SIZE, &helloHashLength);
    if (statusError(status)) return status;
  }
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, hashAlgo);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &create, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  int32_t context = create.objectHandle;
  // The size selects the hash variant, for example 48 with QUIL_ALGO_SHA2, and so has to be set
  // before the first byte is hashed.
  if (hashParam != 0) {
    status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &hashParam,
                             QUIL_ATTR_CTX_BLOCKSIZE);
  }
  if (statusOK(status) && isLTS) status = hashBytes(context, helloHash, helloHashLength);
  // The order is fixed by the protocol: client nonce, server nonce, then the parameters. Either
  // side hashing in another order would get a different value.
  if (statusOK(status) && !isLTS) {
    status = hashBytes(context, handshakeInfo->clientNonce, TLS_NONCE_SIZE);
  }
  if (statusOK(status) && !isLTS) {
    status = hashBytes(context, handshakeInfo->serverNonce, TLS_NONCE_SIZE);
  }
  if (statusOK(status)) status = hashBytes(context, data, dataLength);
  // The zero-length call finalises the hash; the context can be signed or checked only after it.
  if (statusOK(status)) status = hashBytes(context, data, 0);
  // The context is handed to the caller only when complete. On failure it is released here and
  // *hashContext stays -1.
  if (statusError(status)) {
    releaseContext(&context);
    return status;
  }
  *hashContext = context;
  return QUIL_OK;
}

int32_t createKeyexSignature(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                             Stream* stream, const void* keyexData,
                             int32_t keyexDataLength) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || stream == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // With no algorithm recorded in the handshake, SHA-1 is used, which is also what the SSL form
  // needs for its second hash.
  const int32_t hashAlgo =
      handshakeInfo->keyexSigHashAlgo != 0 ? handshakeInfo->keyexSigHashAlgo : QUIL_ALGO_SHA1;
  int32_t hash = -1, md5Hash = -1;
  int32_t status = keyexHashes(sessionInfo, handshakeInfo, hashAlgo,
                               handshakeInfo->keyexSigHashParam, keyexData, keyexDataLength,
                               &hash, &md5Hash);
  if (statusError(status)) return status;
  status = writeSignature(sessionInfo, stream, hash, md5Hash);
  // Both contexts are released before the status is looked at, so a failed signature leaks
  // nothing, and the delay is inserted on success and failure alike.
  releaseContext(&hash);
  releaseContext(&md5Hash);
  // Blur the signing time.
  (void)insertCryptoDelay();
  return status;
}

int32_t checkKeyexSignature(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                            Stream* stream, const void* keyexData, int32_t keyexDataLength,
                            bool isECC) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || stream == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const int32_t left = sMemDataLeft(stream);
  // Besides refusing implausibly short records, this minimum makes the reads of bytes[0] to
  // bytes[3] below stay inside the block.
  if (left < (isECC ? TLS_MIN_KEYEX_SIG_ECC : TLS_MIN_KEYEX_SIG)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid key exchange signature length %d", left);
  }
  void* record = nullptr;
  // The record's real length is not known yet, so everything left in the stream is mapped and the
  // length is checked against it afterwards.
  int32_t status = sMemGetDataBlock(stream, &record, left);
  if (statusError(status)) return status;
  const auto* bytes = static_cast<const uint8_t*>(record);
  const bool tls12 = sessionInfo->version >= TLS_MINOR_VERSION_TLS12;
  int32_t hashAlgo = QUIL_ALGO_SHA1, hashParam = 0;
  if (tls12) {
    //   SignatureAndHashAlgorithm { uint8 hash; uint8 signature; }
    const HashID* row = nullptr;
    // The hash byte comes from the peer and is matched against the table only. A 5 gives SHA-2
    // with size 48; a 2 finds no row and ends in QUIL_ERROR_NOTAVAIL.
    for (const HashID& candidate : kHashIDs) {
      if (candidate.id == bytes[0]) row = &candidate;
    }
    if (row == nullptr) {
      retExt(QUIL_ERROR_NOTAVAIL, errorInfo,
             "Unsupported key exchange signature hash algorithm %d", bytes[0]);
    }
    hashAlgo = row->algorithm;
    hashParam = row->size;
  }
  // The record: (hash, signature,) a 16-bit length and the signature, held by the message.
  const int32_t lengthOffset = tls12 ? 2 : 0;
  // At TLS 1.2 a record starting 04 01 01 00 has sigLength 1 << 8 | 0 = 256 and recordLength 2 + 2
  // + 256 = 260; below TLS 1.2 the same signature takes 258 bytes. Bytes after the record are
  // allowed and stay in the stream.
  const int32_t sigLength = bytes[lengthOffset] << 8 | bytes[lengthOffset + 1];
  const int32_t recordLength = lengthOffset + 2 + sigLength;
  if (sigLength < 1 || recordLength > left) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid key exchange signature length %d", sigLength);
  }
  int32_t hash = -1, md5Hash = -1;
  status = keyexHashes(sessionInfo, handshakeInfo, hashAlgo, hashParam, keyexData,
                       keyexDataLength, &hash, &md5Hash);
  if (statusError(status)) return status;
  status = checkSignature(sessionInfo, record, recordLength, sessionInfo->keyexContext, hash,
                          md5Hash);
  releaseContext(&hash);
  releaseContext(&md5Hash);
  if (statusError(status)) {
    retExt(status, errorInfo, "Verification of server key exchange signature failed");
  }
  // A server key much smaller than the key exchange's would be the weak link.
  if (handshakeInfo->dhContext >= 0) {
    int32_t serverKeySize = 0, dhKeySize = 0;
    status = krnlSendMessage(sessionInfo->keyexContext, internalMessage(MSG_GET_ATTRIBUTE),
                             &serverKeySize, QUIL_ATTR_CTX_KEYSIZE);
    if (statusOK(status)) {
      status = krnlSendMessage(handshakeInfo->dhContext, internalMessage(MSG_GET_ATTRIBUTE),
                               &dhKeySize, QUIL_ATTR_CTX_KEYSIZE);
    }
    if (statusError(status)) return status;
    // With a DH key of 256 and the slack of 68, a server key of 188 passes and 187 is refused. The
    // ECC slack of 1 lets the server key be one unit smaller.
    if (serverKeySize < dhKeySize - (isECC ? ECC_KEYSIZE_SLACK : DH_KEYSIZE_SLACK)) {
      retExt(QUIL_ERROR_NOSECURE, errorInfo,
             "Server key size %d is much smaller than the key exchange's %d", serverKeySize,
             dhKeySize);
    }
  }
  return sSkip(stream, recordLength, MAX_BUFFER_SIZE);
}

int32_t createCertVerify(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                         Stream* stream) noexcept {
  // The MD5 context is required only below TLS 1.2, where the SSL form signs both hashes.
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || stream == nullptr ||
      handshakeInfo->certVerifyContext < 0 ||
      (sessionInfo->version < TLS_MINOR_VERSION_TLS12 && handshakeInfo->certVerifyMd5Context < 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = writeSignature(sessionInfo, stream, handshakeInfo->certVerifyContext,
                                        handshakeInfo->certVerifyMd5Context);
  // Released whether or not signing worked. Since both handles are then -1, a second call for the
  // same handshake is refused by the check above.
  releaseContext(&handshakeInfo->certVerifyContext);
  releaseContext(&handshakeInfo->certVerifyMd5Context);
  return status;
}

int32_t checkCertVerify(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo, Stream* stream,
                        int32_t length) noexcept {
  // The caller supplies the message length, and the whole message is passed on as the record; its
  // inner length field is not parsed here.
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || stream == nullptr ||
      length < 64 || length > TLS_MAX_SIGNATURE || handshakeInfo->certVerifyContext < 0 ||
      (sessionInfo->version < TLS_MINOR_VERSION_TLS12 && handshakeInfo->certVerifyMd5Context < 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  void* record = nullptr;
  int32_t status = sMemGetDataBlock(stream, &record, length);
  if (statusError(status)) return status;
  status = checkSignature(sessionInfo, record, length, sessionInfo->peerAuthContext,
                          handshakeInfo->certVerifyContext, handshakeInfo->certVerifyMd5Context);
  // An error leaves before the sSkip, so the stream moves past the message only once the signature
  // has verified. Both hash contexts stay with the handshake record, unlike in createCertVerify.
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Verification of client's certificate-verify message failed");
  }
  return sSkip(stream, length, MAX_BUFFER_SIZE);
}

}  // namespace qv
