// The system device and the default user as the library's own code reaches them: internal
// messages to handles 0 and 1 in a started library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {
namespace {

// Runs each test between its own quilInit and quilEnd, so nothing a test does to the system device
// or default user carries over to the next. A failed start is fatal and skips the test body, since
// the fixed handles mean nothing before the library is up.
class StartedLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }

  // Wraps the caller's buffer and its capacity in a message and returns only the status. The
  // message is local, so the length the kernel reports back is lost; a test that needs it has to
  // build its own MessageData.
  static int32_t readString(int32_t handle, int32_t attribute, void* buffer, int32_t length) {
    MessageData msgData;
    setMessageData(&msgData, buffer, length);
    return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           attribute);
  }
};

TEST_F(StartedLibrary, SystemDeviceKeepsTheClock) {
  int64_t time = 0;
  ASSERT_EQ(readString(SYSTEM_DEVICE_HANDLE, QUIL_IATTR_TIME, &time, sizeof(time)), QUIL_OK);
  EXPECT_GE(time, MIN_TIME_VALUE);
  EXPECT_LE(time, MAX_TIME_VALUE);
}

TEST_F(StartedLibrary, SystemDeviceServesRandomDataCapabilitiesAndContexts) {
  unsigned char random[16] = {};
  EXPECT_EQ(readString(SYSTEM_DEVICE_HANDLE, QUIL_IATTR_RANDOM, random, sizeof(random)), QUIL_OK);

  // The capability query takes the algorithm as the message value and fills this structure through
  // the data pointer.
  QueryCapabilityInfo info;
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_QUERY_CAPABILITY),
                            &info, QUIL_ALGO_AES),
            QUIL_OK);
  EXPECT_EQ(info.blockSize, 16);

  // Carries data both ways: the algorithm goes in, and the new object's handle comes back in
  // objectHandle. The send is asserted because the handle is used afterwards.
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_ALGO_AES);
  ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                            &createInfo, OBJTYPE_CONTEXT),
            QUIL_OK);
  // Gives up the reference that creation handed to this test.
  EXPECT_EQ(krnlSendNotifier(createInfo.objectHandle, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
}

TEST_F(StartedLibrary, SystemDeviceSelfTestPasses) {
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_SELF_TEST), nullptr, 0),
            QUIL_OK);
}

// No row expects QUIL_OK. The first name and its case-swapped form both report QUIL_ERROR_INITED,
// so the comparison ignores case, while the same name one character short fails like a stranger's,
// so a prefix isn't enough.
TEST_F(StartedLibrary, UserConstructorCreatesNoUser) {
  struct Case {
    const char* name;
    int32_t expected;
  };
  const Case cases[] = {{"Fdwlqdo gqmcxsbz rapt", QUIL_ERROR_INITED},
                        {"fDWLQDO GQMCXSBZ RAPT", QUIL_ERROR_INITED},
                        {"Fdwlqdo gqmcxsbz rap", QUIL_ERROR_FAILED},
                        {"someone else", QUIL_ERROR_FAILED}};
  for (const Case& c : cases) {
    CreateObjectInfo createInfo;
    setMessageCreateObjectInfo(&createInfo, QUIL_USER_NORMAL);
    createInfo.strArg1 = c.name;
    // String arguments travel with explicit lengths that leave out the terminator, as does the 8
    // for "password".
    createInfo.strArgLen1 = static_cast<int32_t>(std::strlen(c.name));
    createInfo.strArg2 = "password";
    createInfo.strArgLen2 = 8;
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                              &createInfo, OBJTYPE_USER),
              c.expected)
        << c.name;
  }
}

TEST_F(StartedLibrary, DefaultUserAnswersOptionsAndHasNoTrustedCertificates) {
  int32_t value = 0;
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE), &value,
                            QUIL_ATTR_OPT_ASYNCINIT),
            QUIL_OK);
  EXPECT_EQ(value, TRUE_WORD);
  char description[64];
  MessageData msgData;
  setMessageData(&msgData, description, sizeof(description));
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_OPT_DESCRIPTION),
            QUIL_OK);
  // The read replaced the capacity of 64 in msgData.length with the actual 25 characters. The text
  // is built from that length and doesn't depend on a terminator.
  EXPECT_EQ(std::string(description, static_cast<size_t>(msgData.length)),
            "quilvane security toolkit");
  // Too small a buffer is an overflow, not a truncated copy.
  setMessageData(&msgData, description, 8);
  // The message had to be set up again because its length field held the result of the last read.
  // With room for 8 of 25 characters the call reports an overflow.
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_OPT_DESCRIPTION),
            QUIL_ERROR_OVERFLOW);

  int32_t certificate = 0;
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE),
                            &certificate, QUIL_IATTR_TRUSTEDCERT),
            QUIL_ERROR_NOTFOUND);
  // The token operation takes no real value, but a numeric set still passes a pointer, so it
  // points at QUIL_UNUSED.
  int32_t unused = QUIL_UNUSED;
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                            QUIL_IATTR_TRUSTEDCERTS_TOKEYSET),
            QUIL_ERROR_NOTFOUND);
}

}  // namespace
}  // namespace qv
