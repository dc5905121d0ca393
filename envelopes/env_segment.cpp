// Enveloping segments: opening one with its header space reserved, and closing it, which frames
// it as a definite-length OCTET STRING (unknown payload size), keeps back the tail that doesn't
// fill a cipher block, adds PKCS #5 padding at the end, then encrypts and hashes it in place.
#include <cstring>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Builds one segment at a time inside the envelope's buffer, from segmentStart to bufPos.
// beginSegment reserves header space and puts back bytes held over from the previous segment; new
// data is then appended behind them. completeSegment settles the length, closes any gap after the
// header, pads or holds back the tail, and encrypts in place. segmentDataEnd limits what a pop may
// take, so it stays at segmentStart while the segment is open and moves to bufPos once it is
// complete.
inline constexpr int32_t MIN_SEGMENT_SIZE = 32;  // shorter ones close only on a flush
inline constexpr uint8_t OCTETSTRING_TAG = 0x04;

// Lengths up to 127 fit in one byte; longer ones take 0x80 plus a byte count, then the length with
// its high byte first. A length of 300 with a header of 4 gives 04 82 01 2C.
void writeSegmentHeader(uint8_t* at, int32_t segmentLength, int32_t headerSize) noexcept {
  at[0] = OCTETSTRING_TAG;
  if (headerSize == 2) {
    at[1] = static_cast<uint8_t>(segmentLength);
    return;
  }
  const int32_t lengthBytes = headerSize - 2;
  at[1] = static_cast<uint8_t>(0x80 | lengthBytes);
  for (int32_t i = 0; i < lengthBytes; i++) {
    at[2 + i] = static_cast<uint8_t>(segmentLength >> (8 * (lengthBytes - 1 - i)));
  }
}

[[nodiscard]] bool isUnknownSize(const EnvelopeInfo* env) noexcept {
  return env->payloadSize == ENV_SIZE_UNKNOWN;
}

// Encrypts the segment's data in place and MACs the ciphertext where asked.
[[nodiscard]] int32_t protectSegment(EnvelopeInfo* env, int32_t length) noexcept {
  // With no content context there is no ciphertext to hash; plaintext is hashed earlier, as it is
  // copied in.
  if (env->iContentContext < 0 || length <= 0) return QUIL_OK;
  uint8_t* data = env->buffer + env->segmentDataStart;
  int32_t status = krnlSendMessage(env->iContentContext, internalMessage(MSG_CTX_ENCRYPT), data,
                                   length);
  if (statusError(status)) return status;
  if (hasDataFlag(env, ENV_DATA_HASH_CIPHERTEXT)) status = hashEnvelopeData(env, data, length);
  return status;
}

[[nodiscard]] int32_t markComplete(EnvelopeInfo* env) noexcept {
  setDataFlag(env, ENV_DATA_SEGMENT_COMPLETE);
  env->segmentDataEnd = env->bufPos;
  return sanityCheckEnvEncode(env) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace

// The final length isn't known when a segment opens, so the reserve covers the longest one the
// buffer could hold. A 65536-byte buffer reserves 5 bytes.
int32_t segmentHeaderReserve(int32_t bufSize) noexcept {
  if (bufSize < 128) return 2;
  if (bufSize < 256) return 3;
  if (bufSize <= 0xFFFF) return 4;
  if (bufSize < 0x1000000) return 5;
  return 6;
}

int32_t segmentHeaderSize(int32_t segmentLength) noexcept {
  if (segmentLength <= 127) return 2;
  if (segmentLength <= 255) return 3;
  if (segmentLength <= 0xFFFF) return 4;
  if (segmentLength <= 0xFFFFFF) return 5;
  return 6;
}

int32_t beginSegment(EnvelopeInfo* env) noexcept {
  if (sanityCheckEnvEncode(env) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
  const int32_t reserve = isUnknownSize(env) ? segmentHeaderReserve(env->bufSize) : 0;
  // Fails before anything is changed, so the caller can pop and try again. The strict test leaves
  // room for at least one new byte.
  if (env->bufPos + env->blockBufferPos + reserve >= env->bufSize) return QUIL_ERROR_OVERFLOW;
  env->segmentStart = env->bufPos;
  env->bufPos += reserve;
  env->segmentDataStart = env->bufPos;
  // Held-over bytes go in front of new data to keep the payload in order. They were hashed as
  // plaintext when first copied, so they aren't hashed again.
  if (env->blockBufferPos > 0) {
    std::memcpy(env->buffer + env->bufPos, env->blockBuffer,
                static_cast<size_t>(env->blockBufferPos));
    env->bufPos += env->blockBufferPos;
    platform::wipeMemory(env->blockBuffer, sizeof(env->blockBuffer));
    env->blockBufferPos = 0;
  }
  clearDataFlag(env, ENV_DATA_SEGMENT_COMPLETE);
  return sanityCheckEnvEncode(env) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t completeSegment(EnvelopeInfo* env, int32_t force) noexcept {
  if (sanityCheckEnvEncode(env) != TRUE_WORD || (force != TRUE_WORD && force != FALSE_WORD)) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isForced = force == TRUE_WORD;
  const int32_t dataLength = env->bufPos - env->segmentDataStart;

  // Many small pushes don't make many small segments.
  if (!isForced && isUnknownSize(env) && dataLength < MIN_SEGMENT_SIZE) {
    // Hides the open segment from pops while finished ones before it stay available.
    env->segmentDataEnd = env->segmentStart;
    return QUIL_OK;
  }
  if (hasDataFlag(env, ENV_DATA_NO_SEGMENTS)) {
    const int32_t status = protectSegment(env, dataLength);
    if (statusError(status)) return status;
    return markComplete(env);
  }

  const bool padHere = hasDataFlag(env, ENV_DATA_PADDING_PENDING) &&
                       env->bufPos + env->blockSize < env->bufSize;
  // Adding a full block before rounding down always leaves room for 1 to blockSize padding bytes.
  // With 37 data bytes and blocks of 16, 53 rounds to 48 with residue 5, so padding is 16 - 5 =
  // 11.
  const int32_t length = dataLength + (padHere ? env->blockSize : 0);
  if (length <= 0) {
    // Nothing to frame: a forced close drops the reserved header, otherwise it stays open.
    if (!isForced) {
      env->segmentDataEnd = env->segmentStart;
      return QUIL_OK;
    }
    env->bufPos = env->segmentDataStart = env->segmentStart;
    return markComplete(env);
  }
  const bool encrypting = env->iContentContext >= 0 && env->blockSize > 1;
  const int32_t segmentLength = encrypting ? (length & env->blockSizeMask) : length;
  const int32_t residue = length - segmentLength;
  if (segmentLength <= 0) {
    // Less than a cipher block: an early pop leaves it open; a flush waits for room to pad.
    env->segmentDataEnd = env->segmentStart;
    if (!isForced) return QUIL_OK;
    return hasDataFlag(env, ENV_DATA_PADDING_PENDING) ? QUIL_ERROR_OVERFLOW : QUIL_ERROR_UNDERFLOW;
  }

  int32_t headerSize = 0;
  if (isUnknownSize(env)) {
    headerSize = segmentHeaderSize(segmentLength);
    const int32_t reserved = env->segmentDataStart - env->segmentStart;
    // Data can be moved back to close a gap, but there is no space to grow the header.
    if (headerSize > reserved) return QUIL_ERROR_INTERNAL;
    if (headerSize < reserved) {
      const int32_t gap = reserved - headerSize;
      // The header must directly precede the data. In a 65536-byte buffer a 48-byte segment needs
      // 2 of its 5 reserved bytes, so the data moves back by 3; the ranges can overlap, hence
      // memmove.
      std::memmove(env->buffer + env->segmentStart + headerSize,
                   env->buffer + env->segmentDataStart, static_cast<size_t>(dataLength));
      env->segmentDataStart -= gap;
      env->bufPos -= gap;
    }
  }
  if (padHere) {
    const int32_t padCount = env->blockSize - residue;
    std::memset(env->buffer + env->bufPos, padCount, static_cast<size_t>(padCount));
    env->bufPos += padCount;
    // Clearing the request and recording the progress keep a repeated flush from padding twice.
    clearDataFlag(env, ENV_DATA_PADDING_PENDING);
    env->flushProgress |= ENV_FLUSH_PADDED;
  } else if (residue > 0) {
    // The residue is shorter than a block and waits in blockBuffer for the next beginSegment. Its
    // old place is wiped because it is still plaintext.
    env->bufPos -= residue;
    std::memcpy(env->blockBuffer, env->buffer + env->bufPos, static_cast<size_t>(residue));
    platform::wipeMemory(env->buffer + env->bufPos, static_cast<size_t>(residue));
    env->blockBufferPos = residue;
  }
  if (env->bufPos - env->segmentDataStart != segmentLength) return QUIL_ERROR_INTERNAL;
  if (isUnknownSize(env)) {
    // Written after the data has moved, and outside the range that is encrypted and hashed.
    writeSegmentHeader(env->buffer + env->segmentStart, segmentLength, headerSize);
  }
  const int32_t status = protectSegment(env, segmentLength);
  if (statusError(status)) return status;
  return markComplete(env);
}

}  // namespace qv
