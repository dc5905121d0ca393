// The big-number self-test's tables and its table runner (private to bignum/ and its tests).
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int32_t BN_SELFTEST_NEGATIVE = 0x800000;  // added to a length: negative value

// One row; a row whose first operand is null ends a table.
struct BnSelfTestRow {
  int32_t aLength;  // byte length, BN_SELFTEST_NEGATIVE added for a negative operand
  const char* a;    // big-endian bytes
  int32_t bLength;  // byte length, 0 when the row takes a word; the shift count in shift rows
  const char* b;
  uint32_t word;
  int64_t expected;  // comparison result, expected word, or result length (negative flag added)
  const char* result;
  int32_t secondLength;  // the remainder of a division or the modulus of a Montgomery row
  const char* second;
};

enum class BnSelfTestKind : int32_t {
  Compare,
  AddSub,
  Shift,
  AddSubWords,
  MulDivWords,
  ModWords,
  Square,
  Divide,
  MontgomeryMul,
  Count
};

// The built-in table of a kind, or null.
[[nodiscard]] const BnSelfTestRow* bnSelfTestTable(BnSelfTestKind kind) noexcept;
// Runs every row of a table (built-in or a test's own) through selfTestOp; true when all pass.
[[nodiscard]] bool bnSelfTestRunTable(BnSelfTestKind kind, const BnSelfTestRow* rows) noexcept;

}  // namespace qv
