// What the OpenPGP de-enveloping files share: the header states and one packet header.
#pragma once

#include "envelopes/pgp_env.h"

namespace qv {

struct Stream;

// pgpDeenvState.
inline constexpr int32_t PGP_DENV_FIRST = 0;
inline constexpr int32_t PGP_DENV_KEYPACKETS = 1;
inline constexpr int32_t PGP_DENV_ENCRYPTED = 2;
inline constexpr int32_t PGP_DENV_ENCRYPTED_MDC = 3;
inline constexpr int32_t PGP_DENV_PAYLOAD = 4;
inline constexpr int32_t PGP_DENV_INNER_HEADER = 5;
inline constexpr int32_t PGP_DENV_DONE = 6;
// Internal: a signature or one-pass packet was read, the literal data comes next.
inline constexpr int32_t PGP_DENV_SIGNED = 7;

struct PgpPacketHeader {
  int32_t start = 0;  // the tag byte's position in the stream
  int32_t ctb = 0;
  int32_t type = 0;
  int32_t length = 0;  // the body, or the first chunk of a partial body
  bool isPartial = false;
  bool isFirst = false;  // no packet was read before this one
};

// Reads the header at the stream's position: QUIL_OK, QUIL_ERROR_UNDERFLOW or an error with
// its text.
[[nodiscard]] int32_t pgpReadPacketHeaderInfo(EnvelopeInfo* env, Stream* stream,
                                              PgpPacketHeader* header) noexcept;
// One packet in front of the payload, acted on: the next state, or a status.
[[nodiscard]] int32_t pgpProcessPacketHeader(EnvelopeInfo* env, Stream* stream,
                                             int32_t state) noexcept;

// Detached data for the signature's hash, which stays open at the end (processExtraData).
[[nodiscard]] int32_t pgpProcessExtraData(EnvelopeInfo* env, const void* data,
                                          int32_t length) noexcept;

}  // namespace qv
