// The de-enveloping data stream, inbound: segment framing is read (a header split across
// pushes waits in headerSave), the payload is MAC'd, decrypted and hashed in place, and the
// end of the payload hands over to the padding check and the trailer.
#include <algorithm>
#include <cstring>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Headers in one run without payload: three empty segments before data, four before the end.
inline constexpr int32_t MAX_HEADER_RUN = 4;
inline constexpr int32_t ITERATION_BUDGET = FAILSAFE_ITERATIONS_MED;
inline constexpr int32_t LONG_INPUT = 1024000;

struct InputState {
  const uint8_t* data;
  int32_t length;
  int32_t consumed;
};

[[nodiscard]] bool hasKnownRun(const EnvelopeInfo* env) noexcept {
  return env->payloadSize != ENV_SIZE_UNKNOWN && !hasDataFlag(env, ENV_DATA_NO_LENGTH);
}

[[nodiscard]] int32_t decryptInPlace(EnvelopeInfo* env, uint8_t* data, int32_t length) noexcept {
  return krnlSendMessage(env->iContentContext, internalMessage(MSG_CTX_DECRYPT), data, length);
}

// Hashes a newly decrypted piece; an integrity-protected OpenPGP payload keeps its last 22
// bytes unhashed until the end is known, whatever the piece sizes.
[[nodiscard]] int32_t hashPlaintextPiece(EnvelopeInfo* env, int32_t pieceLength) noexcept {
  const bool hashing = hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  if (!hasDataFlag(env, ENV_DATA_PGP_MDC)) {
    return hashing ? hashEnvelopeData(env, env->buffer + env->bufPos, pieceLength) : QUIL_OK;
  }
  const int32_t pending = env->mdcHeldBytes + pieceLength;
  const int32_t hashable = pending - PGP_MDC_PACKET_SIZE;
  env->mdcHeldBytes = std::min(pending, PGP_MDC_PACKET_SIZE);
  if (hashable <= 0 || !hashing) return QUIL_OK;
  const int32_t start = env->bufPos + pieceLength - pending;
  return hashEnvelopeData(env, env->buffer + start, hashable);
}

[[nodiscard]] int32_t readSegmentHeader(EnvelopeInfo* env, InputState* input,
                                        bool* mustReturn) noexcept {
  *mustReturn = false;
  uint8_t header[ENV_HEADERSAVE_SIZE];
  const int32_t saved = env->headerSavePos;
  const int32_t fresh = std::min(ENV_HEADERSAVE_SIZE - saved, input->length - input->consumed);
  std::memcpy(header, env->headerSave, static_cast<size_t>(saved));
  std::memcpy(header + saved, input->data + input->consumed, static_cast<size_t>(fresh));
  const int32_t available = saved + fresh;

  int32_t length = 0;
  bool isPartial = false;
  const int32_t headerLength = (env->format == QUIL_FORMAT_PGP)
                                   ? readPgpSegmentLength(header, available, &length, &isPartial)
                                   : readCmsSegmentHeader(header, available, &length);
  if (headerLength == QUIL_ERROR_UNDERFLOW) {
    // The rest of the header comes with the next push.
    std::memcpy(env->headerSave, header, static_cast<size_t>(available));
    env->headerSavePos = available;
    input->consumed += fresh;
    *mustReturn = true;
    return QUIL_OK;
  }
  if (statusError(headerLength)) return headerLength;
  if (headerLength <= saved) return QUIL_ERROR_INTERNAL;
  input->consumed += headerLength - saved;
  platform::wipeMemory(env->headerSave, sizeof(env->headerSave));
  env->headerSavePos = 0;

  const bool isEnd = (env->format == QUIL_FORMAT_PGP) ? (!isPartial && length == 0) : length < 0;
  if (++env->segmentHeaderRun > MAX_HEADER_RUN + (isEnd ? 1 : 0)) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Too many empty segments in the envelope payload");
  }
  if (isEnd) {
    *mustReturn = true;
    return processDataEnd(env);
  }
  if (env->format == QUIL_FORMAT_PGP && !isPartial) {
    // The final chunk: read as a run of known size.
    env->payloadSize = length;
    env->segmentSize = length;
    return QUIL_OK;
  }
  env->segmentSize = length;
  return QUIL_OK;
}

// Starts the next segment; *mustReturn when the call has to end here.
[[nodiscard]] int32_t nextSegment(EnvelopeInfo* env, InputState* input, bool* mustReturn) noexcept {
  *mustReturn = false;
  if (hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) {
    *mustReturn = true;
    return env->headerSavePos == 0 ? QUIL_OK : QUIL_ERROR_INTERNAL;
  }
  if (hasDataFlag(env, ENV_DATA_PGP_PARTIAL)) {
    // The header code left the first chunk's length in payloadSize.
    clearDataFlag(env, ENV_DATA_PGP_PARTIAL);
    if (env->payloadSize < 1) return QUIL_ERROR_INTERNAL;
    env->segmentSize = env->payloadSize;
    env->payloadSize = ENV_SIZE_UNKNOWN;
    return QUIL_OK;
  }
  if (env->payloadSize != ENV_SIZE_UNKNOWN) {
    // A run of known size that reached its end has been ended already.
    env->segmentSize = env->payloadSize;
    if (env->segmentSize > 0) return QUIL_OK;
    *mustReturn = true;
    return processDataEnd(env);
  }
  if (env->headerSavePos == 0 && input->length - input->consumed == 1 &&
      env->format != QUIL_FORMAT_PGP) {
    env->headerSave[0] = input->data[input->consumed];
    env->headerSavePos = 1;
    input->consumed++;
    *mustReturn = true;
    return QUIL_OK;
  }
  return readSegmentHeader(env, input, mustReturn);
}

[[nodiscard]] int32_t copyBlocks(EnvelopeInfo* env, InputState* input, int32_t amount) noexcept {
  const uint8_t* source = input->data + input->consumed;
  const int32_t blockSize = env->blockSize;
  if (env->blockBufferPos + amount < blockSize) {
    std::memcpy(env->blockBuffer + env->blockBufferPos, source, static_cast<size_t>(amount));
    env->blockBufferPos += amount;
    input->consumed += amount;
    return QUIL_OK;
  }
  const int32_t residue = env->blockBufferPos;
  const int32_t whole = ((residue + amount) / blockSize) * blockSize;
  const int32_t fromInput = whole - residue;
  uint8_t* target = env->buffer + env->bufPos;
  // The input may lie in this buffer, at or after the target (the bytes read with the header).
  std::memmove(target + residue, source, static_cast<size_t>(fromInput));
  std::memcpy(target, env->blockBuffer, static_cast<size_t>(residue));
  int32_t status = QUIL_OK;
  if (hasDataFlag(env, ENV_DATA_HASH_CIPHERTEXT)) status = hashEnvelopeData(env, target, whole);
  if (statusOK(status) && env->iContentContext >= 0) status = decryptInPlace(env, target, whole);
  if (statusError(status)) return status;
  env->bufPos += whole;
  const int32_t leftover = amount - fromInput;
  std::memcpy(env->blockBuffer, source + fromInput, static_cast<size_t>(leftover));
  env->blockBufferPos = leftover;
  input->consumed += amount;
  return QUIL_OK;
}

[[nodiscard]] int32_t copyStream(EnvelopeInfo* env, InputState* input, int32_t amount) noexcept {
  uint8_t* target = env->buffer + env->bufPos;
  std::memmove(target, input->data + input->consumed, static_cast<size_t>(amount));
  if (env->iContentContext >= 0) {
    int32_t status = QUIL_OK;
    if (hasDataFlag(env, ENV_DATA_HASH_CIPHERTEXT)) status = hashEnvelopeData(env, target, amount);
    if (statusOK(status)) status = decryptInPlace(env, target, amount);
    if (statusOK(status)) status = hashPlaintextPiece(env, amount);
    if (statusError(status)) return status;
  }
  env->bufPos += amount;
  input->consumed += amount;
  return QUIL_OK;
}

[[nodiscard]] int32_t copyPayload(EnvelopeInfo* env, InputState* input, bool* mustReturn) noexcept {
  *mustReturn = false;
  int32_t amount = input->length - input->consumed;
  if (!hasDataFlag(env, ENV_DATA_NO_LENGTH)) amount = std::min(amount, env->segmentSize);
  amount = std::min(amount, env->bufSize - (env->bufPos + env->blockBufferPos));
  if (amount <= 0) {
    *mustReturn = true;
    return QUIL_OK;
  }
  const int32_t status = (env->blockSize > 1) ? copyBlocks(env, input, amount)
                                              : copyStream(env, input, amount);
  if (statusError(status)) return status;
  env->segmentHeaderRun = 0;
  if (hasDataFlag(env, ENV_DATA_NO_LENGTH)) return QUIL_OK;
  env->segmentSize -= amount;
  if (env->segmentSize > 0 || !hasKnownRun(env)) return QUIL_OK;
  // The end of a payload of known size.
  *mustReturn = true;
  if (env->blockBufferPos != 0) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Encrypted payload isn't a whole number of cipher blocks");
  }
  return processDataEnd(env);
}

}  // namespace

int32_t sanityCheckEnvDecode(const EnvelopeInfo* env) noexcept {
  if (env == nullptr || env->buffer == nullptr || env->bufSize < MIN_ENVBUFFER_SIZE ||
      env->bufSize > MAX_ENVBUFFER_SIZE || env->bufPos < 0 || env->bufPos > env->bufSize ||
      env->headerSavePos < 0 || env->headerSavePos > ENV_HEADERSAVE_SIZE || env->oobBufPos < 0 ||
      env->oobBufPos > ENV_OOBBUFFER_SIZE || env->segmentSize < 0 ||
      env->segmentSize > MAX_INTLENGTH || env->dataLeft < 0 || env->dataLeft > MAX_INTLENGTH) {
    return FALSE_WORD;
  }
  if (env->blockSize > 0 &&
      (env->blockSize > ENV_BLOCKBUFFER_SIZE || env->blockBufferPos < 0 ||
       env->blockBufferPos >= env->blockSize)) {
    return FALSE_WORD;
  }
  return TRUE_WORD;
}

int32_t copyToDeenvelope(EnvelopeInfo* env, const uint8_t* data, int32_t length) noexcept {
  if (data == nullptr || length < 1 || length > MAX_BUFFER_SIZE ||
      sanityCheckEnvDecode(env) != TRUE_WORD) {
    return QUIL_ERROR_INTERNAL;
  }
  if (env->bufPos >= env->bufSize) return 0;
  if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) {
    if (!hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT)) return QUIL_ERROR_INTERNAL;
    const int32_t status = hashEnvelopeData(env, data, length);
    return statusError(status) ? status : length;
  }
  // Enough rounds for any sane framing of this much input, and no more; never so many that
  // the loop's own bound, a fault of this code, is what stops it.
  const int32_t budget = std::min((length > LONG_INPUT) ? length / 1000 : ITERATION_BUDGET,
                                  FAILSAFE_ITERATIONS_LARGE - 1);
  InputState input{data, length, 0};
  for (int32_t i = 0; input.consumed < length; i++) {
    if (i >= FAILSAFE_ITERATIONS_LARGE) return QUIL_ERROR_INTERNAL;
    if (i >= budget) {
      return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                      "Too many segments for the amount of envelope data");
    }
    bool mustReturn = false;
    int32_t status;
    if (env->segmentSize <= 0 && !hasDataFlag(env, ENV_DATA_NO_LENGTH)) {
      status = nextSegment(env, &input, &mustReturn);
    } else {
      status = copyPayload(env, &input, &mustReturn);
    }
    if (statusError(status)) return status;
    if (mustReturn) break;
  }
  if (sanityCheckEnvDecode(env) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
  return input.consumed;
}

}  // namespace qv
