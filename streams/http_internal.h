// Private to the HTTP layer: the tables, the header-reading state and the line readers.
#pragma once

#include <cstdint>

#include "streams/http.h"

namespace qv {

inline constexpr int32_t HTTP_LINEBUF_SIZE = 1024;
inline constexpr int32_t HTTP_MAX_HEADER_LINES = 50;
inline constexpr int32_t HTTP_MAX_RETRIES = 5;
inline constexpr int32_t HTTP_MAX_CHUNK = 0xFFFF;
inline constexpr int32_t HTTP_MAX_CONTENT_LENGTH = 0xFFFFFFF;
inline constexpr int32_t HTTP_PEERTEXT_SIZE = 64;
inline constexpr int32_t HTTP_SERVERTEXT_SIZE = 480;

// HttpHeaderInfo.flags
inline constexpr int32_t HTTP_HDRFLAG_CHUNKED = 0x01;
inline constexpr int32_t HTTP_HDRFLAG_TRAILER = 0x02;
inline constexpr int32_t HTTP_HDRFLAG_NOLENGTH = 0x04;
inline constexpr int32_t HTTP_HDRFLAG_TEXT = 0x08;
inline constexpr int32_t HTTP_HDRFLAG_NOBODY = 0x10;
inline constexpr int32_t HTTP_HDRFLAG_LENGTH = 0x20;  // a Content-Length was read

struct HttpHeaderInfo {
  int32_t contentLength;
  int32_t httpErrorStatus;  // the reply a server sends when the headers are bad
  int32_t flags, flagsCheck;
  int32_t minContentLength, maxContentLength;
};
void initHeaderInfo(HttpHeaderInfo* headerInfo, int32_t minLength, int32_t maxLength,
                    int32_t flags) noexcept;

// ---- Tables -----------------------------------------------------------------------------------

struct HttpStatusInfo {
  int32_t httpStatus;
  const char* httpStatusString;
  const char* httpErrorString;
  int32_t httpErrorStringLength;
  int32_t status;
};
// The row of a status below 600 (the default 400 row for unlisted ones), nullptr from 600 on.
[[nodiscard]] const HttpStatusInfo* getHTTPStatusInfo(int32_t httpStatus) noexcept;

struct HttpRequestInfo {
  const char* name;
  int32_t nameLength;
  int32_t reqType;
  int32_t reqFlag;
};
[[nodiscard]] const HttpRequestInfo* getHttpRequestTable(int32_t* count) noexcept;

enum HttpHeaderKind : int32_t {
  HTTP_HEADER_NONE, HTTP_HEADER_HOST, HTTP_HEADER_CONTENT_LENGTH, HTTP_HEADER_CONTENT_TYPE,
  HTTP_HEADER_TRANSFER_ENCODING, HTTP_HEADER_CONTENT_ENCODING,
  HTTP_HEADER_CONTENT_TRANSFER_ENCODING, HTTP_HEADER_SERVER, HTTP_HEADER_TRAILER,
  HTTP_HEADER_CONNECTION, HTTP_HEADER_WARNING, HTTP_HEADER_LOCATION, HTTP_HEADER_EXPECT
};
// The kind of the header that the line begins with, and the length of its name (colon included).
[[nodiscard]] HttpHeaderKind findHttpHeader(const char* line, int32_t lineLength,
                                            int32_t* nameLength) noexcept;
// peerServerType for a "Server:" value.
[[nodiscard]] int32_t getServerType(const char* value, int32_t valueLength) noexcept;

enum UriSegment : int32_t {
  URI_SEGMENT_LOCATION, URI_SEGMENT_ATTRIBUTE, URI_SEGMENT_VALUE, URI_SEGMENT_EXTRADATA,
  URI_SEGMENT_CONTENTTYPE, URI_SEGMENT_CONTENTSUBTYPE, URI_SEGMENT_COUNT
};
// The segment's length (its separator or stop not included), or QUIL_ERROR_BADDATA;
// *stopFound tells whether it ended at the optional stop character.
[[nodiscard]] int32_t getUriSegmentLength(const char* data, int32_t dataLength, UriSegment segment,
                                          bool* stopFound) noexcept;

// Case-insensitive prefix test of a peer's token.
[[nodiscard]] bool hasTokenPrefix(const char* text, int32_t textLength, const char* token) noexcept;

// ---- Reading ----------------------------------------------------------------------------------

// The ReadCharFunction of HTTP streams, through the read-ahead buffer.
[[nodiscard]] int32_t httpReadChar(Stream* stream) noexcept;
// One header line through readTextLine; *errorFlag tells whether the reader recorded a text.
[[nodiscard]] int32_t readHttpLine(Stream* stream, char* buffer, int32_t bufferSize,
                                   int32_t* lineLength, int32_t* errorFlag) noexcept;
[[nodiscard]] int32_t retTextLineError(Stream* stream, int32_t status, bool recordedText,
                                       const char* prefix, int32_t lineNo) noexcept;  // lineNo -1: none
// Peer text for an error message: sanitised, cut to maxLength characters, terminated.
[[nodiscard]] const char* peerText(char* out, int32_t outSize, const char* text,
                                   int32_t textLength) noexcept;

[[nodiscard]] int32_t checkHTTPID(const char* text, int32_t textLength, Stream* stream) noexcept;
[[nodiscard]] int32_t readFirstHeaderLine(Stream* stream, char* buffer, int32_t bufferSize,
                                          int32_t* httpStatus, bool* isSoftError) noexcept;
[[nodiscard]] int32_t readHeaderLines(Stream* stream, char* buffer, int32_t bufferSize,
                                      HttpHeaderInfo* headerInfo, bool* linesRead) noexcept;  // linesRead: stopped inside the header
[[nodiscard]] int32_t readTrailerLines(Stream* stream, char* buffer, int32_t bufferSize) noexcept;
// Reads and ignores the rest of a header after an error.
void clearInputStream(Stream* stream, char* buffer, int32_t bufferSize) noexcept;
// Reads exactly length body bytes into buffer.
[[nodiscard]] int32_t readHttpBody(Stream* stream, uint8_t* buffer, int32_t length,
                                   int32_t* bytesRead) noexcept;

[[nodiscard]] int32_t readResponseFunction(Stream* stream, void* buffer, int32_t length,
                                           int32_t* bytesRead) noexcept;
[[nodiscard]] int32_t readRequestFunction(Stream* stream, void* buffer, int32_t length,
                                          int32_t* bytesRead) noexcept;

// ---- Writing ----------------------------------------------------------------------------------

void setStreamLayerHTTPwrite(NetStreamInfo* netStream) noexcept;
[[nodiscard]] int32_t sendHTTPData(Stream* stream, const void* data, int32_t length,
                                   bool flush) noexcept;
[[nodiscard]] int32_t sendHTTPError(Stream* stream, char* buffer, int32_t bufferSize,
                                    int32_t httpStatus) noexcept;
[[nodiscard]] int32_t writeRequestHeader(Stream* stream, const HttpQueryInfo* queryInfo,
                                         const char* contentType, int32_t contentTypeLen,
                                         int32_t contentLength, bool isGetQuery) noexcept;

}  // namespace qv
