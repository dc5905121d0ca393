// A bare kernel for unit tests: the kernel started on its own, with stand-in system device and
// default user, and test objects whose message function records what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "core/kernel/acl_check.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv::kerneltest {

inline constexpr int32_t TEST_OBJECT_SIZE = 64;
inline constexpr int32_t PING_ATTRIBUTE = QUIL_ATTR_GEN_ERRORTYPE;  // readable on every object

// What a test object does when a message reaches it.
enum Behaviour : int32_t {
  BEHAVE_OK = 0,
  BEHAVE_RETURN_FIVE,    // answers with a status no object may return
  BEHAVE_NEST,           // re-sends the ping to itself, counting the depth
  BEHAVE_BLOCK,          // waits until the test releases it
  BEHAVE_SUSPEND_CHECK,  // exercises suspend/resume on the default user
  BEHAVE_BLOCK_CHECK,    // waits on MSG_CHECK until the test releases it
};

// Lives in the kernel-allocated object data (zero-filled at creation).
struct TestObject {
  int32_t behaviour;
  int32_t messageCount;  // plain int: only one thread may run in an object at a time
  int32_t lastMessage;
  int32_t lastValue;
  int32_t lastIntData;
  int32_t depth;
  int32_t maxDepth;
  int32_t nestedStatus;
  int32_t handle;
};
static_assert(sizeof(TestObject) <= TEST_OBJECT_SIZE);

// Shared with tests: the order in which objects saw MSG_DESTROY, and the block gate.
struct TestLog {
  std::atomic<int32_t> destroyed[64];
  std::atomic<int32_t> destroyCount;
  std::atomic<int32_t> blocked;  // a BEHAVE_BLOCK handler is running
  std::atomic<int32_t> release;  // lets it return
  std::atomic<int32_t> suspendResults[4];
};
TestLog& testLog() noexcept;
void resetTestLog() noexcept;

int32_t testMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                            int32_t messageValue);

// Creates a test object and marks it ready. Returns the handle (negative status on failure).
int32_t createTestObject(int32_t type, int32_t subtype, int32_t owner = DEFAULT_USER_HANDLE,
                         int32_t permissions = 0, TestObject** data = nullptr);
int32_t createUnreadyObject(int32_t type, int32_t subtype, TestObject** data);
// Moves an object to its high state (key loaded, signed) the way constructors do.
int32_t makeHigh(int32_t handle);
// Makes an object reachable by external senders.
int32_t makeExternal(int32_t handle);
// Sets a numeric (or boolean, or object) attribute.
int32_t setNumber(int32_t handle, int32_t attribute, int32_t value, bool internal = true);
// Links a dependent object (internal reference taken).
int32_t linkDependent(int32_t handle, int32_t dependent);
// Reads an entry field under the object-table lock.
ObjectInfo readEntry(int32_t handle);
// The ping attribute read as an internal message; the object answers with its message count.
inline int32_t pingObject(int32_t handle, int32_t* value) {
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), value, PING_ATTRIBUTE);
}

// Starts the kernel alone, with a stand-in system device and default user, and stops it again.
class BareKernel : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Stops the kernel; the status of destroyObjects.
  int32_t stopKernel();
  bool stopped_ = false;
  TestObject* systemDevice_ = nullptr;
  TestObject* defaultUser_ = nullptr;
};

}  // namespace qv::kerneltest
