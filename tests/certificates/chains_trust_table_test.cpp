// The trusted-certificate table on its own storage, fed with encodings: a trust anchor is a name
// and a key, issuers are chosen by key identifier, and damage to the table or its links changes
// nothing.
#include <memory>

#include "certificates/name_hash.h"
#include "certificates/trust_internal.h"
#include "tests/certificates/chains_test_support.h"

namespace {

using chainstest::Bytes;
using chainstest::FakeCert;
using chainstest::fakeCert;

class ChainsTrustTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qv::initTrustTable(table()), 0); }
  void TearDown() override { qv::endTrustInfo(table()); }
  qv::TrustInfo* table() { return storage_.get(); }
  int32_t add(const Bytes& encoding) {
    return qv::addTrustEntry(table(), QUIL_UNUSED, encoding.data(),
                             static_cast<int32_t>(encoding.size()), true);
  }
  // The entry trusting exactly this certificate's name and key.
  qv::TrustEntry* find(const Bytes& encoding) {
    qv::CertFieldRefs refs{};
    EXPECT_EQ(qv::scanCertFields(encoding.data(), static_cast<int32_t>(encoding.size()), &refs),
              0);
    uint8_t keyHash[qv::NAME_HASH_SIZE];
    qv::hashNameOrKey(keyHash, refs.publicKeyInfo, refs.publicKeyInfoLength);
    return qv::findTrustEntryByName(table(), refs.subjectDN, refs.subjectDNlength, keyHash,
                                    nullptr, 0);
  }
  qv::TrustEntry* findIssuer(const std::string& name, const Bytes& authorityKeyId) {
    const Bytes dn = chainstest::dnOf(name);
    return qv::findTrustEntryByName(table(), dn.data(), static_cast<int32_t>(dn.size()), nullptr,
                                    authorityKeyId.empty() ? nullptr : authorityKeyId.data(),
                                    static_cast<int32_t>(authorityKeyId.size()));
  }
  std::unique_ptr<qv::TrustInfo> storage_ = std::make_unique<qv::TrustInfo>();
};

const FakeCert kRootA{"Trust Table Root", "Trust Table Root", 1, Bytes(20, 0xA1), {}};
const FakeCert kRootB{"Trust Table Root", "Trust Table Root", 2, Bytes(20, 0xB2), {}};

TEST_F(ChainsTrustTable, SameNameAndKeyIsADuplicateAnotherKeySitsBeside) {
  EXPECT_EQ(qv::trustedCertsPresent(table()), qv::FALSE_WORD);
  const Bytes rootA = fakeCert(kRootA), rootB = fakeCert(kRootB);
  ASSERT_EQ(add(rootA), 0);
  EXPECT_EQ(qv::trustedCertsPresent(table()), qv::TRUE_WORD);
  EXPECT_EQ(add(rootA), QUIL_ERROR_DUPLICATE);
  // The same name with another key: a re-keyed CA, trusted beside the old one.
  ASSERT_EQ(add(rootB), 0);
  qv::TrustEntry* entryA = find(rootA);
  qv::TrustEntry* entryB = find(rootB);
  ASSERT_NE(entryA, nullptr);
  ASSERT_NE(entryB, nullptr);
  EXPECT_NE(entryA, entryB);
  // A self-made certificate with the trusted name and a third key is not trusted.
  FakeCert impostor = kRootA;
  impostor.keySeed = 3;
  EXPECT_EQ(find(fakeCert(impostor)), nullptr);
}

TEST_F(ChainsTrustTable, IssuerLookupPrefersTheMatchingKeyIdentifier) {
  ASSERT_EQ(add(fakeCert(kRootA)), 0);
  ASSERT_EQ(add(fakeCert(kRootB)), 0);
  qv::TrustEntry* first = findIssuer("Trust Table Root", {});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Bytes(first->subjectKeyID, first->subjectKeyID + first->subjectKeyIDlength),
            kRootA.ski);
  qv::TrustEntry* second = findIssuer("Trust Table Root", kRootB.ski);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Bytes(second->subjectKeyID, second->subjectKeyID + second->subjectKeyIDlength),
            kRootB.ski);
  // An identifier that every same-name entry contradicts finds none: a certificate made by an
  // impostor of the name isn't handed the real root as its issuer.
  EXPECT_EQ(findIssuer("Trust Table Root", Bytes(20, 0x77)), nullptr);
  EXPECT_EQ(findIssuer("Nobody We Trust", {}), nullptr);
  // An entry without an identifier can't contradict one, and stands in for it.
  const FakeCert noKeyId{"Trust Table Root", "Trust Table Root", 3, {}, {}};
  ASSERT_EQ(add(fakeCert(noKeyId)), 0);
  qv::TrustEntry* plain = findIssuer("Trust Table Root", Bytes(20, 0x77));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->subjectKeyIDlength, 0);
  EXPECT_EQ(findIssuer("Trust Table Root", kRootB.ski), second);
}

// Raising one byte by one, lowering the next by two and raising the one after by one leaves the
// checksum as it was: two names with one checksum, told apart only by their hash.
TEST_F(ChainsTrustTable, NamesWithOneChecksumAreToldApartByTheirHash) {
  const std::string name = "Colliding Root mmm", mateName = "Colliding Root nkn";
  const Bytes dn = chainstest::dnOf(name), mateDn = chainstest::dnOf(mateName);
  ASSERT_EQ(qv::checksumBlock(dn.data(), static_cast<int32_t>(dn.size())),
            qv::checksumBlock(mateDn.data(), static_cast<int32_t>(mateDn.size())));
  const Bytes first = fakeCert({name, name, 1, {}, {}});
  const Bytes mate = fakeCert({mateName, mateName, 1, {}, {}});
  ASSERT_EQ(add(first), 0);
  ASSERT_EQ(add(mate), 0);  // same key bytes, another name: not a duplicate
  qv::TrustEntry* firstEntry = find(first);
  qv::TrustEntry* mateEntry = find(mate);
  ASSERT_NE(firstEntry, nullptr);
  ASSERT_NE(mateEntry, nullptr);
  EXPECT_NE(firstEntry, mateEntry);
  EXPECT_EQ(firstEntry->sCheck, mateEntry->sCheck);
  EXPECT_EQ(firstEntry->next.get(), mateEntry);  // one bucket list
  EXPECT_EQ(findIssuer(mateName, {}), mateEntry);
}

TEST_F(ChainsTrustTable, EncodingsOutsideTheLimitsAreRefused) {
  const Bytes good = fakeCert(kRootA);
  Bytes notACert(300, 0x30);
  struct Case {
    const char* what;
    int32_t handle;
    const uint8_t* data;
    int32_t length;
    int32_t status;
  };
  const Case cases[] = {
      {"shorter than 64", QUIL_UNUSED, good.data(), 63, QUIL_ERROR_INTERNAL},
      {"a prefix below 256", QUIL_UNUSED, good.data(), 200, QUIL_ERROR_INTERNAL},
      {"not a certificate", QUIL_UNUSED, notACert.data(), 300, QUIL_ERROR_INTERNAL},
      {"handle beside the data", 5, good.data(), static_cast<int32_t>(good.size()),
       QUIL_ERROR_INTERNAL},
      {"handle out of range", 1, nullptr, 0, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::addTrustEntry(table(), c.handle, c.data, c.length, true), c.status) << c.what;
  }
  EXPECT_EQ(qv::trustedCertsPresent(table()), qv::FALSE_WORD);
}

TEST_F(ChainsTrustTable, ADamagedChecksumMakesTheTableInert) {
  const Bytes rootA = fakeCert(kRootA);
  ASSERT_EQ(add(rootA), 0);
  qv::TrustEntry* entry = find(rootA);
  ASSERT_NE(entry, nullptr);
  table()->checksum ^= 1;
  EXPECT_EQ(find(rootA), nullptr);
  EXPECT_EQ(qv::trustedCertsPresent(table()), qv::FALSE_WORD);
  EXPECT_EQ(add(fakeCert(kRootB)), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::deleteTrustEntry(table(), entry), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::enumTrustedCerts(table(), 5, QUIL_UNUSED), 0);
  table()->checksum ^= 1;
  EXPECT_EQ(find(rootA), entry);  // nothing changed while it was damaged
  EXPECT_EQ(qv::trustedCertsPresent(nullptr), QUIL_ERROR_INTERNAL);
}

TEST_F(ChainsTrustTable, DeletionChecksNeighbouringLinksFirst) {
  // Three entries in one bucket: same name, three keys.
  std::vector<Bytes> certs;
  for (uint8_t seed = 1; seed <= 3; seed++) {
    certs.push_back(fakeCert({"Linked Root", "Linked Root", seed, {}, {}}));
    ASSERT_EQ(add(certs.back()), 0);
  }
  qv::TrustEntry* head = find(certs[0]);
  qv::TrustEntry* middle = find(certs[1]);
  qv::TrustEntry* tail = find(certs[2]);
  ASSERT_TRUE(head && middle && tail);
  // A head whose forward link no longer points at the middle entry: the delete refuses and the
  // list stays as it was.
  head->next.set(tail);
  EXPECT_EQ(qv::deleteTrustEntry(table(), middle), QUIL_ERROR_INTERNAL);
  head->next.set(middle);
  EXPECT_EQ(find(certs[1]), middle);
  // A broken complement is caught by the entry check.
  tail->prev.word.check ^= 1;
  EXPECT_EQ(qv::deleteTrustEntry(table(), middle), QUIL_ERROR_INTERNAL);
  tail->prev.word.check ^= 1;

  ASSERT_EQ(qv::deleteTrustEntry(table(), middle), 0);
  EXPECT_EQ(find(certs[1]), nullptr);
  EXPECT_EQ(head->next.get(), tail);
  EXPECT_EQ(tail->prev.get(), head);
  ASSERT_EQ(qv::deleteTrustEntry(table(), head), 0);
  EXPECT_EQ(find(certs[2]), tail);
  EXPECT_EQ(tail->prev.get(), nullptr);
  ASSERT_EQ(qv::deleteTrustEntry(table(), tail), 0);
  EXPECT_EQ(qv::trustedCertsPresent(table()), qv::FALSE_WORD);
}

TEST_F(ChainsTrustTable, AnEntryWhoseCopyChangedFailsItsCheck) {
  const Bytes rootA = fakeCert(kRootA);
  ASSERT_EQ(add(rootA), 0);
  qv::TrustEntry* entry = find(rootA);
  ASSERT_NE(entry, nullptr);
  entry->certObject.get()[100] ^= 1;
  EXPECT_FALSE(qv::sanityCheckTrustEntry(entry));
  int32_t handle = 0;
  EXPECT_EQ(qv::getTrustedCert(entry, &handle), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(handle, -1);
  entry->certObject.get()[100] ^= 1;
  EXPECT_TRUE(qv::sanityCheckTrustEntry(entry));
}

}  // namespace
