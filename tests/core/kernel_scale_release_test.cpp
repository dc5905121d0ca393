// The destroy that a last reference release sends: the object's message function runs with the
// object-table lock free (another thread completes a message that needs the whole table
// meanwhile), the releaser learns the destroy's status, and the slot is free afterwards.
#include <atomic>
#include <thread>

#include "kernel_fixture.h"
#include "platform/platform.h"

namespace qv::kerneltest {
namespace {

class KernelScaleReleaseConcurrency : public BareKernel {};

std::atomic<int32_t> otherHandle{-1};
std::atomic<int32_t> otherDone{0};
std::atomic<int32_t> destroyRan{0};

// Answers everything; on MSG_DESTROY it lets another thread send a kernel-handled message (which
// takes the whole table) and waits up to 5 s for it to finish.
int32_t waitingDestroyFunction(void* /*objectInfoPtr*/, int32_t message, void* /*data*/,
                               int32_t /*value*/) {
  if (message != MSG_DESTROY) return QUIL_OK;
  destroyRan.store(1);
  std::thread other([] {
    (void)krnlSendMessage(otherHandle.load(), internalMessage(MSG_INC_REFCOUNT), nullptr, 0);
    (void)krnlSendMessage(otherHandle.load(), internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
    otherDone.store(1);
  });
  for (int32_t i = 0; i < 5000 && otherDone.load() == 0; i++) platform::sleepMilliseconds(1);
  const bool finished = otherDone.load() == 1;
  // Kept out by a held table, it could only finish after this returns.
  if (finished) {
    other.join();
  } else {
    other.detach();
  }
  // A failure status the releaser must see, when the other thread was kept out.
  return finished ? QUIL_OK : QUIL_ERROR_FAILED;
}

TEST_F(KernelScaleReleaseConcurrency, TheLastReleaseDestroysWithTheTableFree) {
  otherHandle.store(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV));
  ASSERT_GE(otherHandle.load(), 2);
  for (int32_t round = 0; round < 3; round++) {
    otherDone.store(0);
    destroyRan.store(0);
    int32_t handle = -1;
    void* data = nullptr;
    ASSERT_EQ(krnlCreateObject(&handle, &data, TEST_OBJECT_SIZE, OBJTYPE_CONTEXT,
                               SUBTYPE_CTX_CONV, 0, DEFAULT_USER_HANDLE, 0,
                               waitingDestroyFunction),
              QUIL_OK);
    int32_t ok = QUIL_OK;
    ASSERT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &ok, QUIL_IATTR_STATUS),
              QUIL_OK);
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0), QUIL_OK);
    EXPECT_EQ(destroyRan.load(), 1);
    EXPECT_EQ(otherDone.load(), 1);
    EXPECT_FALSE(isInUse(readEntry(handle)));
  }
  int32_t value = 0;
  EXPECT_EQ(pingObject(otherHandle.load(), &value), QUIL_OK);  // untouched by the rounds
}

}  // namespace
}  // namespace qv::kerneltest
