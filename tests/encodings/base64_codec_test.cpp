// Base64 encoder and decoder: RFC 4648 alphabet, the break and end rules of each format, PEM
// layout and lengths, argument and buffer faults, round trips.
#include <cstring>
#include <random>

#include "encodings_test_util.h"

using namespace qv;
using qvtest::Bytes;
using qvtest::toBytes;

namespace {

// Checks the Base64 encoder and decoder against fixed texts, wrong arguments, tight buffers and
// each other. Two small wrappers, decode and encode, supply the buffers and hand back just the
// useful bytes. The decode wrapper also returns the start of the buffer after a failure, so that
// tests can see it was cleared. The length functions are compared with what the codec really
// produces, and the last test sends random data of each length from 10 to 200 through both
// directions, raw and as PEM.
struct DecodeResult {
  int32_t status;
  Bytes data;
};

// The buffer starts as 0xEE, so zeros found after a failure were written by the decoder and not
// left from setup. A failure returns up to 16 bytes from the start of the buffer, fewer if the
// buffer is smaller; a success returns exactly the decoded length.
DecodeResult decode(const std::string& text, int32_t format, int32_t bufferSize = 256) {
  Bytes buffer(static_cast<size_t>(bufferSize), 0xEE);
  int32_t length = -1;
  const int32_t status = base64decode(buffer.data(), bufferSize, &length, text.data(),
                                      static_cast<int32_t>(text.size()), format);
  if (status != QUIL_OK)
    return {status, Bytes(buffer.begin(), buffer.begin() + std::min(bufferSize, 16))};
  return {status, Bytes(buffer.begin(), buffer.begin() + length)};
}

// Twice the data plus 256 leaves room for the 4/3 growth, the line breaks and the PEM header and
// trailer. It also meets the encoder's demand for a buffer larger than the data. If length stays
// or is set to 0 on failure, the result is an empty string, so callers that expect a failure look
// at status.
std::string encode(const Bytes& data, int32_t certType, int32_t* status = nullptr) {
  std::string buffer(data.size() * 2 + 256, '\0');
  int32_t length = 0;
  const int32_t result = base64encode(buffer.data(), static_cast<int32_t>(buffer.size()), &length,
                                      data.data(), static_cast<int32_t>(data.size()), certType);
  if (status != nullptr) *status = result;
  return buffer.substr(0, static_cast<size_t>(length));
}

// The seed fixes the sequence, so a length that fails once fails again with the same bytes.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

}  // namespace

// Format NONE refuses line breaks. TEXT skips them and stops at an END line in either letter case.
// MIME stops at a blank line or at a NUL after a break. Format 5 skips breaks but doesn't know the
// END line, so its dashes are bad data there.
TEST(Base64Decode, FormatRulesTable) {
  // TWFu decodes to Man. Three characters left over hold 18 bits and give 2 bytes, two hold 12
  // bits and give 1, and a single one holds only 6 bits, less than a byte, so it is an error.
  const std::string man3 = "ManManMan";
  struct Case {
    const char* name;
    // A std::string, because two rows contain a NUL and are built with an explicit length; a plain
    // C string would end there.
    std::string text;
    int32_t format;
    int32_t status;
    std::string expected;
  } cases[] = {
      {"whole groups", "TWFuTWFuTWFu", BASE64_FORMAT_NONE, QUIL_OK, man3},
      {"three left over", "TWFuTWFuTWE", BASE64_FORMAT_NONE, QUIL_OK, "ManManMa"},
      {"two left over", "TWFuTWFuTQ", BASE64_FORMAT_NONE, QUIL_OK, "ManManM"},
      {"one left over", "TWFuTWFuTWFuT", BASE64_FORMAT_NONE, QUIL_ERROR_BADDATA, ""},
      {"padding ends data", "TWFuTWE=TWFu", BASE64_FORMAT_NONE, QUIL_OK, "ManMa"},
      {"double padding", "TWFuTWFuTQ==", BASE64_FORMAT_NONE, QUIL_OK, "ManManM"},
      {"padding after one", "TWFuTWFuT===", BASE64_FORMAT_NONE, QUIL_ERROR_BADDATA, ""},
      {"CR LF in format 0", "TWFuTWFu\r\nTWFu", BASE64_FORMAT_NONE, QUIL_ERROR_BADDATA, ""},
      {"trailing LF in format 0", "TWFuTWFuTWFu\n", BASE64_FORMAT_NONE, QUIL_ERROR_BADDATA, ""},
      {"CR LF in format 3", "TWFuTWFu\r\nTWFu", BASE64_FORMAT_TEXT, QUIL_OK, man3},
      {"LF", "TWFuTWFu\nTWFu", BASE64_FORMAT_TEXT, QUIL_OK, man3},
      {"CR", "TWFuTWFu\rTWFu", BASE64_FORMAT_TEXT, QUIL_OK, man3},
      {"CR CR LF", "TWFuTWFu\r\r\nTWFu", BASE64_FORMAT_TEXT, QUIL_OK, man3},
      {"break inside a group", "TWFuTW\r\nFuTWFu", BASE64_FORMAT_TEXT, QUIL_OK, man3},
      {"END line", "TWFuTWFu\r\n-----END CERTIFICATE-----\r\n", BASE64_FORMAT_TEXT, QUIL_OK,
       "ManMan"},
      {"END line lower case", "TWFuTWFu\n-----end certificate-----\n", BASE64_FORMAT_TEXT, QUIL_OK,
       "ManMan"},
      {"SSH END line", "TWFuTWFu\n---- END SSH2 PUBLIC KEY ----\n", BASE64_FORMAT_TEXT, QUIL_OK,
       "ManMan"},
      {"END line too short", "TWFuTWFu\n-----END", BASE64_FORMAT_TEXT, QUIL_ERROR_BADDATA, ""},
      {"stray dash at line start", "TWFuTWFu\n-TWFuTWFu", BASE64_FORMAT_TEXT, QUIL_ERROR_BADDATA,
       ""},
      {"dash inside a line", "TWFu-TWFuTWFu", BASE64_FORMAT_TEXT, QUIL_ERROR_BADDATA, ""},
      {"END rule only in format 3", "TWFuTWFu\n-----END CERTIFICATE-----\n", 5, QUIL_ERROR_BADDATA,
       ""},
      {"other format skips breaks", "TWFuTWFu\r\n\r\nTWFu", 5, QUIL_OK, man3},
      {"blank line in format 3", "TWFuTWFu\r\n\r\nTWFu", BASE64_FORMAT_TEXT, QUIL_OK, man3},
      {"blank line in format 11", "TWFuTWFu\r\n\r\nTWFu", BASE64_FORMAT_MIME, QUIL_OK, "ManMan"},
      {"blank LF line in format 11", "TWFuTWFu\n\nGARBAGE-", BASE64_FORMAT_MIME, QUIL_OK, "ManMan"},
      {"NUL after break in format 11", std::string("TWFuTWFu\r\n\0junk", 15), BASE64_FORMAT_MIME,
       QUIL_OK, "ManMan"},
      {"NUL inside data", std::string("TWFu\0TWFuTWFu", 13), BASE64_FORMAT_MIME, QUIL_ERROR_BADDATA,
       ""},
      {"break then end in format 11", "TWFuTWFuTWFu\r\n", BASE64_FORMAT_MIME, QUIL_OK, man3},
      {"space", "TWFu TWFuTWFu", BASE64_FORMAT_TEXT, QUIL_ERROR_BADDATA, ""},
      {"asterisk", "TWFu*TWFuTWFu", BASE64_FORMAT_TEXT, QUIL_ERROR_BADDATA, ""},
      {"eight-bit byte", "TWFu\xC3TWFuTWFu", BASE64_FORMAT_TEXT, QUIL_ERROR_BADDATA, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeResult result = decode(c.text, c.format);
    EXPECT_EQ(result.status, c.status);
    if (c.status == QUIL_OK) {
      EXPECT_EQ(result.data, toBytes(c.expected));
    } else {
      // Many of these rows have valid groups before the bad character, so the zeros show that
      // bytes already decoded were wiped.
      EXPECT_EQ(result.data, Bytes(16, 0)) << "a failure leaves no partial value";
    }
  }
}

TEST(Base64Decode, Rfc4648AlphabetMapsToItsValues) {
  // RFC 4648 table 1: the whole alphabet in order is the 6-bit values 0..63.
  const DecodeResult result =
      decode("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 0);
  ASSERT_EQ(result.status, QUIL_OK);
  // The first four characters, A to D, are 0, 1, 2 and 3. As 6-bit groups they join to 00 10 83,
  // the first three of the 48 bytes.
  EXPECT_EQ(result.data, qvtest::hex("00108310518720928b30d38f41149351559761969b71d79f8218a392"
                                     "59a7a29aabb2dbafc31cb3d35db7e39ebbf3dfbf"));
}

TEST(Base64Decode, ArgumentAndBufferFaults) {
  Bytes buffer(64);
  int32_t length = 0;
  const char* text = "TWFuTWFuTWFu";
  // Each call spoils one argument of an otherwise valid set. This text needs only 9 bytes, so a
  // 10-byte buffer would hold the result; it is refused as an argument below the minimum size,
  // which is why the status is INTERNAL and not OVERFLOW.
  EXPECT_EQ(base64decode(buffer.data(), 10, &length, text, 12, 0), QUIL_ERROR_INTERNAL);
  // Nine characters are too few, although the loop in AgreesWithTheDecoder shows that ten are
  // taken.
  EXPECT_EQ(base64decode(buffer.data(), 64, &length, text, 9, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(base64decode(buffer.data(), 64, &length, text, 12, 12), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(base64decode(buffer.data(), 64, &length, text, 12, -1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(base64decode(nullptr, 64, &length, text, 12, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(base64decode(buffer.data(), 64, nullptr, text, 12, 0), QUIL_ERROR_INTERNAL);

  // 16 characters give 12 bytes: one more than an 11-byte buffer holds.
  const DecodeResult small = decode("TWFuTWFuTWFuTWFu", 0, 11);
  EXPECT_EQ(small.status, QUIL_ERROR_OVERFLOW);
  // The wrapper returns all 11 bytes here, so the whole buffer is seen to be cleared.
  EXPECT_EQ(small.data, Bytes(11, 0));
  // Twelve bytes are an exact fit: the decoder needs no room for a terminator.
  EXPECT_EQ(decode("TWFuTWFuTWFuTWFu", 0, 12).status, QUIL_OK);
}

TEST(Base64Decode, LateFailureWipesEverythingDecoded) {
  // A long valid run, then a bad character: nothing of the run may stay in the buffer.
  std::string text(16000, 'Q');
  // The 16000 characters before the asterisk make 4000 groups, or 12000 bytes, so the failure
  // comes long after output has begun.
  text += "*QQQ";
  Bytes buffer(16384, 0xEE);
  int32_t length = -1;
  EXPECT_EQ(base64decode(buffer.data(), 16384, &length, text.data(),
                         static_cast<int32_t>(text.size()), BASE64_FORMAT_NONE),
            QUIL_ERROR_BADDATA);
  EXPECT_EQ(length, 0);
  for (size_t i = 0; i < buffer.size(); i++) {
    // QQQQ decodes to 41 04 10, none of which is 0 or 0xEE, so a decoded byte left behind can't
    // pass for a wiped or untouched one.
    ASSERT_TRUE(buffer[i] == 0 || buffer[i] == 0xEE) << "decoded byte left at " << i;
  }
}

// The length function stops counting at the first character that isn't data and still returns OK.
// The text with a space gives 3 for its first group, while the decoder refuses a space in
// FormatRulesTable. A good length therefore doesn't mean that the text will decode.
TEST(Base64DecodeLen, CountsUpToTheEnd) {
  struct Case {
    std::string text;
    int32_t expected;
  } cases[] = {
      {"TWFuTWFuTWFu", 9},  {"TWFuTWFu\r\nTWFu", 9},
      {"TWFuTWFuTWE=", 8},  {"TWFuTWFu\n-----END X-----", 6},
      {"TWFu TWFuTWFu", 3},
  };
  for (const Case& c : cases) {
    int32_t length = -1;
    EXPECT_EQ(base64decodeLen(c.text.data(), static_cast<int32_t>(c.text.size()), &length),
              QUIL_OK);
    EXPECT_EQ(length, c.expected) << c.text;
  }
  int32_t length = -1;
  EXPECT_EQ(base64decodeLen("TWFuTWFu", 8, &length), QUIL_ERROR_INTERNAL);
  // The length was -1 before the call, so 0 shows that it is reset on failure too.
  EXPECT_EQ(length, 0);
}

TEST(Base64DecodeLen, AgreesWithTheDecoder) {
  // Lengths of 1 mod 4 carry no whole byte in their last character and can't decode.
  for (int32_t n = 10; n <= 23; n++) {
    const std::string text(static_cast<size_t>(n), 'a');
    int32_t expected = 0;
    ASSERT_EQ(base64decodeLen(text.data(), n, &expected), QUIL_OK);
    const DecodeResult result = decode(text, 0, 20);
    // This covers 13, 17 and 21. The length function accepts them, but the decoder fails on the 6
    // bits left over.
    if (n % 4 == 1) {
      EXPECT_EQ(result.status, QUIL_ERROR_BADDATA) << n;
    } else {
      ASSERT_EQ(result.status, QUIL_OK) << n;
      // For example, 22 characters hold 132 bits, which give 16 whole bytes from both functions.
      EXPECT_EQ(static_cast<int32_t>(result.data.size()), expected) << n;
    }
  }
}

TEST(Base64Encode, RawAndPemLayout) {
  const Bytes ten = toBytes("foobarfoob");
  int32_t length = 0;
  EXPECT_EQ(encode(ten, 0), "Zm9vYmFyZm9vYg");
  ASSERT_EQ(base64encodeLen(10, &length, 0), QUIL_OK);
  // Ten bytes give 14 raw characters, but the length function rounds up to whole groups and
  // returns 16. For raw output it is a size to allocate, not the exact length.
  EXPECT_EQ(length, 16);

  const std::string pem =
      "-----BEGIN CERTIFICATE-----\r\nZm9vYmFyZm9vYg==\r\n-----END CERTIFICATE-----\r\n";
  EXPECT_EQ(encode(ten, QUIL_CERTTYPE_CERTIFICATE), pem);
  ASSERT_EQ(base64encodeLen(10, &length, QUIL_CERTTYPE_CERTIFICATE), QUIL_OK);
  // With a PEM type the padding is written, so here the length is exact: 29 for the header line,
  // 18 for the data line and 27 for the trailer make 74.
  EXPECT_EQ(length, static_cast<int32_t>(pem.size()));
  EXPECT_EQ(encode(toBytes("foobarfooba"), QUIL_CERTTYPE_CRL),
            "-----BEGIN X509 CRL-----\r\nZm9vYmFyZm9vYmE=\r\n"
            "-----END X509 CRL-----\r\n");
  EXPECT_EQ(encode(toBytes("foobarfooba"), 0), "Zm9vYmFyZm9vYmE");

  // 48 bytes fill exactly one 64-character line: no empty line before the trailer.
  const Bytes full(48, 0xFF);
  // All bits set make each 6-bit value 63, which is a slash, so the expected line is easy to write
  // down. The data is 48 * 8 / 6 = 64 characters.
  const std::string text = encode(full, QUIL_CERTTYPE_CERTCHAIN);
  EXPECT_EQ(text, "-----BEGIN CERTIFICATE CHAIN-----\r\n" + std::string(64, '/') +
                      "\r\n-----END CERTIFICATE CHAIN-----\r\n");
  ASSERT_EQ(base64encodeLen(48, &length, QUIL_CERTTYPE_CERTCHAIN), QUIL_OK);
  EXPECT_EQ(length, static_cast<int32_t>(text.size()));
  // 49 bytes start a second line.
  EXPECT_NE(encode(Bytes(49, 0xFF), QUIL_CERTTYPE_CERTCHAIN).find("\r\n/w==\r\n-----END"),
            std::string::npos);
}

// The label depends on the certificate type alone, and two request types share one label. The 20
// data bytes only need to be enough for the encoder to accept them.
TEST(Base64Encode, PemHeaderRowsByType) {
  const Bytes data(20, 0x42);
  struct Case {
    int32_t certType;
    const char* label;
  } cases[] = {
      {QUIL_CERTTYPE_CERTIFICATE, "CERTIFICATE"},
      {QUIL_CERTTYPE_ATTRIBUTE_CERT, "ATTRIBUTE CERTIFICATE"},
      {QUIL_CERTTYPE_CERTCHAIN, "CERTIFICATE CHAIN"},
      {QUIL_CERTTYPE_PKCS10_REQUEST, "NEW CERTIFICATE REQUEST"},
      {QUIL_CERTTYPE_CRMF_REQUEST, "NEW CERTIFICATE REQUEST"},
      {QUIL_CERTTYPE_CRL, "X509 CRL"},
      {BASE64_CERTTYPE_PKCS7, "PKCS7"},
  };
  for (const Case& c : cases) {
    const std::string text = encode(data, c.certType);
    const std::string label = c.label;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(text.rfind("-----BEGIN " + label + "-----\r\n", 0), 0u) << c.certType;
    EXPECT_TRUE(text.ends_with("-----END " + label + "-----\r\n")) << c.certType;
  }
  // These types have no PEM header row. Both the length function and the encoder must refuse them,
  // so that a caller can't get a size for output that won't be made.
  for (int32_t certType : {6, 8, 9, 12, 13, 16}) {
    int32_t status = 0;
    int32_t length = -1;
    EXPECT_EQ(base64encodeLen(20, &length, certType), QUIL_ERROR_INTERNAL) << certType;
    EXPECT_EQ(length, 0);
    (void)encode(data, certType, &status);
    EXPECT_EQ(status, QUIL_ERROR_INTERNAL) << certType;
  }
}

TEST(Base64Encode, ArgumentAndBufferFaults) {
  const Bytes data(30, 1);
  char buffer[64];
  int32_t length = -1;
  EXPECT_EQ(base64encode(buffer, 64, &length, data.data(), 9, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(base64encode(buffer, 64, &length, data.data(), 30, 17), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(base64encode(buffer, 64, &length, data.data(), 30, -1), QUIL_ERROR_INTERNAL);
  // A buffer of 30 fails the argument check, while 39 below passes it and runs out of room during
  // encoding. The two cases report different statuses.
  EXPECT_EQ(base64encode(buffer, 30, &length, data.data(), 30, 0), QUIL_ERROR_INTERNAL)
      << "the buffer must be larger than the data";
  EXPECT_EQ(base64encodeLen(9, &length, 0), QUIL_ERROR_INTERNAL);
  // 30 bytes need 40 characters; a 39-byte buffer overflows and keeps nothing.
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(base64encode(buffer, 39, &length, data.data(), 30, 0), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(length, 0);
  // The buffer held x characters before the call, so the zeros show that partial output was wiped.
  EXPECT_EQ(std::string(buffer, 16), std::string(16, '\0'));
  EXPECT_EQ(base64encode(buffer, 40, &length, data.data(), 30, 0), QUIL_OK);
  EXPECT_EQ(length, 40);
  // The 40 data characters would fit in 64 bytes, but the header, trailer and line breaks bring
  // the total to 98.
  EXPECT_EQ(base64encode(buffer, 64, &length, data.data(), 30, QUIL_CERTTYPE_CERTIFICATE),
            QUIL_ERROR_OVERFLOW);
}

TEST(Base64Encode, RoundTripsEveryLength) {
  // Ten is the shortest data the encoder takes. Going up to 200 covers each remainder modulo 3 and
  // PEM bodies of one to five lines.
  for (size_t n = 10; n <= 200; n++) {
    const Bytes data = randomBytes(n, static_cast<uint32_t>(n));
    const std::string raw = encode(data, 0);
    // This is 4n / 3 rounded up, the length without padding: 10 gives 14, 11 gives 15 and 12 gives
    // 16.
    EXPECT_EQ(raw.size(), (n * 4 + 2) / 3) << n;
    const DecodeResult rawBack = decode(raw, BASE64_FORMAT_NONE, 256);
    ASSERT_EQ(rawBack.status, QUIL_OK) << n;
    EXPECT_EQ(rawBack.data, data) << n;

    const std::string pem = encode(data, QUIL_CERTTYPE_CERTIFICATE);
    int32_t pemLength = 0;
    ASSERT_EQ(base64encodeLen(static_cast<int32_t>(n), &pemLength, QUIL_CERTTYPE_CERTIFICATE),
              QUIL_OK);
    EXPECT_EQ(static_cast<int32_t>(pem.size()), pemLength) << n;
    // The header is 27 characters plus CR LF, so 29 are cut off. The trailer stays in, and format
    // TEXT must stop at it.
    const std::string body = pem.substr(29);  // after the header line
    const DecodeResult pemBack = decode(body, BASE64_FORMAT_TEXT, 256);
    ASSERT_EQ(pemBack.status, QUIL_OK) << n;
    EXPECT_EQ(pemBack.data, data) << n;
  }
}
