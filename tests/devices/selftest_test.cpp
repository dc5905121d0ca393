// The system device's self-test: run through the default user's option, and a capability list
// whose failing entry is withdrawn.
#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

using SelfTest = StartedLibrary;

TEST_F(SelfTest, OptionRunsItAndReadsBackTrue) {
  ASSERT_EQ(setNumeric(QUIL_ATTR_OPT_SELFTEST, TRUE_WORD, qv::DEFAULT_USER_HANDLE), QUIL_OK);
  int32_t value = 0;
  ASSERT_EQ(qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_GET_ATTRIBUTE),
                                &value, QUIL_ATTR_OPT_SELFTEST),
            QUIL_OK);
  EXPECT_EQ(value, TRUE_WORD);
  // Every capability passed, so the list is whole.
  QueryCapabilityInfo info;
  EXPECT_EQ(queryCapability(QUIL_ALGO_IDEA, &info), QUIL_OK);
}

// Test capabilities: copies of real records whose self-test fails with a status of its own.
qv::CapabilityInfo failingSHA1;
qv::CapabilityInfo failingMD5;
int32_t failWithSignature() { return QUIL_ERROR_SIGNATURE; }

class SelfTestList : public StartedLibrary {
 protected:
  void SetUp() override {
    StartedLibrary::SetUp();
    failingSHA1 = *qv::getSHA1Capability();
    failingSHA1.selfTestFunction = failWithSignature;
    failingMD5 = *qv::getMD5Capability();
    failingMD5.selfTestFunction = failWithSignature;
    device_ = *systemDevice();
    std::memset(nodes_, 0, sizeof(nodes_));
  }
  // A list of the given records in the test's own nodes, installed in the device copy.
  void install(std::initializer_list<const qv::CapabilityInfo*> records) {
    int32_t i = 0;
    for (const qv::CapabilityInfo* record : records) {
      qv::setChecked(nodes_[i].info, record);
      qv::setChecked(nodes_[i].next, nullptr);
      if (i > 0) qv::setChecked(nodes_[i - 1].next, &nodes_[i]);
      i++;
    }
    device_.capabilityInfoList =
        qv::makeCheckedWord(static_cast<const qv::CapabilityListEntry*>(nodes_));
  }
  int32_t runSelfTest() {
    HoldSystemDevice hold;
    qv::ObjectLockInfo lockInfo{&device_, FALSE_WORD};
    return sendDirect(&device_, qv::MSG_SELF_TEST, nullptr, 0, &lockInfo);
  }
  int32_t query(int32_t algo) {
    QueryCapabilityInfo info;
    return sendDirect(&device_, qv::MSG_DEV_QUERY_CAPABILITY, &info, algo);
  }
  qv::DeviceInfo device_{};
  qv::CapabilityListEntry nodes_[4];
};

TEST_F(SelfTestList, FailingEntryIsWithdrawn) {
  install({qv::getAESCapability(), qv::getMD5Capability(), &failingSHA1, qv::getSHA2Capability()});
  EXPECT_EQ(runSelfTest(), QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(query(QUIL_ALGO_SHA1), QUIL_ERROR_NOTAVAIL);
  for (int32_t algo : {QUIL_ALGO_AES, QUIL_ALGO_MD5, QUIL_ALGO_SHA2}) {
    EXPECT_EQ(query(algo), QUIL_OK) << algo;
  }
  // With the failure gone the rest passes.
  EXPECT_EQ(runSelfTest(), QUIL_OK);
}

TEST_F(SelfTestList, FailingFirstEntryReportsItsOwnStatus) {
  install({&failingMD5, qv::getAESCapability()});
  EXPECT_EQ(runSelfTest(), QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(query(QUIL_ALGO_MD5), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(query(QUIL_ALGO_AES), QUIL_OK);
  EXPECT_EQ(qv::deviceCapabilityList(&device_), &nodes_[1]);
}

TEST_F(SelfTestList, BrokenListIsRefused) {
  install({qv::getAESCapability(), qv::getMD5Capability()});
  nodes_[1].info.value ^= 1;
  EXPECT_EQ(runSelfTest(), QUIL_ERROR_INTERNAL);
  device_.capabilityInfoList = CHECKED_NULL;
  EXPECT_EQ(runSelfTest(), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace devtest
}  // namespace qv
