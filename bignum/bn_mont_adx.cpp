// Montgomery multiplication and squaring on BMI2 and ADX: MULX leaves the flags alone, so each
// row of products runs two carry chains at once, ADCX (carry flag) for the low halves and ADOX
// (overflow flag) for the high halves. Only the functions marked QV_ADX contain those
// instructions; they are reached only after the processor check. Loops run over the public limb
// count, and the loop control (LEA, JRCXZ, JMP) leaves both flags alone, so the chains survive
// from one limb to the next without a branch on any value.
#include "bignum/bn_internal.h"

#include <immintrin.h>

#define QV_ADX __attribute__((target("bmi2,adx")))

namespace qv {

namespace {

// t[0 .. count-1] += x * y[0 .. count-1]; returns the word that belongs at t[count] (the caller's
// bounds keep it below 2^64). Four limbs per pass, then one at a time.
QV_ADX inline uint64_t mulAddRow(uint64_t* t, const uint64_t* y, uint64_t x,
                                 int32_t count) noexcept {
  uint64_t blocks = static_cast<uint64_t>(count) >> 2;
  uint64_t rest = static_cast<uint64_t>(count) & 3;
  uint64_t high, low, product, word;
  __asm__ volatile(
      "xorl %k[high], %k[high]\n\t"  // high = 0 and both flags clear
      "1:\n\t"
      "jrcxz 2f\n\t"
      "mulx (%[y]), %[low], %[product]\n\t"
      "movq (%[t]), %[word]\n\t"
      "adcx %[low], %[word]\n\t"
      "adox %[high], %[word]\n\t"
      "movq %[word], (%[t])\n\t"
      "mulx 8(%[y]), %[low], %[high]\n\t"
      "movq 8(%[t]), %[word]\n\t"
      "adcx %[low], %[word]\n\t"
      "adox %[product], %[word]\n\t"
      "movq %[word], 8(%[t])\n\t"
      "mulx 16(%[y]), %[low], %[product]\n\t"
      "movq 16(%[t]), %[word]\n\t"
      "adcx %[low], %[word]\n\t"
      "adox %[high], %[word]\n\t"
      "movq %[word], 16(%[t])\n\t"
      "mulx 24(%[y]), %[low], %[high]\n\t"
      "movq 24(%[t]), %[word]\n\t"
      "adcx %[low], %[word]\n\t"
      "adox %[product], %[word]\n\t"
      "movq %[word], 24(%[t])\n\t"
      "leaq 32(%[y]), %[y]\n\t"
      "leaq 32(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movq %[rest], %%rcx\n\t"
      "3:\n\t"
      "jrcxz 4f\n\t"
      "mulx (%[y]), %[low], %[product]\n\t"
      "movq (%[t]), %[word]\n\t"
      "adcx %[low], %[word]\n\t"
      "adox %[high], %[word]\n\t"
      "movq %[word], (%[t])\n\t"
      "movq %[product], %[high]\n\t"
      "leaq 8(%[y]), %[y]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jmp 3b\n\t"
      "4:\n\t"
      "movl $0, %k[low]\n\t"
      "adcx %[low], %[high]\n\t"
      "adox %[low], %[high]\n\t"
      : [high] "=&r"(high), [low] "=&r"(low), [product] "=&r"(product), [word] "=&r"(word),
        [t] "+r"(t), [y] "+r"(y), "+c"(blocks)
      : [rest] "r"(rest), "d"(x)
      : "cc", "memory");
  return high;
}

// (t[0], t[1]) += x, no carry out by the caller's bounds.
inline void addTwoWords(uint64_t* t, uint64_t x) noexcept {
  unsigned long long sum = 0;
  const unsigned char carry = _addcarry_u64(0, t[0], x, &sum);
  t[0] = sum;
  (void)_addcarry_u64(carry, t[1], 0, &sum);
  t[1] = sum;
}

// r = t - n when t (L limbs plus a top limb of 0 or 1, below 2n) is at least n, else t.
void subtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const uint64_t* n, int32_t limbs,
                  uint64_t* d) noexcept {
  unsigned char borrow = 0;
  for (int32_t i = 0; i < limbs; i++) {
    unsigned long long difference = 0;
    borrow = _subborrow_u64(borrow, t[i], n[i], &difference);
    d[i] = difference;
  }
  const uint64_t keepT = 0 - (static_cast<uint64_t>(borrow) & ~top & 1);
  for (int32_t i = 0; i < limbs; i++) r[i] = (t[i] & keepT) | (d[i] & ~keepT);
}

}  // namespace

// Operand scanning: for each limb of a, t += a[i] * b, then t += q * n with q clearing t's low
// limb, which is dropped by moving the window of t up one limb. a * b < n * R keeps t below 2n,
// so t never needs more than L + 1 limbs and a carry word. work: 2L + 1 limbs for t, L more for
// the subtraction.
QV_ADX void bnAdxMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                         uint64_t n0, int32_t limbs, uint64_t* work) noexcept {
  const int32_t L = limbs;
  for (int32_t i = 0; i < 2 * L + 1; i++) work[i] = 0;
  for (int32_t i = 0; i < L; i++) {
    uint64_t* t = work + i;
    addTwoWords(t + L, mulAddRow(t, b, a[i], L));
    const uint64_t q = t[0] * n0;
    addTwoWords(t + L, mulAddRow(t, n, q, L));
  }
  subtractOnce(r, work + L, work[2 * L], n, L, work + 2 * L + 1);
}

// The square: the products a[i] * a[j] with i < j once, doubled, plus the squares a[i]^2, then
// L reduction rows. About a third fewer multiplications than bnAdxMontMul(a, a).
QV_ADX void bnAdxMontSqr(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0,
                         int32_t limbs, uint64_t* work) noexcept {
  const int32_t L = limbs;
  uint64_t* t = work;  // 2L limbs
  for (int32_t i = 0; i < 2 * L + 1; i++) t[i] = 0;
  // Row i covers t[2i+1 .. i+L-1] and its top lands on t[i+L], which no earlier row reached.
  for (int32_t i = 0; i + 1 < L; i++) t[i + L] = mulAddRow(t + 2 * i + 1, a + i + 1, a[i], L - 1 - i);
  // Twice the cross products (below 2^(128L - 1)), plus the squares.
  for (int32_t i = 2 * L - 1; i > 0; i--) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
  t[0] <<= 1;
  unsigned char carry = 0;
  for (int32_t i = 0; i < L; i++) {
    unsigned long long high = 0, sum = 0;
    const unsigned long long low = _mulx_u64(a[i], a[i], &high);
    carry = _addcarry_u64(carry, t[2 * i], low, &sum);
    t[2 * i] = sum;
    carry = _addcarry_u64(carry, t[2 * i + 1], high, &sum);
    t[2 * i + 1] = sum;
  }
  // Reduction: row i clears t[i]; its top and the carry left by the row before go into t[i+L].
  uint64_t extra = 0;
  for (int32_t i = 0; i < L; i++) {
    const uint64_t q = t[i] * n0;
    const uint64_t top = mulAddRow(t + i, n, q, L);
    unsigned long long sum = 0;
    unsigned char c = _addcarry_u64(0, t[i + L], top, &sum);
    c += _addcarry_u64(0, sum, extra, &sum);
    t[i + L] = sum;
    extra = c;
  }
  subtractOnce(r, t + L, extra, n, L, work + 2 * L + 1);
}

}  // namespace qv
