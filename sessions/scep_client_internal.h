// The client's GET operations, shared between its files.
#pragma once

#include "sessions/scep.h"

namespace qv {

// GetCACaps once per session; failures are noted, never fatal.
[[nodiscard]] int32_t scepGetCaps(SessionInfo* sessionInfo) noexcept;
// GetCACert unless a CA certificate is held, then the usage checks; passwordEncrypt says whether
// the request goes encrypted under the challenge password.
[[nodiscard]] int32_t scepGetCACert(SessionInfo* sessionInfo, bool* passwordEncrypt) noexcept;

// The CA's CertRep in the receive buffer: its signature, transaction ID, nonce and status, then
// the enveloped chain that becomes the response.
[[nodiscard]] int32_t scepClientProcessResponse(SessionInfo* sessionInfo,
                                                ScepProtocolInfo* protocolInfo,
                                                bool passwordDecrypt) noexcept;

}  // namespace qv
