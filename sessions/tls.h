// The TLS session inside the session module: the record kept behind the SessionInfo, the state of
// one handshake, the protocol flags, the suite catalogue, and the functions the handshake, record
// and driver files share. Private to sessions/ and its tests.
#pragma once

#include <cstdint>

#include "core/checked.h"
#include "sessions/session.h"
#include "streams/stream.h"

namespace qv {

// ---- Versions (the minor byte of the record version) --------------------------------------------

inline constexpr int32_t TLS_MINOR_VERSION_SSL = 0;  // refused
inline constexpr int32_t TLS_MINOR_VERSION_TLS = 1;
inline constexpr int32_t TLS_MINOR_VERSION_TLS11 = 2;
inline constexpr int32_t TLS_MINOR_VERSION_TLS12 = 3;
inline constexpr int32_t TLS_MAX_MINVERSION = 5;

// ---- Protocol flags (SessionInfo.protocolFlags) -------------------------------------------------

inline constexpr int32_t TLS_PFLAG_NONE = 0x000;
inline constexpr int32_t TLS_PFLAG_ALERTSENT = 0x001;
inline constexpr int32_t TLS_PFLAG_NOCLIENTCERT = 0x002;
inline constexpr int32_t TLS_PFLAG_AEAD = 0x004;
inline constexpr int32_t TLS_PFLAG_HANDSHAKEPENDING = 0x020;
inline constexpr int32_t TLS_PFLAG_MANUALCHECK = 0x040;
inline constexpr int32_t TLS_PFLAG_NONAMECHECK = 0x080;
inline constexpr int32_t TLS_PFLAG_NAMECHECKOPT = 0x100;
inline constexpr int32_t TLS_PFLAG_ENCTHENMAC = 0x200;
inline constexpr int32_t TLS_PFLAG_EMS = 0x400;
inline constexpr int32_t TLS_PFLAG_LTS = 0x800;
inline constexpr int32_t TLS_PFLAG_MAX = 0xFFF;

// Bits of QUIL_ATTR_SESS_TLS_OPTIONS.
inline constexpr int32_t TLS_OPTION_MINVERSION_MASK = 0x07;
inline constexpr int32_t TLS_OPTION_MANUAL_CERTCHECK = 0x08;
inline constexpr int32_t TLS_OPTION_NONAMECHECK = 0x10;
inline constexpr int32_t TLS_OPTION_NAMECHECKOPT = 0x20;

// ---- Wire constants -----------------------------------------------------------------------------

inline constexpr int32_t TLS_HEADER_SIZE = 5;
inline constexpr int32_t TLS_HEADER_BUFFER_SIZE = 24;  // a header with its explicit IV (up to 21)
inline constexpr int32_t TLS_MSG_CHANGE_CIPHER_SPEC = 20;
inline constexpr int32_t TLS_MSG_ALERT = 21;
inline constexpr int32_t TLS_MSG_HANDSHAKE = 22;
inline constexpr int32_t TLS_MSG_APPLICATION_DATA = 23;
inline constexpr int32_t TLS_HAND_CERTIFICATE = 11;
inline constexpr int32_t TLS_HS_HEADER_SIZE = 4;
inline constexpr int32_t TLS_ALERT_HANDSHAKE_FAILURE = 40;
inline constexpr int32_t TLS_MAX_UINT24_WRITE = 16895;
inline constexpr int32_t TLS_MAX_PACKET = 16384;
inline constexpr int32_t TLS_MAX_SEQNO = 0x3FFFFFFF;
inline constexpr int32_t TLS_NONCE_SIZE = 32;
inline constexpr int32_t TLS_SESSIONID_SIZE = 32;
inline constexpr int32_t TLS_SALT_SIZE = 32;
inline constexpr int32_t TLS_IV_SIZE = 16;
inline constexpr int32_t TLS_HASHEDSNI_SIZE = 20;
inline constexpr int32_t TLS_SESSIONHASH_SIZE = 64;
inline constexpr int32_t TLS_PREMASTER_SIZE = 576;
inline constexpr int32_t TLS_LTS_STATE_SIZE = 256;

// ---- The record behind the SessionInfo ----------------------------------------------------------

struct SSLSessionInfo {
  int32_t cacheEntryID;
  int32_t minVersion;  // 0..5
  int32_t ivSize;      // 0, 8 or 16
  int32_t readSeqNo, writeSeqNo;
  uint8_t readSalt[TLS_SALT_SIZE], writeSalt[TLS_SALT_SIZE];
  int32_t saltSize;
  uint8_t lastReadIV[TLS_IV_SIZE];
  CheckedPtr<void*> savedHandshake;  // the parked SSLHandshakeInfo inside the send buffer
  CheckedPtr<void*> scoreboardInfo;  // the library's session cache
  uint8_t headerBuffer[TLS_HEADER_BUFFER_SIZE];
};

inline constexpr int32_t TLS_PROTOCOLDATA_SIZE = static_cast<int32_t>(sizeof(SSLSessionInfo));

// The TLS record of a session, or nullptr when the session isn't one.
[[nodiscard]] SSLSessionInfo* sslSessionInfo(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] const SSLSessionInfo* sslSessionInfo(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] bool sanityCheckSessionSSL(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t tlsProtocolFlags(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] inline bool hasTlsFlag(const SessionInfo* sessionInfo, int32_t flag) noexcept {
  return (tlsProtocolFlags(sessionInfo) & flag) != 0;
}
void setTlsFlag(SessionInfo* sessionInfo, int32_t flag) noexcept;
void clearTlsFlag(SessionInfo* sessionInfo, int32_t flag) noexcept;

// ---- The state of one handshake -----------------------------------------------------------------

struct SSLHandshakeInfo;
using SSLHandshakeFunction = int32_t (*)(SessionInfo* sessionInfo,
                                         SSLHandshakeInfo* handshakeInfo) noexcept;

struct SSLHandshakeInfo {
  int32_t md5Context, sha1Context, sha2Context;
  uint8_t clientNonce[TLS_NONCE_SIZE], serverNonce[TLS_NONCE_SIZE];
  int32_t sessionIDlength;
  uint8_t sessionID[TLS_SESSIONID_SIZE];
  uint8_t hashedSNI[TLS_HASHEDSNI_SIZE];
  int32_t hashedSNIpresent;
  uint8_t ltsHashState[TLS_LTS_STATE_SIZE];
  CheckedWord ltsHashFunction;
  int32_t ltsHashSize;
  int32_t certVerifyContext;     // the transcript's clone for CertificateVerify (SHA-1 below 1.2)
  int32_t certVerifyMd5Context;  // its MD5 partner below TLS 1.2
  uint8_t sessionHash[TLS_SESSIONHASH_SIZE];
  int32_t sessionHashSize;
  uint8_t premasterSecret[TLS_PREMASTER_SIZE];
  int32_t premasterSecretSize;
  int32_t dhContext;
  int32_t cipherSuite, keyexAlgo, authAlgo, prfHashParam, keyexSigHashAlgo, keyexSigHashParam,
      cipherKeySize;
  int32_t clientOfferedVersion, handshakeVersion;
  int32_t hasExtensions, sniReceived, secureRenegotiation, sendEncThenMAC, sendEMS, sendLTS,
      eccUnusable, sendECCPointFormat;
  int32_t eccCurveID;
  int32_t altECCSuite;
  int32_t failAlertType;  // 0: handshake_failure
  int32_t callerPinned;   // the caller set the server's fingerprint before the handshake
  Stream handshakeStream;
  CheckedWord beginHandshakeFunction, exchangeKeysFunction;
};

// An empty record: every handle -1, no phase installed.
void initHandshakeInfo(SSLHandshakeInfo* handshakeInfo) noexcept;

// ---- The driver and shutdown --------------------------------------------------------------------

[[nodiscard]] int32_t commonStartup(SessionInfo* sessionInfo, bool isServer) noexcept;
// Copies the parked handshake back, wipes its parking place and forgets it.
[[nodiscard]] int32_t popHandshakeInfo(SessionInfo* sessionInfo,
                                       SSLHandshakeInfo* handshakeInfo) noexcept;
void shutdownFunctionSSL(SessionInfo* sessionInfo) noexcept;

// The parking place: above 1024 bytes and below sendBufSize - 512.
inline constexpr int32_t TLS_PARK_MIN_OFFSET = 1024;
inline constexpr int32_t TLS_PARK_TAIL = 512;
[[nodiscard]] int32_t handshakeParkOffset(const SessionInfo* sessionInfo) noexcept;

// ---- The slots ----------------------------------------------------------------------------------

[[nodiscard]] int32_t getAttributeSSL(SessionInfo* sessionInfo, void* data, int32_t type) noexcept;
[[nodiscard]] int32_t setAttributeSSL(SessionInfo* sessionInfo, const void* data,
                                      int32_t type) noexcept;
[[nodiscard]] int32_t checkAttributeSSL(SessionInfo* sessionInfo, const void* data,
                                        int32_t type) noexcept;
[[nodiscard]] int32_t readHeaderSSL(SessionInfo* sessionInfo, int32_t* readState) noexcept;
[[nodiscard]] int32_t processBodySSL(SessionInfo* sessionInfo, int32_t* readState) noexcept;
[[nodiscard]] int32_t preparePacketSSL(SessionInfo* sessionInfo) noexcept;

// ---- Utilities of the handshake messages --------------------------------------------------------

// A 24-bit length whose high byte is 0.
[[nodiscard]] int32_t readUint24(Stream* stream) noexcept;
// At most 16895.
[[nodiscard]] int32_t writeUint24(Stream* stream, int32_t length) noexcept;
// A one-byte length and the point: 30..59 bytes is QUIL_ERROR_NOSECURE, outside 61..145
// QUIL_ERROR_BADDATA; the buffer holds 64..16383 bytes.
[[nodiscard]] int32_t readEcdhValue(Stream* stream, void* value, int32_t valueMaxLength,
                                    int32_t* valueLength) noexcept;
// The header of a handshake message of the given type whose length is minLength..16384 and held
// by the data.
[[nodiscard]] int32_t checkHSPacketHeader(SessionInfo* sessionInfo, Stream* stream,
                                          int32_t* length, int32_t type,
                                          int32_t minLength) noexcept;
[[nodiscard]] const char* getSSLHSPacketName(int32_t type) noexcept;

// ---- Certificate messages -----------------------------------------------------------------------

// The peer's chain from a Certificate message; isServer: a server reads its client's chain.
[[nodiscard]] int32_t readSSLCertChain(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       Stream* stream, int32_t* certChain, bool isServer) noexcept;
[[nodiscard]] int32_t writeSSLCertChain(SessionInfo* sessionInfo, Stream* stream) noexcept;

// ---- Cipher suites ------------------------------------------------------------------------------

inline constexpr int32_t CIPHERSUITE_FLAG_NONE = 0x00;
inline constexpr int32_t CIPHERSUITE_FLAG_PSK = 0x01;
inline constexpr int32_t CIPHERSUITE_FLAG_DH = 0x02;
inline constexpr int32_t CIPHERSUITE_FLAG_ECC = 0x04;
inline constexpr int32_t CIPHERSUITE_FLAG_TLS12 = 0x08;
inline constexpr int32_t CIPHERSUITE_FLAG_GCM = 0x10;

struct CipherSuiteInfo {
  int32_t suite;
  int32_t keyexAlgo, authAlgo, cipherAlgo, macAlgo;
  int32_t prfHashParam;
  int32_t cipherKeySize, macSize;
  int32_t flags;
};

inline constexpr int32_t MAX_CIPHERSUITE_TBLSIZE = 64;
inline constexpr int32_t TLS_MAX_OFFERED_SUITES = 31;
inline constexpr int32_t TLS_MIN_CLIENT_SUITES = 1;
inline constexpr int32_t TLS_MAX_CLIENT_SUITES = 200;
inline constexpr int32_t TLS_SUITE_SIGNAL_SCSV = 0x5600;  // fallback signal
inline constexpr int32_t TLS_SUITE_SIGNAL_RENEG = 0x00FF;  // renegotiation signal

// The rows in preference order, ended by a row whose suite is 0; count is the rows plus one.
[[nodiscard]] int32_t getCipherSuiteInfo(const CipherSuiteInfo* const** suiteTable,
                                         int32_t* suiteCount) noexcept;
// The suites a client offers at the session's version, as 16-bit numbers into suites.
[[nodiscard]] int32_t getClientSuiteOffer(const SessionInfo* sessionInfo, int32_t* suites,
                                          int32_t maxSuites, int32_t* suiteCount) noexcept;
// A server's choice from the client's suite numbers, set into the session and handshake.
[[nodiscard]] int32_t chooseServerSuite(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                        const int32_t* suites, int32_t suiteCount) noexcept;
// A client takes the single suite the server chose.
[[nodiscard]] int32_t setClientSuite(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                     int32_t suite) noexcept;

// ---- Record headers, record streams and alerts --------------------------------------------------

inline constexpr int32_t TLS_MSG_FIRST_HANDSHAKE = 254;  // any version accepted
inline constexpr int32_t TLS_MAX_PROTECTED_PACKET = 16640;

[[nodiscard]] const char* getSSLPacketName(int32_t type) noexcept;
// The version bytes: offeredVersion set (hellos) lowers the session version to an offered one,
// acceptAny takes 3.0..3.5, otherwise it must be the session's.
[[nodiscard]] int32_t processVersionInfo(SessionInfo* sessionInfo, Stream* stream,
                                         int32_t* offeredVersion, bool acceptAny) noexcept;
// A record header of the expected type 20..23 (or TLS_MSG_FIRST_HANDSHAKE); the body length out,
// less an explicit IV, which is read and loaded.
[[nodiscard]] int32_t checkPacketHeader(SessionInfo* sessionInfo, Stream* stream,
                                        int32_t* packetLength, int32_t packetType,
                                        int32_t minLength, int32_t maxLength) noexcept;
[[nodiscard]] int32_t checkPacketHeaderSSL(SessionInfo* sessionInfo, Stream* stream,
                                           int32_t* packetLength) noexcept;
// The alert record's status and text; every alert ends the session after our close alert.
[[nodiscard]] int32_t processAlert(SessionInfo* sessionInfo, const void* header,
                                   int32_t headerLength, int32_t* readState) noexcept;
// A memory stream over the send buffer with a first record header written: up to sendBufSize -
// 512 for QUIL_USE_DEFAULT (or 0 for application data already in the buffer), else for that
// payload length.
[[nodiscard]] int32_t openPacketStreamSSL(Stream* stream, const SessionInfo* sessionInfo,
                                          int32_t bufferSize, int32_t packetType) noexcept;
[[nodiscard]] int32_t startPacketStream(Stream* stream, const SessionInfo* sessionInfo,
                                        int32_t packetType) noexcept;
[[nodiscard]] int32_t continuePacketStreamSSL(Stream* stream, const SessionInfo* sessionInfo,
                                              int32_t packetType, int32_t* packetStart) noexcept;
[[nodiscard]] int32_t completePacketStreamSSL(Stream* stream, int32_t packetStart) noexcept;
[[nodiscard]] int32_t continueHSPacketStream(Stream* stream, int32_t packetType,
                                             int32_t* packetStart) noexcept;
[[nodiscard]] int32_t completeHSPacketStream(Stream* stream, int32_t packetStart) noexcept;
// The send buffer up to the stream position in one network write.
[[nodiscard]] int32_t sendPacketSSL(SessionInfo* sessionInfo, Stream* stream,
                                    bool sendOnly) noexcept;
// At most one alert per session; the sending side closes after it.
void sendCloseAlert(SessionInfo* sessionInfo, bool alertReceived) noexcept;
void sendHandshakeFailAlert(SessionInfo* sessionInfo, int32_t alertType) noexcept;

// ---- Record protection (the crypt file has the pieces); handshake phases still to come -----------

[[nodiscard]] int32_t unwrapPacketSSL(SessionInfo* sessionInfo, void* data, int32_t dataLength,
                                      int32_t* dataOutLength, int32_t packetType) noexcept;
[[nodiscard]] int32_t wrapPacketSSL(SessionInfo* sessionInfo, Stream* stream,
                                    int32_t offset) noexcept;
[[nodiscard]] int32_t loadExplicitIV(SessionInfo* sessionInfo, Stream* stream,
                                     int32_t* ivLength) noexcept;
[[nodiscard]] int32_t initHandshakeCryptInfo(SessionInfo* sessionInfo,
                                             SSLHandshakeInfo* handshakeInfo) noexcept;
void destroyHandshakeCryptInfo(SSLHandshakeInfo* handshakeInfo) noexcept;
[[nodiscard]] int32_t destroySecurityContextsSSL(SessionInfo* sessionInfo) noexcept;
void initSSLclientProcessing(SSLHandshakeInfo* handshakeInfo) noexcept;
void initSSLserverProcessing(SSLHandshakeInfo* handshakeInfo) noexcept;
[[nodiscard]] int32_t completeHandshakeSSL(SessionInfo* sessionInfo,
                                           SSLHandshakeInfo* handshakeInfo, bool isClient,
                                           bool isResumedSession) noexcept;

}  // namespace qv

namespace qv::testhooks {

// What a test puts in place of the record functions and handshake phases that aren't built yet;
// an empty entry keeps the library's own answer.
struct TlsSeams {
  int32_t (*initHandshakeCryptInfo)(SessionInfo*, SSLHandshakeInfo*) noexcept;
  SSLHandshakeFunction beginHandshake;
  SSLHandshakeFunction exchangeKeys;
  int32_t (*completeHandshake)(SessionInfo*, SSLHandshakeInfo*, bool, bool) noexcept;
  void (*sendAlert)(SessionInfo*, int32_t level, int32_t alertType) noexcept;  // sees each alert
};
[[gnu::weak, gnu::visibility("hidden")]] const TlsSeams* tlsSeamsHook() noexcept;

}  // namespace qv::testhooks
