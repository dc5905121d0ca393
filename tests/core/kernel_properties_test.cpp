// Object properties the kernel answers itself: usage and forward counts, the property lock,
// thread binding, action permissions; and direct access: acquire/release and suspend/resume.
#include <thread>

#include "kernel_fixture.h"

namespace qv::kerneltest {
namespace {

using KernelProperties = BareKernel;

// The value travels by address and the attribute in the last argument. The internal form of the
// message is used, so these calls work on objects that are still marked internal.
int32_t setProperty(int32_t handle, int32_t attribute, int32_t value) {
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}
int32_t getProperty(int32_t handle, int32_t attribute, int32_t* value) {
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// The caller passes the complete message, so it decides between the internal and the external
// form. The join comes before the return, which keeps the captured references valid and makes the
// status readable here.
int32_t pingFromOtherThread(int32_t handle, int32_t message) {
  int32_t status = 0;
  std::thread([&] {
    int32_t value = 0;
    status = krnlSendMessage(handle, message, &value, PING_ATTRIBUTE);
  }).join();
  return status;
}

TEST_F(KernelProperties, CountsOnlyGoDownAndLockingFreezesThem) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  int32_t value = 0;
  // No limit is set at first, so any count in range is accepted; from then on a new count may
  // lower the old one but not raise it.
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_USAGECOUNT, 10), QUIL_OK);
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_USAGECOUNT, 5), QUIL_OK);
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_USAGECOUNT, 10), QUIL_ERROR_PERMISSION);
  // 1001 fails on its own range, not as a rise from 5, which is why the status differs from the
  // line before.
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_USAGECOUNT, 1001), QUIL_ARGERROR_NUM1);
  // Reads back 5, so neither refused change touched the stored count.
  EXPECT_EQ(getProperty(handle, QUIL_ATTR_PROP_USAGECOUNT, &value), QUIL_OK);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_FORWARDCOUNT, 3), QUIL_OK);
  EXPECT_EQ(getProperty(handle, QUIL_ATTR_PROP_LOCKED, &value), QUIL_OK);
  EXPECT_EQ(value, FALSE_WORD);
  // The lock goes one way: 0 is not accepted as a value even while the properties are still
  // unlocked.
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_LOCKED, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_LOCKED, 1), QUIL_OK);
  EXPECT_EQ(getProperty(handle, QUIL_ATTR_PROP_LOCKED, &value), QUIL_OK);
  EXPECT_EQ(value, TRUE_WORD);
  // Going from 5 to 1 would be a permitted decrease, so this refusal comes from the lock alone.
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_USAGECOUNT, 1), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_FORWARDCOUNT, 1), QUIL_ERROR_PERMISSION);
  // Once locked, the forward count cannot even be read.
  EXPECT_EQ(getProperty(handle, QUIL_ATTR_PROP_FORWARDCOUNT, &value), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_THREADPRIVATE, 1), QUIL_ERROR_PERMISSION);
  // The system objects accept no property changes but their status.
  EXPECT_EQ(setProperty(DEFAULT_USER_HANDLE, QUIL_ATTR_PROP_USAGECOUNT, 5), QUIL_ERROR_INTERNAL);
}

TEST_F(KernelProperties, UsageCountLimitsActions) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                                          ACTION_PERM_MASK_CONV);
  unsigned char block[16] = {};
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_CTX_ENCRYPT), block, 16),
            QUIL_ERROR_NOTINITED);  // no key
  ASSERT_EQ(krnlSendMessage(handle, internalMessage(MSG_CTX_GEN_KEY), nullptr, 0), QUIL_OK);
  // The one permitted use is spent by the first encryption below, and the second is then refused
  // although the key and the permissions are unchanged.
  ASSERT_EQ(setProperty(handle, QUIL_ATTR_PROP_USAGECOUNT, 1), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_CTX_ENCRYPT), block, 16), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_CTX_ENCRYPT), block, 16),
            QUIL_ERROR_PERMISSION);
}

TEST_F(KernelProperties, ActionPermissionsOnlyTighten) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                                          ACTION_PERM_MASK_CONV);
  ASSERT_EQ(krnlSendMessage(handle, internalMessage(MSG_CTX_GEN_KEY), nullptr, 0), QUIL_OK);
  ASSERT_EQ(setProperty(handle, QUIL_IATTR_ACTIONPERMS, 0xA), QUIL_OK);
  int32_t value = 0;
  EXPECT_EQ(getProperty(handle, QUIL_IATTR_ACTIONPERMS, &value), QUIL_OK);
  EXPECT_EQ(value, 0xA);
  // The new mask is combined with the old one and does not replace it: asking for 0xFFF on top of
  // 0xA succeeds, yet the permissions still read 0xA. A caller therefore cannot tell from the
  // status that nothing was widened.
  EXPECT_EQ(setProperty(handle, QUIL_IATTR_ACTIONPERMS, 0xFFF), QUIL_OK);
  EXPECT_EQ(getProperty(handle, QUIL_IATTR_ACTIONPERMS, &value), QUIL_OK);
  EXPECT_EQ(value, 0xA);
  // New objects are internal. The mark is cleared so that the external encryption below is judged
  // by its permissions; 0xA refuses it and lets the internal one through.
  ASSERT_EQ(setProperty(handle, QUIL_IATTR_INTERNAL, FALSE_WORD), QUIL_OK);
  unsigned char block[16] = {};
  EXPECT_EQ(krnlSendMessage(handle, MSG_CTX_ENCRYPT, block, 16), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_CTX_ENCRYPT), block, 16), QUIL_OK);
  // The object's type is checked ahead of its permissions, hence an argument error and not a
  // permission error.
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_CTX_SIGN), block, 16),
            QUIL_ARGERROR_OBJECT);  // no conventional context signs
}

TEST_F(KernelProperties, ABoundObjectServesOnlyItsThread) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  ASSERT_EQ(setProperty(handle, QUIL_IATTR_INTERNAL, FALSE_WORD), QUIL_OK);
  int32_t value = 0;
  // An unbound object has no owner thread to report, so the read fails and does not return a
  // placeholder.
  EXPECT_EQ(getProperty(handle, QUIL_ATTR_PROP_OWNERTHREAD, &value), QUIL_ERROR_NOTINITED);
  ASSERT_EQ(setProperty(handle, QUIL_ATTR_PROP_THREADPRIVATE, 1), QUIL_OK);
  EXPECT_EQ(getProperty(handle, QUIL_ATTR_PROP_OWNERTHREAD, &value), QUIL_OK);
  EXPECT_EQ(value, krnlThreadId());
  // The same refusal has two statuses: an external caller is told that the object argument is bad,
  // an internal one gets an internal error.
  EXPECT_EQ(pingFromOtherThread(handle, MSG_GET_ATTRIBUTE), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(pingFromOtherThread(handle, internalMessage(MSG_GET_ATTRIBUTE)), QUIL_ERROR_INTERNAL);
  int32_t ping = 0;
  EXPECT_EQ(krnlSendMessage(handle, MSG_GET_ATTRIBUTE, &ping, PING_ATTRIBUTE), QUIL_OK);
  // Binding locked the properties and used up the forward count.
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_OWNERTHREAD, QUIL_UNUSED), QUIL_ERROR_PERMISSION);
}

TEST_F(KernelProperties, AnObjectCanBeHandedToAnotherThreadAsOftenAsItsForwardCountAllows) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  ASSERT_EQ(setProperty(handle, QUIL_IATTR_INTERNAL, FALSE_WORD), QUIL_OK);
  ASSERT_EQ(setProperty(handle, QUIL_ATTR_PROP_FORWARDCOUNT, 1), QUIL_OK);
  // Any ID other than the current one will do; the test does not need a thread that carries it.
  ASSERT_EQ(setProperty(handle, QUIL_ATTR_PROP_OWNERTHREAD, krnlThreadId() + 1), QUIL_OK);
  int32_t ping = 0;
  EXPECT_EQ(krnlSendMessage(handle, MSG_GET_ATTRIBUTE, &ping, PING_ATTRIBUTE),
            QUIL_ARGERROR_OBJECT);
  // The object now belongs to another thread, so this internal message fails on ownership, with
  // the status internal senders get, before the used-up forward count matters.
  EXPECT_EQ(setProperty(handle, QUIL_ATTR_PROP_OWNERTHREAD, QUIL_UNUSED), QUIL_ERROR_INTERNAL);
}

TEST_F(KernelProperties, SuspendAndResumeRestoreExactlyTheSavedCount) {
  // The suspending is done inside the user's message handler, because a thread holds the object
  // only while it processes a message for it. The handler stores the four results checked below.
  defaultUser_->behaviour = BEHAVE_SUSPEND_CHECK;
  int32_t value = 0;
  ASSERT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE), &value,
                            PING_ATTRIBUTE),
            QUIL_OK);
  EXPECT_EQ(testLog().suspendResults[0].load(), QUIL_OK);
  EXPECT_EQ(testLog().suspendResults[1].load(), QUIL_ERROR_INTERNAL);  // saved count 0
  EXPECT_EQ(testLog().suspendResults[2].load(), QUIL_ERROR_INTERNAL);  // saved count 100
  // The two refused resumes left the object suspended, so the resume with the saved count still
  // succeeds, and the busy count is back at 0 once the message ends.
  EXPECT_EQ(testLog().suspendResults[3].load(), QUIL_OK);
  EXPECT_EQ(readEntry(DEFAULT_USER_HANDLE).busyCount, 0);
  // Only the holder may suspend, and only the two system objects can be suspended.
  int32_t saved = 0;
  // Outside a message this thread no longer holds the default user, so the call that worked in the
  // handler is refused.
  EXPECT_EQ(krnlSuspendObject(DEFAULT_USER_HANDLE, &saved), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlSuspendObject(2, &saved), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlResumeObject(2, 1), QUIL_ERROR_INTERNAL);
}

TEST_F(KernelProperties, AcquireAndReleaseByTheSameThreadOnly) {
  TestObject* data = nullptr;
  const int32_t certificate =
      createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, DEFAULT_USER_HANDLE, 0, &data);
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  const int32_t keyset = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE);
  void* objectPtr = nullptr;
  // A context cannot be acquired directly even when its type is named correctly, and a certificate
  // cannot be acquired as a device. Both refusals return the status passed as the last argument.
  EXPECT_EQ(krnlAcquireObject(context, OBJTYPE_CONTEXT, &objectPtr, QUIL_ARGERROR_OBJECT),
            QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(krnlAcquireObject(certificate, OBJTYPE_DEVICE, &objectPtr, QUIL_ARGERROR_OBJECT),
            QUIL_ARGERROR_OBJECT);
  // A keyset, like the missing output pointer below, gives an internal error whatever status the
  // caller passed in.
  EXPECT_EQ(krnlAcquireObject(keyset, OBJTYPE_KEYSET, &objectPtr, QUIL_ARGERROR_OBJECT),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlAcquireObject(certificate, OBJTYPE_CERTIFICATE, nullptr, QUIL_ARGERROR_OBJECT),
            QUIL_ERROR_INTERNAL);
  ASSERT_EQ(krnlAcquireObject(certificate, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ARGERROR_OBJECT),
            QUIL_OK);
  EXPECT_EQ(objectPtr, data);
  EXPECT_EQ(readEntry(certificate).busyCount, 1);
  int32_t otherStatus = 0;
  // Joined at once, so the failed release is over before this thread goes on; the object stays
  // acquired here.
  std::thread([&] { otherStatus = krnlReleaseObject(certificate); }).join();
  EXPECT_EQ(otherStatus, QUIL_ERROR_INTERNAL);
  // Messages from this thread nest inside the acquisition.
  int32_t ping = 0;
  EXPECT_EQ(krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE), &ping, PING_ATTRIBUTE),
            QUIL_OK);
  EXPECT_EQ(krnlReleaseObject(certificate), QUIL_OK);
  // A second release finds nothing held and is refused, so the busy count cannot drop below 0.
  EXPECT_EQ(krnlReleaseObject(certificate), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(readEntry(certificate).busyCount, 0);
}

TEST_F(KernelProperties, ExclusiveUseNotifiesCertificates) {
  TestObject* data = nullptr;
  const int32_t certificate =
      createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, DEFAULT_USER_HANDLE, 0, &data);
  // Locking keeps the busy count raised after the message has returned, and the certificate's own
  // function receives a change notification with the new state.
  ASSERT_EQ(setProperty(certificate, QUIL_IATTR_LOCKED, 1), QUIL_OK);
  EXPECT_EQ(readEntry(certificate).busyCount, 1);
  EXPECT_EQ(data->lastMessage, MSG_CHANGE_NOTIFY);
  EXPECT_EQ(data->lastValue, MSG_CHANGENOTIFY_LOCKED);
  ASSERT_EQ(setProperty(certificate, QUIL_IATTR_LOCKED, 0), QUIL_OK);
  EXPECT_EQ(readEntry(certificate).busyCount, 0);
  // Unlocking has to match an earlier lock; with the busy count already at 0 it is refused.
  EXPECT_EQ(setProperty(certificate, QUIL_IATTR_LOCKED, 0), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv::kerneltest
