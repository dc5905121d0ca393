// Reading the extension block of a hello.
#include "sessions/tls_hello.h"

namespace qv {

int32_t readExtensions(SessionInfo*, SSLHandshakeInfo*, Stream*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
