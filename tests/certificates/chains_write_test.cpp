// The chain code on stand-in certificate objects: the written forms read back by asn1crypto and
// openssl, merging into collections with their reference counts, and building from sets (leaf
// choice, key IDs, what is released).
#include "certificates/chain_internal.h"
#include "tests/certificates/chains_fake_cert.h"

namespace {

using chainstest::Bytes;
using chainstest::der;

class ChainsWrite : public chainstest::LibraryTest {
 protected:
  int32_t fake(const std::string& name, bool selfSigned = false) {
    const int32_t handle = chainstest::makeFakeCert(der(name), selfSigned);
    EXPECT_GE(handle, 0) << name;
    return handle;
  }
  static int32_t internalRefs(int32_t handle) {
    return qv::getObjectTable()[handle].internalRefCount;
  }
};

Bytes writeForm(const qv::CertificateInfo* chain, int32_t format) {
  qv::Stream counter{};
  qv::sMemNullOpen(&counter);
  const int32_t counted = format == QUIL_CERTFORMAT_CERTCHAIN
                              ? qv::writeCertChain(&counter, chain)
                              : qv::writeCertCollection(&counter, chain, format);
  const int32_t size = qv::stell(&counter);
  (void)qv::sMemClose(&counter);
  if (counted != 0 || size <= 0) return {};
  if (format != QUIL_CERTFORMAT_CERTCHAIN) {
    EXPECT_EQ(qv::sizeofCertCollection(chain, format), size) << format;
  }
  Bytes out(static_cast<size_t>(size));
  qv::Stream stream{};
  qv::sMemOpen(&stream, out.data(), size);
  const int32_t status = format == QUIL_CERTFORMAT_CERTCHAIN
                             ? qv::writeCertChain(&stream, chain)
                             : qv::writeCertCollection(&stream, chain, format);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qv::stell(&stream), size);
  (void)qv::sMemDisconnect(&stream);
  return out;
}

TEST_F(ChainsWrite, WrittenFormsReadBackInThePeers) {
  const int32_t intermediate = keep(fake("int")), root = keep(fake("root", true));
  const chainstest::ChainRecord chain(der("leaf"), {intermediate, root});
  const chainstest::ChainRecord collection({}, {intermediate, root}, true);
  const chainstest::TempDir dir;
  for (int32_t format : {QUIL_CERTFORMAT_CERTCHAIN, qv::QUIL_ICERTFORMAT_CERTSET,
                         qv::QUIL_ICERTFORMAT_CERTSEQUENCE, qv::QUIL_ICERTFORMAT_SSL_CERTCHAIN}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(chainstest::peerRead(dir, format, writeForm(&chain.info, format)),
              chainstest::hexLines({der("leaf"), der("int"), der("root")}));
    // A collection has no certificate of its own: only its members are written.
    EXPECT_EQ(chainstest::peerRead(dir, format, writeForm(&collection.info, format)),
              chainstest::hexLines({der("int"), der("root")}));
  }
  const Bytes p7 = writeForm(&chain.info, QUIL_CERTFORMAT_CERTCHAIN);
  chainstest::writeFile(dir.file("chain.p7b"), std::string(p7.begin(), p7.end()));
  std::string printed;
  ASSERT_TRUE(chainstest::run("openssl pkcs7 -inform DER -in " + dir.file("chain.p7b") +
                                  " -print_certs -noout",
                              &printed))
      << printed;
  EXPECT_NE(printed.find("CN = chain leaf.example"), std::string::npos) << printed;
  EXPECT_NE(printed.find("CN = Chain Test Root"), std::string::npos);

  // What can't be written is refused, not half-written.
  const chainstest::ChainRecord empty({}, {}, false);
  qv::Stream stream{};
  qv::sMemNullOpen(&stream);
  EXPECT_EQ(qv::writeCertCollection(&stream, &empty.info, qv::QUIL_ICERTFORMAT_CERTSET),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::writeCertCollection(&stream, &chain.info, QUIL_CERTFORMAT_CERTIFICATE),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::sizeofCertCollection(&chain.info, qv::QUIL_ICERTFORMAT_DATA),
            QUIL_ERROR_INTERNAL);
  (void)qv::sMemClose(&stream);
}

TEST_F(ChainsWrite, MergingCountsReferencesAndSkipsDuplicates) {
  const int32_t intermediate = keep(fake("int")), root = keep(fake("root", true));
  const int32_t refsBefore = internalRefs(intermediate);
  chainstest::ChainRecord target({}, {}, true);
  // Appending takes everything, a copy each time.
  ASSERT_EQ(qv::copyCertChain(&target.info, intermediate, false), 0);
  ASSERT_EQ(qv::copyCertChain(&target.info, intermediate, false), 0);
  EXPECT_EQ(target.certPart.chainEnd, 2);
  EXPECT_EQ(internalRefs(intermediate), refsBefore + 2);
  for (int32_t i = 0; i < target.certPart.chainEnd; i++) {
    (void)qv::krnlSendNotifier(target.certPart.chain[i], qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  }

  chainstest::ChainRecord collection({}, {}, false);
  ASSERT_EQ(qv::copyCertChain(&collection.info, intermediate, true), 0);
  ASSERT_EQ(qv::copyCertChain(&collection.info, intermediate, true), 0);
  ASSERT_EQ(qv::copyCertChain(&collection.info, root, true), 0);
  EXPECT_EQ(collection.certPart.chainEnd, 2);
  EXPECT_TRUE(qv::certHasFlag(&collection.info, qv::CERTFLAG_CERT_SET));
  EXPECT_EQ(internalRefs(intermediate), refsBefore + 1);

  // A full collection refuses the next one and keeps what it had.
  chainstest::ChainRecord full({}, {}, true);
  for (int32_t i = 0; i < qv::MAX_CHAIN_ENTRIES; i++) {
    ASSERT_EQ(qv::copyCertChain(&full.info, root, false), 0);
  }
  const int32_t rootRefs = internalRefs(root);
  EXPECT_EQ(qv::copyCertChain(&full.info, root, false), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(full.certPart.chainEnd, qv::MAX_CHAIN_ENTRIES);
  EXPECT_EQ(internalRefs(root), rootRefs);
  for (auto* record : {&collection, &full}) {
    for (int32_t i = 0; i < record->certPart.chainEnd; i++) {
      (void)qv::krnlSendNotifier(record->certPart.chain[i],
                                 qv::internalMessage(qv::MSG_DEC_REFCOUNT));
    }
  }
  EXPECT_EQ(internalRefs(intermediate), refsBefore);
  EXPECT_NE(qv::copyCertChain(&full.info, 0, false), 0);  // not a certificate
}

TEST_F(ChainsWrite, PresenceByFingerprint) {
  const int32_t intermediate = keep(fake("int")), root = keep(fake("root", true));
  uint8_t hashes[qv::MAX_CHAINLENGTH + 1][qv::KEYID_SIZE] = {};
  EXPECT_FALSE(qv::isCertPresent(hashes, 0, intermediate));
  EXPECT_TRUE(qv::isCertPresent(hashes, 1, intermediate));  // slot 0 holds its fingerprint now
  EXPECT_FALSE(qv::isCertPresent(hashes, 1, root));
  EXPECT_FALSE(qv::isCertPresent(hashes, qv::MAX_CHAINLENGTH + 1, root));
}

TEST_F(ChainsWrite, BuildingPicksTheLeafAndReleasesTheRest) {
  const int32_t baseline = chainstest::liveObjects();
  // One self-signed certificate is the result itself.
  {
    int32_t set[] = {fake("root", true)};
    const int32_t root = set[0];
    int32_t result = -1;
    ASSERT_EQ(qv::buildCertChain(&result, set, 1, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(result, root);
    EXPECT_EQ(set[0], -1);  // the result is the caller's now, not the set's
    keep(result);
  }
  // No issuer in the set: the leaf comes back unchanged and the stranger is released.
  {
    int32_t set[] = {fake("other", true), fake("leaf")};
    const int32_t leaf = set[1];
    int32_t result = -1;
    ASSERT_EQ(qv::buildCertChain(&result, set, 2, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(result, leaf);
    keep(result);
    EXPECT_EQ(chainstest::liveObjects(), baseline + 2);
  }
  // The issuerAndSerialNumber of the intermediate picks it even with the leaf in the set.
  {
    const Bytes intDer = der("int");
    qv::CertFieldRefs refs{};
    ASSERT_EQ(qv::scanCertFields(intDer.data(), static_cast<int32_t>(intDer.size()), &refs), 0);
    const Bytes ias = chainstest::tlv(
        0x30, chainstest::cat({Bytes(refs.issuerDN, refs.issuerDN + refs.issuerDNlength),
                               chainstest::tlv(0x02, Bytes(refs.serialNumber,
                                                           refs.serialNumber +
                                                               refs.serialNumberLength))}));
    int32_t set[] = {fake("leaf"), fake("int")};
    const int32_t intermediate = set[1];
    int32_t result = -1;
    ASSERT_EQ(qv::buildCertChain(&result, set, 2, qv::QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                 ias.data(), static_cast<int32_t>(ias.size()), 0),
              0);
    EXPECT_EQ(result, intermediate);
    keep(result);
    // A key ID naming nothing in the set: NOTFOUND, and the set is still the caller's.
    const Bytes unknown(20, 0x42);
    int32_t again[] = {fake("leaf")};
    EXPECT_EQ(qv::buildCertChain(&result, again, 1, qv::QUIL_IKEYID_KEYID, unknown.data(), 20, 0),
              QUIL_ERROR_NOTFOUND);
    EXPECT_EQ(result, -1);
    keep(again[0]);
  }
  // Leaf, intermediate and root: the leaf is re-made as a chain; if that can't be done,
  // nothing of the set survives.
  {
    int32_t set[] = {fake("root", true), fake("leaf"), fake("int")};
    const int32_t before = chainstest::liveObjects();
    int32_t result = -1;
    const int32_t status = qv::buildCertChain(&result, set, 3, 0, nullptr, 0, 0);
    if (status == 0) {
      keep(result);
      EXPECT_EQ(chainstest::chainMembers(result),
                (std::vector<Bytes>{der("leaf"), der("int"), der("root")}));
      // The stand-in leaf is gone; the chain that replaces it holds a key context of its own.
      EXPECT_EQ(chainstest::liveObjects(), before + 1);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(chainstest::liveObjects(), before - 3);
      for (int32_t handle : set) EXPECT_EQ(handle, -1);
    }
  }
}

TEST_F(ChainsWrite, BuildArgumentsOutsideTheLimits) {
  int32_t set[] = {keep(fake("leaf"))};
  const uint8_t keyId[20] = {};
  int32_t result = 7;
  struct Case {
    int32_t count, keyIdType;
    const void* keyId;
    int32_t keyIdLength, options;
  };
  const Case cases[] = {{0, 0, nullptr, 0, 0},
                        {9, 0, nullptr, 0, 0},
                        {1, QUIL_KEYID_NAME, keyId, 20, 0},
                        {1, qv::QUIL_IKEYID_KEYID, keyId, 4, 0},
                        {1, qv::QUIL_IKEYID_KEYID, keyId, 20, 0x40},
                        {1, 0, nullptr, 0, 0x10},
                        {1, 0, keyId, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(qv::buildCertChain(&result, set, c.count, c.keyIdType, c.keyId, c.keyIdLength,
                                 c.options),
              QUIL_ERROR_INTERNAL);
    EXPECT_EQ(result, -1);
  }
}

}  // namespace
