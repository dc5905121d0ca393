// Fuzz target: parseUriInfo and getChunkLength directly. Decoded parts are printable and within
// their 63 characters; a chunk length is 0..0xFFFF or BADDATA.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "streams/http.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

// Feeds the same raw input to the chunk length parser and the URI parser and aborts when a result
// breaks its bounds, which the fuzzer sees as a crash, while BADDATA counts as a normal outcome.
bool printable(const char* text, int32_t length) {
  for (int32_t i = 0; i < length; i++) {
    if (text[i] < 32 || text[i] > 126) return false;
  }
  return true;
}

void fuzzParsers(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16383) return;
  const auto length = static_cast<int32_t>(size);
  const int32_t chunk = qv::getChunkLength(reinterpret_cast<const char*>(data), length);
  if (chunk != QUIL_ERROR_BADDATA && (chunk < 0 || chunk > 0xFFFF)) abort();
  // parseUriInfo takes a writable buffer, so it works on a copy and the fuzz input stays
  // unchanged.
  std::vector<char> uri(data, data + size);
  qv::HttpUriInfo info;
  int32_t decoded = 0;
  const int32_t consumed = qv::parseUriInfo(uri.data(), length, &decoded, &info);
  if (consumed == QUIL_ERROR_BADDATA) return;
  // An accepted URI must keep 0 <= consumed <= decoded <= length.
  if (consumed < 0 || consumed > decoded || decoded > length) abort();
  if (info.locationLength < 1 || info.locationLength > 63 || info.attributeLength > 63 ||
      info.valueLength > 63 || info.extraDataLength > 63) {
    abort();
  }
  if (!printable(info.location, info.locationLength) || !printable(info.value, info.valueLength)) {
    abort();
  }
}

}  // namespace

QV_FUZZ_TARGET(HttpParseFuzz, "http_parse_corpus", fuzzParsers)
