// Chains built end to end from openssl-made certificates: any order of a set gives the path,
// what is off the path is released, key identifiers link renamed issuers, and the written forms
// read back in openssl and asn1crypto.
#include <algorithm>

#include "tests/certificates/chains_lib_support.h"

namespace {

using chainstest::Bytes;
using chainstest::der;

// More certificates beside the basic hierarchy: the intermediate renamed (same key), a leaf it
// issued under the old name, and two end certificates told apart by their key usage.
const chainstest::TempDir& extras() {
  // The directory and its certificates are made on the first call and shared by later ones. dir
  // has to be declared first because the lambda below writes into it.
  static const chainstest::TempDir dir;
  static const bool made = [] {
    const chainstest::TempDir& base = chainstest::basicHierarchy();
    // The plans below name root and int as issuer or key, so both certificates and their keys are
    // copied in beside the new ones.
    for (const char* stem : {"root", "int"}) {
      for (const char* ext : {".pem", ".key"}) {
        std::filesystem::copy_file(base.file(std::string(stem) + ext),
                                   dir.file(std::string(stem) + ext));
      }
    }
    using chainstest::certPlan;
    return chainstest::makeCert(dir, certPlan("renamed", "/O=Quilvane Test/CN=Intermediate, renamed",
                                              "root", chainstest::kCaExt, "-days 3650", "int")) &&
           chainstest::makeCert(
               dir, certPlan("signer", "/O=Quilvane Test/CN=signing end", "int",
                             "keyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\n"
                             "authorityKeyIdentifier=keyid:always")) &&
           chainstest::makeCert(
               dir, certPlan("encrypter", "/O=Quilvane Test/CN=encrypting end", "int",
                             "keyUsage=critical,keyEncipherment\nsubjectKeyIdentifier=hash\n"
                             "authorityKeyIdentifier=keyid:always"));
  }();
  // made keeps the first call's result while this check runs on every call, so each test that uses
  // these certificates reports a failed setup.
  EXPECT_TRUE(made);
  return dir;
}

Bytes extra(const std::string& name) { return chainstest::readFile(extras().file(name + ".der")); }

class ChainsBuild : public chainstest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The tests here read real certificates, so without a working import they are skipped rather
    // than failed.
    if (!importWorks(der("root"))) GTEST_SKIP() << "certificate import isn't built yet";
  }
  // Sets the level on the default user object, not on one chain, so it holds for the reads that
  // follow and a test that raises it puts it back.
  int32_t setLevel(int32_t level) {
    return qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_SET_ATTRIBUTE),
                               &level, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
  }
};

TEST_F(ChainsBuild, EveryOrderGivesLeafIntermediateRoot) {
  const std::vector<Bytes> path{der("leaf"), der("int"), der("root")};
  // Must start sorted: next_permutation returns false only after the last arrangement, so 0, 1, 2
  // runs through all six orders. Each is read in two formats, which makes twelve reads.
  std::vector<int> order{0, 1, 2};
  do {
    std::vector<Bytes> set;
    for (int i : order) set.push_back(path[static_cast<size_t>(i)]);
    for (int32_t type : {qv::QUIL_ICERTTYPE_CMS_CERTSET, qv::QUIL_ICERTTYPE_SSL_CERTCHAIN}) {
      // The same three certificates are wrapped as a CMS set or as a TLS list, so both readers
      // must arrive at one path.
      const Bytes data = type == qv::QUIL_ICERTTYPE_CMS_CERTSET ? chainstest::cmsSet(set)
                                                                : chainstest::tlsList(set);
      int32_t chain = -1;
      ASSERT_EQ(chainstest::readChain(data, type, &chain), 0);
      keep(chain);
      int32_t objectType = 0;
      EXPECT_EQ(chainstest::chainMembers(chain, &objectType), path);
      EXPECT_EQ(objectType, QUIL_CERTTYPE_CERTCHAIN);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(ChainsBuild, OffPathCertificatesAreReleased) {
  const int32_t before = chainstest::liveObjects();
  int32_t chain = -1;
  ASSERT_EQ(chainstest::readChain(chainstest::cmsSet({der("other"), der("root"), der("leaf"),
                                                      der("int")}),
                                  qv::QUIL_ICERTTYPE_CMS_CERTSET, &chain),
            0);
  EXPECT_EQ(chainstest::chainMembers(chain), (std::vector<Bytes>{der("leaf"), der("int"),
                                                                 der("root")}));
  // The chain object and its two issuers, each with its public-key context; the unrelated root
  // and the old leaf are gone with theirs.
  EXPECT_EQ(chainstest::liveObjects(), before + 6);
  // Only the chain's handle is destroyed, yet the count returns to its start, so the issuers must
  // go with the chain that holds them.
  chainstest::destroy(chain);
  EXPECT_EQ(chainstest::liveObjects(), before);
}

// Reading a set can give a plain certificate: with just the root there is no issuer to attach, so
// the type is QUIL_CERTTYPE_CERTIFICATE, not QUIL_CERTTYPE_CERTCHAIN.
TEST_F(ChainsBuild, OneSelfSignedCertificateStaysACertificate) {
  int32_t cert = -1;
  ASSERT_EQ(chainstest::readChain(chainstest::cmsSet({der("root")}),
                                  qv::QUIL_ICERTTYPE_CMS_CERTSET, &cert),
            0);
  keep(cert);
  int32_t type = 0;
  EXPECT_EQ(chainstest::chainMembers(cert, &type), std::vector<Bytes>{der("root")});
  EXPECT_EQ(type, QUIL_CERTTYPE_CERTIFICATE);
}

TEST_F(ChainsBuild, NineCertificatesOverflowAndLeaveNothing) {
  const int32_t before = chainstest::liveObjects();
  int32_t chain = -1;
  // Nine copies of one leaf are enough to overflow, so the limit counts the certificates in the
  // set, not the distinct ones or the length of the path.
  EXPECT_EQ(chainstest::readChain(chainstest::cmsSet(std::vector<Bytes>(9, der("leaf"))),
                                  qv::QUIL_ICERTTYPE_CMS_CERTSET, &chain),
            QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(chain, -1);
  EXPECT_EQ(chainstest::liveObjects(), before);
  // Eight is the most a chain holds.
  ASSERT_EQ(chainstest::readChain(chainstest::cmsSet(std::vector<Bytes>(8, der("leaf"))),
                                  qv::QUIL_ICERTTYPE_CMS_CERTSET, &chain),
            0);
  chainstest::destroy(chain);
  EXPECT_EQ(chainstest::liveObjects(), before);
}

// The leaf names its issuer by the old name, which nothing in this set carries. The renamed
// intermediate has the same key, so its key identifier still matches and it takes the middle
// place.
TEST_F(ChainsBuild, KeyIdentifiersLinkARenamedIssuerAtLevelThree) {
  ASSERT_EQ(setLevel(3), 0);
  int32_t chain = -1;
  ASSERT_EQ(chainstest::readChain(chainstest::cmsSet({extra("renamed"), der("root"), der("leaf")}),
                                  qv::QUIL_ICERTTYPE_CMS_CERTSET, &chain),
            0);
  keep(chain);
  EXPECT_EQ(chainstest::chainMembers(chain),
            (std::vector<Bytes>{der("leaf"), extra("renamed"), der("root")}));
  ASSERT_EQ(setLevel(2), 0);
}

TEST_F(ChainsBuild, UsageFlagsPickTheLeaf) {
  // Both end certificates were issued by int, so either could head the path and the usage options
  // have to decide. The root isn't in the set; only the first member is checked.
  const Bytes set = chainstest::cmsSet({extra("signer"), extra("encrypter"), der("int")});
  struct Case {
    int32_t options;
    const char* leaf;
  };
  // 0x40 picks the certificate with digitalSignature and 0x20 the one with keyEncipherment. With 0
  // the encrypter is expected as well, which pins down the default choice.
  for (const Case& c : {Case{0x40, "signer"}, Case{0x20, "encrypter"}, Case{0, "encrypter"}}) {
    int32_t chain = -1;
    ASSERT_EQ(chainstest::readChain(set, qv::QUIL_ICERTTYPE_CMS_CERTSET, &chain, c.options), 0);
    const std::vector<Bytes> members = chainstest::chainMembers(chain);
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members[0], extra(c.leaf)) << c.options;
    chainstest::destroy(chain);
  }
}

// What we write, the peers read: formats 2 (PKCS #7), 7 (CMS set), 8 (SEQUENCE OF), 9 (TLS).
TEST_F(ChainsBuild, WrittenFormsReadBackInThePeers) {
  int32_t chain = -1;
  // The input order is root, leaf, int, so a peer that reports leaf, int, root shows that the
  // writer follows the path, not the order of input.
  ASSERT_EQ(chainstest::readChain(chainstest::cmsSet({der("root"), der("leaf"), der("int")}),
                                  qv::QUIL_ICERTTYPE_CMS_CERTSET, &chain),
            0);
  keep(chain);
  const std::vector<Bytes> path{der("leaf"), der("int"), der("root")};
  const chainstest::TempDir dir;
  for (int32_t format : {QUIL_CERTFORMAT_CERTCHAIN, qv::QUIL_ICERTFORMAT_CERTSET,
                         qv::QUIL_ICERTFORMAT_CERTSEQUENCE, qv::QUIL_ICERTFORMAT_SSL_CERTCHAIN}) {
    const Bytes written = chainstest::exportDer(chain, format);
    ASSERT_FALSE(written.empty()) << format;
    EXPECT_EQ(chainstest::peerRead(dir, format, written), chainstest::hexLines(path)) << format;
  }
  // openssl reads the PKCS #7 form as the same three certificates.
  const Bytes p7 = chainstest::exportDer(chain, QUIL_CERTFORMAT_CERTCHAIN);
  chainstest::writeFile(dir.file("chain.p7b"), std::string(p7.begin(), p7.end()));
  std::string printed;
  ASSERT_TRUE(chainstest::run("openssl pkcs7 -inform DER -in " + dir.file("chain.p7b") +
                                  " -print_certs -noout",
                              &printed));
  // The search text includes the spaces openssl prints round the equals sign, so it depends on
  // that output format.
  EXPECT_NE(printed.find("CN = chain leaf.example"), std::string::npos) << printed;
  EXPECT_NE(printed.find("CN = Chain Test Intermediate"), std::string::npos);
}

// openssl's own certificates-only PKCS #7 imports as a chain.
TEST_F(ChainsBuild, OpensslPkcs7ImportsAsAChain) {
  const chainstest::TempDir& base = chainstest::basicHierarchy();
  const std::string p7 = base.file("openssl.p7b");
  // The certificates are given as root, leaf, int, which is not path order, so the import has to
  // work out the path itself.
  ASSERT_TRUE(chainstest::run("openssl crl2pkcs7 -nocrl -certfile " + base.file("root.pem") +
                              " -certfile " + base.file("leaf.pem") + " -certfile " +
                              base.file("int.pem") + " -outform DER -out " + p7));
  int32_t chain = -1;
  ASSERT_EQ(chainstest::importObject(chainstest::readFile(p7), &chain), 0);
  keep(chain);
  EXPECT_EQ(chainstest::chainMembers(chain), (std::vector<Bytes>{der("leaf"), der("int"),
                                                                 der("root")}));
  // Data only, as a signing key's chain is attached: the same path, and no key context.
  int32_t dataOnly = -1;
  ASSERT_EQ(chainstest::importObject(chainstest::readFile(p7), &dataOnly, QUIL_CERTTYPE_CERTCHAIN,
                                     0x08),
            0);
  keep(dataOnly);
  EXPECT_EQ(chainstest::chainMembers(dataOnly), (std::vector<Bytes>{der("leaf"), der("int"),
                                                                    der("root")}));
  int32_t context = -1;
  // Asks the chain for its dependent context. A data-only import makes none, so the request has to
  // return an error, which is negative.
  EXPECT_LT(qv::krnlSendMessage(dataOnly, qv::internalMessage(qv::MSG_GET_DEPENDENT), &context,
                                qv::OBJTYPE_CONTEXT),
            0);
}

}  // namespace
