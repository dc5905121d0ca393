// The exponentiations of the fixed-length arithmetic and the choice of kernel: the portable
// one on 64-bit limbs (whose products take the BMI2/ADX kernel where that is in use), or the
// AVX-512 IFMA one where that is in use and the modulus length is supported. Only public
// lengths and the processor pick the kernel.
#include "contexts/rsa_ct_arith.h"
#include "contexts/rsa_ct_ifma.h"

namespace qv {

namespace {

constexpr int32_t WINDOW_BITS = 5;
constexpr int32_t WINDOW_SIZE = 1 << WINDOW_BITS;

[[nodiscard]] bool ifmaFor(int32_t limbs) noexcept {
  return ifmaSupportsLimbs(limbs) && ifmaAvailable();
}

// The window table limb by limb: limb i of entry e at slots[i][e], so that the masked scan for a
// limb reads one run of WINDOW_SIZE words and keeps its sum in registers.
struct LimbMajorTable {
  uint64_t slots[RSA_CT_MAX_LIMBS][WINDOW_SIZE];
};

void storeEntry(LimbMajorTable* table, int32_t e, const uint64_t* value, int32_t n) noexcept {
  for (int32_t i = 0; i < n; i++) table->slots[i][e] = value[i];
}

void loadEntry(uint64_t* value, const LimbMajorTable* table, int32_t e, int32_t n) noexcept {
  for (int32_t i = 0; i < n; i++) value[i] = table->slots[i][e];
}

// chosen = entry index; every entry is read and only the masks pick one.
void selectEntry(uint64_t* chosen, const LimbMajorTable* table, uint64_t index, int32_t n,
                 uint64_t* masks) noexcept {
  for (int32_t e = 0; e < WINDOW_SIZE; e++) {
    masks[e] = 0 - (((index ^ static_cast<uint64_t>(e)) - 1) >> 63);
  }
  for (int32_t i = 0; i < n; i++) {
    const uint64_t* slot = table->slots[i];
    uint64_t sum = 0;
    for (int32_t e = 0; e < WINDOW_SIZE; e++) sum |= slot[e] & masks[e];
    chosen[i] = sum;
  }
}

// The Montgomery products of one exponentiation share a work area, wiped once at its end: it
// holds secret products only while the exponentiation runs.
struct ProductWork {
  const CtModulus& m;
  uint64_t area[BN_LIMBS_WORK];
  void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) noexcept {
    bnLimbsMontMul(r, a, b, m.m, m.m0inv, m.limbs, area);
  }
  void sqr(uint64_t* r, const uint64_t* a) noexcept {
    bnLimbsMontSqr(r, a, m.m, m.m0inv, m.limbs, area);
  }
  ~ProductWork() { ctWipe(area, sizeof(uint64_t) * (3 * static_cast<size_t>(m.limbs) + 1)); }
};

void portableModExp(uint64_t* r, const uint64_t* baseMont, const uint64_t* exponent,
                    int32_t expLimbs, const CtModulus& m) noexcept {
  const int32_t n = m.limbs;
  static thread_local LimbMajorTable table;
  uint64_t acc[RSA_CT_MAX_LIMBS] = {}, chosen[RSA_CT_MAX_LIMBS], masks[WINDOW_SIZE];
  uint64_t one[RSA_CT_MAX_LIMBS] = {1};
  ProductWork work{m, {}};
  // Entry e is base^e in Montgomery form; an even entry is the square of its half, which costs
  // less than a product.
  work.mul(acc, one, m.rr);  // R mod m: one in Montgomery form
  storeEntry(&table, 0, acc, n);
  storeEntry(&table, 1, baseMont, n);
  for (int32_t e = 2; e < WINDOW_SIZE; e++) {
    if (e % 2 == 0) {
      loadEntry(chosen, &table, e / 2, n);  // e is public
      work.sqr(chosen, chosen);
    } else {
      work.mul(chosen, chosen, baseMont);
    }
    storeEntry(&table, e, chosen, n);
  }
  const int32_t bits = 64 * expLimbs;
  const int32_t windows = (bits + WINDOW_BITS - 1) / WINDOW_BITS;
  // The top window's entry starts the accumulator: squaring one would change nothing. With no
  // window at all the exponent is zero and the entry is one.
  selectEntry(acc, &table, ctWindowValue(exponent, bits, windows - 1, WINDOW_BITS), n, masks);
  for (int32_t w = windows - 2; w >= 0; w--) {
    for (int32_t s = 0; s < WINDOW_BITS; s++) work.sqr(acc, acc);
    selectEntry(chosen, &table, ctWindowValue(exponent, bits, w, WINDOW_BITS), n, masks);
    work.mul(acc, acc, chosen);
  }
  work.mul(r, acc, one);
  // Only the first n rows were written.
  ctWipe(table.slots, sizeof(table.slots[0]) * static_cast<size_t>(n));
  ctWipe(acc, sizeof(acc));
  ctWipe(chosen, sizeof(chosen));
  ctWipe(masks, sizeof(masks));
}

}  // namespace

bool ctIfmaInUse(int32_t limbs) noexcept { return ifmaFor(limbs); }

bool ctIfmaPublicInUse(int32_t limbs) noexcept {
  return ifmaSupportsPublicLimbs(limbs) && ifmaAvailable();
}

// The limb counts and exponent lengths are public: choosing a kernel by them reveals nothing.
void ctModExpFixedWindow(uint64_t* r, const uint64_t* baseMont, const uint64_t* exponent,
                         int32_t expLimbs, const CtModulus& m) noexcept {
  if (ifmaFor(m.limbs)) {
    const CtExpJob job{r, baseMont, exponent, expLimbs, &m};
    return ifmaModExpFixedWindow(&job, 1);
  }
  portableModExp(r, baseMont, exponent, expLimbs, m);
}

void ctModExpFixedWindowPair(const CtExpJob& first, const CtExpJob& second) noexcept {
  if (first.m->limbs == second.m->limbs && first.expLimbs == second.expLimbs &&
      ifmaFor(first.m->limbs)) {
    const CtExpJob jobs[2] = {first, second};
    return ifmaModExpFixedWindow(jobs, 2);
  }
  ctModExpFixedWindow(first.r, first.baseMont, first.exponent, first.expLimbs, *first.m);
  ctModExpFixedWindow(second.r, second.baseMont, second.exponent, second.expLimbs, *second.m);
}

void ctModExpPublic(uint64_t* r, const uint64_t* base, uint32_t e, const CtModulus& m) noexcept {
  if (ctIfmaPublicInUse(m.limbs)) return ifmaModExpPublic(r, base, e, m);
  const int32_t n = m.limbs;
  uint64_t baseMont[RSA_CT_MAX_LIMBS], acc[RSA_CT_MAX_LIMBS];
  uint64_t one[RSA_CT_MAX_LIMBS] = {1};
  ProductWork work{m, {}};
  work.mul(baseMont, base, m.rr);
  for (int32_t i = 0; i < n; i++) acc[i] = baseMont[i];
  const int32_t top = 31 - __builtin_clz(e | 1);
  for (int32_t bit = top - 1; bit >= 0; bit--) {
    work.sqr(acc, acc);
    if (((e >> bit) & 1) != 0) work.mul(acc, acc, baseMont);  // e is public
  }
  work.mul(r, acc, one);
  ctWipe(baseMont, sizeof(baseMont));
  ctWipe(acc, sizeof(acc));
}

}  // namespace qv
