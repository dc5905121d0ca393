// The object table: start-up order of the system objects, the handle generator, handle reuse,
// the entry checks at creation, and the gate that answers before the kernel has started.
#include <set>
#include <vector>

#include "core/memory/secure_memory.h"
#include "kernel_fixture.h"

namespace qv::kerneltest {
namespace {

// x^10 + x^3 + 1 over the handles, written out independently of the kernel.
int32_t nextGeneratorHandle(int32_t value) {
  // Doubling can carry into bit 10. The XOR with 0x409 clears that bit and folds it back into bits
  // 3 and 0, so the result stays within ten bits: 512 becomes 1024, then 9. Zero would map to
  // itself, so a seed has to be nonzero.
  value <<= 1;
  if (value & 0x400) value ^= 0x409;
  return value;
}

// A fresh object holds a single internal reference, so one decrement is enough to destroy it
// unless something else has taken a reference as well.
int32_t releaseObject(int32_t handle) {
  return krnlSendMessage(handle, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
}

// This is a plain TEST without the fixture, because it needs a kernel that has not been started.
// The first assertion stops the test if an earlier one left the kernel running.
TEST(KernelGate, MessagesAndCreationBeforeStartAreNotInited) {
  ASSERT_EQ(krnlGetInitLevel(), INIT_LEVEL_NONE);
  int32_t value = 0;
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE), &value,
                            QUIL_ATTR_OPT_ASYNCINIT),
            QUIL_ERROR_NOTINITED);
  // The start-up gate answers before the handle or the message is looked at: handle 5000 and
  // message 0x7777 get the same status as a well-formed request.
  EXPECT_EQ(krnlSendMessage(5000, MSG_DESTROY, nullptr, 0), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(krnlSendMessage(2, 0x7777, nullptr, 0), QUIL_ERROR_NOTINITED);
  // Both outputs start with values that differ from the expected ones, so the checks below show
  // that a refused creation still resets them to -1 and nullptr.
  int32_t handle = 7;
  void* data = &value;
  EXPECT_EQ(krnlCreateObject(&handle, &data, TEST_OBJECT_SIZE, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, 0,
                             DEFAULT_USER_HANDLE, 0, testMessageFunction),
            QUIL_ERROR_NOTINITED);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(data, nullptr);
}

TEST(KernelBootstrap, SystemDeviceFirstThenDefaultUserThenOwnedObjects) {
  ASSERT_EQ(krnlBeginInit(), QUIL_OK);
  // The refused second start does not disturb the first, which carries on with the creations
  // below.
  EXPECT_EQ(krnlBeginInit(), QUIL_ERROR_INITED);
  TestObject* data = nullptr;
  // Nothing may come before the system device, and nothing but the user right after it.
  EXPECT_EQ(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(createTestObject(OBJTYPE_USER, SUBTYPE_USER_NORMAL, SYSTEM_DEVICE_HANDLE, 0, &data),
            QUIL_ERROR_INTERNAL);
  // The system device has no owner, so only QUIL_UNUSED is taken here; the same creation with
  // owner 0 is refused.
  EXPECT_EQ(createTestObject(OBJTYPE_DEVICE, SUBTYPE_DEV_SYSTEM, 0, 0, &data), QUIL_ERROR_INTERNAL);
  ASSERT_EQ(createTestObject(OBJTYPE_DEVICE, SUBTYPE_DEV_SYSTEM, QUIL_UNUSED, 0, &data),
            SYSTEM_DEVICE_HANDLE);
  // The system device lives in storage of its own that the kernel hands out, and so does the
  // default user below.
  EXPECT_EQ(data, getSystemDeviceStorage());
  EXPECT_EQ(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data),
            QUIL_ERROR_INTERNAL);
  ASSERT_EQ(createTestObject(OBJTYPE_USER, SUBTYPE_USER_NORMAL, SYSTEM_DEVICE_HANDLE, 0, &data),
            DEFAULT_USER_HANDLE);
  EXPECT_EQ(data, getDefaultUserObjectStorage());
  // From now on every object needs an owner.
  EXPECT_EQ(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, QUIL_UNUSED, 0, &data),
            QUIL_ERROR_INTERNAL);
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  EXPECT_GE(handle, 2);
  // Start-up has to be completed before the shutdown can begin, so the two calls keep this order.
  krnlCompleteInit();
  ASSERT_EQ(krnlBeginShutdown(), QUIL_OK);
  EXPECT_EQ(destroyObjects(), QUIL_ERROR_INCOMPLETE);  // the context was left alive
  // The leftover context changes only the status of destroyObjects; the shutdown still completes
  // and returns the kernel to the level the first test expects.
  EXPECT_EQ(krnlCompleteShutdown(), QUIL_OK);
  EXPECT_EQ(krnlGetInitLevel(), INIT_LEVEL_NONE);
  EXPECT_EQ(krnlBeginShutdown(), QUIL_ERROR_INTERNAL);
}

// The generator is seeded from the approximate time's low ten bits (44 for 0 and 1).
class SeededKernel : public BareKernel,
                     public ::testing::WithParamInterface<std::pair<int32_t, int32_t>> {
 protected:
  // Clears the low ten bits of the fixed test time and puts the parameter in their place. This has
  // to happen before BareKernel::SetUp starts the kernel, since the seed is taken from the time.
  void SetUp() override {
    const int64_t base = APPROX_TIME_VALUE & ~int64_t{0x3FF};
    setTestTimeValue(base + GetParam().first);
    BareKernel::SetUp();
  }
};

TEST_P(SeededKernel, HandlesFollowTheGeneratorFromTheSeed) {
  // The second half of the pair is the seed itself, not the first handle. The first object gets
  // the value one step later: seed 100 gives 200, and seed 1023 gives 2046 ^ 0x409 = 1015.
  int32_t expected = GetParam().second;
  for (int32_t i = 0; i < 20; i++) {
    expected = nextGeneratorHandle(expected);
    // The sequence also passes through the default user's handle, which is taken for as long as
    // the kernel runs, so it is stepped over: 516 leads to 1032 ^ 0x409 = 1, and the value after
    // that is used.
    if (expected == DEFAULT_USER_HANDLE) expected = nextGeneratorHandle(expected);
    EXPECT_EQ(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV), expected) << "object " << i;
  }
}
// Each pair holds the low ten bits of the time and the seed expected from them. 100 and 1023 pass
// through unchanged, 1023 being the largest value ten bits can hold.
INSTANTIATE_TEST_SUITE_P(Seeds, SeededKernel,
                         ::testing::Values(std::pair{100, 100}, std::pair{0, 44}, std::pair{1, 44},
                                           std::pair{1023, 1023}));

// Checks the helper alone, without a kernel. 1023 distinct values between 1 and 1023 mean that
// none is left out, and ending on the starting value closes the cycle. This full cycle is what
// lets a search reach any free handle, however full the table is.
TEST(KernelHandleGenerator, VisitsEveryHandleOncePerCycle) {
  std::set<int32_t> seen;
  int32_t value = 1;
  for (int32_t i = 0; i < 1023; i++) {
    value = nextGeneratorHandle(value);
    ASSERT_TRUE(value >= 1 && value <= 1023);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 1023U);
  EXPECT_EQ(value, 1);
}

using KernelObjects = BareKernel;

TEST_F(KernelObjects, FullTableOverflowsAndAFreedHandleIsReusedWithANewUniqueId) {
  std::vector<int32_t> handles;
  int32_t status = QUIL_OK;
  // The bound is higher than the number of free places, so the loop is expected to leave through
  // the break with the overflow status.
  for (int32_t i = 0; i < MAX_NO_OBJECTS; i++) {
    status = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
    if (status < 0) break;
    handles.push_back(status);
  }
  EXPECT_EQ(status, QUIL_ERROR_OVERFLOW);
  // Two places are missing because the system device and the default user occupy them.
  ASSERT_EQ(handles.size(), static_cast<size_t>(MAX_NO_OBJECTS - 2));
  EXPECT_EQ(std::set<int32_t>(handles.begin(), handles.end()).size(), handles.size());

  const int32_t victim = handles[500];
  const int32_t oldUniqueId = readEntry(victim).uniqueId;
  ASSERT_EQ(releaseObject(victim), QUIL_OK);
  EXPECT_FALSE(isInUse(readEntry(victim)));
  // With a single free place left, the generator has to come round to the victim's handle.
  EXPECT_EQ(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV), victim);
  // The handle alone cannot tell the old object from its successor; the unique ID can.
  EXPECT_NE(readEntry(victim).uniqueId, oldUniqueId);
  EXPECT_EQ(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV), QUIL_ERROR_OVERFLOW);
  // The victim's handle is still in the list and now names its replacement, so this loop releases
  // that object too, and the stop finds nothing left over.
  for (const int32_t handle : handles) ASSERT_EQ(releaseObject(handle), QUIL_OK);
  EXPECT_EQ(stopKernel(), QUIL_OK);
}

TEST_F(KernelObjects, UniqueIdsGrowWithEveryCreation) {
  const int32_t first = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, DEFAULT_USER_HANDLE,
                                         ACTION_PERM_MASK_HASH);
  const int32_t second = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  ASSERT_GE(first, 2);
  ASSERT_GE(second, 2);
  EXPECT_EQ(readEntry(second).uniqueId, readEntry(first).uniqueId + 1);
  // The fixture creates nothing after the default user, so the first object here gets the very
  // next ID. Refused creations would not belong between these steps, as the test counts on exact
  // increments.
  EXPECT_EQ(readEntry(first).uniqueId, readEntry(DEFAULT_USER_HANDLE).uniqueId + 1);
}

TEST_F(KernelObjects, NewObjectsAreInternalUnreadyAndHoldOneInternalReference) {
  TestObject* data = nullptr;
  const int32_t handle = createUnreadyObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, &data);
  ASSERT_GE(handle, 2);
  const ObjectInfo entry = readEntry(handle);
  // createUnreadyObject leaves out the step that makes an object ready, so the entry shows the
  // state straight after creation.
  EXPECT_EQ(flagsOf(entry), OBJECT_FLAG_INTERNAL | OBJECT_FLAG_NOTINITED);
  EXPECT_EQ(entry.internalRefCount, 1);
  EXPECT_EQ(entry.externalRefCount, 0);
  // QUIL_UNUSED in the two counts means that no limit has been set, which is different from a
  // count of 0.
  EXPECT_EQ(entry.forwardCount, QUIL_UNUSED);
  EXPECT_EQ(entry.usageCount, QUIL_UNUSED);
  EXPECT_EQ(entry.dependentObject, -1);
  EXPECT_EQ(entry.dependentDevice, -1);
  EXPECT_EQ(data->messageCount, 0);
  // Not ready yet: object-handled messages are refused.
  int32_t value = 0;
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &value, PING_ATTRIBUTE),
            QUIL_ERROR_NOTINITED);
}

// One creation request with a single fault in it; the text names the fault when an expectation
// fails.
struct BadCreate {
  const char* what;
  int32_t size, type, subtype, flags, owner, permissions;
  bool nullFunction;
};

TEST_F(KernelObjects, MalformedCreationsAreRefused) {
  const int32_t sign = mkActionPerm(MSG_CTX_SIGN, ACTION_PERM_ALL);
  // Several rows sit just past a limit: owner 1024 is one above the highest handle, 1023, and
  // 0x1000 is the first bit beyond the mask 0xFFF. The 512-byte row fails only because public-key
  // contexts have a larger minimum, since 64 bytes are enough for a conventional one.
  const BadCreate cases[] = {
      {"hash context that may sign", 64, OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, 0, 1, sign, false},
      {"16384 bytes", 16384, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, 0, 1, 0, false},
      {"16 bytes", 16, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, 0, 1, 0, false},
      {"31 bytes", 31, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, 0, 1, 0, false},
      {"public-key context under 1024 bytes", 512, OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, 0, 1, 0,
       false},
      {"two subtype bits", 64, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV | SUBTYPE_CTX_MAC, 0, 1, 0, false},
      {"type 8", 64, 8, SUBTYPE_CTX_CONV, 0, 1, 0, false},
      {"create flags 8", 64, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, 8, 1, 0, false},
      {"owner 1024", 64, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, 0, 1024, 0, false},
      {"permissions above 0xFFF", 64, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, 0, 1, 0x1000, false},
      {"permissions on a certificate", 64, OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, 0, 1, 0x3,
       false},
      {"no message function", 64, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, 0, 1, 0, true},
      {"CA user", 64, OBJTYPE_USER, SUBTYPE_USER_CA, 0, 1, 0, false},
  };
  for (const BadCreate& c : cases) {
    // The outputs are set up afresh for each row, and data merely needs some non-null address to
    // start with.
    int32_t handle = 5;
    void* data = &handle;
    EXPECT_EQ(krnlCreateObject(&handle, &data, c.size, c.type, c.subtype, c.flags, c.owner,
                               c.permissions, c.nullFunction ? nullptr : testMessageFunction),
              QUIL_ERROR_INTERNAL)
        << c.what;
  }
  // The same shapes with sound values are accepted.
  EXPECT_GE(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC), 2);
  // The counterpart of the first row: the same kind of context is accepted once its permissions
  // stay within the hash mask.
  EXPECT_GE(createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, 1, ACTION_PERM_MASK_HASH), 2);
}

TEST_F(KernelObjects, SecureObjectsComeFromSecureMemory) {
  int32_t handle = -1;
  void* data = nullptr;
  ASSERT_EQ(krnlCreateObject(&handle, &data, TEST_OBJECT_SIZE, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV,
                             OBJECT_CREATE_SECURE, DEFAULT_USER_HANDLE, 0, testMessageFunction),
            QUIL_OK);
  // The table entry records that the memory came from the secure allocator.
  EXPECT_TRUE(hasFlag(readEntry(handle), OBJECT_FLAG_SECUREMALLOC));
  // Beyond what secure memory hands out, creation fails with its status.
  EXPECT_EQ(
      krnlCreateObject(&handle, &data, MAX_SECUREMEM_SIZE + 1, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV,
                       OBJECT_CREATE_SECURE, DEFAULT_USER_HANDLE, 0, testMessageFunction),
      QUIL_ERROR_INTERNAL);
}

TEST_F(KernelObjects, ShutdownDestroysObjectsWithLinksBeforeLoneObjects) {
  // A keyset and a context that depend on the system device go in the second pass, a lone
  // certificate and envelope in the third; the default user first and the system device last.
  const int32_t keyset = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE);
  // Linked and lone objects are created alternately, so the order checked below cannot come from
  // the order of creation.
  const int32_t lone = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  const int32_t envelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV);
  for (const int32_t handle : {keyset, lone, context, envelope}) ASSERT_GE(handle, 2);
  int32_t device = SYSTEM_DEVICE_HANDLE;
  for (const int32_t handle : {keyset, context}) {
    ASSERT_EQ(
        krnlSendMessage(handle, internalMessage(MSG_SET_DEPENDENT), &device, SETDEP_OPTION_INCREF),
        QUIL_OK);
  }
  // The device's own reference plus one for each of the two dependents, taken through
  // SETDEP_OPTION_INCREF, makes 3.
  EXPECT_EQ(readEntry(SYSTEM_DEVICE_HANDLE).internalRefCount, 3);
  EXPECT_EQ(stopKernel(), QUIL_ERROR_INCOMPLETE);
  const TestLog& log = testLog();
  ASSERT_EQ(log.destroyCount.load(), 6);
  EXPECT_EQ(log.destroyed[0].load(), DEFAULT_USER_HANDLE);
  // Compared as sets, because the test fixes only the pass in which an object goes, not the order
  // within it.
  EXPECT_EQ((std::set<int32_t>{log.destroyed[1].load(), log.destroyed[2].load()}),
            (std::set<int32_t>{keyset, context}));
  EXPECT_EQ((std::set<int32_t>{log.destroyed[3].load(), log.destroyed[4].load()}),
            (std::set<int32_t>{lone, envelope}));
  EXPECT_EQ(log.destroyed[5].load(), SYSTEM_DEVICE_HANDLE);
}

}  // namespace
}  // namespace qv::kerneltest
