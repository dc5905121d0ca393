// The plausibility checks, the one-shot hash, the constant-time compare, attribute copying and
// the name-table look-up.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "core/services/services.h"

namespace qv {
namespace {

TEST(CheckEntropy, RefusesPatternsAcceptsVariedBytes) {
  const unsigned char alternating[] = {0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A};
  // Neighbouring bytes differ by a constant 2, so this fails the first half already, unlike the
  // alternating pattern.
  const unsigned char ramp[] = {0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C, 0x1E, 0x20};
  const unsigned char varied[] = {0x3C, 0xE1, 0x07, 0x9B, 0x52, 0xF4, 0x6D, 0xA8};
  EXPECT_EQ(checkEntropy("abcdefgh", 8), FALSE_WORD);
  // Passes the first half, fails the bit-pair spread: only group values 1 and 2 occur.
  EXPECT_EQ(checkNontrivialKey(alternating, 8), TRUE_WORD);
  EXPECT_EQ(checkEntropy(alternating, 8), FALSE_WORD);
  EXPECT_EQ(checkNontrivialKey(ramp, sizeof(ramp)), FALSE_WORD);
  EXPECT_EQ(checkEntropy(varied, 8), TRUE_WORD);
  // The same bytes cut to seven are refused, although all eight pass.
  EXPECT_EQ(checkEntropy(varied, 7), FALSE_WORD);
  EXPECT_EQ(checkEntropy(nullptr, 8), FALSE_WORD);
  // 1000 bytes or more never pass the spread test.
  std::vector<unsigned char> large(1000);
  // 151 is odd, so the products modulo 256 run through every byte value before repeating: 7, 158,
  // 53 and so on.
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<unsigned char>(i * 151 + 7);
  EXPECT_EQ(checkNontrivialKey(large.data(), 1000), TRUE_WORD);
  EXPECT_EQ(checkEntropy(large.data(), 1000), FALSE_WORD);
  // One byte less of the same buffer passes, so the refusal above comes from the length and not
  // from the content.
  EXPECT_EQ(checkEntropy(large.data(), 999), TRUE_WORD);
}

// The second argument is a value that goes with the eight bytes, not their length: data is empty
// only when the bytes and the value are both zero. The non-zero byte sits last to show that all
// eight are looked at, and a null pointer doesn't count as empty.
TEST(DataChecks, IsEmptyData) {
  const unsigned char zeroes[8] = {};
  const unsigned char notZero[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(isEmptyData(zeroes, 0), TRUE_WORD);
  EXPECT_EQ(isEmptyData(zeroes, 1), FALSE_WORD);
  EXPECT_EQ(isEmptyData(notZero, 0), FALSE_WORD);
  EXPECT_EQ(isEmptyData(nullptr, 0), FALSE_WORD);
}

TEST(DataChecks, PointerBoundsCheck) {
  unsigned char buffer[100];
  // A null sub-block of length 0 means an absent one and passes, with or without an outer buffer.
  // Otherwise pointer and length must agree: a real pointer with length 0 fails, and so does null
  // with length 3. A present sub-block must lie wholly inside: offset 99 plus 1 byte is 100 and
  // fits, offset 99 plus 2 is 101 and doesn't.
  const struct {
    const void* buffer;
    int32_t bufferLength;
    const void* sub;
    int32_t subLength;
    int32_t expected;
  } cases[] = {
      {buffer, 100, buffer, 100, TRUE_WORD},     {buffer, 100, buffer + 99, 1, TRUE_WORD},
      {buffer, 100, buffer + 99, 2, FALSE_WORD}, {buffer, 100, buffer + 100, 1, FALSE_WORD},
      {buffer + 1, 99, buffer, 1, FALSE_WORD},   {buffer, 100, nullptr, 0, TRUE_WORD},
      {nullptr, 0, nullptr, 0, TRUE_WORD},       {nullptr, 0, buffer, 1, FALSE_WORD},
      {buffer, 0, buffer, 1, FALSE_WORD},        {nullptr, 5, nullptr, 0, FALSE_WORD},
      {buffer, 100, buffer, 0, FALSE_WORD},      {buffer, 100, nullptr, 3, FALSE_WORD},
      {buffer, 100, buffer, 16384, FALSE_WORD},  {buffer, MAX_INTLENGTH + 1, buffer, 1, FALSE_WORD},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& item = cases[i];
    EXPECT_EQ(pointerBoundsCheck(item.buffer, item.bufferLength, item.sub, item.subLength),
              item.expected)
        << "case " << i;
  }
}

TEST(DataChecks, IsStrongerHashTable) {
  // The rows rank 206 over 205 over 203 over 202. The larger number doesn't decide by itself,
  // since 203 beats 204. The comparison is strict, so equal values give false. 301 gives false on
  // either side, so a false result doesn't prove that the second hash is stronger.
  const struct {
    int32_t a, b, expected;
  } cases[] = {
      {205, 203, TRUE_WORD},  {203, 205, FALSE_WORD}, {202, 205, FALSE_WORD},
      {205, 202, TRUE_WORD},  {206, 206, FALSE_WORD}, {206, 205, TRUE_WORD},
      {206, 202, TRUE_WORD},  {205, 206, FALSE_WORD}, {205, 205, FALSE_WORD},
      {203, 202, TRUE_WORD},  {203, 203, FALSE_WORD}, {203, 206, FALSE_WORD},
      {202, 203, FALSE_WORD}, {202, 202, FALSE_WORD}, {203, 204, TRUE_WORD},
      {205, 301, FALSE_WORD}, {301, 203, FALSE_WORD}, {1, 202, FALSE_WORD},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(isStrongerHash(item.a, item.b), item.expected) << item.a << " vs " << item.b;
  }
}

TEST(DataChecks, AlgoAvailableBuiltIns) {
  // No library start-up comes first: these algorithms must be reported without any kernel object
  // to ask.
  for (const int32_t algo : {QUIL_ALGO_3DES, QUIL_ALGO_AES, QUIL_ALGO_RSA, QUIL_ALGO_SHA1,
                             QUIL_ALGO_SHA2, QUIL_ALGO_HMAC_SHA1, QUIL_ALGO_HMAC_SHA2}) {
    EXPECT_EQ(algoAvailable(algo), TRUE_WORD) << algo;
  }
  // Without a running kernel nothing else can answer.
  for (const int32_t algo : {0, -1, 1001, QUIL_ALGO_IDEA, QUIL_ALGO_MD5}) {
    EXPECT_EQ(algoAvailable(algo), FALSE_WORD) << algo;
  }
}

TEST(HashData, FipsAbcAndBadLengths) {
  // FIPS 180-4 example: SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d.
  const unsigned char expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  for (const int32_t length : {16, 17, 20}) {
    // One byte longer than the largest digest, so that output[length] is still inside the array
    // when length is 20.
    unsigned char output[21];
    std::memset(output, 0xEE, sizeof(output));
    hashData(output, length, "abc", 3);
    EXPECT_EQ(std::memcmp(output, expected, static_cast<size_t>(length)), 0) << length;
    // The fill after the requested length is untouched, so a 16-byte request gets a truncated
    // digest and not all 20 bytes.
    EXPECT_EQ(output[length], 0xEE);
  }
  // Cross-checked against libcrypto on a longer input.
  std::vector<unsigned char> data(5000);
  // The cast wraps after 255, so the 5000 bytes are 19 full runs of 0 to 255 and 136 bytes more.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i);
  unsigned char reference[SHA_DIGEST_LENGTH];
  SHA1(data.data(), data.size(), reference);
  unsigned char output[20];
  hashData(output, 20, data.data(), 5000);
  EXPECT_EQ(std::memcmp(output, reference, 20), 0);

  const unsigned char zeroes[21] = {};
  // These lengths lie just outside the accepted 16 to 20. The output is then zeroed over the
  // length asked for, and the 0xEE fill proves that the call wrote those zeroes.
  for (const int32_t length : {15, 21}) {
    unsigned char filled[21];
    std::memset(filled, 0xEE, sizeof(filled));
    hashData(filled, length, "abc", 3);
    EXPECT_EQ(std::memcmp(filled, zeroes, static_cast<size_t>(length)), 0) << length;
  }
  unsigned char filled[20];
  std::memset(filled, 0xEE, sizeof(filled));
  // The output length is valid here, so the empty input alone causes the zeroing.
  hashData(filled, 20, "abc", 0);
  EXPECT_EQ(std::memcmp(filled, zeroes, 20), 0);
}

TEST(CompareDataConstTime, Cases) {
  // Both buffers are one byte longer than the longest accepted compare, so the refused call with
  // 16384 still names real memory.
  std::vector<unsigned char> a(16384, 0x5C), b(16384, 0x5C);
  // Callers test the result against zero: any non-zero value means equal.
  EXPECT_NE(compareDataConstTime(a.data(), b.data(), 16383), 0);
  // Index 16382 is the last byte of a 16383-byte compare and just outside a 16382-byte one, so the
  // next two calls disagree.
  b[16382] ^= 1;  // only the last byte differs
  EXPECT_EQ(compareDataConstTime(a.data(), b.data(), 16383), 0);
  EXPECT_NE(compareDataConstTime(a.data(), b.data(), 16382), 0);
  // Refused lengths read as not equal, even for a buffer compared with itself. Zero bytes is such
  // a length, so two empty values never match.
  EXPECT_EQ(compareDataConstTime(a.data(), a.data(), 0), 0);
  EXPECT_EQ(compareDataConstTime(a.data(), a.data(), 16384), 0);
  EXPECT_EQ(compareDataConstTime(a.data(), nullptr, 8), 0);
}

TEST(AttributeCopyParams, Cases) {
  const unsigned char value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char dest[16] = {};
  int32_t outLength = -1;
  EXPECT_EQ(attributeCopyParams(dest, 10, &outLength, value, 16), QUIL_ERROR_OVERFLOW);
  // The length was -1 before the call: a value that doesn't fit reports 0, not the size it would
  // have needed.
  EXPECT_EQ(outLength, 0);
  EXPECT_EQ(attributeCopyParams(dest, 16, &outLength, value, 16), QUIL_OK);
  EXPECT_EQ(outLength, 16);
  EXPECT_EQ(std::memcmp(dest, value, 16), 0);
  // Length only.
  EXPECT_EQ(attributeCopyParams(nullptr, 0, &outLength, value, 7), QUIL_OK);
  EXPECT_EQ(outLength, 7);
  // An empty attribute.
  outLength = -1;
  EXPECT_EQ(attributeCopyParams(dest, 16, &outLength, nullptr, 0), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(outLength, 0);
  // Bad arguments.
  EXPECT_EQ(attributeCopyParams(nullptr, 5, &outLength, value, 7), QUIL_ERROR_INTERNAL);
  // Destination and maximum length go together: a pointer with maximum 0 is as wrong as null with
  // maximum 5. Only null with 0 asks for the length.
  EXPECT_EQ(attributeCopyParams(dest, 0, &outLength, value, 7), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(attributeCopyParams(dest, 16384, &outLength, value, 7), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(attributeCopyParams(dest, 16, &outLength, value, 16384), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(attributeCopyParams(dest, 16, &outLength, nullptr, 3), QUIL_ERROR_INTERNAL);
  // A destination in the first 64 KiB is never written.
  EXPECT_EQ(attributeCopyParams(reinterpret_cast<void*>(0x1000), 16, &outLength, value, 4),
            QUIL_ERROR_OVERFLOW);
}

TEST(ObjectName, LookUp) {
  // The entry with -1 is the fallback for values that aren't found, and it counts as one of the
  // entries.
  const ObjectNameInfo table[] = {{1, "one"}, {2, "two"}, {-1, "default"}};
  EXPECT_STREQ(getObjectName(table, 3, 2), "two");
  EXPECT_STREQ(getObjectName(table, 3, 7), "default");
  // A count of 2 hides the -1 entry, so the look-up has no fallback and returns the fixed error
  // text.
  EXPECT_STREQ(getObjectName(table, 2, 7), "<Internal error>");
  // The count is refused before any look-up, since the value 1 would match the first entry.
  EXPECT_STREQ(getObjectName(table, 16384, 1), "<Internal error>");
  EXPECT_STREQ(getObjectName(nullptr, 3, 1), "<Internal error>");
}

}  // namespace
}  // namespace qv
