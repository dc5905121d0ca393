// Signing-certificate attributes whose ESSCertID carries the issuer's name: an ESSCertID or
// ESSCertIDv2 of any size its row allows (made by asn1crypto) reads and writes back unchanged.
#include "tests/certificates/attrcodec_support.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using attrtest::Bytes;
using attrtest::List;

// Prints the encoded ESSCertID's length and the [0]-tagged attribute set, in hex.
const char* const kScript = R"(
import sys
from asn1crypto import cms, x509, tsp
version, units = sys.argv[1], int(sys.argv[2])
def rdn(kind, text):
    value = x509.DirectoryString(name='utf8_string', value=text)
    if kind == 'country_name':
        value = x509.PrintableString(text)
    return x509.RelativeDistinguishedName([{'type': kind, 'value': value}])
rdns = [rdn('country_name', 'NZ'), rdn('organization_name', 'Quilvane Test Signers')]
rdns += [rdn('organizational_unit_name', 'Signing unit %02d ' % i + 'u' * 44) for i in range(units)]
rdns.append(rdn('common_name', 'ess issuer'))
name = x509.Name(name='', value=x509.RDNSequence(rdns))
issuer_serial = {'issuer': [x509.GeneralName(name='directory_name', value=name)],
                 'serial_number': 0x1234567890ABCDEF}
if version == '2':
    cert_id = {'hash_algorithm': {'algorithm': 'sha512'}, 'cert_hash': b'\x5a' * 64,
               'issuer_serial': issuer_serial}
    attr = {'type': 'signing_certificate_v2', 'values': [{'certs': [cert_id]}]}
else:
    cert_id = {'cert_hash': b'\x5a' * 20, 'issuer_serial': issuer_serial}
    attr = {'type': 'signing_certificate', 'values': [{'certs': [cert_id]}]}
attrs = cms.CMSAttributes([attr])
value = attrs[0]['values'][0]['certs'][0]
sys.stdout.write('%d %s\n' % (len(value.dump()), (b'\xa0' + attrs.dump()[1:]).hex()))
)";

// Each case runs the script for one encoding, reads the block it prints into an empty list, finds
// the ESSCertID and writes the list out again. The peer's bytes are both the input and the
// expected output, so a lost or re-encoded byte shows up.
TEST(CertFixEssCertId, LongIdentifiersReadAndWriteBack) {
  ATTRCODEC_REQUIRE_TABLES();
  attrtest::TempDir dir;
  attrtest::writeText(dir / "ess.py", kScript);
  const struct {
    int version;
    // Each unit's name is 60 characters and takes 71 bytes once encoded, so going from 11 to 12
    // units in version 2 moves the length from 958 to 958 + 71 = 1029, across the limit.
    int units;  // organisational units in the issuer's name
    // Size of the whole ESSCertID, tag and length bytes included; it is checked against the
    // script's output and then against the stored item.
    int length;
    int status;
  } cases[] = {{2, 0, 168, 0},   {2, 4, 461, 0},   {1, 2, 255, 0},
               {2, 11, 958, 0},  {1, 12, 970, 0},
               // past the row's 1024 bytes (and the value's 1023)
               {2, 12, 1029, QUIL_ERROR_BADDATA}};
  for (const auto& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + " with " + std::to_string(c.units) + " units");
    int exitStatus = -1;
    const std::string out =
        attrtest::run("/usr/bin/python3 " + (dir / "ess.py") + " " + std::to_string(c.version) +
                          " " + std::to_string(c.units),
                      &exitStatus);
    ASSERT_EQ(exitStatus, 0) << "asn1crypto missing?";
    const size_t space = out.find(' ');
    ASSERT_NE(space, std::string::npos);
    // Confirms that asn1crypto still makes the size the case was picked for; otherwise a case
    // could drift to the other side of the limit unnoticed.
    ASSERT_EQ(std::stoi(out.substr(0, space)), c.length);
    std::string hex = out.substr(space + 1);
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    const Bytes block = rsatest::fromHex(hex);

    List list;
    ASSERT_EQ(attrtest::readBlock(&list, block, QUIL_CERTTYPE_CMS_ATTRIBUTES).status, c.status);
    // A refused block has no item to look up and nothing to write back, so the case ends here.
    if (c.status != 0) continue;
    const int field = (c.version == 2) ? QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2
                                       : QUIL_ATTR_CMS_SIGNINGCERTIFICATE_ESSCERTID;
    const qv::AttributeListItem* item = attrtest::findField(list, field);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->valueLength, c.length);
    int status = -1;
    // Compares the whole attribute set, with its 0xA0 tag, not just the ESSCertID. status starts
    // at -1, so a write that never sets it fails the next check.
    EXPECT_EQ(attrtest::writeBlock(list, QUIL_CERTTYPE_CMS_ATTRIBUTES, &status,
                                   qv::ATTRIBUTE_TABLE_CMS),
              block);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
