// One swrite on an HTTP stream: a whole request (client) or response (server). The header is
// assembled in a memory stream and handed on without flush, the body follows with flush, so a
// small message leaves in one transport write.
#include <cstdio>
#include <cstring>

#include "core/errors/error_info.h"
#include "streams/http_internal.h"
#include "streams/net_internal.h"
#include "streams/stream_internal.h"

namespace qv {

namespace {

// Also the upper limit for a request line with all its headers. Escaping can triple a value, so
// 400 bytes that each need an escape take 1200 and can't fit.
constexpr int32_t kHeaderBufferSize = 1024;
constexpr int32_t kMaxEscapeSteps = 100000;
// Punctuation that a query value may carry unescaped. Letters and digits are tested separately,
// and a blank has its own form.
constexpr char kAllowedChars[] = "$-_.!*'(),\"/";
constexpr char kInvalidRequestBody[] =
    "<html><head><title>Invalid PKI Server Request</title></head><body>This is a PKI messaging "
    "service, not a standard web server.</body></html>";
// The 501 reply states its length as the literal 139, so the text and that header line must change
// together. The 1 taken off is the terminating NUL, which isn't sent.
static_assert(sizeof(kInvalidRequestBody) - 1 == 139);

// The header under construction.
struct HeaderBuilder {
  Stream stream;
  char buffer[kHeaderBufferSize];
  // Stays set after the first failed write, so callers can chain puts without checking and
  // sendHeader gives the verdict once.
  bool overflow;
};

void openHeader(HeaderBuilder* header) noexcept {
  sMemOpen(&header->stream, header->buffer, kHeaderBufferSize);
  header->overflow = false;
}

// An empty or negative length writes nothing and isn't an error. After an overflow later pieces
// are dropped too, even those that would still fit, so no header with a gap is assembled.
void put(HeaderBuilder* header, const char* text, int32_t length) noexcept {
  if (length <= 0 || header->overflow) return;
  if (statusError(swrite(&header->stream, text, length))) header->overflow = true;
}
void put(HeaderBuilder* header, const char* text) noexcept {
  put(header, text, static_cast<int32_t>(strlen(text)));
}
// The longest int32_t, "-2147483648", takes 11 characters and a NUL, so 16 bytes hold any value.
void putNumber(HeaderBuilder* header, int32_t value) noexcept {
  char text[16];
  put(header, text, snprintf(text, sizeof(text), "%d", value));
}

// Sends what was assembled; a header that didn't fit its buffer is an internal error.
[[nodiscard]] int32_t sendHeader(Stream* stream, HeaderBuilder* header, bool flush) noexcept {
  // The length must be read before sMemClose, which zeroes the stream record. The stream is closed
  // on the failure path as well.
  const int32_t length = stell(&header->stream);
  int32_t status = QUIL_ERROR_INTERNAL;
  if (!header->overflow && length > 0) status = sendHTTPData(stream, header->buffer, length, flush);
  (void)sMemClose(&header->stream);
  return status;
}

// Bytes that go onto the request line as they are: no blank, CR, LF or control byte, which
// would end the line and let the data add headers of its own.
[[nodiscard]] bool requestLineSafe(const char* text, int32_t length) noexcept {
  for (int32_t i = 0; i < length; i++) {
    const auto ch = static_cast<unsigned char>(text[i]);
    // The unsigned cast matters: as a signed char, a byte such as 0xE9 would be negative and fail
    // the first test. Bytes from 0x80 up are let through.
    if (ch <= 0x20 || ch == 0x7F) return false;
  }
  return true;
}

// Plain ASCII ranges keep the result independent of the locale, unlike the C library's isalnum.
[[nodiscard]] bool isAlnum(unsigned char ch) noexcept {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Form-style encoding of a query value: "a b+c" becomes "a+b%2Bc". A literal plus has to be
// escaped because a bare one stands for a blank.
void putEscapedValue(HeaderBuilder* header, const char* value, int32_t length) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int32_t i = 0; i < length && i < kMaxEscapeSteps; i++) {
    const auto ch = static_cast<unsigned char>(value[i]);
    // strchr also finds the terminating NUL of its string, so without the extra test a zero byte
    // would count as allowed and go out raw instead of as "%00".
    if (isAlnum(ch) || (ch != '\0' && strchr(kAllowedChars, ch) != nullptr)) {
      put(header, reinterpret_cast<const char*>(&value[i]), 1);
    } else if (ch == ' ') {
      put(header, "+", 1);
    } else {
      // High four bits first, then the low four: "&" is 0x26 and becomes "%26".
      const char escape[3] = {'%', kHex[ch >> 4], kHex[ch & 0x0F]};
      put(header, escape, 3);
    }
  }
}

// Finishes the request line, hence the leading blank, and adds the connection headers. It leaves
// out the empty line that ends the header, so the caller must add it or go on with
// writeContentHeaders.
void writeReqTrailer(HeaderBuilder* header, const NetStreamInfo* netStream) noexcept {
  if ((netStream->nhFlags & HTTP_FLAG_HTTP10) != 0) {
    put(header, " HTTP/1.0\r\nConnection: keep-alive\r\n");
    return;
  }
  put(header, " HTTP/1.1\r\nHost: ");
  put(header, netStream->host, netStream->hostLength);
  put(header, "\r\n");
  put(header, hasNetFlag(netStream, NSTREAM_FLAG_LASTMSG) ? "Connection: close\r\n"
                                                          : "Connection: keep-alive\r\n");
}

// Must come last in a header, because its final CRLF pair is the empty line after which the peer
// expects exactly contentLength body bytes.
void writeContentHeaders(HeaderBuilder* header, const char* contentType, int32_t contentTypeLen,
                         int32_t contentLength) noexcept {
  put(header, "Content-Type: ");
  put(header, contentType, contentTypeLen);
  put(header, "\r\nContent-Length: ");
  putNumber(header, contentLength);
  put(header, "\r\nCache-Control: no-cache, no-store\r\n\r\n");
}

// A query GET goes out in three pieces: the start of the request line, the caller's data as its
// continuation, then the trailer. Other requests are one header, followed by the body if there is
// one.
[[nodiscard]] int32_t writeClient(Stream* stream, NetStreamInfo* netStream,
                                  HttpDataInfo* record) noexcept {
  const int32_t flags = netStream->nhFlags;
  // Only a request with none of these three flags needs a content type.
  if ((flags & (HTTP_FLAG_TUNNEL | HTTP_FLAG_GET | HTTP_FLAG_GET_QUERY)) != 0) {
    if ((flags & HTTP_FLAG_PROXY) != 0 && (flags & HTTP_FLAG_TUNNEL) != 0) return QUIL_ERROR_INTERNAL;
  } else if (record->contentType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  if (netStream->host == nullptr) return QUIL_ERROR_INTERNAL;
  const auto* data = static_cast<const char*>(record->buffer);
  if ((flags & HTTP_FLAG_GET_QUERY) != 0 && (flags & HTTP_FLAG_TUNNEL) == 0) {
    // Checked before anything is sent, so that refused data doesn't leave half a request line in
    // the write buffer.
    if (record->bufferLength > 0 && !requestLineSafe(data, record->bufferLength)) {
      retExt(QUIL_ERROR_BADDATA, &netStream->errorInfo,
             "HTTP GET query data contains characters that can't be sent");
    }
    // The last argument makes the header stop right after the path and query, so the data sent
    // next lands on the same line. Nothing is put in between, not even a "?".
    int32_t status = writeRequestHeader(stream, record->reqInfo, nullptr, 0, 0, true);
    if (statusError(status)) return status;
    if (record->bufferLength > 0) {
      status = sendHTTPData(stream, data, record->bufferLength, false);
      if (statusError(status)) return status;
      record->bytesTransferred = record->bufferLength;
    }
    HeaderBuilder header;
    openHeader(&header);
    writeReqTrailer(&header, netStream);
    put(&header, "\r\n");
    // The flush here pushes out all three pieces.
    return sendHeader(stream, &header, true);
  }
  // A tunnel request never sends the record's data, even if some is set. With a length of 0,
  // writeRequestHeader flushes by itself and nothing may follow.
  const bool hasBody = record->bufferLength > 0 && (flags & HTTP_FLAG_TUNNEL) == 0;
  int32_t status = writeRequestHeader(stream, record->reqInfo, record->contentType,
                                      record->contentTypeLen, hasBody ? record->bufferLength : 0,
                                      false);
  if (statusError(status) || !hasBody) return status;
  status = sendHTTPData(stream, data, record->bufferLength, true);
  if (statusOK(status)) record->bytesTransferred = record->bufferLength;
  return status;
}

[[nodiscard]] int32_t writeServer(Stream* stream, NetStreamInfo* netStream,
                                  HttpDataInfo* record) noexcept {
  // A negative reqStatus turns the response into a bodiless error reply. The record's data is then
  // neither checked nor sent, and bytesTransferred stays 0.
  if (record->reqStatus < 0) {
    const int32_t httpStatus = record->reqStatus == QUIL_ERROR_NOTFOUND     ? 404
                               : record->reqStatus == QUIL_ERROR_PERMISSION ? 401
                                                                            : 400;
    char buffer[HTTP_MIN_BUFFER_SIZE];
    return sendHTTPError(stream, buffer, sizeof(buffer), httpStatus);
  }
  if (record->bufferLength < 1 || record->contentType == nullptr || record->reqInfo != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // An HTTP/1.0 peer gets its own version; it keeps the connection only if it asked to.
  const bool http10 = (netStream->nhFlags & HTTP_FLAG_HTTP10) != 0;
  HeaderBuilder header;
  openHeader(&header);
  put(&header, http10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n");
  put(&header, hasNetFlag(netStream, NSTREAM_FLAG_LASTMSG) ? "Connection: close\r\n"
                                                           : "Connection: keep-alive\r\n");
  writeContentHeaders(&header, record->contentType, record->contentTypeLen, record->bufferLength);
  // Not flushed: the body sent below carries the flush, and the check above guarantees that it has
  // at least one byte.
  int32_t status = sendHeader(stream, &header, false);
  if (statusError(status)) return status;
  status = sendHTTPData(stream, record->buffer, record->bufferLength, true);
  if (statusOK(status)) record->bytesTransferred = record->bufferLength;
  return status;
}

// The data handed to swrite is an HttpDataInfo record, not the body. On success bytesWritten is
// therefore the record's size, while the body bytes sent are reported in record->bytesTransferred.
int32_t httpWriteFunction(Stream* stream, const void* buffer, int32_t length,
                          int32_t* bytesWritten) noexcept {
  *bytesWritten = 0;
  NetStreamInfo* netStream = getNetStream(stream);
  // swrite's interface is const, but the record reports bytesTransferred back.
  auto* record = static_cast<HttpDataInfo*>(const_cast<void*>(buffer));
  if (netStream == nullptr || record == nullptr ||
      length != static_cast<int32_t>(sizeof(HttpDataInfo)) || !sanityCheckHttpDataInfo(record)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Cleared first so that a failed write can't leave the count of an earlier one.
  record->bytesTransferred = 0;
  const int32_t status = hasNetFlag(netStream, NSTREAM_FLAG_ISSERVER)
                             ? writeServer(stream, netStream, record)
                             : writeClient(stream, netStream, record);
  if (statusError(status)) return status;
  *bytesWritten = length;
  return QUIL_OK;
}

}  // namespace

// All or nothing for the caller: a short write becomes an error instead of a count. An empty
// length is refused, so callers must skip the call when there is no body.
int32_t sendHTTPData(Stream* stream, const void* data, int32_t length, bool flush) noexcept {
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr || data == nullptr || length < 1 || length > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t written = 0;
  const int32_t status =
      bufferedTransportWrite(stream, static_cast<const uint8_t*>(data), length, &written, flush);
  if (statusError(status)) return status;
  // The transport can return success with fewer bytes than asked for, so the status alone doesn't
  // show that everything went out.
  if (written < length) {
    retExt(QUIL_ERROR_TIMEOUT, &netStream->errorInfo,
           "HTTP write timed out before all data could be written");
  }
  return QUIL_OK;
}

// The result tells whether the reply was sent. A delivered 404 is a success here, and an
// httpStatus without a table row is refused before anything is written.
int32_t sendHTTPError(Stream* stream, char* buffer, int32_t bufferSize, int32_t httpStatus) noexcept {
  NetStreamInfo* netStream = getNetStream(stream);
  const HttpStatusInfo* row = getHTTPStatusInfo(httpStatus);
  if (netStream == nullptr || buffer == nullptr || bufferSize < HTTP_MIN_BUFFER_SIZE ||
      bufferSize > MAX_INTLENGTH_SHORT || row == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool http10 = (netStream->nhFlags & HTTP_FLAG_HTTP10) != 0;
  // Has to precede the Connection line below, which reads this flag. Status 100 is exempt because
  // it's an interim reply and the exchange goes on after it.
  if (http10 && httpStatus != 100) setNetFlags(netStream, NSTREAM_FLAG_LASTMSG);
  HeaderBuilder header;
  openHeader(&header);
  put(&header, http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  put(&header, row->httpStatusString);
  put(&header, " ");
  put(&header, row->httpErrorString, row->httpErrorStringLength);
  put(&header, "\r\n");
  if (httpStatus != 100) {
    // Every error reply carries its length, so a kept-alive peer finds its end.
    put(&header, httpStatus == 501 ? "Content-Length: 139\r\n" : "Content-Length: 0\r\n");
    if (hasNetFlag(netStream, NSTREAM_FLAG_LASTMSG)) put(&header, "Connection: close\r\n");
  }
  put(&header, "\r\n");
  // The body travels in the header's own buffer, so a single flushed send covers the whole reply.
  if (httpStatus == 501) put(&header, kInvalidRequestBody);
  return sendHeader(stream, &header, true);
}

// Validates every part before assembling anything. It flushes only when the request is complete
// with the header; with a body or a query GET the caller must send the rest.
int32_t writeRequestHeader(Stream* stream, const HttpQueryInfo* queryInfo, const char* contentType,
                           int32_t contentTypeLen, int32_t contentLength, bool isGetQuery) noexcept {
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr || netStream->host == nullptr || contentLength < 0 ||
      contentLength > MAX_BUFFER_SIZE ||
      (contentLength > 0 && (contentType == nullptr || contentTypeLen < 1 ||
                             contentTypeLen > MAX_INTLENGTH_SHORT))) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t flags = netStream->nhFlags;
  const bool isTunnel = (flags & HTTP_FLAG_TUNNEL) != 0;
  if (queryInfo != nullptr) {
    // A query without an attribute is accepted only if value and extraData are absent too, and
    // then adds nothing to the path.
    const bool hasAttribute = queryInfo->attribute != nullptr && queryInfo->attributeLength > 0;
    if (!hasAttribute && (queryInfo->value != nullptr || queryInfo->extraData != nullptr)) {
      return QUIL_ERROR_INTERNAL;
    }
    if (hasAttribute &&
        (queryInfo->value == nullptr || queryInfo->valueLength < 1 ||
         queryInfo->valueLength > MAX_INTLENGTH_SHORT || queryInfo->attributeLength > MAX_INTLENGTH_SHORT ||
         (queryInfo->extraData != nullptr &&
          (queryInfo->extraDataLength < 1 || queryInfo->extraDataLength > MAX_INTLENGTH_SHORT)))) {
      return QUIL_ERROR_INTERNAL;
    }
    // The value isn't tested here because putEscapedValue encodes blanks and control bytes. The
    // attribute and extraData are written raw.
    if (hasAttribute && (!requestLineSafe(queryInfo->attribute, queryInfo->attributeLength) ||
                         (queryInfo->extraData != nullptr &&
                          !requestLineSafe(queryInfo->extraData, queryInfo->extraDataLength)))) {
      retExt(QUIL_ERROR_BADDATA, &netStream->errorInfo,
             "HTTP query contains characters that can't be sent");
    }
  }
  if (netStream->path != nullptr && !requestLineSafe(netStream->path, netStream->pathLength)) {
    retExt(QUIL_ERROR_BADDATA, &netStream->errorInfo,
           "HTTP request path contains characters that can't be sent");
  }

  HeaderBuilder header;
  openHeader(&header);
  // The order matters: a tunnel wins over the rest, and without a body the request is a GET
  // whatever HTTP_FLAG_POST says.
  put(&header, isTunnel ? "CONNECT " : (isGetQuery || contentLength == 0) ? "GET " : "POST ");
  if ((flags & (HTTP_FLAG_PROXY | HTTP_FLAG_TUNNEL)) != 0) {
    if (!isTunnel) put(&header, "http://");
    put(&header, netStream->host, netStream->hostLength);
    if (netStream->port != 80) {
      put(&header, ":");
      putNumber(&header, netStream->port);
    }
  }
  if (!isTunnel) {
    if (netStream->path != nullptr) {
      put(&header, netStream->path, netStream->pathLength);
    } else {
      put(&header, "/");
    }
    // Attribute "name", value "a b" and extraData "x=1" give "?name=a+b&x=1". The "=" and "&"
    // inside extraData stay separators.
    if (queryInfo != nullptr && queryInfo->attribute != nullptr && queryInfo->attributeLength > 0) {
      put(&header, "?");
      put(&header, queryInfo->attribute, queryInfo->attributeLength);
      put(&header, "=");
      putEscapedValue(&header, queryInfo->value, queryInfo->valueLength);
      if (queryInfo->extraData != nullptr) {
        put(&header, "&");
        put(&header, queryInfo->extraData, queryInfo->extraDataLength);
      }
    }
    // The line is still open here, so the caller has to add the trailer and the empty line.
    if (isGetQuery) return sendHeader(stream, &header, false);
  }
  writeReqTrailer(&header, netStream);
  if (contentLength > 0) {
    writeContentHeaders(&header, contentType, contentTypeLen, contentLength);
  } else {
    put(&header, "\r\n");
  }
  return sendHeader(stream, &header, contentLength == 0);
}

// httpWriteFunction is local to this file, so a stream gets HTTP framing on swrite only through
// this call.
void setStreamLayerHTTPwrite(NetStreamInfo* netStream) noexcept {
  netStream->writeFunction = makeCheckedWord(&httpWriteFunction);
}

}  // namespace qv
