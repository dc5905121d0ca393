// Dotted OID text to DER, each accepted text checked against openssl's own encoding of it.
#include "object_test_support.h"

namespace qv {
namespace objtest {
namespace {

Bytes convert(const std::string& text, int32_t* status, int32_t bufferSize = 32) {
  Bytes buffer(static_cast<size_t>(bufferSize), 0xAA);
  int32_t length = -1;
  *status =
      textToOID(text.data(), static_cast<int32_t>(text.size()), buffer.data(), bufferSize, &length);
  if (*status != QUIL_OK) {
    // Refused arguments leave the output alone; a refused text leaves it empty.
    if (*status != QUIL_ERROR_INTERNAL) {
      EXPECT_EQ(length, 0) << text;
    }
    return {};
  }
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

// openssl's DER for the OID, made at run time.
Bytes opensslOid(const TempDir& dir, const std::string& oid) {
  const std::string out = dir.file("oid.der");
  if (!runCommand("openssl asn1parse -genstr OID:" + oid + " -noout -out " + out)) return {};
  return readFile(out);
}

TEST(ObjectTextOid, AcceptedTextsEncodeAsOpensslDoes) {
  TempDir dir;
  const char* texts[] = {
      "1.2.840.113549.1.1.1",
      " 2.47.1",          // one byte for the first two arcs: 2 × 40 + 47 = 127
      " 2.48.1",          // the first that needs two: 81 00
      "2.100.3",          // 81 34
      "2.175.1",          // the highest second arc under 2: 81 7F
      "1.2.127.128",      // further arcs of one and two bytes
      "1.2.16383.16384",  // two and three
      "1.2.2097151",      // the last of three
      "1.2.2097152",      // four bytes
      "1.2.9999999",      // the largest arc seven digits hold
      "0.39.1.1",         // the highest second arc under 0 and 1
      "1.3.6.1.4.1.32473.54.11940.54",
  };
  for (const char* text : texts) {
    std::string bare = text;
    bare.erase(0, bare.find_first_not_of(' '));
    const Bytes expected = opensslOid(dir, bare);
    ASSERT_FALSE(expected.empty()) << "openssl could not encode " << text;
    int32_t status = 0;
    EXPECT_EQ(convert(text, &status), expected) << text;
    EXPECT_EQ(status, QUIL_OK) << text;
  }
  // Blanks separate arcs as dots do, and surround the text.
  const Bytes rsa = opensslOid(dir, "1.2.840.113549.1.1.1");
  int32_t status = 0;
  EXPECT_EQ(convert("  1 2 840 113549 1 1 1\t", &status), rsa);
  EXPECT_EQ(convert("1.2.840 113549.1.1.1", &status), rsa);
}

TEST(ObjectTextOid, MalformedTextsAreRefused) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  const Case cases[] = {
      {"1.0.8571", QUIL_ERROR_BADDATA},      // second arc 0
      {"3.1.2.840", QUIL_ERROR_BADDATA},     // first arc 3
      {"1.40.2.840", QUIL_ERROR_BADDATA},    // second arc above 39 under arc 1
      {"2.176.1.1", QUIL_ERROR_BADDATA},     // above 175 under arc 2
      {"   1.39 ", QUIL_ERROR_BADDATA},      // two arcs only
      {"1.2.16777217", QUIL_ERROR_BADDATA},  // an arc above 16777216
      {"1.2.16777216", QUIL_ERROR_BADDATA},  // eight digits, however small
      {"1.2.012345678", QUIL_ERROR_BADDATA},
      {"2.48.1", QUIL_ERROR_INTERNAL},     // six characters
      {"1.2..840.1", QUIL_ERROR_BADDATA},  // an empty arc
      {"1.2.840.1.", QUIL_ERROR_BADDATA},  // a trailing separator
      {".1.2.840.1", QUIL_ERROR_BADDATA},
      {"1.2.84x0.1", QUIL_ERROR_BADDATA},
      {"1.2.-840.1", QUIL_ERROR_BADDATA},
      {"       ", QUIL_ERROR_BADDATA},
      {"1.2.3", QUIL_ERROR_INTERNAL},  // under 7 characters
      {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.2",
       QUIL_ERROR_INTERNAL},  // over 64
  };
  for (const Case& c : cases) {
    int32_t status = 0;
    const Bytes result = convert(c.text, &status);
    EXPECT_EQ(status, c.expected) << c.text;
    EXPECT_TRUE(result.empty()) << c.text;
  }
}

TEST(ObjectTextOid, BufferLimitsHold) {
  int32_t status = 0;
  // Nine bytes fit a ten-byte buffer exactly less its header; one byte fewer doesn't.
  EXPECT_EQ(convert("1.2.840.113549.1.1.1", &status, 11).size(), 11u);
  EXPECT_TRUE(convert("1.2.840.113549.1.1.1", &status, 10).empty());
  EXPECT_EQ(status, QUIL_ERROR_BADDATA);
  EXPECT_TRUE(convert("1.2.840.113549.1.1.1", &status, 4).empty());
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  // A refused conversion leaves no part of the OID in the buffer.
  uint8_t buffer[10];
  std::memset(buffer, 0xAA, sizeof(buffer));
  int32_t length = -1;
  const char text[] = "1.2.840.113549.1.1.1";
  EXPECT_EQ(textToOID(text, sizeof(text) - 1, buffer, sizeof(buffer), &length), QUIL_ERROR_BADDATA);
  for (const uint8_t byte : buffer) EXPECT_EQ(byte, 0);
  EXPECT_EQ(textToOID(nullptr, 8, buffer, sizeof(buffer), &length), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace objtest
}  // namespace qv
