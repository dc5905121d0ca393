// The start-up self-test: it passes, it sees every row, and a flipped byte anywhere fails it.
#include <string>
#include <vector>

#include "bignum/bn_selftest.h"
#include "bn_test_util.h"

namespace {

using qv::BnSelfTestKind;
using qv::BnSelfTestRow;

// Runs the arithmetic self-test on its built-in tables, then damages copies of the rows to show
// that each damage is noticed. The row counts here are indexed by BnSelfTestKind, so a table that
// loses or gains a row fails the first test. RowCopy gives a row its own buffers, and asTable
// turns it into a one-row table that bnSelfTestRunTable can run alone.
constexpr int32_t kRowCounts[] = {7, 13, 8, 4, 4, 16, 9, 14, 6};

// The table ends at the first row with a null a, so a row whose operand is zero still needs a
// non-null pointer.
int32_t rowCount(const BnSelfTestRow* rows) {
  int32_t n = 0;
  while (rows[n].a != nullptr) n++;
  return n;
}

// One row copied with its own byte buffers, so a test may change them.
struct RowCopy {
  std::string a, b, result, second;
  BnSelfTestRow row;
  BnSelfTestRow table[2];
  explicit RowCopy(const BnSelfTestRow& r) : row(r) {
    auto copy = [](const char* p, int32_t len) { return p ? std::string(p, len) : std::string(); };
    // The sign flag shares the length field, so it's masked off to get the byte count.
    a = copy(r.a, r.aLength & ~qv::BN_SELFTEST_NEGATIVE);
    b = copy(r.b, r.bLength);
    // For rows with result bytes, expected holds their count plus the sign flag. Rows without them
    // have a null pointer, and copy then ignores the number.
    result = copy(r.result, static_cast<int32_t>(r.expected & ~qv::BN_SELFTEST_NEGATIVE));
    second = copy(r.second, r.secondLength);
  }
  // Points the row at the private buffers just before use, so edits to the strings or to row are
  // picked up. Pointers that were null stay null. The table refers to this object and is valid
  // only while it lives.
  const BnSelfTestRow* asTable() {
    row.a = a.data();
    if (row.b) row.b = b.data();
    if (row.result) row.result = result.data();
    if (row.second) row.second = second.data();
    table[0] = row;
    table[1] = BnSelfTestRow{0, nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr};
    return table;
  }
};

TEST(BignumSelfTest, PassesWithTheTablesRowCounts) {
  EXPECT_TRUE(qv::testIntBN());
  for (int32_t k = 0; k < static_cast<int32_t>(BnSelfTestKind::Count); k++) {
    const BnSelfTestRow* rows = qv::bnSelfTestTable(static_cast<BnSelfTestKind>(k));
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rowCount(rows), kRowCounts[k]) << k;
  }
}

TEST(BignumSelfTest, SubtractionRowsGiveNegativeResults) {
  const BnSelfTestRow* rows = qv::bnSelfTestTable(BnSelfTestKind::AddSub);
  int32_t negative = 0;
  for (int32_t i = 0; rows[i].a != nullptr; i++) {
    if (rows[i].aLength & qv::BN_SELFTEST_NEGATIVE) negative++;
  }
  EXPECT_GE(negative, 3);
}

// Every byte of every expected value and every operand byte of the value-producing rows is
// checked: flipping one makes its row fail.
TEST(BignumSelfTest, AnyFlippedByteFailsItsRow) {
  for (int32_t k = 0; k < static_cast<int32_t>(BnSelfTestKind::Count); k++) {
    const auto kind = static_cast<BnSelfTestKind>(k);
    const BnSelfTestRow* rows = qv::bnSelfTestTable(kind);
    for (int32_t i = 0; rows[i].a != nullptr; i++) {
      SCOPED_TRACE("table " + std::to_string(k) + " row " + std::to_string(i));
      {
        // The undamaged copy must pass first; otherwise a later failure could come from the
        // copying and not from the flipped byte.
        RowCopy intact(rows[i]);
        ASSERT_TRUE(qv::bnSelfTestRunTable(kind, intact.asTable()));
      }
      // In these tables the answer is the number in expected, so that number is shifted by one. A
      // flipped operand byte needn't change the outcome of a comparison.
      if (kind == BnSelfTestKind::Compare || kind == BnSelfTestKind::ModWords) {
        RowCopy wrong(rows[i]);
        wrong.row.expected += 1;
        EXPECT_FALSE(qv::bnSelfTestRunTable(kind, wrong.asTable()));
        continue;
      }
      for (std::string RowCopy::*field : {&RowCopy::a, &RowCopy::result, &RowCopy::second}) {
        RowCopy probe(rows[i]);
        for (size_t byte = 0; byte < (probe.*field).size(); byte++) {
          // Starts from a fresh copy for each byte, so exactly one bit differs from the good row.
          // An absent field has size 0 and is passed over.
          RowCopy flipped(rows[i]);
          (flipped.*field)[byte] ^= 0x10;
          EXPECT_FALSE(qv::bnSelfTestRunTable(kind, flipped.asTable())) << "byte " << byte;
        }
      }
    }
  }
}

}  // namespace
