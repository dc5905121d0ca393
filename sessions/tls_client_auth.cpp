// How a client comes to trust its server: the caller's pin, or the chain against the trusted
// certificates (unless the application checks it itself), and the server's name in the
// certificate by the usual rules: dNSNames when there are any, the common name otherwise, a
// wildcard only as the whole left-most label.
#include <cstring>

#include "core/services/services.h"
#include "sessions/tls_handshake.h"

namespace qv {
namespace {

inline constexpr int32_t MAX_HOSTNAME = 255;
// Names in error messages are cut to this many characters; the comparison itself uses the full
// length.
inline constexpr int32_t TEXT_LENGTH = 64;
inline constexpr int32_t ALERT_BAD_CERTIFICATE = 42;
inline constexpr int32_t ALERT_CERTIFICATE_EXPIRED = 45;
inline constexpr int32_t ALERT_UNKNOWN_CA = 48;

// Handles ASCII letters and leaves other bytes alone, so matching doesn't depend on the locale.
[[nodiscard]] char lowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Both texts must have at least length bytes. matchName settles the lengths before it calls this.
[[nodiscard]] bool equalNoCase(const char* a, const char* b, int32_t length) noexcept {
  for (int32_t i = 0; i < length; i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// An IPv4 or IPv6 literal, which a wildcard never covers.
[[nodiscard]] bool isAddressLiteral(const char* name, int32_t length) noexcept {
  bool digitsAndDots = true;
  for (int32_t i = 0; i < length; i++) {
    // A colon can't occur in a host name, so one is enough to mark an IPv6 literal.
    if (name[i] == ':') return true;
    if (!((name[i] >= '0' && name[i] <= '9') || name[i] == '.')) digitsAndDots = false;
  }
  return digitsAndDots;
}

// Storage for one name in an error message. The bytes beyond TEXT_LENGTH leave room for the
// terminator, and matchName needs two of these because it may show two names at once.
struct NameText {
  char text[TEXT_LENGTH + 8];
};
// Makes a printable, terminated copy of a name given by pointer and length. The result depends on
// buffer, which must live until the message is formatted. A name of 200 bytes is shown by its
// first 64.
[[nodiscard]] const char* shown(NameText* buffer, const char* name, int32_t length) noexcept {
  const int32_t cut = length < TEXT_LENGTH ? length : TEXT_LENGTH;
  memcpy(buffer->text, name, static_cast<size_t>(cut));
  buffer->text[cut] = '\0';
  return sanitiseString(buffer->text, static_cast<int32_t>(sizeof(buffer->text)), cut);
}

// The text gets no terminator, so callers have to go by *length. That is 0 after a failure, and
// callers treat an empty name like one that couldn't be read.
[[nodiscard]] int32_t readName(int32_t certificate, int32_t attribute, char* buffer,
                               int32_t* length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, MAX_HOSTNAME);
  const int32_t status = krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, attribute);
  *length = statusOK(status) ? msgData.length : 0;
  return status;
}

// Moves the certificate's own cursor. The position is kept in the certificate object and not here,
// so checkServerName puts it back to the first field once it is done.
[[nodiscard]] int32_t selectField(int32_t certificate, int32_t level, int32_t value) noexcept {
  return krnlSendMessage(certificate, internalMessage(MSG_SET_ATTRIBUTE), &value, level);
}

[[nodiscard]] int32_t checkServerName(SessionInfo* sessionInfo, const char* serverName,
                                      int32_t serverNameLength) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const int32_t certificate = sessionInfo->keyexContext;
  char name[MAX_HOSTNAME + 1];
  int32_t nameLength = 0;
  NameText text;
  // dNSNames, when the certificate has any, are the only names that count.
  bool haveDnsName = false;
  // Both selections must succeed: first the subjectAltName extension, then a dNSName inside it. If
  // either fails there are no dNSNames, and the common name gets its turn.
  if (statusOK(selectField(certificate, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_EXT_SUBJECTALTNAME)) &&
      statusOK(selectField(certificate, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_ATTR_DN_DNSNAME))) {
    // The loop normally ends when there is no next dNSName. The iteration limit ends it even if
    // the cursor never reports the end.
    for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
      if (statusOK(readName(certificate, QUIL_ATTR_DN_DNSNAME, name, &nameLength)) &&
          nameLength > 0) {
        // Set before the comparison, so a dNSName that doesn't match still rules out the common
        // name.
        haveDnsName = true;
        // A mismatch with one dNSName isn't the final verdict, since the next may fit. Its error
        // text goes into a throwaway so that it doesn't reach the session.
        ErrorInfo ignored{};
        if (matchName(serverName, serverNameLength, name, nameLength, &ignored) == QUIL_OK) {
          (void)selectField(certificate, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST);
          return QUIL_OK;
        }
      }
      if (statusError(selectField(certificate, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT))) {
        break;
      }
    }
  }
  (void)selectField(certificate, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST);
  if (haveDnsName) {
    retExt(QUIL_ERROR_INVALID, errorInfo,
           "Server name '%s' doesn't match any of the host names in server's certificate",
           shown(&text, serverName, serverNameLength));
  }
  // Reached without any usable dNSName. The session's errorInfo is passed this time, because the
  // outcome of this single comparison is the final one.
  if (statusOK(readName(certificate, QUIL_ATTR_DN_COMMONNAME, name, &nameLength)) &&
      nameLength > 0) {
    return matchName(serverName, serverNameLength, name, nameLength, errorInfo);
  }
  retExt(QUIL_ERROR_INVALID, errorInfo,
         "Server name '%s' doesn't match host name in server's certificate",
         shown(&text, serverName, serverNameLength));
}

// The chain against the owner's trusted certificates, with the alert the failure deserves.
[[nodiscard]] int32_t checkServerChain(SessionInfo* sessionInfo,
                                       SSLHandshakeInfo* handshakeInfo) noexcept {
  const int32_t certificate = sessionInfo->keyexContext;
  const int32_t status =
      krnlSendMessage(certificate, internalMessage(MSG_CERT_SIG_CHECK), nullptr, QUIL_UNUSED);
  if (statusOK(status)) {
    // A lone self-signed certificate checks out against itself: only trust makes it count.
    int32_t certType = 0, selfSigned = 0, trusted = 0;
    (void)krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE), &certType,
                          QUIL_ATTR_CERT_CERTTYPE);
    (void)krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE), &selfSigned,
                          QUIL_ATTR_CERT_SELFSIGNED);
    (void)krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE), &trusted,
                          QUIL_ATTR_CERT_TRUSTED_IMPLICIT);
    // A lone self-signed certificate with trusted at 0 goes on to the unknown-CA alert; with
    // trusted at 1 it is accepted. A chain object returns here on the strength of the signature
    // check.
    if (certType != QUIL_CERTTYPE_CERTIFICATE || selfSigned == 0 || trusted != 0) return QUIL_OK;
    handshakeInfo->failAlertType = ALERT_UNKNOWN_CA;
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Server certificate is self-signed and isn't trusted");
  }
  // The certificate records why its check failed: the locus names the attribute, the type says
  // what kind of problem it has.
  int32_t locus = 0, type = 0;
  const bool readable =
      statusOK(krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE), &locus,
                               QUIL_ATTR_GEN_ERRORLOCUS)) &&
      statusOK(krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE), &type,
                               QUIL_ATTR_GEN_ERRORTYPE));
  // A constraint error on either validity date counts as expired, so a certificate that isn't
  // valid yet gets the same alert. Other failures are reported as an unknown CA.
  const bool expired = readable && type == QUIL_ERRTYPE_CONSTRAINT &&
                       (locus == QUIL_ATTR_CERT_VALIDTO || locus == QUIL_ATTR_CERT_VALIDFROM);
  handshakeInfo->failAlertType = expired ? ALERT_CERTIFICATE_EXPIRED : ALERT_UNKNOWN_CA;
  // Without a known attribute there is nothing specific to say, so the general message is used in
  // place of describeServerCertError.
  if (!readable || locus == 0) {
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Server certificate chain isn't trusted");
  }
  return describeServerCertError(readable, locus, type, &sessionInfo->errorInfo);
}

}  // namespace

// Names come as pointer and length and needn't be terminated. An empty certName isn't a caller's
// error: it passes the argument check and is refused below as an invalid host name, while
// QUIL_ERROR_INTERNAL is kept for bad arguments.
int32_t matchName(const char* serverName, int32_t serverNameLength, const char* certName,
                  int32_t certNameLength, ErrorInfo* errorInfo) noexcept {
  if (serverName == nullptr || certName == nullptr || errorInfo == nullptr ||
      serverNameLength < 1 || serverNameLength > MAX_HOSTNAME || certNameLength < 0 ||
      certNameLength > MAX_HOSTNAME) {
    return QUIL_ERROR_INTERNAL;
  }
  NameText server, cert;
  // A NUL inside the name would make its text and its length disagree: "a.test", NUL, ".b.test"
  // reads as "a.test" to code that stops at the NUL.
  if (certNameLength < 1 || memchr(certName, '\0', static_cast<size_t>(certNameLength)) != nullptr) {
    retExt(QUIL_ERROR_INVALID, errorInfo, "Invalid host name '%s' in server's certificate",
           shown(&cert, certName, certNameLength));
  }
  const char* rest = certName;
  int32_t restLength = certNameLength;
  const bool wildcard = certName[0] == '*';
  // The search starts at the second byte because a star is allowed in first place alone.
  // "w*.example.test" fails here, and so do "*" and "*w.example.test", where no dot follows the
  // star.
  if (memchr(certName + 1, '*', static_cast<size_t>(certNameLength - 1)) != nullptr ||
      (wildcard && (certNameLength < 2 || certName[1] != '.'))) {
    retExt(QUIL_ERROR_INVALID, errorInfo,
           "Host name '%s' in server's certificate contains wildcard at invalid location",
           shown(&cert, certName, certNameLength));
  }
  if (wildcard) {
    int32_t dots = 0;
    for (int32_t i = 0; i < certNameLength; i++) dots += certName[i] == '.' ? 1 : 0;
    // The wildcard must leave at least two labels behind it. "*.example.test" has two dots and
    // passes; "*.test" has one and would cover a whole top-level domain.
    if (dots < 2) {
      retExt(QUIL_ERROR_INVALID, errorInfo,
             "Host name '%s' in server's certificate contains wildcard at invalid domain level",
             shown(&cert, certName, certNameLength));
    }
    rest = certName + 1;  // ".example.test"
    restLength = certNameLength - 1;
  }
  bool matches = false;
  if (!wildcard) {
    matches = serverNameLength == certNameLength &&
              equalNoCase(serverName, certName, certNameLength);
  } else if (serverNameLength > restLength && !isAddressLiteral(serverName, serverNameLength)) {
    // The star stands for exactly one non-empty label.
    const int32_t labelLength = serverNameLength - restLength;
    matches = memchr(serverName, '.', static_cast<size_t>(labelLength)) == nullptr &&
              equalNoCase(serverName + labelLength, rest, restLength);
  }
  if (matches) return QUIL_OK;
  retExt(QUIL_ERROR_INVALID, errorInfo,
         "Server name '%s' doesn't match host name '%s' in server's certificate",
         shown(&server, serverName, serverNameLength), shown(&cert, certName, certNameLength));
}

// Needs the server's certificate in keyexContext, so readSSLCertChain has to come first. On
// failure the alert that fits the cause is left in handshakeInfo->failAlertType.
int32_t authenticateServer(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  // The certificate already matched the caller's pin: nothing else is asked.
  if (handshakeInfo->callerPinned != 0) return QUIL_OK;
  const SessionAttributeItem* serverName = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME);
  const bool manualCheck = hasTlsFlag(sessionInfo, TLS_PFLAG_MANUALCHECK);
  // A manual check takes the chain out of our hands but not the name: if a server name is set, it
  // is still compared below.
  if (!manualCheck) {
    if (serverName == nullptr) {
      // A caller's socket names no server: nothing the chain could vouch for.
      handshakeInfo->failAlertType = ALERT_BAD_CERTIFICATE;
      retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
             "Server can't be authenticated without a server name: set a key fingerprint or "
             "check the certificate manually");
    }
    // The chain comes before the name, because a name in a certificate means nothing until its
    // issuer is trusted.
    const int32_t status = checkServerChain(sessionInfo, handshakeInfo);
    if (statusError(status)) return status;
  }
  // A missing server name gets this far only with a manual check; otherwise it was refused above.
  if (serverName == nullptr || hasTlsFlag(sessionInfo, TLS_PFLAG_NONAMECHECK)) return QUIL_OK;
  const int32_t status = checkServerName(sessionInfo, static_cast<const char*>(serverName->value),
                                         serverName->valueLength);
  // The alert for a wrong name is set here because checkServerName doesn't set one, unlike
  // checkServerChain.
  if (statusError(status)) handshakeInfo->failAlertType = ALERT_BAD_CERTIFICATE;
  return status;
}

}  // namespace qv
