// The encoding checker and the object-length getters.
#include <string>

#include "tests/encodings/asn1_test_util.h"

namespace qv {
namespace {

using asn1test::Bytes;
using asn1test::concat;
using asn1test::hexBytes;

// Feeds hand-built encodings to the object checker and to the functions that measure an object's
// length. checkCases is one table with two users: the Table test expects each row's status, and
// the prefix test cuts the short valid rows at each length and expects a refusal. Front says which
// entry point runCheck calls, which matters because the certificate one also looks inside OCTET
// STRINGs and BIT STRINGs. The larger tests depend on nesting: each SEQUENCE puts its content two
// levels deeper, and the number of items allowed depends on that level.
enum class Front { Normal, Certificate, Message };

// Gives the entry points one shape. The normal one reports no length, so *length is left at 0 for
// it.
int32_t runCheck(Front front, const Bytes& bytes, int32_t* length) {
  *length = 0;
  switch (front) {
    case Front::Normal:
      return checkObjectEncoding(bytes.data(), static_cast<int32_t>(bytes.size()));
    case Front::Certificate:
      return checkCertObjectEncodingLength(bytes.data(), static_cast<int32_t>(bytes.size()), length);
    default:
      return checkObjectEncodingLength(bytes.data(), static_cast<int32_t>(bytes.size()), length);
  }
}

// bytes may go on after the object: the first row has two stray bytes and still passes, because
// the checker judges the first object only.
struct CheckCase {
  const char* name;
  Bytes bytes;
  Front front;
  int32_t status;
};

// DER of n INTEGERs 02 01 05 inside one SEQUENCE.
Bytes sequenceOfIntegers(int32_t count) {
  Bytes content;
  for (int32_t i = 0; i < count; i++) {
    content.insert(content.end(), {0x02, 0x01, 0x05});
  }
  // Uses the two-byte length form for any count: 999 INTEGERs are 2997 bytes, 0B B5.
  Bytes header = {0x30, 0x82, static_cast<uint8_t>(content.size() >> 8),
                  static_cast<uint8_t>(content.size())};
  return concat(header, content);
}

// depth SEQUENCEs nested around a NULL, each in the shortest length form.
Bytes nestedSequences(int32_t depth) {
  Bytes inner = hexBytes("05 00");
  for (int32_t i = 0; i < depth; i++) {
    Bytes header = {0x30};
    // Each level adds 2 bytes to the NULL's 2, so the table's depths of 24 and 25 make 50 and 52
    // bytes and stay in the short form.
    if (inner.size() < 128) {
      header.push_back(static_cast<uint8_t>(inner.size()));
    } else {
      header.insert(header.end(), {0x81, static_cast<uint8_t>(inner.size())});
    }
    inner = concat(header, inner);
  }
  return inner;
}

// SEQUENCE { OID, OCTET STRING { inner } }, as an extension.
Bytes oidThenOctets(const std::string& innerHex) {
  const Bytes inner = hexBytes(innerHex);
  // One length byte here and one below, so inner and the 7 bytes beside it must stay under 128
  // together.
  Bytes octets = {0x04, static_cast<uint8_t>(inner.size())};
  octets = concat(octets, inner);
  Bytes content = concat(hexBytes("06 03 55 1D 13"), octets);
  Bytes header = {0x30, static_cast<uint8_t>(content.size())};
  return concat(header, content);
}

const std::string kLongOid31 =
    "06 1F 2B 06 01 04 01 82 37 15 08 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16";
// Differs from kLongOid31 in the ninth content byte alone, 09 for 08, so a different result can
// only come from the arc.
const std::string kOtherOid31 =
    "06 1F 2B 06 01 04 01 82 37 15 09 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16";

std::vector<CheckCase> checkCases() {
  // Under the certificate kind an OCTET STRING is walked only if its content looks like one object
  // that fills it exactly. 30 04 around four bytes is walked, and a fault inside then fails the
  // whole; 30 05 around the same four is left opaque and passes. The normal kind doesn't look
  // inside. A BIT STRING needs its unused-bits octet even when it holds no bits: 03 01 00 passes,
  // 03 00 doesn't, and 03 01 07 claims unused bits where there are none.
  return {
      {"object then trailing bytes", hexBytes("30 03 02 01 05 FF FF"), Front::Normal, QUIL_OK},
      {"INTEGER longer than its SEQUENCE", hexBytes("30 03 02 02 05"), Front::Normal, QUIL_ERROR_BADDATA},
      {"00 00 alone", hexBytes("00 00"), Front::Normal, QUIL_OK},
      {"00 01", hexBytes("00 01"), Front::Normal, QUIL_ERROR_BADDATA},
      {"empty [4] in a SEQUENCE", hexBytes("30 02 84 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"empty [3] in a SEQUENCE", hexBytes("30 02 83 00"), Front::Normal, QUIL_OK},
      {"empty constructed [0]", hexBytes("30 02 A0 00"), Front::Normal, QUIL_OK},
      {"empty OCTET STRING at level 2", hexBytes("30 02 04 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"empty OCTET STRING at level 14", concat(hexBytes("30 10 30 0E 30 0C 30 0A 30 08 30 06 30 04 30 02"), hexBytes("04 00")), Front::Normal, QUIL_OK},
      {"empty INTEGER", hexBytes("30 02 02 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"NULL with content", hexBytes("30 03 05 01 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"BOOLEAN of 2 bytes", hexBytes("30 04 01 02 00 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"indefinite SEQUENCE", hexBytes("30 80 02 01 05 00 00"), Front::Normal, QUIL_OK},
      {"indefinite primitive", hexBytes("30 80 02 80 05 00 00 00 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"indefinite without its EOC", hexBytes("30 80 02 01 05"), Front::Normal, QUIL_ERROR_BADDATA},
      {"BIT STRING unused bits 8", hexBytes("03 02 08 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"empty BIT STRING", hexBytes("03 01 00"), Front::Normal, QUIL_OK},
      {"empty BIT STRING in a SEQUENCE", hexBytes("30 05 03 01 00 05 00"), Front::Normal, QUIL_OK},
      {"empty BIT STRING in a certificate", hexBytes("30 03 03 01 00"), Front::Certificate, QUIL_OK},
      {"empty BIT STRING with unused bits", hexBytes("03 01 07"), Front::Normal, QUIL_ERROR_BADDATA},
      {"BIT STRING without its unused-bits octet", hexBytes("30 02 03 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"UTCTime", hexBytes("17 0D 33 30 30 31 30 31 30 30 30 30 30 30 5A"), Front::Normal, QUIL_OK},
      {"UTCTime with offset", hexBytes("17 0D 33 30 30 31 30 31 30 30 30 30 30 30 2B"), Front::Normal, QUIL_ERROR_BADDATA},
      {"GeneralizedTime of 13", hexBytes("18 0D 33 30 30 31 30 31 30 30 30 30 30 30 5A"), Front::Normal, QUIL_ERROR_BADDATA},
      {"OID of 2 bytes", hexBytes("06 02 2A 03"), Front::Normal, QUIL_ERROR_BADDATA},
      {"OID of 31, template arc, first in SEQUENCE", concat(hexBytes("30 21"), hexBytes(kLongOid31)), Front::Normal, QUIL_OK},
      {"OID of 31, template arc, not first", concat(hexBytes("30 24 05 00 05 00"), hexBytes(kLongOid31)), Front::Normal, QUIL_ERROR_BADDATA},
      {"OID of 31, other arc", concat(hexBytes("30 21"), hexBytes(kOtherOid31)), Front::Normal, QUIL_ERROR_BADDATA},
      {"OID of 31 alone", hexBytes(kLongOid31), Front::Normal, QUIL_ERROR_BADDATA},
      {"application tag", hexBytes("30 02 41 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"context [30]", hexBytes("30 02 9E 00"), Front::Normal, QUIL_ERROR_BADDATA},
      {"length 0xFFFFFFE", hexBytes("04 84 0F FF FF FE 00"), Front::Normal, QUIL_ERROR_BADDATA},
      // Encapsulated objects under the certificate kind.
      {"OCTET STRING holding an object: walked", oidThenOctets("30 04 30 02 05 00"), Front::Certificate, QUIL_OK},
      {"OCTET STRING holding a bad object: fails", oidThenOctets("30 04 30 02 05 01"), Front::Certificate, QUIL_ERROR_BADDATA},
      {"same, normal kind: opaque", oidThenOctets("30 04 30 02 05 01"), Front::Normal, QUIL_OK},
      {"BOOLEAN first: opaque", oidThenOctets("30 03 01 01 FF"), Front::Certificate, QUIL_OK},
      {"one byte short: opaque", oidThenOctets("30 05 30 02 05 00"), Front::Certificate, QUIL_OK},
      {"key BIT STRING walked, bad inside", hexBytes("03 09 00 30 06 02 01 05 02 02 05"), Front::Certificate, QUIL_ERROR_BADDATA},
      {"key BIT STRING walked", hexBytes("03 09 00 30 06 02 01 05 02 01 05"), Front::Certificate, QUIL_OK},
      {"key BIT STRING opaque in normal", hexBytes("03 09 00 30 06 02 01 05 02 02 05"), Front::Normal, QUIL_OK},
      // Items and depth.
      {"999 items", sequenceOfIntegers(999), Front::Normal, QUIL_OK},
      {"1000 items", sequenceOfIntegers(1000), Front::Normal, QUIL_ERROR_BADDATA},
      {"depth at the limit", nestedSequences(24), Front::Normal, QUIL_OK},
      {"depth one past", nestedSequences(25), Front::Normal, QUIL_ERROR_BADDATA},
  };
}

TEST(Asn1Checker, Table) {
  for (const CheckCase& checkCase : checkCases()) {
    SCOPED_TRACE(checkCase.name);
    int32_t length = 0;
    // The length isn't compared here; the ObjectLengths test covers lengths.
    EXPECT_EQ(runCheck(checkCase.front, checkCase.bytes, &length), checkCase.status);
  }
}

// A named-bit list with no bits set, as our writer gives it, passes the checker and reads back.
TEST(Asn1Checker, WrittenEmptyBitStringAccepted) {
  // With no bits set the content is just the unused-bits octet, 0.
  const Bytes written = asn1test::writeToMemory([](Stream* out) { return writeBitString(out, 0, TAG_DEFAULT); });
  ASSERT_EQ(written, hexBytes("03 01 00"));
  EXPECT_EQ(checkObjectEncoding(written.data(), static_cast<int32_t>(written.size())), QUIL_OK);
  Stream s;
  sMemConnect(&s, written.data(), static_cast<int32_t>(written.size()));
  // Starts at -1 so that 0 can only come from the reader.
  int32_t flags = -1;
  EXPECT_EQ(readBitStringTag(&s, &flags, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(flags, 0);
  (void)sMemDisconnect(&s);
}

TEST(Asn1Checker, RefusedUniversalTags) {
  // The number is used as the whole tag byte, so 16 and 17 are SEQUENCE and SET without the
  // constructed bit, and 31 announces a longer tag form.
  for (const int32_t tag : {7, 8, 9, 11, 13, 14, 15, 16, 17, 21, 25, 28, 29, 31}) {
    const Bytes bytes = {static_cast<uint8_t>(tag), 0x01, 0x41};
    EXPECT_EQ(checkObjectEncoding(bytes.data(), 3), QUIL_ERROR_BADDATA) << tag;
  }
  // One content byte is enough for these. Even BMPString, 30, whose characters take two bytes,
  // passes with a single one.
  for (const int32_t tag : {12, 18, 19, 20, 22, 26, 27, 30}) {
    const Bytes bytes = {static_cast<uint8_t>(tag), 0x01, 0x41};
    EXPECT_EQ(checkObjectEncoding(bytes.data(), 3), QUIL_OK) << tag;
  }
}

// SEQUENCE header with a three-byte length.
Bytes longSequence(const Bytes& content) {
  // Writes three length bytes even where two would do: 36000 becomes 83 00 8C A0, and the checker
  // accepts the leading zero.
  const uint32_t size = static_cast<uint32_t>(content.size());
  return concat(Bytes{0x30, 0x83, static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                      static_cast<uint8_t>(size)},
                content);
}

// Two SEQUENCEs around a SEQUENCE put that SEQUENCE's content at level 6.
Bytes atLevelSix(const Bytes& content) { return longSequence(longSequence(longSequence(content))); }

// Content at level 6 may hold length / 20 items when that is more than 999: a thousand CRL
// entries of 21 bytes pass, three-byte items beyond that bound don't.
TEST(Asn1Checker, LargeContentAtLevelSix) {
  Bytes entries;  // 1000 items of 21 bytes: 21000 bytes, limit 1050
  for (int i = 0; i < 1000; i++) {
    // 2 bytes of header and 19 of content, the 21 bytes an item needs for the sum above.
    entries.insert(entries.end(), {0x04, 0x13});
    entries.insert(entries.end(), 19, 0x41);
  }
  Bytes crlLike = atLevelSix(entries);
  EXPECT_EQ(checkObjectEncoding(crlLike.data(), static_cast<int32_t>(crlLike.size())), QUIL_OK);
  // The limit here is 36000 / 20 = 1800 items, well above 1440.
  Bytes fits;  // 1440 items of 25 bytes: 36000 bytes
  for (int i = 0; i < 1440; i++) {
    fits.insert(fits.end(), {0x04, 0x17});
    fits.insert(fits.end(), 23, 0x41);
  }
  Bytes wrapped = atLevelSix(fits);
  EXPECT_EQ(checkObjectEncoding(wrapped.data(), static_cast<int32_t>(wrapped.size())), QUIL_OK);
  // At level 4 the same content is refused: 999 items at most.
  wrapped = longSequence(longSequence(fits));
  EXPECT_EQ(checkObjectEncoding(wrapped.data(), static_cast<int32_t>(wrapped.size())), QUIL_ERROR_BADDATA);
  // More items than length / 20.
  Bytes over;  // 12000 INTEGERs: 36000 bytes, limit 1800
  // The same 36000 bytes as the accepted case, so only the number of items can cause the refusal.
  for (int i = 0; i < 12000; i++) over.insert(over.end(), {0x02, 0x01, 0x05});
  wrapped = atLevelSix(over);
  EXPECT_EQ(checkObjectEncoding(wrapped.data(), static_cast<int32_t>(wrapped.size())), QUIL_ERROR_BADDATA);
}

// A to-be-signed body is checked at the depth it has inside the signed object: a CRL body's
// revoked entries sit at level 6 there, so thousands of them pass.
TEST(Asn1Checker, SignedBodyAtItsSignedDepth) {
  // 105000 bytes allow 5250 items at level 6, so 5000 pass there and would fail at any level with
  // the fixed limit.
  Bytes entries;  // 5000 items of 21 bytes
  for (int i = 0; i < 5000; i++) {
    entries.insert(entries.end(), {0x04, 0x13});
    entries.insert(entries.end(), 19, 0x41);
  }
  // On its own the body has its entries at level 4; checkSignedBodyEncoding counts them two levels
  // deeper, as if the outer SEQUENCE were present.
  const Bytes body = longSequence(longSequence(entries));
  const auto length = static_cast<int32_t>(body.size());
  EXPECT_EQ(checkSignedBodyEncoding(body.data(), length), QUIL_OK);
  // The same bytes taken as a complete object keep their entries at level 4, where 5000 is too
  // many.
  EXPECT_EQ(checkCertObjectEncoding(body.data(), length), QUIL_ERROR_BADDATA);
  // All of the body is checked: a stray byte after it, or a body cut short, is refused.
  Bytes longer = body;
  // checkObjectEncoding would let a trailing byte pass; here the given length must be used up
  // exactly.
  longer.push_back(0x05);
  EXPECT_EQ(checkSignedBodyEncoding(longer.data(), length + 1), QUIL_ERROR_BADDATA);
  EXPECT_EQ(checkSignedBodyEncoding(body.data(), length - 1), QUIL_ERROR_BADDATA);
}

// Every strict prefix of a valid object is refused.
TEST(Asn1Checker, StrictPrefixesRefused) {
  for (const CheckCase& checkCase : checkCases()) {
    // Each prefix is checked from its start, so long rows would cost time with the square of their
    // size. This leaves out the row of 999 items.
    if (checkCase.status != QUIL_OK || checkCase.bytes.size() > 200) continue;
    int32_t fullLength = 0;
    // Finds where the object itself ends. The first row has 7 bytes but an object of 5, and a cut
    // to 5 would rightly pass, so the prefixes must stop at 4.
    ASSERT_EQ(checkObjectEncodingLength(checkCase.bytes.data(),
                                        static_cast<int32_t>(checkCase.bytes.size()), &fullLength),
              QUIL_OK)
        << checkCase.name;
    for (int32_t prefix = 1; prefix < fullLength; prefix++) {
      SCOPED_TRACE(std::string(checkCase.name) + " cut to " + std::to_string(prefix));
      int32_t length = 0;
      const Bytes cut(checkCase.bytes.begin(), checkCase.bytes.begin() + prefix);
      // The checker calls a cut object BADDATA, where the length getters report UNDERFLOW.
      EXPECT_EQ(runCheck(checkCase.front, cut, &length), QUIL_ERROR_BADDATA);
    }
  }
}

TEST(Asn1Checker, ObjectLengths) {
  const Bytes indefinite = hexBytes("30 80 02 01 05 00 00");
  int32_t length = 0;
  EXPECT_EQ(getObjectLength(indefinite.data(), 7, &length), QUIL_OK);
  EXPECT_EQ(length, 7);
  // Six bytes lose the second half of the closing 00 00, so the end can't be found.
  EXPECT_EQ(getObjectLength(indefinite.data(), 6, &length), QUIL_ERROR_UNDERFLOW);
  // The 7 left by the call above must be cleared on failure.
  EXPECT_EQ(length, 0);
  // The stream form leaves the position where it was.
  Stream stream;
  sMemConnect(&stream, indefinite.data(), 7);
  EXPECT_EQ(getStreamObjectLength(&stream, &length), QUIL_OK);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(stell(&stream), 0);
  (void)sMemDisconnect(&stream);
  sMemConnect(&stream, indefinite.data(), 6);
  EXPECT_EQ(getStreamObjectLength(&stream, &length), QUIL_ERROR_UNDERFLOW);
  (void)sMemDisconnect(&stream);
  // Definite lengths: the content must be there.
  const Bytes definite = hexBytes("30 03 02 01 05 AA");
  EXPECT_EQ(getObjectLength(definite.data(), 6, &length), QUIL_OK);
  // The trailing AA isn't counted.
  EXPECT_EQ(length, 5);
  // The header promises 5 bytes in all and only 4 are given.
  EXPECT_EQ(getObjectLength(definite.data(), 4, &length), QUIL_ERROR_UNDERFLOW);
  // Short getters stop at 16384; long ones go on.
  Bytes big = concat(hexBytes("04 82 40 00"), Bytes(16384, 0x41));
  EXPECT_EQ(getObjectLength(big.data(), static_cast<int32_t>(big.size()), &length), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(getLongObjectLength(big.data(), static_cast<int32_t>(big.size()), &length), QUIL_OK);
  EXPECT_EQ(length, 16388);
  // 16380 + 4 is exactly 16384: the limit counts the header and is itself allowed.
  big = concat(hexBytes("04 82 3F FC"), Bytes(16380, 0x41));
  EXPECT_EQ(getObjectLength(big.data(), static_cast<int32_t>(big.size()), &length), QUIL_OK);
  EXPECT_EQ(length, 16384);
  // A length of 0 is treated as a caller's mistake, not as input that ends too soon.
  EXPECT_EQ(getObjectLength(definite.data(), 0, &length), QUIL_ERROR_INTERNAL);
  // An indefinite object has to be walked to find its end, so the application tag 41 inside is met
  // on the way and refused.
  const Bytes badInside = hexBytes("30 80 41 00 00 00");
  EXPECT_EQ(getLongObjectLength(badInside.data(), 6, &length), QUIL_ERROR_BADDATA);
}

}  // namespace
}  // namespace qv
