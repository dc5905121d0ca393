// PKIStatusInfo (RFC 4210 section 5.2.3, reused by RFC 3161): the reader that turns a peer's
// status and failure bits into a status code and text, and the writer for our own answers.
// Shared by the PKI protocols of sessions/ (certificate management, time stamping).
#pragma once

#include <cstdint>

#include "core/common.h"
#include "core/errors/error_info.h"
#include "streams/stream.h"

namespace qv {

// The 27 PKIFailureInfo bits defined (RFC 4210 and RFC 3161 numbering): values up to this.
inline constexpr int32_t PKIFAILINFO_MAX = 0x7FFFFFF;

// Reads a PKIStatusInfo. isServer names the peer in the texts ("Client" when we are the server,
// "Server" otherwise). 0 for granted; every other status, grantedWithMods included, is a failure
// whose code comes from the lowest failure bit set. The ErrorInfo is cleared first.
[[nodiscard]] int32_t readPkiStatusInfo(Stream* stream, bool isServer,
                                        ErrorInfo* errorInfo) noexcept;

// status 0 writes granted (failInfo 0..PKIFAILINFO_MAX ignored); a negative status writes
// rejection with failInfo, or when failInfo is 0 the failure bit that stands for the status.
// The size is the whole encoded SEQUENCE; a positive status or a failInfo out of range is
// QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t sizeofPkiStatusInfo(int32_t status, int32_t failInfo) noexcept;
[[nodiscard]] int32_t writePkiStatusInfo(Stream* stream, int32_t status, int32_t failInfo) noexcept;

}  // namespace qv
