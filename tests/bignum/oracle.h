// Independent results from libcrypto's big numbers. Only oracle.cpp includes OpenSSL's bignum
// header: its macros would clash with our own BN_ names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

// A signed value as big-endian magnitude bytes (no leading zeros; empty for zero).
struct Num {
  bool negative = false;
  std::vector<uint8_t> mag;
  bool operator==(const Num&) const = default;
};

enum class Op {
  Add,
  Sub,
  Mul,
  Sqr,
  Div,
  Rem,
  NnMod,
  ModMul,
  ModSqr,
  ModExp,
  ModInverse,
  Gcd,
  MontMul,
  ModExpMont,
  MontMulMont
};

// r (and the remainder for Div) from the operands; false when libcrypto refuses.
// MontMul: a*b*R^-1 mod m with R = 2^(32 * words of m). ModExpMont: BN_mod_exp_mont with a
// constant-time exponent. MontMulMont: MontMul's value through BN_mod_mul_montgomery.
bool compute(Op op, const Num& a, const Num& b, const Num& m, Num* r, Num* rem = nullptr);

// Montgomery exponentiation timing helper for the benchmark: seconds per call.
double timeModExpMont(const std::vector<uint8_t>& a, const std::vector<uint8_t>& p,
                      const std::vector<uint8_t>& m, bool constTime, int iterations,
                      std::vector<uint8_t>* result);

std::string hex(const Num& n);

// A random prime of the given bit length (libcrypto's generator).
Num randomPrime(int bits);

}  // namespace oracle
