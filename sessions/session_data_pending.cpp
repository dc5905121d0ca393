// Push and pop after activation: the buffered read and write paths come with the record layers of
// the stream protocols. Until then an open session moves no data.
#include "sessions/session.h"

namespace qv {

int32_t putSessionData(SessionInfo* sessionInfo, const void*, int32_t) noexcept {
  return sanityCheckSession(sessionInfo) ? QUIL_ERROR_NOTAVAIL : QUIL_ERROR_INTERNAL;
}

int32_t getSessionData(SessionInfo* sessionInfo, void*, int32_t) noexcept {
  return sanityCheckSession(sessionInfo) ? QUIL_ERROR_NOTAVAIL : QUIL_ERROR_INTERNAL;
}

}  // namespace qv
