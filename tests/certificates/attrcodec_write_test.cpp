// The checker and writer on lists built through the attribute list: named bits in minimal DER,
// DEFAULT values, refusals with their locus, CMS order, request splits, blobs and text types.
#include "tests/certificates/attrcodec_support.h"

namespace {

using attrtest::Bytes;
using attrtest::cat;
using attrtest::List;
using attrtest::tlv;

// The value comes before the sub-field here, the reverse of the library call, so that the
// sub-field can default to 0. The locus and error type are dropped; a test that checks them calls
// the library directly.
int addValue(List* list, int fieldId, int value, int subFieldId = 0) {
  int32_t locus = 0, type = 0;
  return qv::addAttributeField(&list->head, fieldId, subFieldId, value, 0, &locus, &type);
}
// The length passed on is text.size(), so binary values work as well as text. The flags default to
// 0, which leaves the library's checks on; a test passes ATTRFLAG_NOCHECK to get a bad value into
// the list.
int addString(List* list, int fieldId, const std::string& text, int subFieldId = 0,
              int flags = 0) {
  int32_t locus = 0, type = 0;
  return qv::addAttributeFieldString(&list->head, fieldId, subFieldId, text.data(),
                                     static_cast<int32_t>(text.size()), flags, &locus, &type);
}

// The extension value (inside the OCTET STRING) of the only record of a SEQUENCE-wrapped block.
Bytes onlyValue(const Bytes& block, bool* critical) {
  // Walks outer SEQUENCE, record SEQUENCE and OID by offset; each element starts where the one
  // before it ends. A block that doesn't parse gives an empty result, which can't equal the
  // non-empty encodings the tests expect, so a parse failure shows up as a mismatch.
  attrtest::Tlv outer{}, record{}, oid{}, next{};
  if (!attrtest::parseTlv(block, 0, &outer) || !attrtest::parseTlv(block, outer.header, &record) ||
      !attrtest::parseTlv(block, record.start + record.header, &oid) ||
      !attrtest::parseTlv(block, oid.end(), &next)) {
    return {};
  }
  *critical = next.tag == 0x01;
  // The critical BOOLEAN (tag 0x01) is optional, so the element after the OID is either that or
  // already the OCTET STRING. When it is the BOOLEAN, one more step reaches the value.
  if (*critical && !attrtest::parseTlv(block, next.end(), &next)) return {};
  return Bytes(block.begin() + static_cast<long>(next.start + next.header),
               block.begin() + static_cast<long>(next.end()));
}

// Each value has to come back as the exact bytes of the BIT STRING, because DER for named bits
// drops trailing zero bits and so allows one encoding only.
TEST(AttrcodecWrite, NamedBitsAreMinimalAndKeyUsageIsCritical) {
  ATTRCODEC_REQUIRE_TABLES();
  struct BitCase {
    int value;
    Bytes encoding;
  };
  // Bit 0 of the integer is the first, highest bit of the string. 0x06 sets bits 1 and 2, giving
  // 0110 0000 = 0x60 with 5 unused bits. 0x100 is bit 8, so it needs a second byte: 00 80 with 7
  // unused. Zero leaves no bits at all, just the unused count 00.
  const std::vector<BitCase> cases = {
      {0x01, {0x03, 0x02, 0x07, 0x80}},
      {0x06, {0x03, 0x02, 0x05, 0x60}},
      {0x100, {0x03, 0x03, 0x07, 0x00, 0x80}},
      {0x1FF, {0x03, 0x03, 0x07, 0xFF, 0x80}},
      {0, {0x03, 0x01, 0x00}},
  };
  for (const BitCase& c : cases) {
    List list;
    ASSERT_EQ(addValue(&list, QUIL_ATTR_EXT_KEYUSAGE, c.value), 0) << c.value;
    int status = 0;
    // With this type the block is a bare SEQUENCE of records. sizeofAttributes counts only what is
    // inside it, so the size check below wraps that many filler bytes in a 0x30 element to add the
    // same header.
    const Bytes block = attrtest::writeBlock(list, qv::QUIL_CERTTYPE_NONE, &status);
    ASSERT_EQ(status, 0) << c.value;
    bool critical = false;
    EXPECT_EQ(onlyValue(block, &critical), c.encoding) << c.value;
    EXPECT_TRUE(critical) << c.value;
    // The size the checker worked out is the size written.
    EXPECT_EQ(static_cast<int>(block.size()),
              attrtest::tlv(0x30, Bytes(static_cast<size_t>(
                                      qv::sizeofAttributes(list.head, qv::QUIL_CERTTYPE_NONE)), 0))
                  .size());
  }
}

TEST(AttrcodecWrite, DefaultsAndIntegerSizes) {
  ATTRCODEC_REQUIRE_TABLES();
  struct ValueCase {
    const char* name;
    std::vector<std::pair<int, int>> fields;
    Bytes value;
  };
  // cA is BOOLEAN DEFAULT FALSE, and DER leaves out a value equal to its default: FALSE alone
  // gives the empty SEQUENCE 30 00, and with a path length only the INTEGER remains. INTEGERs are
  // signed, so 127 fits in 7F while 128 needs a leading zero byte, 00 80, to stay positive.
  const std::vector<ValueCase> cases = {
      {"cA FALSE", {{QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 0}}, {0x30, 0x00}},
      {"cA TRUE", {{QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1}}, {0x30, 0x03, 0x01, 0x01, 0xFF}},
      {"cA FALSE with a path length",
       {{QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 0}, {QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, 0}},
       {0x30, 0x03, 0x02, 0x01, 0x00}},
      {"CRL number 127", {{QUIL_ATTR_EXT_CRLNUMBER, 127}}, {0x02, 0x01, 0x7F}},
      {"CRL number 128", {{QUIL_ATTR_EXT_CRLNUMBER, 128}}, {0x02, 0x02, 0x00, 0x80}},
  };
  for (const ValueCase& c : cases) {
    List list;
    // The cases with two fields build one extension from two list items, so the writer has to
    // gather both into a single SEQUENCE.
    for (const auto& [field, value] : c.fields) ASSERT_EQ(addValue(&list, field, value), 0) << c.name;
    int status = 0;
    const Bytes block = attrtest::writeBlock(list, qv::QUIL_CERTTYPE_NONE, &status);
    ASSERT_EQ(status, 0) << c.name;
    bool critical = false;
    EXPECT_EQ(onlyValue(block, &critical), c.value) << c.name;
  }
}

TEST(AttrcodecWrite, CheckerRefusalsNameTheField) {
  ATTRCODEC_REQUIRE_TABLES();
  struct RefusalCase {
    const char* name;
    int fieldId;
    int subFieldId;
    std::string value;
    int status;
    int locus;
    int type;
  };
  // The first value is refused for its space, and the locus is the sub-field, the name type, not
  // the subjectAltName field. In the second the locus is a field that isn't in the list: the CPS
  // URI is there, but the identifier its policy must have is absent.
  const std::vector<RefusalCase> cases = {
      {"bad rfc822Name", QUIL_ATTR_EXT_SUBJECTALTNAME, QUIL_ATTR_DN_RFC822NAME, "no one@example.com",
       QUIL_ERROR_INVALID, QUIL_ATTR_DN_RFC822NAME, QUIL_ERRTYPE_ATTR_VALUE},
      {"policy without its identifier", QUIL_ATTR_EXT_CERTIFICATEPOLICIES_CPSURI, 0,
       "http://cps.example.com/", QUIL_ERROR_NOTINITED,
       QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER, QUIL_ERRTYPE_ATTR_ABSENT},
  };
  for (const RefusalCase& c : cases) {
    List list;
    // Added unchecked, so that the checker is the one to judge.
    ASSERT_EQ(addString(&list, c.fieldId, c.value, c.subFieldId, qv::ATTRFLAG_NOCHECK), 0) << c.name;
    int32_t locus = 0, type = 0;
    EXPECT_EQ(qv::checkAttributes(qv::ATTRIBUTE_TABLE_EXTENSIONS, list.head, &locus, &type),
              c.status)
        << c.name;
    EXPECT_EQ(locus, c.locus) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  // An authorityKeyIdentifier with only its serial number is complete.
  List list;
  // The serial number carries the implicit context tag [2], so 82 stands in place of the INTEGER
  // tag 02: 82 02 01 02 inside a SEQUENCE of 4 bytes.
  ASSERT_EQ(addString(&list, QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_CERTSERIALNUMBER, "\x01\x02"), 0);
  int status = 0;
  bool critical = false;
  EXPECT_EQ(onlyValue(attrtest::writeBlock(list, qv::QUIL_CERTTYPE_NONE, &status), &critical),
            (Bytes{0x30, 0x04, 0x82, 0x02, 0x01, 0x02}));
}

TEST(AttrcodecWrite, CmsAttributesGoInDerOrder) {
  ATTRCODEC_REQUIRE_TABLES();
  List list;
  // The time goes in as the raw 8 bytes of an int64_t, which is why this add passes a pointer and
  // sizeof instead of using addString.
  const int64_t signingTime = 1800000000;  // 2027-01-15
  int32_t locus = 0, type = 0;
  ASSERT_EQ(qv::addAttributeFieldString(&list.head, QUIL_ATTR_CMS_SIGNINGTIME, 0, &signingTime,
                                        sizeof(signingTime), 0, &locus, &type),
            0);
  // The signing time was added first and the digest comes last, so the expected order 3, 5, 4
  // matches neither the order of adding nor the order of the OIDs.
  ASSERT_EQ(addValue(&list, QUIL_ATTR_CMS_CONTENTTYPE, 1), 0);
  ASSERT_EQ(addString(&list, QUIL_ATTR_CMS_MESSAGEDIGEST, std::string(32, '\x5A')), 0);
  int status = 0;
  const Bytes block = attrtest::writeBlock(list, QUIL_CERTTYPE_CMS_ATTRIBUTES, &status,
                                           qv::ATTRIBUTE_TABLE_CMS);
  ASSERT_EQ(status, 0);
  // contentType (30 18), signingTime (30 1C), messageDigest (30 2F): the lengths decide first.
  std::vector<uint8_t> lastArcs;
  attrtest::Tlv outer{}, record{}, oid{};
  ASSERT_TRUE(attrtest::parseTlv(block, 0, &outer));
  EXPECT_EQ(outer.tag, 0xA0);
  // Each record starts where the last one ended. The assertions inside stop the walk at the first
  // record that doesn't parse, before its end is used as the next offset.
  for (size_t at = outer.header; at < block.size(); at = record.end()) {
    ASSERT_TRUE(attrtest::parseTlv(block, at, &record));
    ASSERT_TRUE(attrtest::parseTlv(block, record.start + record.header, &oid));
    // The three OIDs differ only in their last arc, which is below 128 and so fills exactly one
    // byte: 3 for contentType, 4 for messageDigest, 5 for signingTime.
    lastArcs.push_back(block[oid.end() - 1]);
  }
  EXPECT_EQ(lastArcs, (std::vector<uint8_t>{0x03, 0x05, 0x04}));
  // What asn1crypto reads back is the same set.
  attrtest::TempDir dir;
  Bytes set = block;
  // In a signed message the attributes carry the implicit tag [0], A0, but as a value of their own
  // they are a SET OF, tag 31. Only the tag byte changes; length and contents stay as written.
  set[0] = 0x31;
  attrtest::writeFile(dir / "attrs.der", set);
  attrtest::writeText(dir / "read.py",
                      "import sys\nfrom asn1crypto import cms\n"
                      "a = cms.CMSAttributes.load(open(sys.argv[1], 'rb').read())\n"
                      "print(','.join(x['type'].native for x in a), a[1]['values'][0].native.year)\n");
  EXPECT_EQ(attrtest::run("/usr/bin/python3 " + (dir / "read.py") + " " + (dir / "attrs.der")),
            "content_type,signing_time,message_digest 2027\n");
}

TEST(AttrcodecWrite, BlobsFollowOnlyWhenAskedFor) {
  ATTRCODEC_REQUIRE_TABLES();
  List list;
  ASSERT_EQ(addValue(&list, QUIL_ATTR_EXT_KEYUSAGE, 0x01), 0);
  const Bytes blobValue{0x05, 0x00};
  // The blob is added with NOCHECK under an OID the tables don't define, so only its raw bytes (a
  // DER NULL) are there to be written.
  ASSERT_EQ(qv::addAttribute(qv::ATTRIBUTE_TABLE_EXTENSIONS, &list.head, attrtest::kOidUnknown.data(),
                             static_cast<int32_t>(attrtest::kOidUnknown.size()), false,
                             blobValue.data(), 2, qv::ATTRFLAG_NOCHECK),
            0);
  const Bytes keyUsage = attrtest::extension(attrtest::kOidKeyUsage, {0x03, 0x02, 0x07, 0x80}, true);
  const Bytes blob = attrtest::extension(attrtest::kOidUnknown, blobValue);
  // The list stays the same for both rounds; only the setting changes. With it off the blob is
  // left out without an error, and with it on it follows the key usage record.
  for (const bool encode : {false, true}) {
    attrtest::setEncodeBlobs(encode);
    int status = 0;
    const Bytes block = attrtest::writeBlock(list, QUIL_CERTTYPE_CERTIFICATE, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(block, encode ? attrtest::certBlock({keyUsage, blob}) : attrtest::certBlock({keyUsage}));
  }
  // The setting isn't part of the list, so it is switched off again for the tests that run later
  // in this process.
  attrtest::setEncodeBlobs(false);
}

// Decoded text keeps the string type it came in, through the list and through a copy.
TEST(AttrcodecWrite, DecodedTextKeepsItsStringType) {
  ATTRCODEC_REQUIRE_TABLES();
  attrtest::setComplianceLevel(2);
  const Bytes policyOid{0x06, 0x03, 0x2A, 0x03, 0x04};
  const Bytes unoticeOid{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02};
  // The same word, Café, in three string types: UTF8String (0C) spends two bytes on the é, C3 A9;
  // BMPString (1E) spends two on every character, 00 E9; T61String (14) holds the single byte E9.
  // The values differ in bytes and tag, so a writer that settled on one type would fail at least
  // two.
  for (const Bytes& text : {tlv(0x0C, {'C', 'a', 'f', 0xC3, 0xA9}),
                            tlv(0x1E, {0x00, 'C', 0x00, 'a', 0x00, 'f', 0x00, 0xE9}),
                            tlv(0x14, {'C', 'a', 'f', 0xE9})}) {
    const Bytes policy =
        tlv(0x30, cat({policyOid, tlv(0x30, tlv(0x30, cat({unoticeOid, tlv(0x30, text)})))}));
    const Bytes block = attrtest::certBlock({attrtest::extension(attrtest::kOidPolicies,
                                                                 tlv(0x30, policy))});
    List list;
    ASSERT_EQ(attrtest::readBlock(&list, block, QUIL_CERTTYPE_CERTIFICATE).status, 0);
    int status = 0;
    // The comparison is on the whole block, so a changed tag, length or character form anywhere
    // fails it.
    EXPECT_EQ(attrtest::writeBlock(list, QUIL_CERTTYPE_CERTIFICATE, &status), block);
    List copy;
    int32_t locus = 0, type = 0;
    // The copy is written out as well, so the string type must travel with the item and not be
    // guessed again from the text.
    ASSERT_EQ(qv::copyAttributes(&copy.head, list.head, &locus, &type), 0);
    EXPECT_EQ(attrtest::writeBlock(copy, QUIL_CERTTYPE_CERTIFICATE, &status), block);
  }
}

}  // namespace
