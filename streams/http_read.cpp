// One sread on an HTTP stream: a whole response (client) or request (server) into the caller's
// HttpDataInfo, headers parsed and the body in its buffer.
#include <cstring>

#include "core/errors/error_info.h"
#include "core/services/services.h"
#include "streams/http_internal.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Receives one HTTP message into the caller's record, as a client or as a server. Both readers
// check the record, read the first line, then the headers, and then let readBody fill the buffer.
// The client side loops past interim replies and tells soft errors, whose headers still have to be
// read, from hard ones. The server side answers a bad request line or header with an error reply
// and ends the connection. Both share the closed flag on the network stream: once set, the
// connection holds nothing that may be parsed as a new message.
constexpr int32_t kClientMinBody = 5;
constexpr int32_t kServerMinBody = 32;

// Gives nullptr unless the stream is a network stream and the caller passed exactly one valid
// record; the length is the size of the record, not of its body buffer.
[[nodiscard]] HttpDataInfo* getRecord(Stream* stream, void* buffer, int32_t length) noexcept {
  auto* record = static_cast<HttpDataInfo*>(buffer);
  if (getNetStream(stream) == nullptr || record == nullptr ||
      length != static_cast<int32_t>(sizeof(HttpDataInfo)) || !sanityCheckHttpDataInfo(record)) {
    return nullptr;
  }
  return record;
}

// Reads and drops n body bytes; false when they don't all arrive.
[[nodiscard]] bool skipBody(Stream* stream, char* buffer, int32_t bufferSize, int32_t length) noexcept {
  for (int32_t done = 0, iterations = 0; done < length; iterations++) {
    if (iterations >= FAILSAFE_ITERATIONS_LARGE) return false;
    // A body larger than the buffer goes in pieces, each overwriting the last: 2500 bytes through
    // a 1024-byte buffer are read as 1024, 1024 and 452.
    const int32_t part = length - done < bufferSize ? length - done : bufferSize;
    int32_t count = 0;
    if (statusError(readHttpBody(stream, reinterpret_cast<uint8_t*>(buffer), part, &count))) {
      return false;
    }
    done += count;
  }
  return true;
}

// After a soft error the announced body still sits in the connection: read past it when it is
// within the caller's limit, else mark the connection closed so no later read parses it.
void drainSoftErrorBody(Stream* stream, NetStreamInfo* netStream, char* buffer, int32_t bufferSize,
                        const HttpHeaderInfo* headerInfo, int32_t httpStatus,
                        int32_t limit) noexcept {
  // By the HTTP rules these replies have no body, so a read here would wait for nothing or eat the
  // next message.
  if ((httpStatus >= 100 && httpStatus < 200) || httpStatus == 204 || httpStatus == 304) return;
  // The reads below may record texts of their own, and the caller needs the one that describes the
  // soft error.
  ErrorInfo saved;
  copyErrorInfo(&saved, &netStream->errorInfo);
  bool inStep = false;
  if ((headerInfo->flags & HTTP_HDRFLAG_CHUNKED) != 0) {
    int32_t length = 0;
    int32_t errorFlag = FALSE_WORD;
    if (statusOK(readHttpLine(stream, buffer, bufferSize, &length, &errorFlag)) && length > 0) {
      const int32_t chunkLength = getChunkLength(buffer, length);
      // The connection counts as in step only if the chunk is within the limit, arrives whole and
      // is followed by valid trailer lines. With a limit of 512, a chunk of 500 is skipped and one
      // of 600 is not even started.
      inStep = chunkLength >= 0 && chunkLength <= limit &&
               skipBody(stream, buffer, bufferSize, chunkLength) &&
               statusOK(readTrailerLines(stream, buffer, bufferSize));
    }
  } else if ((headerInfo->flags & HTTP_HDRFLAG_LENGTH) != 0) {
    inStep = headerInfo->contentLength <= limit &&
             skipBody(stream, buffer, bufferSize, headerInfo->contentLength);
  }
  // Without any length the body runs to the close (RFC 7230 3.3.3): inStep stays false.
  if (!inStep) setNetFlags(netStream, NSTREAM_FLAG_CONNCLOSED);
  copyErrorInfo(&netStream->errorInfo, &saved);
}


// Allocates a guarded buffer for a body larger than the caller's: max(length, 8192) since guarded
// buffers start there.
[[nodiscard]] int32_t resizeBuffer(HttpDataInfo* record, NetStreamInfo* netStream,
                                   int32_t length) noexcept {
  if (length <= record->bufSize) {
    // Cleared to tell the caller that its own buffer is still in use; the flag stays set when the
    // buffer was replaced.
    record->bufferResize = false;
    return QUIL_OK;
  }
  if (!record->bufferResize) return QUIL_ERROR_INTERNAL;  // the header limit lets nothing past
  // With a 4096-byte buffer, a body of 6000 bytes gets 8192 and one of 9000 gets 9000.
  const int32_t size = length > MIN_SAFEBUFFER_ALLOC ? length : MIN_SAFEBUFFER_ALLOC;
  void* newBuffer = safeBufferAlloc(size);
  if (newBuffer == nullptr) {
    retExt(QUIL_ERROR_MEMORY, &netStream->errorInfo, "Couldn't allocate %d bytes for HTTP data",
           size);
  }
  // The old buffer is released here, so a caller that sets bufferResize must pass one from the
  // guarded allocator and must take the pointer from the record again afterwards.
  if (record->buffer != nullptr) safeBufferFree(record->buffer);
  record->buffer = newBuffer;
  record->bufSize = size;
  return QUIL_OK;
}

// A text body is the server's error message unless it looks like DER: more than 255 bytes,
// a SEQUENCE with a long-form length, and not three letters after it.
[[nodiscard]] bool looksLikeDer(const uint8_t* data, int32_t length) noexcept {
  // The length test comes first, which also makes the five bytes examined here readable. A body
  // starting 30 82 01 0A 30 counts as DER: 0x82 has the top bit set and 0x01 is not a letter.
  if (length <= 255 || data[0] != 0x30 || (data[1] & 0x80) == 0) return false;
  const auto isLetter = [](uint8_t ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  };
  return !(isLetter(data[2]) && isLetter(data[3]) && isLetter(data[4]));
}

[[nodiscard]] int32_t readBody(Stream* stream, NetStreamInfo* netStream, HttpDataInfo* record,
                               const HttpHeaderInfo* headerInfo, char* lineBuffer,
                               bool isServer) noexcept {
  // The header reader has already held this length to the limit given to initHeaderInfo.
  const int32_t length = headerInfo->contentLength;
  int32_t status = resizeBuffer(record, netStream, length);
  if (statusError(status)) return status;
  // Set before the read, so after a failure the record shows the announced length beside the bytes
  // that really came.
  record->bytesAvail = length;
  int32_t count = 0;
  status = readHttpBody(stream, static_cast<uint8_t*>(record->buffer), length, &count);
  record->bytesTransferred = count;
  if (statusError(status)) return status;
  const auto* body = static_cast<const uint8_t*>(record->buffer);
  // Only a client treats text as an error report, and only if the caller did not ask for text
  // through responseIsText.
  if (!isServer && (headerInfo->flags & HTTP_HDRFLAG_TEXT) != 0 && !record->responseIsText &&
      !looksLikeDer(body, length)) {
    char text[HTTP_SERVERTEXT_SIZE + 1];
    retExt(QUIL_ERROR_READ, &netStream->errorInfo, "HTTP server reported: '%s'",
           peerText(text, sizeof(text), reinterpret_cast<const char*>(body), length));
  }
  // The trailer lines belong to this message; left unread, they would be taken for the start of
  // the next one.
  if ((headerInfo->flags & HTTP_HDRFLAG_CHUNKED) != 0) {
    status = readTrailerLines(stream, lineBuffer, HTTP_LINEBUF_SIZE);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

}  // namespace

// On success bytesRead is the size of the record, as the stream call expects; the size of the body
// is in bytesTransferred. The loop reads one complete header per pass and is left with break only
// for a reply whose body is wanted.
int32_t readResponseFunction(Stream* stream, void* buffer, int32_t length,
                             int32_t* bytesRead) noexcept {
  *bytesRead = 0;
  HttpDataInfo* record = getRecord(stream, buffer, length);
  if (record == nullptr) return QUIL_ERROR_INTERNAL;
  NetStreamInfo* netStream = getNetStream(stream);
  ErrorInfo* errorInfo = &netStream->errorInfo;
  clearErrorString(errorInfo);  // a text left by an earlier message would mislabel this one
  if (hasNetFlag(netStream, NSTREAM_FLAG_CONNCLOSED)) {
    retExt(QUIL_ERROR_COMPLETE, errorInfo,
           "Peer has closed the connection via HTTP 'Connection: close'");
  }
  const bool isTunnel = (netStream->nhFlags & HTTP_FLAG_TUNNEL) != 0;
  // This limit reaches readHeaderLines through headerInfo, so a longer body is refused before
  // resizeBuffer sees it.
  const int32_t maxLength = record->bufferResize ? HTTP_MAX_RESIZE : record->bufSize;
  char lineBuffer[HTTP_LINEBUF_SIZE];
  HttpHeaderInfo headerInfo;
  for (int32_t retries = 0;; retries++) {
    // Passes 0 to 4 are allowed, so five interim replies in a row reach the limit.
    if (retries >= HTTP_MAX_RETRIES) {
      retExt(QUIL_ERROR_READ, errorInfo, "Encountered more than %d HTTP retry/redirect requests",
             HTTP_MAX_RETRIES);
    }
    int32_t httpStatus = 0;
    bool isSoftError = false;
    int32_t status = readFirstHeaderLine(stream, lineBuffer, sizeof(lineBuffer), &httpStatus,
                                         &isSoftError);
    // A soft error is a well-formed reply with an unwelcome status. Its headers are still in the
    // connection, so it goes on to be read.
    if (statusError(status) && !isSoftError) return status;
    // A tunnel takes any 2xx (RFC 7231 4.3.6) and nothing else.
    if (isTunnel && httpStatus >= 200 && httpStatus < 300) {
      status = QUIL_OK;
      isSoftError = false;
    } else if (isTunnel && status == QUIL_OK) {
      const HttpStatusInfo* row = getHTTPStatusInfo(httpStatus);
      status = retExtFn(QUIL_ERROR_READ, errorInfo, "HTTP response status: %s",
                        row != nullptr ? row->httpErrorString : "");
      isSoftError = true;
    }
    // status is overwritten by the header read; the verdict on the first line is kept for the
    // return at the end of the loop.
    const int32_t lineStatus = status;
    // An error reply may lack a length, while a wanted one must announce between 5 bytes and
    // maxLength.
    initHeaderInfo(&headerInfo, kClientMinBody, maxLength, isSoftError ? HTTP_HDRFLAG_NOLENGTH : 0);
    bool linesRead = false;
    status = readHeaderLines(stream, lineBuffer, sizeof(lineBuffer), &headerInfo, &linesRead);
    if (statusError(status)) {
      // Whatever body follows is of unknown length: no later read may parse it.
      if (linesRead) clearInputStream(stream, lineBuffer, sizeof(lineBuffer));
      setNetFlags(netStream, NSTREAM_FLAG_CONNCLOSED);
      return status;
    }
    if (!isSoftError) break;
    // A refused tunnel is not drained, since the failure makes httpProxyConnect give up the
    // exchange.
    if (!isTunnel) {
      drainSoftErrorBody(stream, netStream, lineBuffer, sizeof(lineBuffer), &headerInfo,
                         httpStatus, maxLength);
    }
    // An interim reply is followed by the real one, so the next pass starts on a new status line.
    if (httpStatus == 100) continue;
    if (httpStatus == 301 || httpStatus == 302 || httpStatus == 307) {
      if ((netStream->nhFlags & (HTTP_FLAG_GET | HTTP_FLAG_GET_QUERY)) != 0) {
        retExt(QUIL_ERROR_READ, errorInfo, "Unable to process HTTP %d redirect", httpStatus);
      }
      retExt(QUIL_ERROR_READ, errorInfo, "Received invalid HTTP %d redirect during message exchange",
             httpStatus);
    }
    return lineStatus;
  }
  // After a 2xx to CONNECT the next bytes belong to the tunnel, so no body may be read.
  if (isTunnel) {
    record->bytesAvail = record->bytesTransferred = 0;
    *bytesRead = length;
    return QUIL_OK;
  }
  const int32_t status = readBody(stream, netStream, record, &headerInfo, lineBuffer, false);
  if (statusError(status)) {
    if (status != QUIL_ERROR_READ) setNetFlags(netStream, NSTREAM_FLAG_CONNCLOSED);  // out of step
    return status;
  }
  *bytesRead = length;
  return QUIL_OK;
}

namespace {

// A refused request: the reply goes out as the connection's last message, since its body (if
// any) was never read.
[[nodiscard]] int32_t refuseRequest(Stream* stream, NetStreamInfo* netStream, char* lineBuffer,
                                    int32_t httpStatus, int32_t status) noexcept {
  // The order matters: the text is saved before the reply can replace it, the last-message flag is
  // set before the reply is written, and the closed flag follows once it is out. A failed send is
  // ignored, as the caller is owed the original status.
  ErrorInfo saved;
  copyErrorInfo(&saved, &netStream->errorInfo);
  setNetFlags(netStream, NSTREAM_FLAG_LASTMSG);
  (void)sendHTTPError(stream, lineBuffer, HTTP_LINEBUF_SIZE, httpStatus);
  setNetFlags(netStream, NSTREAM_FLAG_CONNCLOSED);
  copyErrorInfo(&netStream->errorInfo, &saved);
  return status;
}

[[nodiscard]] int32_t refuseWithText(Stream* stream, NetStreamInfo* netStream, char* lineBuffer,
                                     int32_t httpStatus, const char* text) noexcept {
  const int32_t status = retExtFn(QUIL_ERROR_BADDATA, &netStream->errorInfo, "%s", text);
  return refuseRequest(stream, netStream, lineBuffer, httpStatus, status);
}

// request-line = method SP request-target SP HTTP-version (RFC 7230 3.1.1)
[[nodiscard]] int32_t readRequestLine(Stream* stream, NetStreamInfo* netStream, HttpDataInfo* record,
                                      char* lineBuffer, int32_t* reqType) noexcept {
  ErrorInfo* errorInfo = &netStream->errorInfo;
  int32_t length = 0;
  int32_t errorFlag = FALSE_WORD;
  int32_t status = readHttpLine(stream, lineBuffer, HTTP_LINEBUF_SIZE, &length, &errorFlag);
  if (statusError(status)) {
    // This may change the status, so the tests below use its result and not that of readHttpLine.
    status = retTextLineError(stream, status, errorFlag == TRUE_WORD,
                              "Invalid HTTP request header line", 1);
    // When the connection ended or could not be read, no reply is attempted.
    if (status == QUIL_ERROR_COMPLETE || status == QUIL_ERROR_READ) return status;
    return refuseRequest(stream, netStream, lineBuffer, status == QUIL_ERROR_OVERFLOW ? 414 : 400,
                         status);
  }
  int32_t methodCount = 0;
  const HttpRequestInfo* methods = getHttpRequestTable(&methodCount);
  const HttpRequestInfo* method = nullptr;
  for (int32_t i = 0; i < methodCount; i++) {
    // A method counts only if its flag is enabled on the stream. The length must exceed the name
    // so that the space after it lies inside the line: a three-letter name needs at least four
    // characters.
    if ((netStream->nhFlags & methods[i].reqFlag) != 0 && length > methods[i].nameLength &&
        memcmp(lineBuffer, methods[i].name, static_cast<size_t>(methods[i].nameLength)) == 0 &&
        lineBuffer[methods[i].nameLength] == ' ') {
      method = &methods[i];
      break;
    }
  }
  // Unknown methods and known ones that are not enabled both end here, with the same 501 reply.
  if (method == nullptr) {
    if (length <= 0) return refuseWithText(stream, netStream, lineBuffer, 501, "Invalid empty HTTP request");
    int32_t wordLength = strSkipNonWhitespace(lineBuffer, length);
    // At most 16 characters of the peer's word are quoted, and none if its length could not be
    // found.
    if (wordLength < 0 || wordLength > 16) wordLength = wordLength < 0 ? 0 : 16;
    char text[HTTP_PEERTEXT_SIZE];
    status = retExtFn(QUIL_ERROR_BADDATA, errorInfo, "Invalid HTTP request '%s'",
                      peerText(text, sizeof(text), lineBuffer, wordLength));
    return refuseRequest(stream, netStream, lineBuffer, 501, status);
  }
  // Past the method and its space. For "POST /x HTTP/1.1" the position is 5 and 11 characters
  // remain; skipping "/x" leaves 9, the space and the version.
  int32_t position = method->nameLength + 1;
  if (position >= length) return refuseWithText(stream, netStream, lineBuffer, 400, "Missing HTTP request URI");
  char* uri = lineBuffer + position;
  int32_t uriLength = length - position;
  if (method->reqType == HTTP_REQTYPE_GET) {
    int32_t decodedLength = 0;
    // A GET target is parsed into the caller's uriInfo, which readRequestFunction has made sure is
    // present. The other methods' target is skipped without being looked at.
    const int32_t consumed = parseUriInfo(uri, uriLength, &decodedLength, record->uriInfo);
    if (consumed < 0) {
      return refuseWithText(stream, netStream, lineBuffer, 400, "Invalid HTTP GET request URI");
    }
    uri += consumed;
    uriLength = decodedLength - consumed;
  } else {
    const int32_t skip = strSkipNonWhitespace(uri, uriLength);
    uri += skip;
    uriLength -= skip;
  }
  // Both branches must leave uri on the space before the version, with at least one character
  // after it.
  if (uriLength < 2 || uri[0] != ' ') {
    return refuseWithText(stream, netStream, lineBuffer, 400, "Missing HTTP request ID/version");
  }
  // Exactly eight characters are accepted, as in "HTTP/1.1", so trailing text after the version is
  // refused too.
  if (checkHTTPID(uri + 1, uriLength - 1, stream) < 0 || uriLength - 1 != 8) {
    return refuseWithText(stream, netStream, lineBuffer, 505, "Invalid HTTP request ID/version");
  }
  *reqType = method->reqType;
  return QUIL_OK;
}

}  // namespace

// Runs the server side in order: request line, headers, then the body unless it is a GET. The
// record's reqType and bytesAvail are set only once the headers have been accepted.
int32_t readRequestFunction(Stream* stream, void* buffer, int32_t length,
                            int32_t* bytesRead) noexcept {
  *bytesRead = 0;
  HttpDataInfo* record = getRecord(stream, buffer, length);
  if (record == nullptr) return QUIL_ERROR_INTERNAL;
  NetStreamInfo* netStream = getNetStream(stream);
  const bool getAllowed = (netStream->nhFlags & HTTP_FLAG_GET) != 0;
  // A stream that allows GET needs a place for the parsed URI, and one that doesn't must not be
  // given one. Upgrade requests are not handled.
  if ((netStream->nhFlags & HTTP_FLAG_UPGRADE) != 0 || getAllowed != (record->uriInfo != nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  clearErrorString(&netStream->errorInfo);
  if (hasNetFlag(netStream, NSTREAM_FLAG_CONNCLOSED)) {
    retExt(QUIL_ERROR_COMPLETE, &netStream->errorInfo,
           "Peer has closed the connection via HTTP 'Connection: close'");
  }
  char lineBuffer[HTTP_LINEBUF_SIZE];
  int32_t reqType = HTTP_REQTYPE_NONE;
  int32_t status = readRequestLine(stream, netStream, record, lineBuffer, &reqType);
  if (statusError(status)) return status;
  HttpHeaderInfo headerInfo;
  // The limit is the buffer's own size even if bufferResize is set, so a request never makes the
  // buffer grow. A GET is read as having no body; other requests need at least 32 bytes.
  initHeaderInfo(&headerInfo, kServerMinBody, record->bufSize,
                 reqType == HTTP_REQTYPE_GET ? HTTP_HDRFLAG_NOBODY : 0);
  bool linesRead = false;
  status = readHeaderLines(stream, lineBuffer, sizeof(lineBuffer), &headerInfo, &linesRead);
  if (statusError(status)) {
    // The rest of the header is read away first, so the reply is written after the peer's header
    // has been taken in; httpErrorStatus was chosen by the header reader.
    if (linesRead) clearInputStream(stream, lineBuffer, sizeof(lineBuffer));
    return refuseRequest(stream, netStream, lineBuffer, headerInfo.httpErrorStatus, status);
  }
  record->reqType = reqType;
  record->bytesAvail = headerInfo.contentLength;
  if (reqType != HTTP_REQTYPE_GET) {
    status = readBody(stream, netStream, record, &headerInfo, lineBuffer, true);
    if (statusError(status)) return status;
  }
  *bytesRead = length;
  return QUIL_OK;
}

}  // namespace qv
