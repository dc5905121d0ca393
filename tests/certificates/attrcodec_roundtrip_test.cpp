// Blocks made by openssl, read, checked and written again: byte for byte where the encoding is
// already the library's own, equal in value (by asn1crypto) where the library makes its own choices.
#include "tests/certificates/attrcodec_support.h"

namespace {

using attrtest::Bytes;
using attrtest::List;
using attrtest::TempDir;

// Has no extension section, so the config itself adds no extensions to those given by -addext.
// With prompt off, openssl takes the name from the file and doesn't wait for input.
constexpr char kPlainConfig[] =
    "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = leaf\n";

// The config option travels in the same string as the extensions, since opensslCert appends that
// string to its command as it is. The result is empty when openssl fails or the certificate has no
// extension block.
Bytes leafExtensions(const TempDir& dir, const std::string& addext) {
  attrtest::writeText(dir / "plain.cnf", kPlainConfig);
  return attrtest::certExtensions(
      attrtest::opensslCert(dir, "-config " + (dir / "plain.cnf") + " " + addext));
}

// The whole block comes back identical from the reader, checker and writer.
void expectRoundTrip(const Bytes& block, int type, int table, const char* what) {
  // An empty block means that the openssl step or the DER walk before it failed. An ASSERT here
  // leaves only this helper, so the calling test carries on after it.
  ASSERT_FALSE(block.empty()) << what;
  List list;
  const attrtest::ReadResult read = attrtest::readBlock(&list, block, type);
  ASSERT_EQ(read.status, 0) << what << " locus " << read.locus << " type " << read.type;
  int status = 0;
  // The checker runs inside writeBlock, so the table has to suit the type: the CMS table for
  // signed attributes, the extension table for certificates and requests.
  const Bytes written = attrtest::writeBlock(list, type, &status, table);
  ASSERT_EQ(status, 0) << what;
  EXPECT_EQ(written, block) << what;
}

TEST(AttrcodecRoundTrip, OpensslLeafInTheLibrarysOwnChoices) {
  ATTRCODEC_REQUIRE_NAMES();
  // At level 2 authorityKeyIdentifier is kept as an ignored blob, so the full block needs level 3.
  attrtest::setComplianceLevel(3);
  TempDir dir;
  // In the list's order, with the GeneralNames in tag order and a keyid-only AKI.
  const Bytes block = leafExtensions(
      dir,
      "-addext subjectKeyIdentifier=hash"
      " -addext keyUsage=critical,digitalSignature,keyEncipherment"
      " -addext subjectAltName=email:ops@example.com,DNS:www.example.com,URI:http://example.com/a"
      " -addext basicConstraints=critical,CA:FALSE"
      " -addext crlDistributionPoints=URI:http://crl.example.com/ca.crl"
      " -addext authorityKeyIdentifier=keyid:always"
      " -addext extendedKeyUsage=serverAuth,clientAuth");
  expectRoundTrip(block, QUIL_CERTTYPE_CERTIFICATE, qv::ATTRIBUTE_TABLE_EXTENSIONS, "leaf");
  attrtest::setComplianceLevel(2);
}

// The CMS signed attributes of an openssl signature, [0] IMPLICIT SET OF Attribute.
Bytes signedAttributes(const Bytes& contentInfo) {
  using attrtest::parseTlv;
  // Walks ContentInfo, its [0] content, SignedData and the first SignerInfo. Any element that
  // doesn't parse ends the walk with an empty result.
  attrtest::Tlv outer{}, explicitContent{}, signedData{}, field{}, signerInfo{};
  if (!parseTlv(contentInfo, 0, &outer)) return {};
  size_t at = outer.start + outer.header;
  attrtest::Tlv type{};
  // The content type OID comes first and is only stepped over, to find where the [0] wrapper
  // starts.
  if (!parseTlv(contentInfo, at, &type) || !parseTlv(contentInfo, type.end(), &explicitContent) ||
      !parseTlv(contentInfo, explicitContent.start + explicitContent.header, &signedData)) {
    return {};
  }
  attrtest::Tlv last{};
  // The signerInfos set is the last field of SignedData, after the optional certificates and CRLs.
  // Taking the last field finds it whether or not those are present.
  for (at = signedData.start + signedData.header; at < signedData.end(); at = field.end()) {
    if (!parseTlv(contentInfo, at, &field)) return {};
    last = field;
  }
  // The first element inside the set is the one signer that the test makes.
  if (!parseTlv(contentInfo, last.start + last.header, &signerInfo)) return {};
  for (at = signerInfo.start + signerInfo.header; at < signerInfo.end(); at = field.end()) {
    if (!parseTlv(contentInfo, at, &field)) return {};
    // The signed attributes are the only constructed [0] field in a SignerInfo. A signer named by
    // key identifier uses a primitive [0], tag 0x80, and doesn't match.
    if (field.tag == 0xA0) return attrtest::slice(contentInfo, field);
  }
  return {};
}

TEST(AttrcodecRoundTrip, OpensslSignedAttributesInTheirOrder) {
  ATTRCODEC_REQUIRE_TABLES();
  TempDir dir;
  attrtest::writeText(dir / "data.txt", "signed content\n");
  int status = 0;
  (void)attrtest::run("openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -keyout " + (dir / "k.pem") + " -out " + (dir / "c.pem") +
                      " -subj /CN=signer -days 30", &status);
  // Signing needs the key and certificate made by this first command, so there is no point in
  // going on without them.
  ASSERT_EQ(status, 0);
  (void)attrtest::run("openssl cms -sign -binary -nosmimecap -cades -md sha256 -outform DER -in " +
                      (dir / "data.txt") + " -signer " + (dir / "c.pem") + " -inkey " +
                      (dir / "k.pem") + " -out " + (dir / "sig.der"), &status);
  ASSERT_EQ(status, 0);
  // Nothing is checked here, because expectRoundTrip refuses an empty block.
  const Bytes attributes = signedAttributes(attrtest::readFile(dir / "sig.der"));
  expectRoundTrip(attributes, QUIL_CERTTYPE_CMS_ATTRIBUTES, qv::ATTRIBUTE_TABLE_CMS,
                  "signed attributes");
}

TEST(AttrcodecRoundTrip, RequestWithChallengePasswordAndExtensions) {
  ATTRCODEC_REQUIRE_NAMES();
  TempDir dir;
  // The attributes section makes openssl put a challengePassword into the request beside any
  // extensions.
  attrtest::writeText(dir / "req.cnf",
                      "[req]\ndistinguished_name = dn\nprompt = no\nattributes = attrs\n"
                      "[dn]\nCN = requester\n[attrs]\nchallengePassword = opensesame42\n");
  struct RequestCase {
    const char* name;
    std::string addext;
  };
  // With extensions the request carries two attributes, the password and the extension request;
  // without them only the password, so the reader also meets a set that has no extensions at all.
  for (const RequestCase& c : {RequestCase{"with extensions",
                                           "-addext keyUsage=critical,digitalSignature"
                                           " -addext subjectAltName=DNS:req.example.com"},
                               RequestCase{"password only", ""}}) {
    int status = 0;
    (void)attrtest::run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                        " -keyout " + (dir / "r.key") + " -config " + (dir / "req.cnf") +
                        " -outform DER -out " + (dir / "r.der") + " " + c.addext, &status);
    ASSERT_EQ(status, 0) << c.name;
    const Bytes attributes = attrtest::requestAttributes(attrtest::readFile(dir / "r.der"));
    expectRoundTrip(attributes, QUIL_CERTTYPE_PKCS10_REQUEST, qv::ATTRIBUTE_TABLE_EXTENSIONS,
                    c.name);
    // The list inside expectRoundTrip is gone by now, so the block is read again to look at the
    // password itself.
    List list;
    ASSERT_EQ(attrtest::readBlock(&list, attributes, QUIL_CERTTYPE_PKCS10_REQUEST).status, 0);
    EXPECT_EQ(attrtest::itemText(attrtest::findField(list, QUIL_ATTR_EXT_CHALLENGEPASSWORD)),
              "opensesame42")
        << c.name;
  }
}

// Python's view of an extension block: one line per extension, GeneralNames as a sorted list.
std::string asn1cryptoView(const TempDir& dir, const Bytes& block, const std::string& name) {
  // The SEQUENCE inside the [3] wrapper is what x509.Extensions parses.
  attrtest::Tlv wrapper{};
  if (!attrtest::parseTlv(block, 0, &wrapper)) return "";
  // Drops only the wrapper's tag and length. That is two bytes for content below 128 bytes and
  // three up to 255, hence the parsed header size and not a constant.
  const Bytes sequence(block.begin() + static_cast<long>(wrapper.header), block.end());
  attrtest::writeFile(dir / (name + ".der"), sequence);
  // Lines and list values are sorted, so neither the order of extensions nor that of GeneralNames
  // shows in the output. The critical flag isn't printed either, so it cannot make two views
  // differ.
  const std::string script =
      "import sys\n"
      "from asn1crypto import x509\n"
      "exts = x509.Extensions.load(open(sys.argv[1], 'rb').read())\n"
      "lines = []\n"
      "for e in exts:\n"
      "    v = e['extn_value'].native\n"
      "    if isinstance(v, list): v = sorted(repr(x) for x in v)\n"
      "    lines.append(str(e['extn_id'].native) + ' ' + repr(v))\n"
      "print('\\n'.join(sorted(lines)))\n";
  attrtest::writeText(dir / "view.py", script);
  return attrtest::run("/usr/bin/python3 " + (dir / "view.py") + " " + (dir / (name + ".der")));
}

Bytes rewrite(const Bytes& block) {
  List list;
  // An empty result stands for a block that the reader refused; writeBlock gives the same when the
  // checker refuses the list.
  if (attrtest::readBlock(&list, block, QUIL_CERTTYPE_CERTIFICATE).status != 0) return {};
  int status = 0;
  return attrtest::writeBlock(list, QUIL_CERTTYPE_CERTIFICATE, &status);
}

TEST(AttrcodecRoundTrip, PinnedDifferencesKeepTheValues) {
  ATTRCODEC_REQUIRE_NAMES();
  attrtest::setComplianceLevel(2);
  TempDir dir;
  struct PinnedCase {
    const char* name;
    std::string addext;
    bool criticalAdded;  // the library writes it critical
  };
  // Each case is a change the library makes on purpose between reading and writing. All but the
  // dropped key usage must leave the view unchanged.
  const std::vector<PinnedCase> cases = {
      {"GeneralNames regrouped by kind",
       "-addext subjectAltName=DNS:b.example.com,email:x@example.com,DNS:a.example.com", false},
      {"keyUsage made critical", "-addext keyUsage=digitalSignature", true},
      {"unknown extKeyUsage dropped", "-addext extendedKeyUsage=serverAuth,1.2.3.4.5", false},
      {"VisibleString written as PrintableString",
       "-addext certificatePolicies=1.2.3.4.6", false},
  };
  for (const PinnedCase& c : cases) {
    const Bytes original = leafExtensions(dir, c.addext);
    ASSERT_FALSE(original.empty()) << c.name;
    const Bytes ours = rewrite(original);
    ASSERT_FALSE(ours.empty()) << c.name;
    // The two views need different names, since each writes its DER file into the same folder.
    std::string expected = asn1cryptoView(dir, original, "theirs");
    const std::string got = asn1cryptoView(dir, ours, "ours");
    // Chosen by the case's name, so the text here has to change together with the table. This
    // value does change, so the test looks for the usage that stays and the OID that goes.
    if (std::string(c.name) == "unknown extKeyUsage dropped") {
      EXPECT_NE(got.find("server_auth"), std::string::npos);
      EXPECT_EQ(got.find("1.2.3.4.5"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got, expected) << c.name;
    if (c.criticalAdded) {
      // The views don't show the critical flag, so the added flag is proved by the bytes being
      // different.
      EXPECT_NE(ours, original) << c.name;
    }
  }
}

}  // namespace
