// Reading extension blocks into attribute lists: limits, refusals with their locus and type,
// blobs, defaults, GeneralNames and named bits.
#include "tests/certificates/attrcodec_support.h"

namespace {

using attrtest::Bytes;
using attrtest::cat;
using attrtest::certBlock;
using attrtest::extension;
using attrtest::List;
using attrtest::tlv;

// All blocks in these tests are certificate extension areas, so they are read under this one type.
constexpr int kTypeCert = QUIL_CERTTYPE_CERTIFICATE;

// One block and what the reader should report for it. For a case with status 0, locus and type are
// placeholders that the loop doesn't compare.
struct ReadCase {
  const char* name;
  Bytes block;
  int status;
  int locus;
  int type;
};

// Tag 0x82 is the context-specific [2] of a GeneralName, which holds a dNSName as bare text
// without a string type inside.
Bytes dnsName(const std::string& name) {
  return tlv(0x82, Bytes(name.begin(), name.end()));
}
// The length counts the content of the inner OCTET STRING, not its header. With 253 bytes the
// header is 04 81 FD, so the inner value takes 256 bytes; with 254 it takes 257.
Bytes otherName(size_t valueLength) {
  // otherName [0] { type-id, value [0] EXPLICIT OCTET STRING }
  const Bytes typeId{0x06, 0x03, 0x2A, 0x03, 0x04};
  return tlv(0xA0, cat({typeId, tlv(0xA0, tlv(0x04, Bytes(valueLength, 'v')))}));
}

TEST(AttrcodecRead, RefusalsCarryLocusAndType) {
  ATTRCODEC_REQUIRE_TABLES();
  // The level outlives the test, since it is set in the library and not in the list. It is put
  // back to 2 at the end because NamedBitsAcceptLooseFormsAndRefuseHighBits sets no level of its
  // own.
  attrtest::setComplianceLevel(3);
  const Bytes unknown = extension(attrtest::kOidUnknown, Bytes{0x05, 0x00});
  // An unknown value of 1021 content bytes makes a 1023-byte value; one more is refused.
  const Bytes big1023 = tlv(0x04, Bytes(1019, 0x55));
  // Content of this size needs a four-byte header (04 82 and two length bytes), so 1020 content
  // bytes encode to 1024 and the 1019 above to 1023.
  const Bytes big1024 = tlv(0x04, Bytes(1020, 0x55));
  // A refusal inside an extension the table knows gives that extension or field as locus; unknown
  // extensions and the short area give 0. A repeated extension has type 4, the other refusals type
  // 2. In the record case the OCTET STRING claims 5 bytes where its record has 4 left. The zero
  // after the wrapper supplies a fifth byte in the buffer, so the record's own bound has to catch
  // it.
  const std::vector<ReadCase> cases = {
      {"value of 1023 bytes", certBlock({extension(attrtest::kOidUnknown, big1023)}), 0, 0, 0},
      {"value of 1024 bytes", certBlock({extension(attrtest::kOidUnknown, big1024)}), -32, 0, 2},
      {"raw field of 256 bytes",
       certBlock({extension(attrtest::kOidSubjectAltName, tlv(0x30, otherName(253)))}), 0, 0, 0},
      // A raw field takes what its row allows (1024 bytes for an otherName value).
      {"raw field of 257 bytes",
       certBlock({extension(attrtest::kOidSubjectAltName, tlv(0x30, otherName(254)))}), 0, 0, 0},
      {"empty basicConstraints", certBlock({extension(attrtest::kOidBasicConstraints, {0x30, 0x00})}),
       0, 0, 0},
      {"empty certificatePolicies", certBlock({extension(attrtest::kOidPolicies, {0x30, 0x00})}),
       -32, 2294, 2},
      {"repeated unknown extension", certBlock({unknown, unknown}), -32, 0, 4},
      {"repeated basicConstraints",
       certBlock({extension(attrtest::kOidBasicConstraints, {0x30, 0x00}),
                  extension(attrtest::kOidBasicConstraints, {0x30, 0x03, 0x01, 0x01, 0xFF})}),
       -32, 2272, 4},
      {"one field given twice",
       certBlock({extension(attrtest::kOidBasicConstraints,
                            {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02})}),
       -32, 2272, 2},
      {"critical empty unknown", certBlock({extension(attrtest::kOidUnknown, {}, true)}), -32, 0, 2},
      {"GeneralName of a kind the table lacks",
       certBlock({extension(attrtest::kOidSubjectAltName, tlv(0x30, tlv(0xA3, {0x05, 0x00})))}), -32,
       2270, 2},
      {"value longer than its record",
       Bytes{0xA3, 0x0F, 0x30, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x1D, 0x0E, 0x04, 0x05, 0x04,
             0x02, 0x01, 0x02, 0x00},
       -32, 2265, 2},
      {"area shorter than 11 bytes", Bytes{0xA3, 0x04, 0x30, 0x02, 0x05, 0x00}, -32, 0, 2},
  };
  // Each case gets a fresh list, so nothing read for one block can count as a duplicate in the
  // next.
  for (const ReadCase& c : cases) {
    List list;
    const attrtest::ReadResult result = attrtest::readBlock(&list, c.block, kTypeCert);
    EXPECT_EQ(result.status, c.status) << c.name;
    // Locus and type matter only for a refusal.
    if (c.status != 0) {
      EXPECT_EQ(result.locus, c.locus) << c.name;
      EXPECT_EQ(result.type, c.type) << c.name;
    }
  }
  // The loop uses EXPECT and not ASSERT, so a failing case still reaches this reset.
  attrtest::setComplianceLevel(2);
}

TEST(AttrcodecRead, DefaultsBlobsAndRepeatedNames) {
  ATTRCODEC_REQUIRE_TABLES();
  attrtest::setComplianceLevel(2);
  // The block mixes known extensions, one above the compliance level and two unknown ones, so that
  // the counts at the end tell apart what was decoded, kept as a blob or dropped.
  const Bytes block = certBlock({
      extension(attrtest::kOidBasicConstraints, {0x30, 0x00}, true),
      extension(attrtest::kOidSubjectKeyId, {0x04, 0x02, 0xAB, 0xCD}),
      extension(attrtest::kOidAuthorityKeyId, {0x30, 0x04, 0x80, 0x02, 0xAB, 0xCD}),
      extension(attrtest::kOidSubjectAltName,
                tlv(0x30, cat({dnsName("a.example.com"), dnsName("b.example.com")}))),
      extension(attrtest::kOidUnknown, {0x05, 0x00}),
      // A non-critical unknown extension with nothing in it leaves nothing behind.
      extension(Bytes{0x06, 0x05, 0x2B, 0x06, 0x01, 0x04, 0x7E}, {}),
  });
  List list;
  ASSERT_EQ(attrtest::readBlock(&list, block, kTypeCert).status, 0);
  // The empty basicConstraints stores its DEFAULT, so the attribute stays in the list.
  const qv::AttributeListItem* ca = attrtest::findField(list, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA);
  // ASSERT, because the lines below dereference the item.
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->intValue, 0);
  // The critical flag stands on the extension record, yet it has to arrive on the item that holds
  // the decoded field.
  EXPECT_TRUE(ca->flags.value & qv::ATTRFLAG_CRITICAL);
  EXPECT_NE(attrtest::findField(list, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER), nullptr);
  EXPECT_EQ(attrtest::countItems(list, QUIL_ATTR_EXT_SUBJECTALTNAME, QUIL_ATTR_DN_DNSNAME), 2);
  // Instances count from 0, so 1 asks for the second dNSName. Getting b.example.com shows that
  // repeated names keep their order.
  EXPECT_EQ(attrtest::itemText(attrtest::findField(list, QUIL_ATTR_EXT_SUBJECTALTNAME,
                                                   QUIL_ATTR_DN_DNSNAME, 1)),
            "b.example.com");
  // authorityKeyIdentifier is above level 2: a blob marked as ignored; the unknown one isn't.
  int blobs = 0, ignored = 0;
  for (const qv::AttributeListItem* item = list.first(); item != nullptr; item = item->next.get()) {
    // An attributeId of 0 marks an item kept as a raw blob; decoded fields have another value
    // there.
    if (item->attributeId != 0) continue;
    blobs++;
    if (item->flags.value & qv::ATTRFLAG_IGNORED) ignored++;
  }
  // The two blobs are authorityKeyIdentifier and the unknown extension holding a NULL. The empty
  // unknown extension adds none.
  EXPECT_EQ(blobs, 2);
  EXPECT_EQ(ignored, 1);
}

TEST(AttrcodecRead, NamedBitsAcceptLooseFormsAndRefuseHighBits) {
  ATTRCODEC_REQUIRE_TABLES();
  struct BitCase {
    Bytes bits;
    int status;
    int value;
  };
  // The first content byte counts the unused bits, and bit 0 is the top bit of the next byte but
  // the lowest bit of the value. So 0xA0, binary 10100000, sets bits 0 and 2 and gives 0x05, while
  // 0x86 sets bits 0, 5 and 6 and gives 0x61.
  const std::vector<BitCase> cases = {
      {{0x03, 0x02, 0x07, 0x80}, 0, 0x01},              // digitalSignature
      {{0x03, 0x02, 0x05, 0xA0}, 0, 0x05},              // digitalSignature, keyEncipherment
      {{0x03, 0x02, 0x00, 0xA0}, 0, 0x05},              // no unused bits declared
      {{0x03, 0x03, 0x07, 0x00, 0x80}, 0, 0x100},       // decipherOnly
      {{0x03, 0x03, 0x01, 0xFF, 0x80}, 0, 0x1FF},       // all nine
      {{0x03, 0x04, 0x00, 0x86, 0x00, 0x00}, 0, 0x61},  // trailing zero bytes
      {{0x03, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01}, -32, 0},  // bit 31
      {{0x03, 0x02, 0x08, 0x80}, -32, 0},               // more than 7 unused bits
  };
  for (const BitCase& c : cases) {
    List list;
    // A second extension follows the bit string, so status 0 also means that the reader went on
    // from the right place after it.
    const Bytes block = certBlock({extension(attrtest::kOidKeyUsage, c.bits, true),
                                   extension(attrtest::kOidSubjectKeyId, {0x04, 0x01, 0x01})});
    const attrtest::ReadResult result = attrtest::readBlock(&list, block, kTypeCert);
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.bits);
    // A refused block has no value to compare.
    if (c.status != 0) continue;
    const qv::AttributeListItem* usage = attrtest::findField(list, QUIL_ATTR_EXT_KEYUSAGE);
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->intValue, c.value) << testing::PrintToString(c.bits);
  }
}

// An explicitText too long for the bound is cut on a character boundary of its type.
TEST(AttrcodecRead, ExplicitTextCutKeepsItsType) {
  ATTRCODEC_REQUIRE_TABLES();
  attrtest::setComplianceLevel(2);
  struct TextCase {
    uint8_t tag;
    std::string text;
    size_t kept;
  };
  std::string utf8;
  // Each character takes two bytes, so the 200 bytes kept are exactly 100 characters and the cut
  // needs no step back.
  for (int i = 0; i < 110; i++) utf8 += "\xC3\xA9";  // 220 bytes of "é"
  // In the second case the two-byte character fills bytes 199 and 200, counted from 0. A cut at
  // 200 would split it, so the text ends at 199.
  const std::vector<TextCase> cases = {
      {0x1A, std::string(250, 'x'), 200},  // VisibleString: the first 200
      {0x0C, std::string(199, 'a') + "\xC3\xA9" + "bb", 199},  // never half a character
      {0x0C, utf8, 200},
  };
  const Bytes policyOid{0x06, 0x03, 0x2A, 0x03, 0x04};
  const Bytes unoticeOid{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02};
  for (const TextCase& c : cases) {
    // A UserNotice that holds only its explicitText, with the string tag under test.
    const Bytes notice = tlv(0x30, tlv(c.tag, Bytes(c.text.begin(), c.text.end())));
    // From the inside out: the qualifier with its OID and notice, the list of qualifiers, then the
    // policy with its own OID. The outer list of policies is added in the call below.
    const Bytes policy = tlv(0x30, cat({policyOid, tlv(0x30, tlv(0x30, cat({unoticeOid, notice})))}));
    List list;
    ASSERT_EQ(attrtest::readBlock(&list, certBlock({extension(attrtest::kOidPolicies,
                                                              tlv(0x30, policy))}),
                                  kTypeCert)
                  .status,
              0);
    const qv::AttributeListItem* text =
        attrtest::findField(list, QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_EXPLICITTEXT);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(static_cast<size_t>(text->valueLength), c.kept);
    // The kept text must be a plain prefix, with no mark or padding added where it was cut.
    EXPECT_EQ(attrtest::itemText(text), c.text.substr(0, c.kept));
  }
}

}  // namespace
