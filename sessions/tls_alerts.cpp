// TLS alerts: a received alert turned into a status and text (every alert ends the session), and
// our own alerts, at most one per session, sent as the last record before the sending side closes.
#include "sessions/tls.h"

namespace qv {
namespace {

// Turns a received alert record into an error status with text, and builds and sends the session's
// own alerts. On the receiving path the caller has already read the header, the body comes from
// the network stream, and a protected body is unwrapped before its two bytes are interpreted. From
// the body read onwards, every exit answers through endSession, which sends a close alert and
// marks the sending side closed. Both outgoing entry points meet in sendAlert, where
// TLS_PFLAG_ALERTSENT in the session lets only the first alert through.
inline constexpr int32_t ALERT_BODY_SIZE = 2;
inline constexpr int32_t MAX_PROTECTED_ALERT = 256;
inline constexpr int32_t ALERTLEVEL_WARNING = 1, ALERTLEVEL_FATAL = 2;
inline constexpr int32_t ALERT_CLOSE_NOTIFY = 0;

struct AlertInfo {
  int32_t type;
  const char* message;
  int32_t status;
};

// Close notify maps to QUIL_ERROR_COMPLETE, so callers can tell an orderly end from a failure.
constexpr AlertInfo kAlertInfo[] = {
    {0, "Close notify", QUIL_ERROR_COMPLETE},
    {10, "Unexpected message", QUIL_ERROR_FAILED},
    {20, "Bad record MAC", QUIL_ERROR_SIGNATURE},
    {21, "Decryption failed", QUIL_ERROR_WRONGKEY},
    {22, "Record overflow", QUIL_ERROR_OVERFLOW},
    {30, "Decompression failure", QUIL_ERROR_FAILED},
    {40, "Handshake failure", QUIL_ERROR_FAILED},
    {41, "No certificate", QUIL_ERROR_PERMISSION},
    {42, "Bad certificate", QUIL_ERROR_INVALID},
    {43, "Unsupported certificate", QUIL_ERROR_INVALID},
    {44, "Certificate revoked", QUIL_ERROR_INVALID},
    {45, "Certificate expired", QUIL_ERROR_INVALID},
    {46, "Certificate unknown", QUIL_ERROR_INVALID},
    {47, "Illegal parameter", QUIL_ERROR_FAILED},
    {48, "Unknown CA", QUIL_ERROR_INVALID},
    {49, "Access denied", QUIL_ERROR_PERMISSION},
    {50, "Decode error", QUIL_ERROR_FAILED},
    {51, "Decrypt error", QUIL_ERROR_WRONGKEY},
    {60, "Export restriction", QUIL_ERROR_FAILED},
    {70, "Protocol version", QUIL_ERROR_NOTAVAIL},
    {71, "Insufficient security", QUIL_ERROR_NOSECURE},
    {80, "Internal error", QUIL_ERROR_FAILED},
    {86, "Inappropriate fallback", QUIL_ERROR_NOSECURE},
    {90, "User cancelled", QUIL_ERROR_FAILED},
    {100, "No renegotiation", QUIL_ERROR_FAILED},
    {110, "Unsupported extension", QUIL_ERROR_NOTAVAIL},
    {111, "Certificate unobtainable", QUIL_ERROR_NOTFOUND},
    {112, "Unrecognized name", QUIL_ERROR_FAILED},
    {113, "Bad certificate status response", QUIL_ERROR_FAILED},
    {114, "Bad certificate hash value", QUIL_ERROR_FAILED},
    {115, "Unknown PSK identity", QUIL_ERROR_NOTFOUND},
};
// Adding or removing a row means changing this count. A type above 115 also needs the range check
// in sendAlert raised before it can be sent.
static_assert(sizeof(kAlertInfo) / sizeof(kAlertInfo[0]) == 31);

// The peer said goodbye or something failed: answer with our close alert, send nothing more.
void endSession(SessionInfo* sessionInfo) noexcept {
  sendCloseAlert(sessionInfo, true);
  // Set even when sendAlert returned early because an alert had already gone out.
  setSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED);
}

// Succeeds only with the full length. A partial read, say 1 byte of 2, counts as a timeout, while
// a negative result is returned as it is with the network error details copied into the session.
[[nodiscard]] int32_t readAlertBody(SessionInfo* sessionInfo, uint8_t* body,
                                    int32_t length) noexcept {
  const int32_t got = sread(&sessionInfo->stream, body, length);
  if (got == length) return QUIL_OK;
  endSession(sessionInfo);
  if (statusError(got)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    return got;
  }
  retExt(QUIL_ERROR_TIMEOUT, &sessionInfo->errorInfo,
         "Timed out reading alert message, only got %d of %d bytes", got, length);
}

// The alert record in the send buffer's start: its length, or 0 when it can't be built.
[[nodiscard]] int32_t buildAlert(SessionInfo* sessionInfo, int32_t level,
                                 int32_t alertType) noexcept {
  // The packet stream ends at sendBufSize - 512, so the record needs a start offset below that.
  // With a 16384-byte buffer, an offset of 15872 or more gives 0.
  if (sessionInfo->sendBuffer == nullptr ||
      sessionInfo->sendBufStartOfs >= sessionInfo->sendBufSize - TLS_PARK_TAIL) {
    return 0;
  }
  Stream stream;
  int32_t status = openPacketStreamSSL(&stream, sessionInfo, QUIL_USE_DEFAULT, TLS_MSG_ALERT);
  if (statusOK(status)) status = sputc(&stream, level);
  if (statusOK(status)) status = sputc(&stream, alertType);
  if (statusOK(status)) {
    // Once writing is secured the record must go out encrypted; before that, only its header needs
    // completing.
    status = hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREWRITE)
                 ? wrapPacketSSL(sessionInfo, &stream, 0)
                 : completePacketStreamSSL(&stream, 0);
  }
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return statusOK(status) && length > 0 ? length : 0;
}

void sendAlert(SessionInfo* sessionInfo, int32_t level, int32_t alertType) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || alertType < 0 || alertType > 115) return;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_ALERTSENT)) return;
  // Set before the record is built, so a failed build still uses up the session's one alert.
  setTlsFlag(sessionInfo, TLS_PFLAG_ALERTSENT);
  // The hook is a weak symbol whose address is null unless a test defines it, so the address is
  // tested before the call.
  if (testhooks::tlsSeamsHook != nullptr) {
    const testhooks::TlsSeams* hook = testhooks::tlsSeamsHook();
    if (hook != nullptr && hook->sendAlert != nullptr) hook->sendAlert(sessionInfo, level, alertType);
  }
  // A length of 0 doesn't stop the shutdown: the close notification is then made with no record.
  const int32_t length = buildAlert(sessionInfo, level, alertType);
  (void)sendCloseNotification(sessionInfo, length > 0 ? sessionInfo->sendBuffer : nullptr, length);
}

}  // namespace

// Never returns QUIL_OK: even a close notify comes back as an error status, with readState left at
// a fatal value.
int32_t processAlert(SessionInfo* sessionInfo, const void* header, int32_t headerLength,
                     int32_t* readState) noexcept {
  if (readState != nullptr) *readState = READSTATE_FATAL;
  if (!sanityCheckSessionSSL(sessionInfo) || header == nullptr || headerLength < TLS_HEADER_SIZE ||
      headerLength > SESSION_MAX_STARTOFS) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  Stream stream;
  sMemConnect(&stream, header, headerLength);
  int32_t length = 0;
  int32_t status = checkPacketHeader(sessionInfo, &stream, &length, TLS_MSG_ALERT, ALERT_BODY_SIZE,
                                     sessionInfo->receiveBufSize);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  const bool isProtected = hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD);
  //   struct { AlertLevel level; AlertDescription description; } Alert;
  const int32_t maxLength = isProtected ? MAX_PROTECTED_ALERT : ALERT_BODY_SIZE;
  // Bounds the read into body below. A plain alert must be exactly 2 bytes; a protected one may be
  // up to 256, so a length of 300 is refused before anything is read.
  if (length < ALERT_BODY_SIZE || length > maxLength) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid alert message length %d", length);
  }
  uint8_t body[MAX_PROTECTED_ALERT];
  status = readAlertBody(sessionInfo, body, length);
  if (statusError(status)) return status;
  int32_t bodyLength = length;
  if (isProtected && (length > ALERT_BODY_SIZE || sessionInfo->cipherAlgo == QUIL_ALGO_RC4)) {
    // Set ahead of the unwrap so that a failure there is reported as a crypto error; later
    // failures go back to READSTATE_FATAL.
    if (readState != nullptr) *readState = READSTATE_FATALCRYPTO;
    status = unwrapPacketSSL(sessionInfo, body, length, &bodyLength, TLS_MSG_ALERT);
    if (statusError(status)) {
      endSession(sessionInfo);
      return status;
    }
    if (readState != nullptr) *readState = READSTATE_FATAL;
  }
  // Unwrapping can change the length, so the payload size is checked again before body[0] and
  // body[1] are used.
  if (bodyLength != ALERT_BODY_SIZE) {
    endSession(sessionInfo);
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid alert message length %d", bodyLength);
  }
  const int32_t level = body[0], alertType = body[1];
  if (level != ALERTLEVEL_WARNING && level != ALERTLEVEL_FATAL) {
    endSession(sessionInfo);
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid alert message level %d, expected %d or %d",
           level, ALERTLEVEL_WARNING, ALERTLEVEL_FATAL);
  }
  // Every alert, a warning or close_notify too, ends the session.
  endSession(sessionInfo);
  // The level doesn't affect the status: type 40 gives QUIL_ERROR_FAILED and "Handshake failure"
  // as a warning or as fatal. A type without a row, such as 99, falls through to
  // QUIL_ERROR_BADDATA.
  for (const AlertInfo& row : kAlertInfo) {
    if (row.type != alertType) continue;
    retExt(row.status, errorInfo, "Received %s alert message: %s",
           sessionInfo->version == TLS_MINOR_VERSION_SSL ? "SSL" : "TLS", row.message);
  }
  retExt(QUIL_ERROR_BADDATA, errorInfo, "Unknown alert message type %d at alert level %d",
         alertType, level);
}

// The flag is ignored, so both values send the same warning-level close notify.
void sendCloseAlert(SessionInfo* sessionInfo, bool) noexcept {
  // The peer's answering alert isn't read yet: the handshake record reader comes later.
  sendAlert(sessionInfo, ALERTLEVEL_WARNING, ALERT_CLOSE_NOTIFY);
}

// Uses up the session's single alert, so a later sendCloseAlert sends nothing. A type outside
// 0..115 is dropped without setting the flag.
void sendHandshakeFailAlert(SessionInfo* sessionInfo, int32_t alertType) noexcept {
  sendAlert(sessionInfo, ALERTLEVEL_FATAL, alertType);
}

}  // namespace qv
