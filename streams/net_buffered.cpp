// Buffered transport I/O for the HTTP layer: a read-ahead buffer (the stream's buffer) that turns
// character-at-a-time header parsing into few transport reads, and a write-behind buffer that
// sends a header and a small body in one write.
#include <cstring>

#include "streams/net_internal.h"
#include "streams/stream_internal.h"

namespace qv {

// Reads are served from the stream's buffer, which is refilled from the transport when it holds
// less than was asked for; writes gather in the record's write buffer until a call asks for a
// flush or brings more than fits. bufPos and bufEnd bound the unread bytes and writeBufEnd counts
// the unsent ones, and both carry over between calls. The two directions are independent: a read
// doesn't push out pending writes, so a caller waiting for a reply must first have written with
// flush set.
int32_t bufferedTransportRead(Stream* stream, uint8_t* buffer, int32_t length,
                              int32_t* bytesRead) noexcept {
  *bytesRead = 0;
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr || buffer == nullptr || !isValidLength(length) ||
      stream->buffer == nullptr || stream->bufPos < 0 || stream->bufPos > stream->bufEnd ||
      stream->bufEnd > stream->bufSize || stream->bufEnd - stream->bufPos > MAX_INTLENGTH_SHORT) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t buffered = stream->bufEnd - stream->bufPos;
  if (buffered >= length) {
    if (length == 1) {
      *buffer = stream->buffer[stream->bufPos];
    } else {
      memcpy(buffer, stream->buffer + stream->bufPos, static_cast<size_t>(length));
    }
    stream->bufPos += length;
    *bytesRead = length;
    return QUIL_OK;
  }

  // Move what is left to the front, then fill the room behind it.
  if (buffered == 0) {
    stream->bufPos = stream->bufEnd = 0;
  } else if (stream->bufPos > 0) {
    // The ranges can overlap, hence memmove: 10 unread bytes at bufPos 4 move from 4..13 to 0..9.
    memmove(stream->buffer, stream->buffer + stream->bufPos, static_cast<size_t>(buffered));
    stream->bufEnd = buffered;
    stream->bufPos = 0;
  }
  if (stream->bufEnd < stream->bufSize) {
    const int32_t room = stream->bufSize - stream->bufEnd;
    int32_t count = 0;
    // Asking for no more than length keeps the blocking read from waiting just to fill the buffer.
    // With bufSize 100, 10 bytes left and length 30 it asks for 30; if they all arrive, bufEnd is
    // 40 and the second read may add up to 60.
    int32_t status = callTransportRead(netStream, stream->buffer + stream->bufEnd,
                                       length < room ? length : room, &count,
                                       TRANSPORT_FLAG_BLOCKING);
    // The leftover bytes now lie between 0 and bufEnd, so a failed read doesn't lose them.
    if (statusError(status)) return status;
    stream->bufEnd += count;
    if (stream->bufEnd < stream->bufSize) {
      // Whatever else is already waiting; a failure here shows up on the next read.
      status = callTransportRead(netStream, stream->buffer + stream->bufEnd,
                                 stream->bufSize - stream->bufEnd, &count,
                                 TRANSPORT_FLAG_NONBLOCKING);
      if (statusOK(status)) stream->bufEnd += count;
    }
  }
  const int32_t copied = length < stream->bufEnd ? length : stream->bufEnd;
  memcpy(buffer, stream->buffer, static_cast<size_t>(copied));
  stream->bufPos = copied;
  *bytesRead = copied;
  // The buffer is used up here, so the rest can go straight into the caller's memory without
  // breaking the byte order. If this read fails, bytesRead still reports the part already copied.
  if (copied < length) {
    int32_t count = 0;
    const int32_t status = callTransportRead(netStream, buffer + copied, length - copied, &count,
                                             TRANSPORT_FLAG_BLOCKING);
    if (statusError(status)) return status;
    *bytesRead += count;
  }
  return QUIL_OK;
}

int32_t bufferedTransportWrite(Stream* stream, const uint8_t* data, int32_t length,
                               int32_t* bytesWritten, bool flush) noexcept {
  *bytesWritten = 0;
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr || data == nullptr || !isValidLength(length) ||
      netStream->writeBuffer == nullptr) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t room = netStream->writeBufSize - netStream->writeBufEnd;
  // An exact fit is still held back; bytes stored here count as written although the transport
  // hasn't seen them.
  if (!flush && length <= room) {
    memcpy(netStream->writeBuffer + netStream->writeBufEnd, data, static_cast<size_t>(length));
    netStream->writeBufEnd += length;
    *bytesWritten = length;
    return QUIL_OK;
  }
  int32_t offset = 0;
  if (netStream->writeBufEnd > 0) {
    // Topping up the pending bytes lets old and new data leave together. With 80 of 100 bytes used
    // and length 50, 20 are appended, 100 are sent, and the other 30 follow from the caller's
    // memory below.
    const int32_t appended = length < room ? length : room;
    memcpy(netStream->writeBuffer + netStream->writeBufEnd, data, static_cast<size_t>(appended));
    const int32_t pending = netStream->writeBufEnd + appended;
    int32_t sent = 0;
    const int32_t status = callTransportWrite(netStream, netStream->writeBuffer, pending, &sent,
                                              TRANSPORT_FLAG_FLUSH);
    // writeBufEnd hasn't been advanced yet, so after a failure the buffer still counts just the
    // earlier bytes and bytesWritten stays 0.
    if (statusError(status)) return status;
    if (sent < pending) {
      const int32_t unsent = pending - sent;
      memmove(netStream->writeBuffer, netStream->writeBuffer + sent, static_cast<size_t>(unsent));
      netStream->writeBufEnd = unsent;
      *bytesWritten = appended - unsent > 0 ? appended - unsent : 0;
      return QUIL_OK;
    }
    netStream->writeBufEnd = 0;
    if (appended == length) {
      *bytesWritten = length;
      return QUIL_OK;
    }
    offset = appended;
  }
  int32_t sent = 0;
  const int32_t status = callTransportWrite(netStream, data + offset, length - offset, &sent,
                                            TRANSPORT_FLAG_FLUSH);
  if (statusError(status)) return status;
  *bytesWritten = offset + sent;
  return QUIL_OK;
}

}  // namespace qv
