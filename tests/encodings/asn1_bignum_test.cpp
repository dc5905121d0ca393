// The big-number INTEGER readers and writer: one table of encodings with their exact statuses
// (latched or not), every strict prefix refused, sizing passes that match writing passes, and
// openssl reading what we write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bignum/bignum.h"
#include "contexts/pkc_numbers.h"
#include "tests/encodings/asn1_test_util.h"

namespace qv {
namespace {

using asn1test::Bytes;
using asn1test::concat;
using asn1test::hexBytes;

// n bytes of value fill, behind a leading byte.
Bytes valueBytes(uint8_t first, size_t count, uint8_t fill = 0x5A) {
  // first replaces the first fill byte and doesn't add one: valueBytes(0xC1, 128) is C1 and 127
  // bytes of 5A. With a count of 0 it is ignored.
  Bytes bytes(count, fill);
  if (count > 0) bytes[0] = first;
  return bytes;
}

// An INTEGER's header and content, content given as is.
Bytes integerOf(const Bytes& content, uint8_t tag = 0x02) {
  Bytes header{tag};
  const size_t length = content.size();
  // Uses the shortest length form, as DER asks: 100 bytes give 02 64, 128 give 02 81 80 and 513
  // give 02 82 02 01. No sign byte is added, so content that needs one must bring it.
  if (length < 128) {
    header.push_back(static_cast<uint8_t>(length));
  } else if (length < 256) {
    header.push_back(0x81);
    header.push_back(static_cast<uint8_t>(length));
  } else {
    header.push_back(0x82);
    header.push_back(static_cast<uint8_t>(length >> 8));
    header.push_back(static_cast<uint8_t>(length));
  }
  return concat(header, content);
}

// A Bignum that is initialised before anything reads or fills it. get() points into the object, so
// the Number must outlive the pointer.
struct Number {
  Bignum value;
  Number() { BN_init(&value); }
  // A failed import is recorded as a test failure but doesn't stop the test. runRead also comes
  // here with no bytes at all, for rows that hold no number.
  explicit Number(const Bytes& bytes) {
    BN_init(&value);
    EXPECT_NE(BN_bin2bn(bytes.data(), static_cast<int32_t>(bytes.size()), &value), nullptr);
  }
  Bignum* get() { return &value; }
};

// Gives the value as big-endian bytes. Zero becomes the empty string of bytes, which is how the
// tables write it, and so doesn't reach exportBignum.
Bytes exported(const Bignum* number) {
  if (BN_is_zero(number)) return {};
  uint8_t buffer[MAX_BIGNUM_CONTENT];
  int32_t length = 0;
  EXPECT_EQ(exportBignum(buffer, sizeof(buffer), &length, number), QUIL_OK);
  return Bytes(buffer, buffer + length);
}

// Picks the function runRead calls: readBignumTag, readBignumChecked, which takes no tag and has
// the short-key check, or checkBignumRead, which compares the encoded INTEGER with a number
// already held.
enum class Reader { Tag, Checked, Compare };

struct ReadCase {
  const char* name;
  Reader reader;
  Bytes encoded;
  // Limits in bytes, counted after leading zeros are dropped: 00 00 01 05 passes with a maximum of
  // 2. The Compare rows pass 1 and 1, yet a 128-byte number still matches.
  int32_t minLength, maxLength;
  // The tag number without class bits: 3 expects the byte 83, while TAG_DEFAULT expects the
  // INTEGER tag 02.
  int32_t tag;
  int32_t status;
  // Whether the stream must hold the same error afterwards. A short key and a failed comparison
  // are returned without latching.
  bool latched;
  Bytes value;  // the number read (Tag, Checked); the number held (Compare)
};

struct ReadResult {
  int32_t status;
  // Unlike ReadCase::latched this is the stream's status itself, QUIL_OK when nothing latched.
  int32_t latched;
  Bytes value;
  int32_t position;
};

// Runs one reader over its own stream and number, then gathers what a test may check. held matters
// to the Compare reader only; the other two leave it unread.
ReadResult runRead(Reader reader, const Bytes& encoded, int32_t minLength, int32_t maxLength,
                   const Bignum* bound, int32_t tag, const Bytes& held) {
  Stream stream;
  sMemConnect(&stream, encoded.data(), static_cast<int32_t>(encoded.size()));
  Number number(Bytes{0x33});  // anything a failed read must clear
  Number heldNumber(held);
  // Starts as an error, so a Reader value without a case couldn't pass for a successful read.
  int32_t status = QUIL_ERROR_INTERNAL;
  switch (reader) {
    case Reader::Tag:
      status = readBignumTag(&stream, number.get(), minLength, maxLength, bound, tag);
      break;
    case Reader::Checked:
      status = readBignumChecked(&stream, number.get(), minLength, maxLength, bound);
      break;
    case Reader::Compare:
      status = checkBignumRead(&stream, heldNumber.get(), minLength, maxLength, bound, tag);
      break;
  }
  // The status and position are taken while the stream is still connected. A comparison produces
  // no number, so its value stays empty.
  ReadResult result{status, stream.status,
                    reader == Reader::Compare ? Bytes{} : exported(number.get()), stell(&stream)};
  (void)sMemDisconnect(&stream);
  return result;
}

TEST(Asn1Bignum, ReaderTable) {
  // Contents that begin with C1 have their top bit set and no sign byte, so reading them as
  // positive values shows that the readers take INTEGERs as unsigned.
  const Bytes k128 = valueBytes(0xC1, 128);
  const Bytes k100 = valueBytes(0xC1, 100);
  const Bytes k126 = valueBytes(0xC1, 126);
  const Bytes k62 = valueBytes(0xC1, 62);
  const Bytes k513 = valueBytes(0x01, 513);
  // 64 bytes of content but only 63 of value, which puts it just under a minimum of 64.
  const Bytes k64lead0 = valueBytes(0x00, 64);
  // Zero is accepted whatever the minimum, even as an empty INTEGER with a minimum of 64, but only
  // up to seven zero bytes; eight are refused. The value one is refused and two is the smallest
  // nonzero value that passes. A value over the caller's maximum is BADDATA, one over 512 bytes is
  // OVERFLOW, and limits or tags that make no sense are INTERNAL whatever the data.
  const ReadCase cases[] = {
      {"zero", Reader::Tag, hexBytes("02 01 00"), 1, 512, TAG_DEFAULT, QUIL_OK, false, {}},
      {"empty", Reader::Tag, hexBytes("02 00"), 64, 512, TAG_DEFAULT, QUIL_OK, false, {}},
      {"seven zeros", Reader::Tag, hexBytes("02 07 00 00 00 00 00 00 00"), 1, 512, TAG_DEFAULT,
       QUIL_OK, false, {}},
      {"eight zeros", Reader::Tag, hexBytes("02 08 00 00 00 00 00 00 00 00"), 1, 512,
       TAG_DEFAULT, QUIL_ERROR_BADDATA, true, {}},
      {"sign byte", Reader::Tag, hexBytes("02 02 00 80"), 1, 512, TAG_DEFAULT, QUIL_OK, false,
       hexBytes("80")},
      {"leading zeros", Reader::Tag, hexBytes("02 04 00 00 01 05"), 1, 2, TAG_DEFAULT, QUIL_OK,
       false, hexBytes("01 05")},
      {"value one", Reader::Tag, hexBytes("02 01 01"), 1, 512, TAG_DEFAULT, QUIL_ERROR_BADDATA,
       true, {}},
      {"value two", Reader::Tag, hexBytes("02 01 02"), 1, 512, TAG_DEFAULT, QUIL_OK, false,
       hexBytes("02")},
      {"context tag", Reader::Tag, hexBytes("83 01 05"), 1, 4, 3, QUIL_OK, false, hexBytes("05")},
      {"universal for context", Reader::Tag, hexBytes("02 01 05"), 1, 4, 3, QUIL_ERROR_BADDATA,
       true, {}},
      {"wrong tag", Reader::Tag, hexBytes("04 01 05"), 1, 4, TAG_DEFAULT, QUIL_ERROR_BADDATA,
       true, {}},
      {"too short", Reader::Tag, integerOf(k64lead0), 64, 512, TAG_DEFAULT, QUIL_ERROR_BADDATA,
       true, {}},
      {"under the minimum", Reader::Tag, hexBytes("02 04 00 00 01 05"), 2, 2, TAG_DEFAULT,
       QUIL_ERROR_BADDATA, true, {}},
      {"too long", Reader::Tag, hexBytes("02 03 01 00 00"), 1, 2, TAG_DEFAULT, QUIL_ERROR_BADDATA,
       true, {}},
      {"over 512", Reader::Tag, integerOf(k513), 1, 512, TAG_DEFAULT, QUIL_ERROR_OVERFLOW, true,
       {}},
      {"512 after zeros", Reader::Tag, integerOf(concat(hexBytes("00 00"), k128)), 128, 128,
       TAG_DEFAULT, QUIL_OK, false, k128},
      {"min zero", Reader::Tag, hexBytes("02 01 05"), 0, 4, TAG_DEFAULT, QUIL_ERROR_INTERNAL,
       true, {}},
      {"max 513", Reader::Tag, hexBytes("02 01 05"), 1, 513, TAG_DEFAULT, QUIL_ERROR_INTERNAL,
       true, {}},
      {"min above max", Reader::Tag, hexBytes("02 01 05"), 5, 4, TAG_DEFAULT,
       QUIL_ERROR_INTERNAL, true, {}},
      {"tag 31", Reader::Tag, hexBytes("9F 01 05"), 1, 4, 31, QUIL_ERROR_INTERNAL, true, {}},
      // The short-key check is the caller's to report: not latched.
      {"short key", Reader::Checked, integerOf(k100), 1, 512, TAG_DEFAULT, QUIL_ERROR_NOSECURE,
       false, {}},
      {"short key, no check", Reader::Tag, integerOf(k100), 1, 512, TAG_DEFAULT, QUIL_OK, false,
       k100},
      {"126 bytes", Reader::Checked, integerOf(k126), 1, 512, TAG_DEFAULT, QUIL_OK, false, k126},
      {"62 bytes", Reader::Checked, integerOf(k62), 1, 512, TAG_DEFAULT, QUIL_OK, false, k62},
      {"checked zero", Reader::Checked, hexBytes("02 01 00"), 1, 512, TAG_DEFAULT, QUIL_OK,
       false, {}},
      {"checked context tag", Reader::Checked, hexBytes("80 01 05"), 1, 4, TAG_DEFAULT,
       QUIL_ERROR_BADDATA, true, {}},
      // The comparison: the value held is the last column.
      {"same", Reader::Compare, integerOf(k128), 1, 1, TAG_DEFAULT, QUIL_OK, false, k128},
      {"same, leading zero", Reader::Compare, hexBytes("02 03 00 00 81"), 1, 1, TAG_DEFAULT,
       QUIL_OK, false, hexBytes("81")},
      {"same, context tag", Reader::Compare, hexBytes("84 02 01 05"), 1, 1, 4, QUIL_OK, false,
       hexBytes("01 05")},
      {"different", Reader::Compare, hexBytes("02 02 01 06"), 1, 1, TAG_DEFAULT,
       QUIL_ERROR_FAILED, false, hexBytes("01 05")},
      {"longer", Reader::Compare, hexBytes("02 03 01 05 00"), 1, 1, TAG_DEFAULT,
       QUIL_ERROR_FAILED, false, hexBytes("01 05")},
      {"compare empty", Reader::Compare, hexBytes("02 00"), 1, 1, TAG_DEFAULT,
       QUIL_ERROR_BADDATA, true, hexBytes("05")},
      {"compare all zero", Reader::Compare, hexBytes("02 02 00 00"), 1, 1, TAG_DEFAULT,
       QUIL_ERROR_BADDATA, true, hexBytes("05")},
      {"compare wrong tag", Reader::Compare, hexBytes("02 01 05"), 1, 1, 4, QUIL_ERROR_BADDATA,
       true, hexBytes("05")},
  };
  for (const ReadCase& c : cases) {
    const ReadResult result =
        runRead(c.reader, c.encoded, c.minLength, c.maxLength, nullptr, c.tag, c.value);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.latched, c.latched ? c.status : QUIL_OK) << c.name;
    if (c.reader != Reader::Compare) {
      // A failed read must leave zero, not the 33 that runRead put there beforehand.
      EXPECT_EQ(result.value, statusOK(c.status) ? c.value : Bytes{}) << c.name;
    }
    if (statusOK(c.status)) {
      // Success must consume the whole object. The position after a failure isn't fixed by this
      // table.
      EXPECT_EQ(result.position, static_cast<int32_t>(c.encoded.size())) << c.name;
    }
  }
}

TEST(Asn1Bignum, UpperBound) {
  // The bound is 256 and is itself excluded: 255 reads, while 256 and 257 are refused.
  const Number bound(hexBytes("01 00"));
  EXPECT_EQ(runRead(Reader::Tag, hexBytes("02 02 00 FF"), 1, 2, &bound.value, TAG_DEFAULT, {})
                .status,
            QUIL_OK);
  const ReadResult equal =
      runRead(Reader::Tag, hexBytes("02 02 01 00"), 1, 2, &bound.value, TAG_DEFAULT, {});
  EXPECT_EQ(equal.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(equal.latched, QUIL_ERROR_BADDATA);
  EXPECT_EQ(runRead(Reader::Checked, hexBytes("02 02 01 01"), 1, 2, &bound.value, TAG_DEFAULT, {})
                .status,
            QUIL_ERROR_BADDATA);
}

// Go's rule for parsers: a strict prefix of a valid encoding never reads as something.
TEST(Asn1Bignum, EveryStrictPrefixRefused) {
  // 130 bytes need the length form 81 82, so some prefixes end inside the length field. The size
  // is also large enough to pass the Checked reader's short-key check.
  const Bytes k130 = valueBytes(0xC1, 130);
  struct Valid {
    Bytes full;
    int32_t tag;
    Bytes value;
  };
  const Valid valid[] = {{hexBytes("02 02 00 80"), TAG_DEFAULT, hexBytes("80")},
                         {hexBytes("82 01 05"), 2, hexBytes("05")},
                         {integerOf(k130), TAG_DEFAULT, k130},
                         {integerOf(concat(hexBytes("00"), k130)), TAG_DEFAULT, k130}};
  for (const Valid& v : valid) {
    for (const Reader reader : {Reader::Tag, Reader::Checked, Reader::Compare}) {
      // readBignumChecked has no tag argument and would refuse the context-tagged row for its tag,
      // not for its length.
      if (reader == Reader::Checked && v.tag != TAG_DEFAULT) continue;
      // The full encoding must read first; otherwise a refused prefix would prove nothing.
      ASSERT_EQ(runRead(reader, v.full, 1, 512, nullptr, v.tag, v.value).status, QUIL_OK);
      for (size_t length = 1; length < v.full.size(); length++) {
        const Bytes prefix(v.full.begin(), v.full.begin() + static_cast<std::ptrdiff_t>(length));
        const ReadResult result = runRead(reader, prefix, 1, 512, nullptr, v.tag, v.value);
        // A comparison cut short is UNDERFLOW too, not FAILED: missing bytes must not be reported
        // as a different number.
        EXPECT_EQ(result.status, QUIL_ERROR_UNDERFLOW) << asn1test::toHex(prefix);
        EXPECT_EQ(result.latched, QUIL_ERROR_UNDERFLOW) << asn1test::toHex(prefix);
        EXPECT_EQ(result.value, Bytes{}) << asn1test::toHex(prefix);
      }
    }
  }
}

TEST(Asn1Bignum, WriterBytesAndSizing) {
  struct WriteCase {
    Bytes value;
    int32_t tag;
    Bytes expected;
  };
  // The top bit is set, so the writer must add a sign byte: 257 bytes of content, 01 01 in the two
  // length bytes.
  const Bytes k256 = valueBytes(0x80, 256);
  // A sign byte appears only when the top bit of the value is set: 80 becomes 00 80 while 7F stays
  // alone. A tag number is joined with 80, so 5 gives 85 and 29 gives 9D.
  const WriteCase cases[] = {
      {hexBytes("7F"), TAG_DEFAULT, hexBytes("02 01 7F")},
      {hexBytes("80"), TAG_DEFAULT, hexBytes("02 02 00 80")},
      {hexBytes("01 00"), 5, hexBytes("85 02 01 00")},
      {hexBytes("FF FF"), 29, hexBytes("9D 03 00 FF FF")},
      {k256, TAG_DEFAULT, concat(hexBytes("02 82 01 01 00"), k256)},
  };
  for (const WriteCase& c : cases) {
    Number number(c.value);
    int32_t status = QUIL_ERROR_INTERNAL;
    const Bytes written = asn1test::writeToMemory(
        [&](Stream* s) { return writeBignumTag(s, number.get(), c.tag); }, 1024, &status);
    EXPECT_EQ(status, QUIL_OK);
    EXPECT_EQ(written, c.expected) << asn1test::toHex(c.expected);
    // signedBignumSize counts the content with its sign byte and sizeofObject adds tag and length.
    // For k256 that is 257 + 4 = 261.
    EXPECT_EQ(sizeofObject(signedBignumSize(number.get())), static_cast<int32_t>(written.size()));
    // A sizing pass advances by exactly what the writing pass wrote.
    Stream null;
    sMemNullOpen(&null);
    EXPECT_EQ(writeBignumTag(&null, number.get(), c.tag), QUIL_OK);
    EXPECT_EQ(stell(&null), static_cast<int32_t>(written.size()));
    (void)sMemClose(&null);
    // What is written reads back to the same number.
    const ReadResult back = runRead(Reader::Tag, written, 1, 512, nullptr, c.tag, {});
    EXPECT_EQ(back.status, QUIL_OK);
    EXPECT_EQ(back.value, c.value);
  }
}

TEST(Asn1Bignum, WriterRefusals) {
  Number zero;
  Number five(hexBytes("05"));
  struct Refusal {
    const char* name;
    Bignum* number;
    int32_t tag;
    bool nullStream;
  };
  // Zero can't be written although the readers accept it. Tag 31 doesn't fit a one-byte tag, where
  // that number announces a longer form. The sizing rows ensure that no length is ever given for
  // an object the writing pass would refuse.
  const Refusal refusals[] = {
      {"zero", zero.get(), TAG_DEFAULT, false}, {"zero, sizing", zero.get(), TAG_DEFAULT, true},
      {"tag 31", five.get(), 31, false},        {"tag 31, sizing", five.get(), 31, true},
      {"TAG_NONE", five.get(), TAG_NONE, false}, {"null", nullptr, TAG_DEFAULT, false},
  };
  for (const Refusal& r : refusals) {
    uint8_t buffer[32];
    Stream stream;
    if (r.nullStream) {
      sMemNullOpen(&stream);
    } else {
      sMemOpen(&stream, buffer, sizeof(buffer));
    }
    EXPECT_EQ(writeBignumTag(&stream, r.number, r.tag), QUIL_ERROR_INTERNAL) << r.name;
    EXPECT_EQ(stream.status, QUIL_ERROR_INTERNAL) << r.name;
    // The refusal comes before the first byte, so no half-written header is left in the stream.
    EXPECT_EQ(stell(&stream), 0) << r.name;
    (void)sMemDisconnect(&stream);
  }
  // A value that doesn't fit the stream fails with the stream's own status.
  uint8_t small[8];
  Stream stream;
  sMemOpen(&stream, small, sizeof(small));
  // Needs 19 bytes, 2 of header, 1 of sign and 16 of value, where the stream has 8.
  Number big(valueBytes(0x80, 16));
  EXPECT_EQ(writeBignumTag(&stream, big.get(), TAG_DEFAULT), QUIL_ERROR_OVERFLOW);
  (void)sMemDisconnect(&stream);
}

// openssl's parser reads the INTEGERs we write with the values we wrote.
TEST(Asn1Bignum, OpensslReadsWhatWeWrite) {
  if (!asn1test::haveOpenssl()) GTEST_SKIP() << "no openssl command here";
  // The 256-byte value and 80 need a sign byte; the 129-byte one doesn't but uses the 81 length
  // form.
  const Bytes values[] = {valueBytes(0xE3, 256, 0x3C), valueBytes(0x41, 129, 0xA7), hexBytes("80"),
                          hexBytes("02")};
  int32_t content = 0;
  // The SEQUENCE header goes out first, so the size of its content must be known beforehand: 261 +
  // 132 + 4 + 3 = 400 bytes.
  for (const Bytes& value : values) content += sizeofObject(signedBignumSize(Number(value).get()));
  int32_t status = QUIL_ERROR_INTERNAL;
  const Bytes der = asn1test::writeToMemory(
      [&](Stream* s) {
        int32_t result = writeSequence(s, content);
        for (const Bytes& value : values) {
          Number number(value);
          // After a failure nothing more is written, and the first error is what the test sees.
          if (statusOK(result)) result = writeBignumTag(s, number.get(), TAG_DEFAULT);
        }
        return result;
      },
      2048, &status);
  ASSERT_EQ(status, QUIL_OK);
  // The random number keeps test runs at the same time from sharing a file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("qv_asn1_bignum_" + std::to_string(std::random_device{}()) +
                                                 ".der"))
          .string();
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(der.data(), 1, der.size(), file), der.size());
  std::fclose(file);
  int exitCode = 0;
  const std::string printout =
      asn1test::runCommand("openssl asn1parse -inform DER -in '" + path + "' 2>&1", &exitCode);
  // Removed before the checks below, since a failing ASSERT leaves the test at once.
  std::remove(path.c_str());
  ASSERT_EQ(exitCode, 0) << printout;
  // Each INTEGER line ends in ":<hex>", the value without a sign byte, upper case.
  size_t at = 0;
  for (const Bytes& value : values) {
    at = printout.find("INTEGER", at);
    ASSERT_NE(at, std::string::npos) << printout;
    // Searched from the word INTEGER onward, because the same line has colons before it.
    const size_t colon = printout.find(':', at);
    const size_t end = printout.find('\n', colon);
    std::string hex = printout.substr(colon + 1, end - colon - 1);
    while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    // toHex puts spaces between bytes and openssl doesn't, so they are taken out before comparing.
    std::string expected = asn1test::toHex(value);
    expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
    EXPECT_EQ(hex, expected);
    // Moves past this line, so each value is matched with the next INTEGER in order and not with
    // the same one again.
    at = end;
  }
}

}  // namespace
}  // namespace qv
