// Dependencies between objects: routing along the links, the allowed pairings, references held
// through a link, and cloning.
#include "kernel_fixture.h"

namespace qv::kerneltest {
namespace {

using KernelLinks = BareKernel;

// Asks the kernel to make dependent a dependent of source. The dependent's handle travels by
// pointer as the message data and the option as its value. The two handles aren't interchangeable,
// because messages are routed from the source to the dependent and a reversed pair is refused.
int32_t link(int32_t source, int32_t dependent, int32_t option) {
  return krnlSendMessage(source, internalMessage(MSG_SET_DEPENDENT), &dependent, option);
}

TEST_F(KernelLinks, ActionsSentToAnEnvelopeReachItsContext) {
  TestObject* envelopeData = nullptr;
  TestObject* contextData = nullptr;
  const int32_t envelope =
      createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV, DEFAULT_USER_HANDLE, 0, &envelopeData);
  const int32_t context =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &contextData);
  ASSERT_EQ(link(envelope, context, SETDEP_OPTION_INCREF), QUIL_OK);
  // The context has one internal reference from its creation and SETDEP_OPTION_INCREF adds the
  // link's own: 1 + 1 = 2.
  EXPECT_EQ(readEntry(context).internalRefCount, 2);

  // The envelope serves as the address alone. The kernel picks the target before it delivers, so
  // the context's handler records the message and the envelope's count stays at 0.
  EXPECT_EQ(krnlSendMessage(envelope, internalMessage(MSG_CTX_GEN_IV), nullptr, 0), QUIL_OK);
  EXPECT_EQ(contextData->lastMessage, MSG_CTX_GEN_IV);
  EXPECT_EQ(envelopeData->messageCount, 0);

  int32_t found = 0;
  EXPECT_EQ(krnlSendMessage(envelope, internalMessage(MSG_GET_DEPENDENT), &found, OBJTYPE_CONTEXT),
            QUIL_OK);
  EXPECT_EQ(found, context);
  // A link can be followed in one direction only. The failed lookup also overwrites found, so the
  // handle from the successful lookup above doesn't survive in it.
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_GET_DEPENDENT), &found, OBJTYPE_ENVELOPE),
            QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(found, -1);
  // An action the context's type doesn't have is refused on the way, not by the context.
  EXPECT_EQ(krnlSendMessage(envelope, internalMessage(MSG_CTX_HASH), &found, 4),
            QUIL_ARGERROR_OBJECT);
}

TEST_F(KernelLinks, OptionsSentToAnObjectReachItsOwner) {
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, DEFAULT_USER_HANDLE,
                                           ACTION_PERM_MASK_HASH);
  char buffer[64];
  MessageData msgData;
  setMessageData(&msgData, buffer, sizeof(buffer));
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_ATTR_OPT_DESCRIPTION),
            QUIL_OK);
  // The message was addressed to the context, but the handler that ran is the one of the user who
  // owns it.
  EXPECT_EQ(defaultUser_->lastMessage, MSG_GET_ATTRIBUTE_STRING);
  EXPECT_EQ(defaultUser_->lastValue, QUIL_ATTR_OPT_DESCRIPTION);
  // The system device has no owner to route to.
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_OPT_DESCRIPTION),
            QUIL_ARGERROR_OBJECT);
}

// The refused attempts come before the good link, and none of them may fill the envelope's object
// slot. If one did, the first valid link below would be turned away as a second one.
TEST_F(KernelLinks, OnlyListedPairingsLinkAndOnlyOnce) {
  const int32_t envelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV);
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  const int32_t hash = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, DEFAULT_USER_HANDLE,
                                        ACTION_PERM_MASK_HASH);
  const int32_t keyset = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE);
  EXPECT_EQ(link(context, envelope, SETDEP_OPTION_NOINCREF), QUIL_ERROR_INTERNAL);  // reversed
  EXPECT_EQ(link(context, hash, SETDEP_OPTION_NOINCREF), QUIL_ERROR_INTERNAL);      // same type
  EXPECT_EQ(link(envelope, hash, SETDEP_OPTION_NOINCREF), QUIL_ERROR_INTERNAL);     // hash ctx
  EXPECT_EQ(link(envelope, keyset, SETDEP_OPTION_NOINCREF), QUIL_ERROR_INTERNAL);
  // A handle with no object behind it (another test's threads may still hold some).
  int32_t unused = MAX_NO_OBJECTS - 1;
  while (unused > DEFAULT_USER_HANDLE && isInUse(readEntry(unused))) unused--;
  // The search runs down from the highest handle past those in use. A vanished dependent has its
  // own status, QUIL_ERROR_SIGNALLED, where a forbidden pairing gets QUIL_ERROR_INTERNAL.
  EXPECT_EQ(link(envelope, unused, SETDEP_OPTION_NOINCREF), QUIL_ERROR_SIGNALLED);  // gone
  // The pair itself is allowed, as the next link shows, so the option value 3 is what gets
  // refused.
  EXPECT_EQ(link(envelope, context, 3), QUIL_ERROR_INTERNAL);
  ASSERT_EQ(link(envelope, context, SETDEP_OPTION_NOINCREF), QUIL_OK);
  EXPECT_EQ(link(envelope, context, SETDEP_OPTION_NOINCREF), QUIL_ERROR_INTERNAL);  // slot taken
  // The device slot is separate from the object slot.
  EXPECT_EQ(link(envelope, SYSTEM_DEVICE_HANDLE, SETDEP_OPTION_INCREF), QUIL_OK);
  EXPECT_EQ(readEntry(envelope).dependentDevice, SYSTEM_DEVICE_HANDLE);
  // The link's reference comes on top of the one the device already had, which gives 2.
  EXPECT_EQ(readEntry(SYSTEM_DEVICE_HANDLE).internalRefCount, 2);
}

TEST_F(KernelLinks, LinkedObjectsOfDifferentUsersAreRefused) {
  // A second user, owned by the system device like the default user's objects.
  const int32_t user = createTestObject(OBJTYPE_USER, SUBTYPE_USER_NORMAL);
  ASSERT_GE(user, 2);
  // An envelope and a conventional context do link when they have the same owner. Here the
  // envelope belongs to the new user and the context to the helper's default owner, so ownership
  // decides.
  const int32_t envelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV, user);
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  EXPECT_EQ(link(envelope, context, SETDEP_OPTION_NOINCREF), QUIL_ERROR_INTERNAL);
}

TEST_F(KernelLinks, TheLastApplicationReleaseLeavesAHeldContextToItsHolder) {
  const int32_t envelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV);
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  // Writing FALSE_WORD to QUIL_IATTR_INTERNAL hands the context to the application. Without that,
  // the MSG_DEC_REFCOUNT below, sent in its external form, would be refused.
  int32_t value = FALSE_WORD;
  ASSERT_EQ(
      krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_INTERNAL),
      QUIL_OK);
  ASSERT_EQ(link(envelope, context, SETDEP_OPTION_INCREF), QUIL_OK);
  // This gives up the application's reference. The link's reference remains, so the context stays
  // alive but turns internal again, out of the application's reach.
  ASSERT_EQ(krnlSendMessage(context, MSG_DEC_REFCOUNT, nullptr, 0), QUIL_OK);
  EXPECT_TRUE(isInUse(readEntry(context)));
  EXPECT_TRUE(isInternalObject(readEntry(context)));
  // Destroying the envelope releases its reference, which destroys the context.
  ASSERT_EQ(krnlSendMessage(envelope, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0), QUIL_OK);
  EXPECT_FALSE(isInUse(readEntry(context)));
  EXPECT_FALSE(isInUse(readEntry(envelope)));
  EXPECT_EQ(testLog().destroyCount.load(), 2);
  // The context is logged before the envelope that held it.
  EXPECT_EQ(testLog().destroyed[0].load(), context);
  EXPECT_EQ(testLog().destroyed[1].load(), envelope);
  EXPECT_EQ(stopKernel(), QUIL_OK);
}

// Puts a context into the high state by having it generate a key. A context that already has a key
// refuses with QUIL_ERROR_PERMISSION.
int32_t makeHigh(int32_t context) {
  return krnlSendMessage(context, internalMessage(MSG_CTX_GEN_KEY), nullptr, 0);
}

TEST_F(KernelLinks, CloningCopiesAKeyHeldByTheSystemDevice) {
  TestObject* sourceData = nullptr;
  TestObject* cloneData = nullptr;
  const int32_t source = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                                          ACTION_PERM_MASK_CONV, &sourceData);
  const int32_t clone = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                                         ACTION_PERM_MASK_CONV, &cloneData);
  // MSG_CLONE goes to the source and names the target in the message value, so both objects must
  // exist beforehand.
  EXPECT_EQ(krnlSendMessage(source, internalMessage(MSG_CLONE), nullptr, clone),
            QUIL_ERROR_NOTINITED);  // no key yet
  ASSERT_EQ(makeHigh(source), QUIL_OK);
  EXPECT_TRUE(isHighState(readEntry(source)));
  EXPECT_EQ(makeHigh(source), QUIL_ERROR_PERMISSION);  // a second key
  // This link separates the two cloning tests: with the key held by the system device the clone
  // gets a copy, and without the link it shares the source object.
  ASSERT_EQ(link(source, SYSTEM_DEVICE_HANDLE, SETDEP_OPTION_INCREF), QUIL_OK);
  sourceData->maxDepth = 0x5A5A;  // a field the handler leaves alone
  ASSERT_EQ(krnlSendMessage(source, internalMessage(MSG_CLONE), nullptr, clone), QUIL_OK);
  const ObjectInfo cloneEntry = readEntry(clone);
  EXPECT_TRUE(isHighState(cloneEntry));
  // Encrypt and decrypt internal only, key generation gone.
  EXPECT_EQ(cloneEntry.actionPermissions, 0x00A);
  EXPECT_EQ(cloneData->maxDepth, 0x5A5A);
  // The kernel delivers this notification itself, since one sent through krnlSendMessage is
  // refused.
  EXPECT_EQ(cloneData->lastMessage, MSG_CHANGE_NOTIFY);
  EXPECT_EQ(cloneData->lastValue, MSG_CHANGENOTIFY_CLONE);
}

TEST_F(KernelLinks, CloningAKeyHeldElsewhereSharesTheObject) {
  const int32_t source = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                                          ACTION_PERM_MASK_CONV);
  const int32_t clone = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                                         ACTION_PERM_MASK_CONV);
  ASSERT_EQ(makeHigh(source), QUIL_OK);
  ASSERT_EQ(krnlSendMessage(source, internalMessage(MSG_CLONE), nullptr, clone), QUIL_OK);
  // Sharing adds a reference to the source, 1 + 1 = 2, and puts no key into the clone's own entry.
  EXPECT_EQ(readEntry(source).internalRefCount, 2);
  EXPECT_FALSE(isHighState(readEntry(clone)));
  // A context can't be its own clone, even when it holds a key.
  EXPECT_EQ(krnlSendMessage(source, internalMessage(MSG_CLONE), nullptr, source),
            QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv::kerneltest
