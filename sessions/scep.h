// The certificate enrolment protocol carried in CMS over HTTP: the session-level record, the
// per-exchange record, and the helpers the client and server halves share.
#pragma once

#include <cstdint>

#include "sessions/session.h"

namespace qv {

inline constexpr int32_t SCEP_PFLAG_NONE = 0x00;
inline constexpr int32_t SCEP_PFLAG_FETCHEDCACERT = 0x02;  // the CA certificate came from GetCACert
inline constexpr int32_t SCEP_PFLAG_PENDING = 0x08;        // the next activation polls
inline constexpr int32_t SCEP_PFLAG_GOTCACAPS = 0x10;
inline constexpr int32_t SCEP_PFLAG_MAX = 0x3F;

inline constexpr int32_t SCEP_REQUEST_NONE = 0;
inline constexpr int32_t SCEP_REQUEST_INITIAL = 1;
inline constexpr int32_t SCEP_REQUEST_RENEWAL = 2;
inline constexpr int32_t SCEP_REQUEST_LAST = 3;

inline constexpr int32_t SCEP_MAX_ID_SIZE = 64;
inline constexpr int32_t SCEP_NONCE_SIZE = 16;

// messageType, pkiStatus and failInfo values.
inline constexpr int32_t SCEP_MSGTYPE_CERTREP = 3;
inline constexpr int32_t SCEP_MSGTYPE_RENEWAL = 18;
inline constexpr int32_t SCEP_MSGTYPE_PKCSREQ = 19;
inline constexpr int32_t SCEP_MSGTYPE_GETCERTINITIAL = 20;
inline constexpr int32_t SCEP_PKISTATUS_OK = 0;
inline constexpr int32_t SCEP_PKISTATUS_FAILED = 2;
inline constexpr int32_t SCEP_PKISTATUS_PENDING = 3;

inline constexpr char SCEP_CONTENT_TYPE[] = "application/x-pki-message";
inline constexpr int32_t SCEP_CONTENT_TYPE_LEN = 25;

struct ScepInfo {
  int32_t requestType;  // SCEP_REQUEST_*
};

struct ScepProtocolInfo {
  uint8_t transID[SCEP_MAX_ID_SIZE];
  int32_t transIDsize;
  uint8_t nonce[SCEP_MAX_ID_SIZE];
  int32_t nonceSize;
  int32_t iScepCert;  // client: the ephemeral certificate; server: the request's signer
  int32_t iPkiUser;   // server: the PKI user found for the client
};

[[nodiscard]] ScepInfo* scepInfo(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] bool sanityCheckSessionSCEP(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t scepProtocolFlags(const SessionInfo* sessionInfo) noexcept;
void setScepProtocolFlag(SessionInfo* sessionInfo, int32_t flag) noexcept;
void clearScepProtocolFlag(SessionInfo* sessionInfo, int32_t flag) noexcept;

// Drops a held reference and marks the handle empty.
void releaseScepHandle(int32_t* handle) noexcept;
void initSCEPprotocolInfo(ScepProtocolInfo* protocolInfo) noexcept;
void destroySCEPprotocolInfo(ScepProtocolInfo* protocolInfo) noexcept;

// TRUE when the key has no certificate (needCert false) or a finished certificate or chain.
[[nodiscard]] bool checkPrivateKey(int32_t iPrivateKey, bool needCert) noexcept;
// mode 0: encrypts and checks signatures; KEYMGMT_FLAG_ENCRUSAGE or KEYMGMT_FLAG_SIGNUSAGE: one.
[[nodiscard]] bool checkSCEPCACert(int32_t iCaCert, int32_t mode) noexcept;
// Checks the CA certificate against a set fingerprint, or records its fingerprint.
[[nodiscard]] int32_t processKeyFingerprint(SessionInfo* sessionInfo) noexcept;
// A CMS-attributes object for a message of messageType; status is the server's result.
[[nodiscard]] int32_t createScepAttributes(SessionInfo* sessionInfo,
                                           ScepProtocolInfo* protocolInfo, int32_t* iCmsAttributes,
                                           const char* messageType, int32_t status) noexcept;
// Signs the first length bytes of the receive buffer in place (0: the attributes alone) with the
// session's private key and the attributes of messageType and status; receiveBufEnd becomes
// the message's length. The texts (nullptr: none) are recorded for a failure of each step.
[[nodiscard]] int32_t scepSignInPlace(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                      const char* messageType, int32_t status, int32_t length,
                                      const char* attributesText, const char* signText) noexcept;
// messageType, pkiStatus or failInfo as a number 0..20.
[[nodiscard]] int32_t getScepStatusValue(int32_t iCmsAttributes, int32_t attribute,
                                         int32_t* value) noexcept;

void initSCEPclientProcessing(SessionInfo* sessionInfo) noexcept;
void initSCEPserverProcessing(SessionInfo* sessionInfo) noexcept;

}  // namespace qv
