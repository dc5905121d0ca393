// Values made by openssl: an extension it wrote into a certificate goes into the list as a blob
// and comes back byte for byte, as openssl reads it; values cut from its encodings pass the raw
// field checks; a defined extension can't be added as a blob.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/certificates/attrlist_test_support.h"

namespace qv {
namespace {

using attrtest::Bytes;
using attrtest::fromHex;
using attrtest::OwnedList;
using attrtest::runCommand;

// Owns one temporary directory for its lifetime: the constructor makes it and the destructor
// removes it with everything in it. If it can't be made, path stays empty and the destructor
// removes nothing.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qv_attrlist_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) path = made;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string file(const char* name) const { return (path / name).string(); }
};

// A file that is missing or can't be opened reads as empty bytes. PeerCertificate relies on that
// and takes an empty value as failure.
Bytes readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& name, const uint8_t* data, size_t length) {
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// The offset of the OCTET STRING that holds the value of the extension whose OID line matches.
long extensionValueOffset(const std::string& parse, const std::string& oidText) {
  // Works on the text of asn1parse, where a line starts with the offset and a colon, as in "
  // 312:d=5 hl=2 l=4 prim: OCTET STRING". Once the OID line has been seen, the next OCTET STRING
  // line is the value's. Lines between them are passed over, such as the BOOLEAN that a critical
  // extension carries.
  std::istringstream lines(parse);
  std::string line;
  bool seenOid = false;
  while (std::getline(lines, line)) {
    if (line.find(oidText) != std::string::npos) seenOid = true;
    if (seenOid && line.find("OCTET STRING") != std::string::npos) {
      // stol skips the padding blanks before the number, so cutting at the first colon is enough.
      return std::stol(line.substr(0, line.find(':')));
    }
  }
  // Reached when the OID never appears or no OCTET STRING follows it; the caller tests for a
  // negative offset.
  return -1;
}

// Makes a self-signed certificate with two extensions and cuts both values out of it. The
// constructor returns early at the first step that fails and leaves ok false, on which the tests
// skip. The directory lives as long as this object, so tests can put further files in it.
struct PeerCertificate {
  TempDir dir;
  bool ok = false;
  Bytes customValue;    // the value of extension 1.3.6.1.4.1.32473.9.9
  Bytes keyUsageValue;  // openssl's keyUsage value
  PeerCertificate() {
    int status = 0;
    // The steps are joined by &&, so a failure in any of them leaves a nonzero status and the
    // later ones don't run. The cd lets the commands use bare file names.
    runCommand("cd " + dir.path.string() +
                   " && openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                   " -keyout k.pem -out c.pem -subj /CN=attrlist -days 1"
                   " -addext '1.3.6.1.4.1.32473.9.9=ASN1:UTF8String:hello attribute'"
                   " -addext 'keyUsage=critical,digitalSignature' >/dev/null 2>&1 &&"
                   " openssl x509 -in c.pem -outform DER -out c.der",
               &status);
    if (status != 0) return;
    const std::string parse =
        runCommand("openssl asn1parse -inform DER -in " + dir.file("c.der"), &status);
    const long custom = extensionValueOffset(parse, "1.3.6.1.4.1.32473.9.9");
    const long usage = extensionValueOffset(parse, "Key Usage");
    if (status != 0 || custom < 0 || usage < 0) return;
    // With -strparse, openssl goes into the OCTET STRING at the offset, so the written file holds
    // the extension's value without that wrapper. This is the form in which the tests hand it to
    // the list.
    for (const auto& [offset, name] : {std::pair{custom, "custom.der"}, std::pair{usage, "ku.der"}}) {
      runCommand("openssl asn1parse -inform DER -in " + dir.file("c.der") + " -strparse " +
                     std::to_string(offset) + " -noout -out " + dir.file(name),
                 &status);
      if (status != 0) return;
    }
    customValue = readFile(dir.file("custom.der"));
    keyUsageValue = readFile(dir.file("ku.der"));
    ok = !customValue.empty() && !keyUsageValue.empty();
  }
};

TEST(AttrListPeer, OpensslExtensionRoundTripsAsBlob) {
  PeerCertificate peer;
  if (!peer.ok) GTEST_SKIP() << "openssl not available";
  OwnedList list;
  // The arc 32473 takes three bytes in base 128: 81 fd 59 is 1 * 16384 + 125 * 128 + 89.
  const Bytes customOid = fromHex("060a2b0601040181fd590909");  // 1.3.6.1.4.1.32473.9.9
  const Bytes keyUsageOid = fromHex("0603551d0f");
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, customOid.data(),
                         static_cast<int32_t>(customOid.size()), false, peer.customValue.data(),
                         static_cast<int32_t>(peer.customValue.size()), ADDATTR_MODE_PLAIN),
            QUIL_OK);
  EXPECT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &list.head, keyUsageOid.data(), 5, true,
                         peer.keyUsageValue.data(),
                         static_cast<int32_t>(peer.keyUsageValue.size()), ADDATTR_MODE_PLAIN),
            QUIL_ERROR_PERMISSION);

  const AttrList blob = findAttributeByOID(list.head, customOid.data(),
                                           static_cast<int32_t>(customOid.size()));
  void* data = nullptr;
  int32_t length = 0;
  ASSERT_EQ(getBlobAttributeDataPtr(blob, &data, &length), QUIL_OK);
  writeFile(peer.dir.file("back.der"), static_cast<uint8_t*>(data), length);
  int status = 0;
  const std::string theirs =
      runCommand("openssl asn1parse -inform DER -in " + peer.dir.file("custom.der"), &status);
  ASSERT_EQ(status, 0);
  // The comparison is between two openssl readings. Finding the text as well shows that the
  // matching outputs really contain the value.
  const std::string ours =
      runCommand("openssl asn1parse -inform DER -in " + peer.dir.file("back.der"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(ours.find("hello attribute"), std::string::npos);
}

// openssl's keyUsage value is one BIT STRING: a raw bits field takes it, a raw SEQUENCE field
// doesn't, and neither takes it with a byte cut off or one appended.
TEST(AttrListPeer, OpensslValuesThroughTheRawChecks) {
  PeerCertificate peer;
  if (!peer.ok) GTEST_SKIP() << "openssl not available";
  const Bytes& bits = peer.keyUsageValue;
  // The three rows differ in fieldType alone, so different answers for the same bytes come from
  // the raw type and not from the tag or the size limits.
  AttributeInfo rawBits{};
  rawBits.fieldType = ATTRFIELD_RAWBITS;
  rawBits.tag = QUIL_UNUSED;
  rawBits.low = 1;
  rawBits.high = 1024;
  AttributeInfo rawSeq = rawBits;
  rawSeq.fieldType = ATTRFIELD_RAWSEQ;
  AttributeInfo rawAny = rawBits;
  rawAny.fieldType = ATTRFIELD_RAWANY;
  // Runs one value against a row made here, with an empty list, and gives back just the status.
  const auto check = [](const AttributeInfo& row, const Bytes& value) {
    int32_t converted = 0;
    int32_t type = 0;
    return checkAttributeFieldString(AttrList{CHECKED_NULL}, &row, 2264, 0, value.data(),
                                     static_cast<int32_t>(value.size()), 0, &converted, &type);
  };
  EXPECT_EQ(check(rawBits, bits), QUIL_OK);
  EXPECT_EQ(check(rawAny, bits), QUIL_OK);
  EXPECT_EQ(check(rawAny, peer.customValue), QUIL_OK);
  // A BIT STRING starts with tag 03 and a SEQUENCE with 30, so the same bytes that passed as bits
  // are refused here.
  EXPECT_EQ(check(rawSeq, bits), QUIL_ARGERROR_STR1);
  // For digitalSignature alone the value is 03 02 07 80. Cut, it is 03 02 07, which announces two
  // content bytes and has one; with a zero appended, a byte is left over after the complete
  // object.
  Bytes cut(bits.begin(), bits.end() - 1);
  Bytes longer = bits;
  longer.push_back(0);
  EXPECT_EQ(check(rawBits, cut), QUIL_ARGERROR_STR1);
  EXPECT_EQ(check(rawBits, longer), QUIL_ARGERROR_STR1);

  // subjectDirectoryAttributes values are such raw objects.
  OwnedList list;
  int32_t locus = 0;
  int32_t type = 0;
  EXPECT_EQ(addAttributeFieldString(&list.head, 2264, 0, peer.customValue.data(),
                                    static_cast<int32_t>(peer.customValue.size()), 0, &locus,
                                    &type),
            QUIL_OK);
  EXPECT_EQ(addAttributeFieldString(&list.head, 2264, 0, cut.data(),
                                    static_cast<int32_t>(cut.size()), 0, &locus, &type),
            QUIL_ARGERROR_STR1);
  // The refused add names the field at fault in locus.
  EXPECT_EQ(locus, 2264);
}

}  // namespace
}  // namespace qv
