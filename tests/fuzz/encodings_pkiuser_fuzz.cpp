// Fuzz target: PKI-user text recognition and decoding; whatever decodes re-encodes to the same
// text in upper case.
#include <cstdlib>
#include <cstring>

#include "encodings/encodings.h"
#include "encodings_fuzz_driver.h"

namespace {

void fuzzPkiUser(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16383) return;
  const char* text = reinterpret_cast<const char*>(data);
  const int32_t length = static_cast<int32_t>(size);
  // Taken before decoding so the two can be compared: text that decodes must also have been
  // recognised. The reverse isn't required.
  const bool form = qv::isPKIUserValue(text, length) == qv::TRUE_WORD;
  uint8_t value[16];
  int32_t valueLength = 0;
  const int32_t status = qv::decodePKIUserValue(value, sizeof(value), &valueLength, text, length);
  if (status != qv::QUIL_OK) return;
  if (!form || (valueLength != 9 && valueLength != 12)) abort();
  char again[32];
  int32_t againLength = 0;
  // The last argument follows the value's size, 3 for 9 bytes and 4 for 12. The length comparison
  // must come before the loop below, which indexes the new text by the input's length.
  if (qv::encodePKIUserValue(again, sizeof(again), &againLength, value, valueLength,
                             valueLength == 9 ? 3 : 4) != qv::QUIL_OK ||
      againLength != length) {
    abort();
  }
  for (int32_t i = 0; i < length; i++) {
    char c = text[i];
    // The encoder writes upper case, so lower-case input is folded before the comparison.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (again[i] != c) abort();
  }
}

}  // namespace

QV_FUZZ_TARGET(FuzzEncodingsPkiUser, "encodings_pkiuser_corpus", fuzzPkiUser)
