// Identifying an encoded key-exchange or signature record without processing it. Private to
// this folder; quilQueryObject reaches it through mechanism.h.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "encodings/query_info.h"
#include "streams/stream.h"

namespace qv {

// An OpenPGP packet header: format, kind, version (4 new format, 2 old) and whole size. The
// stream is left after the header.
[[nodiscard]] int32_t getPgpPacketInfo(Stream* stream, QueryInfo* queryInfo) noexcept;
// One record at the stream's position, read by its own reader; on success the stream is back at
// the record's start. On failure the record is cleared.
[[nodiscard]] int32_t queryAsn1Object(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t queryPgpObject(Stream* stream, QueryInfo* queryInfo) noexcept;

}  // namespace qv
