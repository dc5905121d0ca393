// The de-enveloping data stream, outbound: pops take decrypted payload from the front of the
// buffer, holding back what may still turn out to be padding or an MDC packet, or inflate it
// straight into the caller's buffer, so a compression bomb costs output, never memory.
#include <algorithm>
#include <cstring>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Removes bytes from the front of the buffer.
void consumeBuffered(EnvelopeInfo* env, int32_t count) noexcept {
  const int32_t rest = env->bufPos - count;
  std::memmove(env->buffer, env->buffer + count, static_cast<size_t>(rest));
  platform::wipeMemory(env->buffer + rest, static_cast<size_t>(count));
  env->bufPos = rest;
  if (hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) env->dataLeft -= count;
}

// Payload bytes a pop may take now.
[[nodiscard]] int32_t availablePayload(const EnvelopeInfo* env) noexcept {
  if (hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) return std::min(env->dataLeft, env->bufPos);
  int32_t available = env->bufPos;
  // The last block may hold the padding until the end is known.
  if (env->blockSize > 1 && env->blockBufferPos == 0) available -= env->blockSize;
  if (hasDataFlag(env, ENV_DATA_PGP_MDC)) available -= env->mdcHeldBytes;
  return std::max(available, 0);
}

[[nodiscard]] int32_t mapInflateStatus(const EnvelopeInfo* env, int zStatus,
                                       bool inputAvailable) noexcept {
  switch (zStatus) {
    case Z_OK:
    case Z_STREAM_END:
      return QUIL_OK;
    case Z_STREAM_ERROR:
      return QUIL_ERROR_INTERNAL;
    case Z_DATA_ERROR:
      return QUIL_ERROR_BADDATA;
    case Z_MEM_ERROR:
      return QUIL_ERROR_MEMORY;
    case Z_BUF_ERROR:
      return (inputAvailable && env->format != QUIL_FORMAT_PGP) ? QUIL_ERROR_UNDERFLOW : QUIL_OK;
    default:
      return QUIL_ERROR_FAILED;
  }
}

[[nodiscard]] int32_t inflateOut(EnvelopeInfo* env, uint8_t* out, int32_t outLength,
                                 int32_t* produced) noexcept {
  *produced = 0;
  const int32_t input = availablePayload(env);
  z_stream* zStream = &env->zStream;
  zStream->next_in = env->buffer;
  zStream->avail_in = static_cast<uInt>(input);
  zStream->next_out = out;
  zStream->avail_out = static_cast<uInt>(outLength);
  const int zStatus = inflate(zStream, Z_SYNC_FLUSH);
  const int32_t used = input - static_cast<int32_t>(zStream->avail_in);
  *produced = outLength - static_cast<int32_t>(zStream->avail_out);
  zStream->next_in = nullptr;
  zStream->avail_in = 0;
  zStream->next_out = nullptr;
  zStream->avail_out = 0;
  if (used > 0) consumeBuffered(env, used);
  return mapInflateStatus(env, zStatus, input > 0);
}

}  // namespace

int32_t copyFromDeenvelope(EnvelopeInfo* env, uint8_t* buffer, int32_t length,
                           int32_t* bytesCopied, int32_t flags) noexcept {
  if (buffer == nullptr || bytesCopied == nullptr || length < 1 || length > MAX_BUFFER_SIZE ||
      (flags != 0 && flags != COPYFROM_FLAG_PEEK) || sanityCheckEnvDecode(env) != TRUE_WORD) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(buffer, 0, static_cast<size_t>(std::min(length, 16)));
  *bytesCopied = 0;
  if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) return QUIL_OK;
  const bool isPeek = flags == COPYFROM_FLAG_PEEK;
  const int32_t wanted = isPeek ? std::min(length, ENV_OOBBUFFER_SIZE) : length;

  // Bytes read ahead by an earlier peek come first.
  int32_t copied = std::min(wanted, env->oobBufPos);
  if (copied > 0) {
    std::memcpy(buffer, env->oobBuffer, static_cast<size_t>(copied));
    if (!isPeek) {
      std::memmove(env->oobBuffer, env->oobBuffer + copied,
                   static_cast<size_t>(env->oobBufPos - copied));
      env->oobBufPos -= copied;
    }
  }
  const int32_t room = wanted - copied;
  if (room <= 0) {
    *bytesCopied = copied;
    return QUIL_OK;
  }
  uint8_t* target = buffer + copied;
  int32_t fresh = 0;
  if (hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) {
    const int32_t status = inflateOut(env, target, room, &fresh);
    if (statusError(status)) return status;
  } else {
    fresh = std::min(room, availablePayload(env));
    if (fresh > 0) {
      std::memcpy(target, env->buffer, static_cast<size_t>(fresh));
      // Signed data is hashed as it is read.
      if (hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT) && env->usage != ACTION_ENCRYPT) {
        const int32_t status = hashEnvelopeData(env, target, fresh);
        if (statusError(status)) return status;
      }
      consumeBuffered(env, fresh);
    }
  }
  if (isPeek && fresh > 0) {
    // Peeked bytes stay readable: they wait in oobBuffer behind any already there.
    const int32_t keep = std::min(fresh, ENV_OOBBUFFER_SIZE - env->oobBufPos);
    std::memcpy(env->oobBuffer + env->oobBufPos, target, static_cast<size_t>(keep));
    env->oobBufPos += keep;
    fresh = keep;
  }
  *bytesCopied = copied + fresh;
  return sanityCheckEnvDecode(env) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv
