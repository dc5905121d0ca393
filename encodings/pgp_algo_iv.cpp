// The OpenPGP CFB start (RFC 4880 13.9): a random block with its last two bytes repeated, so
// that a wrong key shows at once, then (without integrity protection) the resynchronisation.
#include <openssl/crypto.h>

#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid_internal.h"

namespace qv {
namespace {

constexpr int32_t kMinBlockSize = 8;
constexpr int32_t kMaxBlockSize = 32;
constexpr int32_t kMaxPrefix = kMaxBlockSize + 2;

[[nodiscard]] int32_t cryptPrefix(int32_t context, uint8_t* data, int32_t length,
                                  bool encrypt) noexcept {
  return krnlSendMessage(context, internalMessage(encrypt ? MSG_CTX_ENCRYPT : MSG_CTX_DECRYPT),
                         data, length);
}

[[nodiscard]] int32_t hashPrefix(int32_t hashContext, uint8_t* data, int32_t length) noexcept {
  return krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), data, length);
}

}  // namespace

int32_t pgpProcessIV(int32_t context, uint8_t* prefix, int32_t prefixLength, int32_t blockSize,
                     int32_t hashContext, int32_t isEncrypt) noexcept {
  if (!isContextHandle(context) || prefix == nullptr || blockSize < kMinBlockSize ||
      blockSize > kMaxBlockSize || prefixLength != blockSize + 2 ||
      (hashContext != QUIL_UNUSED && !isContextHandle(hashContext)) ||
      (isEncrypt != TRUE_WORD && isEncrypt != FALSE_WORD &&
       isEncrypt != PGP_IV_DECRYPT_UNCHECKED)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = setContextString(context, QUIL_ATTR_CTX_IV, zeroIV, blockSize);
  if (statusError(status)) return status;
  const bool withHash = hashContext != QUIL_UNUSED;
  if (isEncrypt == TRUE_WORD) {
    MessageData msgData;
    setMessageData(&msgData, prefix, blockSize);
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                             &msgData, QUIL_IATTR_RANDOM_NONCE);
    if (statusError(status)) return status;
    prefix[blockSize] = prefix[blockSize - 2];
    prefix[blockSize + 1] = prefix[blockSize - 1];
    if (withHash) status = hashPrefix(hashContext, prefix, prefixLength);
    if (statusOK(status)) status = cryptPrefix(context, prefix, prefixLength, true);
    if (statusError(status) || withHash) return status;
  } else {
    uint8_t plain[kMaxPrefix];
    std::memcpy(plain, prefix, static_cast<size_t>(prefixLength));
    status = cryptPrefix(context, plain, prefixLength, false);
    // A session key from a public-key packet doesn't stop at the check bytes: an early,
    // distinguishable failure would be an oracle on the key (RFC 4880 14).
    if (statusOK(status) && isEncrypt == FALSE_WORD &&
        (plain[blockSize] != plain[blockSize - 2] ||
         plain[blockSize + 1] != plain[blockSize - 1])) {
      status = QUIL_ERROR_WRONGKEY;
    }
    if (statusOK(status) && withHash) status = hashPrefix(hashContext, plain, prefixLength);
    OPENSSL_cleanse(plain, sizeof(plain));
    if (statusError(status) || withHash) return status;
  }
  // Resynchronise on encrypted bytes 2 .. blockSize + 1.
  return setContextString(context, QUIL_ATTR_CTX_IV, prefix + 2, blockSize);
}

}  // namespace qv
