// The HTTP stream layer: what network streams and the PKI protocols may call. On an HTTP stream one
// swrite of an HttpDataInfo sends a whole request (client) or response (server), and one sread
// receives a whole message into the record's buffer.
#pragma once

#include <cstdint>

#include "streams/net.h"

namespace qv {

inline constexpr int32_t HTTP_MIN_BUFFER_SIZE = 512;
inline constexpr int32_t HTTP_MAX_RESIZE = 0x800000;  // bodies up to 8 MB with bufferResize
inline constexpr int32_t HTTP_MAX_CONTENTTYPE = 64;
inline constexpr int32_t HTTP_URI_TEXT_SIZE = 64;

// Request types of STREAM_IOCTL_HTTPREQTYPE and HttpDataInfo.reqType.
inline constexpr int32_t HTTP_REQTYPE_NONE = 0;
inline constexpr int32_t HTTP_REQTYPE_GET = 1;
inline constexpr int32_t HTTP_REQTYPE_POST = 2;
inline constexpr int32_t HTTP_REQTYPE_POST_AS_GET = 3;
inline constexpr int32_t HTTP_REQTYPE_ANY = 4;
inline constexpr int32_t HTTP_REQTYPE_WS_UPGRADE = 5;

// A client GET's query.
struct HttpQueryInfo {
  const char* attribute;
  int32_t attributeLength;
  const char* value;  // 1..16383 characters
  int32_t valueLength;
  const char* extraData;  // optional, sent as it is
  int32_t extraDataLength;
};

// A server GET's request URI, parsed; texts not terminated.
struct HttpUriInfo {
  char location[HTTP_URI_TEXT_SIZE], attribute[HTTP_URI_TEXT_SIZE];
  char value[HTTP_URI_TEXT_SIZE], extraData[HTTP_URI_TEXT_SIZE];
  int32_t locationLength, attributeLength, valueLength, extraDataLength;
  char protocol[HTTP_URI_TEXT_SIZE], origin[HTTP_URI_TEXT_SIZE];  // upgrade (unsupported)
  int32_t protocolLength, originLength;
};

// One message. Prepare it with initHttpInfo.
struct HttpDataInfo {
  void* buffer;  // guarded buffer, or nullptr
  int32_t bufSize;  // 512..0xFFFFFFE with a buffer, 0 without
  int32_t bufferLength;  // writing: bytes to send
  int32_t bytesAvail;  // reading: the announced length
  int32_t bytesTransferred;
  const char* contentType;  // 1..64 characters, or absent
  int32_t contentTypeLen;
  bool bufferResize;  // a read may replace buffer by a larger guarded buffer
  bool responseIsText;
  int32_t reqType;  // set by a server read
  const HttpQueryInfo* reqInfo;  // client GET
  HttpUriInfo* uriInfo;  // server GET
  int32_t reqStatus;  // server write: 0, or a status that turns the reply into an error reply
};

[[nodiscard]] int32_t initHttpInfo(HttpDataInfo* httpDataInfo, void* buffer, int32_t bufSize,
                                   int32_t bufferLength, const HttpQueryInfo* queryInfo,
                                   HttpUriInfo* uriInfo) noexcept;
[[nodiscard]] bool sanityCheckHttpDataInfo(const HttpDataInfo* httpDataInfo) noexcept;

// Installs the HTTP read and write functions, NSTREAM_FLAG_HTTPLAYER and HTTP_FLAG_POST.
void setStreamLayerHTTP(NetStreamInfo* netStream) noexcept;

// The proxy exchange on a connected stream (option 134): one CONNECT, a 2xx response read as
// headers only. The stream layer and flags before the exchange are restored; any failure is
// QUIL_ERROR_OPEN, the text copied to errorInfo and the transport closed.
[[nodiscard]] int32_t httpProxyConnect(Stream* stream, ErrorInfo* errorInfo) noexcept;

// ---- Parsers (servers and tests) -------------------------------------------------------------

// Splits uri into uriInfo and decodes each part (uri is left as it is); the characters of the
// request target consumed, or a status. *uriConsumed is uriLength.
[[nodiscard]] int32_t parseUriInfo(char* uri, int32_t uriLength, int32_t* uriConsumed,
                                   HttpUriInfo* uriInfo) noexcept;
// A chunk-size line: 0..0xFFFF, or QUIL_ERROR_BADDATA.
[[nodiscard]] int32_t getChunkLength(const char* data, int32_t dataLength) noexcept;

}  // namespace qv
