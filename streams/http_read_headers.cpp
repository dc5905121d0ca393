// The header lines of an HTTP message, the chunk-size line and the trailer after a chunk.
#include <cstring>

#include "core/errors/error_info.h"
#include "core/services/services.h"
#include "streams/http_internal.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Reads an HTTP message from the line after its first one: header lines, the length line of a
// chunked body, the body bytes and the lines that follow a chunk. readHeaderLines is the centre:
// it takes lines up to a blank one, passes known headers to processHeader, then judges the
// collected flags and length as a whole. Results travel in an HttpHeaderInfo that initHeaderInfo
// must have filled first, while findings about the connection go into the stream's NetStreamInfo.
// A chunked body needs readTrailerLines once its data has been taken. Failures mostly go through
// retExt, which records a text and returns from the function using it.
constexpr int32_t kDrainMaxLength = 8192;

// Content-Length: 1*DIGIT (RFC 7230 3.3.2), 0..0xFFFFFFF.
[[nodiscard]] int32_t parseContentLength(const char* text, int32_t length) noexcept {
  // Nine digits keep the sum inside int32_t, since 999999999 is below 2147483647. The cap on the
  // value itself is tested only at the end. A sign or a blank fails as a non-digit.
  if (length < 1 || length > 9) return QUIL_ERROR_BADDATA;
  int32_t value = 0;
  for (int32_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return QUIL_ERROR_BADDATA;
    value = value * 10 + (text[i] - '0');
  }
  return value <= HTTP_MAX_CONTENT_LENGTH ? value : QUIL_ERROR_BADDATA;
}

[[nodiscard]] bool isDigit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

// Per-message header state beyond HttpHeaderInfo: which single-valued headers were seen.
struct SeenHeaders {
  // length is set by Content-Length and by chunked encoding alike, since either one settles the
  // size of the body. keepAlive stays false when no Connection header arrives.
  bool host, length, connection, keepAlive;
};

// Handles one known header. value points into the caller's line buffer and valueLength is at least
// 1, because readHeaderLines refuses empty values first. A case that sets no httpErrorStatus of
// its own leaves the 400 from initHeaderInfo in place.
[[nodiscard]] int32_t processHeader(Stream* stream, NetStreamInfo* netStream,
                                    HttpHeaderInfo* headerInfo, SeenHeaders* seen,
                                    HttpHeaderKind kind, const char* value, int32_t valueLength,
                                    int32_t lineNo) noexcept {
  ErrorInfo* errorInfo = &netStream->errorInfo;
  char text[HTTP_PEERTEXT_SIZE];
  switch (kind) {
    case HTTP_HEADER_HOST:
      // Only the presence of the header is recorded; its value is not examined. readHeaderLines
      // needs the mark for its HTTP/1.1 check.
      if (seen->host) retExt(QUIL_ERROR_BADDATA, errorInfo, "Duplicate HTTP 'Host:' header, line %d", lineNo);
      seen->host = true;
      return QUIL_OK;
    case HTTP_HEADER_CONTENT_LENGTH: {
      // Also true after a chunked Transfer-Encoding, so a length that follows it is refused here.
      // The opposite order is caught in the transfer encoding case.
      if (seen->length) {
        retExt(QUIL_ERROR_BADDATA, errorInfo, "Duplicate HTTP 'Content-Length:' header, line %d",
               lineNo);
      }
      const int32_t contentLength = parseContentLength(value, valueLength);
      if (contentLength < 0) {
        retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid HTTP content length '%s', line %d",
               peerText(text, sizeof(text), value, valueLength), lineNo);
      }
      seen->length = true;
      headerInfo->contentLength = contentLength;
      headerInfo->flags |= HTTP_HDRFLAG_LENGTH;
      return QUIL_OK;
    }
    case HTTP_HEADER_CONTENT_TYPE: {
      bool stop = false;
      // For "text/html" this gives 4, the index of the slash. The rule for the type also demands
      // at least one character after the slash, so subtype below starts inside the value.
      const int32_t typeLength = getUriSegmentLength(value, valueLength, URI_SEGMENT_CONTENTTYPE, &stop);
      if (typeLength < 0) {
        retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid HTTP content type '%s', line %d",
               peerText(text, sizeof(text), value, valueLength), lineNo);
      }
      const char* subtype = value + typeLength + 1;
      const int32_t subtypeLength = valueLength - typeLength - 1;
      // The subtype ends at a ';' or at the end of the value, so "html; charset=utf-8" is measured
      // as 4 and the parameters are not checked.
      if (getUriSegmentLength(subtype, subtypeLength, URI_SEGMENT_CONTENTSUBTYPE, &stop) < 0) {
        retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid HTTP content subtype '%s', line %d",
               peerText(text, sizeof(text), value, valueLength), lineNo);
      }
      // The length test keeps a longer type such as "textual" from counting as text.
      if (typeLength == 4 && hasTokenPrefix(value, 4, "text")) {
        headerInfo->flags |= HTTP_HDRFLAG_TEXT;
      }
      return QUIL_OK;
    }
    case HTTP_HEADER_TRANSFER_ENCODING:
      if (!hasTokenPrefix(value, valueLength, "chunked")) {
        retExt(QUIL_ERROR_BADDATA, errorInfo,
               "Invalid HTTP transfer encoding method '%s', expected 'Chunked', line %d",
               peerText(text, sizeof(text), value, valueLength), lineNo);
      }
      // A message sized in both ways is ambiguous, because two readers could disagree on where its
      // body ends.
      if (seen->length) {
        retExt(QUIL_ERROR_BADDATA, errorInfo,
               "Spurious HTTP 'Content-Length:' header for Chunked encoding, line %d", lineNo);
      }
      seen->length = true;
      headerInfo->flags |= HTTP_HDRFLAG_CHUNKED;
      return QUIL_OK;
    case HTTP_HEADER_CONTENT_ENCODING:
      if (!hasTokenPrefix(value, valueLength, "identity")) {
        // Replaces the default 400, so that the status names the unsupported encoding and not a
        // malformed message.
        headerInfo->httpErrorStatus = 415;
        retExt(QUIL_ERROR_BADDATA, errorInfo,
               "Invalid HTTP content encoding method '%s', expected 'Identity', line %d",
               peerText(text, sizeof(text), value, valueLength), lineNo);
      }
      return QUIL_OK;
    case HTTP_HEADER_CONTENT_TRANSFER_ENCODING:
      if (!hasTokenPrefix(value, valueLength, "binary") &&
          !hasTokenPrefix(value, valueLength, "identity")) {
        headerInfo->httpErrorStatus = 415;
        retExt(QUIL_ERROR_BADDATA, errorInfo,
               "Invalid HTTP content transfer encoding method '%s', expected 'Identity' or "
               "'Binary', line %d",
               peerText(text, sizeof(text), value, valueLength), lineNo);
      }
      return QUIL_OK;
    case HTTP_HEADER_SERVER:
      netStream->peerServerType = getServerType(value, valueLength);
      return QUIL_OK;
    case HTTP_HEADER_TRAILER:
      // Notes the announcement only; the trailer lines themselves come after the chunk and are
      // read by readTrailerLines.
      headerInfo->flags |= HTTP_HDRFLAG_TRAILER;
      return QUIL_OK;
    case HTTP_HEADER_CONNECTION:
      if (seen->connection) {
        retExt(QUIL_ERROR_BADDATA, errorInfo, "Duplicate HTTP 'Connection:' header, line %d",
               lineNo);
      }
      seen->connection = true;
      // The peer closes after this message (RFC 7230 6.6); tokens compare ignoring case.
      if (hasTokenPrefix(value, valueLength, "close")) setNetFlags(netStream, NSTREAM_FLAG_CONNCLOSED);
      // With "close" this stays false, and on HTTP/1.0 readHeaderLines then marks the connection
      // as ending.
      seen->keepAlive = hasTokenPrefix(value, valueLength, "keep-alive");
      return QUIL_OK;
    case HTTP_HEADER_WARNING:
      // Three digits, alone or followed by a blank: "110 stale" passes, "1100" fails on its fourth
      // character. The length is tested first, so no index goes past the value.
      if (valueLength < 3 || !isDigit(value[0]) || !isDigit(value[1]) || !isDigit(value[2]) ||
          (valueLength > 3 && value[3] != ' ')) {
        retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid HTTP warning information '%s', line %d",
               peerText(text, sizeof(text), value, valueLength), lineNo);
      }
      return QUIL_OK;
    case HTTP_HEADER_LOCATION:
      if (valueLength < 10 || !hasTokenPrefix(value, valueLength, "http://")) {
        retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid HTTP redirect location '%s', line %d",
               peerText(text, sizeof(text), value, valueLength), lineNo);
      }
      return QUIL_OK;
    case HTTP_HEADER_EXPECT:
      // Only a server answers an expectation, before the body it asks for.
      if (hasNetFlag(netStream, NSTREAM_FLAG_ISSERVER) &&
          hasTokenPrefix(value, valueLength, "100-continue")) {
        // The reply needs a buffer of its own, since the caller's still holds the current line. It
        // goes out in the middle of header reading, and a failed send ends the read.
        char reply[HTTP_MIN_BUFFER_SIZE];
        return sendHTTPError(stream, reply, sizeof(reply), 100);
      }
      return QUIL_OK;
    case HTTP_HEADER_NONE:
    default:
      // readHeaderLines skips HTTP_HEADER_NONE before calling, so this catches a kind that was
      // added to the header table without a case here.
      return QUIL_ERROR_INTERNAL;
  }
}

// The chunk-size line that follows the header of a chunked body.
[[nodiscard]] int32_t readChunkHeader(Stream* stream, char* buffer, int32_t bufferSize,
                                      int32_t lineNo) noexcept {
  NetStreamInfo* netStream = getNetStream(stream);
  int32_t length = 0;
  int32_t errorFlag = FALSE_WORD;
  const int32_t status = readHttpLine(stream, buffer, bufferSize, &length, &errorFlag);
  if (statusError(status)) {
    return retTextLineError(stream, status, errorFlag == TRUE_WORD,
                            "Invalid HTTP chunked encoding header line", lineNo);
  }
  // A chunk of no bytes is still written as "0", so an empty line is a missing length and not a
  // zero one.
  if (length <= 0) {
    retExt(QUIL_ERROR_BADDATA, &netStream->errorInfo, "Missing HTTP chunk length, line %d", lineNo);
  }
  const int32_t chunkLength = getChunkLength(buffer, length);
  if (chunkLength < 0) {
    char text[HTTP_PEERTEXT_SIZE];
    retExt(QUIL_ERROR_BADDATA, &netStream->errorInfo,
           "Invalid length '%s' for HTTP chunked encoding, line %d",
           peerText(text, sizeof(text), buffer, length), lineNo);
  }
  // Zero is a valid length and errors are negative, so the caller tests the sign alone.
  return chunkLength;
}

// Shared precondition of the line readers. The null test on the network state lets them use
// getNetStream's result afterwards without another check.
[[nodiscard]] bool lineBufferOK(Stream* stream, const char* buffer, int32_t bufferSize) noexcept {
  return getNetStream(stream) != nullptr && buffer != nullptr &&
         bufferSize >= HTTP_MIN_BUFFER_SIZE && bufferSize <= MAX_INTLENGTH_SHORT;
}

}  // namespace

// Has to run before readHeaderLines. The memset also gives contentLength its starting 0, which
// stands when no length header arrives.
void initHeaderInfo(HttpHeaderInfo* headerInfo, int32_t minLength, int32_t maxLength,
                    int32_t flags) noexcept {
  memset(headerInfo, 0, sizeof(HttpHeaderInfo));
  headerInfo->httpErrorStatus = 400;
  headerInfo->minContentLength = minLength;
  headerInfo->maxContentLength = maxLength;
  headerInfo->flags = flags;
  // The complement acts as a consistency check: readHeaderLines refuses a struct in which the two
  // words do not match, as in one that was never set up.
  headerInfo->flagsCheck = ~flags;
}

// Returns 0 to HTTP_MAX_CHUNK, or a negative error. "1A ;name=x" is cut at the ';', loses the
// blank and gives hexadecimal 1A, which is 26.
int32_t getChunkLength(const char* data, int32_t dataLength) noexcept {
  if (data == nullptr || dataLength < 1 || dataLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_BADDATA;
  // chunk-size [ chunk-ext ] (RFC 7230 4.1): the extension and the blanks before it are ignored.
  int32_t length = dataLength;
  const int32_t extension = strFindCh(data, dataLength, ';');
  if (extension >= 0) length = extension;
  while (length > 0 && (data[length - 1] == ' ' || data[length - 1] == '\t')) length--;
  // A line such as ";name=x" has no digits left after the cut.
  if (length < 1) return QUIL_ERROR_BADDATA;
  int32_t value = 0;
  if (statusError(strGetHex(data, length, &value, 0, HTTP_MAX_CHUNK))) return QUIL_ERROR_BADDATA;
  return value;
}

// After a failure, linesRead tells whether header lines were taken before the blank line was
// reached, so the rest of the header may still be waiting on the stream. On success contentLength
// is the body size or, for a chunked body, the size of its first chunk.
int32_t readHeaderLines(Stream* stream, char* buffer, int32_t bufferSize,
                        HttpHeaderInfo* headerInfo, bool* linesRead) noexcept {
  *linesRead = false;
  // These are mistakes of the caller and not of the peer, so they get an internal error without a
  // text.
  if (!lineBufferOK(stream, buffer, bufferSize) || headerInfo == nullptr ||
      headerInfo->flags != ~headerInfo->flagsCheck || headerInfo->minContentLength < 0 ||
      headerInfo->maxContentLength < headerInfo->minContentLength) {
    return QUIL_ERROR_INTERNAL;
  }
  NetStreamInfo* netStream = getNetStream(stream);
  ErrorInfo* errorInfo = &netStream->errorInfo;
  const bool isServer = hasNetFlag(netStream, NSTREAM_FLAG_ISSERVER);
  SeenHeaders seen{};
  int32_t lineNo = 2;  // line 1 is the status or request line
  for (int32_t count = 0;; count++, lineNo++) {
    // Ends the loop for a peer that never sends a blank line. count includes that blank line, so
    // HTTP_MAX_HEADER_LINES headers still pass; unknown headers count as well.
    if (count > HTTP_MAX_HEADER_LINES) {
      retExt(QUIL_ERROR_OVERFLOW, errorInfo, "Received too many HTTP header lines (more than %d)",
             HTTP_MAX_HEADER_LINES);
    }
    int32_t length = 0;
    int32_t errorFlag = FALSE_WORD;
    const int32_t status = readHttpLine(stream, buffer, bufferSize, &length, &errorFlag);
    if (statusError(status)) {
      return retTextLineError(stream, status, errorFlag == TRUE_WORD,
                              "Invalid HTTP header line", lineNo);
    }
    // The break skips the loop's increment, so lineNo stays on the blank line, which the chunk
    // line's number relies on.
    if (length == 0) break;
    *linesRead = true;
    int32_t nameLength = 0;
    const HttpHeaderKind kind = findHttpHeader(buffer, length, &nameLength);
    // Unknown headers are ignored, even without a value. The continue still advances both
    // counters, which keeps the line numbers in error texts right.
    if (kind == HTTP_HEADER_NONE) continue;
    // nameLength includes the colon: for "Host:  a" the scan starts at 5 and the value at 7.
    int32_t valueStart = nameLength;
    while (valueStart < length && (buffer[valueStart] == ' ' || buffer[valueStart] == '\t')) {
      valueStart++;
    }
    if (valueStart >= length) {
      char text[HTTP_PEERTEXT_SIZE];
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Missing HTTP header value for '%s' token, line %d",
             peerText(text, sizeof(text), buffer, nameLength), lineNo);
    }
    // The value lies in buffer, which the next readHttpLine overwrites, so whatever must last has
    // to be stored during this call.
    const int32_t status2 = processHeader(stream, netStream, headerInfo, &seen, kind,
                                          buffer + valueStart, length - valueStart, lineNo);
    if (statusError(status2)) return status2;
  }
  // processHeader changes flags alone, so the complement is renewed here. A failure before this
  // point can leave the pair unequal, and the struct then needs initHeaderInfo before another
  // read.
  headerInfo->flagsCheck = ~headerInfo->flags;
  *linesRead = false;  // the header is complete: nothing left to drain
  // An HTTP/1.0 response without keep-alive ends the connection (RFC 7230 6.3).
  if (!isServer && (netStream->nhFlags & HTTP_FLAG_HTTP10) != 0 && !seen.keepAlive) {
    setNetFlags(netStream, NSTREAM_FLAG_CONNCLOSED);
  }
  // An HTTP/1.0 request without keep-alive gets the last answer on its connection.
  if (isServer && (netStream->nhFlags & HTTP_FLAG_HTTP10) != 0 && !seen.keepAlive) {
    setNetFlags(netStream, NSTREAM_FLAG_LASTMSG);
  }

  const int32_t flags = headerInfo->flags;
  // Leaves before the Host, chunk, length and range checks, so a chunk line would still be unread
  // on the stream. A client's tunnel reply takes the same way out, but with its length cleared.
  if ((flags & HTTP_HDRFLAG_NOLENGTH) != 0 ||
      (!isServer && (netStream->nhFlags & HTTP_FLAG_TUNNEL) != 0)) {
    if ((flags & HTTP_HDRFLAG_NOLENGTH) == 0) headerInfo->contentLength = 0;
    return QUIL_OK;  // contentLength keeps what was announced, for draining
  }
  // HTTP/1.1 makes Host mandatory in requests, so neither responses nor HTTP/1.0 requests are held
  // to it.
  if (isServer && (netStream->nhFlags & HTTP_FLAG_HTTP10) == 0 && !seen.host) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Missing HTTP 1.1 'Host:' header");
  }
  if ((flags & HTTP_HDRFLAG_CHUNKED) != 0) {
    const int32_t chunkLength = readChunkHeader(stream, buffer, bufferSize, lineNo + 1);
    if (chunkLength < 0) return chunkLength;
    headerInfo->contentLength = chunkLength;
  }
  // An explicit length of 0 passes, and so does no length at all. Announced bytes are an error,
  // because the caller expects no body and they would stay on the stream.
  if ((flags & HTTP_HDRFLAG_NOBODY) != 0 || (netStream->nhFlags & HTTP_FLAG_UPGRADE) != 0) {
    if (headerInfo->contentLength > 0) {
      retExt(QUIL_ERROR_BADDATA, errorInfo,
             "Unexpected %d bytes HTTP body content received in idempotent read",
             headerInfo->contentLength);
    }
    headerInfo->contentLength = 0;
    return QUIL_OK;
  }
  // Without Content-Length or chunked encoding the end of the body is unknown; 411 tells the peer
  // which header to add.
  if (!seen.length) {
    headerInfo->httpErrorStatus = 411;
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Missing HTTP length");
  }
  const int32_t contentLength = headerInfo->contentLength;
  // For a chunked body this judges the first chunk alone. With a range of 1...100, 0 gives the
  // underflow error and 101 the overflow error.
  if (contentLength < headerInfo->minContentLength || contentLength > headerInfo->maxContentLength) {
    retExt(contentLength < headerInfo->minContentLength ? QUIL_ERROR_UNDERFLOW : QUIL_ERROR_OVERFLOW,
           errorInfo, "Invalid HTTP content length %d bytes, expected %d...%d bytes", contentLength,
           headerInfo->minContentLength, headerInfo->maxContentLength);
  }
  return QUIL_OK;
}

// To be called when the chunk's data has been read completely. A further chunk with data fails
// here, since the second line has to give length 0.
int32_t readTrailerLines(Stream* stream, char* buffer, int32_t bufferSize) noexcept {
  if (!lineBufferOK(stream, buffer, bufferSize)) return QUIL_ERROR_INTERNAL;
  NetStreamInfo* netStream = getNetStream(stream);
  // The CRLF that ends the chunk's data, then last-chunk = 1*("0") [ chunk-ext ] CRLF.
  for (int32_t line = 0; line < 2; line++) {
    int32_t length = 0;
    int32_t errorFlag = FALSE_WORD;
    const int32_t status = readHttpLine(stream, buffer, bufferSize, &length, &errorFlag);
    if (statusError(status)) {
      // A line number of -1 leaves the number out of the text, as lines after the body are not
      // counted.
      return retTextLineError(stream, status, errorFlag == TRUE_WORD,
                              "Invalid HTTP chunked trailer line", -1);
    }
    // getChunkLength returns a negative value for a malformed line, so comparing with 0 refuses
    // that along with a real length.
    const bool ok = line == 0 ? length == 0 : (length > 0 && getChunkLength(buffer, length) == 0);
    if (!ok) {
      retExt(QUIL_ERROR_BADDATA, &netStream->errorInfo,
             "Unexpected additional data following HTTP chunked data");
    }
  }
  HttpHeaderInfo headerInfo;
  // HTTP_HDRFLAG_NOLENGTH makes readHeaderLines finish at the blank line; without it, a trailer
  // with no length header would fail with 411.
  initHeaderInfo(&headerInfo, 0, 0, HTTP_HDRFLAG_NOLENGTH);
  bool linesRead = false;
  return readHeaderLines(stream, buffer, bufferSize, &headerInfo, &linesRead);
}

// Best effort: the status is dropped, so a failed read goes unreported. The lines still pass
// through processHeader, so a "Connection: close" among them is recorded on the stream.
void clearInputStream(Stream* stream, char* buffer, int32_t bufferSize) noexcept {
  HttpHeaderInfo headerInfo;
  initHeaderInfo(&headerInfo, 1, kDrainMaxLength, HTTP_HDRFLAG_NOLENGTH);
  bool linesRead = false;
  (void)readHeaderLines(stream, buffer, bufferSize, &headerInfo, &linesRead);
}

// Loops because one transport read may bring fewer bytes than asked for. bytesRead is also filled
// in when a read fails, so the caller can see how much of buffer is valid. A length of 0 succeeds
// without touching the transport.
int32_t readHttpBody(Stream* stream, uint8_t* buffer, int32_t length, int32_t* bytesRead) noexcept {
  *bytesRead = 0;
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr || buffer == nullptr || length < 0) return QUIL_ERROR_INTERNAL;
  int32_t total = 0;
  for (int32_t iterations = 0; total < length; iterations++) {
    // Bounds the loop when the data arrives in very small pieces.
    if (iterations >= FAILSAFE_ITERATIONS_LARGE) return QUIL_ERROR_INTERNAL;
    int32_t count = 0;
    const int32_t status = bufferedTransportRead(stream, buffer + total, length - total, &count);
    if (statusError(status)) {
      *bytesRead = total;
      return status;
    }
    // No bytes and no error means that nothing more came in time; the shortfall is reported as a
    // timeout below.
    if (count <= 0) break;
    total += count;
  }
  *bytesRead = total;
  if (total < length) {
    retExt(QUIL_ERROR_TIMEOUT, &netStream->errorInfo,
           "HTTP read timed out before all data could be read, only got %d of %d bytes", total,
           length);
  }
  return QUIL_OK;
}

}  // namespace qv
