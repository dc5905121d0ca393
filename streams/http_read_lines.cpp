// Header-line reading for the HTTP layer: the line reader over the read-ahead buffer, error texts
// with the peer's words cleaned up, the status line and the version check.
#include <cstdio>
#include <cstring>

#include "core/errors/error_info.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "streams/http_internal.h"
#include "streams/net_internal.h"

namespace qv {

// Reads single lines of an HTTP header and interprets the first line of a response. Bytes come one
// at a time from the buffered transport through httpReadChar, which readHttpLine hands to
// readTextLine as its source; a byte is returned as 0 to 255, an error as a negative status.
// readFirstHeaderLine builds on this: it checks the version, extracts the status code and turns it
// into a local status through the status table. Whatever the peer sent goes through peerText
// before it enters an error text.
int32_t httpReadChar(Stream* stream) noexcept {
  uint8_t ch = 0;
  int32_t count = 0;
  const int32_t status = bufferedTransportRead(stream, &ch, 1, &count);
  if (statusError(status)) return status;
  if (count != 1) return QUIL_ERROR_TIMEOUT;
  return ch;
}

// Callers pass errorFlag on to retTextLineError, which needs it to tell whether the failed read
// has already recorded a text.
int32_t readHttpLine(Stream* stream, char* buffer, int32_t bufferSize, int32_t* lineLength,
                     int32_t* errorFlag) noexcept {
  return readTextLine(httpReadChar, stream, buffer, bufferSize, lineLength, errorFlag, FALSE_WORD);
}

// The result usually points into out, so out must live until the message is formatted. Text is cut
// to outSize - 1 characters, which leaves room for the terminator.
const char* peerText(char* out, int32_t outSize, const char* text, int32_t textLength) noexcept {
  if (out == nullptr || outSize < 16) return "";
  const int32_t length = textLength < 0 ? 0 : (textLength > outSize - 1 ? outSize - 1 : textLength);
  if (length == 0) {
    out[0] = '\0';
    return out;
  }
  memcpy(out, text, static_cast<size_t>(length));
  return sanitiseString(out, outSize, length);
}

int32_t retTextLineError(Stream* stream, int32_t status, bool recordedText, const char* prefix,
                         int32_t lineNo) noexcept {
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr || statusOK(status)) return QUIL_ERROR_INTERNAL;
  char prefixText[128];
  if (lineNo >= 0) {
    snprintf(prefixText, sizeof(prefixText), "%s %d: ", prefix, lineNo);
  } else {
    snprintf(prefixText, sizeof(prefixText), "%s: ", prefix);
  }
  if (!recordedText) {
    // A transport failure keeps its own text; otherwise name the line.
    if (netStream->errorInfo.errorStringLength > 0) return status;
    retExt(status, &netStream->errorInfo, "%sread failed", prefixText);
  }
  // The recorded text is extended in the same errorInfo it comes from, so it is copied first;
  // otherwise it would be overwritten while still in use.
  ErrorInfo lineError;
  copyErrorInfo(&lineError, &netStream->errorInfo);
  return retExtErrFn(status, &netStream->errorInfo, &lineError, "%s", prefixText);
}

// Returns 8, the length of "HTTP/1.x", or a negative error. The HTTP/1.0 flag set here is what
// readHeaderLines later uses to decide whether the connection stays open.
int32_t checkHTTPID(const char* text, int32_t textLength, Stream* stream) noexcept {
  NetStreamInfo* netStream = getNetStream(stream);
  if (text == nullptr || netStream == nullptr) return QUIL_ERROR_INTERNAL;
  if (textLength < 8) return QUIL_ERROR_BADDATA;
  if (hasTokenPrefix(text, textLength, "HTTP/1.0")) {
    setHttpFlags(netStream, netStream->nhFlags | HTTP_FLAG_HTTP10);
    return 8;
  }
  return hasTokenPrefix(text, textLength, "HTTP/1.1") ? 8 : QUIL_ERROR_BADDATA;
}

// httpStatus is filled in only after the line has parsed. isSoftError then separates a well-formed
// answer with an unwelcome status from a line that could not be read.
int32_t readFirstHeaderLine(Stream* stream, char* buffer, int32_t bufferSize, int32_t* httpStatus,
                            bool* isSoftError) noexcept {
  *httpStatus = 0;
  *isSoftError = false;
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr) return QUIL_ERROR_INTERNAL;
  ErrorInfo* errorInfo = &netStream->errorInfo;
  char text[HTTP_PEERTEXT_SIZE];
  int32_t length = 0;
  int32_t errorFlag = FALSE_WORD;
  int32_t status = readHttpLine(stream, buffer, bufferSize, &length, &errorFlag);
  if (statusError(status)) {
    return retTextLineError(stream, status, errorFlag == TRUE_WORD,
                            "Invalid HTTP header line", 1);
  }
  if (length < 8) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid first HTTP header line length %d", length);
  }
  if (statusError(checkHTTPID(buffer, length, stream))) {
    const char* shown = peerText(text, sizeof(text), buffer, length);
    // Printable text suggests a peer that speaks something other than HTTP, so the message quotes
    // it as such.
    if (strIsPrintable(buffer, length) == TRUE_WORD) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Expected HTTP header, got '%s'", shown);
    }
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid HTTP ID/version '%s'", shown);
  }

  //   status-line = HTTP-version SP status-code SP reason-phrase (RFC 7230 3.1.2)
  const char* rest = buffer + 8;
  const int32_t restLength = length - 8;
  const int32_t codeStart = restLength > 1 && rest[0] == ' ' ? 1 : -1;
  if (codeStart < 0) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Missing HTTP status code '%s'",
           peerText(text, sizeof(text), buffer, length));
  }
  int32_t codeLength = 0;
  // The limit of 16 only bounds what an error text quotes; a code of any length but 3 is refused
  // below.
  while (codeStart + codeLength < restLength && rest[codeStart + codeLength] != ' ' &&
         codeLength < 16) {
    codeLength++;
  }
  if (codeLength != 3) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid/missing HTTP %sstatus code '%s'", "response ",
           peerText(text, sizeof(text), rest + codeStart, codeLength));
  }
  int32_t code = 0;
  if (statusError(strGetNumeric(rest + codeStart, 3, &code, 100, 599))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid HTTP %sstatus code '%s'", "response ",
           peerText(text, sizeof(text), rest + codeStart, 3));
  }
  // Something must follow the blank after the code: in "HTTP/1.1 200 OK" restLength is 7 and
  // passes against 5, while "HTTP/1.1 200" gives 4 and fails.
  if (codeStart + 3 + 1 >= restLength) {
    retExt(QUIL_ERROR_BADDATA, errorInfo,
           "Missing HTTP response status text following response status %03d", code);
  }
  // Codes from 100 to 599 always find a row, since unlisted ones get the row for 400.
  const HttpStatusInfo* row = getHTTPStatusInfo(code);
  if (row == nullptr) return QUIL_ERROR_INTERNAL;
  *httpStatus = code;
  status = row->status;
  if (status == QUIL_OK) return QUIL_OK;
  *isSoftError = true;
  // Codes such as 100 and 301 need action from the caller, so they are returned without an error
  // text.
  if (status == QUIL_STATUS_SPECIAL) return status;
  retExt(status, errorInfo, "HTTP response status: %s", row->httpErrorString);
}

}  // namespace qv
