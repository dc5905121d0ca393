// Montgomery products of 8, 16 and 32 limbs and squares of 16 and 32 on BMI2 and ADX: the
// 2L-limb product, then its reduction, both by blocks of eight rows whose partial sums stay in
// nine registers. The reduction, and the product's first pass, run their blocks as a loop over
// the public block count, which keeps the code within the instruction cache at 32 limbs.
//
// A block multiplies eight limbs x (read from memory) by a vector y, one limb of y per step: the
// step adds x * y[j] into the window R0..R8 (R0 the lowest), MULX feeding two carry chains, ADCX
// for the low halves and ADOX for the high halves. The limb of t at R0's place joins the ADOX
// chain first, so R0 is final at the end of the step: it is stored and the window moves up one
// register. Every step starts with both flags clear and closes both chains in R8, so no flag
// passes from one step to the next and the processor overlaps consecutive steps. The register
// names rotate instead of the values: the assembler's recursive macros write every step out for
// the public length, so no branch and no address depends on a value.
//
// Why no carry is lost: the window is below 2^512 when a step starts; plus a limb of t and a
// 64x512-bit product it stays below 2^576, so both chains end in R8 with their flags clear.
//
// Product: block p takes the rows a[8p .. 8p + 7] against y = b.
// Square, in two passes:
// 1. the cross products a[i] * a[j], i < j: block p takes the rows i = 8p .. 8p + 7 against
//    y = a[8p + 1 .. L - 1]; the first seven steps are partial (only the rows below j);
// 2. doubling and the squares a[i]^2 in one pass: ADCX doubles t (t + t + carry) while ADOX adds
//    the squares.
// Reduction: block p first makes q[8p + k] = t[8p + k] * n0 from its window (loaded from t)
// against n[0 .. 7], keeping each q in the limb of t it clears; then it takes y = n[8 ..] against
// those eight q. Its last carry runs up to t's top limb.
#include "bignum/bn_internal.h"

#define QV_ADX __attribute__((target("bmi2,adx")))

namespace qv {

namespace {

// t[0 .. 2L - 1] the product, t[2L] its top limb after the reduction; above it n0 and the end
// of the reduction's loop, repeated every eight limbs so that each block of the loop, whose
// register points 8p limbs further into t, finds them at the same offset (the carries a block
// runs up past t[2L] are zero and leave them alone), and the addresses of n and b, which the
// kernel reads from t's register. The subtraction works in t's low half, which the reduction has
// used up. All of it lies in the 3L + 1 limbs the callers wipe.
template <int32_t L>
struct BlockWork {
  static constexpr int32_t TOP = 2 * L;
  static constexpr int32_t N0 = 2 * L + 1;
  static constexpr int32_t END = 2 * L + 2;
  static constexpr int32_t B_ADDRESS = 2 * L + 3;
  static constexpr int32_t N_ADDRESS = 2 * L + 4;
  static_assert(N_ADDRESS < N0 + 8 && B_ADDRESS + L - 8 <= 3 * L, "the work area the callers wipe");
  static_assert(N_ADDRESS <= 3 * L, "the work area the callers wipe");

  static void set(uint64_t* t, uint64_t n0, const uint64_t* n, const uint64_t* b) noexcept {
    for (int32_t p = 0; p < L; p += 8) {
      t[N0 + p] = n0;
      t[END + p] = reinterpret_cast<uintptr_t>(t + L);
      t[B_ADDRESS + p] = reinterpret_cast<uintptr_t>(b);
    }
    t[N_ADDRESS] = reinterpret_cast<uintptr_t>(n);
  }
};

// t = a * b / 2^(64L) mod n (b = a when squaring), below 2n: t[L .. 2L - 1] with its top limb in
// t[2L]. On entry t[0 .. 2L] is zero when squaring, t[0 .. L - 1] and t[2L] for a product.
// Registers: rsi t (8p limbs on in block p of a loop), rdi the x operand (a, then n), rdx the
// step's multiplier, rax and rbx a product's halves, rcx and r8-r15 the window.
//
// .Lqvcnt: the rows a step multiplies; .Lqvxo: byte offset of x[0] from its base register;
// .Lqvrow: 8p where the blocks are written out, else 0. QVMAC k: product k of a step; the last
// one writes its high half straight into the fresh register above and closes both chains there.
// QVIN: clears both flags and adds the limb of t at R0's place; QVOUT: a window register into t.
//
// Product: block p takes y = b, all eight rows from the first step, whose window starts at zero.
// Squaring: a block's first step, at j = 8p + 1, multiplies one row, its eighth step all eight;
// until then the window's top register was never written and is cleared first. Block 0 writes
// into zeros, so it stores without adding. Reduction: steps 0-7 of a block make its q; steps
// 8 .. L - 1 take n[8 ..]; the block's last carry runs up to t[2L] (and on, as zero).
template <int32_t L, bool SQUARE>
QV_ADX void montBlocks(uint64_t* t, const uint64_t* a) noexcept {
  // Both registers move: t's through the reduction's blocks, a's to n.
  static_assert(L % 8 == 0 && L >= 8);
  __asm__ volatile(R"(
.macro QVMAC k, xb, rk, rk1
.if .Lqvcnt == (\k + 1)
  mulx .Lqvxo+8*\k(\xb), %%rax, \rk1
  adcx %%rax, \rk
  movl $0, %%eax
  adcx %%rax, \rk1
  adox %%rax, \rk1
.elseif .Lqvcnt > (\k + 1)
  mulx .Lqvxo+8*\k(\xb), %%rax, %%rbx
  adcx %%rax, \rk
  adox %%rbx, \rk1
.endif
.endm
.macro QVCHAIN xb, r0, r1, r2, r3, r4, r5, r6, r7, r8
  QVMAC 0, \xb, \r0, \r1
  QVMAC 1, \xb, \r1, \r2
  QVMAC 2, \xb, \r2, \r3
  QVMAC 3, \xb, \r3, \r4
  QVMAC 4, \xb, \r4, \r5
  QVMAC 5, \xb, \r5, \r6
  QVMAC 6, \xb, \r6, \r7
  QVMAC 7, \xb, \r7, \r8
.endm
.macro QVFLUSH pos, merge, r0, r1, r2, r3, r4, r5, r6, r7
  .irp m, 0, 1, 2, 3, 4, 5, 6, 7
  .if \m < .Lqvcnt
    .if \merge
    QVFLUSHONE \pos, \m, \r0, \r1, \r2, \r3, \r4, \r5, \r6, \r7, 1
    .else
    QVFLUSHONE \pos, \m, \r0, \r1, \r2, \r3, \r4, \r5, \r6, \r7, 0
    .endif
  .endif
  .endr
.endm
.macro QVFLUSHONE pos, m, r0, r1, r2, r3, r4, r5, r6, r7, merge
  .if \m == 0
  QVOUT \pos+\m, \r0, \merge
  .elseif \m == 1
  QVOUT \pos+\m, \r1, \merge
  .elseif \m == 2
  QVOUT \pos+\m, \r2, \merge
  .elseif \m == 3
  QVOUT \pos+\m, \r3, \merge
  .elseif \m == 4
  QVOUT \pos+\m, \r4, \merge
  .elseif \m == 5
  QVOUT \pos+\m, \r5, \merge
  .elseif \m == 6
  QVOUT \pos+\m, \r6, \merge
  .else
  QVOUT \pos+\m, \r7, \merge
  .endif
.endm
.macro QVIN pos, r, merge
  xorl %%eax, %%eax
  .if \merge
  adox 8*(\pos)(%%rsi), \r
  .endif
.endm
.macro QVOUT pos, r, merge
  .if \merge
  adcx 8*(\pos)(%%rsi), \r
  .endif
  movq \r, 8*(\pos)(%%rsi)
.endm
.macro QVCLEAR r0, r1, r2, r3, r4, r5, r6, r7
  .if .Lqvcnt == 1
  movq $0, \r0
  .elseif .Lqvcnt == 2
  movq $0, \r1
  .elseif .Lqvcnt == 3
  movq $0, \r2
  .elseif .Lqvcnt == 4
  movq $0, \r3
  .elseif .Lqvcnt == 5
  movq $0, \r4
  .elseif .Lqvcnt == 6
  movq $0, \r5
  .elseif .Lqvcnt == 7
  movq $0, \r6
  .else
  movq $0, \r7
  .endif
.endm
.macro QVSQ j, r0, r1, r2, r3, r4, r5, r6, r7, r8
  .set .Lqvcnt, (\j) - .Lqvrow
  .if .Lqvcnt >= 8
  .set .Lqvcnt, 8
  .endif
  movq 8*(\j)(%%rdi), %%rdx
  .if (\j) - .Lqvrow <= 8
  QVCLEAR \r0, \r1, \r2, \r3, \r4, \r5, \r6, \r7
  .endif
  QVIN (\j)+.Lqvrow, \r0, .Lqvmerge
  QVCHAIN %%rdi, \r0, \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8
  QVOUT (\j)+.Lqvrow, \r0, 0
  .if (\j) < .Lqvlast
  QVSQ (\j+1), \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8, \r0
  .else
  QVFLUSH (\j)+.Lqvrow+1, .Lqvmerge, \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8
  .endif
.endm
.macro QVMUL j, r0, r1, r2, r3, r4, r5, r6, r7, r8
  movq %c[bAddress](%%rsi), %%rdx
  movq 8*(\j)(%%rdx), %%rdx
  QVIN (\j)+.Lqvrow, \r0, .Lqvmerge
  QVCHAIN %%rdi, \r0, \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8
  QVOUT (\j)+.Lqvrow, \r0, 0
  .if (\j) < .Lqvlast
  QVMUL (\j+1), \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8, \r0
  .else
  QVFLUSH (\j)+.Lqvrow+1, 0, \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8
  .endif
.endm
.set .Lqvlast, %c[L] - 1
.if %c[square]
.set .Lqvrow, 0
.rept %c[L] / 8
  .set .Lqvxo, 8*.Lqvrow
  .set .Lqvmerge, 1
  .if .Lqvrow == 0
  .set .Lqvmerge, 0
  .endif
  xorl %%eax, %%eax
  QVSQ (.Lqvrow+1), %%rcx, %%r8, %%r9, %%r10, %%r11, %%r12, %%r13, %%r14, %%r15
  .set .Lqvrow, .Lqvrow+8
.endr
.set .Lqvi, 0
xorl %%eax, %%eax
.rept %c[L]
  movq 8*.Lqvi(%%rdi), %%rdx
  mulx %%rdx, %%rax, %%rbx
  movq 16*.Lqvi(%%rsi), %%rcx
  movq 16*.Lqvi+8(%%rsi), %%r8
  adcx %%rcx, %%rcx
  adox %%rax, %%rcx
  adcx %%r8, %%r8
  adox %%rbx, %%r8
  movq %%rcx, 16*.Lqvi(%%rsi)
  movq %%r8, 16*.Lqvi+8(%%rsi)
  .set .Lqvi, .Lqvi+1
.endr
.else
.set .Lqvrow, 0
.set .Lqvxo, 0
.set .Lqvmerge, 1
.set .Lqvcnt, 8
3:
  xorl %%eax, %%eax
  .irp r, %%rcx, %%r8, %%r9, %%r10, %%r11, %%r12, %%r13, %%r14
  movq $0, \r
  .endr
  QVMUL 0, %%rcx, %%r8, %%r9, %%r10, %%r11, %%r12, %%r13, %%r14, %%r15
  leaq 64(%%rsi), %%rax
  leaq 64(%%rdi), %%rdi
  cmpq %c[end](%%rsi), %%rax
  movq %%rax, %%rsi
  jb 3b
  leaq -8*%c[L](%%rsi), %%rsi
.endif
.purgem QVCLEAR
.purgem QVSQ
.purgem QVMUL
movq %c[nAddress](%%rsi), %%rdi
.macro QVRED j, r0, r1, r2, r3, r4, r5, r6, r7, r8
  .set .Lqvcnt, 8
  .if (\j) < 8
  movq \r0, %%rdx
  imulq %c[n0](%%rsi), %%rdx
  xorl %%eax, %%eax
  movq %%rdx, 8*(.Lqvrow+(\j))(%%rsi)
  .set .Lqvxo, 0
  QVCHAIN %%rdi, \r0, \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8
  .else
  movq 8*(\j)(%%rdi), %%rdx
  .set .Lqvxo, 8*.Lqvrow
  QVIN .Lqvrow+(\j), \r0, 1
  QVCHAIN %%rsi, \r0, \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8
  QVOUT .Lqvrow+(\j), \r0, 0
  .endif
  .if (\j) < .Lqvlast
  QVRED (\j+1), \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8, \r0
  .else
  QVFLUSH .Lqvrow+%c[L], 1, \r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8
  .set .Lqvpos, %c[L]+8
  movl $0, %%ebx
  .rept %c[L] - 7
  movq 8*.Lqvpos(%%rsi), %%rax
  adcx %%rbx, %%rax
  movq %%rax, 8*.Lqvpos(%%rsi)
  .set .Lqvpos, .Lqvpos+1
  .endr
  .endif
.endm
.set .Lqvlast, %c[L] - 1
.set .Lqvrow, 0
2:
  xorl %%eax, %%eax
  movq 0(%%rsi), %%rcx
  movq 8(%%rsi), %%r8
  movq 16(%%rsi), %%r9
  movq 24(%%rsi), %%r10
  movq 32(%%rsi), %%r11
  movq 40(%%rsi), %%r12
  movq 48(%%rsi), %%r13
  movq 56(%%rsi), %%r14
  QVRED 0, %%rcx, %%r8, %%r9, %%r10, %%r11, %%r12, %%r13, %%r14, %%r15
  leaq 64(%%rsi), %%rax
  cmpq %c[end](%%rsi), %%rax
  movq %%rax, %%rsi
  jb 2b
.purgem QVRED
.purgem QVMAC
.purgem QVCHAIN
.purgem QVFLUSH
.purgem QVFLUSHONE
.purgem QVIN
.purgem QVOUT
)"
                   : "+S"(t), "+D"(a)
                   : [L] "n"(L), [square] "n"(SQUARE),
                     [n0] "n"(8 * BlockWork<L>::N0), [end] "n"(8 * BlockWork<L>::END),
                     [nAddress] "n"(8 * BlockWork<L>::N_ADDRESS), [bAddress] "n"(8 * BlockWork<L>::B_ADDRESS)
                   : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
                     "r15", "cc", "memory");
}

template <int32_t L>
QV_ADX void montMulBlocks(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                          uint64_t n0, uint64_t* work) noexcept {
  using W = BlockWork<L>;
  uint64_t* t = work;
  // Every block adds into t, the first into zeros.
  for (int32_t i = 0; i < L; i++) t[i] = 0;
  t[W::TOP] = 0;
  W::set(t, n0, n, b);
  montBlocks<L, false>(t, a);
  bnLimbsSubtractOnce(r, t + L, t[W::TOP], n, L, t);
}

template <int32_t L>
QV_ADX void montSqrBlocks(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0,
                          uint64_t* work) noexcept {
  using W = BlockWork<L>;
  uint64_t* t = work;
  for (int32_t i = 0; i <= W::TOP; i++) t[i] = 0;
  W::set(t, n0, n, a);
  montBlocks<L, true>(t, a);
  bnLimbsSubtractOnce(r, t + L, t[W::TOP], n, L, t);
}

}  // namespace

bool bnAdxMontMulBlocks(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                        uint64_t n0, int32_t limbs, uint64_t* work) noexcept {
  switch (limbs) {
    case 8:
      montMulBlocks<8>(r, a, b, n, n0, work);
      return true;
    case 16:
      montMulBlocks<16>(r, a, b, n, n0, work);
      return true;
    case 32:
      montMulBlocks<32>(r, a, b, n, n0, work);
      return true;
    default:
      return false;
  }
}

bool bnAdxMontSqrBlocks(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0,
                       int32_t limbs, uint64_t* work) noexcept {
  switch (limbs) {
    case 16:
      montSqrBlocks<16>(r, a, n, n0, work);
      return true;
    case 32:
      montSqrBlocks<32>(r, a, n, n0, work);
      return true;
    default:
      return false;
  }
}

}  // namespace qv
