// The proxy exchange for option 134: one CONNECT through the HTTP layer, whatever kind of stream
// runs over the tunnel afterwards, then the stream is put back exactly as it was.
#include <cstring>

#include "core/errors/error_info.h"
#include "core/services/services.h"
#include "streams/http_internal.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Opens a tunnel through an HTTP proxy on a stream that is already connected. httpProxyConnect
// saves the stream's layer, flags and buffers, installs the HTTP layer in tunnel mode, and lets
// runExchange write the request and read the reply. restoreLayer then runs on success and failure
// alike, before the result is looked at. A failure ends as an open error with the proxy's text in
// front of the caller.
constexpr int32_t kExchangeBufferSize = HTTP_MIN_BUFFER_SIZE;

// What the exchange changes and must restore.
struct SavedLayer {
  CheckedWord readFunction, writeFunction;
  int32_t nFlags, nhFlags;
  uint8_t* buffer;
  int32_t bufSize, bufPos, bufEnd;
  uint8_t* writeBuffer;
  int32_t writeBufSize, writeBufEnd;
};

// When the stream had both buffers, they stay as the exchange left them, so bytes already read
// ahead are kept. Otherwise the old pointers must come back here, since the temporary buffers are
// locals of httpProxyConnect and die with it.
void restoreLayer(Stream* stream, NetStreamInfo* netStream, const SavedLayer& saved,
                  bool hadBuffers) noexcept {
  netStream->readFunction = saved.readFunction;
  netStream->writeFunction = saved.writeFunction;
  netStream->nFlags = saved.nFlags;
  // The check word is the complement of the flags and must change together with them: flags 0x05
  // give 0xFFFFFFFA.
  netStream->nFlagsCheck = ~saved.nFlags;
  setHttpFlags(netStream, saved.nhFlags);
  if (!hadBuffers) {
    stream->buffer = saved.buffer;
    stream->bufSize = saved.bufSize;
    stream->bufPos = saved.bufPos;
    stream->bufEnd = saved.bufEnd;
    netStream->writeBuffer = saved.writeBuffer;
    netStream->writeBufSize = saved.writeBufSize;
    netStream->writeBufEnd = saved.writeBufEnd;
  }
}

[[nodiscard]] int32_t runExchange(Stream* stream, NetStreamInfo* netStream) noexcept {
  // The usable 512 bytes sit between two guard areas, which the record check in the readers
  // expects around a buffer.
  alignas(8) uint8_t storage[kExchangeBufferSize + 2 * SAFEBUFFER_GUARD_SIZE];
  void* buffer = storage + SAFEBUFFER_GUARD_SIZE;
  safeBufferInit(buffer, kExchangeBufferSize);
  HttpDataInfo record;
  if (statusError(initHttpInfo(&record, buffer, kExchangeBufferSize, 0, nullptr, nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  // Fetched from the stream, so setStreamLayerHTTP must have run first.
  const auto writeFunction = checkedWordGet<StreamWriteFunction>(netStream->writeFunction);
  const auto readFunction = checkedWordGet<StreamReadFunction>(netStream->readFunction);
  if (writeFunction == nullptr || readFunction == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t count = 0;
  int32_t status = writeFunction(stream, &record, sizeof(record), &count);
  if (statusError(status)) return status;
  // The record is prepared afresh for the reply, so nothing that the write left in it is taken for
  // received data.
  if (statusError(initHttpInfo(&record, buffer, kExchangeBufferSize, 0, nullptr, nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  status = readFunction(stream, &record, sizeof(record), &count);
  memset(storage, 0, sizeof(storage));
  return status;
}

}  // namespace

int32_t httpProxyConnect(Stream* stream, ErrorInfo* errorInfo) noexcept {
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr || errorInfo == nullptr || hasNetFlag(netStream, NSTREAM_FLAG_ISSERVER)) {
    return QUIL_ERROR_INTERNAL;
  }
  const SavedLayer saved{netStream->readFunction, netStream->writeFunction, netStream->nFlags,
                         netStream->nhFlags,      stream->buffer,           stream->bufSize,
                         stream->bufPos,          stream->bufEnd,           netStream->writeBuffer,
                         netStream->writeBufSize, netStream->writeBufEnd};
  // One missing buffer is enough to replace both for the exchange.
  const bool hadBuffers = stream->buffer != nullptr && netStream->writeBuffer != nullptr;
  // A stream without HTTP buffers reads the reply a byte at a time, so nothing that the target
  // sends after it (an SSH banner) is taken from the tunnel.
  uint8_t readAhead[1];
  alignas(8) uint8_t writeStorage[HTTP_LINEBUF_SIZE + 2 * SAFEBUFFER_GUARD_SIZE];
  uint8_t* writeBehind = writeStorage + SAFEBUFFER_GUARD_SIZE;
  if (!hadBuffers) {
    safeBufferInit(writeBehind, HTTP_LINEBUF_SIZE);
    stream->buffer = readAhead;
    stream->bufSize = 1;
    // Equal positions mark the read buffer as empty.
    stream->bufPos = stream->bufEnd = 0;
    netStream->writeBuffer = writeBehind;
    netStream->writeBufSize = HTTP_LINEBUF_SIZE;
    netStream->writeBufEnd = 0;
  }
  setStreamLayerHTTP(netStream);
  // A leftover closed flag would stop the response reader before it read the proxy's reply.
  clearNetFlags(netStream, NSTREAM_FLAG_CONNCLOSED | NSTREAM_FLAG_LASTMSG);
  // HTTP_FLAG_TUNNEL makes the response reader accept only a 2xx status and return after the
  // headers.
  setHttpFlags(netStream, (netStream->nhFlags & ~(HTTP_FLAG_PROXY | HTTP_FLAG_GET_QUERY)) |
                              HTTP_FLAG_TUNNEL);
  const int32_t status = runExchange(stream, netStream);
  restoreLayer(stream, netStream, saved, hadBuffers);
  if (statusOK(status)) return QUIL_OK;
  // The flags are the restored ones by now. A socket supplied by the user is not disconnected
  // here.
  if (!hasNetFlag(netStream, NSTREAM_FLAG_USERSOCKET)) callTransportDisconnect(netStream, true);
  // The proxy's text is copied out first, because the same errorInfo is about to receive the
  // combined message.
  ErrorInfo exchangeError;
  copyErrorInfo(&exchangeError, &netStream->errorInfo);
  const int32_t result = retExtErrFn(QUIL_ERROR_OPEN, &netStream->errorInfo, &exchangeError,
                                     "HTTP proxy refused the connection: ");
  copyErrorInfo(errorInfo, &netStream->errorInfo);
  return result;
}

}  // namespace qv
