// The default user's trusted certificates end to end: adding, checking, issuer lookup, the
// collection of trusted certificates, and the rule that a trust anchor is a name and a key.
#include <algorithm>

#include "certificates/trust_internal.h"
#include "tests/certificates/chains_fake_cert.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using chainstest::Bytes;
using chainstest::der;

// A second root with the first one's name and its own key, an intermediate it issued, and a
// self-made impostor of the first root's name.
const chainstest::TempDir& rekeyed() {
  static const chainstest::TempDir dir;
  static const bool made = [] {
    using chainstest::certPlan;
    return chainstest::makeCert(dir, certPlan("rootB", "/O=Quilvane Test/CN=Chain Test Root", "",
                                              chainstest::kCaExt)) &&
           chainstest::makeCert(dir, certPlan("intB", "/O=Quilvane Test/CN=Intermediate of B",
                                              "rootB", chainstest::kCaExt)) &&
           chainstest::makeCert(dir, certPlan("impostor", "/O=Quilvane Test/CN=Chain Test Root",
                                              "", chainstest::kCaExt)) &&
           chainstest::makeCert(dir, certPlan("impostorLeaf", "/O=Quilvane Test/CN=made up leaf",
                                              "impostor", chainstest::kLeafExt));
  }();
  EXPECT_TRUE(made);
  return dir;
}
Bytes rekeyedDer(const std::string& name) {
  return chainstest::readFile(rekeyed().file(name + ".der"));
}

class ChainsTrust : public chainstest::LibraryTest {
 protected:
  void SetUp() override { LibraryTest::SetUp(); }
  void TearDown() override {
    // Trusted objects are held by the table: empty it before the object count is compared.
    auto* table = static_cast<qv::TrustInfo*>(qv::getTrustMgrStorage());
    qv::endTrustInfo(table);
    EXPECT_EQ(qv::initTrustTable(table), 0);
    LibraryTest::TearDown();
  }
  bool requireImport() { return importWorks(der("root")); }
  int32_t import(const Bytes& data) {
    int32_t handle = -1;
    EXPECT_EQ(chainstest::importObject(data, &handle), 0);
    return keep(handle);
  }
  // A public-key context for the key file, made inside the library as an import makes one.
  static int32_t publicKey(const std::string& keyFile) {
    const RsaKeyComponents components = rsatest::makeRecord(rsatest::readKeyFile(keyFile), true);
    qv::CreateObjectInfo info;
    qv::setMessageCreateObjectInfo(&info, QUIL_ALGO_RSA);
    if (qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT),
                            &info, qv::OBJTYPE_CONTEXT) != 0) {
      return -1;
    }
    qv::MessageData label{const_cast<char*>("trust test"), 10};
    qv::MessageData key{const_cast<RsaKeyComponents*>(&components),
                        static_cast<int32_t>(sizeof(components))};
    if (qv::krnlSendMessage(info.objectHandle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING),
                            &label, QUIL_ATTR_CTX_LABEL) != 0 ||
        qv::krnlSendMessage(info.objectHandle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING),
                            &key, QUIL_ATTR_CTX_KEY_COMPONENTS) != 0) {
      chainstest::destroy(info.objectHandle);
      return -1;
    }
    return info.objectHandle;
  }
  // The certificate as an imported object, or until import exists as a stand-in that holds the
  // same encoding and a context for its public key.
  int32_t cert(const chainstest::TempDir& dir, const std::string& name, bool selfSigned,
               const std::vector<int32_t>& members = {}) {
    const Bytes encoding = chainstest::readFile(dir.file(name + ".der"));
    if (importWorks(encoding) && members.empty()) return import(encoding);
    const int32_t key = publicKey(dir.file(name + ".key"));
    EXPECT_GE(key, 0);
    const int32_t handle = chainstest::makeFakeCert(encoding, selfSigned, members, key);
    EXPECT_GE(handle, 0) << name;
    return keep(handle);
  }
  int32_t base(const std::string& name, bool selfSigned = false) {
    return cert(chainstest::basicHierarchy(), name, selfSigned);
  }
  int32_t other(const std::string& name, bool selfSigned = false) {
    return cert(rekeyed(), name, selfSigned);
  }
  // The collection of trusted certificates, or -1 while it can't be made: entries kept as
  // encodings become objects through the certificate import.
  int32_t collection() {
    if (!requireImport()) return -1;
    int32_t handle = -1;
    const int32_t status = userGet(qv::QUIL_IATTR_TRUSTEDCERT, &handle);
    EXPECT_EQ(status, 0);
    return status == 0 ? keep(handle) : -1;
  }
  static int32_t trust(int32_t action, int32_t* handle) {
    return qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE,
                               qv::internalMessage(qv::MSG_USER_TRUST_MGMT), handle, action);
  }
  static int32_t trust(int32_t action, int32_t handle) { return trust(action, &handle); }
  static int32_t userGet(int32_t attribute, int32_t* value) {
    return qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_GET_ATTRIBUTE),
                               value, attribute);
  }
  static int32_t userSet(int32_t attribute, int32_t value) {
    return qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_SET_ATTRIBUTE),
                               &value, attribute);
  }
};

TEST_F(ChainsTrust, NothingTrustedAnswersNotFound) {
  int32_t collection = 5;
  EXPECT_EQ(userGet(qv::QUIL_IATTR_TRUSTEDCERT, &collection), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(userSet(qv::QUIL_IATTR_TRUSTEDCERTS_TOKEYSET, QUIL_UNUSED), QUIL_ERROR_NOTFOUND);
}

TEST_F(ChainsTrust, AddCheckCollectAndDelete) {
  const int32_t root = base("root", true), other = base("other", true);
  const int32_t intermediate = base("int");
  int32_t changed = 0;
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_ADD, root), 0);
  ASSERT_EQ(userGet(QUIL_ATTR_OPT_CONFIGCHANGED, &changed), 0);
  EXPECT_NE(changed, 0);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_ADD, root), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, root), 0);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, other), QUIL_ERROR_INVALID);
  EXPECT_EQ(userSet(qv::QUIL_IATTR_TRUSTEDCERTS_TOKEYSET, QUIL_UNUSED), 0);

  // The issuer of the intermediate is the trusted root; a self-signed root has no issuer entry.
  int32_t issuer = intermediate;
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_GETISSUER, &issuer), 0);
  EXPECT_EQ(chainstest::exportDer(issuer), der("root"));
  issuer = root;
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_GETISSUER, &issuer), QUIL_ERROR_NOTFOUND);

  // The collection holds the trusted certificate and no encoding of its own, yet exports.
  if (const int32_t trusted = collection(); trusted >= 0) {
    EXPECT_EQ(chainstest::chainMembers(trusted), std::vector<Bytes>{der("root")});
    const Bytes p7 = chainstest::exportDer(trusted, QUIL_CERTFORMAT_CERTCHAIN);
    EXPECT_FALSE(p7.empty());
  }

  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_DELETE, other), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, root), 0);
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_DELETE, root), 0);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, root), QUIL_ERROR_INVALID);
}

TEST_F(ChainsTrust, ANameIsTrustedOnlyWithItsKey) {
  const int32_t rootA = base("root", true), rootB = other("rootB", true);
  const int32_t impostor = other("impostor", true);
  const int32_t intA = base("int"), intB = other("intB");
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_ADD, rootA), 0);
  // Same name, another key: a re-keyed CA sits beside the old one.
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_ADD, rootB), 0);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, rootA), 0);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, rootB), 0);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, impostor), QUIL_ERROR_INVALID);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_DELETE, impostor), QUIL_ERROR_NOTFOUND);
  // Each intermediate finds the root whose key identifier its authorityKeyIdentifier names.
  int32_t issuer = intB;
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_GETISSUER, &issuer), 0);
  EXPECT_EQ(chainstest::exportDer(issuer), rekeyedDer("rootB"));
  issuer = intA;
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_GETISSUER, &issuer), 0);
  EXPECT_EQ(chainstest::exportDer(issuer), der("root"));
}

TEST_F(ChainsTrust, AllCertificatesOfAChainSkippingDuplicates) {
  const int32_t intermediate = base("int"), root = base("root", true);
  const int32_t chain = cert(chainstest::basicHierarchy(), "leaf", false, {intermediate, root});
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_ADD, intermediate), 0);
  // Two of three are new: the set succeeds; the second time nothing is new.
  EXPECT_EQ(userSet(qv::QUIL_IATTR_TRUSTEDCERT, chain), 0);
  EXPECT_EQ(userSet(qv::QUIL_IATTR_TRUSTEDCERT, chain), QUIL_ERROR_DUPLICATE);
  for (const int32_t member : {chain, intermediate, root}) {
    EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, member), 0);
  }
  const int32_t trusted = collection();
  if (trusted < 0) return;
  std::vector<Bytes> members = chainstest::chainMembers(trusted);
  std::sort(members.begin(), members.end());
  std::vector<Bytes> expected{der("leaf"), der("int"), der("root")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected);
}

// What the checks make of it, once they are built: the impostor isn't trusted implicitly and a
// chain up to it fails; each of the two same-name roots verifies what it issued.
TEST_F(ChainsTrust, ChecksSeeTheKeyNotJustTheName) {
  if (!requireImport()) GTEST_SKIP() << "certificate import isn't built yet";
  const int32_t rootA = import(der("root")), rootB = import(rekeyedDer("rootB"));
  const int32_t impostor = import(rekeyedDer("impostor"));
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_ADD, rootA), 0);
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_ADD, rootB), 0);
  int32_t implicit = -1;
  const int32_t readStatus = qv::krnlSendMessage(
      impostor, qv::internalMessage(qv::MSG_GET_ATTRIBUTE), &implicit,
      QUIL_ATTR_CERT_TRUSTED_IMPLICIT);
  int32_t chain = -1;
  ASSERT_EQ(chainstest::readChain(chainstest::cmsSet({rekeyedDer("impostorLeaf"),
                                                      rekeyedDer("impostor")}),
                                  qv::QUIL_ICERTTYPE_CMS_CERTSET, &chain),
            0);
  keep(chain);
  const int32_t chainStatus = qv::krnlSendMessage(
      chain, qv::internalMessage(qv::MSG_CERT_SIG_CHECK), nullptr, QUIL_UNUSED);
  if (readStatus == QUIL_ERROR_NOTAVAIL || chainStatus == QUIL_ERROR_NOTAVAIL) {
    GTEST_SKIP() << "certificate checking isn't built yet";
  }
  ASSERT_EQ(readStatus, 0);
  EXPECT_EQ(implicit, 0);
  EXPECT_EQ(chainStatus, QUIL_ERROR_INVALID);
  int32_t locus = 0;
  ASSERT_EQ(qv::krnlSendMessage(chain, qv::internalMessage(qv::MSG_GET_ATTRIBUTE), &locus,
                                QUIL_ATTR_GEN_ERRORLOCUS),
            0);
  EXPECT_EQ(locus, QUIL_ATTR_CERT_TRUSTED_IMPLICIT);

  int32_t level = 3;
  ASSERT_EQ(qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE,
                                qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &level,
                                QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL),
            0);
  for (const Bytes& issued : {der("int"), rekeyedDer("intB")}) {
    EXPECT_EQ(qv::krnlSendMessage(import(issued), qv::internalMessage(qv::MSG_CERT_SIG_CHECK),
                                  nullptr, QUIL_UNUSED),
              0);
  }
  level = 2;
  ASSERT_EQ(qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE,
                                qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &level,
                                QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL),
            0);
}

// A certificate whose object holds a private key goes in as its encoding and comes back as a
// new object that has only the public key. The key is attached to the record directly here;
// keysets are what attach keys to certificates.
TEST_F(ChainsTrust, APrivateKeyNeverEntersTheTable) {
  // A stand-in certificate holding the root's private key, as a key file would attach it.
  const RsaKeyComponents components = rsatest::makeRecord(
      rsatest::readKeyFile(chainstest::basicHierarchy().file("root.key")), false);
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_ALGO_RSA);
  ASSERT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT), &info,
                                qv::OBJTYPE_CONTEXT),
            0);
  qv::MessageData label{const_cast<char*>("root"), 4};
  qv::MessageData key{const_cast<RsaKeyComponents*>(&components),
                      static_cast<int32_t>(sizeof(components))};
  ASSERT_EQ(qv::krnlSendMessage(info.objectHandle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING),
                                &label, QUIL_ATTR_CTX_LABEL),
            0);
  ASSERT_EQ(qv::krnlSendMessage(info.objectHandle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING),
                                &key, QUIL_ATTR_CTX_KEY_COMPONENTS),
            0);
  const int32_t root = keep(chainstest::makeFakeCert(der("root"), true, {}, info.objectHandle));
  ASSERT_GE(root, 0);
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_ADD, root), 0);
  EXPECT_EQ(trust(qv::MSG_TRUSTMGMT_CHECK, root), 0);

  // The entry holds the encoding, not the object with its key.
  qv::CertFieldRefs refs{};
  const Bytes rootDer = der("root");
  ASSERT_EQ(qv::scanCertFields(rootDer.data(), static_cast<int32_t>(rootDer.size()), &refs), 0);
  auto* table = static_cast<qv::TrustInfo*>(qv::getTrustMgrStorage());
  qv::TrustEntry* entry = qv::findTrustEntryByName(table, refs.subjectDN, refs.subjectDNlength,
                                                   nullptr, nullptr, 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->certHandle, -1);
  EXPECT_EQ(entry->certObjectLength, static_cast<int32_t>(rootDer.size()));

  // Used, it comes back as a new object that has only the public key.
  if (!requireImport()) return;
  int32_t issuer = base("int");
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_GETISSUER, &issuer), 0);
  EXPECT_NE(issuer, root);
  EXPECT_EQ(chainstest::exportDer(issuer), rootDer);
  void* objectPtr = nullptr;
  ASSERT_EQ(qv::krnlAcquireObject(issuer, qv::OBJTYPE_CERTIFICATE, &objectPtr,
                                  QUIL_ERROR_INTERNAL),
            0);
  const int32_t issuerKey = static_cast<qv::CertificateInfo*>(objectPtr)->keyContext;
  ASSERT_EQ(qv::krnlReleaseObject(issuer), 0);
  EXPECT_NE(qv::krnlSendMessage(issuerKey, qv::internalMessage(qv::MSG_CHECK), nullptr,
                                qv::MSG_CHECK_PKC_PRIVATE),
            0);
}

// Entries read from the configuration hold an encoding until first used, then one object.
TEST_F(ChainsTrust, EncodedEntriesBecomeOneObjectOnFirstUse) {
  if (!requireImport()) GTEST_SKIP() << "certificate import isn't built yet";
  auto* table = static_cast<qv::TrustInfo*>(qv::getTrustMgrStorage());
  const Bytes root = der("root");
  ASSERT_EQ(qv::addTrustEntry(table, QUIL_UNUSED, root.data(), static_cast<int32_t>(root.size()),
                              true),
            0);
  const int32_t intermediate = import(der("int"));
  int32_t first = intermediate, second = intermediate;
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_GETISSUER, &first), 0);
  ASSERT_EQ(trust(qv::MSG_TRUSTMGMT_GETISSUER, &second), 0);
  EXPECT_EQ(first, second);
  int32_t collection = -1;
  ASSERT_EQ(userGet(qv::QUIL_IATTR_TRUSTEDCERT, &collection), 0);
  keep(collection);
  EXPECT_EQ(chainstest::chainMembers(collection), std::vector<Bytes>{root});
}

}  // namespace
