// Start-up self-test of the big-number module against the library's own vectors.
#include "bignum/bn_selftest.h"

#include "bignum/bn_internal.h"
#include "bignum/bn_selftest_vectors.h"

namespace qv {

namespace {

// Runs fixed inputs through the big-number routines and compares the results with stored answers,
// giving up at the first mismatch. bnmathSelfTest first checks the record layout and the basic
// word operations, then the comparison rows, because matches() relies on BN_ucmp for the
// arithmetic rows that follow. A table is walked up to its null-operand row, and each row gets a
// fresh TestNumbers that selfTestOp initialises and clears around runRow. runRow loads the
// operands, runs the operation chosen by the kind and reports a plain true or false.
constexpr int32_t MAX_TEST_BYTES = 128;

// A fixed non-zero value longer than any expected result: an operation that leaves words of a
// previous value above its result shows up as a mismatch.
constexpr uint8_t kPreload[40] = {0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0, 0xA5, 0x5A,
                                  0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0, 0xA5, 0x5A, 0xC3, 0x3C,
                                  0x96, 0x69, 0x0F, 0xF0, 0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69,
                                  0x0F, 0xF0, 0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF1};

// The flag is bit 23, far above any accepted length, so it can share the field: 0x800005 means 5
// bytes and negative.
[[nodiscard]] int32_t byteLength(int32_t field) noexcept { return field & ~BN_SELFTEST_NEGATIVE; }
[[nodiscard]] bool markedNegative(int64_t field) noexcept {
  return (field & BN_SELFTEST_NEGATIVE) != 0;
}

// Reads a test value the way key material is read: 1..128 bytes, and never 0 or 1.
bool importTestValue(Bignum* a, const char* data, int32_t length) noexcept {
  if (data == nullptr || length < 1 || length > MAX_TEST_BYTES) return false;
  if (BN_bin2bn(reinterpret_cast<const uint8_t*>(data), length, a) == nullptr) return false;
  return BN_cmp_word(a, 1) > 0;
}

// The 40 bytes start with a non-zero byte, so they occupy ten full words of the record.
bool preload(Bignum* a) noexcept { return BN_bin2bn(kPreload, sizeof(kPreload), a) != nullptr; }

// The value and its sign.
bool matches(const Bignum* got, const Bignum* want, bool wantNegative) noexcept {
  // BN_ucmp looks at magnitudes only, so the sign is compared separately. Comparing top as well
  // pins the used length, not just the value.
  return BN_ucmp(got, want) == 0 && got->top == want->top &&
         (got->negative != FALSE_WORD) == wantNegative;
}

struct TestNumbers {
  BignumCtx ctx;
  MontgomeryCtx mont;
  Bignum a, b, expected, second, result, work;
};

bool runRow(BnSelfTestKind kind, const BnSelfTestRow& row, TestNumbers* t) noexcept {
  if (!importTestValue(&t->a, row.a, byteLength(row.aLength))) return false;
  const bool aNegative = markedNegative(row.aLength);
  // The imported bytes carry only a magnitude, so the sign has to be applied after the import.
  if (aNegative) (void)BN_set_negative(&t->a, TRUE_WORD);
  // The test is on the pointer and not the length, because a shift row keeps its shift count in
  // bLength while b is null.
  if (row.b != nullptr && !importTestValue(&t->b, row.b, row.bLength)) return false;
  // The flag is read only when the row has result bytes. A comparison row can hold -1 in expected,
  // which has every bit set and would otherwise look like a negative result.
  const bool resultNegative = row.result != nullptr && markedNegative(row.expected);
  if (row.result != nullptr &&
      !importTestValue(&t->expected, row.result, byteLength(static_cast<int32_t>(row.expected))))
    return false;
  if (row.second != nullptr && !importTestValue(&t->second, row.second, row.secondLength))
    return false;
  if (!preload(&t->result)) return false;
  Bignum* r = &t->result;
  BignumCtx* ctx = &t->ctx;

  switch (kind) {
    case BnSelfTestKind::Compare: {
      // bn_cmp_part_words takes the common length and the difference in length. With tops of 3 and
      // 2 it gets 2 and 1, and it must agree with BN_ucmp on the same pair.
      const int32_t shorter = t->a.top < t->b.top ? t->a.top : t->b.top;
      return BN_ucmp(&t->a, &t->b) == row.expected &&
             bn_cmp_part_words(t->a.words, t->b.words, shorter, t->a.top - t->b.top) ==
                 row.expected;
    }
    case BnSelfTestKind::AddSub:
      // a + b = c, then c - b = a read backwards.
      if ((BN_add(r, &t->a, &t->b) & 1) == 0 || !matches(r, &t->expected, resultNegative))
        return false;
      return preload(r) && (BN_sub(r, &t->expected, &t->b) & 1) != 0 &&
             matches(r, &t->a, aNegative);
    case BnSelfTestKind::Shift:
      // A left shift drops no bits, so shifting the expected value right by the same count must
      // give back the first operand exactly.
      if ((BN_lshift(r, &t->a, row.bLength) & 1) == 0 || !matches(r, &t->expected, false))
        return false;
      return preload(r) && (BN_rshift(r, &t->expected, row.bLength) & 1) != 0 &&
             matches(r, &t->a, false);
    case BnSelfTestKind::AddSubWords:
      // The word operations work in place, so the operand is copied over the preloaded value
      // first.
      if (BN_copy(r, &t->a) == nullptr || (BN_add_word(r, row.word) & 1) == 0 ||
          !matches(r, &t->expected, false))
        return false;
      return BN_copy(r, &t->expected) != nullptr && (BN_sub_word(r, row.word) & 1) != 0 &&
             matches(r, &t->a, false);
    case BnSelfTestKind::MulDivWords:
      return BN_copy(r, &t->a) != nullptr && (BN_mul_word(r, row.word) & 1) != 0 &&
             matches(r, &t->expected, false);
    case BnSelfTestKind::ModWords: {
      uint32_t remainder = 0;
      // The unsigned remainder is widened to 64 bits for the comparison, so an expected word of
      // 0x80000000 or more still compares correctly.
      return (BN_mod_word(&remainder, &t->a, row.word) & 1) != 0 && remainder == row.expected;
    }
    case BnSelfTestKind::Square:
      return (BN_sqr(r, &t->a, ctx) & 1) != 0 && matches(r, &t->expected, false);
    case BnSelfTestKind::Divide:
      // The remainder goes to work, which is preloaded too because it is a second output. Since
      // importTestValue refuses 0 and 1, a row has to be chosen with a remainder of at least 2.
      return preload(&t->work) && (BN_div(r, &t->work, &t->a, &t->b, ctx) & 1) != 0 &&
             matches(r, &t->expected, false) && matches(&t->work, &t->second, false);
    case BnSelfTestKind::MontgomeryMul:
      // Only the first operand is put into Montgomery form. Multiplying aR by a plain b and
      // dividing by R leaves ab mod the modulus, so the result needs no conversion back.
      return (BN_MONT_CTX_set(&t->mont, &t->second, ctx) & 1) != 0 &&
             (BN_to_montgomery(&t->work, &t->a, &t->mont, ctx) & 1) != 0 &&
             (BN_mod_mul_montgomery(r, &t->work, &t->b, &t->mont, ctx) & 1) != 0 &&
             matches(r, &t->expected, false);
    // Count or an out-of-range kind fails the row instead of passing untested.
    default:
      return false;
  }
}

// One row with its own numbers, cleared afterwards.
bool selfTestOp(BnSelfTestKind kind, const BnSelfTestRow& row) noexcept {
  TestNumbers t;
  BN_CTX_init(&t.ctx);
  BN_MONT_CTX_init(&t.mont);
  for (Bignum* n : {&t.a, &t.b, &t.expected, &t.second, &t.result, &t.work}) BN_init(n);
  // The outcome is kept in a variable so that the numbers and contexts are cleaned up after a
  // failed row as well.
  const bool ok = runRow(kind, row, &t);
  for (Bignum* n : {&t.a, &t.b, &t.expected, &t.second, &t.result, &t.work}) BN_clear(n);
  BN_MONT_CTX_free(&t.mont);
  BN_CTX_final(&t.ctx);
  return ok;
}

// The record layout the code relies on.
bool layoutTest() noexcept {
  Bignum a;
  BN_init(&a);
  if (BN_set_word(&a, 1) != TRUE_WORD) return false;
  // Word 0 is the least significant, and the word just above top must read as zero.
  return a.top == 1 && a.words[0] == 1 && a.negative == 0 && a.flags == 0 && a.words[1] == 0;
}

bool basicOperationsTest() noexcept {
  Bignum a;
  BN_init(&a);
  if (BN_set_word(&a, 0) != TRUE_WORD || BN_cmp_word(&a, 0) != 0 || BN_cmp_word(&a, 1) != -1 ||
      BN_is_bit_set(&a, 0) != FALSE_WORD || BN_get_word(&a) != 0 || BN_num_bits(&a) != 0)
    return false;
  if (BN_set_word(&a, 1) != TRUE_WORD || BN_cmp_word(&a, 0) != 1 || BN_cmp_word(&a, 1) != 0 ||
      BN_is_bit_set(&a, 0) != TRUE_WORD || BN_get_word(&a) != 1 || BN_num_bits(&a) != 1)
    return false;
  // A single bit at position i needs i + 1 bits: 1 gives 1, and 128 at i = 7 gives 8.
  for (int32_t i = 0; i < 8; i++) {
    if (BN_set_word(&a, 1u << i) != TRUE_WORD || BN_num_bits(&a) != i + 1) return false;
  }
  BN_clear(&a);
  return true;
}

bool bitOperationsTest() noexcept {
  // 0x0112340078: 33 bits, bit 32 set, bit 17 clear.
  static constexpr char kValue33[] = "\x01\x12\x34\x00\x78";
  // An odd 40-bit value.
  static constexpr char kValueOdd[] = "\x87\x65\x43\x21\x0F";
  Bignum a;
  BN_init(&a);
  // The length is passed explicitly because the value contains a zero byte, where a string length
  // would stop. The number takes two words, so BN_get_word can't return it and answers 0xFFFFFFFF.
  bool ok = importTestValue(&a, kValue33, 5) && BN_num_bits(&a) == 33 &&
            BN_is_bit_set(&a, 32) == TRUE_WORD && BN_is_bit_set(&a, 17) == FALSE_WORD &&
            BN_set_bit(&a, 17) == TRUE_WORD && BN_is_bit_set(&a, 17) == TRUE_WORD &&
            BN_get_word(&a) == 0xFFFFFFFFu;
  // Bit 59 lies above the 40-bit value, so setting it must raise the bit count to 60.
  ok = ok && importTestValue(&a, kValueOdd, 5) && BN_is_odd(&a) &&
       BN_set_bit(&a, 59) == TRUE_WORD && BN_num_bits(&a) == 60;
  BN_clear(&a);
  return ok;
}

// Indexed by the numeric value of BnSelfTestKind, so the order here must follow the enum.
constexpr const BnSelfTestRow* kTables[] = {
    cmpSelftestValues,         addsubSelftestValues,      shiftSelftestValues,
    addsubWordsSelftestValues, muldivWordsSelftestValues, modWordsSelftestValues,
    sqrSelftestValues,         divSelftestValues,         montModMulSelftestValues};
// This catches a kind added without a table, but not two tables in the wrong order.
static_assert(std::size(kTables) == static_cast<size_t>(BnSelfTestKind::Count));

}  // namespace

const BnSelfTestRow* bnSelfTestTable(BnSelfTestKind kind) noexcept {
  const auto index = static_cast<int32_t>(kind);
  if (index < 0 || index >= static_cast<int32_t>(BnSelfTestKind::Count)) return nullptr;
  return kTables[index];
}

bool bnSelfTestRunTable(BnSelfTestKind kind, const BnSelfTestRow* rows) noexcept {
  // A null table is a failure, so a kind without a table can't count as tested.
  if (rows == nullptr) return false;
  for (int32_t i = 0; rows[i].a != nullptr; i++) {
    // Stops a table that lacks its end row. The end row is looked for first, so a table of exactly
    // this many rows still passes.
    if (i >= FAILSAFE_ITERATIONS_SMALL) return false;
    if (!selfTestOp(kind, rows[i])) return false;
  }
  return true;
}

bool bnmathSelfTest() noexcept {
  if (!layoutTest() || !basicOperationsTest()) return false;
  if (!bnSelfTestRunTable(BnSelfTestKind::Compare, cmpSelftestValues)) return false;
  if (!bitOperationsTest()) return false;
  // Starts after Compare, whose rows have already run.
  for (int32_t kind = static_cast<int32_t>(BnSelfTestKind::AddSub);
       kind < static_cast<int32_t>(BnSelfTestKind::Count); kind++) {
    const auto k = static_cast<BnSelfTestKind>(kind);
    if (!bnSelfTestRunTable(k, bnSelfTestTable(k))) return false;
  }
  return true;
}

bool testIntBN() noexcept { return bnmathSelfTest(); }

}  // namespace qv
