// The protocols not built yet: their session types answer NOTAVAIL, and creating one leaves no
// object behind.
#include "sessions/session.h"

namespace qv {

int32_t setAccessMethodSCEP(SessionInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
