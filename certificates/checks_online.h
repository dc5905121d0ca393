// Revocation answers from a certificate keyset or an online responder. Private to the checking
// files.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

// 0 when the keyset holds no revocation for the certificate, QUIL_ERROR_INVALID when it does.
[[nodiscard]] int32_t checkKeysetRevocation(CertificateInfo* certInfo, int32_t keyset) noexcept;
// Asks an RTCS or OCSP client session about the certificate; the answer counts only when a
// signer the caller can rely on vouches for it.
[[nodiscard]] int32_t checkOnline(CertificateInfo* certInfo, int32_t session, bool isOcsp) noexcept;

}  // namespace qv
