// A server name or URL becomes the server-name attribute, and the URL's port and user information
// replace the session's, through messages to the session itself so the access rows apply.
#include <cstring>

#include "sessions/session.h"

namespace qv {
namespace {

// Turns a server name or URL into session attributes. The URL is parsed and its parts are checked
// before the session is touched; then the server name is stored directly, while port and user name
// go through delete and set messages to the session's own handle. The HTTP flag is set last. It
// works only on a session that has neither a network socket nor a server name.
constexpr char kAutodetect[] = "[Autodetect]";
constexpr int32_t kAutodetectLength = 12;

[[nodiscard]] int32_t badUrl(SessionInfo* sessionInfo) noexcept {
  return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME, QUIL_ERRTYPE_ATTR_VALUE,
                              QUIL_ARGERROR_STR1);
}

// Picks the URL type the parser is told to expect; session types other than SSH and SSL count as
// HTTP.
[[nodiscard]] int32_t expectedSchema(int32_t baseType) noexcept {
  switch (baseType) {
    case QUIL_SESSION_SSH:
      return URL_TYPE_SSH;
    case QUIL_SESSION_SSL:
      return URL_TYPE_HTTPS;
    default:
      return URL_TYPE_HTTP;
  }
}

[[nodiscard]] bool isAutodetect(const char* host, int32_t hostLength) noexcept {
  // The length must match before the loop runs, as it reads exactly 12 characters of host.
  if (hostLength != kAutodetectLength) return false;
  for (int32_t i = 0; i < kAutodetectLength; i++) {
    const char a = host[i], b = kAutodetect[i];
    // Folds only A to Z by adding 32, so 'A' (65) becomes 'a' (97) whatever the locale.
    const char lowerA = (a >= 'A' && a <= 'Z') ? static_cast<char>(a + 32) : a;
    const char lowerB = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : b;
    if (lowerA != lowerB) return false;
  }
  return true;
}

// Delete, then set, as the application would.
[[nodiscard]] int32_t replaceNumber(int32_t session, int32_t attribute, int32_t value) noexcept {
  (void)krnlSendMessage(session, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr, attribute);
  // The result of the delete is ignored, since there may be no old value; the set alone decides
  // the outcome.
  return krnlSendMessage(session, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

[[nodiscard]] int32_t replaceString(int32_t session, int32_t attribute, const char* text,
                                    int32_t length) noexcept {
  (void)krnlSendMessage(session, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr, attribute);
  MessageData msgData;
  setMessageData(&msgData, const_cast<char*>(text), length);
  return krnlSendMessage(session, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

}  // namespace

int32_t addUrl(SessionInfo* sessionInfo, const void* url, int32_t urlLength) noexcept {
  if (!sanityCheckSession(sessionInfo) || url == nullptr || urlLength < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  // A socket supplied by the caller and a server name exclude each other, and the locus names the
  // attribute that is in the way.
  if (sessionInfo->networkSocket != -1) {
    return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_NETWORKSOCKET,
                                QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_INITED);
  }
  if (findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME) != nullptr) {
    return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME, QUIL_ERRTYPE_ATTR_PRESENT,
                                QUIL_ERROR_INITED);
  }
  if (urlLength > SESSION_MAX_SERVERNAME) return badUrl(sessionInfo);
  const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
  if (protocolInfo == nullptr) return QUIL_ERROR_INTERNAL;
  UrlInfo urlInfo;
  // The order of the tests matters: host is known to be non-null before isAutodetect reads it. The
  // last test bounds host and location together, which keeps both copies below inside name.
  if (statusError(sNetParseURL(&urlInfo, static_cast<const char*>(url), urlLength,
                               expectedSchema(sessionInfo->type))) ||
      urlInfo.host == nullptr ||
      (!protocolInfo->isReqResp && isAutodetect(urlInfo.host, urlInfo.hostLength)) ||
      urlInfo.hostLength + urlInfo.locationLength > SESSION_MAX_SERVERNAME) {
    return badUrl(sessionInfo);
  }
  // The values the replacements will meet in the access rows, checked before anything changes.
  if ((urlInfo.port != 0 && urlInfo.port != QUIL_UNUSED &&
       (urlInfo.port < MIN_PORT_NUMBER || urlInfo.port > MAX_PORT_NUMBER)) ||
      (urlInfo.userInfo != nullptr && urlInfo.userInfoLength > SESSION_MAX_USERNAME)) {
    return badUrl(sessionInfo);
  }

  const bool overHttp = (protocolInfo->flags & SESSION_FLAG_HTTPTRANSPORT) != 0;
  char name[SESSION_MAX_SERVERNAME + 1];
  int32_t nameLength = urlInfo.hostLength;
  memcpy(name, urlInfo.host, static_cast<size_t>(urlInfo.hostLength));
  // The location follows the host directly: an 11-byte host and a 5-byte location give a
  // nameLength of 16. Without HTTP transport the location is dropped.
  if (overHttp && urlInfo.location != nullptr) {
    memcpy(name + nameLength, urlInfo.location, static_cast<size_t>(urlInfo.locationLength));
    nameLength += urlInfo.locationLength;
  }
  int32_t status = addSessionInfoS(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME, name, nameLength);
  if (statusError(status)) return status;

  const int32_t session = sessionInfo->objectHandle;
  // A port below the minimum passed the earlier check only as 0 or QUIL_UNUSED, meaning the URL
  // named none, so the session's port stays as it is.
  if (urlInfo.port >= MIN_PORT_NUMBER) {
    status = replaceNumber(session, QUIL_ATTR_SESS_SERVER_PORT, urlInfo.port);
  }
  // Runs only if the port was accepted; without a port, status still holds the success of
  // addSessionInfoS.
  if (statusOK(status) && urlInfo.userInfo != nullptr) {
    status =
        replaceString(session, QUIL_ATTR_SESS_USERNAME, urlInfo.userInfo, urlInfo.userInfoLength);
  }
  if (statusError(status)) {
    // Nothing of a refused URL stays behind.
    auto* item =
        const_cast<SessionAttributeItem*>(findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME));
    if (item != nullptr) (void)deleteSessionInfo(sessionInfo, item);
    return badUrl(sessionInfo);
  }
  // Set only after all parts were accepted, so a refused URL doesn't switch the transport.
  if (overHttp) setSessionFlag(sessionInfo, SESSION_FLAG_HTTPTRANSPORT);
  return QUIL_OK;
}

}  // namespace qv
