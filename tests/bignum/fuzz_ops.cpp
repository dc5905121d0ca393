// Fuzz target: an operation and its operands from the input, our result against libcrypto's.
// Input: op byte, then up to three operands, each a 2-byte big-endian length and its bytes.
#include "fuzz_ops.h"

#include <memory>

#include "bn_test_util.h"

namespace bnfuzz {

namespace {

using oracle::Num;
using oracle::Op;

// Decodes a byte string into an operation and up to three operands, runs it on our numbers and on
// the oracle, and compares. Reader cuts the operands from the input in the order a, b, m, whether
// or not the operation uses them all. runOne then loads them into records and checks either for
// equal results or for a refusal that is expected; inputs outside an operation's domain count as
// agreement. The libFuzzer entry point turns a disagreement into a crash.
constexpr size_t MAX_OPERAND = 264;  // 66 words: every product still fits a standard record

struct Reader {
  const uint8_t* p;
  size_t left;
  // The top bit of the length is the sign where one is allowed and is masked off otherwise: 80 02
  // 00 05 reads as -5. Lengths are cut to what is left and to MAX_OPERAND, so any bytes beyond
  // that are read as the next operand. Leading zeros are dropped, zero is an empty magnitude
  // without a sign, and input that runs out yields zero.
  Num take(bool allowNegative) {
    Num n;
    if (left < 2) return n;
    size_t len = (static_cast<size_t>(p[0]) << 8) | p[1];
    p += 2;
    left -= 2;
    const bool negative = allowNegative && (len & 0x8000) != 0;
    len &= 0x7FFF;
    if (len > left) len = left;
    if (len > MAX_OPERAND) len = MAX_OPERAND;
    size_t skip = 0;
    while (skip < len && p[skip] == 0) skip++;
    n.mag.assign(p + skip, p + len);
    n.negative = negative && !n.mag.empty();
    p += len;
    left -= len;
    return n;
  }
};

bool same(qv::Bignum* ours, const Num& want) { return bntest::toNum(ours) == want; }

}  // namespace

bool runOne(const uint8_t* data, size_t size) {
  if (size < 1) return true;
  Reader in{data + 1, size - 1};
  const uint8_t op = data[0] % 10;
  const Num a = in.take(true), b = in.take(false);
  Num m = in.take(false);
  bntest::Numbers n;
  bntest::setNum(n[0], a);
  bntest::setNum(n[1], b);
  bntest::setNum(n[2], m);
  Num want, rem;
  switch (op) {
    case 0: {  // signed addition: refused exactly when the result would be negative
      const bool got = bntest::ok(qv::BN_add(n[3], n[0], n[1]));
      oracle::compute(Op::Add, a, b, {}, &want);
      return want.negative ? !got : got && same(n[3], want);
    }
    case 1: {
      // BN_sub refuses negative operands, so a loses its sign and n[0] is loaded again; the
      // difference may still be negative.
      Num absA = a;
      absA.negative = false;
      bntest::setNum(n[0], absA);
      oracle::compute(Op::Sub, absA, b, {}, &want);
      return bntest::ok(qv::BN_sub(n[3], n[0], n[1])) && same(n[3], want);
    }
    case 2:
      oracle::compute(Op::Mul, a, b, {}, &want);
      return bntest::ok(qv::BN_mul(n[3], n[0], n[1], n.pool())) && same(n[3], want);
    case 3: {
      Num absA = a;
      absA.negative = false;
      bntest::setNum(n[0], absA);
      oracle::compute(Op::Sqr, absA, {}, {}, &want);
      const bool got = bntest::ok(qv::BN_sqr(n[3], n[0], n.pool()));
      // Squaring zero is refused, so an empty operand must fail.
      return absA.mag.empty() ? !got : got && same(n[3], want);
    }
    case 4: {
      if (b.mag.empty()) return !bntest::ok(qv::BN_div(n[3], n[4], n[0], n[1], n.pool()));
      oracle::compute(Op::Div, a, b, {}, &want, &rem);
      return bntest::ok(qv::BN_div(n[3], n[4], n[0], n[1], n.pool())) && same(n[3], want) &&
             same(n[4], rem);
    }
    case 5: {
      // A zero operand is refused here just like a zero modulus.
      if (m.mag.empty() || a.mag.empty())
        return !bntest::ok(qv::BN_nnmod(n[3], n[0], n[2], n.pool()));
      oracle::compute(Op::NnMod, a, {}, m, &want);
      return bntest::ok(qv::BN_nnmod(n[3], n[0], n[2], n.pool())) && same(n[3], want);
    }
    case 6:
    case 7: {  // exponentiation, sliding (6) and fixed window (7), against the same result
      // The magnitude is big-endian, so its last byte tells whether the modulus is odd.
      if (m.mag.empty() || (m.mag.back() & 1) == 0 || m.mag.size() > 256) return true;
      qv::MontgomeryCtx mont;
      qv::BN_MONT_CTX_init(&mont);
      if (!bntest::ok(qv::BN_MONT_CTX_set(&mont, n[2], n.pool()))) return false;
      // Only the oracle gets the reduced base; ours gets a as read, so its own reduction of large
      // and negative bases is tested too.
      Num base = a;
      if (!a.mag.empty()) oracle::compute(Op::NnMod, a, {}, m, &base);
      if (b.mag.size() > 64) return true;  // keeps a run short
      oracle::compute(Op::ModExp, base, b, m, &want);
      if (op == 7) n[1]->flags |= qv::BN_FLAG_CONSTTIME;
      // Rebuilds the pool, so the exponentiation starts with the full supply of numbers whatever
      // the set-up took.
      qv::BN_CTX_final(n.pool());
      return bntest::ok(qv::BN_mod_exp_mont(n[3], n[0], n[1], n[2], n.pool(), &mont)) &&
             same(n[3], want);
    }
    case 8: {
      if (m.mag.empty() || (m.mag.size() == 1 && m.mag[0] == 1)) return true;
      const bool exists = oracle::compute(Op::ModInverse, a, {}, m, &want);
      qv::Bignum* got = qv::BN_mod_inverse(n[3], n[0], n[2], n.pool());
      // Where no inverse exists the right answer is a null return, so a result of any value is a
      // disagreement.
      return exists ? got != nullptr && same(n[3], want) : got == nullptr;
    }
    default: {
      Num absA = a;
      absA.negative = false;
      oracle::compute(Op::Gcd, absA, b, {}, &want);
      return qv::BN_gcd(n[3], n[0], n[1], n.pool()) == 1 && same(n[3], want);
    }
  }
}

}  // namespace bnfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer notices crashes, not return values, so the trap is what makes it keep the input.
  if (!bnfuzz::runOne(data, size)) __builtin_trap();
  return 0;
}
