// Start-up self-test of the internal services that encoders lean on: the plausibility checks,
// hash ordering, the checksum, base64 length agreement and the text-line reader.
#include <cstring>
#include <iterator>

#include "core/kernel/kernel.h"
#include "core/services/object_stream.h"
#include "core/services/services.h"
#include "core/services/test_hooks.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Feeds fixed inputs with known answers to the key, hash, checksum, base64 and line-reading
// services and folds the results into one status. testIntAPI first asks an optional hook whether
// this test has to fail, then runs the five group tests in turn and stops at the first that fails,
// so the status doesn't say which group it was. The tables are constant and each test works in its
// own stack buffers, so the groups share no changing state.
constexpr int32_t kKeySize = 8;

// Varied content: not all letters and digits, no slow ramp, a spread of 2-bit groups.
constexpr uint8_t goodKeys[][kKeySize] = {
    {0x3C, 0x9A, 0x17, 0xE4, 0x52, 0xB8, 0x0D, 0x6F},
    {0x81, 0x2E, 0xD7, 0x4B, 0x90, 0x35, 0xFA, 0x6C},
    {0x5D, 0xC2, 0x08, 0x9F, 0x73, 0x1A, 0xE6, 0x44},
    {0xA7, 0x3B, 0x6E, 0x10, 0xD5, 0x89, 0x27, 0xFC},
    {0x12, 0xF0, 0x8B, 0x5E, 0x39, 0xC4, 0x76, 0xAD},
    {0xE9, 0x47, 0xB1, 0x2C, 0x68, 0x03, 0xDE, 0x95},
    {0x6A, 0xD3, 0x1F, 0x84, 0xBE, 0x57, 0x0C, 0xC9},
    {0x4F, 0x92, 0xE5, 0x38, 0x7B, 0xA0, 0x16, 0xDB},
};
constexpr uint8_t letterKey[kKeySize] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
// Neighbours are 1 apart, within the limit of 8, and no byte is a letter or digit, so it is the
// ramp rule that has to reject this key.
constexpr uint8_t rampKey[kKeySize] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
// In 2-bit groups 0xA5 is 10 10 01 01 and 0x5A is 01 01 10 10, so 00 and 11 never occur.
// Neighbours differ by 75, which gets past the ramp rule and leaves the rejection to the spread
// rule.
constexpr uint8_t patternKey[kKeySize] = {0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A};

bool testKeyChecks() noexcept {
  for (const auto& key : goodKeys) {
    if (checkNontrivialKey(key, kKeySize) != TRUE_WORD || checkEntropy(key, kKeySize) != TRUE_WORD) {
      return false;
    }
  }
  return checkNontrivialKey(letterKey, kKeySize) == FALSE_WORD &&
         checkNontrivialKey(rampKey, kKeySize) == FALSE_WORD &&
         checkEntropy(patternKey, kKeySize) == FALSE_WORD;
}

// Each pair is asked both ways round, so a function that gives one fixed answer fails.
bool testHashOrder() noexcept {
  return isStrongerHash(QUIL_ALGO_SHA1, QUIL_ALGO_SHA2) == FALSE_WORD &&
         isStrongerHash(QUIL_ALGO_SHA2, QUIL_ALGO_SHA1) == TRUE_WORD &&
         isStrongerHash(QUIL_ALGO_MD5, QUIL_ALGO_SHA2) == FALSE_WORD &&
         isStrongerHash(QUIL_ALGO_SHA2, QUIL_ALGO_MD5) == TRUE_WORD;
}

// A one-character change anywhere in an identifier must change its checksum.
bool testChecksum() noexcept {
  char text[] = "12345678";
  const int32_t base = checksumData(text, 8);
  if (statusError(base)) return false;
  // Each value overwrites the same index 5, so the text differs from the original in just that
  // place. With the NUL there, the length of 8 still takes in the '7' and '8' behind it.
  for (const char replacement : {'9', static_cast<char>(0xB7), '\0'}) {
    text[5] = replacement;
    if (checksumData(text, 8) == base) return false;
  }
  return true;
}

bool testBase64Lengths() noexcept {
  char text[24];
  // 'a' stands for 26, binary 011010, so at lengths such as 10 or 11 the last character has
  // non-zero bits that belong to no whole byte. A decoder changed to reject such bits would fail
  // this test.
  std::memset(text, 'a', sizeof(text));
  for (int32_t length = 10; length <= 23; length++) {
    if (length == 13 || length == 17 || length == 21) continue;  // no valid base64 length
    int32_t counted = 0;
    int32_t decoded = 0;
    // The longest text, 23 characters, gives 17 bytes: 15 from five groups of four and 2 from the
    // last three characters.
    uint8_t buffer[20];
    if (statusError(base64decodeLen(text, length, &counted)) ||
        statusError(base64decode(buffer, sizeof(buffer), &decoded, text, length,
                                 BASE64_FORMAT_NONE)) ||
        counted != decoded) {
      return false;
    }
  }
  return true;
}

struct LineCase {
  const char* input;
  const char* expected;  // nullptr: must not give a one-character line
  bool continuation;
};
// Expected texts hold at most 16 characters, the size of the buffer in testReadLine, so the
// 17-character line loses its 'q'. With continuation set, a line ending in ';' is joined to the
// next one, while a ';' in mid-line joins nothing. The literal with \x01 is split because the
// escape would otherwise take in the hex digits that follow.
constexpr LineCase lineCases[] = {
    {"abcdefgh\n", "abcdefgh", false},
    {"abcdefghijklmnopq\n", "abcdefghijklmnop", false},
    {" abcdefgh\n", "abcdefgh", false},
    {"abcdefgh \n", "abcdefgh", false},
    {" ab cdefgh \n", "ab cdefgh", false},
    {"   ab   cdefgh   \n", "ab cdefgh", false},
    {"abcdefgh\r\n", "abcdefgh", false},
    {"abcdefgh\r\r\n", "abcdefgh", false},
    {"   \t   \n", "", false},
    {"abc\x01" "defg\n", nullptr, false},
    {"abcdefgh;\nabc\n", "abcdefgh;", false},
    {"abcdefgh;\nabc\n", "abcdefgh;abc", true},
    {"abcdefgh; \n abc\n", "abcdefgh;abc", true},
    {"abcdefgh ; \n abc\n", "abcdefgh;abc", true},
    {"abcdefgh;abc\nabc\n", "abcdefgh;abc", true},
    {"abcdefgh;\n", nullptr, true},
    {"abcdefgh;\n\n", nullptr, true},
    {"abcdefgh;\n \n", nullptr, true},
};

bool testReadLine(const LineCase& item) noexcept {
  constexpr int32_t kBufferSize = 16;
  char buffer[kBufferSize];
  Stream stream;
  sMemConnect(&stream, item.input, static_cast<int32_t>(std::strlen(item.input)));
  int32_t length = 0;
  const int32_t status = readTextLine(readCharFunction, &stream, buffer, kBufferSize, &length,
                                      nullptr, item.continuation ? TRUE_WORD : FALSE_WORD);
  (void)sMemDisconnect(&stream);
  // An error passes here, and so does a successful read of any length but 1.
  if (item.expected == nullptr) return statusError(status) || length != 1;
  const auto expectedLength = static_cast<int32_t>(std::strlen(item.expected));
  // The length is compared first, which keeps memcmp within the bytes that were read. A full
  // 16-character line leaves no room for a terminator, so strcmp wouldn't do.
  return statusOK(status) && length == expectedLength &&
         std::memcmp(buffer, item.expected, static_cast<size_t>(length)) == 0;
}

bool testTextLines() noexcept {
  for (const LineCase& item : lineCases) {
    if (!testReadLine(item)) return false;
  }
  return true;
}

}  // namespace

int32_t testIntAPI() noexcept {
  if (testhooks::brokenSelfTestHook != nullptr &&
      testhooks::brokenSelfTestHook() == SELFTEST_INT_API) {
    // A case that can't hold: the lowest hash stronger than the highest.
    return isStrongerHash(QUIL_ALGO_MD5, QUIL_ALGO_SHA2) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_FAILED;
  }
  return (testKeyChecks() && testHashOrder() && testChecksum() && testBase64Lengths() &&
          testTextLines())
             ? QUIL_OK
             : QUIL_ERROR_FAILED;
}

}  // namespace qv
