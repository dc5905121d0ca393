// The peer's identification line: banner lines skipped, the line kept in the receive buffer for
// the exchange hash, its protocol version checked and its software version recognised.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Characters consumed by one banner line before it counts as a flood.
constexpr int32_t MAX_LINE_CHARS = 4096;

// Names the other end of the connection, so a server session gets "client". The capital form is
// for messages that begin with the name.
[[nodiscard]] const char* peerName(const SessionInfo* sessionInfo, bool capital) noexcept {
  if (isServerSession(sessionInfo)) return capital ? "Client" : "client";
  return capital ? "Server" : "server";
}

// One line, a character at a time so that what follows it stays unread. The first 255
// characters land in buffer; *lineLength counts the whole line without its CR LF.
[[nodiscard]] int32_t readLine(SessionInfo* sessionInfo, char* buffer, int32_t* lineLength) noexcept {
  int32_t length = 0;
  uint8_t last = 0;
  *lineLength = 0;
  for (int32_t i = 0; i < MAX_LINE_CHARS; i++) {
    uint8_t ch = 0;
    const int32_t got = sread(&sessionInfo->stream, &ch, 1);
    if (statusError(got)) return got;
    // A read that reports no error but delivers no byte counts as a timeout; otherwise ch would be
    // taken as a zero character that never arrived.
    if (got != 1) return QUIL_ERROR_TIMEOUT;
    if (ch == '\n') {
      *lineLength = last == '\r' ? length - 1 : length;
      return QUIL_OK;
    }
    // Characters past the buffer limit are dropped but still counted, so the caller can tell an
    // overlong line from one that fits.
    if (length < SSH_MAX_IDLINE) buffer[length] = static_cast<char>(ch);
    length++;
    last = ch;
  }
  return QUIL_ERROR_OVERFLOW;
}

// Overflow covers both a single endless line and too many banner lines, and gets its own text.
// Other failures carry the network layer's error details after the message.
[[nodiscard]] int32_t readFailure(SessionInfo* sessionInfo, int32_t status) noexcept {
  if (status == QUIL_ERROR_OVERFLOW) {
    retExt(QUIL_ERROR_OVERFLOW, &sessionInfo->errorInfo,
           "%s sent excessive amounts of text without sending an SSH identifier string",
           peerName(sessionInfo, true));
  }
  ErrorInfo netError{};
  sNetGetErrorInfo(&sessionInfo->stream, &netError);
  return retExtErrFn(status, &sessionInfo->errorInfo, &netError,
                     "Error reading %s's SSH identifier string: ", peerName(sessionInfo, false));
}

// Protocol version: "2..." or exactly "1.99"; returns the offset of the software version.
[[nodiscard]] int32_t checkVersion(SessionInfo* sessionInfo, const char* line,
                                   int32_t length) noexcept {
  char text[SSH_MAX_IDLINE + 1];
  const char* version = line + 4;
  // The caller has checked that length is 10 to SSH_MAX_IDLINE, so at least 6 characters follow
  // "SSH-" and the copies into text fit.
  const int32_t versionSpace = length - 4;
  int32_t dash = -1;
  for (int32_t i = 0; i < versionSpace && i < 1000; i++) {
    if (version[i] == '-') {
      dash = i;
      break;
    }
  }
  const int32_t versionLength = dash >= 0 ? dash : versionSpace;
  const bool isV2 = versionLength >= 1 && version[0] == '2';
  const bool isV199 = versionLength == 4 && memcmp(version, "1.99", 4) == 0;
  if (!isV2 && !isV199) {
    // Reached only when the version isn't exactly "1.99", the form a server uses to say it speaks
    // both protocols. "1.5" therefore ends here.
    if (versionLength >= 1 && version[0] == '1') {
      retExt(QUIL_ERROR_NOSECURE, &sessionInfo->errorInfo, "%s can only do SSHv1",
             peerName(sessionInfo, true));
    }
    memcpy(text, version, static_cast<size_t>(versionLength));
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid SSH version '%s'",
           sanitiseString(text, 64 < versionLength + 1 ? 64 : versionLength + 1, versionLength));
  }
  // The software version needs at least 3 characters after the dash. "SSH-2.0-abc" has
  // versionSpace 7 and dash 3, leaving 3, and the function returns 8, the offset of 'a'.
  // "SSH-2.0-ab" leaves 2 and is refused.
  if (dash < 0 || versionSpace - (dash + 1) < 3) {
    memcpy(text, line, static_cast<size_t>(length));
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "%s sent malformed identifier string '%s'",
           peerName(sessionInfo, true), sanitiseString(text, 64, length));
  }
  return 4 + dash + 1;
}

}  // namespace

int32_t readIdentificationSSH(SessionInfo* sessionInfo) noexcept {
  char* line = reinterpret_cast<char*>(sessionInfo->receiveBuffer);
  // readLine stores up to SSH_MAX_IDLINE characters without knowing the buffer's size, so the room
  // is checked here.
  if (line == nullptr || sessionInfo->receiveBufSize < 512) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  bool found = false;
  for (int32_t lineNo = 0; lineNo < SSH_MAX_BANNER_LINES; lineNo++) {
    const int32_t status = readLine(sessionInfo, line, &length);
    if (statusError(status)) return readFailure(sessionInfo, status);
    // The length test comes first because a short line leaves characters of an earlier banner line
    // behind it in the buffer.
    if (length >= 4 && memcmp(line, "SSH-", 4) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return readFailure(sessionInfo, QUIL_ERROR_OVERFLOW);
  if (length < 10 || length > SSH_MAX_IDLINE) {
    char text[SSH_MAX_IDLINE + 1];
    // Only the stored part can be shown, while the message still gives the full length of the
    // line.
    const int32_t shown = length < SSH_MAX_IDLINE ? length : SSH_MAX_IDLINE;
    memcpy(text, line, static_cast<size_t>(shown));
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "%s sent invalid-length identifier string '%s', total length %d",
           peerName(sessionInfo, true), sanitiseString(text, 64, shown), length);
  }
  const int32_t softwareOffset = checkVersion(sessionInfo, line, length);
  if (statusError(softwareOffset)) return softwareOffset;
  // The length excludes CR LF, which is how the exchange hash takes the identification string.
  sessionInfo->receiveBufEnd = length;
  sessionInfo->version = 2;
  recogniseSSHPeer(sessionInfo, line + softwareOffset, length - softwareOffset);
  return QUIL_OK;
}

}  // namespace qv
