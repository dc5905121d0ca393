// What the OpenPGP enveloping and de-enveloping files share: packet types, the map from a
// packet that starts nested content to its content type, and the format slots.
#pragma once

#include "envelopes/envelope.h"

namespace qv {

// RFC 4880 4.3 packet types.
inline constexpr int32_t PGP_PACKET_PKE = 1;
inline constexpr int32_t PGP_PACKET_SIGNATURE = 2;
inline constexpr int32_t PGP_PACKET_SKE = 3;
inline constexpr int32_t PGP_PACKET_SIGNATURE_ONEPASS = 4;
inline constexpr int32_t PGP_PACKET_COPR = 8;
inline constexpr int32_t PGP_PACKET_ENCR = 9;
inline constexpr int32_t PGP_PACKET_MARKER = 10;
inline constexpr int32_t PGP_PACKET_DATA = 11;
inline constexpr int32_t PGP_PACKET_ENCR_MDC = 18;
inline constexpr int32_t PGP_PACKET_MDC = 19;

inline constexpr int32_t PGP_MAX_PACKET_TYPE = 19;
inline constexpr int32_t PGP_LITERAL_HEADER_SIZE = 6;  // format, name length 0, date
inline constexpr int32_t PGP_ONEPASS_SIZE = 13;
inline constexpr uint8_t PGP_MDC_TAG = 0xD3;
inline constexpr uint8_t PGP_MDC_LENGTH = 0x14;

// The content type nested content starting with this packet type has; 0 when none.
[[nodiscard]] int32_t pgpContentTypeOf(int32_t packetType) noexcept;

// The packet type of a tag byte (old or new format), 0 when it isn't a packet tag.
[[nodiscard]] int32_t pgpPacketTypeOf(int32_t ctb) noexcept;

// Enveloping (pgp_env*.cpp). Nested content's first push goes through the check of its first
// packet once the header is out.
void pgpUseNestedContentCheck(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t pgpEmitPreamble(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t pgpEmitPostamble(EnvelopeInfo* env, int32_t isFlush) noexcept;

// De-enveloping (pgp_denv*.cpp).
[[nodiscard]] int32_t pgpProcessPreamble(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t pgpProcessPostamble(EnvelopeInfo* env, int32_t isFlush) noexcept;
// A content item from the packet at the stream's position (nullptr: the default password
// item of a message without session-key packets). In the trailer the packet completes the
// one-pass signature item read before the data.
[[nodiscard]] int32_t pgpAddContentListItem(EnvelopeInfo* env, Stream* stream,
                                            bool isTrailer) noexcept;

}  // namespace qv
