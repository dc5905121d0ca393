// Certificate management over HTTP (RFC 4210 PKIMessages as "application/pkixcmp"): the records
// the client and server share, message protection, reading and writing. Private to sessions/.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "core/errors/error_info.h"
#include "sessions/session.h"
#include "streams/stream.h"

namespace qv {

// ---- Body tags (RFC 4210 PKIBody) ---------------------------------------------------------------

inline constexpr int32_t CTAG_PB_IR = 0, CTAG_PB_IP = 1, CTAG_PB_CR = 2, CTAG_PB_CP = 3,
                         CTAG_PB_P10CR = 4, CTAG_PB_POPDECC = 5, CTAG_PB_POPDECR = 6,
                         CTAG_PB_KUR = 7, CTAG_PB_KUP = 8, CTAG_PB_KRR = 9, CTAG_PB_KRP = 10,
                         CTAG_PB_RR = 11, CTAG_PB_RP = 12, CTAG_PB_CCR = 13, CTAG_PB_CCP = 14,
                         CTAG_PB_PKICONF = 19, CTAG_PB_GENM = 21, CTAG_PB_GENP = 22,
                         CTAG_PB_ERROR = 23, CTAG_PB_CERTCONF = 24;
// Asks the reader for any initial request; the end of the reader's and writers' tables.
inline constexpr int32_t CTAG_PB_READ_ANY = 25;
inline constexpr int32_t CTAG_PB_LAST = 26;

// Request types (QUIL_ATTR_SESS_REQUESTTYPE).
inline constexpr int32_t CMP_REQUEST_NONE = 0, CMP_REQUEST_IR = 1, CMP_REQUEST_CR = 2,
                         CMP_REQUEST_KUR = 3, CMP_REQUEST_RR = 4, CMP_REQUEST_PKIBOOT = 5;

// Protocol flags, in SessionInfo.protocolFlags.
inline constexpr int32_t CMP_PFLAG_NONE = 0x00;
inline constexpr int32_t CMP_PFLAG_MORETOCOME = 0x01;
inline constexpr int32_t CMP_PFLAG_MARKERSENT = 0x02;
inline constexpr int32_t CMP_PFLAG_USERIDSENT = 0x04;
inline constexpr int32_t CMP_PFLAG_CERTIDSENT = 0x08;
inline constexpr int32_t CMP_PFLAG_MACINFOSENT = 0x10;
inline constexpr int32_t CMP_PFLAG_PNPPKI = 0x20;
inline constexpr int32_t CMP_PFLAG_MAX = 0x3F;

// Flags of setCMPprotocolInfo.
inline constexpr int32_t CMPINIT_FLAG_NONE = 0x00;
inline constexpr int32_t CMPINIT_FLAG_USERID = 0x01;
inline constexpr int32_t CMPINIT_FLAG_TRANSID = 0x02;
inline constexpr int32_t CMPINIT_FLAG_MACINFO = 0x04;
inline constexpr int32_t CMPINIT_FLAG_MACCTX = 0x08;
inline constexpr int32_t CMPINIT_FLAG_MAX = 0x0F;

// Message kinds of writePkiMessage.
inline constexpr int32_t CMPBODY_NORMAL = 1, CMPBODY_CONFIRMATION = 2, CMPBODY_ACK = 3,
                         CMPBODY_GENMSG = 4, CMPBODY_ERROR = 5;

inline constexpr int32_t CMP_NONCE_SIZE = 16;
inline constexpr int32_t CMP_MAX_ID_SIZE = 64;  // user IDs, transaction IDs, nonces, salts
inline constexpr int32_t CMP_CERTID_SIZE = 20;
inline constexpr int32_t CMP_MAC_KEYSIZE = 20;
inline constexpr int32_t CMP_MAX_ITERATIONS = 10000;
inline constexpr int32_t CMP_PKIUSER_ITERATIONS = 500;  // peers of this library (PKI-user names)
inline constexpr int32_t CMP_DEFAULT_ITERATIONS = 2000;
inline constexpr int32_t CMP_MAX_GENERALINFO = 50;
inline constexpr char CMP_CONTENT_TYPE[] = "application/pkixcmp";
inline constexpr int32_t CMP_CONTENT_TYPE_LEN = 19;
static_assert(sizeof(CMP_CONTENT_TYPE) - 1 == CMP_CONTENT_TYPE_LEN);

// The session-level record behind SessionInfo (its protocolData).
struct CmpInfo {
  int32_t requestType;      // CMP_REQUEST_*
  int32_t userInfo;         // the PKI user the server found (-1 none)
  int32_t savedMacContext;  // MAC key carried into the next transaction (-1 none)
};

// One transaction's state, on the client's or server's stack.
struct CmpProtocolInfo {
  int32_t operation;  // body tag of the request
  bool peerIsSelf, isServer;
  uint8_t userID[CMP_MAX_ID_SIZE];
  int32_t userIDsize;
  uint8_t transID[CMP_MAX_ID_SIZE];
  int32_t transIDsize;
  uint8_t certID[CMP_CERTID_SIZE];
  int32_t certIDsize;
  uint8_t senderNonce[CMP_NONCE_SIZE];
  int32_t senderNonceSize;
  uint8_t recipNonce[CMP_MAX_ID_SIZE];
  int32_t recipNonceSize;
  bool userIDchanged, certIDchanged, headerRead, encryptionOnlyKey;
  int32_t authContext;  // signs our signature-protected messages (-1 none)
  int32_t status;       // for an error answer; -1 after a rejecting confirmation
  int32_t pkiFailInfo;
  int32_t hashAlgo, hashParam;
  int32_t macContext;  // HMAC-SHA1 (-1 none)
  uint8_t salt[CMP_MAX_ID_SIZE];
  int32_t saltSize;  // 0: no MAC parameters yet
  int32_t iterations;
  uint8_t altMacKey[CMP_MAX_ID_SIZE];
  int32_t altMacKeySize;
  bool useMACsend, useMACreceive, userIsRA;
  int32_t confHashAlgo;
  int32_t macInfoPos;  // the peer's MAC parameters in the received message (-1 none)
  const uint8_t* senderDN;
  int32_t senderDNlength;
  bool confRejected;  // the client refused the certificate it was sent
};

// ---- Session and protocol state -----------------------------------------------------------------

[[nodiscard]] CmpInfo* cmpInfo(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] bool sanityCheckSessionCMP(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t cmpProtocolFlags(const SessionInfo* sessionInfo) noexcept;
void setCmpProtocolFlag(SessionInfo* sessionInfo, int32_t flag) noexcept;
// The response body for a request body, QUIL_ERROR_NOTAVAIL without one.
[[nodiscard]] int32_t reqToResp(int32_t reqType) noexcept;
// CMP_NONCE_SIZE fresh bytes from the system device's nonce source.
[[nodiscard]] int32_t drawCmpNonce(uint8_t* nonce) noexcept;
void initCMPprotocolInfo(CmpProtocolInfo* protocolInfo, bool peerIsSelf, bool isServer) noexcept;
[[nodiscard]] int32_t setCMPprotocolInfo(CmpProtocolInfo* protocolInfo, const void* userID,
                                         int32_t userIDlength, int32_t flags,
                                         bool peerIsSelf) noexcept;
void destroyCMPprotocolInfo(CmpProtocolInfo* protocolInfo) noexcept;
[[nodiscard]] int32_t setAttributeCMP(SessionInfo* sessionInfo, const void* data,
                                      int32_t type) noexcept;
[[nodiscard]] int32_t getAttributeCMP(SessionInfo* sessionInfo, void* data, int32_t type) noexcept;
void releaseCmpHandle(int32_t* handle) noexcept;
// The session's user name or password as raw bytes: a PKI-user text is decoded. Wipe after use.
[[nodiscard]] int32_t getCmpCredential(const SessionInfo* sessionInfo, int32_t attribute,
                                       uint8_t* buffer, int32_t bufferMaxLength,
                                       int32_t* length, bool* wasEncoded) noexcept;

// ---- Protection ---------------------------------------------------------------------------------

[[nodiscard]] int32_t hashMessageContents(int32_t context, const void* data,
                                          int32_t length) noexcept;
[[nodiscard]] int32_t initMacInfo(int32_t macContext, const void* password,
                                  int32_t passwordLength, const void* salt, int32_t saltLength,
                                  int32_t iterations) noexcept;
[[nodiscard]] int32_t createCmpMacContext(int32_t* macContext) noexcept;
[[nodiscard]] int32_t readMacInfo(Stream* stream, CmpProtocolInfo* protocolInfo,
                                  const void* password, int32_t passwordLength,
                                  ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t sizeofMacInfo(const CmpProtocolInfo* protocolInfo, bool isFull) noexcept;
[[nodiscard]] int32_t writeMacInfo(Stream* stream, const CmpProtocolInfo* protocolInfo,
                                   bool isFull) noexcept;
[[nodiscard]] int32_t checkMessageMAC(Stream* stream, CmpProtocolInfo* protocolInfo,
                                      const void* protectedPart, int32_t protectedLength) noexcept;
[[nodiscard]] int32_t checkMessageSignature(const CmpProtocolInfo* protocolInfo,
                                            const void* protectedPart, int32_t protectedLength,
                                            const void* signature, int32_t signatureLength,
                                            int32_t sigCheckKey) noexcept;
[[nodiscard]] int32_t writeMacProtinfo(int32_t macContext, const void* protectedPart,
                                       int32_t protectedLength, void* protInfo,
                                       int32_t protInfoMaxLength, int32_t* protInfoLength) noexcept;
[[nodiscard]] int32_t writeSignedProtinfo(int32_t signContext, int32_t hashAlgo,
                                          int32_t hashParam, const void* protectedPart,
                                          int32_t protectedLength, void* protInfo,
                                          int32_t protInfoMaxLength,
                                          int32_t* protInfoLength) noexcept;

// ---- Reading and writing ------------------------------------------------------------------------

[[nodiscard]] int32_t readPkiMessage(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                     int32_t messageType) noexcept;
[[nodiscard]] int32_t readCmpBody(Stream* stream, SessionInfo* sessionInfo,
                                  CmpProtocolInfo* protocolInfo, int32_t messageType,
                                  int32_t length) noexcept;
[[nodiscard]] int32_t writePkiMessage(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                      int32_t messageKind) noexcept;
[[nodiscard]] int32_t writeCmpBody(Stream* stream, SessionInfo* sessionInfo,
                                   CmpProtocolInfo* protocolInfo, int32_t messageKind) noexcept;

// ---- Client and server --------------------------------------------------------------------------

void initCMPclientProcessing(SessionInfo* sessionInfo) noexcept;
void initCMPserverProcessing(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t initServerAuthentMAC(SessionInfo* sessionInfo,
                                           CmpProtocolInfo* protocolInfo) noexcept;
[[nodiscard]] int32_t initServerAuthentSign(SessionInfo* sessionInfo,
                                            CmpProtocolInfo* protocolInfo) noexcept;

}  // namespace qv
