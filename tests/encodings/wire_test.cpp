// SSH/TLS/PGP numbers, strings and integers: RFC 4251 section 5 examples, the library's bounds,
// the short-key check, latching, and refusal of every truncated encoding.
#include <cstring>

#include "encodings/wire_integer.h"
#include "encodings_test_util.h"

using namespace qv;
using qvtest::Bytes;
using qvtest::hex;
using qvtest::ReadStream;
using qvtest::WriteStream;

namespace {

// Integer readers by name, so that one table drives them all.
using IntegerReader = int32_t (*)(Stream*, void*, int32_t*, int32_t, int32_t);

// The tests check the SSH, TLS and PGP number, string and integer functions against fixed byte
// strings. Table rows pair an input with a function pointer, and each row gets a new stream,
// because most errors stay in the stream once they occur. After a call, the tests compare the
// returned status, the stream status, the reported length and the buffer contents. Later loops cut
// valid encodings short and pass bad bounds to separate truncation from argument errors.
struct IntegerCase {
  const char* name;
  IntegerReader reader;
  const char* input;
  // Both bounds count bytes, even for readInteger16Ubits, whose prefix counts bits: 0011 is 17
  // bits, which needs 3 bytes and exceeds a maximum of 2.
  int32_t minLength;
  int32_t maxLength;
  int32_t status;
  const char* value;  // expected bytes when status is QUIL_OK
  bool latched;       // whether a failure stays in the stream
};

}  // namespace

TEST(WireNumbers, ReadTable) {
  struct Case {
    const char* input;
    int32_t (*reader)(Stream*);
    // Values and errors share one return value, so a negative result is an error. That is why a
    // number with the top bit set cannot be returned.
    int32_t expected;
  } cases[] = {
      {"0000", readUint16, 0},
      {"FFFF", readUint16, 65535},
      {"1234", readUint16, 0x1234},
      {"7FEFFFFE", readUint32, 0x7FEFFFFE},
      {"7FF00000", readUint32, QUIL_ERROR_BADDATA},
      {"80000000", readUint32, QUIL_ERROR_BADDATA},
      {"FFFFFFFF", readUint32, QUIL_ERROR_BADDATA},
      {"00000000", readUint32, 0},
      {"0000001D", readUint32, 29},
  };
  for (const Case& c : cases) {
    ReadStream rs(hex(c.input));
    EXPECT_EQ(c.reader(rs.get()), c.expected) << c.input;
    // A negative expectation must also be found in the stream; a value leaves the stream at 0.
    EXPECT_EQ(rs.stream.status, c.expected < 0 ? c.expected : 0) << c.input << " latched";
  }
}

TEST(WireNumbers, Times) {
  // Both ends of the readable range are inclusive: 788400000 and 2081375999 pass, and one second
  // outside either is refused.
  struct Case {
    const char* input;
    int32_t status;
  } cases[] = {
      {"2EFE0780", QUIL_OK},             // 788400000, 1994-12-26
      {"2EFE077F", QUIL_ERROR_BADDATA},  // 788399999
      {"7C0F46FF", QUIL_OK},             // 2081375999, 2035-12-15 23:59:59
      {"7C0F4700", QUIL_ERROR_BADDATA},
      {"80000000", QUIL_ERROR_BADDATA},
  };
  for (const Case& c : cases) {
    ReadStream rs(hex(c.input));
    time_t value = -1;
    EXPECT_EQ(readUint32Time(rs.get(), &value), c.status) << c.input;
    EXPECT_EQ(rs.stream.status, c.status);
    if (c.status != QUIL_OK) {
      // The variable starts at -1, so 0 shows that the reader clears it on failure.
      EXPECT_EQ(value, 0);
    }
  }
  {
    WriteStream ws;
    EXPECT_EQ(writeUint32Time(ws.get(), 1726444800), QUIL_OK);
    EXPECT_EQ(ws.written(), hex("66E77500"));
  }
  // The writer's lower limit is later than the reader's: 1726444800 is written and one second less
  // is refused. A time that was read successfully may therefore not be writable.
  for (time_t refused : {time_t{1726444799}, time_t{0x7FEFFFFF}, time_t{-1}}) {
    WriteStream ws;
    EXPECT_EQ(writeUint32Time(ws.get(), refused), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(ws.stream.status, QUIL_ERROR_INTERNAL);
  }
}

TEST(WireNumbers, Writers) {
  WriteStream ws;
  EXPECT_EQ(writeUint16(ws.get(), 0xABCD), QUIL_OK);
  EXPECT_EQ(writeUint32(ws.get(), 0x7FEFFFFE), QUIL_OK);
  // The argument is a 32-bit integer, so the upper four bytes of the output are zero.
  EXPECT_EQ(writeUint64(ws.get(), 0x01020304), QUIL_OK);
  // RFC 4251 section 5: uint32 value 699921578 (0x29b7f4aa) is 29 b7 f4 aa.
  EXPECT_EQ(writeUint32(ws.get(), 699921578), QUIL_OK);
  // All four writes share one stream, so a wrong width in one would shift everything after it.
  EXPECT_EQ(ws.written(), hex("ABCD 7FEFFFFE 0000000001020304 29b7f4aa"));
  struct Refusal {
    int32_t (*writer)(Stream*, int32_t);
    int32_t value;
  } refusals[] = {{writeUint16, 65536},
                  {writeUint16, -1},
                  {writeUint32, 0x7FEFFFFF},
                  {writeUint32, -1},
                  {writeUint64, 0x7FEFFFFF}};
  for (const Refusal& r : refusals) {
    // A refusal latches, so each refused value needs its own stream.
    WriteStream bad;
    EXPECT_EQ(r.writer(bad.get(), r.value), QUIL_ERROR_INTERNAL) << r.value;
    EXPECT_EQ(bad.stream.status, QUIL_ERROR_INTERNAL);
    // The range check comes before output, so no partial number is left behind.
    EXPECT_EQ(bad.written().size(), 0u);
  }
}

TEST(WireStrings, ReadTable) {
  using StringReader = int32_t (*)(Stream*, void*, int32_t, int32_t*);
  // A string may fill its buffer exactly, 4 bytes in 4, so no room is kept for a terminator. The
  // raw form also stores its four-byte prefix: 4 + 2 = 6 bytes do not fit in 5.
  struct Case {
    const char* name;
    StringReader reader;
    std::string input;
    int32_t bufferSize;
    int32_t status;
    const char* expected;
  } cases[] = {
      // RFC 4251 section 5: "testing" is 00 00 00 07 t e s t i n g.
      {"RFC 4251 string", readString32, "00000007 74657374696e67", 64, QUIL_OK, "74657374696e67"},
      {"empty string", readString32, "00000000", 64, QUIL_ERROR_BADDATA, ""},
      {"empty, Opt form", readString32Opt, "00000000", 64, QUIL_OK, ""},
      {"Opt form with data", readString32Opt, "00000002 4142", 64, QUIL_OK, "4142"},
      {"exactly the buffer", readString32, "00000004 01020304", 4, QUIL_OK, "01020304"},
      {"larger than buffer", readString32, "00000005 0102030405", 4, QUIL_ERROR_BADDATA, ""},
      {"16384 bytes", readString32, "00004000", 16383, QUIL_ERROR_BADDATA, ""},
      {"top bit set", readString32, "80000001 41", 64, QUIL_ERROR_BADDATA, ""},
      {"raw keeps prefix", readRawObject32, "00000003 414243", 64, QUIL_OK, "00000003414243"},
      {"raw, prefix must fit", readRawObject32, "00000002 4142", 5, QUIL_ERROR_BADDATA, ""},
      {"raw empty", readRawObject32, "00000000", 64, QUIL_ERROR_BADDATA, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadStream rs(hex(c.input));
    // The 0xEE filler makes the cleared first byte visible after a refusal.
    Bytes buffer(static_cast<size_t>(c.bufferSize), 0xEE);
    int32_t length = -1;
    EXPECT_EQ(c.reader(rs.get(), buffer.data(), c.bufferSize, &length), c.status);
    EXPECT_EQ(rs.stream.status, c.status) << "every refusal is latched";
    if (c.status == QUIL_OK) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), hex(c.expected));
    } else {
      EXPECT_EQ(length, 0);
      EXPECT_EQ(buffer[0], 0);
    }
  }
}

TEST(WireStrings, SkipAndWrite) {
  {
    // The skips take 0002 and two bytes, then an empty 32-bit item, then three bytes. The closing
    // 7F is reached only if each skip consumed exactly its own item.
    ReadStream rs(hex("0002 AAAA 00000000 00000003 BBBBBB 7F"));
    EXPECT_EQ(readUniversal16(rs.get()), QUIL_OK);
    EXPECT_EQ(readUniversal32(rs.get()), QUIL_OK);
    EXPECT_EQ(readUniversal32(rs.get()), QUIL_OK);
    EXPECT_EQ(sgetc(rs.get()), 0x7F);
  }
  {
    // 4000 is 16384, which is refused from the prefix with no data behind it.
    ReadStream rs(hex("00004000"));
    EXPECT_EQ(readUniversal32(rs.get()), QUIL_ERROR_BADDATA);
    EXPECT_EQ(rs.stream.status, QUIL_ERROR_BADDATA);
  }
  {
    ReadStream rs(hex("4000"));
    EXPECT_EQ(readUniversal16(rs.get()), QUIL_ERROR_BADDATA);
    EXPECT_EQ(rs.stream.status, QUIL_ERROR_BADDATA);
  }
  WriteStream ws;
  EXPECT_EQ(writeString32(ws.get(), "testing", 7), QUIL_OK);
  EXPECT_EQ(ws.written(), hex("00000007 74657374696e67"));
  WriteStream empty;
  // Empty strings are not written, although readString32Opt accepts them when reading.
  EXPECT_EQ(writeString32(empty.get(), "", 0), QUIL_ERROR_INTERNAL);
}

TEST(WireIntegers, ReadTable) {
  const std::string zero100 = "0064" + std::string(200, 'A');  // 100-byte 16U value
  // The array is not const because two rows start with null pointers and are filled in below. An
  // mpint prefix may exceed the maximum by two: with a maximum of 3, five bytes with two leading
  // zeros shrink to 3 and pass, while a prefix of 6 is refused. The checked readers split short
  // lengths in two: 100 bytes against a minimum of 126 is insecure, 62 bytes is just bad data.
  IntegerCase cases[] = {
      // RFC 4251 section 5 mpint examples.
      {"mpint 9a378f9b2e332a7", readInteger32, "00000008 09a378f9b2e332a7", 1, 512, QUIL_OK,
       "09a378f9b2e332a7", false},
      {"mpint 80", readInteger32, "00000002 0080", 1, 512, QUIL_OK, "80", false},
      {"mpint -1234 is negative", readInteger32, "00000002 edcc", 1, 512, QUIL_ERROR_BADDATA, "",
       true},
      {"mpint 80 without sign byte", readInteger32, "00000001 80", 1, 512, QUIL_ERROR_BADDATA, "",
       true},
      {"mpint zero", readInteger32, "00000000", 1, 512, QUIL_ERROR_BADDATA, "", true},
      {"mpint all zero bytes", readInteger32, "00000002 0000", 1, 512, QUIL_ERROR_BADDATA, "",
       true},
      {"mpint above maximum", readInteger32, "00000004 01020304", 1, 3, QUIL_ERROR_BADDATA, "",
       true},
      {"mpint prefix above max + 2", readInteger32, "00000006 000000010203", 1, 3,
       QUIL_ERROR_BADDATA, "", true},
      {"mpint two zeros within max + 2", readInteger32, "00000005 0000010203", 1, 3, QUIL_OK,
       "010203", false},
      {"mpint below minimum", readInteger32, "00000001 01", 2, 512, QUIL_ERROR_BADDATA, "", true},
      {"16U", readInteger16U, "0003 010203", 1, 512, QUIL_OK, "010203", false},
      {"16U leading zero", readInteger16U, "0003 000203", 1, 512, QUIL_OK, "0203", false},
      // RFC 4880 3.2: [00 01 01] is 1, [00 09 01 FF] is 511.
      {"MPI 1", readInteger16Ubits, "0001 01", 1, 512, QUIL_OK, "01", false},
      {"MPI 511", readInteger16Ubits, "0009 01FF", 1, 512, QUIL_OK, "01ff", false},
      {"MPI bits above maximum", readInteger16Ubits, "0011 010203", 1, 2, QUIL_ERROR_BADDATA, "",
       true},
      {"MPI 4097 bits", readInteger16Ubits, "1001 01", 1, 512, QUIL_ERROR_BADDATA, "", true},
      // The short-key check.
      {"checked 100 bytes", readInteger16UChecked, zero100.c_str(), 126, 512, QUIL_ERROR_NOSECURE,
       "", false},
      {"checked 128 with leading zero", readInteger16UChecked, nullptr, 126, 512, QUIL_OK, nullptr,
       false},
      {"checked 62 bytes is just bad", readInteger16UChecked, "003E", 126, 512, QUIL_ERROR_BADDATA,
       "", true},
      {"checked mpint 96 bytes", readInteger32Checked, "00000060", 126, 512, QUIL_ERROR_NOSECURE,
       "", false},
      {"checked point of 41 bytes", readInteger32Checked, "00000029", 61, 145, QUIL_ERROR_NOSECURE,
       "", false},
      {"checked point of 65 bytes", readInteger32Checked, nullptr, 61, 145, QUIL_OK, nullptr,
       false},
  };
  // The two long valid inputs.
  const std::string v128 = "0080 00" + std::string(254, 'C');
  // 0x41 is 65: the byte 04 and 64 more from the 128 digits.
  const std::string point = "00000041 04" + std::string(128, '5');
  // Rows are addressed by position, so a row added or removed earlier in the table shifts these
  // indices, and a null input would then reach hex. The strings must outlive the loop, since the
  // rows keep only their pointers.
  cases[17].input = v128.c_str();
  // Skipping 7 characters drops "0080 00", so the expected value is the 127 bytes after the
  // leading zero.
  cases[17].value = v128.c_str() + 7;
  cases[21].input = point.c_str();
  // The 9 characters skipped are the prefix and the space. The value starts at 04.
  cases[21].value = point.c_str() + 9;

  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReadStream rs(hex(c.input));
    Bytes buffer(512, 0xEE);
    int32_t length = -1;
    EXPECT_EQ(c.reader(rs.get(), buffer.data(), &length, c.minLength, c.maxLength), c.status);
    // Insecure lengths are returned but not latched, so the row states which kind of failure it
    // expects.
    EXPECT_EQ(rs.stream.status, c.latched ? c.status : 0);
    if (c.status == QUIL_OK) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), hex(c.value));
      // A successful read must take the whole encoding, including any leading zeros it strips.
      EXPECT_EQ(sMemDataLeft(rs.get()), 0);
    } else {
      EXPECT_EQ(length, 0);
      // Up to 16 bytes are checked for clearing, but no more than the maximum: with a maximum of
      // 3, only three bytes are looked at.
      const size_t cleared = static_cast<size_t>(std::min(c.maxLength, 16));
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(cleared)),
                Bytes(cleared, 0));
    }
  }
}

TEST(WireIntegers, SkippingAndArguments) {
  ReadStream rs(hex("00000002 0080 FF"));
  int32_t length = -1;
  // A null buffer skips the value but still reports its length. That is 1 and not 2, because the
  // sign byte is not counted.
  EXPECT_EQ(readInteger32(rs.get(), nullptr, &length, 1, 512), QUIL_OK);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(sgetc(rs.get()), 0xFF);

  // The minimum must be at least 1 and below the maximum, which may not exceed 512. The checked
  // readers want larger minimums: 62 and 60 are refused, while 126 and 61 are used above.
  struct Bounds {
    IntegerReader reader;
    int32_t minLength, maxLength;
  } bad[] = {{readInteger32, 0, 512},         {readInteger32, 5, 5},
             {readInteger32, 1, 513},         {readInteger16UChecked, 62, 512},
             {readInteger32Checked, 60, 145}, {readInteger16U, -1, 10}};
  for (const Bounds& b : bad) {
    ReadStream args(hex("00000002 0080"));
    EXPECT_EQ(b.reader(args.get(), nullptr, &length, b.minLength, b.maxLength), QUIL_ERROR_INTERNAL)
        << b.minLength << ".." << b.maxLength;
    // Argument errors latch as well, so later reads on the same stream cannot hide them.
    EXPECT_EQ(args.stream.status, QUIL_ERROR_INTERNAL);
  }
}

TEST(WireIntegers, Writers) {
  // Leading zeros are stripped before the prefix is worked out, so 000005 becomes 0001 05. The bit
  // prefix counts from the highest set bit: 01FF has 1 + 8 = 9 bits, 80 has 8.
  struct Case {
    int32_t (*writer)(Stream*, const void*, int32_t);
    const char* value;
    const char* expected;
  } cases[] = {
      {writeInteger32, "80", "00000002 0080"},
      // RFC 4251 section 5: 9a378f9b2e332a7 and 0 0 0 8 09 a3 78 f9 b2 e3 32 a7.
      {writeInteger32, "0009a378f9b2e332a7", "00000008 09a378f9b2e332a7"},
      {writeInteger16U, "000005", "0001 05"},
      {writeInteger16Ubits, "01FF", "0009 01FF"},
      {writeInteger16Ubits, "0001", "0001 01"},
      {writeInteger16Ubits, "80", "0008 80"},
  };
  for (const Case& c : cases) {
    WriteStream ws;
    const Bytes value = hex(c.value);
    EXPECT_EQ(c.writer(ws.get(), value.data(), static_cast<int32_t>(value.size())), QUIL_OK);
    EXPECT_EQ(ws.written(), hex(c.expected)) << c.value;
  }
  for (auto writer : {writeInteger16U, writeInteger16Ubits, writeInteger32}) {
    // Three zero bytes strip down to nothing, so zero is refused whatever its length.
    const Bytes zero = hex("000000");
    WriteStream ws;
    EXPECT_EQ(writer(ws.get(), zero.data(), 3), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(ws.stream.status, QUIL_ERROR_INTERNAL);
    WriteStream big;
    // 513 is one byte over the largest integer the writers take.
    const Bytes large(513, 1);
    EXPECT_EQ(writer(big.get(), large.data(), 513), QUIL_ERROR_INTERNAL);
  }
}

TEST(WireIntegers, EveryStrictPrefixIsRefused) {
  using Reader = int32_t (*)(Stream*, uint8_t*, int32_t*);
  // The lambdas fix the bounds and put the arguments in one order, since the string readers take
  // the buffer size before the length pointer.
  struct Case {
    const char* text;
    Reader reader;
  } cases[] = {
      {"00000008 09a378f9b2e332a7",
       [](Stream* s, uint8_t* b, int32_t* l) { return readInteger32(s, b, l, 1, 512); }},
      {"00000002 0080",
       [](Stream* s, uint8_t* b, int32_t* l) { return readInteger32(s, b, l, 1, 2); }},
      {"0003 010203",
       [](Stream* s, uint8_t* b, int32_t* l) { return readInteger16U(s, b, l, 1, 512); }},
      {"0009 01FF",
       [](Stream* s, uint8_t* b, int32_t* l) { return readInteger16Ubits(s, b, l, 1, 512); }},
      {"00000007 74657374696e67",
       [](Stream* s, uint8_t* b, int32_t* l) { return readString32(s, b, 512, l); }},
      {"00000003 414243",
       [](Stream* s, uint8_t* b, int32_t* l) { return readRawObject32(s, b, 512, l); }},
  };
  for (const Case& c : cases) {
    const Bytes full = hex(c.text);
    // The cuts start at one byte and stop one short of the full text, so they fall in the prefix
    // as well as in the value.
    for (size_t n = 1; n < full.size(); n++) {
      ReadStream rs(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)));
      Bytes buffer(512);
      int32_t length = -1;
      EXPECT_EQ(c.reader(rs.get(), buffer.data(), &length), QUIL_ERROR_UNDERFLOW)
          << c.text << " cut to " << n;
      EXPECT_EQ(length, 0);
    }
    // The uncut text must succeed, which proves that the underflows came from the cut and not from
    // a bad encoding.
    ReadStream whole(full);
    Bytes buffer(512);
    int32_t length = -1;
    EXPECT_EQ(c.reader(whole.get(), buffer.data(), &length), QUIL_OK) << c.text;
  }
}
