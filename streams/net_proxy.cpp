// Proxies: which one a client uses, and "[Autodetect]" discovery from the environment. The
// upper-case HTTP_PROXY is never read: a CGI host sets it from a request's "Proxy:" header. No
// network auto-discovery either, which would let any host on the network name itself our proxy.
#include <cstdlib>
#include <cstring>

#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxNoProxyEntries = 1000;

// Whether one no_proxy entry (trimmed, a leading "." optional) names the host or a domain above it.
[[nodiscard]] bool entryMatches(const char* entry, size_t entryLength, const char* host,
                                size_t hostLength) noexcept {
  if (entryLength > 0 && entry[0] == '.') {
    entry++;
    entryLength--;
  }
  if (entryLength == 0 || entryLength > hostLength || entryLength > MAX_HOST_SIZE) return false;
  const char* tail = host + (hostLength - entryLength);
  const auto length = static_cast<int32_t>(entryLength);
  if (strFindStr(tail, length, entry, length) != 0) return false;
  return entryLength == hostLength || tail[-1] == '.';
}

[[nodiscard]] const char* nonEmptyEnv(const char* name) noexcept {
  const char* value = getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

bool noProxyMatches(const char* noProxy, const char* host, int32_t hostLength) noexcept {
  if (noProxy == nullptr || host == nullptr || hostLength < 1) return false;
  const char* cursor = noProxy;
  for (int32_t count = 0; *cursor != '\0' && count < kMaxNoProxyEntries; count++) {
    const char* end = strchr(cursor, ',');
    const size_t length = end != nullptr ? static_cast<size_t>(end - cursor) : strlen(cursor);
    size_t start = 0;
    size_t stop = length;
    while (start < stop && (cursor[start] == ' ' || cursor[start] == '\t')) start++;
    while (stop > start && (cursor[stop - 1] == ' ' || cursor[stop - 1] == '\t')) stop--;
    if (stop - start == 1 && cursor[start] == '*') return true;
    if (entryMatches(cursor + start, stop - start, host, static_cast<size_t>(hostLength))) {
      return true;
    }
    if (end == nullptr) break;
    cursor = end + 1;
  }
  return false;
}

int32_t findProxyUrl(char* proxy, int32_t proxyMaxLength, int32_t* proxyLength, const char* host,
                     int32_t hostLength, bool httpProxy) noexcept {
  *proxyLength = 0;
  if (proxy == nullptr || proxyMaxLength < 10 || proxyMaxLength > MAX_URL_SIZE ||
      host == nullptr || hostLength < 1 || hostLength > MAX_HOST_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const char* value = httpProxy ? nonEmptyEnv("http_proxy") : nonEmptyEnv("https_proxy");
  if (value == nullptr && !httpProxy) value = nonEmptyEnv("HTTPS_PROXY");
  if (value == nullptr) return QUIL_ERROR_NOTFOUND;
  if (noProxyMatches(nonEmptyEnv("no_proxy"), host, hostLength)) return QUIL_STATUS_SPECIAL;
  const size_t length = strnlen(value, static_cast<size_t>(proxyMaxLength) + 1);
  if (length > static_cast<size_t>(proxyMaxLength)) return QUIL_ERROR_NOTFOUND;
  memcpy(proxy, value, length);
  *proxyLength = static_cast<int32_t>(length);
  return QUIL_OK;
}

}  // namespace qv
