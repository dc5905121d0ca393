// The OCSP, RTCS and TSP request/response protocols: their records, the request attribute the
// status protocols share, and the readers and checks their tests and fuzz targets call directly.
// Private to sessions/ and its tests.
#pragma once

#include <cstdint>

#include "sessions/session.h"

namespace qv {

inline constexpr int32_t OCSP_KEYHASH_SIZE = 20;

// What an OCSP client keeps of its request between sending it and checking the answer: the
// issuer key hash of its first CertID (SHA-1 CertIDs only; 0 bytes otherwise).
struct OcspInfo {
  uint8_t issuerKeyHash[OCSP_KEYHASH_SIZE];
  int32_t issuerKeyHashSize;
};
[[nodiscard]] bool sanityCheckSessionOCSP(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] inline OcspInfo* ocspInfo(SessionInfo* sessionInfo) noexcept {
  return static_cast<OcspInfo*>(sessionInfo->protocolData);
}

// The set-attribute slot of OCSP and RTCS clients: QUIL_ATTR_SESS_REQUEST only.
[[nodiscard]] int32_t setAttributeStatusRequest(SessionInfo* sessionInfo, const void* data,
                                                int32_t type) noexcept;
// The slots of a certificate-status protocol (OCSP, RTCS), which keeps an OcspInfo: its
// description, the request attribute, and the transact slot for the session's side.
[[nodiscard]] int32_t setAccessMethodStatus(SessionInfo* sessionInfo,
                                            const ProtocolInfo* protocolInfo,
                                            SessionTransactFunction clientTransact,
                                            SessionTransactFunction serverTransact) noexcept;

// The outer shape of an OCSPRequest up to its first Request, read without decoding anything;
// the stream ends up at the start of the first CertID.
[[nodiscard]] int32_t readOcspRequestShape(Stream* stream) noexcept;
// The issuer key hash of the first CertID of an encoded OCSPRequest, when it is a SHA-1 one.
void keepIssuerKeyHash(OcspInfo* info, const uint8_t* request, int32_t requestLength) noexcept;

// The client's handling of an answer already in the receive buffer (receiveBufEnd bytes);
// serverType is the HTTP layer's server type, 0 when unknown.
[[nodiscard]] int32_t processOcspAnswer(SessionInfo* sessionInfo, int32_t serverType) noexcept;
// Whether the response (an object) was signed by a responder authorised for the request:
// basicResponse is its BasicOCSPResponse encoding, which also carries the responder's
// certificates. 0 or QUIL_ERROR_SIGNATURE.
[[nodiscard]] int32_t checkOcspSigner(SessionInfo* sessionInfo, const uint8_t* basicResponse,
                                      int32_t basicResponseLength, int32_t response) noexcept;
// SHA-1 over the subjectPublicKey bits of a certificate (2..1023).
[[nodiscard]] int32_t getCertKeyHash(int32_t certificate, uint8_t* hash) noexcept;

// A new certificate object of the type for the session's owner: imported from the data, or
// empty when data is nullptr.
[[nodiscard]] int32_t createCertObject(SessionInfo* sessionInfo, int32_t certType,
                                       const void* data, int32_t dataLength,
                                       int32_t* handle) noexcept;

[[nodiscard]] int32_t clientTransactOCSP(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t serverTransactOCSP(SessionInfo* sessionInfo) noexcept;

}  // namespace qv
