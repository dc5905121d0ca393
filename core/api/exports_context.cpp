// The context actions: key generation, encryption (or hashing) and decryption, in place in the
// caller's buffer.
#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Algorithm ranges: conventional 1..99, public-key 100..199, hash 200..299, MAC 300..399.
[[nodiscard]] constexpr bool isConventional(int32_t algorithm) noexcept { return algorithm < 100; }
[[nodiscard]] constexpr bool isPublicKey(int32_t algorithm) noexcept {
  return algorithm >= 100 && algorithm <= 199;
}
[[nodiscard]] constexpr bool isHashOrMac(int32_t algorithm) noexcept {
  return algorithm >= 200 && algorithm <= 399;
}

// A stream cipher keeps no IV of its own.
inline constexpr int32_t kAlgoWithoutIV = QUIL_ALGO_RC4;

[[nodiscard]] int32_t readNumber(int32_t context, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(context, MSG_GET_ATTRIBUTE, value, attribute);
}

[[nodiscard]] int32_t readAlgorithm(int32_t context, int32_t* algorithm) noexcept {
  const int32_t status = readNumber(context, QUIL_ATTR_CTX_ALGO, algorithm);
  return statusError(status) ? mapError(maps::kCryptMap, status) : QUIL_OK;
}

// The steps encrypt and decrypt share once the algorithm is known: the mode or key size, the
// zero length, the block multiple and the IV. Encryption alone may generate a missing IV.
[[nodiscard]] int32_t checkActionParams(int32_t context, int32_t algorithm, int32_t length,
                                        bool isEncrypt) noexcept {
  int32_t status = QUIL_OK;
  int32_t mode = 0;
  if (isConventional(algorithm)) {
    status = readNumber(context, QUIL_ATTR_CTX_MODE, &mode);
    if (statusError(status)) return mapError(maps::kCryptMap, status);
  }
  if (isPublicKey(algorithm)) {
    int32_t keySize = 0;
    if (statusOK(readNumber(context, QUIL_ATTR_CTX_KEYSIZE, &keySize)) && length != keySize) {
      return QUIL_ERROR_PARAM3;
    }
  }
  if (!isHashOrMac(algorithm) && length == 0) return QUIL_ERROR_PARAM3;
  if (mode == QUIL_MODE_ECB || mode == QUIL_MODE_CBC) {
    int32_t blockSize = 0;
    status = readNumber(context, QUIL_ATTR_CTX_BLOCKSIZE, &blockSize);
    if (statusError(status)) return mapError(maps::kCryptMap, status);
    if (blockSize <= 0 || length % blockSize != 0) return QUIL_ERROR_PARAM3;
  }
  const bool usesIV = mode >= QUIL_MODE_CBC && mode <= QUIL_MODE_GCM &&
                      algorithm != kAlgoWithoutIV;
  if (!usesIV) return QUIL_OK;
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  status = krnlSendMessage(context, MSG_GET_ATTRIBUTE_STRING, &msgData, QUIL_ATTR_CTX_IV);
  if (status == QUIL_ERROR_NOTINITED && isEncrypt) {
    status = krnlSendNotifier(context, MSG_CTX_GEN_IV);
  }
  return statusError(status) ? mapError(maps::kCryptMap, status) : QUIL_OK;
}

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilGenerateKey(int context) {
  if (!isAppHandle(context)) return QUIL_ERROR_PARAM1;
  return mapErrorShort(krnlSendNotifier(context, MSG_CTX_GEN_KEY));
}

QUIL_EXPORT int quilEncrypt(int context, void* data, int length) {
  if (!isAppHandle(context)) return QUIL_ERROR_PARAM1;
  if (!isInRange(length, 0, MAX_INTLENGTH)) return QUIL_ERROR_PARAM3;
  // The algorithm is read first (it doesn't touch the data) so that a cipher's data is probed
  // once: writable memory is readable, and both faults are PARAM2, ahead of the algorithm's.
  int32_t algorithm = 0;
  int32_t status = readAlgorithm(context, &algorithm);
  // Ciphers overwrite the data in place; only hashes and MACs may be given read-only memory.
  const bool inPlace = statusOK(status) && algorithm < 200;
  if (length > 0 && !(inPlace ? isWritableBuffer(data, length) : isReadableBuffer(data, length))) {
    return QUIL_ERROR_PARAM2;
  }
  const platform::ProbedRangeScope probed(data, static_cast<size_t>(length), inPlace);
  if (statusError(status)) return status;
  // A zero length completes a hash; the kernel still wants a buffer to point at.
  unsigned char emptyBuffer[1] = {0};
  void* buffer = length > 0 ? data : emptyBuffer;
  status = checkActionParams(context, algorithm, length, true);
  if (statusError(status)) return status;
  const int32_t message = isHashOrMac(algorithm) ? MSG_CTX_HASH : MSG_CTX_ENCRYPT;
  return mapError(maps::kCryptMap, krnlSendMessage(context, message, buffer, length));
}

QUIL_EXPORT int quilDecrypt(int context, void* data, int length) {
  if (!isAppHandle(context)) return QUIL_ERROR_PARAM1;
  if (!isInRange(length, 0, MAX_INTLENGTH)) return QUIL_ERROR_PARAM3;
  if (length == 0 || !isWritableBuffer(data, length)) return QUIL_ERROR_PARAM2;
  const platform::ProbedRangeScope probed(data, static_cast<size_t>(length), true);

  int32_t algorithm = 0;
  int32_t status = readAlgorithm(context, &algorithm);
  if (statusError(status)) return status;
  if (algorithm >= 200) return QUIL_ERROR_PARAM1;  // hashes and MACs can't decrypt
  status = checkActionParams(context, algorithm, length, false);
  if (statusError(status)) return status;
  return mapError(maps::kCryptMap, krnlSendMessage(context, MSG_CTX_DECRYPT, data, length));
}
