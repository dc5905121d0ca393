// errno to Winsock numbers, so that the transport's table holds one set of codes and texts.
#include <cerrno>

#include "platform/socket_api.h"

namespace qv::platform {

namespace {

// Turns errno values into Winsock numbers by walking a small table from the top and taking the
// first match. socketLastError sends the calling thread's errno through the same lookup, so it has
// to run before another call can overwrite errno.
struct ErrnoMapping {
  int32_t errnoValue;
  int32_t winsockCode;
};

// On Linux EAGAIN and EWOULDBLOCK are one number, so the first of their rows answers for both.
constexpr ErrnoMapping kErrnoMap[] = {
    {ECONNREFUSED, WSA_ECONNREFUSED}, {EADDRNOTAVAIL, WSA_EADDRNOTAVAIL},
    {ECONNABORTED, WSA_ECONNABORTED}, {ECONNRESET, WSA_ECONNRESET},
    {EPIPE, WSA_ECONNRESET},          {EHOSTUNREACH, WSA_EHOSTUNREACH},
    {EMSGSIZE, WSA_EMSGSIZE},         {ENETDOWN, WSA_ENETDOWN},
    {ENETRESET, WSA_ENETRESET},       {ENETUNREACH, WSA_ENETUNREACH},
    {ENOBUFS, WSA_ENOBUFS},           {ENOTCONN, WSA_ENOTCONN},
    {ETIMEDOUT, WSA_ETIMEDOUT},       {EAGAIN, WSA_EWOULDBLOCK},
    {EWOULDBLOCK, WSA_EWOULDBLOCK},   {EINPROGRESS, WSA_EINPROGRESS},
};

}  // namespace

int32_t winsockErrorFromErrno(int32_t errnoValue) noexcept {
  if (errnoValue == 0) return 0;
  for (const ErrnoMapping& row : kErrnoMap) {
    if (row.errnoValue == errnoValue) return row.winsockCode;
  }
  // Errno 5, which has no row, comes back as 20005.
  return WSA_UNMAPPED_BASE + errnoValue;
}

int32_t socketLastError() noexcept { return winsockErrorFromErrno(errno); }

}  // namespace qv::platform
