// The one file of the tests that sees OpenSSL's BIGNUM.
#include "oracle.h"

#include <openssl/bn.h>

#include <chrono>
#include <cstdio>

namespace oracle {

namespace {

// Computes reference results with libcrypto and hands them back as plain bytes, so callers never
// touch a BIGNUM. compute turns its operands into BIGNUMs, runs the one chosen operation and
// converts the result back; timeModExpMont does the same around a timed loop. Each call creates
// its own context and numbers and frees them before it returns, so no state is kept between calls.
// The conversions keep one form for each value, which lets tests compare results with ==.
BIGNUM* toBn(const Num& n) {
  BIGNUM* b = BN_bin2bn(n.mag.data(), static_cast<int>(n.mag.size()), nullptr);
  BN_set_negative(b, n.negative && !BN_is_zero(b) ? 1 : 0);
  return b;
}

Num fromBn(const BIGNUM* b) {
  Num n;
  // BN_num_bytes is 0 for zero, so zero becomes an empty mag, and no value gets leading zero
  // bytes. The sign is dropped for zero too, so equal values have equal Nums.
  n.mag.resize(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, n.mag.data());
  n.negative = BN_is_negative(b) != 0 && !BN_is_zero(b);
  return n;
}

}  // namespace

// All three operands are converted whatever the operation; an unused one may be passed as {} and
// becomes zero. rem carries a remainder only for Div, since other cases leave out2 untouched or
// use it as scratch.
bool compute(Op op, const Num& an, const Num& bn, const Num& mn, Num* r, Num* rem) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = toBn(an);
  BIGNUM* b = toBn(bn);
  BIGNUM* m = toBn(mn);
  BIGNUM* out = BN_new();
  BIGNUM* out2 = BN_new();
  bool ok = false;
  switch (op) {
    case Op::Add:
      ok = BN_add(out, a, b);
      break;
    case Op::Sub:
      ok = BN_sub(out, a, b);
      break;
    case Op::Mul:
      ok = BN_mul(out, a, b, ctx);
      break;
    case Op::Sqr:
      ok = BN_sqr(out, a, ctx);
      break;
    case Op::Div:
      ok = BN_div(out, out2, a, b, ctx);
      break;
    case Op::Rem:
      // The remainder takes the sign of the dividend: -7 and 3 give -1, where NnMod gives 2.
      ok = BN_div(nullptr, out, a, b, ctx);
      break;
    case Op::NnMod:
      ok = BN_nnmod(out, a, m, ctx);
      break;
    case Op::ModMul:
      ok = BN_mod_mul(out, a, b, m, ctx);
      break;
    case Op::ModSqr:
      ok = BN_mod_sqr(out, a, m, ctx);
      break;
    case Op::ModExp:
      ok = BN_mod_exp(out, a, b, m, ctx);
      break;
    case Op::ModInverse: {
      BN_set_flags(b, 0);
      ok = BN_mod_inverse(out, a, m, ctx) != nullptr;
      break;
    }
    case Op::Gcd:
      ok = BN_gcd(out, a, b, ctx);
      break;
    case Op::ModExpMont: {
      BN_MONT_CTX* mont = BN_MONT_CTX_new();
      // The flag goes on this call's own copy of the exponent and makes BN_mod_exp_mont take its
      // constant-time path.
      BN_set_flags(b, BN_FLG_CONSTTIME);
      ok = mont != nullptr && BN_MONT_CTX_set(mont, m, ctx) &&
           BN_mod_exp_mont(out, a, b, m, ctx, mont);
      BN_MONT_CTX_free(mont);
      break;
    }
    case Op::MontMulMont: {
      // libcrypto's R is 2^(64 * limbs); ours is 2^32 smaller for an odd word count, which a
      // product with 2^32 in its Montgomery form makes up.
      BN_MONT_CTX* mont = BN_MONT_CTX_new();
      // 544 bits make 17 words, an odd count: libcrypto rounds up to 9 limbs and R = 2^576, while
      // the wanted R is 2^544.
      const int words = (BN_num_bits(m) + 31) / 32;
      ok = mont != nullptr && BN_MONT_CTX_set(mont, m, ctx) &&
           BN_mod_mul_montgomery(out, a, b, mont, ctx);
      if (ok && words % 2 != 0) {
        // out2 becomes 2^32 mod m in Montgomery form, 2^32 * R. The second product then gives
        // (a*b/R) * (2^32 * R) / R = a*b * 2^32 / R, which for 544 bits is a*b / 2^544. The
        // reduction comes first because Montgomery operands are expected below m.
        ok = BN_set_word(out2, 1) && BN_lshift(out2, out2, 32) && BN_nnmod(out2, out2, m, ctx) &&
             BN_to_montgomery(out2, out2, mont, ctx) &&
             BN_mod_mul_montgomery(out, out, out2, mont, ctx);
        // Wipes the scratch value so that it isn't reported through rem.
        BN_zero(out2);
      }
      BN_MONT_CTX_free(mont);
      break;
    }
    case Op::MontMul: {
      // a*b / R mod m, R = 2^(32 * ceil(bits(m) / 32)).
      BIGNUM* R = BN_new();
      const int words = (BN_num_bits(m) + 31) / 32;
      BN_set_bit(R, 32 * words);
      // Works by plain modular arithmetic with no Montgomery context: out2 is the inverse of R,
      // multiplied in last. The inverse exists only for odd m, so an even modulus makes the call
      // return false.
      ok = BN_mod_inverse(out2, R, m, ctx) != nullptr && BN_mod_mul(out, a, b, m, ctx) &&
           BN_mod_mul(out, out, out2, m, ctx);
      BN_free(R);
      break;
    }
  }
  // Outputs are written only on success; after a false return the caller's r and rem are as they
  // were.
  if (ok) {
    *r = fromBn(out);
    if (rem != nullptr) *rem = fromBn(out2);
  }
  BN_free(a);
  BN_free(b);
  BN_free(m);
  BN_free(out);
  BN_free(out2);
  BN_CTX_free(ctx);
  return ok;
}

double timeModExpMont(const std::vector<uint8_t>& av, const std::vector<uint8_t>& pv,
                      const std::vector<uint8_t>& mv, bool constTime, int iterations,
                      std::vector<uint8_t>* result) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = BN_bin2bn(av.data(), static_cast<int>(av.size()), nullptr);
  BIGNUM* p = BN_bin2bn(pv.data(), static_cast<int>(pv.size()), nullptr);
  BIGNUM* m = BN_bin2bn(mv.data(), static_cast<int>(mv.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  // Done before the clock starts, so the setup of the context isn't part of the measured time.
  BN_MONT_CTX_set(mont, m, ctx);
  if (constTime) BN_set_flags(p, BN_FLG_CONSTTIME);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; i++) {
    if (constTime) {
      BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont);
    } else {
      BN_mod_exp_mont(r, a, p, m, ctx, mont);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Hands out the value of the last iteration, so the caller can check what was timed. iterations
  // must be at least 1, as the total is divided by it.
  result->resize(static_cast<size_t>(BN_num_bytes(r)));
  BN_bn2bin(r, result->data());
  BN_MONT_CTX_free(mont);
  BN_free(a);
  BN_free(p);
  BN_free(m);
  BN_free(r);
  BN_CTX_free(ctx);
  return seconds / iterations;
}

Num randomPrime(int bits) {
  BIGNUM* p = BN_new();
  // The 0 asks for an ordinary prime rather than a safe one; the null arguments set no congruence
  // condition and no progress callback.
  BN_generate_prime_ex(p, bits, 0, nullptr, nullptr, nullptr);
  Num n = fromBn(p);
  BN_free(p);
  return n;
}

std::string hex(const Num& n) {
  std::string s = n.negative ? "-" : "";
  if (n.mag.empty()) return s + "0";
  char buf[3];
  // Two digits per byte, so a small first byte keeps its zero: 15 prints as "0F", while zero
  // itself is "0".
  for (uint8_t b : n.mag) {
    std::snprintf(buf, sizeof(buf), "%02X", b);
    s += buf;
  }
  return s;
}

}  // namespace oracle
