// The TLS protocol's description and filler, its record behind the session and that record's
// sanity check, and the protocol-flag word.
#include "core/kernel/kernel.h"
#include "sessions/tls.h"

namespace qv {
namespace {

// A stream protocol told of authentication answers, on port 443; a server needs a key with a
// valid certificate, or a password (pre-shared keys).
constexpr ProtocolInfo kProtocolInfo = {0,
                                        SESSION_FLAG_NOTIFYAUTH,
                                        443,
                                        REQATTR_PRIVKEY_SIGN,
                                        REQATTR_PASSWORD_OR_KEY | REQATTR_PRIVKEY_CERT | REQATTR_PRIVKEY |
                                            REQATTR_PASSWORD,
                                        TLS_MINOR_VERSION_TLS12,
                                        TLS_MINOR_VERSION_TLS,
                                        TLS_MINOR_VERSION_TLS12,
                                        0,
                                        2,
                                        16896,
                                        TLS_HEADER_SIZE,
                                        TLS_MAX_PACKET};
// Pins both attribute masks to their numbers, so a change to one of the flag constants stops the
// build here.
static_assert(kProtocolInfo.clientReqAttrFlags == 0x10 && kProtocolInfo.serverReqAttrFlags == 0xA6);

// The transaction slot takes only the session, so these two wrappers fix the role that
// commonStartup needs as an argument.
[[nodiscard]] int32_t clientStartup(SessionInfo* sessionInfo) noexcept {
  return commonStartup(sessionInfo, false);
}
[[nodiscard]] int32_t serverStartup(SessionInfo* sessionInfo) noexcept {
  return commonStartup(sessionInfo, true);
}

}  // namespace

// The one way from a session to its TLS record. The type and the stored size must both match
// before the untyped pointer is cast, and callers have to expect null.
SSLSessionInfo* sslSessionInfo(SessionInfo* sessionInfo) noexcept {
  if (sessionInfo == nullptr || sessionInfo->type != QUIL_SESSION_SSL ||
      sessionInfo->protocolData == nullptr || sessionInfo->protocolDataSize != TLS_PROTOCOLDATA_SIZE) {
    return nullptr;
  }
  return static_cast<SSLSessionInfo*>(sessionInfo->protocolData);
}

const SSLSessionInfo* sslSessionInfo(const SessionInfo* sessionInfo) noexcept {
  // The cast only serves to reach the other overload, which reads the session and changes nothing
  // in it.
  return sslSessionInfo(const_cast<SessionInfo*>(sessionInfo));
}

// A flag word that fails its own check reads as no flags at all. Code that must notice the damage
// looks at protocolFlags directly, as sanityCheckSessionSSL does.
int32_t tlsProtocolFlags(const SessionInfo* sessionInfo) noexcept {
  return sessionInfo->protocolFlags.isValid() ? sessionInfo->protocolFlags.value : 0;
}

// Adds to the flags already there. On a damaged word the old flags count as 0, so just the new one
// would remain, now with a valid check; run the sanity check first.
void setTlsFlag(SessionInfo* sessionInfo, int32_t flag) noexcept {
  sessionInfo->protocolFlags.set(tlsProtocolFlags(sessionInfo) | flag);
}

// Other flags stay: clearing 2 from 6 leaves 4.
void clearTlsFlag(SessionInfo* sessionInfo, int32_t flag) noexcept {
  sessionInfo->protocolFlags.set(tlsProtocolFlags(sessionInfo) & ~flag);
}

// The general session check comes first, because the tests after it read through the session's
// pointers.
bool sanityCheckSessionSSL(const SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSession(sessionInfo)) return false;
  const SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr) return false;
  const CheckedInt& flags = sessionInfo->protocolFlags;
  if (!flags.isValid() || flags.value < 0 || flags.value > TLS_PFLAG_MAX) return false;
  if (sslInfo->minVersion < 0 || sslInfo->minVersion > TLS_MAX_MINVERSION) return false;
  // 0 means that records carry no IV of their own, as needsDataSplit relies on for TLS 1.0 with
  // CBC; otherwise it is 8 or 16 bytes.
  if (sslInfo->ivSize != 0 && sslInfo->ivSize != 8 && sslInfo->ivSize != 16) return false;
  if (sslInfo->readSeqNo < 0 || sslInfo->readSeqNo > TLS_MAX_SEQNO) return false;
  if (sslInfo->writeSeqNo < 0 || sslInfo->writeSeqNo > TLS_MAX_SEQNO) return false;
  if (sslInfo->saltSize < 0 || sslInfo->saltSize > TLS_SALT_SIZE) return false;
  // Only the integrity of the two pointers is tested. A null savedHandshake is normal and means
  // that no handshake is parked.
  return sslInfo->savedHandshake.isValid() && sslInfo->scoreboardInfo.isValid();
}

// Fills the session's function slots, each stored as a checked word. It tests just the TLS record
// and not the full sanity check, as some of what that check covers is set here.
int32_t setAccessMethodSSL(SessionInfo* sessionInfo) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr) return QUIL_ERROR_INTERNAL;
  sessionInfo->protocolInfo.set(&kProtocolInfo);
  sessionInfo->shutdownFunction = makeCheckedWord(&shutdownFunctionSSL);
  // The role is settled once, here; later calls through the slot don't look at it again.
  sessionInfo->transactFunction =
      makeCheckedWord(isServerSession(sessionInfo) ? &serverStartup : &clientStartup);
  sessionInfo->getAttributeFunction = makeCheckedWord(&getAttributeSSL);
  sessionInfo->setAttributeFunction = makeCheckedWord(&setAttributeSSL);
  sessionInfo->checkAttributeFunction = makeCheckedWord(&checkAttributeSSL);
  sessionInfo->readHeaderFunction = makeCheckedWord(&readHeaderSSL);
  sessionInfo->processBodyFunction = makeCheckedWord(&processBodySSL);
  sessionInfo->preparePacketFunction = makeCheckedWord(&preparePacketSSL);
  // Null says that nothing is parked. popHandshakeInfo and shutdownFunctionSSL both depend on
  // this.
  sslInfo->savedHandshake.set(nullptr);
  sslInfo->scoreboardInfo.set(getScoreboardInfoStorage());
  return QUIL_OK;
}

}  // namespace qv
