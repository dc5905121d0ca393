// The key material of one handshake: the transcript hash contexts, the Diffie-Hellman context,
// and the premaster secrets of every key exchange (pre-shared key, RSA key transport).
#include "sessions/tls_keymgmt.h"

#include <cstring>

#include "contexts/context.h"
#include "core/services/services.h"
#include "devices/devices.h"
#include "encodings/encodings.h"
#include "mechanisms/pkcs1_wrap.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Sets up the contexts a handshake works with and produces the premaster secret for the pre-shared
// key and RSA exchanges. initHandshakeCryptInfoTLS opens the transcript hashes and marks the other
// handles as empty, so it has to run before a DH or certificate-verify context is stored in the
// record. For RSA, the client's wrapPremasterSecret and the server's unwrapPremasterSecret both
// leave the secret in the handshake record, starting with the version the client offered. The
// pre-shared key form is built in a buffer of the caller's instead. Handles use -1 for none
// throughout.
inline constexpr int32_t PKIUSER_BUFFER_SIZE = 64;
inline constexpr int32_t MAX_OTHER_SECRET = 512;
inline constexpr int32_t KEYLESS_DH_SIZE = 256;  // 2048 bits: peers refuse smaller groups
inline constexpr char DH_LABEL[] = "TLS key agreement key";

// Drops one reference and sets the handle to -1, so handles that were never filled, or were
// already released, can be passed again without effect.
void releaseHandle(int32_t* handle) noexcept {
  if (*handle >= 0) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
  *handle = -1;
}

[[nodiscard]] int32_t createHash(int32_t algorithm, int32_t* handle) noexcept {
  return createContextTLS(algorithm, handle);
}

// Writes in chunks of at most 64 bytes: a length of 150 goes out as 64, 64 and 22. The loop has a
// fixed upper bound, and whatever is still unwritten when it ends turns into an error instead of a
// short secret.
[[nodiscard]] int32_t writeZeroes(Stream* stream, int32_t length) noexcept {
  static constexpr uint8_t zeroes[64] = {};
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && length > 0; i++) {
    const int32_t chunk = length < 64 ? length : 64;
    const int32_t status = swrite(stream, zeroes, chunk);
    if (statusError(status)) return status;
    length -= chunk;
  }
  return length == 0 ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// The mechanism drops leading zero bytes of the RSA result, but the encrypted premaster is
// exactly as long as the key's modulus: strict peers decrypt a shorter value to garbage.
[[nodiscard]] int32_t padToKeySize(int32_t keyContext, uint8_t* data, int32_t dataMaxLength,
                                   int32_t* dataLength) noexcept {
  int32_t keySize = 0;
  const int32_t status = krnlSendMessage(keyContext, internalMessage(MSG_GET_ATTRIBUTE), &keySize,
                                         QUIL_ATTR_CTX_KEYSIZE);
  if (statusError(status)) return status;
  const int32_t length = *dataLength;
  // Guards the move below: the padded value has to fit the caller's buffer, and a result longer
  // than the modulus cannot be a valid block for this key.
  if (length < 1 || keySize < length || keySize > dataMaxLength) return QUIL_ERROR_INTERNAL;
  const int32_t padding = keySize - length;
  if (padding == 0) return QUIL_OK;
  // For a 256-byte key and a 254-byte result, the data moves up by 2 and bytes 0 and 1 become
  // zero, which leaves the big-endian number unchanged. The ranges overlap, so memmove is needed,
  // and the zeroes may be written only after the move.
  std::memmove(data + padding, data, static_cast<size_t>(length));
  std::memset(data, 0, static_cast<size_t>(padding));
  *dataLength = keySize;
  return QUIL_OK;
}

}  // namespace

// Creates an empty context of the given algorithm, which the caller then owns. The handle is set
// to -1 first, so after a failure it can still be passed to releaseHandle.
int32_t createContextTLS(int32_t algorithm, int32_t* handle) noexcept {
  if (handle == nullptr) return QUIL_ERROR_INTERNAL;
  *handle = -1;
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, algorithm);
  const int32_t status = krnlSendMessage(
      SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &create, OBJTYPE_CONTEXT);
  if (statusOK(status)) *handle = create.objectHandle;
  return status;
}

int32_t initHandshakeCryptInfoTLS(SessionInfo* sessionInfo,
                                  SSLHandshakeInfo* handshakeInfo) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // These are filled later in the handshake, if at all. Other code tests them for a value of 0 or
  // above, so they must be -1 before anything here can fail.
  handshakeInfo->dhContext = handshakeInfo->certVerifyContext = -1;
  handshakeInfo->certVerifyMd5Context = -1;
  int32_t status = createHash(QUIL_ALGO_MD5, &handshakeInfo->md5Context);
  if (statusOK(status)) status = createHash(QUIL_ALGO_SHA1, &handshakeInfo->sha1Context);
  // The single SHA-2 transcript is needed only from TLS 1.2 on; below that, this function leaves
  // sha2Context as it found it.
  if (statusOK(status) && sessionInfo->version >= TLS_MINOR_VERSION_TLS12) {
    status = createHash(QUIL_ALGO_SHA2, &handshakeInfo->sha2Context);
  }
  if (statusError(status)) {
    releaseHandle(&handshakeInfo->md5Context);
    releaseHandle(&handshakeInfo->sha1Context);
    releaseHandle(&handshakeInfo->sha2Context);
  }
  return status;
}

// Builds a DH context in one of three ways: from received parameters in keyData; without them,
// from built-in parameters as large as privateKey; or, with neither, from built-in parameters of
// the default size. QUIL_UNUSED as privateKey means there is no key to match.
int32_t initDHcontextSSL(int32_t* dhContext, const void* keyData, int32_t keyDataLength,
                         int32_t privateKey, int32_t eccCurve, bool isLTS) noexcept {
  // Pointer and length must agree: data needs a length of at least 1, and no data needs a length
  // of exactly 0.
  if (dhContext == nullptr || eccCurve < 0 || eccCurve > 6 ||
      (keyData != nullptr && (keyDataLength < 1 || keyDataLength > MAX_INTLENGTH_SHORT)) ||
      (keyData == nullptr && keyDataLength != 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  *dhContext = -1;
  // This build has no ECC contexts.
  if (eccCurve != 0) return QUIL_ERROR_NOTAVAIL;
  int32_t keySize = KEYLESS_DH_SIZE;
  // Matching the group to the private key keeps the key exchange from being weaker or needlessly
  // slower than the authentication. With keyData the size comes from the parameters themselves and
  // keySize is not used.
  if (keyData == nullptr && privateKey != QUIL_UNUSED) {
    const int32_t status = krnlSendMessage(privateKey, internalMessage(MSG_GET_ATTRIBUTE),
                                           &keySize, QUIL_ATTR_CTX_KEYSIZE);
    if (statusError(status)) return status;
  }
  int32_t context = -1;
  int32_t status = createContextTLS(QUIL_ALGO_DH, &context);
  if (statusError(status)) return status;
  MessageData msgData;
  // The label goes in without its terminating zero, as 21 characters.
  setMessageData(&msgData, const_cast<char*>(DH_LABEL), static_cast<int32_t>(sizeof(DH_LABEL) - 1));
  status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_LABEL);
  if (statusOK(status)) {
    if (keyData != nullptr) {
      setMessageData(&msgData, const_cast<void*>(keyData), keyDataLength);
      // TLS-LTS key data uses a different layout, so the attribute tells the context which one to
      // parse.
      status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                               isLTS ? QUIL_IATTR_KEY_SSL_EXT : QUIL_IATTR_KEY_SSL);
    } else {
      status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &keySize,
                               QUIL_IATTR_DH_FIXEDPARAMS);
      // The size was chosen on this side and did not arrive as key data, so a failure is reported
      // as internal and not as bad input.
      if (statusError(status)) status = QUIL_ERROR_INTERNAL;
    }
  }
  // The new context stays in a local variable until its key or parameters are loaded, so
  // *dhContext never refers to a half-built one.
  if (statusError(status)) {
    releaseHandle(&context);
    return status;
  }
  *dhContext = context;
  return QUIL_OK;
}

// Combines the pre-shared key with an optional other secret. With a 16-byte key and no other
// secret the result is 2 + 16 zeroes + 2 + 16 = 36 bytes; with a 256-byte other secret it is 2 +
// 256 + 2 + 16 = 276. *premasterSecretLength is 0 after a failure past the argument checks.
int32_t createSharedPremasterSecret(void* premasterSecret, int32_t premasterSecretMaxLength,
                                    int32_t* premasterSecretLength, const void* password,
                                    int32_t passwordLength, const void* otherSecret,
                                    int32_t otherSecretLength, bool isEncodedValue) noexcept {
  if (premasterSecret == nullptr || premasterSecretLength == nullptr || password == nullptr ||
      premasterSecretMaxLength < 1 || premasterSecretMaxLength > MAX_INTLENGTH_SHORT ||
      passwordLength < 1 || passwordLength > MAX_INTLENGTH_SHORT ||
      (otherSecret != nullptr &&
       (otherSecretLength < 1 || otherSecretLength > MAX_OTHER_SECRET)) ||
      (otherSecret == nullptr && otherSecretLength != 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  *premasterSecretLength = 0;
  uint8_t decoded[PKIUSER_BUFFER_SIZE];
  const void* key = password;
  int32_t keyLength = passwordLength;
  int32_t status = QUIL_OK;
  // An encoded password is text standing for a binary key. From here on key and keyLength describe
  // the decoded bytes, so the length fields and the run of zeroes follow the decoded length and
  // not that of the text.
  if (isEncodedValue) {
    status = decodePKIUserValue(decoded, PKIUSER_BUFFER_SIZE, &keyLength,
                                static_cast<const char*>(password), passwordLength);
    if (statusError(status)) {
      platform::wipeMemory(decoded, sizeof(decoded));
      return status;
    }
    key = decoded;
  }
  // RFC 4279: uint16 length, other_secret (zeroes of the key's length for plain PSK); uint16
  // length, psk.
  Stream stream;
  sMemOpen(&stream, premasterSecret, premasterSecretMaxLength);
  if (otherSecret != nullptr) {
    status = writeUint16(&stream, otherSecretLength);
    if (statusOK(status)) status = swrite(&stream, otherSecret, otherSecretLength);
  } else {
    status = writeUint16(&stream, keyLength);
    if (statusOK(status)) status = writeZeroes(&stream, keyLength);
  }
  if (statusOK(status)) status = writeUint16(&stream, keyLength);
  if (statusOK(status)) status = swrite(&stream, key, keyLength);
  // The position has to be read before the stream is disconnected from the buffer.
  if (statusOK(status)) *premasterSecretLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  // The decoded key is secret and is wiped on success and failure alike.
  platform::wipeMemory(decoded, sizeof(decoded));
  if (statusError(status)) {
    // A failed write may already have left part of the key in the caller's buffer, so the whole
    // buffer is cleared.
    platform::wipeMemory(premasterSecret, static_cast<size_t>(premasterSecretMaxLength));
  }
  return status;
}

int32_t wrapPremasterSecret(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                            void* data, int32_t dataMaxLength, int32_t* dataLength) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || data == nullptr ||
      dataLength == nullptr || dataMaxLength < 1 || dataMaxLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  *dataLength = 0;
  uint8_t* premaster = handshakeInfo->premasterSecret;
  // The first two bytes carry the version from the ClientHello, not the one agreed later. The
  // server puts in the version it saw offered, so a hello altered on the way gives the two sides
  // different secrets and the handshake fails.
  premaster[0] = 3;
  premaster[1] = static_cast<uint8_t>(handshakeInfo->clientOfferedVersion);
  MessageData msgData;
  // Only the bytes behind the version are random; filling from the start would overwrite it.
  setMessageData(&msgData, premaster + 2, TLS_RSA_PREMASTER_SIZE - 2);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM);
  if (statusError(status)) return status;
  handshakeInfo->premasterSecretSize = TLS_RSA_PREMASTER_SIZE;
  MechanismWrapInfo wrap{data,        dataMaxLength, premaster,   TLS_RSA_PREMASTER_SIZE,
                         QUIL_UNUSED, sessionInfo->keyexContext, QUIL_UNUSED, QUIL_UNUSED};
  if (testhooks::tlsPremasterHook != nullptr) {
    // A test sends a faulty block in place of the sound one.
    status = testhooks::tlsPremasterHook(sessionInfo, handshakeInfo, &wrap);
  } else {
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &wrap,
                             MECHANISM_ENC_PKCS1_RAW);
  }
  // The mechanism reports the length it produced in the wrap record, so this is read after the
  // call. It may be shorter than the modulus, which padToKeySize then corrects.
  int32_t wrappedLength = wrap.wrappedDataLength;
  if (statusOK(status)) {
    status = padToKeySize(sessionInfo->keyexContext, static_cast<uint8_t*>(data), dataMaxLength,
                          &wrappedLength);
  }
  // *dataLength stays 0 unless encryption and padding have both worked.
  if (statusOK(status)) *dataLength = wrappedLength;
  return status;
}

int32_t unwrapPremasterSecret(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                              const void* data, int32_t dataLength) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || data == nullptr ||
      dataLength < 1 || dataLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // Bad padding, a payload of another length and wrong version bytes must look exactly like a
  // sound block: the mechanism leaves random bytes in place of a bad payload, the version is
  // overwritten either way, and the mismatch shows only as a wrong Finished.
  uint8_t* premaster = handshakeInfo->premasterSecret;
  MechanismWrapInfo wrap{const_cast<void*>(data), dataLength, premaster, TLS_RSA_PREMASTER_SIZE,
                         QUIL_UNUSED, sessionInfo->privateKey, QUIL_UNUSED, QUIL_UNUSED};
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_IMPORT), &wrap,
                                   MECHANISM_ENC_PKCS1_RAW);
  // badData acts as a mask: for QUIL_ERROR_BADDATA it clears every bit and the status becomes 0,
  // while any other status passes unchanged. It is done by arithmetic because a branch here would
  // let timing show whether the padding was good.
  const uint32_t badData = ctEq(static_cast<uint32_t>(status),
                                     static_cast<uint32_t>(QUIL_ERROR_BADDATA));
  status = static_cast<int32_t>(static_cast<uint32_t>(status) & ~badData);
  // The version bytes are overwritten and not compared, so a mismatch gives the peer no separate
  // error.
  premaster[0] = 3;
  premaster[1] = static_cast<uint8_t>(handshakeInfo->clientOfferedVersion);
  // Only failures other than bad data get here, such as an unusable private key; the secret is
  // wiped before they are reported.
  if (statusError(status)) {
    platform::wipeMemory(premaster, TLS_RSA_PREMASTER_SIZE);
    retExt(status, &sessionInfo->errorInfo, "RSA decryption of premaster secret failed");
  }
  // The size is set to the fixed value without looking at the length the mechanism reports, so
  // that a payload of the wrong length takes the same path as a good one.
  handshakeInfo->premasterSecretSize = TLS_RSA_PREMASTER_SIZE;
  return QUIL_OK;
}

}  // namespace qv

namespace qv::testhooks {
// Null unless a test sets it. wrapPremasterSecret then calls it in place of the encryption with
// the same wrap record, so it has to fill the output and wrappedDataLength itself; its result is
// still padded to the key size.
int32_t (*tlsPremasterHook)(SessionInfo*, SSLHandshakeInfo*, MechanismWrapInfo*) noexcept = nullptr;
}  // namespace qv::testhooks
