// Mechanism routing on the system device: a row's function runs suspended with no device
// record, an empty or missing row is not available, a table that runs past its count is broken.
#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

struct Recorder {
  static inline int32_t calls = 0;
  static inline void* lastDevice = reinterpret_cast<void*>(1);
  static inline int32_t busyWhenCalled = -1;
  static int32_t mechanism(void* device, void* /*info*/) noexcept {
    calls++;
    lastDevice = device;
    // The device must be free for other threads while a mechanism runs: resuming it succeeds
    // only when nobody holds it.
    busyWhenCalled = qv::krnlResumeObject(qv::SYSTEM_DEVICE_HANDLE, 1) == QUIL_OK ? 0 : 1;
    if (busyWhenCalled == 0) {
      int32_t saved = 0;
      (void)qv::krnlSuspendObject(qv::SYSTEM_DEVICE_HANDLE, &saved);
    }
    return QUIL_OK;
  }
};

const qv::MechanismFunctionInfo kTestTable[] = {
    {qv::MSG_DEV_EXPORT, qv::MECHANISM_ENC_PKCS1, nullptr},
    {qv::MSG_DEV_DERIVE, qv::MECHANISM_DERIVE_TLS12, Recorder::mechanism},
    {0, 0, nullptr},
};

class MechanismRouting : public StartedLibrary {
 protected:
  void SetUp() override {
    StartedLibrary::SetUp();
    device_ = *systemDevice();
    device_.mechanismFunctions = kTestTable;
    device_.mechanismFunctionCount = 3;
    Recorder::calls = 0;
  }
  int32_t route(int32_t message, int32_t mechanism, qv::ObjectLockInfo* lockInfo) {
    HoldSystemDevice hold;
    int32_t record = 0;  // stands in for the mechanism record
    return sendDirect(&device_, message, &record, mechanism, lockInfo);
  }
  qv::DeviceInfo device_{};
};

TEST_F(MechanismRouting, RowWithFunctionRunsSuspendedWithoutDevice) {
  qv::ObjectLockInfo lockInfo{&device_, FALSE_WORD};
  EXPECT_EQ(route(qv::MSG_DEV_DERIVE, qv::MECHANISM_DERIVE_TLS12, &lockInfo), QUIL_OK);
  EXPECT_EQ(Recorder::calls, 1);
  EXPECT_EQ(Recorder::lastDevice, nullptr);
  EXPECT_EQ(Recorder::busyWhenCalled, 0);
  EXPECT_EQ(lockInfo.isReleased, TRUE_WORD);
}

TEST_F(MechanismRouting, MissingRowsAndFunctionsAreNotAvailable) {
  struct Case {
    int32_t message;
    int32_t mechanism;
    int32_t expected;
  };
  const Case cases[] = {
      {qv::MSG_DEV_EXPORT, qv::MECHANISM_ENC_PKCS1, QUIL_ERROR_NOTAVAIL},      // empty slot
      {qv::MSG_DEV_IMPORT, qv::MECHANISM_ENC_PKCS1, QUIL_ERROR_NOTAVAIL},      // no row
      {qv::MSG_DEV_KDF, qv::MECHANISM_DERIVE_TLS12, QUIL_ERROR_NOTAVAIL},      // other message
      {qv::MSG_DEV_DERIVE, 0, QUIL_ERROR_INTERNAL},
      {qv::MSG_DEV_DERIVE, qv::MECHANISM_LAST, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    qv::ObjectLockInfo lockInfo{&device_, FALSE_WORD};
    EXPECT_EQ(route(c.message, c.mechanism, &lockInfo), c.expected) << c.message << " " << c.mechanism;
    EXPECT_EQ(lockInfo.isReleased, FALSE_WORD);  // nothing ran, nothing was given up
  }
  EXPECT_EQ(Recorder::calls, 0);
  device_.mechanismFunctions = nullptr;
  qv::ObjectLockInfo lockInfo{&device_, FALSE_WORD};
  EXPECT_EQ(route(qv::MSG_DEV_DERIVE, qv::MECHANISM_DERIVE_TLS12, &lockInfo), QUIL_ERROR_NOTAVAIL);
  // No mechanism record at all.
  EXPECT_EQ(sendDirect(&device_, qv::MSG_DEV_DERIVE, nullptr, qv::MECHANISM_DERIVE_TLS12),
            QUIL_ERROR_INTERNAL);
}

TEST_F(MechanismRouting, TableRunningPastItsCountIsBroken) {
  device_.mechanismFunctionCount = 1;
  qv::ObjectLockInfo lockInfo{&device_, FALSE_WORD};
  EXPECT_EQ(route(qv::MSG_DEV_DERIVE, qv::MECHANISM_DERIVE_TLS12, &lockInfo), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(Recorder::calls, 0);
}

// A row whose function isn't built yet is an empty slot, which answers "not available"; the
// built ones are tested with their mechanisms.
TEST_F(MechanismRouting, EveryEmptyMechanismSlotAnswersNotAvailable) {
  int32_t count = 0;
  const qv::MechanismFunctionInfo* table = qv::getSystemMechanismFunctions(&count);
  for (int32_t i = 0; i + 1 < count; i++) {
    if (table[i].function != nullptr) continue;
    qv::ObjectLockInfo lockInfo{systemDevice(), FALSE_WORD};
    HoldSystemDevice hold;
    int32_t record = 0;
    EXPECT_EQ(sendDirect(systemDevice(), table[i].action, &record, table[i].mechanism, &lockInfo),
              QUIL_ERROR_NOTAVAIL)
        << i;
  }
}

}  // namespace
}  // namespace devtest
}  // namespace qv
