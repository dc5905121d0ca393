// The ASN.1 writer: a byte-for-byte table, then the properties that tie writers, sizes and readers.
#include <functional>
#include <string>

#include "bignum/bignum.h"
#include "tests/encodings/asn1_test_util.h"

namespace qv {
namespace {

using asn1test::Bytes;
using asn1test::hexBytes;
using asn1test::toHex;
using asn1test::writeToMemory;

// Runs the ASN.1 writers through one table of calls and expected bytes, then checks them against
// the size functions and the readers. Each row holds its writer call as a function of a stream, so
// the same call runs once on a memory stream, where the bytes are compared, and once on a null
// stream, where only the distance advanced counts. The later tests write a value, connect a second
// stream to the bytes and read it back. Streams latch their first error, so the table tests open a
// fresh one for each row.
struct WriterCase {
  const char* name;
  std::function<int32_t(Stream*)> write;
  const char* hex;  // expected bytes; nullptr: refused with a latched INTERNAL
};

// Most rows come in pairs around a limit. Length 127 fits in one byte, while 128 needs 81 80: a
// count byte, then the length. Integer 128 gets a leading 00, because 80 alone would read as
// negative. Bit strings turn the flag word round: flag bit 0 becomes the top bit of the first
// byte, so 0x101 needs nine bits and gives 80 80 with 7 unused bits. The hole writers put out only
// the header, yet a bit string hole of 4 has length 5, as its 00 unused-bits byte counts too.
const WriterCase kWriterCases[] = {
    {"length 127", [](Stream* s) { return writeLength(s, 127); }, "7F"},
    {"length 128", [](Stream* s) { return writeLength(s, 128); }, "81 80"},
    {"length 255", [](Stream* s) { return writeLength(s, 255); }, "81 FF"},
    {"length 256", [](Stream* s) { return writeLength(s, 256); }, "82 01 00"},
    {"length 65535", [](Stream* s) { return writeLength(s, 65535); }, "82 FF FF"},
    {"length 65536", [](Stream* s) { return writeLength(s, 65536); }, "83 01 00 00"},
    {"length 16777216", [](Stream* s) { return writeLength(s, 16777216); }, "84 01 00 00 00"},
    {"length 0x7FEFFFFE", [](Stream* s) { return writeLength(s, 0x7FEFFFFE); }, "84 7F EF FF FE"},
    {"length 0x7FEFFFFF", [](Stream* s) { return writeLength(s, 0x7FEFFFFF); }, nullptr},
    {"length -1", [](Stream* s) { return writeLength(s, -1); }, nullptr},
    {"integer 0", [](Stream* s) { return writeShortInteger(s, 0, TAG_DEFAULT); }, "02 01 00"},
    {"integer 127", [](Stream* s) { return writeShortInteger(s, 127, TAG_DEFAULT); }, "02 01 7F"},
    {"integer 128", [](Stream* s) { return writeShortInteger(s, 128, TAG_DEFAULT); }, "02 02 00 80"},
    {"integer 0x7FEFFFFE", [](Stream* s) { return writeShortInteger(s, 0x7FEFFFFE, TAG_DEFAULT); }, "02 04 7F EF FF FE"},
    {"integer 0x7FEFFFFF", [](Stream* s) { return writeShortInteger(s, 0x7FEFFFFF, TAG_DEFAULT); }, nullptr},
    {"integer [2] 5", [](Stream* s) { return writeShortInteger(s, 5, 2); }, "82 01 05"},
    {"integer tag 31", [](Stream* s) { return writeShortInteger(s, 5, 31); }, nullptr},
    {"enumerated 999", [](Stream* s) { return writeEnumerated(s, 999, TAG_DEFAULT); }, "0A 02 03 E7"},
    {"enumerated 1000", [](Stream* s) { return writeEnumerated(s, 1000, TAG_DEFAULT); }, nullptr},
    {"integer bytes with sign", [](Stream* s) { const uint8_t v[] = {0x80, 0x01}; return writeInteger(s, v, 2, TAG_DEFAULT); }, "02 03 00 80 01"},
    {"integer bytes kept as given", [](Stream* s) { const uint8_t v[] = {0x00, 0x01}; return writeInteger(s, v, 2, TAG_DEFAULT); }, "02 02 00 01"},
    {"bits none", [](Stream* s) { return writeBitString(s, 0, TAG_DEFAULT); }, "03 01 00"},
    {"bit 0", [](Stream* s) { return writeBitString(s, 1, TAG_DEFAULT); }, "03 02 07 80"},
    {"bits 0 and 8", [](Stream* s) { return writeBitString(s, 0x101, TAG_DEFAULT); }, "03 03 07 80 80"},
    {"bits 0..7", [](Stream* s) { return writeBitString(s, 0xFF, TAG_DEFAULT); }, "03 02 00 FF"},
    {"bits [1]", [](Stream* s) { return writeBitString(s, 2, 1); }, "81 02 06 40"},
    {"bits top", [](Stream* s) { return writeBitString(s, 0x7FFFFFFE, TAG_DEFAULT); }, "03 05 01 7F FF FF FE"},
    {"bits negative", [](Stream* s) { return writeBitString(s, -1, TAG_DEFAULT); }, nullptr},
    {"boolean TRUE", [](Stream* s) { return writeBoolean(s, TRUE_WORD, TAG_DEFAULT); }, "01 01 FF"},
    {"boolean FALSE", [](Stream* s) { return writeBoolean(s, FALSE_WORD, TAG_DEFAULT); }, "01 01 00"},
    {"boolean [3] TRUE", [](Stream* s) { return writeBoolean(s, TRUE_WORD, 3); }, "83 01 FF"},
    {"boolean 1 is no boolean", [](Stream* s) { return writeBoolean(s, 1, TAG_DEFAULT); }, nullptr},
    {"null", [](Stream* s) { return writeNull(s, TAG_DEFAULT); }, "05 00"},
    {"null [0]", [](Stream* s) { return writeNull(s, 0); }, "80 00"},
    {"octet string", [](Stream* s) { return writeOctetString(s, reinterpret_cast<const uint8_t*>("ab"), 2, TAG_DEFAULT); }, "04 02 61 62"},
    {"octet string empty", [](Stream* s) { return writeOctetString(s, reinterpret_cast<const uint8_t*>("ab"), 0, TAG_DEFAULT); }, nullptr},
    {"UTF8String", [](Stream* s) { return writeCharacterString(s, "ab", 2, BER_STRING_UTF8); }, "0C 02 61 62"},
    {"[0] string", [](Stream* s) { return writeCharacterString(s, "ab", 2, 0x80); }, "80 02 61 62"},
    {"string tag 0x1F", [](Stream* s) { return writeCharacterString(s, "ab", 2, 0x1F); }, nullptr},
    {"sequence 16384", [](Stream* s) { return writeSequence(s, 16384); }, "30 82 40 00"},
    {"set 16383", [](Stream* s) { return writeSet(s, 16383); }, "31 82 3F FF"},
    {"set 16384", [](Stream* s) { return writeSet(s, 16384); }, nullptr},
    {"constructed [1]", [](Stream* s) { return writeConstructed(s, 3, 1); }, "A1 03"},
    {"constructed default", [](Stream* s) { return writeConstructed(s, 3, TAG_DEFAULT); }, "30 03"},
    {"octet string hole", [](Stream* s) { return writeOctetStringHole(s, 300, TAG_DEFAULT); }, "04 82 01 2C"},
    {"bit string hole", [](Stream* s) { return writeBitStringHole(s, 4, TAG_DEFAULT); }, "03 05 00"},
    {"bit string hole 16384", [](Stream* s) { return writeBitStringHole(s, 16384, TAG_DEFAULT); }, nullptr},
    {"generic hole", [](Stream* s) { return writeGenericHole(s, 2, BER_STRING_PRINTABLE); }, "13 02"},
    {"UTCTime 2049-12-31 23:59:59", [](Stream* s) { return writeUTCTime(s, 2524607999, TAG_DEFAULT); }, "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A"},
    {"UTCTime 2050-01-01 refused", [](Stream* s) { return writeUTCTime(s, 2524608000, TAG_DEFAULT); }, nullptr},
    {"UTCTime before the window", [](Stream* s) { return writeUTCTime(s, 788399999, TAG_DEFAULT); }, nullptr},
    {"UTCTime 1994-12-26", [](Stream* s) { return writeUTCTime(s, 788400000, TAG_DEFAULT); }, "17 0D 39 34 31 32 32 36 30 30 30 30 30 30 5A"},
    {"GeneralizedTime 2050-01-01", [](Stream* s) { return writeGeneralizedTime(s, 2524608000, TAG_DEFAULT); }, "18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A"},
    {"GeneralizedTime [4]", [](Stream* s) { return writeGeneralizedTime(s, 1893456000, 4); }, "84 0F 32 30 33 30 30 31 30 31 30 30 30 30 30 30 5A"},
    {"GeneralizedTime 9999-12-31 23:59:59", [](Stream* s) { return writeGeneralizedTime(s, 253402300799, TAG_DEFAULT); }, "18 0F 39 39 39 39 31 32 33 31 32 33 35 39 35 39 5A"},
    {"GeneralizedTime year 10000", [](Stream* s) { return writeGeneralizedTime(s, 253402300800, TAG_DEFAULT); }, nullptr},
};

// The stream is opened anew for each row, since an error latched by a refused row would make the
// rows after it fail as well.
TEST(Asn1Writer, Table) {
  for (const WriterCase& writerCase : kWriterCases) {
    SCOPED_TRACE(writerCase.name);
    int32_t status = 0;
    // 64 bytes leave ample room: the longest expected output is a GeneralizedTime of 2 + 15 = 17
    // bytes. A refused row therefore fails on its value and not for lack of space.
    Bytes buffer(64);
    Stream stream;
    sMemOpen(&stream, buffer.data(), static_cast<int32_t>(buffer.size()));
    status = writerCase.write(&stream);
    // A refusal must show in three places: the return value, the status latched in the stream, and
    // an end of data still at 0. The last one means that the value is checked before the tag byte
    // goes out.
    if (writerCase.hex == nullptr) {
      EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
      EXPECT_EQ(stream.status, QUIL_ERROR_INTERNAL);
      EXPECT_EQ(stream.bufEnd, 0);  // nothing written
    } else {
      EXPECT_EQ(status, QUIL_OK);
      // The stream position is the number of bytes written, so cutting the buffer there makes a
      // surplus or missing byte show up in the comparison.
      buffer.resize(static_cast<size_t>(stell(&stream)));
      // Both sides go through toHex, so a mismatch prints as readable hex and the spacing in the
      // table doesn't matter.
      EXPECT_EQ(toHex(buffer), toHex(hexBytes(writerCase.hex)));
    }
    (void)sMemDisconnect(&stream);
  }
}

// A null-stream pass advances by exactly what a memory-stream pass writes.
TEST(Asn1Writer, NullStreamMeasuresWhatMemoryGets) {
  for (const WriterCase& writerCase : kWriterCases) {
    // Refused rows have no expected bytes to measure, and hexBytes can't build a string from a
    // null pointer.
    if (writerCase.hex == nullptr) continue;
    SCOPED_TRACE(writerCase.name);
    Stream nullStream;
    sMemNullOpen(&nullStream);
    ASSERT_EQ(writerCase.write(&nullStream), QUIL_OK);
    // For a hole this counts the header alone: the octet string hole of 300 advances by 4, not
    // 304, because the content is left for the caller to write.
    EXPECT_EQ(stell(&nullStream), static_cast<int32_t>(hexBytes(writerCase.hex).size()));
    (void)sMemClose(&nullStream);
  }
}

TEST(Asn1Writer, SizesMatchTheBytesWritten) {
  // A length of 0x7FEFFFEF takes a 6-byte header, one tag byte plus 84 and four length bytes,
  // which gives 0x7FEFFFF5. One more is refused with 0, a result no real object can have, since
  // even an empty one takes 2 bytes.
  EXPECT_EQ(sizeofObject(0x7FEFFFEF), 0x7FEFFFF5);
  EXPECT_EQ(sizeofObject(0x7FEFFFF0), 0);
  EXPECT_EQ(sizeofObject(-1), 0);
  // The short form has a lower limit: 16368 plus a 4-byte header is 16372, and 16369 already gives
  // 0.
  EXPECT_EQ(sizeofShortObject(16368), 16372);
  EXPECT_EQ(sizeofShortObject(16369), 0);
  // These lengths sit on both sides of each growth of the header: 127 needs 2 bytes, 128 needs 3,
  // 256 needs 4, 65536 needs 5 and 16777216 needs 6.
  for (const int64_t length : {0, 1, 127, 128, 255, 256, 65535, 65536, 16777215, 16777216, 0x7FEFFFEF}) {
    SCOPED_TRACE(length);
    Stream nullStream;
    sMemNullOpen(&nullStream);
    ASSERT_EQ(writeSequence(&nullStream, length), QUIL_OK);
    // writeSequence puts out only the tag and length, so the content length is added by hand. For
    // 128 that is 3 + 128 = 131.
    EXPECT_EQ(sizeofObject(length), stell(&nullStream) + length);
  }
}

// Writes value with the writer, reads it back with the reader, and compares.
template <typename Value, typename Write, typename Read>
void expectRoundTrip(Value value, Write write, Read read) {
  // The bytes are copied out of the writing stream and must outlive the reading stream below,
  // which is connected to this vector's memory.
  const Bytes bytes = writeToMemory([&](Stream* s) { return write(s, value); });
  Stream stream;
  sMemConnect(&stream, bytes.data(), static_cast<int32_t>(bytes.size()));
  Value readBack{};
  EXPECT_EQ(read(&stream, &readBack), QUIL_OK) << value;
  EXPECT_EQ(readBack, value);
  // Nothing may be left over: a reader that returned the right value but stopped short of the
  // object's end would put the next read out of step.
  EXPECT_EQ(sMemDataLeft(&stream), 0);
  (void)sMemDisconnect(&stream);
}

// Every writer's output reads back to its value.
TEST(Asn1Writer, OutputReadsBack) {
  // The values cover the step from one content byte to two at 128, where the sign byte comes in,
  // and the largest integer the writer accepts.
  for (const int32_t value : {0, 1, 127, 128, 255, 256, 65535, 0x7FEFFFFE}) {
    expectRoundTrip(value, [](Stream* s, int32_t v) { return writeShortInteger(s, v, TAG_DEFAULT); },
                    [](Stream* s, int32_t* v) { return readShortIntegerTag(s, v, TAG_DEFAULT); });
  }
  // The flag words range from no bits at all to 23 bits, so both the unused-bit count and the
  // number of content bytes vary. Writer and reader must be given the same tag, here 5.
  for (const int32_t flags : {0, 1, 2, 0x80, 0x100, 0x101, 0xFFFF, 0x12345, 0x7F708F}) {
    expectRoundTrip(flags, [](Stream* s, int32_t v) { return writeBitString(s, v, 5); },
                    [](Stream* s, int32_t* v) { return readBitStringTag(s, v, 5); });
  }
  // 999 is the largest enumerated value the writer takes; the table has 1000 refused.
  for (const int32_t value : {0, 1, 999}) {
    expectRoundTrip(value, [](Stream* s, int32_t v) { return writeEnumerated(s, v, TAG_DEFAULT); },
                    [](Stream* s, int32_t* v) { return readEnumeratedTag(s, v, TAG_DEFAULT); });
  }
  // Only these two words are tried, because the writer refuses other values such as 1.
  for (const int32_t value : {TRUE_WORD, FALSE_WORD}) {
    expectRoundTrip(value, [](Stream* s, int32_t v) { return writeBoolean(s, v, 9); },
                    [](Stream* s, int32_t* v) { return readBooleanTag(s, v, 9); });
  }
  // Times across the window, in both forms.
  for (const int64_t when : {int64_t{788400000}, int64_t{1726444801}, int64_t{2081375999}}) {
    // The times must lie inside the reader's window. It clamps later ones, as TimeFormByDate shows
    // for 2524608000, and a clamped time would not compare equal.
    expectRoundTrip(when, [](Stream* s, int64_t v) { return writeUTCTime(s, v, TAG_DEFAULT); },
                    [](Stream* s, int64_t* v) { return readUTCTimeTag(s, v, TAG_DEFAULT); });
    expectRoundTrip(when, [](Stream* s, int64_t v) { return writeGeneralizedTime(s, v, 3); },
                    [](Stream* s, int64_t* v) { return readGeneralizedTimeTag(s, v, 3); });
  }
  // Octet and character strings, integers from bytes.
  const Bytes payload = hexBytes("00 01 80 FF 7F");
  // The payload mixes a leading zero, a byte with the top bit set and FF, which an octet string
  // must carry through unchanged.
  const Bytes octets = writeToMemory([&](Stream* s) { return writeOctetString(s, payload.data(), 5, 7); });
  Stream stream;
  sMemConnect(&stream, octets.data(), static_cast<int32_t>(octets.size()));
  uint8_t buffer[8];
  int32_t length = 0;
  EXPECT_EQ(readOctetStringTag(&stream, buffer, &length, 1, 8, 7), QUIL_OK);
  EXPECT_EQ(Bytes(buffer, buffer + length), payload);
  (void)sMemDisconnect(&stream);
  // The last three payload bytes are 80 FF 7F. The top bit is set, so the writer puts a 00 in
  // front and the content is 4 bytes long.
  const Bytes integer = writeToMemory([&](Stream* s) { return writeInteger(s, payload.data() + 2, 3, TAG_DEFAULT); });
  // The same stream object is connected again, which is why it was disconnected from the octet
  // string first.
  sMemConnect(&stream, integer.data(), static_cast<int32_t>(integer.size()));
  EXPECT_EQ(readIntegerTag(&stream, buffer, 8, &length, TAG_DEFAULT), QUIL_OK);
  // The reader must drop the added sign byte, so length comes back as 3 and the bytes equal what
  // was passed in.
  EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(payload.begin() + 2, payload.end()));
  (void)sMemDisconnect(&stream);
}

TEST(Asn1Writer, TimeFormByDate) {
  // The two times are one second apart, the last of 2049 and the first of 2050. UTCTime has a
  // two-digit year and the writer refuses it from 2050 on, so a caller picks the form with this
  // function first.
  EXPECT_EQ(timeTagForDate(2524607999), BER_TIME_UTC);
  EXPECT_EQ(timeTagForDate(2524608000), BER_TIME_GENERALIZED);
  // The reader takes 2050 back from GeneralizedTime without error, never as 1950.
  const Bytes bytes = writeToMemory([](Stream* s) { return writeGeneralizedTime(s, 2524608000, TAG_DEFAULT); });
  Stream stream;
  sMemConnect(&stream, bytes.data(), static_cast<int32_t>(bytes.size()));
  int64_t read = 0;
  EXPECT_EQ(readGeneralizedTimeTag(&stream, &read, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(read, MAX_ENCODED_TIME);  // the window's clamp, not 1950
  (void)sMemDisconnect(&stream);
}

TEST(Asn1Writer, SignedBignumSize) {
  struct SizeCase {
    const char* hex;
    int32_t size;
  };
  // The size is that of the number with room for a sign bit, or bits / 8 + 1. 7F has 7 bits and
  // takes 1 byte, 80 has 8 and takes 2, 8000 has 16 and takes 3. Leading zeros in the input don't
  // count, so 00FF gives 2, just as FF does.
  const SizeCase cases[] = {{"01", 1}, {"7F", 1}, {"80", 2}, {"FF", 2}, {"0100", 2},
                            {"8000", 3}, {"00FF", 2}, {"", 0}};
  for (const SizeCase& sizeCase : cases) {
    const Bytes bytes = hexBytes(sizeCase.hex);
    Bignum bignum;
    BN_init(&bignum);
    // An assertion, because the size of a number that failed to load would mean nothing.
    ASSERT_NE(BN_bin2bn(bytes.data(), static_cast<int32_t>(bytes.size()), &bignum), nullptr);
    EXPECT_EQ(signedBignumSize(&bignum), sizeCase.size) << sizeCase.hex;
    // The INTEGER writer agrees on the same bytes, stripped of leading zeros.
    if (sizeCase.size > 0) {
      // For 00FF start is 1, so the writer gets FF alone, adds the sign byte itself and writes 02
      // 02 00 FF. Those 4 bytes equal sizeofObject(2).
      const size_t start = (bytes[0] == 0) ? 1 : 0;
      const Bytes written = writeToMemory([&](Stream* s) {
        return writeInteger(s, bytes.data() + start, static_cast<int32_t>(bytes.size() - start), TAG_DEFAULT);
      });
      EXPECT_EQ(static_cast<int32_t>(written.size()), sizeofObject(sizeCase.size));
    }
  }
  // A null bignum counts as size 0 and must not be dereferenced.
  EXPECT_EQ(signedBignumSize(nullptr), 0);
}

// A full memory stream's failure stays latched: write a structure, check once.
TEST(Asn1Writer, OverflowLatchesForTheRest) {
  // Four bytes are too few on purpose: the sequence header takes 2 and the integer 1000 takes 4
  // (02 02 03 E8), so the second write overflows.
  uint8_t buffer[4];
  Stream stream;
  sMemOpen(&stream, buffer, sizeof(buffer));
  (void)writeSequence(&stream, 6);
  (void)writeShortInteger(&stream, 1000, TAG_DEFAULT);
  // The first two results are dropped, and this last call must still report the overflow. That
  // lets a caller write a whole structure and test only the final status.
  EXPECT_EQ(writeNull(&stream, TAG_DEFAULT), QUIL_ERROR_OVERFLOW);
  (void)sMemClose(&stream);
}

}  // namespace
}  // namespace qv
