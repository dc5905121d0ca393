// Reading the peer's hello.
#include "sessions/tls_hello.h"

namespace qv {

int32_t processHelloSSL(SessionInfo*, SSLHandshakeInfo*, Stream*, bool) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
