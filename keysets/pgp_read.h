// The ring reader's internal pieces: packet headers read from raw bytes, key packets and user
// IDs. Private to the PGP keyset files.
#pragma once

#include <cstdint>

#include "keysets/pgp.h"

namespace qv {

// What parsing one group found beside its records.
struct PgpReadState {
  ErrorInfo* errorInfo;
  bool noSecure;   // an unprotected secret key
  bool isOpenPGP;  // version 4 key packets
};

struct PgpPacketHeader {
  int32_t tag;
  int32_t isNewFormat;  // TRUE_WORD or FALSE_WORD
  int32_t headerLength;
  int32_t bodyLength;
};

// The header at data (available bytes). QUIL_ERROR_UNDERFLOW when the header itself runs past
// the data; QUIL_ERROR_BADDATA for a non-packet octet, an indefinite or partial length, or a body
// over maxBody.
[[nodiscard]] int32_t pgpParseHeader(const uint8_t* data, int32_t available, int32_t maxBody,
                                     PgpPacketHeader* header) noexcept;

// Measures the first group in data into *length. A continuation (the rest of a group stepped
// over) may start with any packet of a group. QUIL_STATUS_SPECIAL when the group runs past the
// data: *length is then where the packet crossing the end of the data ends; QUIL_ERROR_UNDERFLOW
// when a header is cut by the end, *length where it starts. A framing fault is QUIL_ERROR_BADDATA.
[[nodiscard]] int32_t pgpGroupLength(const uint8_t* data, int32_t dataLength, bool isContinuation,
                                     int32_t maxBody, int32_t* length) noexcept;

// One key packet body into key. QUIL_STATUS_SPECIAL: a key the library can't use.
[[nodiscard]] int32_t pgpReadKeyPacket(const uint8_t* body, int32_t length, bool isSecret,
                                       PgpKeyInfo* key, PgpReadState* state,
                                       int32_t groupNo) noexcept;

// Skips signatures, trust, user attributes and private packets, then records a user ID (into
// entry, when given and not yet full). QUIL_OK when one was read, QUIL_STATUS_SPECIAL when no user
// ID follows (the position stays at the packet that ended the search).
[[nodiscard]] int32_t pgpReadUserID(Stream* stream, PgpInfo* entry) noexcept;

}  // namespace qv
