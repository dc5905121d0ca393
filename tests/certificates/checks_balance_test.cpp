// Checking and signing give back what they take, on good and on failing inputs: after each call
// no object is left busy (acquired and not released) or locked, and repeating the call changes
// no object's reference counts and makes no new object (what a first call caches, such as a
// trusted certificate instantiated, stays; a leaked reference or object would add up).
#include <map>
#include <string>
#include <utility>

#include "tests/certificates/chains_lib_support.h"
#include "tests/certificates/checks_sign_support.h"

namespace checkstest {
namespace {

using Counts = std::map<int, std::pair<int, int>>;  // handle -> internal, external references

Counts referenceCounts() {
  const qv::ObjectInfo* table = qv::getObjectTable();
  Counts counts;
  for (int i = 0; i < qv::MAX_NO_OBJECTS; i++) {
    if (qv::isInUse(table[i])) counts[i] = {table[i].internalRefCount, table[i].externalRefCount};
  }
  return counts;
}

class ChecksBalance : public SignFixture {
 protected:
  int importPem(Pki& pki, const std::string& name) { return importDer(pki.der(name)); }
  int importDer(const Bytes& der) {
    int handle = -1;
    EXPECT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &handle), 0);
    certs_.push_back(handle);
    return handle;
  }
  // Runs the call twice: both leave everything idle, the second leaves the counts as it found
  // them. Returns the status, which must be the same both times.
  template <typename Call>
  int balanced(const char* what, Call call) {
    const int first = call();
    EXPECT_TRUE(chainstest::allIdle()) << what << ": first call";
    const Counts before = referenceCounts();
    const int second = call();
    EXPECT_TRUE(chainstest::allIdle()) << what;
    EXPECT_EQ(referenceCounts(), before) << what;
    EXPECT_EQ(second, first) << what;
    return first;
  }
};

TEST_F(ChecksBalance, ChecksReleaseAndUnlockOnEveryPath) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  Pki pki;
  pki.root("r", "Balance Root", "root", checkspeer::kRootExt);
  pki.root("o", "Balance Other", "other", checkspeer::kRootExt);
  pki.issue("i", "Balance CA", "ca", "r", "root", checkspeer::kCaExt);
  pki.issue("l", "leaf.balance.example", "leaf", "i", "ca", checkspeer::kLeafExt);
  const int root = importPem(pki, "r");
  const int other = importPem(pki, "o");
  const int intermediate = importPem(pki, "i");
  const int leaf = importPem(pki, "l");
  const int chain = importDer(pki.certSet({"l", "i"}));
  Bytes damaged = pki.der("l");
  damaged.back() ^= 0x01;
  pki.replace("d", damaged);
  const int damagedChain = importDer(pki.certSet({"d", "i"}));
  const int rootKey = rsaKey(pki.key("root"), true);

  const struct {
    const char* what;
    int cert;
    int checker;
    bool trustRoot;
    bool passes;
  } cases[] = {
      {"leaf under its issuer", leaf, intermediate, false, true},
      {"leaf under another root", leaf, other, false, false},
      {"intermediate under the root's key", intermediate, rootKey, false, true},
      // After a good check the leaf's signature is marked checked; another key still fails.
      {"leaf under the root's key", leaf, rootKey, false, false},
      {"chain, root untrusted", chain, QUIL_UNUSED, false, false},
      {"chain, root trusted", chain, QUIL_UNUSED, true, true},
      {"damaged chain, root trusted", damagedChain, QUIL_UNUSED, true, false},
      {"chain against an untrusted certificate", chain, other, false, false},
      {"chain against its trusted root", chain, root, true, true},
  };
  bool trusted = false;
  for (const auto& c : cases) {
    if (c.trustRoot != trusted) {
      ASSERT_EQ(quilSetAttribute(root, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, c.trustRoot ? 1 : 0), 0)
          << c.what;
      trusted = c.trustRoot;
    }
    const int status = balanced(c.what, [&] { return quilCheckCert(c.cert, c.checker); });
    EXPECT_EQ(status == 0, c.passes) << c.what << ": " << status;
  }
  if (trusted) { EXPECT_EQ(quilSetAttribute(root, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 0), 0); }
}

TEST_F(ChecksBalance, SigningReleasesTheIssuerOnEveryPath) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  if (writerStatus_ != 0) GTEST_SKIP() << "the certificate writer answers " << writerStatus_;
  Pki pki;
  int rootPrivate = -1;
  const int root = signedRoot(pki, "root", "Balance Signer", 0, &rootPrivate);

  // Failures leave the object as it was, so each can be repeated.
  const int wrongKey = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("leaf"), true),
                               "Wrong Key", false, true);
  const int otherPrivate = rsaKey(pki.key("other"), false);
  EXPECT_EQ(balanced("self-signed under another key",
                     [&] { return quilSignCert(wrongKey, otherPrivate); }),
            QUIL_ERROR_PARAM2);
  const int caPrivate = rsaKey(pki.key("ca"), false);
  const int noSign = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("ca"), true), "No Sign",
                             false, true);
  ASSERT_EQ(quilSetAttribute(noSign, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1), 0);
  ASSERT_EQ(quilSetAttribute(noSign, QUIL_ATTR_EXT_KEYUSAGE, 0x40), 0);
  EXPECT_EQ(balanced("CA without keyCertSign", [&] { return quilSignCert(noSign, caPrivate); }),
            QUIL_ERROR_INVALID);
  int crl = -1;
  ASSERT_EQ(quilCreateCert(&crl, QUIL_UNUSED, QUIL_CERTTYPE_CRL), 0);
  certs_.push_back(crl);
  EXPECT_LT(balanced("CRL under a key without a certificate",
                     [&] { return quilSignCert(crl, caPrivate); }),
            0);

  // A success: the issuer is released, and the one new object is the signed certificate's
  // own public-key context, which holds a reference to the system device that made it.
  const int leaf = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("leaf"), true),
                           "balance.example", false, false);
  ASSERT_EQ(quilSetAttribute(leaf, QUIL_ATTR_EXT_KEYUSAGE, 0x01), 0);
  const Counts before = referenceCounts();
  ASSERT_EQ(quilSignCert(leaf, rootPrivate), 0);
  EXPECT_TRUE(chainstest::allIdle());
  Counts after = referenceCounts();
  const int leafKey = qv::getObjectTable()[leaf].dependentObject;
  EXPECT_EQ(after.count(leafKey), 1u);
  EXPECT_EQ(before.count(leafKey), 0u);
  after.erase(leafKey);
  after[qv::SYSTEM_DEVICE_HANDLE].first -= 1;
  EXPECT_EQ(after, before);
  EXPECT_EQ(balanced("checking what was signed", [&] { return quilCheckCert(leaf, root); }), 0);
}

}  // namespace
}  // namespace checkstest
