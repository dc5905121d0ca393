// The session key of an OpenPGP password packet, RFC 4880 5.3: the session key's algorithm
// byte and key, CFB-encrypted under the password-derived KEK with an IV of zeros. Nothing in the
// packet tells a wrong KEK from a right one except an algorithm byte or key length that can't be.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/kernel/key_access.h"
#include "core/services/services.h"
#include "encodings/algoid.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// Wraps a session key under a symmetric KEK as one algorithm byte plus the key bytes, and unwraps
// such a value into a new context. Export has sessionKeyAlgo find the byte and the length, then
// either answers a size query or lets encryptSessionKey build and encrypt the value in the
// caller's buffer. Import decrypts a local copy, checks the byte against the length and creates
// the context. Both directions call startKek just before the cipher runs, so earlier use of the
// KEK context can't shift the result.
inline constexpr int32_t MAX_SESSION_KEY = 32;  // what every unwrap takes, so export too
inline constexpr int32_t MAX_WRAPPED = 1 + MAX_SESSION_KEY;
inline constexpr int32_t MIN_WRAPPED = 1 + 16;

[[nodiscard]] int32_t getNumeric(int32_t context, int32_t attribute, int32_t* value) noexcept {
  return krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// The KEK in CFB mode, restarted from the zero IV.
[[nodiscard]] int32_t startKek(int32_t kek) noexcept {
  int32_t mode = 0, blockSize = 0;
  int32_t status = getNumeric(kek, QUIL_ATTR_CTX_MODE, &mode);
  if (statusError(status)) return status;
  // CFB gives as many bytes out as it takes in, so a 17-byte value needs no padding. A KEK in
  // another mode is refused, not switched over.
  if (mode != QUIL_MODE_CFB) return QUIL_ERROR_NOTAVAIL;
  status = getWrapBlockSize(kek, &blockSize);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(zeroIV), blockSize);
  return krnlSendMessage(kek, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                         QUIL_ATTR_CTX_IV);
}

// The OpenPGP ID of a session key whose length is the one that ID fixes.
[[nodiscard]] int32_t sessionKeyAlgo(int32_t keyContext, int32_t* pgpAlgo,
                                     int32_t* keyLength) noexcept {
  int32_t algo = 0;
  int32_t status = getNumeric(keyContext, QUIL_ATTR_CTX_ALGO, &algo);
  if (statusOK(status)) status = getNumeric(keyContext, QUIL_ATTR_CTX_KEYSIZE, keyLength);
  if (statusError(status)) return status;
  if (*keyLength < 1 || *keyLength > MAX_SESSION_KEY) return QUIL_ERROR_NOTAVAIL;
  // AES is one algorithm here but has an OpenPGP ID for each key size, so the length picks the ID.
  // Other ciphers pass 0.
  status = quilvaneToPgpAlgo(algo, algo == QUIL_ALGO_AES ? *keyLength : 0, pgpAlgo);
  if (statusError(status)) return QUIL_ERROR_NOTAVAIL;
  // The packet has no field for the key length: importPGPKek works it out from the ID and refuses
  // a mismatch, so such a key must not be exported.
  return pgpCipherKeySize(algo, *keyLength) == *keyLength ? QUIL_OK : QUIL_ERROR_NOTAVAIL;
}

[[nodiscard]] int32_t encryptSessionKey(const MechanismWrapInfo* info, int32_t pgpAlgo,
                                        uint8_t* output, int32_t length) noexcept {
  uint8_t key[MAX_SESSION_KEY];
  int32_t status = extractKeyData(info->keyContext, key, sizeof(key), KEYDATA_ACCESS_TAG,
                                  KEYDATA_ACCESS_TAG_LENGTH);
  if (statusOK(status)) {
    output[0] = static_cast<uint8_t>(pgpAlgo);
    // length is 1 + keyLength and sessionKeyAlgo capped keyLength at 32, so the copy stays inside
    // key.
    std::memcpy(output + 1, key, static_cast<size_t>(length - 1));
  }
  wipeBuffer(key, sizeof(key));
  if (statusOK(status)) status = startKek(info->wrapContext);
  // The output may already hold the key in clear when startKek fails; exportPGPKek wipes the whole
  // buffer on any error from here.
  if (statusError(status)) return status;
  uint8_t kept[MAX_WRAPPED];
  std::memcpy(kept, output, static_cast<size_t>(length));
  status = cryptInPlace(info->wrapContext, MSG_CTX_ENCRYPT, output, length);
  // Unchanged bytes mean the encryption never happened.
  if (statusOK(status) && compareDataConstTime(kept, output, length)) status = QUIL_ERROR_FAILED;
  wipeBuffer(kept, sizeof(kept));
  return status;
}

}  // namespace

int32_t exportPGPKek(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismWrapInfo*>(mechanismInfo);
  if (info == nullptr || info->wrappedDataLength < 0) return QUIL_ERROR_INTERNAL;
  auto* output = static_cast<uint8_t*>(info->wrappedData);
  const int32_t outputSize = info->wrappedDataLength;
  // Cleared before the first check that can fail, so an early return leaves no old bytes behind.
  if (output != nullptr) std::memset(output, 0, static_cast<size_t>(outputSize));
  int32_t pgpAlgo = 0, keyLength = 0;
  int32_t status = sessionKeyAlgo(info->keyContext, &pgpAlgo, &keyLength);
  if (statusError(status)) return status;
  const int32_t length = 1 + keyLength;
  // A null output is a size query: a 16-byte key reports 17, and the KEK isn't touched.
  if (output == nullptr) {
    info->wrappedDataLength = length;
    return QUIL_OK;
  }
  if (outputSize < length) return QUIL_ERROR_OVERFLOW;
  status = encryptSessionKey(info, pgpAlgo, output, length);
  if (statusError(status)) {
    wipeBuffer(output, outputSize);
    return status;
  }
  info->wrappedDataLength = length;
  return QUIL_OK;
}

int32_t importPGPKek(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismWrapInfo*>(mechanismInfo);
  if (info == nullptr || info->wrappedData == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t length = info->wrappedDataLength;
  if (length < MIN_WRAPPED || length > MAX_WRAPPED) return QUIL_ERROR_BADDATA;
  uint8_t buffer[MAX_WRAPPED];
  // Decryption is in place, so it runs on a copy and the caller's wrapped data stays as it was.
  // The length check above keeps the copy inside buffer.
  std::memcpy(buffer, info->wrappedData, static_cast<size_t>(length));
  int32_t status = startKek(info->wrapContext);
  if (statusOK(status)) status = cryptInPlace(info->wrapContext, MSG_CTX_DECRYPT, buffer, length);
  int32_t algorithm = 0, parameter = 0;
  // A 17-byte value must decrypt to the ID of a cipher with a 16-byte key. A wrong KEK can still
  // hit such an ID by chance, so success doesn't prove the KEK right.
  if (statusOK(status) &&
      (statusError(pgpToQuilvaneAlgo(buffer[0], PGP_CLASS_KEYED_CIPHER, &algorithm, &parameter)) ||
       pgpCipherKeySize(algorithm, parameter) != length - 1)) {
    status = QUIL_ERROR_WRONGKEY;
  }
  int32_t keyContext = QUIL_UNUSED;
  if (statusOK(status))
    status = createPgpSessionContext(algorithm, buffer + 1, length - 1, QUIL_ERROR_WRONGKEY,
                                     &keyContext);
  wipeBuffer(buffer, sizeof(buffer));
  if (statusError(status)) return status;
  // Set on success alone, so a failed import leaves the caller's field as it was.
  info->keyContext = keyContext;
  return QUIL_OK;
}

}  // namespace qv
