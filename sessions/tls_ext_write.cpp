// Writing the extension blocks of our hellos.
#include "sessions/tls_hello.h"

namespace qv {

bool clientSendsExtensions(const SessionInfo*) noexcept { return true; }

int32_t writeClientExtensions(Stream*, SessionInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }

int32_t writeServerExtensions(Stream*, const SSLHandshakeInfo*) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

int32_t writeServerName(Stream*, const SessionInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }

int32_t writeSigHashAlgoList(Stream*) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
