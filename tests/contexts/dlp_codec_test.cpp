// The value-pair codec as one table: each form written and read back, SSH's fixed halves, and
// values bounded by value (0 < v < bound) rather than by length.
#include <initializer_list>

#include "dlp_test_support.h"

namespace {

using dlptest::Bytes;

// The inputs, the bound and the decoder's outputs for one test. A Bignum added here must also join
// the constructor's list, because the codec calls expect initialised numbers.
struct Numbers {
  qv::Bignum r, s, bound, rOut, sOut;
  Numbers() {
    for (qv::Bignum* n : {&r, &s, &bound, &rOut, &sOut}) qv::BN_init(n);
  }
};

void setHex(qv::Bignum* n, const std::string& hex) {
  const Bytes bytes = rsatest::fromHex(hex);
  // A failed ASSERT returns from this helper only. The calling test is marked as failed but
  // carries on with its next line.
  ASSERT_NE(qv::BN_bin2bn(bytes.data(), static_cast<int32_t>(bytes.size()), n), nullptr);
}

constexpr char kQ[] = "db2c4572a8c3e7e43650eb7e7e77cca0947ed313";  // 160 bits

TEST(DlpValuesCodec, RoundTripsAndRefusals) {
  const struct {
    const char* name;
    int32_t format;
    std::string r, s;
    int32_t encodeStatus;
  } rows[] = {
      {"DER", QUIL_FORMAT_QUILVANE, "71082d16f247fe7d9c1340a1eec427e25b73cf42",
       "5a5a5a16f247fe7d9c1340a1eec427e25b73cf42", 0},
      {"DER, 15-byte r", QUIL_FORMAT_QUILVANE, "0102030405060708090a0b0c0d0e0f",
       "91082d16f247fe7d9c1340a1eec427e25b73cf42", 0},
      {"MPI", QUIL_FORMAT_PGP, "0102030405060708090a0b0c0d0e0f",
       "91082d16f247fe7d9c1340a1eec427e25b73cf42", 0},
      {"SSH, 19-byte r", qv::QUIL_IFORMAT_SSH, "7f082d16f247fe7d9c1340a1eec427e25b73cf",
       "91082d16f247fe7d9c1340a1eec427e25b73cf42", 0},
      {"SSH, 21-byte r", qv::QUIL_IFORMAT_SSH, "0171082d16f247fe7d9c1340a1eec427e25b73cf42",
       "01", QUIL_ERROR_INTERNAL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Numbers n;
    setHex(&n.r, row.r);
    setHex(&n.s, row.s);
    setHex(&n.bound, row.encodeStatus == 0 ? kQ : "ff" + std::string(kQ));
    uint8_t buffer[256];
    int32_t length = 0;
    ASSERT_EQ(qv::encodeDLValues(buffer, sizeof(buffer), &length, &n.r, &n.s, row.format),
              row.encodeStatus);
    // A refused encoding leaves nothing to decode, so the row ends here.
    if (row.encodeStatus != 0) continue;
    if (row.format == qv::QUIL_IFORMAT_SSH) {
      // SSH has no length fields, just two halves of 20 bytes. The 19-byte r is therefore padded
      // on the left to keep s at offset 20.
      ASSERT_EQ(length, 40);
      EXPECT_EQ(buffer[0], 0);  // the 19-byte r gets its leading zero
    }
    // The decoder takes 32 bytes at least: shorter pairs are never read.
    if (length < 32) continue;
    ASSERT_EQ(qv::decodeDLValues(buffer, length, &n.rOut, &n.sOut, &n.bound, row.format), 0);
    // Both sides go through stripZeros, so the leading zero digit of a table value such as 0102...
    // does not count as a difference.
    EXPECT_EQ(dlptest::hexOf(&n.rOut), rsatest::stripZeros(row.r));
    EXPECT_EQ(dlptest::hexOf(&n.sOut), rsatest::stripZeros(row.s));
    // Every strict prefix is refused, and so is a byte more.
    for (int32_t cut = 32; cut < length; cut++) {
      EXPECT_NE(qv::decodeDLValues(buffer, cut, &n.rOut, &n.sOut, &n.bound, row.format), 0) << cut;
    }
    // The additional byte still lies inside the 256-byte buffer, as the longest encoding here is
    // 46 bytes.
    EXPECT_NE(qv::decodeDLValues(buffer, length + 1, &n.rOut, &n.sOut, &n.bound, row.format), 0);
  }
}

TEST(DlpValuesCodec, ValuesOutsideTheBoundAndMalformedDer) {
  Numbers n;
  // With q as the bound, the accepted values are 1 to q - 1. Zero and q itself are the nearest
  // values outside.
  setHex(&n.bound, kQ);
  Bytes q = rsatest::fromHex(kQ);
  Bytes zero(20, 0);
  Bytes ok = rsatest::fromHex("11082d16f247fe7d9c1340a1eec427e25b73cf42");
  const auto ssh = [](const Bytes& r, const Bytes& s) {
    Bytes out = r;
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  // SEQUENCE { INTEGER r, INTEGER s } by hand
  const auto der = [](const Bytes& r, const Bytes& s) {
    // The 4 counts the tag and length bytes of both integers. For two 20-byte values the length
    // byte is 44. Lengths are written in one byte, so the content must stay under 128 bytes.
    Bytes out = {0x30, static_cast<uint8_t>(4 + r.size() + s.size()), 0x02,
                 static_cast<uint8_t>(r.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  // q begins with 0xdb, whose top bit would make a DER integer negative. The leading zero keeps it
  // positive, so the case fails on its value and not on its form.
  Bytes qDer = q;
  qDer.insert(qDer.begin(), 0);
  // Here the leading zero is superfluous, since ok begins with 0x11, and DER demands the shortest
  // form. The same 21 bytes also serve as the overlong half of the SSH case.
  Bytes padded = ok;
  padded.insert(padded.begin(), 0);
  Bytes negative = ok;
  negative[0] = 0x91;
  Bytes trailing = der(ok, ok);
  trailing.push_back(0);
  // Raising the SEQUENCE length from 44 to 45 puts the added byte inside the sequence, after s.
  // Otherwise it would be data behind the whole structure, which is a different error.
  trailing[1]++;
  const struct {
    const char* name;
    Bytes data;
    int32_t format;
    int32_t expected;
  } cases[] = {
      {"SSH r = 0", ssh(zero, ok), qv::QUIL_IFORMAT_SSH, QUIL_ERROR_BADDATA},
      {"SSH r = q", ssh(q, ok), qv::QUIL_IFORMAT_SSH, QUIL_ERROR_BADDATA},
      {"SSH s = q", ssh(ok, q), qv::QUIL_IFORMAT_SSH, QUIL_ERROR_BADDATA},
      {"SSH 41 bytes", ssh(ok, padded), qv::QUIL_IFORMAT_SSH, QUIL_ERROR_INTERNAL},
      {"DER valid", der(ok, ok), QUIL_FORMAT_QUILVANE, 0},
      {"DER r = q", der(qDer, ok), QUIL_FORMAT_QUILVANE, QUIL_ERROR_BADDATA},
      {"DER non-minimal", der(padded, ok), QUIL_FORMAT_QUILVANE, QUIL_ERROR_BADDATA},
      {"DER negative", der(negative, ok), QUIL_FORMAT_QUILVANE, QUIL_ERROR_BADDATA},
      {"DER inner data after s", trailing, QUIL_FORMAT_QUILVANE, QUIL_ERROR_BADDATA},
      {"unknown format", der(ok, ok), QUIL_FORMAT_CMS, QUIL_ERROR_INTERNAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::decodeDLValues(c.data.data(), static_cast<int32_t>(c.data.size()), &n.rOut,
                                 &n.sOut, &n.bound, c.format),
              c.expected)
        << c.name;
    if (c.expected != 0) {
      // The outputs are shared by all cases and hold nonzero values after the valid DER row. Zeros
      // after the next refusal therefore show that the decoder cleared them, even when only one of
      // the two values was bad.
      EXPECT_TRUE(qv::BN_is_zero(&n.rOut) && qv::BN_is_zero(&n.sOut)) << c.name;
    }
  }
}

}  // namespace
