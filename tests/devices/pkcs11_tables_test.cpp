// The pure rules of token binding: status mapping, names, PIN limits, the token clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/services/services.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

// Feeds hand-made values, of the kinds a PKCS #11 module would return, to the helper functions and
// compares the answers; no module is loaded and no session opened. Each test builds its own
// inputs, so the tests share no state and can run in any order. The larger tables hold one case
// per row with its expected status and outputs, and the loops name the failing row. Several inputs
// are fixed-width fields without a terminator, which is why they are filled with memcpy and passed
// on with a width or length.
TEST(Pkcs11Tables, MapErrorEveryRow) {
  const struct { CK_RV value; int32_t status; } cases[] = {
      {CKR_OK, 0}, {CKR_HOST_MEMORY, QUIL_ERROR_MEMORY}, {CKR_DEVICE_MEMORY, QUIL_ERROR_MEMORY},
      {CKR_DATA_INVALID, QUIL_ERROR_BADDATA}, {CKR_ENCRYPTED_DATA_INVALID, QUIL_ERROR_BADDATA},
      {CKR_WRAPPED_KEY_INVALID, QUIL_ERROR_BADDATA}, {CKR_DATA_LEN_RANGE, QUIL_ERROR_OVERFLOW},
      {CKR_ENCRYPTED_DATA_LEN_RANGE, QUIL_ERROR_OVERFLOW},
      {CKR_SIGNATURE_LEN_RANGE, QUIL_ERROR_OVERFLOW},
      {CKR_UNWRAPPING_KEY_SIZE_RANGE, QUIL_ERROR_OVERFLOW},
      {CKR_WRAPPED_KEY_LEN_RANGE, QUIL_ERROR_OVERFLOW},
      {CKR_WRAPPING_KEY_SIZE_RANGE, QUIL_ERROR_OVERFLOW},
      {CKR_DEVICE_ERROR, QUIL_ERROR_SIGNALLED}, {CKR_DEVICE_REMOVED, QUIL_ERROR_SIGNALLED},
      {CKR_TOKEN_NOT_PRESENT, QUIL_ERROR_SIGNALLED},
      {CKR_KEY_NOT_WRAPPABLE, QUIL_ERROR_PERMISSION}, {CKR_KEY_UNEXTRACTABLE, QUIL_ERROR_PERMISSION},
      {CKR_TOKEN_WRITE_PROTECTED, QUIL_ERROR_PERMISSION},
      {CKR_INFORMATION_SENSITIVE, QUIL_ERROR_PERMISSION},
      {CKR_OPERATION_ACTIVE, QUIL_ERROR_TIMEOUT},
      {CKR_PIN_INCORRECT, QUIL_ERROR_WRONGKEY}, {CKR_PIN_INVALID, QUIL_ERROR_WRONGKEY},
      {CKR_PIN_LEN_RANGE, QUIL_ERROR_WRONGKEY}, {CKR_PIN_EXPIRED, QUIL_ERROR_WRONGKEY},
      {CKR_PIN_LOCKED, QUIL_ERROR_WRONGKEY},
      {CKR_SESSION_EXISTS, QUIL_ERROR_INITED}, {CKR_SESSION_READ_ONLY_EXISTS, QUIL_ERROR_INITED},
      {CKR_SESSION_READ_WRITE_SO_EXISTS, QUIL_ERROR_INITED},
      {CKR_USER_ALREADY_LOGGED_IN, QUIL_ERROR_INITED},
      {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, QUIL_ERROR_INITED},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, QUIL_ERROR_INITED},
      {CKR_USER_NOT_LOGGED_IN, QUIL_ERROR_NOTINITED},
      {CKR_USER_PIN_NOT_INITIALIZED, QUIL_ERROR_NOTINITED},
      {CKR_CRYPTOKI_NOT_INITIALIZED, QUIL_ERROR_NOTINITED},
      {CKR_SIGNATURE_INVALID, QUIL_ERROR_SIGNATURE}, {CKR_TOKEN_NOT_RECOGNIZED, QUIL_ERROR_NOTFOUND},
      {CKR_RANDOM_NO_RNG, QUIL_ERROR_RANDOM},
      {CKR_GENERAL_ERROR, QUIL_ERROR_FAILED}, {CKR_MECHANISM_INVALID, QUIL_ERROR_FAILED},
      {CKR_VENDOR_DEFINED, QUIL_ERROR_INTERNAL}, {0x7FEFFFFF, QUIL_ERROR_INTERNAL},
  };
  for (const auto& c : cases) {
    // The last two rows expect QUIL_ERROR_INTERNAL although the default passed is
    // QUIL_ERROR_FAILED, so those codes must not fall back to the caller's default.
    EXPECT_EQ(pkcs11MapError(c.value, QUIL_ERROR_FAILED), c.status) << std::hex << c.value;
  }
  // Even CKR_OK gives an internal error here, so a bad default has to win over the mapping of the
  // value.
  EXPECT_EQ(pkcs11MapError(CKR_OK, 0), QUIL_ERROR_INTERNAL);  // a default that isn't a status
}

TEST(Pkcs11Tables, PinLimitsAreClamped) {
  // The result is the overlap of the token's range with 4 to 64. An unavailable minimum counts as
  // 4 and an unavailable maximum as 8, so a minimum of 10 with no known maximum gives 10 and 8, an
  // empty range that is refused.
  const struct { CK_ULONG min, max; int32_t status, outMin, outMax; } cases[] = {
      {2, 100, QUIL_OK, 4, 64},
      {CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION, QUIL_OK, 4, 8},
      {4, 255, QUIL_OK, 4, 64},
      {6, 8, QUIL_OK, 6, 8},
      {70, 100, QUIL_ERROR_OPEN, 70, 64},  // shortest PIN above what we accept
      {10, CK_UNAVAILABLE_INFORMATION, QUIL_ERROR_OPEN, 10, 8},
  };
  for (const auto& c : cases) {
    int32_t minPin = 0, maxPin = 0;
    EXPECT_EQ(pkcs11PinLimits(c.min, c.max, &minPin, &maxPin), c.status) << c.min << "/" << c.max;
    // The outputs are checked for refused rows too: 70/100 returns an error but still writes 70
    // and 64.
    EXPECT_EQ(minPin, c.outMin);
    EXPECT_EQ(maxPin, c.outMax);
  }
}

TEST(Pkcs11Tables, ClockTrustWindow) {
  // Midnight UTC on 16 September 2026, fixed so that the result doesn't depend on the machine's
  // clock.
  const int64_t now = 1789516800;
  EXPECT_TRUE(pkcs11ClockTrusted(now + 3600, now));
  // Exactly 24 hours behind is still accepted, while 25 hours off in either direction is not.
  EXPECT_TRUE(pkcs11ClockTrusted(now - 86400, now));
  EXPECT_FALSE(pkcs11ClockTrusted(now + 25 * 3600, now));
  EXPECT_FALSE(pkcs11ClockTrusted(now - 25 * 3600, now));
  EXPECT_FALSE(pkcs11ClockTrusted(0, now));          // a garbage clock reads as 0
  EXPECT_FALSE(pkcs11ClockTrusted(now, 0));          // no trustworthy system time
}

TEST(Pkcs11Tables, TokenTimeReading) {
  CK_TOKEN_INFO info{};
  // The field is 16 characters, YYYYMMDDhhmmss and two reserved ones, with no room for the
  // literal's terminator. The flags stay zero, so the reading must not depend on them.
  std::memcpy(info.utcTime, "2026091612000000", 16);
  EXPECT_EQ(getTokenTime(&info), 1789516800 + 12 * 3600);
  // Zeros, month 13, letters, a well-formed date in 1990 and blanks all read as 0, the value the
  // clock check above refuses.
  const char* bad[] = {"0000000000000000", "20261316120000  ", "abcdefghijklmnop",
                       "1990010100000000", "                "};
  for (const char* text : bad) {
    std::memcpy(info.utcTime, text, 16);
    EXPECT_EQ(getTokenTime(&info), 0) << text;
  }
}

TEST(Pkcs11Tables, NameParsing) {
  const struct { const char* name; int32_t status, moduleLength; const char* token; } cases[] = {
      {"[Autodetect]", QUIL_OK, 12, nullptr},
      {"[Autodetect]::quiltest", QUIL_OK, 12, "quiltest"},
      {"SoftHSM::1", QUIL_OK, 7, "1"},
      {"Implementation::", QUIL_OK, 14, ""},
      {"::x", QUIL_OK, 3, nullptr},  // the separator isn't looked for at the first character
      {"a:", QUIL_OK, 2, nullptr},
  };
  for (const auto& c : cases) {
    Pkcs11Name parsed;
    const int32_t length = static_cast<int32_t>(std::strlen(c.name));
    ASSERT_EQ(parsePkcs11Name(c.name, length, &parsed), c.status) << c.name;
    EXPECT_EQ(parsed.moduleLength, c.moduleLength) << c.name;
    // A null token means no separator was found; "Implementation::" has one with nothing after it
    // and must give a non-null token of length 0.
    if (c.token == nullptr) {
      EXPECT_EQ(parsed.token, nullptr) << c.name;
    } else {
      ASSERT_NE(parsed.token, nullptr) << c.name;
      // The token is compared by its length, as nothing here promises a terminator.
      EXPECT_EQ(std::string(parsed.token, static_cast<size_t>(parsed.tokenLength)), c.token);
    }
  }
  const std::string longModule = std::string(1000, 'm') + "::t";
  Pkcs11Name parsed;
  EXPECT_EQ(parsePkcs11Name(longModule.c_str(), static_cast<int32_t>(longModule.size()), &parsed),
            QUIL_ERROR_INTERNAL);
  EXPECT_TRUE(pkcs11TokenIsDigit("7", 1));
  // Only a single digit counts, so "12" is not taken as a number.
  EXPECT_FALSE(pkcs11TokenIsDigit("12", 2));
  EXPECT_FALSE(pkcs11TokenIsDigit("a", 1));
  // Token labels are 32 bytes padded with blanks and carry no terminator.
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof(label));
  std::memcpy(label, "QuilTest", 8);
  // Four characters are enough to match "QuilTest": the comparison ignores case and accepts a
  // prefix. "quilx" fails at its fifth character.
  EXPECT_TRUE(pkcs11LabelMatches(label, "quil", 4));
  EXPECT_TRUE(pkcs11LabelMatches(label, "QUILTEST", 8));
  EXPECT_FALSE(pkcs11LabelMatches(label, "quilx", 5));
}

TEST(Pkcs11Tables, DescriptionAndSoftokn) {
  CK_UTF8CHAR text[32];
  char name[PKCS11_DRIVER_NAME_MAX + 1];
  std::memset(text, ' ', sizeof(text));
  // Two blanks before the 24 characters and six after them check that both ends are trimmed.
  std::memcpy(text + 2, "Implementation of PKCS11", 24);
  pkcs11DescriptionName(text, name);
  EXPECT_STREQ(name, "Implementation of PKCS11");
  std::memset(text, ' ', sizeof(text));
  pkcs11DescriptionName(text, name);
  EXPECT_STREQ(name, "<<<No description>>>");
  // The control character is the only non-blank in the field and must not reach the name.
  text[0] = 0x07;
  pkcs11DescriptionName(text, name);
  EXPECT_EQ(std::strchr(name, 0x07), nullptr);
  EXPECT_TRUE(pkcs11IsSoftokn("/usr/lib/libSOFTOKN3.so"));
  // The bare name softokn3 in a path isn't enough to match, whereas case doesn't matter.
  EXPECT_FALSE(pkcs11IsSoftokn("/usr/lib/softokn3"));
  int32_t count = 0;
  EXPECT_NE(getMechanismInfoConv(&count), nullptr);
  // The counts are fixed here and below, so adding or removing a table row means updating them.
  EXPECT_EQ(count, 9);
  EXPECT_NE(getMechanismInfoPKC(&count), nullptr);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(getMechanism(QUIL_ALGO_DES), CKM_DES_ECB);
  EXPECT_EQ(getMechanism(QUIL_ALGO_AES), CKM_AES_ECB);
  // Callers have to test for this marker before using the result as a mechanism.
  EXPECT_EQ(getMechanism(QUIL_ALGO_RSA), PKCS11_NO_MECHANISM);
}

// issuerAndSerialNumber into the certificate search templates: the whole Name and INTEGER, and
// the INTEGER's contents alone for tokens that keep them so.
TEST(Pkcs11Tables, IssuerAndSerialNumberTemplates) {
  //   SEQUENCE { Name (CN=x), INTEGER 255 }
  const uint8_t encoded[] = {0x30, 0x12, 0x30, 0x0C, 0x31, 0x0A, 0x30, 0x08, 0x06, 0x03,
                             0x55, 0x04, 0x03, 0x0C, 0x01, 0x78, 0x02, 0x02, 0x00, 0xFF};
  CK_ATTRIBUTE iAndS[4], alternative[4];
  ASSERT_EQ(initIAndSTemplate(iAndS, alternative, encoded, sizeof(encoded)), QUIL_OK);
  EXPECT_EQ(iAndS[2].type, CKA_ISSUER);
  // The template points into the encoded data instead of copying it, so that buffer must outlive
  // any search. The Name starts after the two-byte outer header and takes 2 + 12 = 14 bytes.
  EXPECT_EQ(iAndS[2].pValue, encoded + 2);
  EXPECT_EQ(iAndS[2].ulValueLen, 14u);
  EXPECT_EQ(iAndS[3].pValue, encoded + 16);
  EXPECT_EQ(iAndS[3].ulValueLen, 4u);
  EXPECT_EQ(alternative[2].ulValueLen, 14u);
  // Skipping the INTEGER's tag and length moves the pointer from 16 to 18. The two bytes left are
  // 00 FF: the leading zero, which keeps 255 positive, stays.
  EXPECT_EQ(alternative[3].pValue, encoded + 18);
  EXPECT_EQ(alternative[3].ulValueLen, 2u);
  // Every strict prefix is refused.
  for (int32_t length = 2; length < static_cast<int32_t>(sizeof(encoded)); length++) {
    // At 19 bytes only the last serial byte is missing, but the outer header announces 18 bytes
    // after its own two, so nothing short of 20 will do.
    EXPECT_LT(initIAndSTemplate(iAndS, alternative, encoded, length), 0) << length;
  }
}

}  // namespace
}  // namespace qv
