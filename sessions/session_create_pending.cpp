// Stands in for the session constructor until the session object is built.
#include "sessions/sessions.h"

#include "core/common.h"

namespace qv {

int32_t createSession(CreateObjectInfo*, const void*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
