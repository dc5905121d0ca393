// The read path of stream sessions: payload handed out of the receive buffer, packets read and
// processed through the protocol's header and body slots, errors after returned data deferred.
#include <cstring>

#include "core/services/services.h"
#include "sessions/session.h"

namespace qv {
namespace {

// Below this much free space a packet that doesn't fit ends the pop until the caller drains.
constexpr int32_t MIN_FREE_SPACE = 1024;

// READ_ON goes to the next stage, END_CALL returns the bytes collected so far without an error,
// and FAILED hands the status to finishWithError.
enum class Step : int32_t { READ_ON, END_CALL, FAILED };

void recordNetError(SessionInfo* sessionInfo) noexcept {
  if (!hasSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
  }
}

// Moves up to length bytes of processed payload to the caller, keeping the rest in place.
int32_t copyPayload(SessionInfo* sessionInfo, uint8_t* data, int32_t length) noexcept {
  // Bytes below receiveBufPos are processed payload; those from there to receiveBufEnd belong to
  // the pending packet. With position 100, end 130 and a request for 40, 40 bytes are copied, 90
  // move down, and position and end become 60 and 90.
  const int32_t count = length < sessionInfo->receiveBufPos ? length : sessionInfo->receiveBufPos;
  memcpy(data, sessionInfo->receiveBuffer, static_cast<size_t>(count));
  // The count never exceeds receiveBufPos, so equalling the end means that all payload was taken
  // and no packet bytes follow it.
  if (count == sessionInfo->receiveBufEnd) {
    sessionInfo->receiveBufPos = sessionInfo->receiveBufEnd = 0;
  } else {
    // The two areas can overlap, so memcpy wouldn't do.
    memmove(sessionInfo->receiveBuffer, sessionInfo->receiveBuffer + count,
            static_cast<size_t>(sessionInfo->receiveBufEnd - count));
    sessionInfo->receiveBufPos -= count;
    sessionInfo->receiveBufEnd -= count;
  }
  return count;
}

// Cuts the end back to the processed payload, which itself stays in place.
void dropPendingPacket(SessionInfo* sessionInfo) noexcept {
  sessionInfo->receiveBufEnd = sessionInfo->receiveBufPos;
  sessionInfo->pendingPacketLength = sessionInfo->pendingPacketRemaining = 0;
}

// Starts the next packet through the header slot.
Step readHeader(SessionInfo* sessionInfo, int32_t* status, int32_t* readState) noexcept {
  const auto readHeaderFn = sessionSlot<SessionReadFunction>(sessionInfo->readHeaderFunction);
  if (readHeaderFn == nullptr) {
    *status = QUIL_ERROR_INTERNAL;
    return Step::FAILED;
  }
  *readState = READSTATE_NONE;
  const int32_t result = readHeaderFn(sessionInfo, readState);
  // Nothing to start a packet with: the pop ends with what it has, which may be 0 bytes.
  if (result == 0) return Step::END_CALL;
  if (result == QUIL_STATUS_SPECIAL && *readState == READSTATE_NOOP) {
    *status = QUIL_OK;
  } else if (result > 0 && result != QUIL_STATUS_SPECIAL && *readState == READSTATE_HEADERDATA &&
             result <= sessionInfo->pendingPacketRemaining &&
             result <= sessionInfo->receiveBufSize - sessionInfo->receiveBufEnd) {
    // The slot has already put this many body bytes into the buffer along with the header; here
    // they are only counted.
    sessionInfo->receiveBufEnd += result;
    sessionInfo->pendingPacketRemaining -= result;
  } else {
    *status = result < 0 ? result : QUIL_ERROR_INTERNAL;
    return Step::FAILED;
  }
  const int32_t length = sessionInfo->pendingPacketLength;
  // The packet must fit behind the payload, and the bytes still to come plus those buffered must
  // add up to its length. A 500-byte packet that brought 20 bytes with its header has 480
  // remaining, and 480 + 20 = 500.
  if (length < 0 || length >= sessionInfo->receiveBufSize - sessionInfo->receiveBufPos ||
      sessionInfo->pendingPacketRemaining < 0 ||
      sessionInfo->pendingPacketRemaining + (sessionInfo->receiveBufEnd - sessionInfo->receiveBufPos) !=
          length) {
    *status = QUIL_ERROR_INTERNAL;
    return Step::FAILED;
  }
  return Step::READ_ON;
}

// Reads what has arrived of the pending packet's body; the announced length bounds the read.
Step readBody(SessionInfo* sessionInfo, int32_t* status, int32_t* readState) noexcept {
  const int32_t remaining = sessionInfo->pendingPacketRemaining;
  if (remaining <= 0) return Step::READ_ON;
  const int32_t freeSpace = sessionInfo->receiveBufSize - sessionInfo->receiveBufEnd;
  // With 600 bytes free and 900 still to come the pop ends here; with 500 to come the rest fits
  // and the read goes on.
  if (freeSpace < MIN_FREE_SPACE && freeSpace < remaining) return Step::END_CALL;
  const int32_t wanted = remaining < freeSpace ? remaining : freeSpace;
  const int32_t got =
      sread(&sessionInfo->stream, sessionInfo->receiveBuffer + sessionInfo->receiveBufEnd, wanted);
  if (statusError(got)) {
    recordNetError(sessionInfo);
    // A connection that broke can't carry another packet; a time-out can be retried.
    *readState = got == QUIL_ERROR_TIMEOUT ? READSTATE_NONE : READSTATE_FATAL;
    *status = got;
    return Step::FAILED;
  }
  if (got > wanted) {
    *status = QUIL_ERROR_INTERNAL;
    return Step::FAILED;
  }
  // The pending counts stay as they are, so the next pop resumes this packet without reading a
  // header.
  if (got == 0) return Step::END_CALL;
  sessionInfo->receiveBufEnd += got;
  sessionInfo->pendingPacketRemaining -= got;
  if (sessionInfo->pendingPacketRemaining > 0) {
    *readState = READSTATE_PARTIAL;
    // The rest of the packet fits into the free space, so the read timeout becomes 1, replacing
    // the session's own or the 0 set after an earlier payload.
    if (sessionInfo->pendingPacketRemaining <= freeSpace - got) {
      (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_READTIMEOUT, 1);
    }
  }
  return Step::READ_ON;
}

// Hands the complete packet to the body slot; *payload gets the payload length it left.
Step processBody(SessionInfo* sessionInfo, int32_t* status, int32_t* readState,
                 int32_t* payload) noexcept {
  *payload = 0;
  const auto processFn = sessionSlot<SessionReadFunction>(sessionInfo->processBodyFunction);
  if (processFn == nullptr) {
    *status = QUIL_ERROR_INTERNAL;
    return Step::FAILED;
  }
  *readState = READSTATE_NONE;
  const int32_t result = processFn(sessionInfo, readState);
  if (result == QUIL_STATUS_SPECIAL) {
    if (*readState == READSTATE_NOOP) {
      dropPendingPacket(sessionInfo);
      return Step::READ_ON;
    }
    // The pending packet is kept as the slot left it; while its counts stay above zero the next
    // round goes on without a new header.
    if (*readState == READSTATE_PARTIAL) return Step::READ_ON;
    *status = QUIL_ERROR_INTERNAL;
    return Step::FAILED;
  }
  if (result < 0) {
    *status = result;
    return Step::FAILED;
  }
  if (result > sessionInfo->receiveBufEnd - sessionInfo->receiveBufPos) {
    *status = QUIL_ERROR_INTERNAL;
    return Step::FAILED;
  }
  sessionInfo->pendingPacketLength = sessionInfo->pendingPacketRemaining = 0;
  sessionInfo->receiveBufPos += result;
  // Anything behind the payload is discarded. If 530 bytes were buffered from position 0 and the
  // slot left 500 of payload, position and end both become 500.
  sessionInfo->receiveBufEnd = sessionInfo->receiveBufPos;
  *payload = result;
  return Step::READ_ON;
}

[[nodiscard]] bool isFatal(int32_t readState) noexcept {
  return readState == READSTATE_FATAL || readState == READSTATE_FATALCRYPTO;
}

// Errors: internal ones at once; after returned data a fatal one waits for the next pop and a
// non-fatal one is dropped; otherwise a fatal one is latched.
int32_t finishWithError(SessionInfo* sessionInfo, int32_t status, int32_t readState,
                        int32_t count) noexcept {
  // Registered before the returns below, so it is counted even when the error itself is deferred.
  if (readState == READSTATE_FATALCRYPTO) registerCryptoFailure();
  if (status == QUIL_ERROR_INTERNAL) return status;
  if (count > 0) {
    if (isFatal(readState)) sessionInfo->pendingReadErrorState = status;
    return count;
  }
  if (isFatal(readState)) sessionInfo->readErrorState = status;
  return status;
}

}  // namespace

// Each round either hands out processed payload or advances the pending packet through header,
// body and processing. Payload goes first, so a new packet is read only once the earlier payload
// is drained. The result can be less than length, and 0 when nothing arrived.
int32_t getSessionData(SessionInfo* sessionInfo, void* data, int32_t length) noexcept {
  if (data == nullptr || length < 1 || length > MAX_BUFFER_SIZE ||
      sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* out = static_cast<uint8_t*>(data);
  memset(out, 0, static_cast<size_t>(length < 16 ? length : 16));

  // An error deferred by the previous pop surfaces now and moves to readErrorState, where popData
  // stops later calls. Errors are deferred only after the payload is drained, so leftover payload
  // here is an inconsistency.
  if (sessionInfo->pendingReadErrorState < 0) {
    if (sessionInfo->receiveBufPos > 0) return QUIL_ERROR_INTERNAL;
    const int32_t status = sessionInfo->pendingReadErrorState;
    sessionInfo->readErrorState = status;
    sessionInfo->pendingReadErrorState = QUIL_OK;
    return status;
  }
  (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_READTIMEOUT, sessionInfo->readTimeout);

  int32_t count = 0;
  // The limit ends a call that a peer would otherwise keep going with empty packets; running out
  // of rounds is an internal error.
  for (int32_t round = 0; round < FAILSAFE_ITERATIONS_LARGE; round++) {
    if (count >= length) return count;
    if (sessionInfo->receiveBufPos > 0) {
      count += copyPayload(sessionInfo, out + count, length - count);
      continue;
    }
    int32_t status = QUIL_OK, readState = READSTATE_NONE;
    Step step = Step::READ_ON;
    // Counts above zero mean that a packet was already begun, perhaps by an earlier pop, and its
    // header must not be read again.
    if (sessionInfo->pendingPacketLength <= 0 && sessionInfo->pendingPacketRemaining <= 0) {
      step = readHeader(sessionInfo, &status, &readState);
    }
    if (step == Step::READ_ON) step = readBody(sessionInfo, &status, &readState);
    if (step == Step::READ_ON && sessionInfo->pendingPacketRemaining > 0) continue;
    int32_t payload = 0;
    if (step == Step::READ_ON) step = processBody(sessionInfo, &status, &readState, &payload);
    if (step == Step::END_CALL) return count;
    if (step == Step::FAILED) return finishWithError(sessionInfo, status, readState, count);
    // After the first packet with payload take only what has already arrived. An empty packet
    // reads on like a no-op one: a peer may send one before every record.
    if (payload > 0) (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_READTIMEOUT, 0);
  }
  return QUIL_ERROR_INTERNAL;
}

// Reads a header that may arrive in pieces. If 2 of 5 bytes come, 3 are recorded as missing and
// the result is QUIL_STATUS_SPECIAL; the next call writes from offset 2. The caller must therefore
// pass the same buffer with its contents kept.
int32_t readFixedHeader(SessionInfo* sessionInfo, void* header, int32_t headerSize) noexcept {
  if (header == nullptr || headerSize < 5 || headerSize > SESSION_MAX_STARTOFS) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t remaining = sessionInfo->partialHeaderRemaining;
  // Zero means that no header is half read, so this call starts a new one.
  if (remaining <= 0) remaining = headerSize;
  if (remaining > headerSize) return QUIL_ERROR_INTERNAL;
  uint8_t* target = static_cast<uint8_t*>(header) + (headerSize - remaining);
  memset(target, 0, static_cast<size_t>(remaining < 16 ? remaining : 16));
  // Stored before the read, so after a timeout the next call still knows how much is missing.
  sessionInfo->partialHeaderRemaining = remaining;
  const int32_t got = sread(&sessionInfo->stream, target, remaining);
  if (statusError(got)) {
    recordNetError(sessionInfo);
    return got;
  }
  if (got > remaining) return QUIL_ERROR_INTERNAL;
  sessionInfo->partialHeaderRemaining = remaining - got;
  return sessionInfo->partialHeaderRemaining > 0 ? QUIL_STATUS_SPECIAL : QUIL_OK;
}

// For headers that must arrive in a single read: a short one counts as a timeout, and no partial
// count is kept to resume from.
int32_t readFixedHeaderAtomic(SessionInfo* sessionInfo, void* header, int32_t headerSize) noexcept {
  if (header == nullptr || headerSize < 5 || headerSize > SESSION_MAX_STARTOFS) {
    return QUIL_ERROR_INTERNAL;
  }
  memset(header, 0, static_cast<size_t>(headerSize < 16 ? headerSize : 16));
  const int32_t got = sread(&sessionInfo->stream, header, headerSize);
  if (statusError(got)) {
    recordNetError(sessionInfo);
    return got;
  }
  if (got == headerSize) return QUIL_OK;
  if (got > headerSize) return QUIL_ERROR_INTERNAL;
  // The stream itself reported no error here, so the text is built from the byte counts, unless
  // the session doesn't report errors.
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR)) return QUIL_ERROR_TIMEOUT;
  retExt(QUIL_ERROR_TIMEOUT, &sessionInfo->errorInfo,
         "Timeout during packet header read, only got %d of %d bytes", got, headerSize);
}

}  // namespace qv
