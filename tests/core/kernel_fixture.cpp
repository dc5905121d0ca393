// The bare-kernel fixture and the test objects' message function.
#include "kernel_fixture.h"

#include <cstring>

#include "platform/platform.h"

namespace qv::kerneltest {
namespace {

// Atomic members, because a message function may be blocked on one thread while the test watches
// and releases it from another.
TestLog theLog;

// fetch_add gives every caller its own slot, even when objects are destroyed on several threads:
// the third destroy gets index 2. Past 64 entries the count goes on rising but no handle is
// stored.
void recordDestroy(const TestObject* object) noexcept {
  const int32_t index = theLog.destroyCount.fetch_add(1);
  if (index >= 0 && index < 64) theLog.destroyed[index].store(object->handle);
}

// Runs inside a message function, where the user can be suspended in mid-message. The saved count
// is handed back last, after the attempts with 0 and 100, and the results are stored for the test
// to assert on.
void runSuspendCheck() noexcept {
  int32_t saved = 0;
  theLog.suspendResults[0].store(krnlSuspendObject(DEFAULT_USER_HANDLE, &saved));
  theLog.suspendResults[1].store(krnlResumeObject(DEFAULT_USER_HANDLE, 0));
  theLog.suspendResults[2].store(krnlResumeObject(DEFAULT_USER_HANDLE, 100));
  theLog.suspendResults[3].store(krnlResumeObject(DEFAULT_USER_HANDLE, saved));
}

// Shared by all test objects. The records are updated before any behaviour runs, so a message
// counts even if the object then blocks or fails. Messages are compared with the plain MSG_
// constants, whether the sender was internal or not.
int32_t handleMessage(TestObject* object, int32_t message, void* messageDataPtr,
                      int32_t messageValue) {
  object->messageCount++;
  object->lastMessage = message;
  object->lastValue = messageValue;
  object->lastIntData = 0;
  // Comes before the behaviours, so that a blocking object can still be destroyed at shutdown.
  if (message == MSG_DESTROY) {
    recordDestroy(object);
    return QUIL_OK;
  }
  // The value is copied now because the pointer belongs to the sender. It is read as one int32_t,
  // which is what the setters in this fixture pass.
  if (message == MSG_SET_ATTRIBUTE && messageDataPtr != nullptr) {
    object->lastIntData = *static_cast<const int32_t*>(messageDataPtr);
  }
  if (message == MSG_CHECK && object->behaviour == BEHAVE_BLOCK_CHECK) {
    // Set before the wait, so a test can hold off until the other thread is really inside the
    // object.
    theLog.blocked.store(1);
    // At most 20000 sleeps of a millisecond, about 20 seconds, so a test that never sets release
    // fails instead of hanging.
    for (int32_t i = 0; i < 20000 && theLog.release.load() == 0; i++) {
      platform::sleepMilliseconds(1);
    }
    theLog.blocked.store(0);
    return QUIL_OK;
  }
  if (message != MSG_GET_ATTRIBUTE || messageValue != PING_ATTRIBUTE) return QUIL_OK;
  *static_cast<int32_t*>(messageDataPtr) = object->messageCount;
  // The count has already been written to the caller's variable, whatever status is returned next.
  switch (object->behaviour) {
    case BEHAVE_RETURN_FIVE:
      return 5;
    // There is no limit here: the recursion ends when the kernel refuses a send. If the third
    // nested send is refused, maxDepth is 3 and the innermost call stores the status. The outer
    // calls then see QUIL_OK, so that status isn't overwritten.
    case BEHAVE_NEST: {
      object->depth++;
      if (object->depth > object->maxDepth) object->maxDepth = object->depth;
      int32_t value = 0;
      const int32_t status = krnlSendMessage(object->handle, internalMessage(MSG_GET_ATTRIBUTE),
                                             &value, PING_ATTRIBUTE);
      if (status != QUIL_OK && object->nestedStatus == 0) object->nestedStatus = status;
      object->depth--;
      return QUIL_OK;
    }
    case BEHAVE_BLOCK:
      theLog.blocked.store(1);
      for (int32_t i = 0; i < 20000 && theLog.release.load() == 0; i++) {
        platform::sleepMilliseconds(1);
      }
      theLog.blocked.store(0);
      return QUIL_OK;
    case BEHAVE_SUSPEND_CHECK:
      runSuspendCheck();
      return QUIL_OK;
    default:
      return QUIL_OK;
  }
}

// Devices receive an ObjectLockInfo instead of their data.
int32_t testDeviceMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                                  int32_t messageValue) {
  auto* lockInfo = static_cast<ObjectLockInfo*>(objectInfoPtr);
  return handleMessage(static_cast<TestObject*>(lockInfo->objectInfoPtr), message, messageDataPtr,
                       messageValue);
}

int32_t markReady(int32_t handle) {
  int32_t zero = 0;
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero, QUIL_IATTR_STATUS);
}

// Leaves the object not yet ready; markReady() is the separate second step. Returns the handle or
// a negative status, so callers test the sign. The handle is also stored in the object, which
// needs it to send to itself and to log its destruction.
int32_t createRaw(int32_t type, int32_t subtype, int32_t owner, int32_t permissions,
                  TestObject** data) {
  int32_t handle = -1;
  void* objectData = nullptr;
  const int32_t size =
      (type == OBJTYPE_CONTEXT && subtype == SUBTYPE_CTX_PKC) ? 1024 : TEST_OBJECT_SIZE;
  const MessageFunction function =
      (type == OBJTYPE_DEVICE) ? testDeviceMessageFunction : testMessageFunction;
  const int32_t status =
      krnlCreateObject(&handle, &objectData, size, type, subtype, 0, owner, permissions, function);
  if (statusError(status)) return status;
  auto* object = static_cast<TestObject*>(objectData);
  object->handle = handle;
  if (data != nullptr) *data = object;
  return handle;
}

}  // namespace

TestLog& testLog() noexcept { return theLog; }

// The start values differ from real results: -1 is no handle, and 1 in suspendResults shows that
// the suspend check hasn't run.
void resetTestLog() noexcept {
  for (auto& entry : theLog.destroyed) entry.store(-1);
  theLog.destroyCount.store(0);
  theLog.blocked.store(0);
  theLog.release.store(0);
  for (auto& entry : theLog.suspendResults) entry.store(1);
}

int32_t testMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                            int32_t messageValue) {
  return handleMessage(static_cast<TestObject*>(objectInfoPtr), message, messageDataPtr,
                       messageValue);
}

int32_t createUnreadyObject(int32_t type, int32_t subtype, TestObject** data) {
  return createRaw(type, subtype, DEFAULT_USER_HANDLE, 0, data);
}

int32_t createTestObject(int32_t type, int32_t subtype, int32_t owner, int32_t permissions,
                         TestObject** data) {
  const int32_t handle = createRaw(type, subtype, owner, permissions, data);
  if (handle < 0) return handle;
  const int32_t status = markReady(handle);
  return statusError(status) ? status : handle;
}

// The value carries nothing; setting the attribute is what changes the state.
int32_t makeHigh(int32_t handle) {
  int32_t unused = QUIL_UNUSED;
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                         QUIL_IATTR_INITIALISED);
}

int32_t makeExternal(int32_t handle) {
  int32_t no = FALSE_WORD;
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &no, QUIL_IATTR_INTERNAL);
}

int32_t setNumber(int32_t handle, int32_t attribute, int32_t value, bool internal) {
  return krnlSendMessage(handle, internal ? internalMessage(MSG_SET_ATTRIBUTE) : MSG_SET_ATTRIBUTE,
                         &value, attribute);
}

int32_t linkDependent(int32_t handle, int32_t dependent) {
  return krnlSendMessage(handle, internalMessage(MSG_SET_DEPENDENT), &dependent,
                         SETDEP_OPTION_INCREF);
}

// Returns a copy, so the fields can be read after the lock is gone but may be out of date by then.
// The handle is used as an index without a check and must be valid.
ObjectInfo readEntry(int32_t handle) {
  ObjectTableLock lock;
  return getObjectTable()[handle];
}

// The order matters: the device and then the user must receive the fixed handles that the kernel
// expects, and both must be ready before initialisation completes.
void BareKernel::SetUp() {
  resetTestLog();
  ASSERT_EQ(krnlBeginInit(), QUIL_OK);
  ASSERT_EQ(createRaw(OBJTYPE_DEVICE, SUBTYPE_DEV_SYSTEM, QUIL_UNUSED, 0, &systemDevice_),
            SYSTEM_DEVICE_HANDLE);
  ASSERT_EQ(markReady(SYSTEM_DEVICE_HANDLE), QUIL_OK);
  ASSERT_EQ(createRaw(OBJTYPE_USER, SUBTYPE_USER_NORMAL, SYSTEM_DEVICE_HANDLE, 0, &defaultUser_),
            DEFAULT_USER_HANDLE);
  ASSERT_EQ(markReady(DEFAULT_USER_HANDLE), QUIL_OK);
  krnlCompleteInit();
}

int32_t BareKernel::stopKernel() {
  // Set first, so that TearDown() doesn't stop the kernel a second time, even when this attempt
  // fails early.
  stopped_ = true;
  if (krnlBeginShutdown() != QUIL_OK) return QUIL_ERROR_INTERNAL;
  // Kept and returned instead of asserted, as a test may leave objects behind on purpose. The
  // shutdown is completed either way.
  const int32_t status = destroyObjects();
  EXPECT_EQ(krnlCompleteShutdown(), QUIL_OK);
  return status;
}

void BareKernel::TearDown() {
  if (!stopped_) (void)stopKernel();
  // A test may have changed the time value; the next one must not inherit it.
  setTestTimeValue(0);
}

}  // namespace qv::kerneltest
