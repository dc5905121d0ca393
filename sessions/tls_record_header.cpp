// Reading a TLS record header: its type, its version against the session's, and its length
// against what the record may hold, protected or not.
#include "encodings/encodings.h"
#include "sessions/tls.h"

namespace qv {
namespace {

// Both the hello path and the acceptAny path refuse a minor above this bound, so raising it widens
// both at once.
inline constexpr int32_t TLS_MAJOR_VERSION = 3;
inline constexpr int32_t TLS_MAX_KNOWN_MINOR = 5;

// retExt itself leaves the function with the status, which is why no return follows it. The bound
// is printed straight after the expectation, so "3." with a bound of 3 reads "should be 3.3".
[[nodiscard]] int32_t versionError(SessionInfo* sessionInfo, int32_t minor,
                                   const char* expectation, int32_t bound) noexcept {
  retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid version number 3.%d, should be %s%d",
         minor, expectation, bound);
}

// A hello's version: the session steps down to an older one it was offered.
[[nodiscard]] int32_t processHelloVersion(SessionInfo* sessionInfo, int32_t minor,
                                          int32_t* offeredVersion) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const bool isServer = isServerSession(sessionInfo);
  // SSL is turned away ahead of the range checks to get its own status and text; otherwise it
  // could end as a mere version below the minimum.
  if (minor == TLS_MINOR_VERSION_SSL) {
    retExt(QUIL_ERROR_NOSECURE, errorInfo,
           "%s requested use of insecure SSL version 3, we can only do TLS",
           isServer ? "Client" : "Server");
  }
  // The roles differ here: a server may be offered a version later than its own and answers with
  // its own, but a client can't go on with a server's choice above TLS 1.2.
  if (minor > TLS_MAX_KNOWN_MINOR || (minor > TLS_MINOR_VERSION_TLS12 && !isServer)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid protocol version 3.%d", minor);
  }
  // A version below the configured floor ends the handshake; the session isn't lowered past it.
  const int32_t minVersion = sslSessionInfo(sessionInfo)->minVersion;
  if (minor < minVersion) return versionError(sessionInfo, minor, "at least 3.", minVersion);
  // Later versions than ours are answered with ours.
  const int32_t version = minor > TLS_MINOR_VERSION_TLS12 ? TLS_MINOR_VERSION_TLS12 : minor;
  // The session version can fall here but not rise. With the session at 3, an offer of 5 is capped
  // to 3 and leaves it at 3, while an offer of 2 lowers it to 2. The caller gets the raw offer, 5
  // or 2, not the capped value.
  if (sessionInfo->version > version) sessionInfo->version = version;
  *offeredVersion = minor;
  return QUIL_OK;
}

}  // namespace

// Takes the two version bytes off the stream and judges them in one of three ways. A non-null
// offeredVersion marks a hello and may change the session's version; it wins over acceptAny, which
// allows a range; otherwise the match must be exact.
int32_t processVersionInfo(SessionInfo* sessionInfo, Stream* stream, int32_t* offeredVersion,
                           bool acceptAny) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || stream == nullptr) return QUIL_ERROR_INTERNAL;
  //   struct { uint8 major; uint8 minor; } ProtocolVersion;
  const int32_t major = sgetc(stream);
  // sgetc gives a byte or an error status in the same integer, so the status test has to come
  // before the value is compared.
  if (statusError(major)) return major;
  if (major != TLS_MAJOR_VERSION) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid major version number %d, should be 3", major);
  }
  const int32_t minor = sgetc(stream);
  if (statusError(minor)) return minor;
  if (offeredVersion != nullptr) return processHelloVersion(sessionInfo, minor, offeredVersion);
  // Used while no version is agreed yet and for alerts: minors 0 to 5 pass, and the session's
  // version stays as it was.
  if (acceptAny) {
    if (minor > TLS_MAX_KNOWN_MINOR) {
      return versionError(sessionInfo, minor, "3.0...3.", TLS_MAX_KNOWN_MINOR);
    }
    return QUIL_OK;
  }
  if (minor != sessionInfo->version) {
    return versionError(sessionInfo, minor, "3.", sessionInfo->version);
  }
  return QUIL_OK;
}

// Reads the header, and the explicit IV of a protected record, leaving the stream at the payload.
// The length handed back excludes that IV but still counts the MAC and any padding; it stays 0 on
// every failure after the argument check.
int32_t checkPacketHeader(SessionInfo* sessionInfo, Stream* stream, int32_t* packetLength,
                          int32_t packetType, int32_t minLength, int32_t maxLength) noexcept {
  // TLS_MSG_FIRST_HANDSHAKE isn't a type on the wire: it stands for a handshake record whose
  // version can't be held to the session's yet.
  const bool firstHandshake = packetType == TLS_MSG_FIRST_HANDSHAKE;
  const int32_t expected = firstHandshake ? TLS_MSG_HANDSHAKE : packetType;
  // Bad arguments from the caller are an internal error, reported before a byte is read, so they
  // can't be mistaken for bad data from the peer.
  if (!sanityCheckSessionSSL(sessionInfo) || stream == nullptr || packetLength == nullptr ||
      expected < TLS_MSG_CHANGE_CIPHER_SPEC || expected > TLS_MSG_APPLICATION_DATA ||
      minLength < 0 || maxLength < minLength || maxLength > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *packetLength = 0;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  //   struct { ContentType type; ProtocolVersion version; uint16 length; } header;
  const int32_t type = sgetc(stream);
  if (statusError(type)) return type;
  if (type != expected) {
    // A client may meet a server's HelloRequest among its data: it is read and dropped later.
    if (expected != TLS_MSG_APPLICATION_DATA || type != TLS_MSG_HANDSHAKE ||
        isServerSession(sessionInfo)) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Unexpected %s (%d) packet, expected %s (%d)",
             getSSLPacketName(type), type, getSSLPacketName(expected), expected);
    }
    // The caller asked for application data and gets QUIL_OK for a handshake record, so this flag
    // is how it learns of the difference.
    setTlsFlag(sessionInfo, TLS_PFLAG_HANDSHAKEPENDING);
  }
  int32_t status =
      processVersionInfo(sessionInfo, stream, nullptr, firstHandshake || type == TLS_MSG_ALERT);
  if (statusError(status)) return status;
  int32_t length = readUint16(stream);
  if (statusError(length)) return length;

  const SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  bool lengthOK = false;
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD)) {
    // The length on the wire counts the IV and MAC too, so both bounds move up by them. With a
    // 16-byte IV, a 32-byte MAC and a minLength of 4, the overhead is 48 and a record under 52
    // bytes is refused.
    const int32_t overhead = sslInfo->ivSize + sessionInfo->macSize;
    const int32_t limit = TLS_MAX_PROTECTED_PACKET + overhead;
    lengthOK = length >= minLength + overhead && length <= (maxLength < limit ? maxLength : limit);
  } else {
    lengthOK = length >= minLength && length <= TLS_MAX_PACKET && length <= maxLength;
  }
  if (!lengthOK) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid packet length %d for %s (%d) packet", length,
           getSSLPacketName(type), type);
  }
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD) && sslInfo->ivSize > 0) {
    int32_t ivLength = 0;
    status = loadExplicitIV(sessionInfo, stream, &ivLength);
    if (statusError(status)) {
      retExt(status, errorInfo, "Error loading TLS explicit IV");
    }
    // The IV has left the stream, so it leaves the count too: a wire length of 80 with a 16-byte
    // IV becomes 64.
    length -= ivLength;
  }
  *packetLength = length;
  return QUIL_OK;
}

// The form for the data phase: a minimum of 0 lets an empty payload through, and the receive
// buffer's size is the ceiling.
int32_t checkPacketHeaderSSL(SessionInfo* sessionInfo, Stream* stream,
                             int32_t* packetLength) noexcept {
  return checkPacketHeader(sessionInfo, stream, packetLength, TLS_MSG_APPLICATION_DATA, 0,
                           sessionInfo->receiveBufSize);
}

}  // namespace qv
