// What the private-key wraps share: the cipher's block size, in-place crypting through the
// kernel, and the secure-memory copy that decrypted key material never leaves.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/kernel/key_access.h"
#include "core/memory/secure_memory.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

// The block size is taken from the context's IV size attribute.
int32_t getWrapBlockSize(int32_t wrapContext, int32_t* blockSize) noexcept {
  *blockSize = 0;
  const int32_t status = krnlSendMessage(wrapContext, internalMessage(MSG_GET_ATTRIBUTE),
                                         blockSize, QUIL_ATTR_CTX_IVSIZE);
  if (statusError(status)) return status;
  // Callers divide by this value, so the lower bound also rules out a division by zero.
  return (*blockSize >= 8 && *blockSize <= MAX_IVSIZE) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t cryptInPlace(int32_t context, int32_t message, void* data, int32_t length) noexcept {
  if (message != MSG_CTX_ENCRYPT && message != MSG_CTX_DECRYPT) return QUIL_ERROR_INTERNAL;
  return krnlSendMessage(context, internalMessage(message), data, length);
}

// A failure leaves the copy empty, which secureCopyClose accepts. Success hands the caller a block
// that must be closed.
int32_t secureCopyOpen(SecureCopy* copy, const void* data, int32_t length) noexcept {
  *copy = SecureCopy{nullptr, 0};
  if (data == nullptr || length < 1 || length > MAX_SECUREMEM_SIZE) return QUIL_ERROR_INTERNAL;
  const int32_t status = krnlMemalloc(&copy->data, length);
  if (statusError(status)) return status;
  std::memcpy(copy->data, data, static_cast<size_t>(length));
  copy->length = length;
  return QUIL_OK;
}

// Takes the caller's status and passes it through, so it can stand in a return statement. The wipe
// needs the pointer and length, so it comes before the free. A failed free turns even a success
// into an internal error.
int32_t secureCopyClose(SecureCopy* copy, int32_t status) noexcept {
  if (copy->data == nullptr) return status;
  wipeBuffer(copy->data, copy->length);
  const int32_t freeStatus = krnlMemfree(&copy->data);
  copy->length = 0;
  return statusError(freeStatus) ? QUIL_ERROR_INTERNAL : status;
}

// The load callback for keys bound for a context. The state must point to a live ContextLoader.
int32_t loadIntoContext(void* contextLoader, const void* keyData, int32_t keyDataLength) noexcept {
  const auto* loader = static_cast<const ContextLoader*>(contextLoader);
  return importPrivateKeyData(keyData, keyDataLength, loader->keyContext, loader->keyFormat);
}

// The sum is kept modulo 65536: 300 bytes of FF add up to 76500 and give 10964.
int32_t pgpChecksum16(const uint8_t* data, int32_t length) noexcept {
  uint32_t sum = 0;
  for (int32_t i = 0; i < length; i++) sum += data[i];
  return static_cast<int32_t>(sum & 0xFFFF);
}

}  // namespace qv
