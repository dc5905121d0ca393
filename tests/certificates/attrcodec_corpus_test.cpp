// Real extension blocks: the system's trusted roots and the cryptography project's vectors, read
// at each compliance level, with the values compared against python cryptography's.
#include <map>
#include <set>
#include <sstream>

#include "certificates/comp_get_internal.h"
#include "tests/certificates/attrcodec_support.h"

namespace {

using attrtest::Bytes;
using attrtest::List;
namespace fs = std::filesystem;

// Reads extension blocks from real certificates and checks the status, the kept blobs or the
// decoded values. certificateDer turns a file into DER, attrtest::certExtensions takes out the
// block, and readBlock fills a List that the tests walk. The compliance level is set apart from
// the list and decides how strict the read is, so it has to be set before readBlock; tests that
// step through levels return it to 2. For the value comparison, ourView and the Python script
// print the same line format, so a change to one needs the same change in the other.
constexpr int kTypeCert = QUIL_CERTTYPE_CERTIFICATE;

// Returns -1 for anything outside the alphabet, including line breaks and the = padding, which
// lets the decoder simply skip them.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The first certificate of a PEM file (or the file itself when it is DER).
Bytes certificateDer(const fs::path& path) {
  const Bytes file = attrtest::readFile(path);
  const std::string text(file.begin(), file.end());
  const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  // With no PEM marker the bytes are taken to be DER already and returned unchanged.
  if (begin == std::string::npos) return file;
  const size_t end = text.find("-----END CERTIFICATE-----", begin);
  Bytes der;
  uint32_t accumulator = 0;
  int bits = 0;
  // 27 is the length of the BEGIN line, so decoding starts right after it and stops at the END
  // line.
  for (size_t i = begin + 27; i < end; i++) {
    const int value = base64Value(text[i]);
    if (value < 0) continue;
    // Old bits may run off the top of the accumulator; only the lowest `bits` bits are still
    // pending, and the cast to uint8_t drops those already written. For "MI", the values 12 and 8
    // give 776 with 12 bits; 776 >> 4 = 48, so 0x30 is written and 4 bits wait.
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    // At most 6 bits are pending before a character adds its 6, so one byte per character is
    // enough. Bits left at the end are padding and are dropped.
    if (bits >= 8) {
      bits -= 8;
      der.push_back(static_cast<uint8_t>(accumulator >> bits));
    }
  }
  return der;
}

std::vector<fs::path> rootFiles() {
  std::vector<fs::path> files;
  const fs::path dir = "/usr/share/ca-certificates/mozilla";
  // A system without this directory gives an empty list, on which the test skips instead of
  // failing.
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  // Directory order is unspecified; sorting makes the roots run in the same order each time.
  std::sort(files.begin(), files.end());
  return files;
}

// Finds the first undecoded extension with this OID; blobs are the items with attributeId 0. The
// oid carries its own tag and length, so its size is oid[1] + 2: for 06 03 and three more bytes, 3
// + 2 = 5. The pointer belongs to the list and must not outlive it.
const qv::AttributeListItem* blobWithOid(const List& list, const Bytes& oid) {
  for (const qv::AttributeListItem* item = list.first(); item != nullptr; item = item->next.get()) {
    if (item->attributeId == 0 && item->oid != nullptr &&
        Bytes(item->oid, item->oid + item->oid[1] + 2) == oid) {
      return item;
    }
  }
  return nullptr;
}

TEST(AttrcodecCorpus, EveryRootReadsAtEveryLevel) {
  ATTRCODEC_REQUIRE_NAMES();
  const std::vector<fs::path> roots = rootFiles();
  if (roots.empty()) GTEST_SKIP() << "no ca-certificates roots";
  int withExtensions = 0, keyIdsChecked = 0;
  for (int level = 0; level <= 3; level++) {
    attrtest::setComplianceLevel(level);
    for (const fs::path& root : roots) {
      const Bytes block = attrtest::certExtensions(certificateDer(root));
      if (block.empty()) continue;  // a version 1 root
      // Counted at one level only, so a root adds one and not four.
      if (level == 0) withExtensions++;
      List list;
      const attrtest::ReadResult result = attrtest::readBlock(&list, block, kTypeCert);
      ASSERT_EQ(result.status, 0) << root << " at level " << level << ", locus " << result.locus;
      if (level != 2) continue;
      // authorityKeyIdentifier is above level 2 and kept as an ignored blob.
      const qv::AttributeListItem* aki = blobWithOid(list, attrtest::kOidAuthorityKeyId);
      if (aki != nullptr) {
        EXPECT_TRUE(aki->flags.value & qv::ATTRFLAG_IGNORED) << root;
        keyIdsChecked++;
      }
      // Unlike the authority key identifier, this extension is decoded at level 2, so no blob may
      // carry its OID.
      EXPECT_EQ(blobWithOid(list, attrtest::kOidSubjectKeyId), nullptr) << root;
    }
  }
  // Guards against an empty pass: if extraction returned nothing for the roots, the loop would
  // skip them all without a single check.
  EXPECT_GT(withExtensions, 100);
  EXPECT_GT(keyIdsChecked, 0);
  // The level isn't tied to a list and outlasts the test. RequestVectors sets none of its own, so
  // a different value left here could change how it reads.
  attrtest::setComplianceLevel(2);
}

TEST(AttrcodecCorpus, VectorsThatOpensslParsesReadAtLowLevels) {
  ATTRCODEC_REQUIRE_NAMES();
  const fs::path dir = attrtest::vectorsDir() + "/custom";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no cryptography vectors";
  // Refused on purpose, each with its reason.
  const std::map<std::string, std::pair<int, int>> refused = {
      {"two_basic_constraints.pem", {-32, QUIL_ERRTYPE_ATTR_PRESENT}},
  };
  int read = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 is a starts-with test; the directory also holds revocation lists,
    // which aren't certificates.
    if (entry.path().extension() != ".pem" || name.rfind("crl_", 0) == 0) continue;
    int status = 0;
    (void)attrtest::run("openssl x509 -noout -in " + entry.path().string(), &status);
    // openssl acts as the filter: a vector it can't parse says nothing about this reader and is
    // passed over.
    if (status != 0) continue;
    const Bytes block = attrtest::certExtensions(certificateDer(entry.path()));
    if (block.empty()) continue;
    for (int level = 0; level <= 1; level++) {
      attrtest::setComplianceLevel(level);
      List list;
      const attrtest::ReadResult result = attrtest::readBlock(&list, block, kTypeCert);
      const auto expected = refused.find(name);
      if (expected != refused.end()) {
        EXPECT_EQ(result.status, expected->second.first) << name;
        EXPECT_EQ(result.type, expected->second.second) << name;
      } else {
        EXPECT_EQ(result.status, 0) << name << " at level " << level << ", locus " << result.locus;
      }
    }
    // One per file, after both levels, so the floor below counts vectors and not reads.
    read++;
  }
  EXPECT_GT(read, 50);
  attrtest::setComplianceLevel(2);
}

// Extensions the table doesn't decode stay whole, critical where the certificate says so.
TEST(AttrcodecCorpus, UndecodedExtensionsStayBlobs) {
  ATTRCODEC_REQUIRE_TABLES();
  const fs::path dir = attrtest::vectorsDir() + "/custom";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no cryptography vectors";
  attrtest::setComplianceLevel(2);
  // One vector, the full encoding of the OID to look for (tag and length included), and whether
  // the certificate marks that extension critical.
  struct BlobCase {
    const char* file;
    Bytes oid;
    bool critical;
  };
  const std::vector<BlobCase> cases = {
      {"nc_permitted.pem", {0x06, 0x03, 0x55, 0x1D, 0x1E}, true},
      {"pc_require.pem", {0x06, 0x03, 0x55, 0x1D, 0x24}, true},
      {"inhibit_any_policy_5.pem", {0x06, 0x03, 0x55, 0x1D, 0x36}, true},
      {"unsupported_extension_critical.pem", {0x06, 0x03, 0x2A, 0x03, 0x04}, true},
  };
  for (const BlobCase& c : cases) {
    const Bytes block = attrtest::certExtensions(certificateDer(dir / c.file));
    ASSERT_FALSE(block.empty()) << c.file;
    List list;
    ASSERT_EQ(attrtest::readBlock(&list, block, kTypeCert).status, 0) << c.file;
    const qv::AttributeListItem* blob = nullptr;
    for (const qv::AttributeListItem* item = list.first(); item != nullptr; item = item->next.get()) {
      if (item->attributeId == 0 && item->oid != nullptr &&
          Bytes(item->oid, item->oid + c.oid.size()) == c.oid) {
        blob = item;
      }
    }
    ASSERT_NE(blob, nullptr) << c.file;
    // The flag is a bit within a larger value, so it's turned into a bool before it's compared.
    EXPECT_EQ((blob->flags.value & qv::ATTRFLAG_CRITICAL) != 0, c.critical) << c.file;
  }
  // A policy mapping made by openssl, which the table has no rows for, is a blob too.
  attrtest::TempDir temp;
  // Built on the spot with the openssl tool, so this case doesn't depend on a vector file.
  const Bytes mapped = attrtest::certExtensions(attrtest::opensslCert(
      temp, "-addext certificatePolicies=1.2.3.4 -addext policyMappings=1.2.3.4:1.2.3.5"));
  List list;
  ASSERT_EQ(attrtest::readBlock(&list, mapped, kTypeCert).status, 0);
  EXPECT_NE(blobWithOid(list, Bytes{0x06, 0x03, 0x55, 0x1D, 0x21}), nullptr);
}

// A distribution point named relative to the CRL issuer has no rows in the table.
TEST(AttrcodecCorpus, RelativeDistributionPointIsRefusedFromLevelTwo) {
  ATTRCODEC_REQUIRE_TABLES();
  attrtest::TempDir dir;
  // relativename makes openssl encode the point as a name fragment instead of a full name, the
  // choice this test is about.
  attrtest::writeText(dir / "rn.cnf",
                      "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = leaf\n"
                      "[ext]\ncrlDistributionPoints = dp\n[dp]\nrelativename = rdn\n"
                      "[rdn]\nCN = crl\n");
  const Bytes block = attrtest::certExtensions(
      attrtest::opensslCert(dir, "-config " + (dir / "rn.cnf") + " -extensions ext"));
  ASSERT_FALSE(block.empty());
  for (int level = 0; level <= 3; level++) {
    attrtest::setComplianceLevel(level);
    List list;
    const attrtest::ReadResult result = attrtest::readBlock(&list, block, kTypeCert);
    // The same block is accepted at levels 0 and 1 and refused with -32 at levels 2 and 3, where
    // the error type must also name the attribute value.
    EXPECT_EQ(result.status, level >= 2 ? -32 : 0) << level;
    if (level >= 2) {
      EXPECT_EQ(result.type, QUIL_ERRTYPE_ATTR_VALUE);
    }
  }
  attrtest::setComplianceLevel(2);
}

// ---- Values against python cryptography ------------------------------------------------------

std::string dotted(const uint8_t* oid, int32_t length) {
  char text[128];
  int32_t textLength = 0;
  // oid includes its tag and length bytes. On failure the "?" matches no line of the Python side,
  // so the comparison fails visibly instead of losing the value.
  if (qv::oidToText(oid, length, text, sizeof(text), &textLength) != 0) return "?";
  std::string out(text, static_cast<size_t>(textLength));
  // oidToText separates the numbers with spaces; Python's dotted_string has dots.
  for (char& c : out) c = (c == ' ') ? '.' : c;
  return out;
}

// Goes back from a field id to the OID of its first table row that has one. An id with no such row
// gives "?".
std::string keyOidOf(int fieldId) {
  int32_t count = 0;
  const qv::AttributeInfo* rows = qv::getAttributeInfo(qv::ATTRIBUTE_TABLE_EXTENSIONS, &count);
  for (int32_t i = 0; i < count; i++) {
    if (rows[i].fieldId == fieldId && rows[i].oid != nullptr) return dotted(rows[i].oid, rows[i].oid[1] + 2);
  }
  return "?";
}

// Lowercase and without separators, to equal Python's bytes.hex().
std::string hex(const void* data, int32_t length) {
  std::ostringstream out;
  for (int32_t i = 0; i < length; i++) {
    char part[3];
    std::snprintf(part, sizeof(part), "%02x", static_cast<const uint8_t*>(data)[i]);
    out << part;
  }
  return out.str();
}

// One line per value, in the form the python side prints.
std::set<std::string> ourView(const List& list) {
  std::set<std::string> lines;
  // subFieldId tells which kind of general name an item holds. The words must equal those in the
  // script's names().
  const std::map<int, std::string> nameKinds = {
      {QUIL_ATTR_DN_RFC822NAME, "email"}, {QUIL_ATTR_DN_DNSNAME, "dns"},
      {QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER, "uri"}, {QUIL_ATTR_DN_IPADDRESS, "ip"},
      {QUIL_ATTR_DN_DIRECTORYNAME, "dirname"}};
  // fieldId tells which extension a name belongs to. For the access extensions the prefix includes
  // the method's OID, since the script builds its prefix from access_method.dotted_string.
  const std::map<int, std::string> nameOwners = {
      {QUIL_ATTR_EXT_SUBJECTALTNAME, "san"},
      {QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_FULLNAME, "cdp full"},
      {QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_CRLISSUER, "cdp issuer"},
      {QUIL_ATTR_EXT_AUTHORITYINFOACCESS_OCSP, "aia 1.3.6.1.5.5.7.48.1"},
      {QUIL_ATTR_EXT_AUTHORITYINFOACCESS_CAISSUERS, "aia 1.3.6.1.5.5.7.48.2"},
      {QUIL_ATTR_EXT_SUBJECTINFOACCESS_TIMESTAMPING, "sia 1.3.6.1.5.5.7.48.3"},
      {QUIL_ATTR_EXT_SUBJECTINFOACCESS_CAREPOSITORY, "sia 1.3.6.1.5.5.7.48.5"}};
  for (const qv::AttributeListItem* item = list.first(); item != nullptr; item = item->next.get()) {
    const std::string text = attrtest::itemText(item);
    // Both lookups must hit. A name of another kind isn't printed here, and names() has no branch
    // for one either.
    if (nameOwners.count(item->fieldId) != 0 && nameKinds.count(item->subFieldId) != 0) {
      const std::string kind = nameKinds.at(item->subFieldId);
      // An address is compared as raw bytes in hex, which avoids differences in how the two sides
      // would write it as text.
      std::string value = (kind == "ip") ? hex(item->value, item->valueLength) : text;
      // Only the presence of a directory name is compared. The line still ends in a space, as it
      // does in the script.
      if (kind == "dirname") value = "";
      lines.insert(nameOwners.at(item->fieldId) + " " + kind + " " + value);
      continue;
    }
    switch (item->fieldId) {
      case QUIL_ATTR_EXT_KEYUSAGE:
        // The value is a bit set and the script builds the same number from its ordered list:
        // digital signature is bit 0 and certificate signing bit 5, so both together give 1 + 32 =
        // 33.
        lines.insert("ku " + std::to_string(item->intValue));
        break;
      case QUIL_ATTR_EXT_BASICCONSTRAINTS_CA:
        // Reduces any non-zero value to 1, because the script prints int(v.ca).
        lines.insert("bc ca " + std::to_string(item->intValue != 0));
        break;
      case QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT:
        lines.insert("bc path " + std::to_string(item->intValue));
        break;
      case QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER:
        lines.insert("cp oid " + dotted(static_cast<const uint8_t*>(item->value), item->valueLength));
        break;
      case QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_ORGANIZATION:
        lines.insert("cp org " + text);
        break;
      case QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_NOTICENUMBERS:
        lines.insert("cp num " + std::to_string(item->intValue));
        break;
      case QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_EXPLICITTEXT:
        lines.insert("cp text " + text);
        break;
      case QUIL_ATTR_EXT_CERTIFICATEPOLICIES_CPSURI:
        lines.insert("cp cps " + text);
        break;
      case QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_REASONS:
        // Again a bit set, numbered by place in the script's reasons list: key_compromise is at
        // index 1 and adds 2.
        lines.insert("cdp reasons " + std::to_string(item->intValue));
        break;
      default:
        // Each key purpose is an item with its own field id, and these ids fill the range between
        // the two constants. A purpose with an id outside it would be missing from the output.
        if (item->fieldId >= QUIL_ATTR_EXT_EXTKEYUSAGE_MSINDIVIDUALCODESIGNING &&
            item->fieldId <= QUIL_ATTR_EXT_EXTKEYUSAGE_VSSERVERGATEDCRYPTOCA) {
          lines.insert("eku " + keyOidOf(item->fieldId));
        }
        break;
    }
  }
  // As a set, the result ignores order and repeats. The script collects its lines in a set as
  // well, so two equal values count as one on both sides.
  return lines;
}

// Prints the values of one certificate, given by path, in the line format of ourView.
// encipher_only and decipher_only are read only after key_agreement, because the library raises an
// error when they're asked for without it. Access methods outside `known` are left out, as they'd
// have no counterpart in our list.
constexpr char kPythonView[] = R"PY(
import sys, ipaddress
from cryptography import x509
from cryptography.x509.oid import ExtensionOID
cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
out = set()
def names(prefix, gns):
    for g in gns:
        if isinstance(g, x509.RFC822Name): out.add(prefix + ' email ' + g.value)
        elif isinstance(g, x509.DNSName): out.add(prefix + ' dns ' + g.value)
        elif isinstance(g, x509.UniformResourceIdentifier): out.add(prefix + ' uri ' + g.value)
        elif isinstance(g, x509.IPAddress): out.add(prefix + ' ip ' + g.value.packed.hex())
        elif isinstance(g, x509.DirectoryName): out.add(prefix + ' dirname ')
known = {'1.3.6.1.5.5.7.48.' + str(n) for n in (1, 2, 3, 5, 6, 7, 9, 10, 11)}
reasons = ['unspecified', 'key_compromise', 'ca_compromise', 'affiliation_changed', 'superseded',
           'cessation_of_operation', 'certificate_hold', 'privilege_withdrawn', 'aa_compromise']
for ext in cert.extensions:
    v = ext.value
    if ext.oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME: names('san', v)
    elif ext.oid == ExtensionOID.KEY_USAGE:
        bits = [v.digital_signature, v.content_commitment, v.key_encipherment, v.data_encipherment,
                v.key_agreement, v.key_cert_sign, v.crl_sign,
                v.key_agreement and v.encipher_only, v.key_agreement and v.decipher_only]
        out.add('ku %d' % sum(1 << i for i, b in enumerate(bits) if b))
    elif ext.oid == ExtensionOID.EXTENDED_KEY_USAGE:
        for u in v: out.add('eku ' + u.dotted_string)
    elif ext.oid == ExtensionOID.BASIC_CONSTRAINTS:
        out.add('bc ca %d' % int(v.ca))
        if v.path_length is not None: out.add('bc path %d' % v.path_length)
    elif ext.oid == ExtensionOID.CERTIFICATE_POLICIES:
        for p in v:
            out.add('cp oid ' + p.policy_identifier.dotted_string)
            for q in p.policy_qualifiers or []:
                if isinstance(q, str): out.add('cp cps ' + q); continue
                if q.notice_reference:
                    out.add('cp org ' + q.notice_reference.organization)
                    for n in q.notice_reference.notice_numbers: out.add('cp num %d' % n)
                if q.explicit_text: out.add('cp text ' + q.explicit_text)
    elif ext.oid == ExtensionOID.CRL_DISTRIBUTION_POINTS:
        for dp in v:
            names('cdp full', dp.full_name or [])
            names('cdp issuer', dp.crl_issuer or [])
            if dp.reasons: out.add('cdp reasons %d' % sum(1 << reasons.index(r.name) for r in dp.reasons))
    # Access methods the table has no row for are dropped by its catch-all.
    elif ext.oid == ExtensionOID.AUTHORITY_INFORMATION_ACCESS:
        for d in v:
            if d.access_method.dotted_string in known:
                names('aia ' + d.access_method.dotted_string, [d.access_location])
    elif ext.oid == ExtensionOID.SUBJECT_INFORMATION_ACCESS:
        for d in v:
            if d.access_method.dotted_string in known:
                names('sia ' + d.access_method.dotted_string, [d.access_location])
for line in sorted(out): print(line)
)PY";

TEST(AttrcodecCorpus, VectorValuesEqualPythonCryptography) {
  ATTRCODEC_REQUIRE_NAMES();
  const fs::path dir = attrtest::vectorsDir() + "/custom";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no cryptography vectors";
  attrtest::setComplianceLevel(2);
  attrtest::TempDir temp;
  // The script is written to a temporary directory, since python3 is started on a file with the
  // certificate path as its argument.
  attrtest::writeText(temp / "view.py", kPythonView);
  for (const char* name : {"san_email_dns_ip_dirname_uri.pem", "all_key_usages.pem",
                           "extended_key_usage.pem", "bc_path_length_zero.pem",
                           "cp_user_notice_with_notice_reference.pem",
                           "cdp_fullname_reasons_crl_issuer.pem", "aia_ocsp_ca_issuers.pem",
                           "sia.pem"}) {
    int status = 0;
    const std::string theirs =
        attrtest::run("/usr/bin/python3 " + (temp / "view.py") + " " + (dir / name).string(),
                      &status);
    // Stops here if Python or the library isn't usable, before its missing output could be taken
    // for a difference in values.
    ASSERT_EQ(status, 0) << name;
    std::set<std::string> expected;
    std::istringstream lines(theirs);
    // One set entry per line with the line break removed; trailing spaces stay, which the dirname
    // lines need.
    for (std::string line; std::getline(lines, line);) expected.insert(line);
    // If the script printed nothing, an empty view on our side would count as equal.
    ASSERT_FALSE(expected.empty()) << name;
    List list;
    ASSERT_EQ(attrtest::readBlock(&list, attrtest::certExtensions(certificateDer(dir / name)),
                                  kTypeCert)
                  .status,
              0)
        << name;
    // Set equality catches both directions: a value we miss and a value we invent.
    EXPECT_EQ(ourView(list), expected) << name;
  }
  // all_key_usages sets all nine bits.
  List list;
  ASSERT_EQ(attrtest::readBlock(&list, attrtest::certExtensions(certificateDer(dir / "all_key_usages.pem")),
                                kTypeCert)
                .status,
            0);
  const qv::AttributeListItem* usage = attrtest::findField(list, QUIL_ATTR_EXT_KEYUSAGE);
  ASSERT_NE(usage, nullptr);
  // 0x1FF is 511, bits 0 to 8. It pins the number itself, so this check doesn't lean on the
  // script's own bit numbering.
  EXPECT_EQ(usage->intValue, 0x1FF);
}

TEST(AttrcodecCorpus, RequestVectors) {
  ATTRCODEC_REQUIRE_TABLES();
  const fs::path dir = attrtest::vectorsDir() + "/requests";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no cryptography vectors";
  // Holds the DER form that openssl makes from the PEM request; requestAttributes is given DER
  // bytes.
  attrtest::TempDir temp;
  int status = 0;
  (void)attrtest::run("openssl req -in " + (dir / "challenge.pem").string() + " -outform DER -out " +
                      (temp / "challenge.der"), &status);
  ASSERT_EQ(status, 0);
  List list;
  const Bytes attributes = attrtest::requestAttributes(attrtest::readFile(temp / "challenge.der"));
  // The block is read as request attributes, not certificate extensions, hence the other type here
  // in place of kTypeCert.
  ASSERT_EQ(attrtest::readBlock(&list, attributes, QUIL_CERTTYPE_PKCS10_REQUEST).status, 0);
  const qv::AttributeListItem* password = attrtest::findField(list, QUIL_ATTR_EXT_CHALLENGEPASSWORD);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(attrtest::itemText(password), "challenge me!");
  // The challenge password must be the only thing read: an item with another field id, a blob
  // included, fails the test.
  for (const qv::AttributeListItem* item = list.first(); item != nullptr; item = item->next.get()) {
    EXPECT_EQ(item->fieldId, QUIL_ATTR_EXT_CHALLENGEPASSWORD);
  }
}

}  // namespace
