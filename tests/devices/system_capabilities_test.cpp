// The system device's capability list and tables: the query answers the published sizes, the
// list keeps the table's order, and the create and mechanism tables hold every row.
#include <iterator>

#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

// Sizes are in bytes: block size, least key size, the reported key size, greatest key size. AES
// has a 16-byte block and keys of 16 to 32 bytes. Hashes expect 0 for all three key sizes. Row
// order matters too, because the list test compares by index.
struct CapabilityCase {
  int32_t algo;
  const char* name;
  int32_t blockSize, minKey, key, maxKey;
};
// Sizes as published for each algorithm.
constexpr CapabilityCase kCapabilities[] = {
    {QUIL_ALGO_3DES, "3DES", 8, 16, 24, 24},
    {QUIL_ALGO_AES, "AES", 16, 16, 16, 32},
    {QUIL_ALGO_CAST, "CAST-128", 8, 8, 16, 16},
    {QUIL_ALGO_IDEA, "IDEA", 8, 8, 16, 16},
    {QUIL_ALGO_MD5, "MD5", 16, 0, 0, 0},
    {QUIL_ALGO_SHA1, "SHA-1", 20, 0, 0, 0},
    {QUIL_ALGO_SHA2, "SHA-2", 32, 0, 0, 0},
    {QUIL_ALGO_HMAC_SHA1, "HMAC-SHA", 20, 8, 20, 256},
    {QUIL_ALGO_HMAC_SHA2, "HMAC-SHA2", 32, 8, 32, 256},
    {QUIL_ALGO_DH, "Diffie-Hellman", 0, 126, 192, 512},
    {QUIL_ALGO_DSA, "DSA", 0, 126, 128, 512},
    {QUIL_ALGO_ELGAMAL, "Elgamal", 0, 126, 192, 512},
    {QUIL_ALGO_RSA, "RSA", 0, 126, 192, 512},
    {QUIL_ALGO_GENERIC_SECRET, "Generic Secret", 0, 16, 16, 32},
};

using SystemCapabilities = StartedLibrary;

TEST_F(SystemCapabilities, QueryGivesEachAlgorithmsSizes) {
  for (const CapabilityCase& c : kCapabilities) {
    QueryCapabilityInfo info;
    // Makes a field the query leaves unwritten read as 0x5A5A5A5A. Otherwise a leftover 0 could
    // pass for the 0 expected of MD5's key sizes.
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(queryCapability(c.algo, &info), QUIL_OK) << c.name;
    EXPECT_STREQ(info.algoName, c.name);
    EXPECT_EQ(info.blockSize, c.blockSize) << c.name;
    EXPECT_EQ(info.minKeySize, c.minKey) << c.name;
    EXPECT_EQ(info.keySize, c.key) << c.name;
    EXPECT_EQ(info.maxKeySize, c.maxKey) << c.name;
  }
  // Not built, or never part of the list.
  for (int32_t algo : {QUIL_ALGO_SHAng, 0, 999}) {
    QueryCapabilityInfo info;
    EXPECT_EQ(queryCapability(algo, &info), QUIL_ERROR_NOTAVAIL) << algo;
  }
}

TEST_F(SystemCapabilities, ListFollowsTheTableOrder) {
  const auto* node = qv::deviceCapabilityList(systemDevice());
  size_t index = 0;
  // Two endings are accepted: a null node, or a node whose info is null.
  for (; node != nullptr && qv::checkedGet(node->info) != nullptr; index++) {
    // Stops before kCapabilities is read past its end when the list is too long. The count after
    // the loop catches a list that is too short.
    ASSERT_LT(index, std::size(kCapabilities));
    EXPECT_EQ(qv::checkedGet(node->info)->algo, kCapabilities[index].algo) << index;
    node = qv::checkedGet(node->next);
  }
  EXPECT_EQ(index, std::size(kCapabilities));
}

TEST_F(SystemCapabilities, ListBuilderRefusesBadRecordsAndLongTables) {
  qv::CapabilityListEntry nodes[qv::CAPABILITY_LIST_NODES];
  // Static because member functions of the local struct Getters may not use an automatic variable
  // of this function.
  static qv::CapabilityInfo broken;
  broken = *qv::getMD5Capability();
  broken.selfTestFunction = nullptr;
  struct Getters {
    static const qv::CapabilityInfo* md5() noexcept { return qv::getMD5Capability(); }
    static const qv::CapabilityInfo* bad() noexcept { return &broken; }
  };
  // The MD5 getter sits in a row labelled SHA-1, so row and record disagree. The count of 2 passed
  // below includes the closing row.
  const qv::CapabilityGetterInfo wrongAlgo[] = {{QUIL_ALGO_SHA1, Getters::md5}, {0, nullptr}};
  const qv::CapabilityGetterInfo failing[] = {{QUIL_ALGO_MD5, Getters::bad}, {0, nullptr}};
  EXPECT_EQ(qv::buildCapabilityList(nodes, qv::CAPABILITY_LIST_NODES, wrongAlgo, 2),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::buildCapabilityList(nodes, qv::CAPABILITY_LIST_NODES, failing, 2),
            QUIL_ERROR_INTERNAL);
  // Fifteen getters are one too many.
  qv::CapabilityGetterInfo tooMany[17];
  for (auto& row : tooMany) row = {QUIL_ALGO_MD5, Getters::md5};
  tooMany[16] = {0, nullptr};
  EXPECT_EQ(qv::buildCapabilityList(nodes, qv::CAPABILITY_LIST_NODES, tooMany, 17),
            QUIL_ERROR_INTERNAL);
  // Ending the table at row 14 leaves getters in rows 0 to 13, fourteen in all, as many as
  // kCapabilities has rows. The count drops to 15, so the last two rows are not passed. All
  // fourteen name MD5, so repeated algorithms are accepted.
  tooMany[14] = {0, nullptr};
  EXPECT_EQ(qv::buildCapabilityList(nodes, qv::CAPABILITY_LIST_NODES, tooMany, 15), QUIL_OK);
}

TEST(SystemTables, RowsAsListed) {
  int32_t count = 0;
  const qv::CreateObjectFunctionInfo* create = qv::getSystemCreateFunctions(&count);
  ASSERT_EQ(count, 8);
  // OBJTYPE_NONE is the closing row, so the count of 8 covers seven object types and the end mark.
  const int32_t order[] = {qv::OBJTYPE_CONTEXT, qv::OBJTYPE_CERTIFICATE, qv::OBJTYPE_ENVELOPE,
                           qv::OBJTYPE_SESSION, qv::OBJTYPE_KEYSET,      qv::OBJTYPE_DEVICE,
                           qv::OBJTYPE_USER,    qv::OBJTYPE_NONE};
  for (int32_t i = 0; i < count; i++) EXPECT_EQ(create[i].type, order[i]) << i;

  const qv::MechanismFunctionInfo* mechanisms = qv::getSystemMechanismFunctions(&count);
  // 32 mechanisms plus a closing row with action 0. The assertion keeps index 32 below inside the
  // table.
  ASSERT_EQ(count, 33);
  EXPECT_EQ(mechanisms[0].action, qv::MSG_DEV_EXPORT);
  EXPECT_EQ(mechanisms[0].mechanism, qv::MECHANISM_ENC_PKCS1);
  EXPECT_EQ(mechanisms[31].action, qv::MSG_DEV_KDF);
  EXPECT_EQ(mechanisms[31].mechanism, qv::MECHANISM_SELFTEST_KDF);
  EXPECT_EQ(mechanisms[32].action, 0);
  for (int32_t i = 0; i < 32; i++) EXPECT_NE(mechanisms[i].mechanism, 9);

  const qv::CreateObjectFunctionInfo* defaults = qv::getDefaultCreateFunctions(&count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(defaults[0].type, qv::OBJTYPE_CONTEXT);
  EXPECT_EQ(defaults[0].function, &qv::createContext);
}

}  // namespace
}  // namespace devtest
}  // namespace qv
