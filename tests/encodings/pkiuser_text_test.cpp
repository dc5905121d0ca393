// PKI-user text: encodings worked out from the rule (check byte (1 + sum) mod 256 in front, 5-bit
// characters from an alphabet without I, O, 0, 1), the masked last byte, and every refusal.
#include "encodings_test_util.h"

using namespace qv;
using qvtest::Bytes;
using qvtest::hex;

namespace {

std::string encode(const Bytes& value, int32_t groups, int32_t* status = nullptr) {
  char buffer[64];
  int32_t length = 0;
  const int32_t result = encodePKIUserValue(buffer, sizeof(buffer), &length, value.data(),
                                            static_cast<int32_t>(value.size()), groups);
  if (status != nullptr) *status = result;
  return std::string(buffer, static_cast<size_t>(length));
}

struct Decoded {
  int32_t status;
  Bytes value;
};

Decoded decode(const std::string& text) {
  Bytes buffer(64, 0xEE);
  int32_t length = -1;
  const int32_t status = decodePKIUserValue(buffer.data(), 64, &length, text.data(),
                                            static_cast<int32_t>(text.size()));
  return {status, Bytes(buffer.begin(), buffer.begin() + (status == QUIL_OK ? length : 16))};
}

}  // namespace

TEST(PkiUserText, KnownTexts) {
  struct Case {
    const char* value;
    int32_t groups;
    const char* text;
    const char* decoded;  // the value as it comes back, last byte masked
  } cases[] = {
      {"000000000000000000", 3, "AEAAA-AAAAA-AAAAA", "000000000000000000"},
      {"000000000000000000000000", 4, "AEAAA-AAAAA-AAAAA-AAAAA", "000000000000000000000000"},
      // check 0x25: 00100 101|00 000000 01 ...
      {"010203040506070809", 3, "EWASE-A2EAW-DAQCA", "010203040506070800"},
      {"deadbeef0123456789", 3, "THRL5-RZRAE-TWL36", "deadbeef0123456780"},
      {"101112131415161718191a1b", 4, "9AJBC-ESVCS-LTNF2-2DEPB", "101112131415161718191a10"},
      // A last byte of FF keeps only E0 (3 groups).
      {"ffffffffffffffffff", 3, "5H999-99999-99999", "ffffffffffffffffe0"},
      {"ffffffffffffffffe0", 3, "5H999-99999-99999", "ffffffffffffffffe0"},
      // Extra value bytes beyond the 9 used are ignored.
      {"00000000000000000055", 3, "AEAAA-AAAAA-AAAAA", "000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(hex(c.value), c.groups), c.text);
    const Decoded d = decode(c.text);
    EXPECT_EQ(d.status, QUIL_OK);
    EXPECT_EQ(d.value, hex(c.decoded));
    EXPECT_EQ(isPKIUserValue(c.text, static_cast<int32_t>(strlen(c.text))), TRUE_WORD);
  }
  // Lower case decodes like upper case.
  EXPECT_EQ(decode("thrl5-rzrae-twl36").value, hex("deadbeef0123456780"));
  EXPECT_EQ(decode("tHrL5-RzRaE-TwL36").status, QUIL_OK);
}

TEST(PkiUserText, Refusals) {
  struct Case {
    const char* text;
    int32_t status;
  } cases[] = {
      {"BHRL5-RZRAE-TWL36", QUIL_ERROR_BADDATA},  // first character changed: check byte wrong
      {"UHRL5-RZRAE-TWL36", QUIL_ERROR_BADDATA},
      {"THRL5-RZRAE-TWL37", QUIL_ERROR_BADDATA},  // last data bits changed
      {"THRLO-RZRAE-TWL36", QUIL_ERROR_BADDATA},  // O, I, 0 and 1 are not in the alphabet
      {"THRLI-RZRAE-TWL36", QUIL_ERROR_BADDATA},
      {"THRL0-RZRAE-TWL36", QUIL_ERROR_BADDATA},
      {"THRL1-RZRAE-TWL36", QUIL_ERROR_BADDATA},
      {"AEAAA-AAAAA-AAAA", QUIL_ERROR_INTERNAL},  // 16 characters: not the form
      {"AEAAA-AAAAA-AAAAA-AAAA", QUIL_ERROR_INTERNAL},
      {"AEAA-AAAA-AAAA-AAAA-A", QUIL_ERROR_INTERNAL},
      {"AEAAA AAAAA AAAAA", QUIL_ERROR_INTERNAL},
      {"AEAAA", QUIL_ERROR_BADDATA},  // below 15 characters
      {"AEAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA", QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.text);
    EXPECT_EQ(d.status, c.status) << c.text;
    EXPECT_EQ(d.value, Bytes(16, 0)) << c.text;
  }
  for (const char* text : {"AEAAA-AAAAA-AAAA", "AEAAA-AAAAA-AAAAA-AAAA", "AEAA-AAAA-AAAA-AAAAA",
                           "AEAAA-AAAAA-AAAA*", "AEAAA-AAAAAAAAAAA", "-AEAAA-AAAAA-AAAA"}) {
    EXPECT_EQ(isPKIUserValue(text, static_cast<int32_t>(strlen(text))), FALSE_WORD) << text;
  }
  // Groups of four characters with separators, 19 characters: not the form.
  EXPECT_EQ(isPKIUserValue("AEAA-AAAA-AAAA-AAAA", 19), FALSE_WORD);
  // Any letters and digits pass the form test; the alphabet is checked when decoding.
  EXPECT_EQ(isPKIUserValue("OOOOO-11111-IIIII", 17), TRUE_WORD);
}

TEST(PkiUserText, Arguments) {
  const Bytes value(12, 1);
  int32_t status = 0;
  (void)encode(Bytes(8, 1), 3, &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL) << "9 bytes needed for 3 groups";
  (void)encode(Bytes(11, 1), 4, &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL) << "12 bytes needed for 4 groups";
  (void)encode(value, 5, &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  char small[16];
  int32_t length = -1;
  EXPECT_EQ(encodePKIUserValue(small, 16, &length, value.data(), 12, 3), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(encodePKIUserValue(small, 9, &length, value.data(), 12, 3), QUIL_ERROR_INTERNAL);
  // A 12-byte value needs a 13-byte buffer.
  Bytes buffer(12);
  EXPECT_EQ(decodePKIUserValue(buffer.data(), 12, &length, "AEAAA-AAAAA-AAAAA-AAAAA", 23),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(decodePKIUserValue(buffer.data(), 10, &length, "AEAAA-AAAAA-AAAAA", 17), QUIL_OK);
  EXPECT_EQ(length, 9);
}
