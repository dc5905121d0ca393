// The end of a de-enveloped payload: the padding check, the payload bytes that arrived with the
// header, and the detached content after a detached signature.
#include <cstring>

#include "envelopes/envelope.h"
#include "platform/platform.h"
#include "streams/stream.h"

namespace qv {
namespace {

// All ones when a < b, else 0, without a branch (0 <= a, b < 2^31).
[[nodiscard]] uint32_t ctLessMask(uint32_t a, uint32_t b) noexcept {
  // The subtraction wraps when a is smaller, which sets the top bit. For 3 and 5 it gives
  // 0xFFFFFFFE, the shift gives 1 and the result is all ones. For 5 and 3 it gives 2, then 0 and
  // 0.
  return 0U - ((a - b) >> 31);
}

}  // namespace

// Returns the number of padding bytes, or QUIL_ERROR_BADDATA. The early exit depends only on the
// lengths, not on the decrypted bytes.
int32_t checkPaddingConstTime(const uint8_t* data, int32_t dataLength, int32_t blockSize) noexcept {
  if (data == nullptr || blockSize < 2 || blockSize > ENV_BLOCKBUFFER_SIZE ||
      dataLength < blockSize) {
    return QUIL_ERROR_BADDATA;
  }
  const uint32_t count = data[dataLength - 1];
  const auto size = static_cast<uint32_t>(blockSize);
  // 1 <= count <= blockSize (and so <= dataLength), each pad byte equal to the count.
  uint32_t bad = ~ctLessMask(0, count) | ctLessMask(size, count);
  // Runs over a whole block whatever the count is, so the time taken doesn't show how long the
  // padding was. With a block of 8 and a last byte of 3, the bytes at i = 1 to 3 are compared with
  // 3, and the mask turns the differences at 4 to 8 into 0.
  for (uint32_t i = 1; i <= size; i++) {
    const uint32_t inPad = ~ctLessMask(count, i);  // i <= count
    bad |= inPad & (static_cast<uint32_t>(data[dataLength - static_cast<int32_t>(i)]) ^ count);
  }
  return (bad == 0) ? static_cast<int32_t>(count) : QUIL_ERROR_BADDATA;
}

// Removes the padding, sets aside a PGP MDC packet and publishes the number of readable bytes. The
// end-of-content flag is set only after these checks pass, so a payload that fails them isn't
// marked complete.
int32_t processDataEnd(EnvelopeInfo* env) noexcept {
  if (env->blockSize > 1) {
    const int32_t padCount = checkPaddingConstTime(env->buffer, env->bufPos, env->blockSize);
    if (statusError(padCount)) {
      registerCryptoFailure();
      // With hashed ciphertext the failure is reported as QUIL_ERROR_SIGNATURE, the code for data
      // that isn't authentic, and otherwise as bad data.
      const bool isAuthenticated = hasDataFlag(env, ENV_DATA_HASH_CIPHERTEXT);
      return retExtFn(isAuthenticated ? QUIL_ERROR_SIGNATURE : QUIL_ERROR_BADDATA,
                      &env->errorInfo, "Invalid padding on the encrypted payload");
    }
    env->bufPos -= padCount;
    platform::wipeMemory(env->buffer + env->bufPos, static_cast<size_t>(padCount));
  }
  int32_t dataLeft = env->bufPos;
  if (hasDataFlag(env, ENV_DATA_PGP_MDC)) {
    // The MDC packet stays in the buffer for the trailer's check.
    if (env->mdcHeldBytes < PGP_MDC_PACKET_SIZE) {
      return retExtFn(QUIL_ERROR_SIGNATURE, &env->errorInfo,
                      "Integrity-protected payload is too short to hold its MDC packet");
    }
    // Only dataLeft shrinks. bufPos still covers the packet, so reads stop before it while the
    // trailer can find it.
    dataLeft -= PGP_MDC_PACKET_SIZE;
  }
  setDataFlag(env, ENV_DATA_END_OF_CONTENT);
  env->dataLeft = dataLeft;
  return QUIL_OK;
}

// Called when the stream stands just after the header. Bytes behind it are run through the data
// layer again, so the buffer ends up holding processed payload from its start, followed by the
// beginning of the trailer if that had arrived.
int32_t syncDeenvelopeData(EnvelopeInfo* env, Stream* stream) noexcept {
  if (stream == nullptr || sanityCheckEnvDecode(env) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
  const int32_t headerLength = stell(stream);
  const int32_t savedBufPos = env->bufPos;
  if (headerLength < 0 || headerLength > savedBufPos) return QUIL_ERROR_INTERNAL;
  const int32_t dataLength = savedBufPos - headerLength;
  // Resetting the position drops the header, and the data layer then fills the buffer from its
  // start. The source of that copy lies further on in the same buffer.
  env->bufPos = 0;
  (void)sMemDisconnect(stream);
  if (dataLength == 0) {
    sMemConnect(stream, env->buffer, 0);
    return QUIL_OK;
  }
  const CopyToEnvelopeFunction copyTo = env->copyToEnvelopeFunction.get();
  if (copyTo == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t taken = copyTo(env, env->buffer + headerLength, dataLength);
  if (statusError(taken)) {
    env->bufPos = savedBufPos;
    sMemConnect(stream, env->buffer, savedBufPos);
    return taken;
  }
  if (!hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) {
    // While the payload goes on, bytes left over here have no other place to go and would be lost,
    // so a partial copy is an error.
    if (taken != dataLength) return QUIL_ERROR_INTERNAL;
  } else if (taken < dataLength) {
    // The start of the trailer follows the payload.
    const int32_t rest = dataLength - taken;
    // With a 50-byte header, 200 bytes buffered and 120 of the 150 taken, 30 trailer bytes start
    // at 170. If 8 bytes of padding were removed, bufPos is 112, so they move to 112 and bufPos
    // becomes 142. The old bytes from 142 to 199 are wiped below.
    std::memmove(env->buffer + env->bufPos, env->buffer + headerLength + taken,
                 static_cast<size_t>(rest));
    env->bufPos += rest;
  }
  if (env->bufPos < savedBufPos) {
    platform::wipeMemory(env->buffer + env->bufPos,
                         static_cast<size_t>(savedBufPos - env->bufPos));
  }
  sMemConnect(stream, env->buffer, env->bufPos);
  return QUIL_OK;
}

int32_t processExtraData(EnvelopeInfo* env, const void* data, int32_t length) noexcept {
  if (data == nullptr || length < 0 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  // With no hash running there is nothing to check detached data against, so only an empty call is
  // accepted.
  if (!hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT) && !hasDataFlag(env, ENV_DATA_HASH_CIPHERTEXT)) {
    return (length > 0) ? QUIL_ERROR_BADDATA : QUIL_OK;
  }
  const int32_t status = hashEnvelopeData(env, data, length);
  if (statusError(status)) return status;
  // The empty call ends the hashing. Clearing both flags makes later data fail the test above.
  if (length == 0) {
    clearDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
    clearDataFlag(env, ENV_DATA_HASH_CIPHERTEXT);
  }
  return QUIL_OK;
}

// Has to run before the first payload byte, since deenvelopePush fails with an internal error when
// the copy handler isn't set.
void initDeenvelopeStreaming(EnvelopeInfo* env) noexcept {
  env->copyToEnvelopeFunction.set(copyToDeenvelope);
  env->copyFromEnvelopeFunction.set(copyFromDeenvelope);
  env->processExtraDataFunction.set(processExtraData);
  env->syncDeenvelopeDataFunction.set(syncDeenvelopeData);
}

}  // namespace qv
