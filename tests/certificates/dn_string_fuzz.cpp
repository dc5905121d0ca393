// Fuzz target: each DN string tag through copyFromAsn1String, copyToAsn1String and
// copyFromAsn1String again. The first byte picks the tag; whatever converts must convert back to
// the same local value and class. In the ordinary build it replays dn_string_corpus/.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certificates/dn_internal.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

// Names the broken property before stopping, so a reproducer says what it shows.
[[noreturn]] void fail(int line) {
  std::fprintf(stderr, "%s:%d: property broken\n", __FILE__, line);
  std::abort();
}

constexpr int32_t kTags[] = {qv::BER_STRING_UTF8, qv::BER_STRING_PRINTABLE, qv::BER_STRING_T61,
                             qv::BER_STRING_IA5, qv::BER_STRING_BMP};

// The tag a class read from an encoding is written with.
int32_t tagOfType(int32_t type) {
  switch (type) {
    case qv::ASNSTR_PRINTABLE:
      return qv::BER_STRING_PRINTABLE;
    case qv::ASNSTR_IA5:
      return qv::BER_STRING_IA5;
    case qv::ASNSTR_LATIN1:
      return qv::BER_STRING_T61;
    case qv::ASNSTR_BMP:
      return qv::BER_STRING_BMP;
    default:
      fail(__LINE__);
  }
}

void convertBothWays(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4097) return;
  const int32_t tag = kTags[data[0] % 5];
  const std::vector<uint8_t> value(data + 1, data + size);
  const int32_t length = static_cast<int32_t>(value.size());
  std::vector<uint8_t> local(1024), encoded(2048), again(1024);
  int32_t localLength = 0, type = 0;
  const int32_t status = qv::copyFromAsn1String(local.data(), 1024, &localLength, &type,
                                                value.data(), length, tag);
  if (status != 0) {
    if (localLength != 0 || type != 0 || status > 0 || status < -50) fail(__LINE__);
    return;
  }
  int32_t encodedLength = 0;
  if (qv::copyToAsn1String(encoded.data(), 2048, &encodedLength, local.data(), localLength,
                           type) != 0) {
    fail(__LINE__);
  }
  int32_t againLength = 0, againType = 0;
  if (qv::copyFromAsn1String(again.data(), 1024, &againLength, &againType, encoded.data(),
                             encodedLength, tagOfType(type)) != 0) {
    fail(__LINE__);
  }
  if (againType != type || againLength != localLength ||
      std::memcmp(again.data(), local.data(), static_cast<size_t>(localLength)) != 0) {
    fail(__LINE__);
  }
}

}  // namespace

QV_FUZZ_TARGET(DnStringFuzz, "dn_string_corpus", convertBothWays)
