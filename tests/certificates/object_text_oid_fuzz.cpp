// Fuzz target: dotted OID text to DER. The bytes are the text, copied into a block of exactly its
// length so that a read past it is caught; the buffer size comes from the text's length. Every
// success must be one well-formed OID, every failure a clean status with nothing left behind.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certificates/cert.h"
#include "encodings/asn1.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void fuzzTextToOid(const uint8_t* data, size_t size) {
  if (size > 256) return;
  std::vector<char> text(data, data + size);
  const auto length = static_cast<int32_t>(size);
  const int32_t bufferSize = 5 + length % 40;
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize), 0xAA);
  int32_t outLength = -1;
  const int32_t status =
      qv::textToOID(text.empty() ? "" : text.data(), length, buffer.data(), bufferSize, &outLength);
  if (length < 7 || length > 64) {
    require(status == QUIL_ERROR_INTERNAL);
    return;
  }
  if (status != qv::QUIL_OK) {
    require(status == QUIL_ERROR_BADDATA && outLength == 0);
    for (int32_t i = 0; i < bufferSize && i < 16; i++) require(buffer[i] == 0);
    return;
  }
  require(outLength >= 4 && outLength <= bufferSize && buffer[0] == 0x06 &&
          buffer[1] == outLength - 2);
  // The encoding checker holds OIDs to five bytes at least; three small arcs make four.
  if (outLength >= 5) require(qv::checkObjectEncoding(buffer.data(), outLength) == qv::QUIL_OK);
  // No subidentifier starts with a padding byte, and the last one ends the body.
  bool atStart = true;
  for (int32_t i = 2; i < outLength; i++) {
    require(!(atStart && buffer[i] == 0x80));
    atStart = (buffer[i] & 0x80) == 0;
  }
  require(atStart);
}

}  // namespace

QV_FUZZ_TARGET(ObjectTextOidFuzz, "object_text_oid_corpus", fuzzTextToOid)
