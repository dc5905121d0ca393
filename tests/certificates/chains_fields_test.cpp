// Locating the linking fields inside certificate encodings, checked against python3-asn1crypto
// on openssl-made certificates.
#include "certificates/chain_internal.h"
#include "tests/certificates/chains_test_support.h"

namespace {

using chainstest::Bytes;
using chainstest::toHex;

// Compares the field pointers that scanCertFields returns for openssl-made certificates with what
// asn1crypto prints for the same files, then feeds the scanner damaged input and expects a
// refusal. The certificate files come from this one directory, filled on the first call and shared
// for the rest of the process; peerFields also puts its script there. The directory has to be
// constructed before the flag that fills it, and a failed build is reported again on each call.
const chainstest::TempDir& hierarchy() {
  static const chainstest::TempDir dir;
  static const bool made = chainstest::makeBasicHierarchy(dir);
  EXPECT_TRUE(made);
  return dir;
}

// What asn1crypto reads from a DER certificate, one hex value a line.
std::vector<std::string> peerFields(const std::string& derPath) {
  // The test picks the seven printed lines by position, so their order matters. The serial is
  // printed as content bytes alone, while the two names and the key info keep their tag and
  // length. Key usage becomes a number with bit i for name i, so key_cert_sign and crl_sign
  // together give 32 + 64 = 96, and -1 means the extension is absent.
  const std::string script =
      "import sys\n"
      "from asn1crypto import x509\n"
      "c = x509.Certificate.load(open(sys.argv[1], 'rb').read())\n"
      "t = c['tbs_certificate']\n"
      "print(t['serial_number'].contents.hex())\n"
      "print(t['issuer'].dump().hex())\n"
      "print(t['subject'].dump().hex())\n"
      "print(t['subject_public_key_info'].dump().hex())\n"
      "print((c.key_identifier or b'').hex())\n"
      "print((c.authority_key_identifier or b'').hex())\n"
      "ku = c.key_usage_value\n"
      "names = ['digital_signature','non_repudiation','key_encipherment','data_encipherment',"
      "'key_agreement','key_cert_sign','crl_sign','encipher_only','decipher_only']\n"
      "print(-1 if ku is None else sum(1 << i for i, n in enumerate(names) if n in ku.native))\n";
  const std::string scriptPath = hierarchy().file("fields.py");
  chainstest::writeFile(scriptPath, script);
  std::string output;
  EXPECT_TRUE(chainstest::run("/usr/bin/python3 " + scriptPath + " " + derPath, &output)) << output;
  std::vector<std::string> lines;
  size_t start = 0;
  // An absent key identifier prints as an empty line, which is kept as an empty string so that
  // later lines hold their positions. Text after the last newline is dropped.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

TEST(ChainsFields, AgreeWithAsn1cryptoOnOpensslCertificates) {
  for (const char* name : {"root", "int", "leaf", "other"}) {
    const std::string path = hierarchy().file(std::string(name) + ".der");
    const Bytes der = chainstest::readFile(path);
    ASSERT_GT(der.size(), 256u) << name;
    qv::CertFieldRefs refs{};
    ASSERT_EQ(qv::scanCertFields(der.data(), static_cast<int32_t>(der.size()), &refs), 0) << name;
    const std::vector<std::string> peer = peerFields(path);
    // Stops before the indexing below when the script failed and printed too few lines.
    ASSERT_EQ(peer.size(), 7u) << name;
    EXPECT_EQ(toHex(refs.serialNumber, static_cast<size_t>(refs.serialNumberLength)), peer[0]);
    EXPECT_EQ(toHex(refs.issuerDN, static_cast<size_t>(refs.issuerDNlength)), peer[1]);
    EXPECT_EQ(toHex(refs.subjectDN, static_cast<size_t>(refs.subjectDNlength)), peer[2]);
    EXPECT_EQ(toHex(refs.publicKeyInfo, static_cast<size_t>(refs.publicKeyInfoLength)), peer[3]);
    EXPECT_EQ(toHex(refs.subjectKeyID, static_cast<size_t>(refs.subjectKeyIDlength)), peer[4]);
    EXPECT_EQ(toHex(refs.authorityKeyID, static_cast<size_t>(refs.authorityKeyIDlength)), peer[5]);
    EXPECT_EQ(std::to_string(refs.keyUsage), peer[6]) << name;
  }
}

// The cuts run from 0 bytes to one short of the whole. The null check matters for the long
// prefixes, which already contain the complete subject: a refused scan must not leave a pointer to
// it.
TEST(ChainsFields, EveryStrictPrefixAndNonCertificateIsRefused) {
  const Bytes der = chainstest::readFile(hierarchy().file("leaf.der"));
  ASSERT_FALSE(der.empty());
  qv::CertFieldRefs refs{};
  for (size_t length = 0; length < der.size(); length++) {
    ASSERT_EQ(qv::scanCertFields(der.data(), static_cast<int32_t>(length), &refs),
              QUIL_ERROR_BADDATA)
        << length;
    EXPECT_EQ(refs.subjectDN, nullptr);
  }
  // A CSR has no validity or second name where a certificate has them.
  const Bytes csr = [] {
    std::string out;
    EXPECT_TRUE(chainstest::run("openssl req -in " + hierarchy().file("leaf.csr") +
                                " -outform DER -out " + hierarchy().file("leaf.csr.der")));
    return chainstest::readFile(hierarchy().file("leaf.csr.der"));
  }();
  EXPECT_EQ(qv::scanCertFields(csr.data(), static_cast<int32_t>(csr.size()), &refs),
            QUIL_ERROR_BADDATA);
  // A long-form length that could have been short is not DER.
  Bytes nonMinimal = der;
  // A header that began 30 82 now begins 30 81 7F: the old first length byte is overwritten, and
  // 127 would have fitted in the single-byte form.
  nonMinimal.insert(nonMinimal.begin() + 1, 0x81);
  nonMinimal[2] = 0x7F;
  EXPECT_EQ(qv::scanCertFields(nonMinimal.data(), static_cast<int32_t>(nonMinimal.size()), &refs),
            QUIL_ERROR_BADDATA);
}

TEST(ChainsFields, IssuerAndSerialNumberSplitsAndSerialsCompareAsNumbers) {
  const Bytes name = chainstest::dnOf("Split Test Issuer");
  // The serial 0x81 carries a leading zero because its top bit would otherwise make the INTEGER
  // negative.
  const Bytes ias =
      chainstest::tlv(0x30, chainstest::cat({name, chainstest::tlv(0x02, {0x00, 0x81})}));
  const uint8_t* dn = nullptr;
  const uint8_t* serial = nullptr;
  int32_t dnLength = 0, serialLength = 0;
  ASSERT_EQ(qv::splitIssuerAndSerial(ias.data(), static_cast<int32_t>(ias.size()), &dn, &dnLength,
                                     &serial, &serialLength),
            0);
  EXPECT_EQ(Bytes(dn, dn + dnLength), name);
  const uint8_t plain[] = {0x81}, other[] = {0x82}, padded[] = {0x00, 0x00, 0x81};
  EXPECT_TRUE(qv::serialNumbersEqual(serial, serialLength, plain, 1));
  // Leading zeros carry no value, so 00 00 81 and 81 are the same serial despite their different
  // lengths.
  EXPECT_TRUE(qv::serialNumbersEqual(padded, 3, plain, 1));
  EXPECT_FALSE(qv::serialNumbersEqual(serial, serialLength, other, 1));
  const Bytes noSerial = chainstest::tlv(0x30, name);
  EXPECT_EQ(qv::splitIssuerAndSerial(noSerial.data(), static_cast<int32_t>(noSerial.size()), &dn,
                                     &dnLength, &serial, &serialLength),
            QUIL_ERROR_BADDATA);
}

}  // namespace
