// Fuzz target: parseURL over every expected schema type, with and without kept brackets. Any
// bytes must give QUIL_ERROR_BADDATA or a consistent UrlInfo whose parts lie inside the input.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "streams/net.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

void checkInside(const char* base, size_t size, const char* part, int32_t length) {
  if (part == nullptr) return;
  if (part < base || part + length > base + size) abort();
}

void fuzzUrl(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16383) return;
  const char* url = reinterpret_cast<const char*>(data);
  for (int32_t hint = qv::URL_TYPE_NONE; hint < qv::URL_TYPE_LAST; hint++) {
    for (const bool keepBrackets : {false, true}) {
      qv::UrlInfo info;
      const int32_t status = qv::parseURL(&info, url, static_cast<int32_t>(size), 443, hint,
                                          keepBrackets);
      if (status == QUIL_ERROR_BADDATA) continue;
      if (status != qv::QUIL_OK || !qv::sanityCheckURL(&info)) abort();
      checkInside(url, size, info.host, info.hostLength);
      checkInside(url, size, info.schema, info.schemaLength);
      checkInside(url, size, info.userInfo, info.userInfoLength);
      checkInside(url, size, info.location, info.locationLength);
      if (info.port < 21 || info.port > 49151) abort();
    }
  }
}

}  // namespace

QV_FUZZ_TARGET(UrlFuzz, "url_corpus", fuzzUrl)
