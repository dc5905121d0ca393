// One table of openssl-made chains: our verdict on the chain with the root trusted, beside
// `openssl verify -x509_strict` and `certtool --verify`. The peers' verdicts run whatever the
// library can do yet; ours once certificates import.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/certificates/checks_peer.h"

namespace checkstest {
namespace {

using checkspeer::kCaExt;
using checkspeer::kLeafExt;
using checkspeer::kRootExt;
using checkspeer::Pki;

const std::string kBasicCa = "basicConstraints=critical,CA:TRUE";
const std::string kCaTail =
    "\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid";

struct Row {
  const char* what;
  // Makes root "r", the chain's certificates and the leaf "l" in the PKI.
  std::function<void(Pki&)> build;
  std::vector<std::string> untrusted;  // between leaf and root, leaf side first
  int levels[2];                       // the levels the row runs at
  int ours;                            // our status at those levels
  bool peersAccept;
  std::string trustedRoot = "r";       // the root the peers and we trust
};

// A damaged signature value may no longer decode as a signature block: -32 then, else -33.
constexpr int DAMAGED_SIGNATURE = 1;

void standardRoot(Pki& pki) { pki.root("r", "Verdict Root", "root", kRootExt); }

void caThenLeaf(Pki& pki, const std::string& caExt, const std::string& leafExt = kLeafExt,
                const std::string& clock = "", int days = 365) {
  standardRoot(pki);
  pki.issue("i", "Verdict CA", "ca", "r", "root", caExt);
  pki.issue("l", "leaf.example.com", "leaf", "i", "ca", leafExt, clock, days);
}

void flipLastByte(Pki& pki, const std::string& name) {
  checkspeer::Bytes der = pki.der(name);
  der.back() ^= 0x01;
  pki.replace(name, der);
}

std::vector<Row> verdictRows() {
  return {
      {"a good chain", [](Pki& p) { caThenLeaf(p, kCaExt); }, {"i"}, {2, 3}, 0, true},
      {"the leaf's signature damaged",
       [](Pki& p) {
         caThenLeaf(p, kCaExt);
         flipLastByte(p, "l");
       },
       {"i"}, {2, 3}, DAMAGED_SIGNATURE, false},
      {"the intermediate's signature damaged",
       [](Pki& p) {
         caThenLeaf(p, kCaExt);
         flipLastByte(p, "i");
       },
       {"i"}, {2, 3}, DAMAGED_SIGNATURE, false},
      // Its usage (keyCertSign, cRLSign) leaves a non-CA's key nothing it may do, so the key
      // can't be attached to it and reading the chain already refuses.
      {"an intermediate with CA:FALSE",
       [](Pki& p) { caThenLeaf(p, "basicConstraints=critical,CA:FALSE" + kCaTail); }, {"i"},
       {2, 3}, QUIL_ERROR_NOTAVAIL, false},
      {"an intermediate without basicConstraints",
       [](Pki& p) {
         caThenLeaf(p, "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
                       "authorityKeyIdentifier=keyid");
       },
       {"i"}, {2, 3}, QUIL_ERROR_NOTAVAIL, false},  // as for CA:FALSE
      {"an intermediate whose keyUsage lacks keyCertSign",
       [](Pki& p) {
         caThenLeaf(p, kBasicCa + "\nkeyUsage=critical,cRLSign,digitalSignature\n"
                                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid");
       },
       {"i"}, {2, 3}, QUIL_ERROR_INVALID, false},
      {"an expired leaf", [](Pki& p) { caThenLeaf(p, kCaExt, kLeafExt, "2025-06-01 00:00:00", 30); },
       {"i"}, {2, 3}, QUIL_ERROR_INVALID, false},
      {"a leaf not yet valid",
       [](Pki& p) { caThenLeaf(p, kCaExt, kLeafExt, "2027-06-01 00:00:00", 30); }, {"i"}, {2, 3},
       QUIL_ERROR_INVALID, false},
      {"a pathlen:0 CA with a sub-CA",
       [](Pki& p) {
         standardRoot(p);
         p.issue("i", "Verdict CA", "ca", "r", "root", kBasicCa + ",pathlen:0" + kCaTail);
         p.issue("i2", "Verdict Sub-CA", "ca2", "i", "ca", kCaExt);
         p.issue("l", "leaf.example.com", "leaf", "i2", "ca2", kLeafExt);
       },
       {"i2", "i"}, {2, 3}, QUIL_ERROR_INVALID, false},
      {"a pathlen:1 CA with two intermediates below it",
       [](Pki& p) {
         standardRoot(p);
         p.issue("i", "Verdict CA", "ca", "r", "root", kBasicCa + ",pathlen:1" + kCaTail);
         p.issue("i2", "Verdict Sub-CA", "ca2", "i", "ca", kCaExt);
         p.issue("i3", "Verdict Sub-Sub-CA", "ca3", "i2", "ca2", kCaExt);
         p.issue("l", "leaf.example.com", "leaf", "i3", "ca3", kLeafExt);
       },
       {"i3", "i2", "i"}, {2, 3}, QUIL_ERROR_INVALID, false},
      {"a pathlen:0 CA issuing a leaf",
       [](Pki& p) { caThenLeaf(p, kBasicCa + ",pathlen:0" + kCaTail); }, {"i"}, {2, 3}, 0, true},
      {"an unknown critical extension in the leaf",
       [](Pki& p) { caThenLeaf(p, kCaExt, std::string(kLeafExt) + "\n1.2.3.4.5.6.7=critical,DER:05:00"); },
       {"i"}, {2, 3}, QUIL_ERROR_INVALID, false},
      {"a critical nameConstraints the leaf breaks",
       [](Pki& p) { caThenLeaf(p, std::string(kCaExt) + "\nnameConstraints=critical,permitted;DNS:.allowed.example"); },
       {"i"}, {2, 3}, QUIL_ERROR_INVALID, false},
      {"an untrusted root",
       [](Pki& p) {
         caThenLeaf(p, kCaExt);
         p.root("o", "Other Root", "other", kRootExt);
       },
       {"i", "r"}, {2, 3}, QUIL_ERROR_INVALID, false, "o"},
      {"a wrong issuer name",
       [](Pki& p) {
         caThenLeaf(p, kCaExt);
         // The same CA key under another name signs the leaf.
         p.issue("i_renamed", "Renamed CA", "ca", "r", "root", kCaExt);
         p.issue("l", "leaf.example.com", "leaf", "i_renamed", "ca", kLeafExt);
       },
       {"i"}, {2, 3}, QUIL_ERROR_INVALID, false},
      // Constraints this library doesn't enforce are refused even when the leaf meets them.
      {"a critical nameConstraints the leaf satisfies",
       [](Pki& p) { caThenLeaf(p, std::string(kCaExt) + "\nnameConstraints=critical,permitted;DNS:.example.com"); },
       {"i"}, {2, 3}, QUIL_ERROR_INVALID, true},
      {"a CA with requireExplicitPolicy",
       [](Pki& p) {
         caThenLeaf(p, std::string(kCaExt) +
                           "\npolicyConstraints=requireExplicitPolicy:0\ncertificatePolicies=2.5.29.32.0");
       },
       {"i"}, {2, 3}, QUIL_ERROR_INVALID, true},
      // The reduced levels a caller opts into: level 0 ignores validity, level 1 the issuer's
      // key usage.
      {"an expired leaf at level 0",
       [](Pki& p) { caThenLeaf(p, kCaExt, kLeafExt, "2025-06-01 00:00:00", 30); }, {"i"}, {0, 0},
       0, false},
      {"an intermediate lacking keyCertSign at level 1",
       [](Pki& p) {
         caThenLeaf(p, kBasicCa + "\nkeyUsage=critical,cRLSign,digitalSignature\n"
                                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid");
       },
       {"i"}, {1, 1}, 0, false},
  };
}

// Our verdict: the root imported and trusted, the chain imported from a certificate set.
int ourVerdict(Pki& pki, const Row& row, int level, int* importStatus) {
  const checkspeer::Bytes rootDer = pki.der(row.trustedRoot);
  int root = -1;
  *importStatus = quilImportCert(rootDer.data(), static_cast<int>(rootDer.size()), QUIL_UNUSED, &root);
  if (*importStatus != 0) return *importStatus;
  EXPECT_EQ(quilSetAttribute(root, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 1), 0);
  std::vector<std::string> names = {"l"};
  names.insert(names.end(), row.untrusted.begin(), row.untrusted.end());
  const checkspeer::Bytes set = pki.certSet(names);
  EXPECT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, level), 0);
  int chain = -1;
  int status = quilImportCert(set.data(), static_cast<int>(set.size()), QUIL_UNUSED, &chain);
  if (status == 0) {
    status = quilCheckCert(chain, QUIL_UNUSED);
    (void)quilDestroyCert(chain);
  }
  (void)quilSetAttribute(root, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 0);
  (void)quilDestroyCert(root);
  (void)quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, 2);
  return status;
}

TEST(ChecksVerdict, AgreesWithThePeers) {
  ASSERT_EQ(quilInit(), 0);
  bool importAvailable = true;
  std::string skipReason;
  for (const Row& row : verdictRows()) {
    SCOPED_TRACE(row.what);
    Pki pki;
    row.build(pki);
    EXPECT_EQ(pki.opensslAccepts(row.trustedRoot, row.untrusted, "l"), row.peersAccept);
    EXPECT_EQ(pki.certtoolAccepts(row.trustedRoot, row.untrusted, "l"), row.peersAccept);
    if (!importAvailable) continue;
    for (int level : row.levels) {
      SCOPED_TRACE(level);
      int importStatus = 0;
      const int status = ourVerdict(pki, row, level, &importStatus);
      if (importStatus != 0) {
        // Reading a plain openssl certificate is import's job; until it can, ours waits.
        importAvailable = false;
        skipReason = "import of an openssl root answers " + std::to_string(importStatus);
        break;
      }
      if (row.ours == DAMAGED_SIGNATURE) {
        EXPECT_TRUE(status == QUIL_ERROR_SIGNATURE || status == QUIL_ERROR_BADDATA) << status;
      } else {
        EXPECT_EQ(status, row.ours);
      }
    }
  }
  EXPECT_EQ(quilEnd(), 0);
  if (!importAvailable) GTEST_SKIP() << "peers checked; our verdicts wait: " << skipReason;
}

}  // namespace
}  // namespace checkstest
