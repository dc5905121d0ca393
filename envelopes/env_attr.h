// Attribute checks and option handling shared by the envelope attribute files.
#pragma once

#include "envelopes/envelope.h"

namespace qv {

// Every check an attribute passes before the resource handlers run; *impliedUsage gets the
// ActionType the attribute implies (ACTION_NONE for none).
[[nodiscard]] int32_t checkEnvelopeAttribute(EnvelopeInfo* env, int32_t value, int32_t attribute,
                                             int32_t* impliedUsage) noexcept;
// The context's algorithm (and with withMode a conventional key's mode) passes the format's
// checkAlgoFunction: QUIL_OK, QUIL_ARGERROR_NUM1 when unreadable, else QUIL_ERROR_NOTAVAIL.
[[nodiscard]] int32_t checkContextAlgo(const EnvelopeInfo* env, int32_t object,
                                       bool withMode) noexcept;
// The format checks the slots use: TRUE_WORD when the format can describe the pair.
[[nodiscard]] int32_t cmsCheckAlgo(int32_t algorithm, int32_t mode) noexcept;
[[nodiscard]] int32_t pgpCheckAlgo(int32_t algorithm, int32_t mode) noexcept;

}  // namespace qv

namespace qv {

// A recipient named by text, fetched from the encryption keyset and added as a public key.
[[nodiscard]] int32_t addRecipientByName(EnvelopeInfo* env, const void* name,
                                         int32_t length) noexcept;

// Cursor moves (QUIL_CURSOR_*) over the content list at group or attribute level.
[[nodiscard]] int32_t setContentCursor(EnvelopeInfo* env, int32_t value,
                                       int32_t attribute) noexcept;
// The current item, the list head becoming current when none is; nullptr for an empty list.
[[nodiscard]] ContentList* currentContentItem(EnvelopeInfo* env) noexcept;
// The attribute a signature item's position shows, 0 for other items.
[[nodiscard]] int32_t currentSigAttribute(const ContentList* item) noexcept;

}  // namespace qv
