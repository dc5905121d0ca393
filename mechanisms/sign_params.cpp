// The hash value a signature covers, read from its completed hash context.
#include "core/kernel/kernel.h"
#include "mechanisms/sign_internal.h"

namespace qv {

// Asks the kernel for a hash context's algorithm and then its value, leaving the reported length
// at 0 unless both steps succeed.
int32_t signHashValue(int32_t hashContext, int32_t* hashAlgorithm, uint8_t* hash,
                      int32_t* hashLength) noexcept {
  *hashLength = 0;
  int32_t status = getHashAlgoParams(hashContext, hashAlgorithm, nullptr);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, hash, 64);
  status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_HASHVALUE);
  if (statusError(status)) return status;
  // The range runs from MD5's 16 bytes to the 64 of a 512-bit hash; encodePKCS1 insists on the
  // same limits.
  if (msgData.length < 16 || msgData.length > 64) return QUIL_ERROR_INTERNAL;
  *hashLength = msgData.length;
  return QUIL_OK;
}

}  // namespace qv
