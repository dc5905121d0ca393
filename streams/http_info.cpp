// The HttpDataInfo record and the installation of the HTTP stream layer.
#include <cstring>

#include "core/services/services.h"
#include "streams/http_internal.h"
#include "streams/net_internal.h"
#include "streams/stream_internal.h"

namespace qv {

namespace {

// Prepares and checks the record that carries one HTTP message, and puts the HTTP layer on a
// network stream. Callers fill a record through initHttpInfo; the read side runs
// sanityCheckHttpDataInfo on it before use. Once setStreamLayerHTTP has run, a read arrives at the
// function here, which picks the request or the response reader by the stream's server flag.
int32_t httpReadFunction(Stream* stream, void* buffer, int32_t length, int32_t* bytesRead) noexcept {
  *bytesRead = 0;
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  return hasNetFlag(netStream, NSTREAM_FLAG_ISSERVER)
             ? readRequestFunction(stream, buffer, length, bytesRead)
             : readResponseFunction(stream, buffer, length, bytesRead);
}

}  // namespace

bool sanityCheckHttpDataInfo(const HttpDataInfo* info) noexcept {
  if (info == nullptr) return false;
  if (info->buffer == nullptr) {
    // Without a buffer every size and count must be 0, so no later code can index a null pointer.
    if (info->bufSize != 0 || info->bufferLength != 0 || info->bytesAvail != 0 ||
        info->bytesTransferred != 0) {
      return false;
    }
  } else if (info->bufSize < HTTP_MIN_BUFFER_SIZE || info->bufSize > MAX_BUFFER_SIZE ||
             info->bufferLength < 0 || info->bufferLength > info->bufSize ||
             info->bytesAvail < 0 || info->bytesAvail > info->bufSize ||
             info->bytesTransferred < 0 || info->bytesTransferred > info->bufSize ||
             safeBufferCheck(info->buffer, info->bufSize) != TRUE_WORD) {
    return false;
  }
  if (info->contentType != nullptr
          ? (info->contentTypeLen < 1 || info->contentTypeLen > HTTP_MAX_CONTENTTYPE)
          : info->contentTypeLen != 0) {
    return false;
  }
  if (info->reqType < HTTP_REQTYPE_NONE || info->reqType > HTTP_REQTYPE_WS_UPGRADE) return false;
  if (info->reqInfo != nullptr && info->uriInfo != nullptr) return false;
  // Only 0 or a negative status is valid, and a negative one excludes a body: the reply is then an
  // error reply.
  if (info->reqStatus > 0 || (info->reqStatus < 0 && info->bufferLength != 0)) return false;
  return true;
}

int32_t initHttpInfo(HttpDataInfo* info, void* buffer, int32_t bufSize, int32_t bufferLength,
                     const HttpQueryInfo* queryInfo, HttpUriInfo* uriInfo) noexcept {
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  // Cleared before the checks, so a refused call leaves an all-zero record. The content type and
  // bufferResize start out unset and are the caller's to fill in afterwards.
  memset(info, 0, sizeof(HttpDataInfo));
  // With a buffer of 512 bytes, a bufferLength of 0 to 512 passes; a buffer of 511 is refused.
  const bool sizesOK = buffer == nullptr
                           ? (bufSize == 0 && bufferLength == 0)
                           : (bufSize >= HTTP_MIN_BUFFER_SIZE && bufSize <= MAX_BUFFER_SIZE &&
                              bufferLength >= 0 && bufferLength <= bufSize);
  if (!sizesOK || (queryInfo != nullptr && uriInfo != nullptr)) return QUIL_ERROR_INTERNAL;
  info->buffer = buffer;
  info->bufSize = bufSize;
  info->bufferLength = bufferLength;
  info->reqInfo = queryInfo;
  info->uriInfo = uriInfo;
  // Texts and lengths of an earlier request must not survive into the next parse.
  if (uriInfo != nullptr) memset(uriInfo, 0, sizeof(HttpUriInfo));
  return QUIL_OK;
}

void setStreamLayerHTTP(NetStreamInfo* netStream) noexcept {
  netStream->readFunction = makeCheckedWord(&httpReadFunction);
  setStreamLayerHTTPwrite(netStream);
  setNetFlags(netStream, NSTREAM_FLAG_HTTPLAYER);
  // The new bit is merged with the current flags because setHttpFlags takes the whole set.
  setHttpFlags(netStream, netStream->nhFlags | HTTP_FLAG_POST);
}

}  // namespace qv
