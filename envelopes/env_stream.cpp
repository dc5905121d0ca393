// The enveloping data stream: pushed bytes go into the one buffer (through deflate when
// compressing), finished segments come out through pops, and the flush closes the payload
// with its padding and completes the hashes.
#include <algorithm>
#include <cstring>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Moves payload through one buffer shared by pushes, the flush and pops. copyToEnvelope sends data
// to copyData and a null pointer to flushData; copyFromEnvelope takes finished bytes from the
// front and slides the rest down. A push may take fewer bytes than offered, even none, and the
// caller then pops before pushing the remainder. A flush that returns QUIL_ERROR_OVERFLOW likewise
// needs a pop and another flush, with flushProgress remembering the steps already done.
[[nodiscard]] bool isKnownSize(const EnvelopeInfo* env) noexcept {
  return env->payloadSize != ENV_SIZE_UNKNOWN;
}

[[nodiscard]] int32_t startSegmentIfComplete(EnvelopeInfo* env) noexcept {
  if (!hasDataFlag(env, ENV_DATA_SEGMENT_COMPLETE)) return QUIL_OK;
  return beginSegment(env);
}

// Returns the number of bytes taken, which can be 0 when the buffer is full, or an error status.
[[nodiscard]] int32_t copyData(EnvelopeInfo* env, const uint8_t* data, int32_t length) noexcept {
  if (env->bufPos >= env->bufSize) return 0;
  // The payload of a detached signature is only hashed; nothing enters the buffer and the whole
  // length counts as taken.
  if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) {
    const int32_t status = hashEnvelopeData(env, data, length);
    return statusError(status) ? status : length;
  }
  // segmentSize counts down the payload bytes still due: with 30 left, a push of 40 is refused
  // before any byte is taken.
  if (isKnownSize(env) && length > env->segmentSize) return QUIL_ERROR_OVERFLOW;
  int32_t status = startSegmentIfComplete(env);
  // No room for a new segment isn't a failure here: 0 taken tells the caller to pop first.
  if (status == QUIL_ERROR_OVERFLOW) return 0;
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  if (env->bufPos >= env->bufSize) return 0;

  int32_t taken;
  bool needsCompletion;
  const int32_t room = env->bufSize - env->bufPos;
  if (hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) {
    z_stream* zStream = &env->zStream;
    zStream->next_in = const_cast<Bytef*>(data);
    zStream->avail_in = static_cast<uInt>(length);
    zStream->next_out = env->buffer + env->bufPos;
    zStream->avail_out = static_cast<uInt>(room);
    // Input and output space are both at least one byte, so deflate can make progress. It may take
    // input without writing anything yet; finishDeflate brings out what it still holds.
    if (deflate(zStream, Z_NO_FLUSH) != Z_OK) return QUIL_ERROR_INTERNAL;
    env->bufPos += room - static_cast<int32_t>(zStream->avail_out);
    taken = length - static_cast<int32_t>(zStream->avail_in);
    needsCompletion = zStream->avail_out == 0;
    // The input belongs to the caller, so the stream doesn't keep a pointer to it after the call.
    zStream->next_in = nullptr;
    zStream->avail_in = 0;
  } else {
    taken = std::min(length, room);
    std::memcpy(env->buffer + env->bufPos, data, static_cast<size_t>(taken));
    if (hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT)) {
      // Must come before completeSegment, which encrypts these same bytes in place.
      status = hashEnvelopeData(env, env->buffer + env->bufPos, taken);
      if (statusError(status)) return status;
    }
    env->bufPos += taken;
    // With 100 bytes offered and room for 60, 60 are taken and the segment is closed. An exact fit
    // leaves it open until a pop asks for more than is finished.
    needsCompletion = taken < length;
  }
  if (isKnownSize(env)) env->segmentSize -= taken;
  if (needsCompletion) {
    status = completeSegment(env, FALSE_WORD);
    if (statusError(status)) return status;
  }
  return taken;
}

// Drains deflate into the buffer; OVERFLOW while more compressed output waits for a pop.
[[nodiscard]] int32_t finishDeflate(EnvelopeInfo* env) noexcept {
  // A repeated flush must not run a stream that has already ended.
  if ((env->flushProgress & ENV_FLUSH_DEFLATED) != 0) return QUIL_OK;
  int32_t status = startSegmentIfComplete(env);
  if (statusError(status)) return status;
  const int32_t room = env->bufSize - env->bufPos;
  if (room <= 0) return QUIL_ERROR_OVERFLOW;
  z_stream* zStream = &env->zStream;
  zStream->next_in = nullptr;
  zStream->avail_in = 0;
  zStream->next_out = env->buffer + env->bufPos;
  zStream->avail_out = static_cast<uInt>(room);
  const int zStatus = deflate(zStream, Z_FINISH);
  if (zStatus != Z_OK && zStatus != Z_STREAM_END) return QUIL_ERROR_INTERNAL;
  env->bufPos += room - static_cast<int32_t>(zStream->avail_out);
  // Z_OK means the buffer filled before the stream ended. The segment is closed so it can be
  // popped, and the next flush resumes the same stream.
  if (zStatus == Z_OK) {
    status = completeSegment(env, TRUE_WORD);
    return statusError(status) ? status : QUIL_ERROR_OVERFLOW;
  }
  env->flushProgress |= ENV_FLUSH_DEFLATED;
  return QUIL_OK;
}

// Can be called again after an overflow: finished steps are skipped by their progress flags.
[[nodiscard]] int32_t flushData(EnvelopeInfo* env) noexcept {
  if (env->bufPos >= env->bufSize) return QUIL_ERROR_OVERFLOW;
  // hashEnvelopeData refuses a null pointer, so even the empty closing call needs an address.
  static constexpr uint8_t kNothing[1] = {0};
  if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) {
    // An OpenPGP signature also hashes fields of its own after the data, so the hash stays open.
    if (env->format == QUIL_FORMAT_PGP) return QUIL_OK;
    return hashEnvelopeData(env, kNothing, 0);
  }
  // A declared size must be met exactly; bytes still due make the flush fail.
  if (isKnownSize(env) && env->segmentSize != 0) return QUIL_ERROR_UNDERFLOW;
  int32_t status;
  if (hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) {
    status = finishDeflate(env);
    if (statusError(status)) return status;
  }
  if (env->blockSize > 1 && (env->flushProgress & ENV_FLUSH_PADDED) == 0) {
    // Set before a segment is opened, so the request outlasts an overflow there. Data that ends on
    // a block boundary still gets a full block of padding, in a new segment if the last one is
    // closed.
    setDataFlag(env, ENV_DATA_PADDING_PENDING);
    status = startSegmentIfComplete(env);
    if (statusError(status)) return status;
  }
  if (!hasDataFlag(env, ENV_DATA_SEGMENT_COMPLETE) || hasDataFlag(env, ENV_DATA_PADDING_PENDING)) {
    status = completeSegment(env, TRUE_WORD);
    if (statusError(status)) return status;
    // The buffer had no room for the padding, though whole blocks may have been closed; a pop
    // frees space for the next try.
    if (hasDataFlag(env, ENV_DATA_PADDING_PENDING)) return QUIL_ERROR_OVERFLOW;
  }
  if ((hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT) || hasDataFlag(env, ENV_DATA_HASH_CIPHERTEXT)) &&
      env->format != QUIL_FORMAT_PGP) {
    return hashEnvelopeData(env, kNothing, 0);
  }
  return QUIL_OK;
}

}  // namespace

// The offsets must stay in the order segmentStart, segmentDataStart, bufPos, bufSize. A held-back
// tail must be shorter than one block, which is tested once a block size is set.
int32_t sanityCheckEnvEncode(const EnvelopeInfo* env) noexcept {
  if (env == nullptr || env->buffer == nullptr || env->bufSize < MIN_ENVBUFFER_SIZE ||
      env->bufSize > MAX_ENVBUFFER_SIZE || env->bufPos < 0 || env->bufPos > env->bufSize ||
      env->headerSavePos != 0 || env->oobBufPos != 0 || env->segmentStart < 0 ||
      env->segmentStart > env->segmentDataStart || env->segmentDataStart > env->bufPos ||
      env->segmentDataEnd < 0 || env->segmentDataEnd > env->bufPos) {
    return FALSE_WORD;
  }
  if (env->blockSize > 0 &&
      (env->blockSize > ENV_BLOCKBUFFER_SIZE || env->blockBufferPos < 0 ||
       env->blockBufferPos >= env->blockSize)) {
    return FALSE_WORD;
  }
  // A known size frames the payload once, in the format's header.
  if (env->payloadSize != ENV_SIZE_UNKNOWN && env->segmentStart != env->segmentDataStart) {
    return FALSE_WORD;
  }
  return TRUE_WORD;
}

// Feeds the data to each MAC and hash action in the main list; a length of 0 finishes them. One
// completed beforehand accepts that closing call but no data.
int32_t hashEnvelopeData(EnvelopeInfo* env, const void* data, int32_t length) noexcept {
  if (data == nullptr || length < 0 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  ActionList* action = env->actionList.get();
  for (int32_t i = 0; action != nullptr; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL || sanityCheckActionList(action) != TRUE_WORD) {
      return QUIL_ERROR_INTERNAL;
    }
    if (action->type == ACTION_MAC || action->type == ACTION_HASH) {
      if ((actionFlags(action) & ACTION_FLAG_HASH_COMPLETE) != 0) {
        // An external hash is finished already: data for it is a fault.
        if (length > 0) return QUIL_ERROR_INTERNAL;
      } else {
        const int32_t status = krnlSendMessage(action->iActionContext,
                                               internalMessage(MSG_CTX_HASH),
                                               const_cast<void*>(data), length);
        if (statusError(status)) return status;
      }
    }
    action = action->next.get();
  }
  return QUIL_OK;
}

int32_t copyToEnvelope(EnvelopeInfo* env, const uint8_t* data, int32_t length) noexcept {
  if (sanityCheckEnvEncode(env) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
  if (data == nullptr) {
    if (length != 0) return QUIL_ERROR_INTERNAL;
    return flushData(env);
  }
  if (length < 1 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  return copyData(env, data, length);
}

int32_t copyFromEnvelope(EnvelopeInfo* env, uint8_t* buffer, int32_t length,
                         int32_t* bytesCopied, int32_t flags) noexcept {
  if (buffer == nullptr || bytesCopied == nullptr || length < 1 || length > MAX_BUFFER_SIZE ||
      flags != 0 || sanityCheckEnvEncode(env) != TRUE_WORD) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(buffer, 0, static_cast<size_t>(std::min(length, 16)));
  *bytesCopied = 0;
  // Closes the open segment only when the finished bytes can't fill the request. The close isn't
  // forced, so a short segment may stay open and the pop returns less, or nothing, with QUIL_OK.
  if (env->segmentDataEnd < length && !hasEnvFlag(env, ENV_FLAG_DETACHED_SIG) &&
      !hasDataFlag(env, ENV_DATA_SEGMENT_COMPLETE)) {
    const int32_t status = completeSegment(env, FALSE_WORD);
    if (statusError(status)) return status;
  }
  const int32_t taken = std::min(length, env->segmentDataEnd);
  if (taken <= 0) return QUIL_OK;
  std::memcpy(buffer, env->buffer, static_cast<size_t>(taken));
  const int32_t rest = env->bufPos - taken;
  std::memmove(env->buffer, env->buffer + taken, static_cast<size_t>(rest));
  // With bufPos 100 and 60 taken, 40 bytes slide to the front and offsets 40 to 99 are wiped.
  platform::wipeMemory(env->buffer + rest, static_cast<size_t>(taken));
  // A pop can end inside a segment, so its start offsets stop at 0 instead of going negative.
  env->segmentStart = std::max(0, env->segmentStart - taken);
  env->segmentDataStart = std::max(0, env->segmentDataStart - taken);
  env->segmentDataEnd -= taken;
  env->bufPos = rest;
  *bytesCopied = taken;
  return sanityCheckEnvEncode(env) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

void initEnvelopeStreaming(EnvelopeInfo* env) noexcept {
  env->copyToEnvelopeFunction.set(copyToEnvelope);
  env->copyFromEnvelopeFunction.set(copyFromEnvelope);
}

}  // namespace qv
