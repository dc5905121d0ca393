// The big-number forms of the SSH/TLS/PGP integers.
#include "bignum/bignum.h"
#include "encodings_test_util.h"

using namespace qv;
using qvtest::hex;

// Big numbers are sized, read and written in the SSH and PGP integer forms and compared with hex
// text. makeBignum and bignumBytes convert between hex bytes and Bignum, so the tables can hold
// plain strings. The size and write tests compare the results with the byte-based writers, which
// must agree with the big-number ones. Each Bignum is passed to BN_init before its first use.
TEST(WireBignum, SizeofInteger32) {
  struct Case {
    const char* value;
    // The size is four prefix bytes, the value, and a zero byte if the top bit is set: 7F needs 4
    // + 1 = 5, 80 needs 4 + 1 + 1 = 6, and FFFF needs 4 + 2 + 1 = 7.
    int32_t size;
  } cases[] = {{"7F", 5}, {"80", 6}, {"01FF", 6}, {"FFFF", 7}, {"010001", 7}};
  for (const auto& c : cases) {
    const qvtest::Bytes bytes = hex(c.value);
    Bignum bn;
    BN_init(&bn);
    ASSERT_NE(BN_bin2bn(bytes.data(), static_cast<int32_t>(bytes.size()), &bn), nullptr);
    EXPECT_EQ(sizeofBignumInteger32(&bn), c.size) << c.value;
    // The size is what writeInteger32 writes for the same bytes.
    qvtest::WriteStream ws;
    ASSERT_EQ(writeInteger32(ws.get(), bytes.data(), static_cast<int32_t>(bytes.size())), QUIL_OK);
    EXPECT_EQ(static_cast<int32_t>(ws.written().size()), c.size) << c.value;
  }
  Bignum zero;
  BN_init(&zero);
  // Zero has no size here: the result is an error code, so callers must check it before adding it
  // to a total.
  EXPECT_EQ(sizeofBignumInteger32(&zero), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sizeofBignumInteger32(nullptr), QUIL_ERROR_INTERNAL);
}

namespace {

Bignum makeBignum(const char* hexValue) {
  const qvtest::Bytes bytes = hex(hexValue);
  Bignum bn;
  BN_init(&bn);
  // EXPECT is used because the fatal ASSERT forms only work in functions that return void.
  EXPECT_NE(BN_bin2bn(bytes.data(), static_cast<int32_t>(bytes.size()), &bn), nullptr);
  return bn;
}

qvtest::Bytes bignumBytes(const Bignum& bn) {
  qvtest::Bytes out(512);
  const int32_t length = BN_bn2bin(&bn, out.data());
  // A negative result would turn into a huge size_t, so anything not above zero gives an empty
  // value.
  out.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return out;
}

}  // namespace

TEST(WireBignum, ReadTable) {
  using Reader = int32_t (*)(Stream*, Bignum*);
  // 0064 announces 100 bytes, and the 200 hex digits supply them. That is below the minimum of 126
  // but still reported as too short for security instead of malformed.
  const std::string v100 = "0064" + std::string(200, 'A');
  // 0080 announces 128 bytes, of which the first is zero, so 127 remain, just enough for the
  // minimum of 126.
  const std::string v128 = "0080 00" + std::string(254, 'C');
  // Bounds are bytes, except for the Ubits readers, which take bits: 1008 bits are 126 bytes, and
  // 0320 is 800 bits or 100 bytes. That row has no value bytes, so the refusal comes from the
  // prefix alone.
  struct Case {
    const char* name;
    std::string input;
    Reader reader;
    int32_t status;
    // Bad data stays in the stream, while QUIL_ERROR_NOSECURE is only returned.
    bool latched;
    // A null value stands for the digits of v128, which the loop fills in.
    const char* value;
  } cases[] = {
      {"mpint 80", "00000002 0080",
       [](Stream* s, Bignum* b) { return readBignumInteger32(s, b, 1, 512, nullptr); }, QUIL_OK,
       false, "80"},
      {"negative mpint", "00000001 80",
       [](Stream* s, Bignum* b) { return readBignumInteger32(s, b, 1, 512, nullptr); },
       QUIL_ERROR_BADDATA, true, ""},
      {"MPI 511", "0009 01FF",
       [](Stream* s, Bignum* b) { return readBignumInteger16Ubits(s, b, 1, 4096, nullptr); },
       QUIL_OK, false, "01ff"},
      {"16U", "0003 010203",
       [](Stream* s, Bignum* b) { return readBignumInteger16U(s, b, 1, 512, nullptr); }, QUIL_OK,
       false, "010203"},
      {"checked, 100 bytes", v100,
       [](Stream* s, Bignum* b) { return readBignumInteger16UChecked(s, b, 126, 512); },
       QUIL_ERROR_NOSECURE, false, ""},
      {"checked, 127 bytes", v128,
       [](Stream* s, Bignum* b) { return readBignumInteger16UChecked(s, b, 126, 512); }, QUIL_OK,
       false, nullptr},
      {"checked MPI, 800 bits", "0320",
       [](Stream* s, Bignum* b) { return readBignumInteger16UbitsChecked(s, b, 1008, 4096); },
       QUIL_ERROR_NOSECURE, false, ""},
      {"value 1 is refused by the import", "00000001 01",
       [](Stream* s, Bignum* b) { return readBignumInteger32(s, b, 1, 512, nullptr); },
       QUIL_ERROR_BADDATA, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ReadStream rs(hex(c.input));
    Bignum bn;
    BN_init(&bn);
    EXPECT_EQ(c.reader(rs.get(), &bn), c.status);
    EXPECT_EQ(rs.stream.status, c.latched ? c.status : 0);
    if (c.status == QUIL_OK) {
      // The offset 7 passes over "0080 00", both prefix and leading zero, because the imported
      // number has no leading zeros.
      EXPECT_EQ(bignumBytes(bn), hex(c.value != nullptr ? c.value : v128.c_str() + 7));
    }
  }
  // An upper bound the value reaches is refused.
  qvtest::ReadStream rs(hex("00000002 0100"));
  Bignum bn, bound = makeBignum("0100");
  BN_init(&bn);
  // The value and the bound are both 256, so the bound is exclusive: a value must stay below it.
  EXPECT_EQ(readBignumInteger32(rs.get(), &bn, 1, 512, &bound), QUIL_ERROR_BADDATA);
}

TEST(WireBignum, Writers) {
  // The Ubits prefix counts bits, so 01FF gets 9 and 01 gets 1, while the 16U prefix counts bytes.
  // Only the 32-bit form puts a zero byte before 80.
  struct Case {
    int32_t (*writer)(Stream*, const Bignum*);
    const char* value;
    const char* expected;
  } cases[] = {{writeBignumInteger32, "80", "00000002 0080"},
               {writeBignumInteger16U, "05", "0001 05"},
               {writeBignumInteger16Ubits, "01FF", "0009 01FF"},
               {writeBignumInteger16Ubits, "01", "0001 01"}};
  for (const auto& c : cases) {
    const Bignum bn = makeBignum(c.value);
    qvtest::WriteStream ws;
    EXPECT_EQ(c.writer(ws.get(), &bn), QUIL_OK);
    EXPECT_EQ(ws.written(), hex(c.expected)) << c.value;
  }
  // The byte form of 01 FF writes the same prefix as the big number 0x1FF.
  qvtest::WriteStream bytesForm;
  const qvtest::Bytes raw = hex("01FF");
  ASSERT_EQ(writeInteger16Ubits(bytesForm.get(), raw.data(), 2), QUIL_OK);
  EXPECT_EQ(bytesForm.written(), hex("0009 01FF"));
  Bignum zero;
  BN_init(&zero);
  qvtest::WriteStream ws;
  EXPECT_EQ(writeBignumInteger32(ws.get(), &zero), QUIL_ERROR_INTERNAL);
  // The refusal is also left in the stream, so a caller that checks only at the end still sees it.
  EXPECT_EQ(ws.stream.status, QUIL_ERROR_INTERNAL);
}
