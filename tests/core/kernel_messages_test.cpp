// Message dispatch: who may send what to whom, the early gates, status mapping, nesting and the
// queue, and the destroy that arrives while an object is still being built.
#include <thread>

#include "core/kernel/message_queue.h"
#include "kernel_fixture.h"

namespace qv::kerneltest {
namespace {

using KernelMessages = BareKernel;

// Sends a plain attribute read for its status alone and throws the value away. The tests use it to
// find out whether a message gets through in the chosen form.
int32_t ping(int32_t handle, bool internal = true) {
  int32_t value = 0;
  return krnlSendMessage(handle, internal ? internalMessage(MSG_GET_ATTRIBUTE) : MSG_GET_ATTRIBUTE,
                         &value, PING_ATTRIBUTE);
}

TEST_F(KernelMessages, ExternalSendersReachOnlyExternalObjects) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  ASSERT_GE(handle, 2);
  // A new object starts out internal, so the external ping fails although the object exists and
  // answers the internal one.
  EXPECT_EQ(ping(handle, false), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(ping(handle, true), QUIL_OK);
  ASSERT_EQ(makeExternal(handle), QUIL_OK);
  EXPECT_EQ(ping(handle, false), QUIL_OK);
  const ObjectInfo entry = readEntry(handle);
  // Making the object external converts its creation reference and doesn't add one: the counts go
  // from 0 external and 1 internal to 1 and 0.
  EXPECT_EQ(entry.externalRefCount, 1);
  EXPECT_EQ(entry.internalRefCount, 0);
  // Internal attributes don't exist for applications, even on their own objects.
  int32_t type = 0;
  EXPECT_EQ(krnlSendMessage(handle, MSG_GET_ATTRIBUTE, &type, QUIL_IATTR_TYPE),
            QUIL_ARGERROR_VALUE);
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &type, QUIL_IATTR_TYPE),
            QUIL_OK);
  EXPECT_EQ(type, OBJTYPE_CONTEXT);
}

TEST_F(KernelMessages, BadHandlesAndMessagesByForm) {
  int32_t value = 0;
  // The handle 5000 is outside the table, and the status depends on who asks: an application gets
  // an argument error, the library QUIL_ERROR_INTERNAL. Handle 700 is within the table but free,
  // and there the internal form gets the argument error too.
  EXPECT_EQ(krnlSendMessage(5000, MSG_GET_ATTRIBUTE, &value, PING_ATTRIBUTE), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(krnlSendMessage(5000, internalMessage(MSG_GET_ATTRIBUTE), &value, PING_ATTRIBUTE),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlSendMessage(-1, MSG_GET_ATTRIBUTE, &value, PING_ATTRIBUTE), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(krnlSendMessage(700, internalMessage(MSG_GET_ATTRIBUTE), &value, PING_ATTRIBUTE),
            QUIL_ARGERROR_OBJECT);  // a free slot
  for (const int32_t message : {0, 45, 0x200 | MSG_DESTROY}) {
    EXPECT_EQ(krnlSendMessage(2, message, nullptr, 0), QUIL_ERROR_INTERNAL) << message;
  }
  // The lifetime of these two objects can't be changed by a message in either form. A link can
  // still take a reference to the system device.
  for (const int32_t handle : {SYSTEM_DEVICE_HANDLE, DEFAULT_USER_HANDLE}) {
    for (const int32_t message : {MSG_DESTROY, MSG_INC_REFCOUNT, MSG_DEC_REFCOUNT}) {
      EXPECT_EQ(krnlSendMessage(handle, message, nullptr, 0), QUIL_ERROR_INTERNAL);
      EXPECT_EQ(krnlSendMessage(handle, internalMessage(message), nullptr, 0), QUIL_ERROR_INTERNAL);
    }
  }
  // Parameters that don't fit the message.
  EXPECT_EQ(krnlSendMessage(2, internalMessage(MSG_DESTROY), &value, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE), nullptr,
                            QUIL_ATTR_OPT_ASYNCINIT),
            QUIL_ERROR_INTERNAL);
  // Numbers between the tables are no attributes; numbers beyond the last one no parameters.
  for (const int32_t attribute : {1, 8, 17, 100, 7006, 8000, 8074}) {
    // Up to QUIL_IATTR_LAST a number passes the parameter check and then fails because no row is
    // found. Above it, the parameter check itself refuses the message, hence the other status.
    const bool inRanges = attribute <= QUIL_IATTR_LAST;
    EXPECT_EQ(
        krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE), &value, attribute),
        inRanges ? QUIL_ARGERROR_VALUE : QUIL_ERROR_INTERNAL)
        << attribute;
  }
  // The change notification is never delivered through the dispatcher.
  const int32_t handle = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_CHANGE_NOTIFY), nullptr, 0),
            QUIL_ARGERROR_OBJECT);
}

TEST_F(KernelMessages, BooleanSetsReachTheObjectAsTheTrueWord) {
  // The kernel converts the value before delivery: a 1 arrives as TRUE_WORD and a 0 stays 0. The
  // conversion is made in a copy, so the caller's variable doesn't change.
  int32_t value = 1;
  ASSERT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE), &value,
                            QUIL_ATTR_OPT_CERT_ENCODEBLOBS),
            QUIL_OK);
  EXPECT_EQ(defaultUser_->lastIntData, TRUE_WORD);
  EXPECT_EQ(value, 1);  // the caller's own word is left alone
  value = 0;
  ASSERT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE), &value,
                            QUIL_ATTR_OPT_CERT_ENCODEBLOBS),
            QUIL_OK);
  EXPECT_EQ(defaultUser_->lastIntData, 0);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE), nullptr,
                            QUIL_ATTR_OPT_CERT_ENCODEBLOBS),
            QUIL_ERROR_INTERNAL);
}

TEST_F(KernelMessages, AttributeRowsDecideAccessAndValues) {
  int32_t value = 4;
  // value is captured by reference, so each call sends what it holds at that moment. Set it before
  // calling.
  const auto setOption = [&](int32_t attribute) {
    return krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE), &value,
                           attribute);
  };
  EXPECT_EQ(setOption(QUIL_ATTR_OPT_VERSION_MAJOR), QUIL_ERROR_PERMISSION);  // read-only
  EXPECT_EQ(setOption(QUIL_ATTR_OPT_NUMERIC_111), QUIL_ERROR_PERMISSION);    // no access at all
  value = 3;
  // The row lists single values and no range: 3 lies between the accepted 2 and 8 and is refused
  // all the same.
  EXPECT_EQ(setOption(QUIL_ATTR_OPT_ENCR_ALGO), QUIL_ARGERROR_NUM1);  // only 2 and 8
  value = 8;
  EXPECT_EQ(setOption(QUIL_ATTR_OPT_ENCR_ALGO), QUIL_OK);
  value = 4;
  // The lowest accepted timeout is 5, so 4 fails and 5 passes below.
  EXPECT_EQ(setOption(QUIL_ATTR_OPT_NET_CONNECTTIMEOUT), QUIL_ARGERROR_NUM1);
  value = 5;
  EXPECT_EQ(setOption(QUIL_ATTR_OPT_NET_CONNECTTIMEOUT), QUIL_OK);
  // A number where a string is expected, and a string where a number is.
  EXPECT_EQ(setOption(QUIL_ATTR_OPT_NET_HTTPPROXY), QUIL_ERROR_INTERNAL);
  char text[] = "proxy.example:8080";
  MessageData msgData;
  // 18 is the length of the text without its terminating null. The later call passes the same text
  // with a length of 3, which is too short for this option.
  setMessageData(&msgData, text, 18);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_OPT_NET_HTTPPROXY),
            QUIL_OK);
  setMessageData(&msgData, text, 3);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_OPT_NET_HTTPPROXY),
            QUIL_ARGERROR_NUM1);
  // A length query passes; a read into an unwritable buffer doesn't.
  setMessageData(&msgData, nullptr, 0);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_OPT_DESCRIPTION),
            QUIL_OK);
  // A pointer that isn't null, with a length of 64, is a real read and not a length query, so the
  // kernel checks the buffer before the object could write to it. The test depends on nothing
  // writable being mapped at this address.
  setMessageData(&msgData, reinterpret_cast<void*>(0x10000), 64);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_OPT_DESCRIPTION),
            QUIL_ERROR_INTERNAL);
  // Delete only where the row grants it, and never with data.
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                            QUIL_ATTR_OPT_PKCS11_DRIVER1),
            QUIL_OK);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                            QUIL_ATTR_OPT_PKC_KEYSIZE),
            QUIL_ERROR_PERMISSION);
}

TEST_F(KernelMessages, OnlyTheStatusQueryAndReleasesPassOnceObjectsAreBeingDestroyed) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  // The level is set by hand, so the messages meet the shutdown gate while the kernel and the
  // object are otherwise intact.
  getKrnlData()->shutdownLevel.store(SHUTDOWN_LEVEL_MESSAGES);
  int32_t value = 0;
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &value, QUIL_IATTR_STATUS),
            QUIL_OK);
  EXPECT_EQ(value, 0);
  value = 0;
  // The exception covers reading the status. Writing the same attribute is refused.
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_STATUS),
            QUIL_ERROR_PERMISSION);
  EXPECT_EQ(ping(handle), QUIL_ERROR_PERMISSION);
  // A new reference would prolong the life of an object that the shutdown is about to destroy.
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_INC_REFCOUNT), nullptr, 0),
            QUIL_ERROR_PERMISSION);
  // With the level back at none the same ping passes, so the refusals left no mark on the object.
  getKrnlData()->shutdownLevel.store(SHUTDOWN_LEVEL_NONE);
  EXPECT_EQ(ping(handle), QUIL_OK);
}

TEST_F(KernelMessages, StatusesNoObjectMayReturnBecomeInternal) {
  TestObject* data = nullptr;
  const int32_t handle =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
  data->behaviour = BEHAVE_RETURN_FIVE;
  EXPECT_EQ(ping(handle), QUIL_ERROR_INTERNAL);
  // The busy count must come down on the failing path too. A count left behind would use up part
  // of the object's nesting limit for good.
  EXPECT_EQ(readEntry(handle).busyCount, 0);
}

TEST_F(KernelMessages, NestedDeliveryStopsBeyondEightLevels) {
  TestObject* data = nullptr;
  const int32_t handle =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
  data->behaviour = BEHAVE_NEST;
  // The outermost send succeeds because the refusal at the bottom is kept in nestedStatus and
  // isn't passed up through the handlers.
  EXPECT_EQ(ping(handle), QUIL_OK);
  // Busy counts 1..9 ran; the send that found a count of 9 was refused.
  EXPECT_EQ(data->maxDepth, 9);
  // Nine deliveries ran, the first one and eight nested in it, and this is what the tenth send
  // got.
  EXPECT_EQ(data->nestedStatus, QUIL_ERROR_TIMEOUT);
  EXPECT_EQ(readEntry(handle).busyCount, 0);
}

TEST_F(KernelMessages, DestroyDuringConstructionSignalsTheObject) {
  TestObject* data = nullptr;
  const int32_t handle = createUnreadyObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, &data);
  ASSERT_GE(handle, 2);
  // The destroy is accepted but put off: the entry stays in use with OBJECT_FLAG_SIGNALLED set,
  // and the object's handler isn't called yet.
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_DESTROY), nullptr, 0), QUIL_OK);
  EXPECT_TRUE(isInUse(readEntry(handle)));
  EXPECT_TRUE(hasFlag(readEntry(handle), OBJECT_FLAG_SIGNALLED));
  EXPECT_EQ(data->messageCount, 0);
  // The constructor's attempt to mark it ready destroys it, and tells the constructor so.
  int32_t zero = 0;
  // A constructor that gets QUIL_ERROR_SIGNALLED here must not use the handle again, because the
  // object is already gone.
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero, QUIL_IATTR_STATUS),
            QUIL_ERROR_SIGNALLED);
  EXPECT_FALSE(isInUse(readEntry(handle)));
  EXPECT_EQ(testLog().destroyed[0].load(), handle);
}

TEST_F(KernelMessages, QueueKeepsEachObjectsMessagesInOrderAndHoldsFifteen) {
  const MessageHandlingInfo* row = getMessageHandlingInfo(MSG_GET_ATTRIBUTE);
  const int32_t first = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  const int32_t second = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  // The test calls the queue functions directly, so it takes the table lock itself and holds it
  // until the end of the scope.
  ObjectTableLock lock;
  EXPECT_EQ(enqueueMessage(first, row, MSG_GET_ATTRIBUTE, nullptr, 1), QUIL_OK);
  EXPECT_EQ(enqueueMessage(second, row, MSG_GET_ATTRIBUTE, nullptr, 2), QUIL_OK);
  // The status tells whether the object already has a message waiting: QUIL_OK for its first,
  // QUIL_STATUS_SPECIAL for a later one. Messages for other objects don't count, which is why the
  // second object also got QUIL_OK.
  EXPECT_EQ(enqueueMessage(first, row, MSG_GET_ATTRIBUTE, nullptr, 3), QUIL_STATUS_SPECIAL);
  // Three entries are queued already, so the loop starts at 3 and adds 12 to reach the limit of
  // 15.
  for (int32_t i = 3; i < MESSAGE_QUEUE_MAX; i++) {
    EXPECT_EQ(enqueueMessage(second, row, MSG_GET_ATTRIBUTE, nullptr, 100 + i),
              QUIL_STATUS_SPECIAL);
  }
  EXPECT_EQ(enqueueMessage(first, row, MSG_GET_ATTRIBUTE, nullptr, 99), QUIL_ERROR_TIMEOUT);
  // The queue is still full, yet the status isn't the timeout, so the message number is checked
  // before the space.
  EXPECT_EQ(enqueueMessage(first, row, 0, nullptr, 99), QUIL_ERROR_INTERNAL);
  MessageQueueEntry entry;
  ASSERT_TRUE(getNextMessage(first, &entry));
  EXPECT_EQ(entry.messageValue, 1);
  // The oldest entry for the given handle is taken out, and those of other objects are passed
  // over: 1 and 3 come out while 2 stays.
  ASSERT_TRUE(getNextMessage(first, &entry));
  EXPECT_EQ(entry.messageValue, 3);
  EXPECT_FALSE(getNextMessage(first, &entry));
  ASSERT_TRUE(getNextMessage(second, &entry));
  EXPECT_EQ(entry.messageValue, 2);
  // Three of the 15 entries have been taken, and the remaining 12 all belong to the second object,
  // so dropping them empties the queue.
  dropQueuedMessages(second);
  EXPECT_FALSE(getNextMessage(second, nullptr));
  EXPECT_EQ(getKrnlData()->queueEnd, 0);
}

TEST_F(KernelMessages, ReferenceCountsByForm) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  ASSERT_EQ(makeExternal(handle), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(handle, MSG_INC_REFCOUNT, nullptr, 0), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_INC_REFCOUNT), nullptr, 0), QUIL_OK);
  // From 1 external and 0 internal, one increment in each form gives 2 and 1. The form of the
  // message selects the count.
  ObjectInfo entry = readEntry(handle);
  EXPECT_EQ(entry.externalRefCount, 2);
  EXPECT_EQ(entry.internalRefCount, 1);
  EXPECT_EQ(krnlSendMessage(handle, MSG_DEC_REFCOUNT, nullptr, 0), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(handle, MSG_DEC_REFCOUNT, nullptr, 0), QUIL_OK);
  entry = readEntry(handle);
  // The application let go while the library still holds it: alive, and internal again.
  EXPECT_TRUE(isInUse(entry));
  EXPECT_TRUE(isInternalObject(entry));
  // No external reference is left to give up. The release is refused and doesn't eat into the
  // internal count, which the next line still needs in order to destroy the object.
  EXPECT_EQ(krnlSendMessage(handle, MSG_DEC_REFCOUNT, nullptr, 0), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0), QUIL_OK);
  EXPECT_FALSE(isInUse(readEntry(handle)));
}

TEST_F(KernelMessages, ReferenceCountStopsAtItsLimit) {
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  // The count starts at 1 for the reference from creation, so the loop adds 0x3FFE references and
  // ends exactly at 0x3FFF.
  for (int32_t count = 1; count < 0x3FFF; count++) {
    ASSERT_EQ(krnlSendMessage(handle, internalMessage(MSG_INC_REFCOUNT), nullptr, 0), QUIL_OK);
  }
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_INC_REFCOUNT), nullptr, 0),
            QUIL_ARGERROR_OBJECT);
  // The refused increment leaves the count where it was, so it doesn't wrap.
  EXPECT_EQ(readEntry(handle).internalRefCount, 0x3FFF);
}

TEST_F(KernelMessages, MessageFunctionStatusesPassUnchangedWithinTheirRanges) {
  // A property read that the kernel answers, and an object status passed through.
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  int32_t value = 0;
  // QUIL_ERROR_NOTINITED reaches the caller as it is, unlike the 5 from an object's handler, which
  // is replaced by QUIL_ERROR_INTERNAL.
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &value,
                            QUIL_ATTR_PROP_OWNERTHREAD),
            QUIL_ERROR_NOTINITED);  // not bound to a thread
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &value,
                            QUIL_ATTR_PROP_OWNERTHREAD),
            QUIL_ERROR_INTERNAL);  // properties are numbers
}

}  // namespace
}  // namespace qv::kerneltest
