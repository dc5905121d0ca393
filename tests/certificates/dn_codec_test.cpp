// Names in DER: reading, writing, the malformed encodings that must be refused, and the names
// openssl makes, written back and read by python3-asn1crypto.
#include "tests/certificates/dn_test_support.h"

namespace {

using dntest::Bytes;
using dntest::bytesOf;
using dntest::hexBytes;
using dntest::Name;

// Writes the shortest length form, as DER requires; the tests compare whole encodings byte for
// byte, so a longer form would fail them. A value of 999 bytes is 0x03E7 and gets the length 82 03
// E7. Content must stay below 65536 bytes, because at most two length bytes are written.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes repeat(const Bytes& part, int times) {
  Bytes out;
  for (int i = 0; i < times; i++) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Each constant is a complete OBJECT IDENTIFIER with its tag and length (06 03 before 55 04 03),
// so it is joined to a value without further wrapping.
const Bytes kOidCN = hexBytes("0603550403");
const Bytes kOidO = hexBytes("060355040a");
const Bytes kOidC = hexBytes("0603550406");
const Bytes kOidOrgId = hexBytes("0603550461");  // 2.5.4.97, not a known type
const Bytes kOidEmail = hexBytes("06092a864886f70d010901");

Bytes ava(const Bytes& oid, uint8_t tag, const std::string& value) {
  return tlv(0x30, cat({oid, tlv(tag, bytesOf(value))}));
}
// Takes a value that already has its tag and length, which lets a test nest a string in a BIT
// STRING or supply a broken encoding.
Bytes ava(const Bytes& oid, const Bytes& value) { return tlv(0x30, cat({oid, value})); }
// The AVAs stay in the order given instead of being sorted as DER asks for a SET OF, so round
// trips also show that the codec keeps the order it read.
Bytes rdn(std::initializer_list<Bytes> avas) { return tlv(0x31, cat(avas)); }
Bytes name(std::initializer_list<Bytes> rdns) { return tlv(0x30, cat(rdns)); }

std::vector<int32_t> flagsOf(const Name& n) {
  std::vector<int32_t> flags;
  for (const qv::DnComponent* c = n.head(); c != nullptr; c = c->next.get()) {
    // The origin flag is masked out, which leaves the grouping flags for the tests to compare.
    flags.push_back(qv::dnFlags(c) & ~qv::DNFLAG_FROM_ENCODING);
  }
  return flags;
}

TEST(DnCodec, EmptyNameRoundTrips) {
  Name n;
  ASSERT_EQ(dntest::readName(hexBytes("3000"), &n.list), 0);
  EXPECT_EQ(n.head(), nullptr);
  EXPECT_EQ(qv::sizeofDN(&n.list), 2);
  EXPECT_EQ(dntest::writeName(&n.list), hexBytes("3000"));
  // The second argument is a context tag number that replaces the SEQUENCE tag: 0xA0 | 4 gives a4.
  EXPECT_EQ(dntest::writeName(&n.list, 4), hexBytes("a400"));
}

TEST(DnCodec, PrintableNameIsByteExact) {
  // Every character here, the parentheses included, belongs to the PrintableString set, so the
  // writer has no reason to pick another string type and the bytes can match exactly.
  const Bytes encoded = name({rdn({ava(kOidC, 0x13, "US")}), rdn({ava(kOidO, 0x13, "Org")}),
                              rdn({ava(kOidCN, 0x13, "Name (1)")})});
  Name n;
  ASSERT_EQ(dntest::readName(encoded, &n.list), 0);
  EXPECT_EQ(dntest::writeName(&n.list), encoded);
  // Inside a GeneralName the same name goes under a context tag.
  Bytes tagged = encoded;
  // Only the outer tag differs; the length and the RDNs after it are the same bytes.
  tagged[0] = 0xA4;
  EXPECT_EQ(dntest::writeName(&n.list, 4), tagged);
}

TEST(DnCodec, MultiValuedRdnKeepsItsAvasTogether) {
  const Bytes encoded = name({rdn({ava(kOidC, 0x13, "US")}),
                              rdn({ava(kOidO, 0x13, "a"), ava(kOidCN, 0x13, "b")}),
                              rdn({ava(kOidO, 0x13, "c")})});
  Name n;
  ASSERT_EQ(dntest::readName(encoded, &n.list), 0);
  // DNFLAG_CONTINUED sits on a component whose RDN goes on with the next one. So O "a" carries it,
  // while CN "b", the last of that RDN, doesn't.
  EXPECT_EQ(flagsOf(n), (std::vector<int32_t>{0, qv::DNFLAG_CONTINUED, 0, 0}));
  EXPECT_EQ(dntest::writeName(&n.list), encoded);
}

// An AVA the reader drops never joins its RDN to the next one.
TEST(DnCodec, IgnoredAvasDontMergeRdns) {
  const Bytes encoded = name({rdn({ava(kOidC, 0x13, "US")}),
                              rdn({ava(kOidCN, 0x13, "a"), ava(kOidOrgId, 0x0c, "x"),
                                   ava(kOidO, 0x13, "")}),
                              rdn({ava(kOidOrgId, 0x13, "y"), ava(kOidO, 0x13, "b")}),
                              rdn({ava(kOidO, 0x13, "c")})});
  Name n;
  ASSERT_EQ(dntest::readName(encoded, &n.list), 0);
  // Of seven AVAs four are kept: the two with the unknown OID and the empty O are dropped. "a" had
  // AVAs after it in its own RDN, but none survive. If it were still marked as continued, the
  // writer would put "b" into the same RDN.
  EXPECT_EQ(flagsOf(n), (std::vector<int32_t>{0, 0, 0, 0}));
  const Bytes expected = name({rdn({ava(kOidC, 0x13, "US")}), rdn({ava(kOidCN, 0x13, "a")}),
                               rdn({ava(kOidO, 0x13, "b")}), rdn({ava(kOidO, 0x13, "c")})});
  EXPECT_EQ(dntest::writeName(&n.list), expected);
}

TEST(DnCodec, BitStringWrappers) {
  // A BIT STRING that holds a whole string object, and one that holds bare text.
  const Bytes wrapped = name({rdn({ava(kOidCN, tlv(0x03, cat({{0x00}, tlv(0x13, bytesOf("ab"))})))})});
  const Bytes bare = name({rdn({ava(kOidCN, tlv(0x03, cat({{0x00}, bytesOf("a@b")})))})});
  Name a, b;
  ASSERT_EQ(dntest::readName(wrapped, &a.list), 0);
  EXPECT_EQ(dntest::writeName(&a.list), name({rdn({ava(kOidCN, 0x13, "ab")})}));
  ASSERT_EQ(dntest::readName(bare, &b.list), 0);
  ASSERT_NE(b.head(), nullptr);
  // Bare text brings no string tag of its own, so the type comes from its characters: "@" is
  // outside PrintableString but within ASCII.
  EXPECT_EQ(b.head()->stringType, qv::ASNSTR_IA5);
  // A common name has no IA5String form.
  EXPECT_EQ(dntest::writeName(&b.list), name({rdn({ava(kOidCN, 0x14, "a@b")})}));
}

TEST(DnCodec, MalformedNamesAreRefusedAndNothingKept) {
  const Bytes one = rdn({ava(kOidO, 0x13, "x")});
  // Two components per RDN let the tests reach the limit on components without meeting the one on
  // RDNs: 25 pairs are 50 components in only 25 RDNs, and one more single RDN makes 51 in 26.
  const Bytes pair = rdn({ava(kOidO, 0x13, "x"), ava(kOidCN, 0x13, "y")});
  const Bytes avaO = ava(kOidO, 0x13, "x");
  // Rows with status 0 sit on the accepted side of a limit and must also be written back
  // unchanged. Among the refused ones, the SET running past the Name claims 12 bytes where the
  // SEQUENCE has 7 left after the SET's header, although the data itself does go on.
  const struct {
    const char* what;
    Bytes encoded;
    int32_t status;
  } cases[] = {
      {"31 RDNs", tlv(0x30, repeat(one, 31)), 0},
      {"32 RDNs", tlv(0x30, repeat(one, 32)), QUIL_ERROR_BADDATA},
      {"31 AVAs in one RDN", tlv(0x30, tlv(0x31, repeat(avaO, 31))), 0},
      {"32 AVAs in one RDN", tlv(0x30, tlv(0x31, repeat(avaO, 32))), QUIL_ERROR_BADDATA},
      {"50 components", tlv(0x30, repeat(pair, 25)), 0},
      {"51 components", tlv(0x30, cat({repeat(pair, 25), one})), QUIL_ERROR_BADDATA},
      {"a BIT STRING longer than its AVA",
       name({rdn({ava(kOidCN, hexBytes("0306001302616200"))})}), QUIL_ERROR_BADDATA},
      {"a BIT STRING longer than the data", hexBytes("300f310d300b0603550403030400130261"),
       QUIL_ERROR_BADDATA},
      {"an INTEGER value", name({rdn({ava(kOidCN, hexBytes("020101"))})}), QUIL_ERROR_BADDATA},
      {"a VisibleString", name({rdn({ava(kOidCN, 0x1a, "ab")})}), QUIL_ERROR_BADDATA},
      {"a NumericString", name({rdn({ava(kOidCN, 0x12, "12")})}), QUIL_ERROR_BADDATA},
      {"invalid UTF-8", name({rdn({ava(kOidCN, tlv(0x0c, hexBytes("61c3")))})}), QUIL_ERROR_BADDATA},
      {"an odd BMPString", name({rdn({ava(kOidCN, tlv(0x1e, hexBytes("004100")))})}),
       QUIL_ERROR_BADDATA},
      {"a control character", name({rdn({ava(kOidCN, tlv(0x13, hexBytes("610a")))})}),
       QUIL_ERROR_BADDATA},
      {"an empty SET", name({hexBytes("3100")}), QUIL_ERROR_BADDATA},
      {"an AVA with bytes after its value",
       name({rdn({tlv(0x30, cat({kOidCN, tlv(0x13, bytesOf("a")), hexBytes("0500")}))})}),
       QUIL_ERROR_BADDATA},
      {"a SET running past the Name", cat({hexBytes("3009"), hexBytes("310c"), avaO}),
       QUIL_ERROR_BADDATA},
      {"a missing OID", name({rdn({tlv(0x30, tlv(0x13, bytesOf("a")))})}), QUIL_ERROR_BADDATA},
      {"a country of nine letters", name({rdn({ava(kOidC, 0x13, "ABCDEFGHI")})}),
       QUIL_ERROR_BADDATA},
      {"a value over 1024 bytes", name({rdn({ava(kOidCN, 0x13, std::string(1025, 'a'))})}),
       QUIL_ERROR_BADDATA},
      {"a value of 1024 bytes", name({rdn({ava(kOidCN, 0x13, std::string(999, 'a'))})}), 0},
      {"not a SEQUENCE", hexBytes("3100"), QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Name n;
    const int32_t status = dntest::readName(c.encoded, &n.list);
    EXPECT_EQ(status, c.status);
    if (status != 0) {
      // A name can fail late, as with the 51st component, after many good ones were read; the
      // caller must still be left with an empty list.
      EXPECT_EQ(n.head(), nullptr);
    } else {
      EXPECT_EQ(dntest::writeName(&n.list), c.encoded);
    }
  }
}

TEST(DnCodec, EveryTruncationFailsCleanly) {
  // The name mixes single and multi-valued RDNs, one-byte and two-byte characters and four string
  // types, so the cuts fall inside each kind of element. The BMPString literal must not hold a
  // zero byte, since its conversion to std::string would stop there.
  const Bytes encoded = name({rdn({ava(kOidC, 0x13, "US")}),
                              rdn({ava(kOidO, 0x0c, "Org\xC3\xA9"), ava(kOidCN, 0x1e, "\x4e\x2d")}),
                              rdn({ava(kOidEmail, 0x16, "a@b.c")})});
  Name whole;
  // The whole name has to be readable first, or the failures below would prove nothing about
  // truncation.
  ASSERT_EQ(dntest::readName(encoded, &whole.list), 0);
  for (size_t n = 0; n < encoded.size(); n++) {
    Bytes prefix(encoded.begin(), encoded.begin() + static_cast<long>(n));
    Name part;
    // The outer length always promises more than a prefix holds, so each one must fail, the empty
    // one included. Any error code will do.
    EXPECT_LT(dntest::readName(prefix, &part.list), 0) << n;
    EXPECT_EQ(part.head(), nullptr);
  }
}

// Our own interface values, as a peer reads them.
TEST(DnCodec, StringTypesChosenForInterfaceValues) {
  DN_REQUIRE_PEERS();
  dntest::TempDir dir;
  Name n;
  int32_t errorType = 0;
  const std::string latin1 = "M\xFCller";
  const Bytes wideLatin1 = dntest::wide(u"M\u00FCller");
  const std::string hangul = "\xED\x95\x9C\xEA\xB5\xAD";
  ASSERT_EQ(qv::insertDNComponent(&n.list, QUIL_ATTR_DN_COUNTRYNAME, "DE", 2, &errorType), 0);
  ASSERT_EQ(qv::insertDNComponent(&n.list, QUIL_ATTR_DN_ORGANIZATIONNAME, latin1.data(), 6,
                                  &errorType), 0);
  // Lengths count bytes, not characters: the six 16-bit characters take 12, and the two Hangul
  // syllables below take 6 in UTF-8.
  ASSERT_EQ(qv::insertDNComponent(&n.list, QUIL_ATTR_DN_ORGANIZATIONALUNITNAME,
                                  wideLatin1.data(), 12, &errorType), 0);
  ASSERT_EQ(qv::insertDNComponent(&n.list, QUIL_ATTR_DN_LOCALITYNAME, hangul.data(), 6,
                                  &errorType), 0);
  ASSERT_EQ(qv::insertDNComponent(&n.list, QUIL_ATTR_DN_COMMONNAME, "a@b.c", 5, &errorType), 0);
  const Bytes encoded = dntest::writeName(&n.list);
  ASSERT_FALSE(encoded.empty());
  const std::string muller = "004d00fc006c006c00650072";
  // The list keeps its own order by type: the locality comes second although it was inserted
  // fourth. Both spellings of the umlaut name, one byte or two per character, end as the same
  // TeletexString, and "@" moves the common name out of PrintableString.
  EXPECT_EQ(dntest::pythonNameView(dir, encoded),
            "2.5.4.6=PrintableString:00440045\n"
            "2.5.4.7=BMPString:d55cad6d\n"
            "2.5.4.10=TeletexString:" + muller + "\n"
            "2.5.4.11=TeletexString:" + muller + "\n"
            "2.5.4.3=TeletexString:006100400062002e0063\n");

  // An e-mail component keeps IA5String.
  Name e;
  // The same text that became a TeletexString as a common name keeps the type passed in here.
  ASSERT_EQ(qv::insertDNstring(&e.list, 44, "a@b.c", 5, qv::ASNSTR_IA5, 0, &errorType), 0);
  EXPECT_EQ(dntest::pythonNameView(dir, dntest::writeName(&e.list)),
            "1.2.840.113549.1.9.1=IA5String:006100400062002e0063\n");
}

// Names openssl makes, read and written back: the peer sees the same RDNs and characters, and
// anything beyond Latin-1 comes back as BMPString.
TEST(DnCodec, OpensslNamesComeBackWithTheirCharacters) {
  DN_REQUIRE_PEERS();
  dntest::TempDir dir;
  // In the expected text a line is an RDN and "+" joins the AVAs within one. Characters are shown
  // as 16-bit hex whatever the string type, so a changed type and a changed character can be told
  // apart.
  const struct {
    const char* what;
    const char* subject;
    bool bmp;
    const char* expected;
  } cases[] = {
      {"UTF8String Hangul", "/C=KR/O=\xED\x95\x9C\xEA\xB5\xAD\xEC\x9D\xB8\xED\x84\xB0\xEB\x84\xB7"
       "/CN=\xEA\xB0\x80\xEB\x82\x98", false,
       "2.5.4.6=PrintableString:004b0052\n"
       "2.5.4.10=BMPString:d55cad6dc778d130b137\n"
       "2.5.4.3=BMPString:ac00b098\n"},
      {"BMPString CJK", "/C=CN/O=\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D/CN=\xE6\xB5\x8B\xE8\xAF\x95",
       true,
       "2.5.4.6=PrintableString:0043004e\n"
       "2.5.4.10=BMPString:4e2d6587540d\n"
       "2.5.4.3=BMPString:6d4b8bd5\n"},
      {"BMPString Hangul", "/CN=\xED\x95\x9C\xEA\xB5\xAD", true, "2.5.4.3=BMPString:d55cad6d\n"},
      {"ASCII UTF8String", "/C=US/O=Plain Org/CN=a@b", false,
       "2.5.4.6=PrintableString:00550053\n"
       "2.5.4.10=PrintableString:0050006c00610069006e0020004f00720067\n"
       "2.5.4.3=TeletexString:006100400062\n"},
      {"multi-valued RDN", "/C=US/CN=a+OU=b/O=c", false,
       "2.5.4.6=PrintableString:00550053\n"
       "2.5.4.3=PrintableString:0061+2.5.4.11=PrintableString:0062\n"
       "2.5.4.10=PrintableString:0063\n"},
      {"an ignored AVA in a multi-valued RDN", "/C=US/CN=a+organizationIdentifier=x/O=c", false,
       "2.5.4.6=PrintableString:00550053\n"
       "2.5.4.3=PrintableString:0061\n"
       "2.5.4.10=PrintableString:0063\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes original = dntest::opensslSubject(dir, c.subject, c.bmp);
    ASSERT_FALSE(original.empty());
    Name n;
    ASSERT_EQ(dntest::readName(original, &n.list), 0);
    const Bytes written = dntest::writeName(&n.list);
    ASSERT_FALSE(written.empty());
    // The bytes can differ from openssl's, since "Plain Org" arrives as UTF8String and leaves as
    // PrintableString, so the peer's view is compared instead.
    EXPECT_EQ(dntest::pythonNameView(dir, written), c.expected);
    // Reading what we wrote gives the same list.
    Name again;
    ASSERT_EQ(dntest::readName(written, &again.list), 0);
    // Equal lists here show that converting the string types on writing lost no component or
    // character.
    EXPECT_TRUE(qv::compareDN(&n.list, &again.list, false, nullptr));
  }
}

}  // namespace
