// Ordering a set of certificates into the path above a start certificate, on working records
// filled from hand-built encodings (names and key identifiers are all the ordering reads).
#include <algorithm>
#include <array>

#include "certificates/chain_internal.h"
#include "tests/certificates/chains_test_support.h"

namespace {

using chainstest::Bytes;
using chainstest::FakeCert;
using chainstest::fakeCert;

// Handles that name no object: the release of certificates off the path is refused harmlessly.
constexpr int32_t kHandleBase = 900;

// Three parallel lists, where index i is the same certificate in each. The records in info point
// into the bytes of encodings, so those bytes must stay alive and unchanged while info is in use;
// a copied Set would still point into the original.
struct Set {
  std::vector<Bytes> encodings;
  std::vector<qv::ChainInfo> info;
  std::vector<int32_t> handles;
};

Set makeSet(const std::vector<FakeCert>& certs) {
  Set set;
  for (const FakeCert& cert : certs) set.encodings.push_back(fakeCert(cert));
  for (size_t i = 0; i < set.encodings.size(); i++) {
    qv::CertFieldRefs refs{};
    EXPECT_EQ(qv::scanCertFields(set.encodings[i].data(),
                                 static_cast<int32_t>(set.encodings[i].size()), &refs),
              0);
    // The values are positional and must follow the member order of ChainInfo: both name pointers
    // come before both name lengths, while the later fields go pointer then length.
    set.info.push_back({refs.issuerDN, refs.subjectDN, refs.issuerDNlength, refs.subjectDNlength,
                        refs.serialNumber, refs.serialNumberLength, refs.subjectKeyID,
                        refs.subjectKeyIDlength, refs.authorityKeyID, refs.authorityKeyIDlength});
    // A handle encodes its certificate's index, 900 for the first and 902 for the third, so the
    // order after sorting can be traced back.
    set.handles.push_back(kHandleBase + static_cast<int32_t>(i));
  }
  return set;
}

// Takes the issuer side of the certificate, which is what the next one up must match with its
// subject side. That is why the resulting path begins above the start and does not contain it.
qv::ChainingInfo startOf(const qv::ChainInfo& info) {
  return {info.issuerDN, info.issuerDNsize, info.authorityKeyIdentifier, info.authorityKeyIDsize};
}

// The certificates link both by name and by key identifier: the leaf's authority identifier B2 is
// the intermediate's own, and the intermediate's A1 is the root's. The root names itself in both
// ways, which ends the path.
const Bytes kRootKeyId(20, 0xA1), kIntKeyId(20, 0xB2), kLeafKeyId(20, 0xC3);
const FakeCert kRoot{"Sort Test Root CA", "Sort Test Root CA", 1, kRootKeyId, kRootKeyId};
const FakeCert kInt{"Sort Test Intermediate CA", "Sort Test Root CA", 2, kIntKeyId, kRootKeyId};
const FakeCert kLeaf{"sort leaf.example", "Sort Test Intermediate CA", 3, kLeafKeyId, kIntKeyId};

// Sorts from the certificate whose stem is "leaf" and gives back the stems along the path.
std::vector<std::string> sortFromLeaf(const std::vector<std::pair<std::string, FakeCert>>& named,
                                      std::vector<int32_t>* handlesAfter = nullptr) {
  // Without an entry called "leaf" the first certificate would be the start.
  std::vector<FakeCert> certs;
  size_t leafIndex = 0;
  for (size_t i = 0; i < named.size(); i++) {
    certs.push_back(named[i].second);
    if (named[i].first == "leaf") leafIndex = i;
  }
  Set set = makeSet(certs);
  int32_t length = -1;
  const qv::ChainingInfo start = startOf(set.info[leafIndex]);
  // Sorting rewrites the handles in place, so the input order survives in named alone.
  EXPECT_EQ(qv::sortCertChain(set.handles.data(), &length, set.info.data(),
                              static_cast<int32_t>(set.handles.size()), &start,
                              static_cast<int32_t>(leafIndex)),
            0);
  std::vector<std::string> path;
  for (int32_t i = 0; i < length; i++) {
    // Handle 902 maps back to named[2], whatever slot it now sits in.
    path.push_back(
        named[static_cast<size_t>(set.handles[static_cast<size_t>(i)] - kHandleBase)].first);
  }
  if (handlesAfter != nullptr) *handlesAfter = set.handles;
  return path;
}

TEST(ChainsSort, EveryOrderOfLeafIntermediateRootGivesThePath) {
  std::vector<std::pair<std::string, FakeCert>> named{
      {"leaf", kLeaf}, {"int", kInt}, {"root", kRoot}};
  // next_permutation stops after the last order, so it must begin from the sorted one to reach all
  // 3! = 6.
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  int orders = 0;
  do {
    EXPECT_EQ(sortFromLeaf(named), (std::vector<std::string>{"int", "root"}));
    orders++;
  } while (std::next_permutation(named.begin(), named.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }));
  EXPECT_EQ(orders, 6);
}

TEST(ChainsSort, OffPathCertificatesAreDroppedAndSlotsCleared) {
  const FakeCert stranger{"Somebody Else's CA", "Somebody Else's CA", 9, Bytes(20, 0xEE),
                          Bytes(20, 0xEE)};
  std::vector<int32_t> after;
  // The intermediate is handle 903 and the root 901, so the four slots end as 903, 901, -1, -1.
  EXPECT_EQ(sortFromLeaf({{"stranger", stranger}, {"root", kRoot}, {"leaf", kLeaf}, {"int", kInt}},
                         &after),
            (std::vector<std::string>{"int", "root"}));
  // The path moves to the front; every other slot (the start and the stranger) is -1.
  EXPECT_EQ(after[2], -1);
  EXPECT_EQ(after[3], -1);
}

TEST(ChainsSort, LinksByKeyIdentifierWhenTheNameChanged) {
  // The leaf still names the old subject as its issuer, so only the key identifier B2 joins it to
  // the renamed certificate.
  FakeCert renamed = kInt;
  renamed.subject = "Sort Test Intermediate CA, renamed";
  EXPECT_EQ(sortFromLeaf({{"leaf", kLeaf}, {"int", renamed}, {"root", kRoot}}),
            (std::vector<std::string>{"int", "root"}));
  // Without the key identifiers nothing links the renamed intermediate.
  FakeCert leafNoAki = kLeaf;
  leafNoAki.aki.clear();
  // The root is present but does not match the leaf directly, so the path is empty and does not
  // skip the gap.
  EXPECT_TRUE(sortFromLeaf({{"leaf", leafNoAki}, {"int", renamed}, {"root", kRoot}}).empty());
}

// Alpha and Beta each name the other as issuer, so following links alone would go a, b, a and so
// on. The path must stop once the next issuer is already on it.
TEST(ChainsSort, CrossIssuedPairEndsWithoutLooping) {
  const FakeCert a{"Cross Pair CA Alpha", "Cross Pair CA Beta", 4, Bytes(20, 1), Bytes(20, 2)};
  const FakeCert b{"Cross Pair CA Beta", "Cross Pair CA Alpha", 5, Bytes(20, 2), Bytes(20, 1)};
  const FakeCert leaf{"cross leaf.example", "Cross Pair CA Alpha", 6, Bytes(20, 3), Bytes(20, 1)};
  EXPECT_EQ(sortFromLeaf({{"b", b}, {"leaf", leaf}, {"a", a}}),
            (std::vector<std::string>{"a", "b"}));
}

// Names and key identifiers too short to tell issuers apart never link.
TEST(ChainsSort, MatchingThresholds) {
  struct Case {
    int32_t dnSize;
    int32_t keyIdSize;
    bool linked;
  };
  // The last refused and first accepted sizes on each side: a name links from 13 bytes and a key
  // identifier from 6.
  const Case cases[] = {{12, 0, false}, {13, 0, true}, {0, 5, false}, {0, 6, true}};
  for (const Case& c : cases) {
    // Both sides of the comparison use the same buffers, so the bytes always match and the size
    // alone decides the outcome.
    std::array<uint8_t, 32> dn{}, keyId{};
    dn.fill(0x31);
    keyId.fill(0x42);
    qv::ChainInfo info[2] = {};
    // A zero size goes with a null pointer, because the sorter refuses a record whose pointer and
    // length disagree.
    info[1].subjectDN = c.dnSize ? dn.data() : nullptr;
    info[1].subjectDNsize = c.dnSize;
    info[1].subjectKeyIdentifier = c.keyIdSize ? keyId.data() : nullptr;
    info[1].subjectKeyIDsize = c.keyIdSize;
    const qv::ChainingInfo start{c.dnSize ? dn.data() : nullptr, c.dnSize,
                                 c.keyIdSize ? keyId.data() : nullptr, c.keyIdSize};
    int32_t handles[2] = {kHandleBase, kHandleBase + 1};
    int32_t length = -1;
    ASSERT_EQ(qv::sortCertChain(handles, &length, info, 2, &start, 0), 0);
    EXPECT_EQ(length, c.linked ? 1 : 0) << c.dnSize << "/" << c.keyIdSize;
  }
}

TEST(ChainsSort, ArgumentsOutsideTheLimits) {
  Set set = makeSet({kLeaf, kInt});
  const qv::ChainingInfo start = startOf(set.info[0]);
  int32_t length = 5;
  // Nine certificates are more than the sorter accepts. The length starts at 5 to show that a
  // refused call resets it to 0.
  int32_t nine[9] = {};
  qv::ChainInfo nineInfo[9] = {};
  EXPECT_EQ(qv::sortCertChain(nine, &length, nineInfo, 9, &start, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(length, 0);
  // With two certificates the valid start indexes are 0 and 1, so 2 is just past the end.
  EXPECT_EQ(qv::sortCertChain(set.handles.data(), &length, set.info.data(), 2, &start, 2),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::sortCertChain(set.handles.data(), &length, set.info.data(), 2, nullptr, 0),
            QUIL_ERROR_INTERNAL);
  // A record whose length and pointer disagree is refused before anything is released.
  const int32_t size = set.info[1].subjectDNsize;
  set.info[1].subjectDN = nullptr;
  EXPECT_EQ(qv::sortCertChain(set.handles.data(), &length, set.info.data(), 2, &start, 0),
            QUIL_ERROR_INTERNAL);
  // Confirms that the length was not zero, so removing the pointer really made the two disagree.
  EXPECT_EQ(size > 0, true);
  // Nothing was touched by a refused call.
  EXPECT_EQ(set.handles[0], kHandleBase);
  EXPECT_EQ(set.handles[1], kHandleBase + 1);
}

}  // namespace
