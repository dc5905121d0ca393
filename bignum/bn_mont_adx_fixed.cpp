// Montgomery multiplication of 8, 16 and 32 limbs on BMI2 and ADX, one pass per limb of a.
// Each pass adds a[i] * b and q * n into t and moves t down one limb, four limbs at a time: the
// four words of t are loaded once, take both products in registers and are stored once, with
// MULX feeding two carry chains (ADCX for the low halves' sums, ADOX for the high halves). The
// blocks within a pass are written out by the assembler (.rept), so only the pass loop runs, over
// the public limb count; no branch and no address depends on a value.
//
// Why no carry word is lost: the four words of a block (below 2^256), plus a 64x256-bit product
// (below (2^64 - 1) 2^256), plus the word carried in (below 2^64) stay below 2^320, so what a
// block carries out, both chains' flags included, fits one word. Each pass keeps t below 2n, so
// t's top limb is 0 or 1.
#include "bignum/bn_internal.h"

#define QV_ADX __attribute__((target("bmi2,adx")))

namespace qv {

namespace {

// The work area: t[0 .. L-1], t's top limb, then n0 and the end of a for the pass loop.
template <int32_t L>
struct FixedWork {
  static constexpr int32_t TOP = L;
  static constexpr int32_t N0 = L + 1;
  static constexpr int32_t A_END = L + 2;
  static constexpr int32_t WORDS = L + 3;
};

// Registers: rsi t, rbx b, rdi n, rcx a[i]; rdx the multiplier, r15 q; r8-r11 the block; r12 the
// word the a[i] * b chain carries into the next block, r13 the one the q * n chain carries; r14
// zero; rax the low half of a q * n product.
template <int32_t L>
QV_ADX void montMulPasses(uint64_t* t, const uint64_t* a, const uint64_t* b,
                          const uint64_t* n) noexcept {
  static_assert(L % 4 == 0 && L >= 8);
  __asm__ volatile(
      "1:\n\t"
      "movq (%%rcx), %%rdx\n\t"
      "xorl %%r14d, %%r14d\n\t"  // zero, and both flags clear
      // Block 0: t[0..3] + a[i] * b[0..3], then q from the low word.
      "mulx 0(%%rbx), %%r8, %%rax\n\t"
      "adcx 0(%%rsi), %%r8\n\t"
      "mulx 8(%%rbx), %%r9, %%r12\n\t"
      "adox %%rax, %%r9\n\t"
      "adcx 8(%%rsi), %%r9\n\t"
      "mulx 16(%%rbx), %%r10, %%rax\n\t"
      "adox %%r12, %%r10\n\t"
      "adcx 16(%%rsi), %%r10\n\t"
      "mulx 24(%%rbx), %%r11, %%r12\n\t"
      "adox %%rax, %%r11\n\t"
      "adcx 24(%%rsi), %%r11\n\t"
      "adox %%r14, %%r12\n\t"
      "adcx %%r14, %%r12\n\t"
      "movq %%r8, %%rdx\n\t"
      "imulq %c[n0](%%rsi), %%rdx\n\t"
      "movq %%rdx, %%r15\n\t"
      "xorl %%eax, %%eax\n\t"  // IMUL leaves the flags set
      // + q * n[0..3]; the low word becomes zero and is dropped.
      "mulx 0(%%rdi), %%rax, %%r13\n\t"
      "adcx %%rax, %%r8\n\t"
      "adox %%r13, %%r9\n\t"
      "mulx 8(%%rdi), %%rax, %%r13\n\t"
      "adcx %%rax, %%r9\n\t"
      "adox %%r13, %%r10\n\t"
      "mulx 16(%%rdi), %%rax, %%r13\n\t"
      "adcx %%rax, %%r10\n\t"
      "adox %%r13, %%r11\n\t"
      "mulx 24(%%rdi), %%rax, %%r13\n\t"
      "adcx %%rax, %%r11\n\t"
      "adox %%r14, %%r13\n\t"
      "movq %%r9, 0(%%rsi)\n\t"
      "movq %%r10, 8(%%rsi)\n\t"
      "movq %%r11, 16(%%rsi)\n\t"
      // Blocks 1 .. L/4 - 1 at byte offset .Lqvo; the q * n chain's carry flag is still open.
      ".set .Lqvo, 32\n\t"
      ".rept %c[blocks]\n\t"
      "movq (%%rcx), %%rdx\n\t"
      "adcx %%r14, %%r13\n\t"
      "mulx .Lqvo(%%rbx), %%r8, %%rax\n\t"
      "adox %%r12, %%r8\n\t"
      "adcx .Lqvo(%%rsi), %%r8\n\t"
      "mulx .Lqvo+8(%%rbx), %%r9, %%r12\n\t"
      "adox %%rax, %%r9\n\t"
      "adcx .Lqvo+8(%%rsi), %%r9\n\t"
      "mulx .Lqvo+16(%%rbx), %%r10, %%rax\n\t"
      "adox %%r12, %%r10\n\t"
      "adcx .Lqvo+16(%%rsi), %%r10\n\t"
      "mulx .Lqvo+24(%%rbx), %%r11, %%r12\n\t"
      "adox %%rax, %%r11\n\t"
      "adcx .Lqvo+24(%%rsi), %%r11\n\t"
      "adox %%r14, %%r12\n\t"
      "adcx %%r14, %%r12\n\t"
      "movq %%r15, %%rdx\n\t"
      "adox %%r13, %%r8\n\t"
      "mulx .Lqvo(%%rdi), %%rax, %%r13\n\t"
      "adcx %%rax, %%r8\n\t"
      "adox %%r13, %%r9\n\t"
      "mulx .Lqvo+8(%%rdi), %%rax, %%r13\n\t"
      "adcx %%rax, %%r9\n\t"
      "adox %%r13, %%r10\n\t"
      "mulx .Lqvo+16(%%rdi), %%rax, %%r13\n\t"
      "adcx %%rax, %%r10\n\t"
      "adox %%r13, %%r11\n\t"
      "mulx .Lqvo+24(%%rdi), %%rax, %%r13\n\t"
      "adcx %%rax, %%r11\n\t"
      "adox %%r14, %%r13\n\t"
      "movq %%r8, .Lqvo-8(%%rsi)\n\t"
      "movq %%r9, .Lqvo(%%rsi)\n\t"
      "movq %%r10, .Lqvo+8(%%rsi)\n\t"
      "movq %%r11, .Lqvo+16(%%rsi)\n\t"
      ".set .Lqvo, .Lqvo+32\n\t"
      ".endr\n\t"
      // Both carried words and the old top limb meet in t's last limb and the new top.
      "adcx %%r14, %%r13\n\t"
      "xorl %%eax, %%eax\n\t"
      "addq %%r12, %%r13\n\t"
      "adcq %%r14, %%rax\n\t"
      "addq %c[top](%%rsi), %%r13\n\t"
      "adcq %%r14, %%rax\n\t"
      "movq %%r13, %c[last](%%rsi)\n\t"
      "movq %%rax, %c[top](%%rsi)\n\t"
      "leaq 8(%%rcx), %%rcx\n\t"
      "cmpq %c[aEnd](%%rsi), %%rcx\n\t"
      "jb 1b\n\t"
      : "+c"(a)
      : "S"(t), "b"(b), "D"(n), [blocks] "n"(L / 4 - 1), [n0] "n"(8 * FixedWork<L>::N0),
        [top] "n"(8 * FixedWork<L>::TOP), [last] "n"(8 * (L - 1)),
        [aEnd] "n"(8 * FixedWork<L>::A_END)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

template <int32_t L>
QV_ADX void montMulFixed(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                         uint64_t n0, uint64_t* work) noexcept {
  using W = FixedWork<L>;
  static_assert(W::WORDS + L <= 3 * L + 1, "the caller's work area");
  uint64_t* t = work;
  for (int32_t i = 0; i <= W::TOP; i++) t[i] = 0;
  t[W::N0] = n0;
  t[W::A_END] = reinterpret_cast<uintptr_t>(a + L);
  montMulPasses<L>(t, a, b, n);
  bnLimbsSubtractOnce(r, t, t[W::TOP], n, L, work + W::WORDS);
}

}  // namespace

bool bnAdxMontMulFixed(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                       uint64_t n0, int32_t limbs, uint64_t* work) noexcept {
  switch (limbs) {
    case 8:
      montMulFixed<8>(r, a, b, n, n0, work);
      return true;
    case 16:
      montMulFixed<16>(r, a, b, n, n0, work);
      return true;
    case 32:
      montMulFixed<32>(r, a, b, n, n0, work);
      return true;
    default:
      return false;
  }
}

}  // namespace qv
