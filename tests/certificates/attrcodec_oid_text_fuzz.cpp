// Fuzz target: the OID text decoder. The bytes are an encoded OID (a copy of exactly its length);
// a success is decimal arcs separated by single blanks that encode back to the same DER.
#include <cstdlib>
#include <vector>

#include "certificates/cert.h"
#include "certificates/comp_get_internal.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void fuzzOidText(const uint8_t* data, size_t size) {
  if (size > 64) return;
  std::vector<uint8_t> oid(data, data + size);
  if (size >= 2) {
    oid[0] = 0x06;
    oid[1] = static_cast<uint8_t>(size - 2);
  }
  char text[128];
  int32_t length = -1;
  const int32_t status = qv::oidToText(oid.data(), static_cast<int32_t>(size), text, sizeof(text),
                                       &length);
  if (size < 5 || size > 32) {
    require(status == QUIL_ERROR_INTERNAL);
    return;
  }
  if (status != qv::QUIL_OK) {
    require(status == QUIL_ERROR_BADDATA && length == 0);
    return;
  }
  require(length > 0 && length <= 128 && text[0] != ' ' && text[length - 1] != ' ');
  std::vector<char> dotted(text, text + length);
  for (int32_t i = 0; i < length; i++) {
    require((text[i] >= '0' && text[i] <= '9') || (text[i] == ' ' && text[i + 1] != ' '));
    if (dotted[i] == ' ') dotted[i] = '.';
  }
  if (length < 7 || length > 64) return;
  uint8_t again[64];
  int32_t againLength = 0;
  if (qv::textToOID(dotted.data(), length, again, sizeof(again), &againLength) == qv::QUIL_OK) {
    require(againLength == static_cast<int32_t>(size) &&
            std::equal(again, again + againLength, oid.begin()));
  }
}

}  // namespace

QV_FUZZ_TARGET(AttrcodecOidTextFuzz, "attrcodec_oid_text_corpus", fuzzOidText)
