// The records', arithmetic's and exponentiation's boundary rules, one table per family.
#include <functional>
#include <memory>

#include "bignum/bn_internal.h"
#include "bn_test_util.h"

namespace {

using namespace bntest;

// Drives the big-number code through the edges of its size, sign and pool limits, and checks both
// the accepted case and the refusal next to it. A table row pairs a description with a lambda that
// gets its own set of numbers and the pool they use. Operands go in as hex or seeded random
// values, one qv call runs, and the result comes back as hex or as an oracle number for
// comparison. Some rows write top, flags or words directly to build states the setters would not
// produce.
struct EdgeCase {
  const char* name;
  std::function<void(Numbers&)> check;
};

// Numbers is built inside the loop, so no row sees the values, flags or pool state of the row
// before. A failed ASSERT returns only from its own lambda, so the later rows still run, and the
// trace names the row that failed.
void runTable(const std::vector<EdgeCase>& table) {
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Numbers n;
    row.check(n);
  }
}

void setHex(Bignum* a, const char* hex) { setNum(a, hexNum(hex)); }
std::string hexOf(const Bignum* a) { return oracle::hex(toNum(a)); }

TEST(BignumEdgeCases, RecordAndPool) {
  runTable({
      {"130-word copy fits a standard record; a 200-word copy is refused and leaves the target",
       [](Numbers& n) {
         Rng rng(1);
         setNum(n[0], rng.num(130));
         ASSERT_EQ(qv::BN_copy(n[1], n[0]), n[1]);
         EXPECT_EQ(toNum(n[1]), toNum(n[0]));
         // A number wider than a standard record has to come from the pool's extended slot; it is
         // the source of the copy that must be refused.
         Bignum* ext = qv::BN_CTX_get_ext(n.pool(), qv::BIGNUM_EXT_MONT);
         ASSERT_NE(ext, nullptr);
         setNum(ext, rng.num(200));
         // The target gets a known value first, so that a copy which wrote some words before
         // refusing would show.
         setHex(n[2], "1234");
         EXPECT_EQ(qv::BN_copy(n[2], ext), nullptr);
         EXPECT_EQ(hexOf(n[2]), "1234");
       }},
      {"the constant one survives BN_set_word and BN_clear",
       [](Numbers&) {
         // The constant is shared by its callers, so a write that got through would change the
         // meaning of one for the code that runs later. The fields are read directly as well as
         // through BN_get_word.
         Bignum* one = const_cast<Bignum*>(qv::BN_value_one());
         EXPECT_FALSE(ok(qv::BN_set_word(one, 5)));
         qv::BN_clear(one);
         EXPECT_EQ(one->top, 1);
         EXPECT_EQ(one->words[0], 1u);
         EXPECT_EQ(qv::BN_get_word(one), 1u);
       }},
      {"40 pool numbers per pool life: the 41st fails, also in a new frame, until the pool is "
       "rebuilt",
       [](Numbers& n) {
         qv::BN_CTX_start(n.pool());
         for (int i = 0; i < 40; i++) ASSERT_NE(qv::BN_CTX_get(n.pool()), nullptr) << i;
         EXPECT_EQ(qv::BN_CTX_get(n.pool()), nullptr);
         // Closing the frame does not make the pool usable again after a failed get, although the
         // next row gets its record back after an ordinary frame end. BN_CTX_final is what
         // restores it.
         qv::BN_CTX_end(n.pool());
         qv::BN_CTX_start(n.pool());
         EXPECT_EQ(qv::BN_CTX_get(n.pool()), nullptr);
         qv::BN_CTX_end(n.pool());
         qv::BN_CTX_final(n.pool());
         qv::BN_CTX_start(n.pool());
         EXPECT_NE(qv::BN_CTX_get(n.pool()), nullptr);
         qv::BN_CTX_end(n.pool());
       }},
      {"a pool number is zero even after the previous frame held a secret in it",
       [](Numbers& n) {
         qv::BN_CTX_start(n.pool());
         Bignum* secret = qv::BN_CTX_get(n.pool());
         ASSERT_NE(secret, nullptr);
         setHex(secret, "DEADBEEFCAFEBABE0123456789");
         // The flag is set along with the value because a reused record must lose both; a leftover
         // flag would send the next user down the constant-time path.
         secret->flags |= qv::BN_FLAG_CONSTTIME;
         qv::BN_CTX_end(n.pool());
         qv::BN_CTX_start(n.pool());
         Bignum* again = qv::BN_CTX_get(n.pool());
         // The checks below mean something only if the pool hands back the same record; a
         // different one could be zero simply because it was not used before.
         ASSERT_EQ(again, secret);
         EXPECT_TRUE(qv::BN_is_zero(again));
         // This walks the whole storage, slack included, since old secret words above top are not
         // part of the value and a test of the value alone need not notice them.
         for (int i = 0; i < qv::BIGNUM_ALLOC_WORDS + qv::BIGNUM_STORAGE_SLACK; i++)
           EXPECT_EQ(again->words[i], 0u);
         EXPECT_EQ(again->flags & qv::BN_FLAG_CONSTTIME, 0);
         qv::BN_CTX_end(n.pool());
       }},
      {"the pool's final wipe clears every number handed out, in frames still open too, and "
       "the extended numbers; a record whose mark is out of range is wiped whole",
       [](Numbers& n) {
         BignumCtx* pool = n.pool();
         // Takes the word count as an argument because standard and extended records differ in
         // size, and also wants top at 0, so that a wiped record is a proper zero.
         const auto allZero = [](const Bignum* a, int32_t words) {
           for (int32_t i = 0; i < words; i++) {
             if (a->words[i] != 0) return false;
           }
           return a->top == 0;
         };
         constexpr int32_t kWords = qv::BIGNUM_ALLOC_WORDS + qv::BIGNUM_STORAGE_SLACK;
         qv::BN_CTX_start(pool);
         // The frame is left open on purpose: there is no BN_CTX_end before the final wipe, which
         // must therefore not depend on frames having been closed.
         for (int i = 0; i < 3; i++) setHex(qv::BN_CTX_get(pool), "DEADBEEFCAFEBABE0123456789");
         setHex(qv::BN_CTX_get_ext(pool, qv::BIGNUM_EXT_MONT), "0123456789ABCDEF");
         qv::BN_CTX_final(pool);
         for (int i = 0; i < qv::BN_CTX_ARRAY_SIZE; i++) {
           EXPECT_TRUE(allZero(&pool->pool[i], kWords)) << i;
         }
         EXPECT_TRUE(allZero(qv::bnAsBignum(&pool->ext), qv::BIGNUM_ALLOC_WORDS_EXT));
         EXPECT_EQ(pool->used, 0);
         EXPECT_EQ(pool->depth, 0);
         pool->pool[7].words[0] = 0x5A;  // past a mark that no longer holds
         // The mark is now one more than the pool has records, so it cannot bound the wipe. Record
         // 7 was just checked to be zero, so the 0x5A planted there disappears only if the wipe
         // goes beyond what was handed out.
         pool->used = qv::BN_CTX_ARRAY_SIZE + 1;
         qv::BN_CTX_final(pool);
         EXPECT_EQ(pool->pool[7].words[0], 0u);
         EXPECT_TRUE(qv::sanityCheckBNCTX(pool));
       }},
      {"bit 4224 of a standard number is clear and cannot be set; bit 4223 can",
       [](Numbers& n) {
         setHex(n[0], "01");
         EXPECT_FALSE(ok(qv::BN_is_bit_set(n[0], 4224)));
         EXPECT_FALSE(ok(qv::BN_set_bit(n[0], 4224)));
         EXPECT_FALSE(ok(qv::BN_set_bit(n[0], -1)));
         // Bit 4223 is bit 31 of word 131 (131 * 32 + 31), the last one in a 132-word record.
         // Setting it moves top from 1 up to 132, and the bit count is the index plus one.
         ASSERT_TRUE(ok(qv::BN_set_bit(n[0], 4223)));
         EXPECT_EQ(qv::BN_num_bits(n[0]), 4224);
         EXPECT_TRUE(ok(qv::BN_is_bit_set(n[0], 4223)));
       }},
      {"BN_get_word of a two-word number is 0xFFFFFFFF; of zero 0",
       [](Numbers& n) {
         // The value is 2^32, with a low word of 0 and a second word of 1, so returning just the
         // low word would give 0 and fail here.
         setHex(n[0], "0100000000");
         EXPECT_EQ(qv::BN_get_word(n[0]), 0xFFFFFFFFu);
         EXPECT_EQ(qv::BN_get_word(n[1]), 0u);
       }},
      {"zero never turns negative",
       [](Numbers& n) {
         // The return value is the resulting sign, 0 or -1, not a success flag, so it is compared
         // directly and not through ok().
         EXPECT_EQ(qv::BN_set_negative(n[0], qv::TRUE_WORD), 0);
         EXPECT_EQ(n[0]->negative, qv::FALSE_WORD);
         setHex(n[1], "05");
         EXPECT_EQ(qv::BN_set_negative(n[1], qv::TRUE_WORD), -1);
         EXPECT_EQ(n[1]->negative, qv::TRUE_WORD);
       }},
      {"insane records are refused or reported",
       [](Numbers& n) {
         // One word past the allocation is the smallest length that is out of range. Each function
         // reports it in its own way: an error code, all ones, or a failed status.
         n[0]->top = qv::BIGNUM_ALLOC_WORDS + 1;
         EXPECT_FALSE(qv::sanityCheckBignum(n[0]));
         EXPECT_EQ(qv::BN_num_bits(n[0]), QUIL_ERROR_INTERNAL);
         EXPECT_EQ(qv::BN_get_word(n[0]), 0xFFFFFFFFu);
         EXPECT_FALSE(ok(qv::BN_set_word(n[0], 1)));
         // With top valid again, the sign word alone must be enough to fail the check.
         n[0]->top = 0;
         n[0]->negative = 1;
         EXPECT_FALSE(qv::sanityCheckBignum(n[0]));
         // No Montgomery context can be had this way; the other rows declare one on the stack and
         // call BN_MONT_CTX_init before BN_MONT_CTX_set.
         EXPECT_EQ(qv::BN_MONT_CTX_new(), nullptr);
       }},
      {"BN_high_bit tells whether a signed encoding needs a leading zero",
       [](Numbers& n) {
         // What counts is the top bit of the highest used byte, not of the 32-bit word: 0x80 has
         // it set, while 0x7FFF has 0x7F as its highest byte and does not.
         setHex(n[0], "80");
         EXPECT_EQ(qv::BN_high_bit(n[0]), 1);
         setHex(n[0], "7FFF");
         EXPECT_EQ(qv::BN_high_bit(n[0]), 0);
         EXPECT_EQ(qv::BN_high_bit(n[1]), 0);
       }},
      {"bytes round-trip; 520 bytes in, at most 512 out, more refused",
       [](Numbers& n) {
         std::vector<uint8_t> in(520, 0xA5), out(600, 0);
         // The input limit is 520 bytes, or 130 words, which is less than the record's 132 words,
         // so 521 bytes are refused although they would fit.
         EXPECT_EQ(qv::BN_bin2bn(in.data(), 521, n[0]), nullptr);
         ASSERT_EQ(qv::BN_bin2bn(in.data(), 520, n[0]), n[0]);
         EXPECT_EQ(n[0]->top, 130);
         // A value can be read in and still be too long to write out: 520 bytes exceed the output
         // limit of 512.
         EXPECT_EQ(qv::BN_bn2bin(n[0], out.data()), QUIL_ERROR_INTERNAL);
         ASSERT_EQ(qv::BN_bin2bn(in.data(), 511, n[0]), n[0]);
         EXPECT_EQ(qv::BN_bn2bin(n[0], out.data()), 511);
         EXPECT_TRUE(std::equal(in.begin(), in.begin() + 511, out.begin()));
         // Leading zero bytes count toward the input length but not the value: 00 00 00 01 02
         // becomes 0x0102, one word, and comes back as two bytes.
         const uint8_t lead[] = {0, 0, 0, 1, 2};
         ASSERT_EQ(qv::BN_bin2bn(lead, 5, n[0]), n[0]);
         EXPECT_EQ(n[0]->top, 1);
         EXPECT_EQ(qv::BN_bn2bin(n[0], out.data()), 2);
         // Length 0 is valid input and gives zero with the record as the result; a null return
         // would mean failure.
         ASSERT_EQ(qv::BN_bin2bn(lead, 0, n[0]), n[0]);
         EXPECT_TRUE(qv::BN_is_zero(n[0]));
       }},
      {"every length 1..13 of distinct bytes: words from the end, the top word partial, and back",
       [](Numbers& n) {
         for (int32_t length = 1; length <= 13; length++) {
           SCOPED_TRACE(length);
           std::vector<uint8_t> in(static_cast<size_t>(length)), out(16, 0);
           uint32_t expected[4] = {};
           for (int32_t i = 0; i < length; i++) {
             // Byte i is 0x11 * (i + 1), so 0x11, 0x22 and so on up to 0xDD for length 13. They
             // all differ and none is zero, so a swapped byte shows and no leading byte is
             // dropped.
             in[static_cast<size_t>(i)] = static_cast<uint8_t>(0x10 * (i + 1) + i + 1);
             const int32_t fromEnd = length - 1 - i;
             // Builds the expected words apart from the code under test. For length 5 the bytes 11
             // 22 33 44 55 give words[0] = 0x22334455 and words[1] = 0x11, and top is (5 + 3) / 4
             // = 2.
             expected[fromEnd / 4] |= uint32_t{in[static_cast<size_t>(i)]} << (8 * (fromEnd % 4));
           }
           ASSERT_EQ(qv::BN_bin2bn(in.data(), length, n[0]), n[0]);
           ASSERT_EQ(n[0]->top, (length + 3) / 4);
           for (int32_t k = 0; k < n[0]->top; k++) EXPECT_EQ(n[0]->words[k], expected[k]);
           ASSERT_EQ(qv::BN_bn2bin(n[0], out.data()), length);
           EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
         }
       }},
  });
}

TEST(BignumEdgeCases, Arithmetic) {
  runTable({
      {"shifting a one-word value right by 32 fails; by 31 it gives 0 or 1",
       [](Numbers& n) {
         setHex(n[0], "80000001");
         // Shifting by 32 would drop the only word, and that is an error here and not a zero
         // result. A shift by 31 that happens to leave nothing is accepted, as the 0x7FFFFFFF case
         // shows.
         EXPECT_FALSE(ok(qv::BN_rshift(n[1], n[0], 32)));
         ASSERT_TRUE(ok(qv::BN_rshift(n[1], n[0], 31)));
         EXPECT_EQ(hexOf(n[1]), "01");
         setHex(n[0], "7FFFFFFF");
         ASSERT_TRUE(ok(qv::BN_rshift(n[1], n[0], 31)));
         EXPECT_TRUE(qv::BN_is_zero(n[1]));
         EXPECT_FALSE(ok(qv::BN_lshift(n[1], n[2], 1)));  // zero operand
         setHex(n[0], "01");
         ASSERT_TRUE(ok(qv::BN_lshift(n[1], n[0], 4095)));
         EXPECT_EQ(qv::BN_num_bits(n[1]), 4096);
         // 2^4096 needs 4097 bits and would fit the 4224-bit record, so the left shift stops at a
         // lower limit than the storage does.
         EXPECT_FALSE(ok(qv::BN_lshift(n[1], n[0], 4096)));
       }},
      {"BN_add_word on zero fails; BN_sub_word(5, 5) is zero with top 0",
       [](Numbers& n) {
         EXPECT_FALSE(ok(qv::BN_add_word(n[0], 1)));
         setHex(n[1], "05");
         ASSERT_TRUE(ok(qv::BN_sub_word(n[1], 5)));
         EXPECT_EQ(n[1]->top, 0);
         setHex(n[1], "04");
         EXPECT_FALSE(ok(qv::BN_sub_word(n[1], 5)));
         // Adding 1 carries through both words and lengthens the number to three; subtracting 1
         // borrows all the way back, and top must shrink to 2 again.
         setHex(n[1], "FFFFFFFFFFFFFFFF");
         ASSERT_TRUE(ok(qv::BN_add_word(n[1], 1)));
         EXPECT_EQ(hexOf(n[1]), "010000000000000000");
         ASSERT_TRUE(ok(qv::BN_sub_word(n[1], 1)));
         EXPECT_EQ(hexOf(n[1]), "FFFFFFFFFFFFFFFF");
         EXPECT_EQ(n[1]->top, 2);
       }},
      {"3 - 5 = -2; -2 + 5 = 3; -6 + 5 is refused",
       [](Numbers& n) {
         setHex(n[0], "03");
         setHex(n[1], "05");
         // BN_sub may return a negative result but takes no negative operand, while BN_add takes a
         // negative operand but refuses a negative sum. The row covers both sides of each rule.
         ASSERT_TRUE(ok(qv::BN_sub(n[2], n[0], n[1])));
         EXPECT_EQ(hexOf(n[2]), "-02");
         EXPECT_EQ(n[2]->negative, qv::TRUE_WORD);
         ASSERT_TRUE(ok(qv::BN_add(n[3], n[2], n[1])));
         EXPECT_EQ(hexOf(n[3]), "03");
         setHex(n[4], "-06");
         EXPECT_FALSE(ok(qv::BN_add(n[5], n[4], n[1])));
         EXPECT_FALSE(ok(qv::BN_sub(n[5], n[4], n[1])));  // negative operand
       }},
      {"a / a gives 1 rem 0; a smaller dividend gives 0 rem the dividend",
       [](Numbers& n) {
         setHex(n[0], "123456789ABCDEF0123456789");
         ASSERT_TRUE(ok(qv::BN_div(n[2], n[3], n[0], n[0], n.pool())));
         EXPECT_EQ(hexOf(n[2]), "01");
         EXPECT_TRUE(qv::BN_is_zero(n[3]));
         // One less than the divisor and just as long, so the lengths alone cannot tell that the
         // quotient is 0.
         setHex(n[1], "123456789ABCDEF0123456788");
         ASSERT_TRUE(ok(qv::BN_div(n[2], n[3], n[1], n[0], n.pool())));
         EXPECT_TRUE(qv::BN_is_zero(n[2]));
         EXPECT_EQ(toNum(n[3]), toNum(n[1]));
         // n[4] has not been set in this row, so it is the zero divisor.
         EXPECT_FALSE(ok(qv::BN_div(n[2], n[3], n[0], n[4], n.pool())));  // zero divisor
         EXPECT_FALSE(ok(qv::BN_div(nullptr, nullptr, n[0], n[1], n.pool())));
       }},
      {"a divisor whose bit length is a multiple of 32 (shifted by a whole word)",
       [](Numbers& n) {
         // The divisor is exactly 64 bits long with its top bit already set. The five-word
         // dividend makes the quotient several words long, and the oracle supplies both expected
         // results.
         const oracle::Num a = hexNum("FEDCBA9876543210FEDCBA9876543210FEDCBA98"),
                           d = hexNum("80000000FFFFFFFF");
         setNum(n[0], a);
         setNum(n[1], d);
         oracle::Num q, r;
         ASSERT_TRUE(oracle::compute(oracle::Op::Div, a, d, {}, &q, &r));
         ASSERT_TRUE(ok(qv::BN_div(n[2], n[3], n[0], n[1], n.pool())));
         EXPECT_EQ(toNum(n[2]), q);
         EXPECT_EQ(toNum(n[3]), r);
       }},
      {"a carry out of a full record is refused and leaves the operand as it was",
       [](Numbers& n) {
         // The words are filled by hand to get 2^4224 - 1, the largest value a standard record
         // holds. Adding 1 or doubling it would need word 133.
         for (int i = 0; i < qv::BIGNUM_ALLOC_WORDS; i++) n[0]->words[i] = 0xFFFFFFFFu;
         n[0]->top = qv::BIGNUM_ALLOC_WORDS;
         const oracle::Num before = toNum(n[0]);
         EXPECT_FALSE(ok(qv::BN_add_word(n[0], 1)));
         EXPECT_EQ(toNum(n[0]), before);
         EXPECT_FALSE(ok(qv::BN_mul_word(n[0], 2)));
         EXPECT_EQ(toNum(n[0]), before);
         setHex(n[1], "01");
         // Result and first operand are the same record, so the refusal must come without the sum
         // having overwritten the operand.
         EXPECT_FALSE(ok(qv::BN_uadd(n[0], n[0], n[1])));
         EXPECT_EQ(toNum(n[0]), before);
         ASSERT_TRUE(ok(qv::BN_sub_word(n[0], 1)));
         EXPECT_TRUE(ok(qv::BN_add_word(n[0], 1)));  // no carry out: fine at full length
         EXPECT_EQ(toNum(n[0]), before);
       }},
      {"66 x 66 words fit a standard record, 67 x 67 do not",
       [](Numbers& n) {
         Rng rng(2);
         setNum(n[0], rng.num(66));
         setNum(n[1], rng.num(66));
         // A product can need as many words as both factors together: 66 + 66 = 132 just fits,
         // while 67 + 67 = 134 does not.
         EXPECT_TRUE(ok(qv::BN_mul(n[2], n[0], n[1], n.pool())));
         setNum(n[0], rng.num(67));
         setNum(n[1], rng.num(67));
         setHex(n[2], "77");
         EXPECT_FALSE(ok(qv::BN_mul(n[2], n[0], n[1], n.pool())));
         // After a refused product the target must still be a valid record; whether it keeps its
         // old value is not checked.
         EXPECT_TRUE(qv::sanityCheckBignum(n[2]));
         EXPECT_FALSE(ok(qv::BN_sqr(n[2], n[0], n.pool())));
       }},
      {"an even modulus and a second set-up with the same modulus are refused",
       [](Numbers& n) {
         qv::MontgomeryCtx mont;
         qv::BN_MONT_CTX_init(&mont);
         setHex(n[0], "10000000000000000000000000000");
         EXPECT_FALSE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
         EXPECT_FALSE(ok(qv::BN_MONT_CTX_set(&mont, n[1], n.pool())));  // zero
         setHex(n[0], "10000000000000000000000000001");
         ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
         // Same modulus in a different record, so the repeat has to be recognised by value and not
         // by address. The modulus two higher, set afterwards, is accepted on the same context.
         setHex(n[2], "10000000000000000000000000001");
         EXPECT_FALSE(ok(qv::BN_MONT_CTX_set(&mont, n[2], n.pool())));
         setHex(n[2], "10000000000000000000000000003");
         EXPECT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[2], n.pool())));
       }},
      {"t is zero after BN_from_montgomery; operands above N are refused",
       [](Numbers& n) {
         qv::MontgomeryCtx mont;
         qv::BN_MONT_CTX_init(&mont);
         setHex(n[0], "F123456789ABCDEF1");
         ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
         setHex(n[1], "123456789");
         ASSERT_TRUE(ok(qv::BN_to_montgomery(n[2], n[1], &mont, n.pool())));
         ASSERT_TRUE(ok(qv::BN_from_montgomery(n[3], n[2], &mont, n.pool())));
         // BN_from_montgomery uses up its operand, so a caller that still needs the Montgomery
         // form must copy it first.
         EXPECT_TRUE(qv::BN_is_zero(n[2]));
         EXPECT_EQ(hexOf(n[3]), "0123456789");
         // The value is below N, so what is refused is using one record for both result and
         // operand; the operand ends as zero and could not hold the result too.
         EXPECT_FALSE(ok(qv::BN_from_montgomery(n[3], n[3], &mont, n.pool())));
         // This is N + 1, the smallest value above the modulus.
         setHex(n[4], "F123456789ABCDEF2");
         EXPECT_FALSE(ok(qv::BN_mod_mul_montgomery(n[5], n[4], n[1], &mont, n.pool())));
       }},
      {"comparisons: the part-words rule and magnitudes",
       [](Numbers& n) {
         // The third argument counts the words both numbers share, and the fourth is by how many
         // words the first is longer, negative if the second is. The shared words are equal, so
         // the extra word decides: b's 5 makes b larger, and a's 0 leaves them equal.
         const uint32_t a[] = {1, 2, 0}, b[] = {1, 2, 5};
         EXPECT_EQ(qv::bn_cmp_part_words(a, b, 2, -1), -1);
         EXPECT_EQ(qv::bn_cmp_part_words(b, a, 2, 1), 1);
         EXPECT_EQ(qv::bn_cmp_part_words(a, b, 2, 1), 0);  // a's extra word is zero
         EXPECT_EQ(qv::bn_cmp_words(a, b, 0), 0);
         // BN_cmp_word respects the sign, so -5 is below 0, while BN_ucmp compares magnitudes and
         // finds -5 and 5 equal.
         setHex(n[0], "-05");
         EXPECT_EQ(qv::BN_cmp_word(n[0], 0), -1);
         EXPECT_EQ(qv::BN_cmp_word(n[1], 0), 0);
         setHex(n[2], "05");
         EXPECT_EQ(qv::BN_ucmp(n[0], n[2]), 0);
       }},
      {"mod_word runs from the top word down; zero and w = 0 are refused",
       [](Numbers& n) {
         // Starts at 7 so that the expected 0 has to be written by the call. Since 2^16 is -1
         // modulo 0x10001, 2^32 is 1 and so is 2^96, which leaves no remainder.
         uint32_t r = 7;
         setHex(n[0], "FFFFFFFFFFFFFFFFFFFFFFFF");
         ASSERT_TRUE(ok(qv::BN_mod_word(&r, n[0], 0x10001)));
         EXPECT_EQ(r, 0u);  // 2^96 - 1 is divisible by 2^16 + 1
         EXPECT_FALSE(ok(qv::BN_mod_word(&r, n[0], 0)));
         EXPECT_FALSE(ok(qv::BN_mod_word(&r, n[1], 3)));
       }},
  });
}

TEST(BignumEdgeCases, WindowSelector) {
  struct Row {
    int32_t bits, sliding, fixed;
  };
  // The rows sit on both sides of each change of width. The two selectors switch at different
  // lengths: at 80 bits the sliding window is already 4 wide and the fixed one still 3, up to 89.
  // No row expects a width of 2.
  const Row rows[] = {{1, 1, 1},   {22, 1, 1},  {23, 1, 3},  {24, 3, 3},  {79, 3, 3},  {80, 4, 3},
                      {89, 4, 3},  {90, 4, 4},  {239, 4, 4}, {240, 5, 4}, {306, 5, 4}, {307, 5, 5},
                      {671, 5, 5}, {672, 6, 5}, {937, 6, 5}, {938, 6, 6}, {4096, 6, 6}};
  for (const Row& r : rows) {
    EXPECT_EQ(qv::bnSlidingWindowBits(r.bits), r.sliding) << r.bits;
    EXPECT_EQ(qv::bnFixedWindowBits(r.bits), r.fixed) << r.bits;
  }
}

TEST(BignumEdgeCases, Exponentiation) {
  runTable({
      {"a^0 is 1 and 0^p is 0 on both paths; a base at or above m is reduced; a negative base "
       "equals its residue",
       [](Numbers& n) {
         qv::MontgomeryCtx mont;
         qv::BN_MONT_CTX_init(&mont);
         setHex(n[0], "E3F1B7A5C9D20B1F3");  // m
         ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
         setHex(n[1], "1234567");
         // The flag on the exponent picks the path: 0 takes the sliding window, BN_FLAG_CONSTTIME
         // the fixed one. Both must give the same answers.
         for (int32_t flag : {0, qv::BN_FLAG_CONSTTIME}) {
           SCOPED_TRACE(flag);
           n[2]->flags = flag;
           qv::BN_clear(n[2]);  // p = 0
           // Set again after every write to the exponent, so the chosen path does not depend on
           // whether the write kept the flags.
           n[2]->flags = flag;
           ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[1], n[2], n[0], n.pool(), &mont)));
           EXPECT_EQ(hexOf(n[3]), "01");
           setHex(n[2], "10001");
           n[2]->flags = flag;
           // The base is the modulus itself, the smallest value that needs reducing; it is
           // congruent to 0, so the power is 0.
           ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[0], n[2], n[0], n.pool(), &mont)));
           EXPECT_TRUE(qv::BN_is_zero(n[3]));
           // a + m and a - m (negative) give a^p.
           ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[4], n[1], n[2], n[0], n.pool(), &mont)));
           ASSERT_TRUE(ok(qv::BN_add(n[5], n[1], n[0])));
           ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[5], n[2], n[0], n.pool(), &mont)));
           EXPECT_EQ(toNum(n[3]), toNum(n[4]));
           // The base a is smaller than m, so the difference is negative, which BN_sub allows; the
           // exponentiation has to bring it back into range itself.
           ASSERT_TRUE(ok(qv::BN_sub(n[5], n[1], n[0])));
           ASSERT_TRUE(n[5]->negative);
           ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[5], n[2], n[0], n.pool(), &mont)));
           EXPECT_EQ(toNum(n[3]), toNum(n[4]));
           n[2]->flags = 0;
         }
       }},
      {"a secret exponent padded with zero words to a public bound gives the same power",
       [](Numbers& n) {
         Rng rng(5);
         qv::MontgomeryCtx mont;
         qv::BN_MONT_CTX_init(&mont);
         setNum(n[0], rng.odd(16));
         ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
         setNum(n[1], rng.num(15));
         setNum(n[2], rng.num(5));
         // The reference power is computed with the exponent at its real length of five words and
         // without the flag.
         ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[1], n[2], n[0], n.pool(), &mont)));
         // Raising top by hand makes the exponent 256 bits long instead of at most 160, so its
         // length shows the bound and not the size of the secret.
         n[2]->top = 8;  // words 5..7 are zero
         n[2]->flags |= qv::BN_FLAG_CONSTTIME;
         ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[4], n[1], n[2], n[0], n.pool(), &mont)));
         EXPECT_EQ(toNum(n[4]), toNum(n[3]));
       }},
      {"an even modulus, a missing or mismatched Montgomery context fail",
       [](Numbers& n) {
         qv::MontgomeryCtx mont;
         qv::BN_MONT_CTX_init(&mont);
         setHex(n[0], "E3F1B7A5C9D20B1F3");
         ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
         setHex(n[1], "02");
         setHex(n[2], "03");
         // The modulus plus one is even; the modulus plus two, used below, is odd and valid in
         // itself but is not the one the context was set up for.
         setHex(n[5], "E3F1B7A5C9D20B1F4");
         EXPECT_FALSE(ok(qv::BN_mod_exp_mont(n[3], n[1], n[2], n[5], n.pool(), &mont)));
         EXPECT_FALSE(ok(qv::BN_mod_exp_mont(n[3], n[1], n[2], n[0], n.pool(), nullptr)));
         setHex(n[5], "E3F1B7A5C9D20B1F5");
         EXPECT_FALSE(ok(qv::BN_mod_exp_mont(n[3], n[1], n[2], n[5], n.pool(), &mont)));
         n[2]->flags |= qv::BN_FLAG_CONSTTIME;
         EXPECT_FALSE(ok(qv::BN_mod_exp_mont(n[3], n[1], n[2], n[0], n.pool(), nullptr)));
         // Modulus and context match here, so it is the flag on the exponent that makes the
         // word-base version refuse; it does not take secret exponents.
         EXPECT_FALSE(ok(qv::BN_mod_exp_mont_word(n[3], 2, n[2], n[0], n.pool(), &mont)));
       }},
      {"inverse of 3 mod 7 is 5; of 2 mod 4 there is none; a NULL result is a heap record",
       [](Numbers& n) {
         setHex(n[0], "03");
         setHex(n[1], "07");
         ASSERT_EQ(qv::BN_mod_inverse(n[2], n[0], n[1], n.pool()), n[2]);
         // 3 * 5 = 15 = 2 * 7 + 1. The constant-time path, chosen by the flag on the operand, must
         // find the same inverse.
         EXPECT_EQ(hexOf(n[2]), "05");
         n[0]->flags |= qv::BN_FLAG_CONSTTIME;
         ASSERT_EQ(qv::BN_mod_inverse(n[2], n[0], n[1], n.pool()), n[2]);
         EXPECT_EQ(hexOf(n[2]), "05");
         Bignum* heap = qv::BN_mod_inverse(nullptr, n[0], n[1], n.pool());
         ASSERT_NE(heap, nullptr);
         EXPECT_EQ(hexOf(heap), "05");
         EXPECT_NE(heap->flags & qv::BN_FLAG_HEAP, 0);
         // With a null result argument the caller owns the returned record and has to free it.
         qv::BN_free(heap);
         // 2 and 4 share the factor 2, so no inverse exists; both paths report this with a null
         // return.
         setHex(n[0], "02");
         setHex(n[1], "04");
         EXPECT_EQ(qv::BN_mod_inverse(n[2], n[0], n[1], n.pool()), nullptr);
         n[0]->flags |= qv::BN_FLAG_CONSTTIME;
         EXPECT_EQ(qv::BN_mod_inverse(n[2], n[0], n[1], n.pool()), nullptr);
       }},
      {"2^(n-1) mod n is 1 for odd primes through the word-base exponentiation",
       [](Numbers& n) {
         for (const char* prime :
              {"03", "0D", "FFFFFFFB", "FFFFFFFFFFFFFFC5",
               "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
               "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
           SCOPED_TRACE(prime);
           qv::MontgomeryCtx mont;
           qv::BN_MONT_CTX_init(&mont);
           setHex(n[0], prime);
           // An entry of more than 16 words only stands for a long modulus and is replaced before
           // use.
           if (n[0]->top > 16) {
             // Largest 1024-bit value is not prime: take the prime 2^521 - 1 instead.
             qv::BN_clear(n[0]);
             // Bit 521 lies in word 16 (16 * 32 + 9); subtracting 1 then borrows through the zero
             // words below and leaves 521 one bits.
             ASSERT_TRUE(ok(qv::BN_set_bit(n[0], 521)));
             ASSERT_TRUE(ok(qv::BN_sub_word(n[0], 1)));
           }
           ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
           ASSERT_EQ(qv::BN_copy(n[1], n[0]), n[1]);
           ASSERT_TRUE(ok(qv::BN_sub_word(n[1], 1)));
           // Fermat's little theorem gives the expected value without an oracle: for 13, 2^12 =
           // 4096 = 315 * 13 + 1.
           ASSERT_TRUE(ok(qv::BN_mod_exp_mont_word(n[2], 2, n[1], n[0], n.pool(), &mont)));
           EXPECT_EQ(hexOf(n[2]), "01");
         }
       }},
      {"the word-base exponentiation agrees with the full one, also past word overflows",
       [](Numbers& n) {
         Rng rng(3);
         qv::MontgomeryCtx mont;
         qv::BN_MONT_CTX_init(&mont);
         setNum(n[0], rng.odd(9));
         ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
         setNum(n[1], rng.num(9));
         // 0xFFFF squared still fits one word, 0x10001 squared is 0x100020001 and does not, and
         // 0xFFFFFFFF overflows with nearly any multiplication, so the word accumulator has to
         // spill at different points.
         for (uint32_t w : {2u, 3u, 0xFFFFu, 0x10001u, 0xFFFFFFFFu}) {
           ASSERT_TRUE(ok(qv::BN_mod_exp_mont_word(n[2], w, n[1], n[0], n.pool(), &mont)));
           ASSERT_TRUE(ok(qv::BN_set_word(n[3], w)));
           ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[4], n[3], n[1], n[0], n.pool(), &mont)));
           EXPECT_EQ(toNum(n[2]), toNum(n[4])) << w;
         }
         qv::BN_clear(n[1]);
         ASSERT_TRUE(ok(qv::BN_mod_exp_mont_word(n[2], 5, n[1], n[0], n.pool(), &mont)));
         EXPECT_EQ(hexOf(n[2]), "01");
       }},
      {"BN_mod_exp2_mont with two exponents above 671 bits runs out of pool and fails",
       [](Numbers& n) {
         Rng rng(4);
         qv::MontgomeryCtx mont;
         qv::BN_MONT_CTX_init(&mont);
         setNum(n[0], rng.odd(32));
         ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
         setNum(n[1], rng.num(31));
         // More than 671 bits selects 6-bit windows, with 32 odd powers for each base. Two bases
         // need 64 numbers, and the pool has 40.
         setNum(n[2], rng.num(22));  // 672..704 bits
         setNum(n[3], rng.num(31));
         setNum(n[4], rng.num(22));
         EXPECT_FALSE(
             ok(qv::BN_mod_exp2_mont(n[5], n[1], n[2], n[3], n[4], n[0], n.pool(), &mont)));
         // Needed because a pool that has run out stays unusable until it is rebuilt; without it
         // the second call would fail whatever the exponent length.
         n.resetPool();
         // Up to 671 bits the window is at most 5 wide, so the tables need 2 * 16 = 32 numbers,
         // which leaves room for the temporaries.
         setNum(n[2], rng.num(20));  // at most 640 bits: two 5-bit windows fit
         setNum(n[4], rng.num(20));
         EXPECT_TRUE(ok(qv::BN_mod_exp2_mont(n[5], n[1], n[2], n[3], n[4], n[0], n.pool(), &mont)));
       }},
      {"GCD of zero and b is b; common factors of two come back",
       [](Numbers& n) {
         setHex(n[1], "0C");
         ASSERT_EQ(qv::BN_gcd(n[2], n[0], n[1], n.pool()), 1);
         EXPECT_EQ(hexOf(n[2]), "0C");
         // -72 and 12: the sign is ignored, and the shared factor 4 must be multiplied back onto
         // the odd part 3 to give 12.
         setHex(n[0], "-48");
         ASSERT_EQ(qv::BN_gcd(n[2], n[0], n[1], n.pool()), 1);
         EXPECT_EQ(hexOf(n[2]), "0C");
       }},
  });
}

}  // namespace
