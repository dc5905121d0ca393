// Shared helpers of the big-number tests: conversions to the oracle's form, random operands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bignum/bignum.h"
#include "oracle.h"

namespace oracle {
inline void PrintTo(const Num& n, std::ostream* os) { *os << hex(n); }
}  // namespace oracle

namespace bntest {

using qv::Bignum;
using qv::BignumCtx;

inline bool ok(int32_t status) { return (status & 1) != 0; }

// Words of any class, as big-endian bytes without leading zeros.
inline oracle::Num toNum(const Bignum* a) {
  oracle::Num n;
  const uint32_t* w = a->words;
  for (int32_t i = a->top - 1; i >= 0; i--) {
    for (int32_t b = 3; b >= 0; b--) {
      const uint8_t byte = static_cast<uint8_t>(w[i] >> (8 * b));
      if (n.mag.empty() && byte == 0) continue;
      n.mag.push_back(byte);
    }
  }
  n.negative = a->negative != 0 && !n.mag.empty();
  return n;
}

// Sets a standard, extended or double-extended record from bytes.
inline void setNum(Bignum* a, const oracle::Num& n) {
  const int32_t cap = qv::getBNMaxSize(a);
  const size_t words = (n.mag.size() + 3) / 4;
  ASSERT_LE(words, static_cast<size_t>(cap));
  qv::BN_clear(a);
  uint32_t* w = a->words;
  for (size_t i = 0; i < n.mag.size(); i++) {
    const size_t fromEnd = n.mag.size() - 1 - i;
    w[fromEnd / 4] |= static_cast<uint32_t>(n.mag[i]) << (8 * (fromEnd % 4));
  }
  a->top = static_cast<int32_t>(words);
  ASSERT_TRUE(ok(qv::BN_normalise(a)));
  if (n.negative && a->top > 0) a->negative = qv::TRUE_WORD;
}

inline oracle::Num hexNum(const std::string& hex) {
  oracle::Num n;
  size_t start = 0;
  if (!hex.empty() && hex[0] == '-') {
    n.negative = true;
    start = 1;
  }
  std::string digits = hex.substr(start);
  if (digits.size() % 2 != 0) digits = "0" + digits;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const uint8_t b = static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16));
    if (n.mag.empty() && b == 0) continue;
    n.mag.push_back(b);
  }
  if (n.mag.empty()) n.negative = false;
  return n;
}

// Random operands whose words favour the edges: all ones, zero words and single top bits, so
// carries and borrows run through whole words.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  uint64_t next() { return gen_(); }
  uint32_t word() {
    switch (gen_() % 8) {
      case 0:
        return 0xFFFFFFFFu;
      case 1:
        return 0;
      case 2:
        return 0x80000000u;
      case 3:
        return 1;
      default:
        return static_cast<uint32_t>(gen_());
    }
  }
  // A value of exactly `words` words (its top word non-zero).
  oracle::Num num(int32_t words, bool allowNegative = false) {
    std::vector<uint32_t> w(static_cast<size_t>(words));
    for (auto& x : w) x = word();
    if (words > 0 && w.back() == 0) w.back() = static_cast<uint32_t>(gen_()) | 1u;
    oracle::Num n;
    for (int32_t i = words - 1; i >= 0; i--) {
      for (int32_t b = 3; b >= 0; b--) {
        const uint8_t byte = static_cast<uint8_t>(w[static_cast<size_t>(i)] >> (8 * b));
        if (n.mag.empty() && byte == 0) continue;
        n.mag.push_back(byte);
      }
    }
    n.negative = allowNegative && (gen_() & 1) != 0 && !n.mag.empty();
    return n;
  }
  oracle::Num odd(int32_t words) {
    oracle::Num n = num(words);
    n.mag.back() |= 1;
    return n;
  }

 private:
  std::mt19937_64 gen_;
};

// A pool and a few standard numbers on the heap (the pool is large).
struct Numbers {
  std::unique_ptr<BignumCtx> ctx = std::make_unique<BignumCtx>();
  std::unique_ptr<Bignum[]> n = std::make_unique<Bignum[]>(8);
  Numbers() {
    qv::BN_CTX_init(ctx.get());
    for (int i = 0; i < 8; i++) qv::BN_init(&n[i]);
  }
  Bignum* operator[](int i) { return &n[i]; }
  BignumCtx* pool() { return ctx.get(); }
  // Fresh pool: the high-water mark allows 40 numbers per pool life.
  void resetPool() { qv::BN_CTX_final(ctx.get()); }
};

inline std::string seedNote(uint64_t seed) { return "seed " + std::to_string(seed); }

}  // namespace bntest
