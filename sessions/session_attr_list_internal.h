// Private to the session attribute list.
#pragma once

#include "sessions/session.h"

namespace qv {

// Wipes the item's whole block (record and data capacity), then frees it.
void releaseSessionItem(SessionAttributeItem* item) noexcept;

}  // namespace qv
