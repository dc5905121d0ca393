// Private to the ASN.1 checker files: the recursive walker.
#pragma once

#include <cstdint>

#include "encodings/asn1_internal.h"

namespace qv {

// Walk states carried between the items of one definite-length content.
inline constexpr int32_t CHECK_STATE_NONE = 0;
inline constexpr int32_t CHECK_STATE_SEQUENCE = 4;  // the next item is a SEQUENCE's first
inline constexpr int32_t CHECK_STATE_OID = 5;       // an OID came first in a SEQUENCE
inline constexpr int32_t CHECK_STATE_BOOLEAN = 6;   // a BOOLEAN followed such an OID
inline constexpr int32_t CHECK_STATE_ERROR = 7;

// The walk of the top-level object (level 0) passes this as its length.
inline constexpr int32_t CHECK_TOP_LEVEL_LENGTH = MAX_BUFFER_SIZE;
// Each step into a constructed item's content goes this many levels down.
inline constexpr int32_t CHECK_LEVEL_INCREMENT_CONTENT = 2;

struct CheckWalk {
  int32_t kind;       // ENCODING_CHECK_*
  bool checkContent;  // false: the length finder
};

// Walks length bytes of content (or indefinite content up to its end-of-contents) at level in
// state; returns the state after the last item, or QUIL_ERROR_BADDATA. Recursion depth is bounded
// by the level limit.
[[nodiscard]] int32_t checkASN1(Stream* stream, int32_t length, bool isIndefinite, int32_t level,
                                int32_t state, const CheckWalk& walk) noexcept;

}  // namespace qv
