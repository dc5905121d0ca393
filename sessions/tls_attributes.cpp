// The TLS attribute slots: the peer's certificate, the TLS options, the authentication answer to a
// parked handshake, and the check of a server's private key.
#include "core/services/services.h"
#include "sessions/tls.h"

namespace qv {
namespace {

// Any error status counts as a no, so checkServerKey can't tell a key that refuses the use from a
// message that failed.
[[nodiscard]] bool canDo(int32_t key, int32_t check) noexcept {
  return statusOK(krnlSendMessage(key, internalMessage(MSG_CHECK), nullptr, check));
}

// Where the peer's certificate sits depends on our side: a server keeps the client's in
// peerAuthContext, a client keeps the server's in keyexContext, where readServerFlight has it
// stored. The value -1 means no certificate has arrived.
[[nodiscard]] int32_t getPeerCertificate(SessionInfo* sessionInfo, int32_t* handle) noexcept {
  const int32_t peer =
      isServerSession(sessionInfo) ? sessionInfo->peerAuthContext : sessionInfo->keyexContext;
  if (peer == -1) return QUIL_ERROR_NOTFOUND;
  // The caller gets a reference of its own, so the count goes up before the handle is given out.
  // If that fails, *handle stays untouched.
  const int32_t status = krnlSendNotifier(peer, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  *handle = peer;
  return QUIL_OK;
}

// The counterpart of setOptions: the minimum version forms the low part of the value and each flag
// that is set adds its own bit. This relies on minVersion staying inside
// TLS_OPTION_MINVERSION_MASK, which setOptions ensures by masking what it stores.
[[nodiscard]] int32_t getOptions(const SessionInfo* sessionInfo,
                                 const SSLSessionInfo* sslInfo) noexcept {
  int32_t value = sslInfo->minVersion;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_MANUALCHECK)) value |= TLS_OPTION_MANUAL_CERTCHECK;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_NONAMECHECK)) value |= TLS_OPTION_NONAMECHECK;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_NAMECHECKOPT)) value |= TLS_OPTION_NAMECHECKOPT;
  return value;
}

// Works by adding: a clear bit leaves its flag as it was, and a zero version part leaves
// minVersion alone. A value of 0 therefore changes nothing.
void setOptions(SessionInfo* sessionInfo, SSLSessionInfo* sslInfo, int32_t value) noexcept {
  if ((value & TLS_OPTION_MINVERSION_MASK) != 0) {
    sslInfo->minVersion = value & TLS_OPTION_MINVERSION_MASK;
  }
  if ((value & TLS_OPTION_MANUAL_CERTCHECK) != 0) setTlsFlag(sessionInfo, TLS_PFLAG_MANUALCHECK);
  if ((value & TLS_OPTION_NONAMECHECK) != 0) setTlsFlag(sessionInfo, TLS_PFLAG_NONAMECHECK);
  if ((value & TLS_OPTION_NAMECHECKOPT) != 0) setTlsFlag(sessionInfo, TLS_PFLAG_NAMECHECKOPT);
}

// The algorithm is read first because it decides which uses the key has to support. A key that
// doesn't fit is reported as an argument error, with the reason in the session's errorInfo.
[[nodiscard]] int32_t checkServerKey(SessionInfo* sessionInfo, int32_t key) noexcept {
  int32_t algorithm = 0;
  const int32_t status =
      krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE), &algorithm, QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return status;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  switch (algorithm) {
    case QUIL_ALGO_RSA:
      // An RSA key can serve a handshake in two ways, by decrypting the client's premaster secret
      // or by signing the key exchange, so either ability is enough.
      if (canDo(key, MSG_CHECK_PKC_DECRYPT) || canDo(key, MSG_CHECK_PKC_SIGN)) return QUIL_OK;
      retExtArg(QUIL_ARGERROR_NUM1, errorInfo,
                "Server key can't be used for encryption or signing");
    case QUIL_ALGO_DSA:
    case QUIL_ALGO_ECDSA:
      // These algorithms can't decrypt, so signing is the one use that counts.
      if (canDo(key, MSG_CHECK_PKC_SIGN)) return QUIL_OK;
      retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Server key can't be used for signing");
    default:
      retExtArg(QUIL_ARGERROR_NUM1, errorInfo,
                "Server key uses algorithm that can't be used with SSL/TLS");
  }
}

}  // namespace

// What data must point to depends on type: an int32_t for the certificate handle and the options,
// a MessageData for the string attributes.
int32_t getAttributeSSL(SessionInfo* sessionInfo, void* data, int32_t type) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || data == nullptr) return QUIL_ERROR_INTERNAL;
  const SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  switch (type) {
    case QUIL_ATTR_SESS_RESPONSE:
      return getPeerCertificate(sessionInfo, static_cast<int32_t*>(data));
    case QUIL_ATTR_SESS_TLS_OPTIONS:
      *static_cast<int32_t*>(data) = getOptions(sessionInfo, sslInfo);
      return QUIL_OK;
    case QUIL_ATTR_SESS_TLS_STRING_6029:
    case QUIL_ATTR_SESS_TLS_STRING_6030: {
      const SessionAttributeItem* item = findSessionInfo(sessionInfo, type);
      // A string that was never set is reported with its attribute as the error locus, so the
      // caller can see which one is absent.
      if (item == nullptr || item->value == nullptr) {
        return setSessionErrorLocus(sessionInfo, type, QUIL_ERRTYPE_ATTR_ABSENT,
                                    QUIL_ERROR_NOTINITED);
      }
      return attributeCopy(static_cast<MessageData*>(data), item->value, item->valueLength);
    }
    // The access table admits these, but nothing gives them a meaning yet.
    case QUIL_ATTR_SESS_SUBPROTOCOL:
    case QUIL_ATTR_SESS_TLS_STRING_6028:
      return QUIL_ERROR_NOTAVAIL;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t setAttributeSSL(SessionInfo* sessionInfo, const void* data, int32_t type) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || data == nullptr) return QUIL_ERROR_INTERNAL;
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  switch (type) {
    case QUIL_ATTR_SESS_TLS_OPTIONS:
      setOptions(sessionInfo, sslInfo, *static_cast<const int32_t*>(data));
      return QUIL_OK;
    case QUIL_ATTR_SESS_AUTHRESPONSE:
      // Only an answer to a handshake that waits for it.
      if (hasSessionFlag(sessionInfo, SESSION_FLAG_OPEN) ||
          !hasTlsFlag(sessionInfo, TLS_PFLAG_MANUALCHECK) ||
          sslInfo->savedHandshake.get() == nullptr) {
        return QUIL_ARGERROR_VALUE;
      }
      return QUIL_OK;
    case QUIL_ATTR_SESS_SUBPROTOCOL:
    case QUIL_ATTR_SESS_TLS_STRING_6028:
      return QUIL_ERROR_NOTAVAIL;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t checkAttributeSSL(SessionInfo* sessionInfo, const void* data, int32_t type) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || data == nullptr) return QUIL_ERROR_INTERNAL;
  // Everything but a server's private key passes unexamined. A client's key is exempt too, since
  // it serves client authentication and not the server's side of the key exchange.
  if (type != QUIL_ATTR_SESS_PRIVATEKEY || !isServerSession(sessionInfo)) return QUIL_OK;
  return checkServerKey(sessionInfo, *static_cast<const int32_t*>(data));
}

}  // namespace qv
