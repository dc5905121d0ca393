// Fuzz target: the value-pair decoder in each form. The first input byte picks the form and the
// bound (a 160-bit q or a 1024-bit p), the rest is the encoded pair; a pair that decodes must lie
// in (0, bound) and encode again to a pair that decodes to the same values. Built with
// -DQV_LIBFUZZER it is a libFuzzer entry point, otherwise a test replaying the seeds (openssl's
// DSA signatures and our own pairs) and their prefixes.
#include <cstring>
#include <initializer_list>

#include "contexts/dlp_internal.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

constexpr uint8_t kQ[] = {0xdb, 0x2c, 0x45, 0x72, 0xa8, 0xc3, 0xe7, 0xe4, 0x36, 0x50,
                          0xeb, 0x7e, 0x7e, 0x77, 0xcc, 0xa0, 0x94, 0x7e, 0xd3, 0x13};

void decodePair(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return;
  static constexpr int32_t kFormats[] = {QUIL_FORMAT_QUILVANE, QUIL_FORMAT_PGP,
                                         qv::QUIL_IFORMAT_SSH};
  const int32_t format = kFormats[data[0] % 3];
  qv::Bignum bound, r, s, r2, s2;
  for (qv::Bignum* n : {&bound, &r, &s, &r2, &s2}) qv::BN_init(n);
  if ((data[0] & 0x80) != 0) {
    uint8_t p[128];
    std::memset(p, 0xC5, sizeof(p));
    if (qv::BN_bin2bn(p, sizeof(p), &bound) == nullptr) __builtin_trap();
  } else if (qv::BN_bin2bn(kQ, sizeof(kQ), &bound) == nullptr) {
    __builtin_trap();
  }
  const int32_t length = static_cast<int32_t>(size - 1);
  const int32_t status = qv::decodeDLValues(data + 1, length, &r, &s, &bound, format);
  if (status != 0) {
    if (!qv::BN_is_zero(&r) || !qv::BN_is_zero(&s)) __builtin_trap();
    return;
  }
  if (qv::BN_is_zero(&r) || qv::BN_is_zero(&s) || qv::BN_ucmp(&r, &bound) >= 0 ||
      qv::BN_ucmp(&s, &bound) >= 0) {
    __builtin_trap();
  }
  uint8_t buffer[1100];
  int32_t encoded = 0;
  if (qv::encodeDLValues(buffer, sizeof(buffer), &encoded, &r, &s, format) != 0) __builtin_trap();
  // Each form has one encoding per pair: what was read is what we write.
  if (encoded != length || std::memcmp(buffer, data + 1, static_cast<size_t>(length)) != 0) {
    __builtin_trap();
  }
  if (qv::decodeDLValues(buffer, encoded, &r2, &s2, &bound, format) != 0 ||
      qv::BN_ucmp(&r, &r2) != 0 || qv::BN_ucmp(&s, &s2) != 0) {
    __builtin_trap();
  }
}

}  // namespace

QV_FUZZ_TARGET(DlpValuesFuzz, "dlp_values_corpus", decodePair)
