// Reading what the PKCS #1 mechanisms need of their contexts, and the self-test of the block
// check that runs before the mechanism is trusted.
#include <cstring>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/pkcs1_wrap.h"

namespace qv {

namespace {

[[nodiscard]] constexpr bool isObjectHandle(int32_t handle) noexcept {
  // Handles 0 and 1, negative values and MAX_NO_OBJECTS itself are all refused, so a bad handle is
  // caught before a message is sent.
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

[[nodiscard]] int32_t readNumeric(int32_t context, int32_t attribute, int32_t* value) noexcept {
  return krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

inline constexpr int32_t SELFTEST_BLOCK = 256;
inline constexpr int32_t SELFTEST_SEPARATOR = 239;

}  // namespace

// algo may be null when just the key size is wanted, but keySize is written unconditionally and
// must be valid. Both are zeroed first, so a refused handle leaves zeros and not stale values.
int32_t getPkcAlgoParams(int32_t pkcContext, int32_t* algo, int32_t* keySize) noexcept {
  if (algo != nullptr) *algo = 0;
  *keySize = 0;
  if (!isObjectHandle(pkcContext)) return QUIL_ERROR_INTERNAL;
  if (algo != nullptr) {
    const int32_t status = readNumeric(pkcContext, QUIL_ATTR_CTX_ALGO, algo);
    if (statusError(status)) return status;
  }
  return readNumeric(pkcContext, QUIL_ATTR_CTX_KEYSIZE, keySize);
}

// The optional output is the reverse of getPkcAlgoParams: here algo is required and hashSize may
// be null.
int32_t getHashAlgoParams(int32_t hashContext, int32_t* algo, int32_t* hashSize) noexcept {
  *algo = 0;
  if (hashSize != nullptr) *hashSize = 0;
  if (!isObjectHandle(hashContext)) return QUIL_ERROR_INTERNAL;
  if (hashSize != nullptr) {
    const int32_t status = readNumeric(hashContext, QUIL_ATTR_CTX_BLOCKSIZE, hashSize);
    if (statusError(status)) return status;
  }
  return readNumeric(hashContext, QUIL_ATTR_CTX_ALGO, algo);
}

int32_t pkcWrapSelftest(void* /*deviceInfo*/, void* /*mechanismInfo*/) noexcept {
  uint8_t block[SELFTEST_BLOCK];
  block[0] = 0x00;
  block[1] = 0x02;
  MessageData msgData;
  // Fills bytes 2 to 238, 237 in all. The padding has to be nonzero because a zero byte there
  // would be taken as the separator.
  setMessageData(&msgData, block + 2, SELFTEST_SEPARATOR - 2);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM_NONZERO);
  if (statusError(status)) return status;
  block[SELFTEST_SEPARATOR] = 0x00;
  std::memset(block + SELFTEST_SEPARATOR + 1, 0x2A, SELFTEST_BLOCK - SELFTEST_SEPARATOR - 1);

  // Case 1: the sound block.
  int32_t payloadStart = 0;
  status = recoverPkcs1DataBlock(block, SELFTEST_BLOCK, &payloadStart);
  if (statusError(status)) return status;
  // With the separator at 239 the payload must start at 240 and run through byte 255, 16 bytes of
  // 0x2A.
  if (payloadStart != SELFTEST_SEPARATOR + 1 || block[payloadStart] != 0x2A ||
      block[SELFTEST_BLOCK - 1] != 0x2A) {
    return QUIL_ERROR_FAILED;
  }
  // Cases 2 to 5: byte 0, byte 1, an early separator at 30, no separator at all.
  struct Damage {
    int32_t index;
    uint8_t value;
  };
  // The separator at 30 leaves just 28 padding bytes. Overwriting byte 239 leaves no zero after
  // byte 0, since the padding is nonzero and the payload is 0x2A.
  const Damage damages[] = {{0, 0x01}, {1, 0x03}, {30, 0x00}, {SELFTEST_SEPARATOR, 0x01}};
  for (const Damage& damage : damages) {
    const uint8_t kept = block[damage.index];
    block[damage.index] = damage.value;
    status = recoverPkcs1DataBlock(block, SELFTEST_BLOCK, &payloadStart);
    // The byte is put back before the result is judged, so each case tests a single fault.
    block[damage.index] = kept;
    // Acceptance of a damaged block and an error other than QUIL_ERROR_BADDATA both fail the test;
    // acceptance is turned into QUIL_ERROR_FAILED.
    if (status != QUIL_ERROR_BADDATA) {
      wipeBuffer(block, sizeof(block));
      return statusError(status) ? status : QUIL_ERROR_FAILED;
    }
  }
  wipeBuffer(block, sizeof(block));
  return QUIL_OK;
}

}  // namespace qv
