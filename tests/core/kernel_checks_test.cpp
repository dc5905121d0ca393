// The checks that run before a message reaches its object: attribute rows with their sub-tables
// and value kinds, creation records, and data transfer.
#include <cstring>

#include "kernel_fixture.h"

namespace qv::kerneltest {
namespace {

using KernelChecks = BareKernel;

// The same attribute accepts different numbers depending on the object it is sent to, so each case
// pairs a target with a value and the exact status.
TEST_F(KernelChecks, CursorMovesFollowTheTargetsSubTable) {
  const int32_t deenvelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_DEENV);
  const int32_t certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  const int32_t envelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV);
  struct Case {
    int32_t handle, value, expected;
  };
  // The paired values pin the edges: 5022 passes and 5023 fails for the deenvelope, 2017 passes
  // and 2018 fails for the certificate. Swapping the targets of 2017 and 5000 turns success into
  // an error, which shows that the ranges belong to the target and not to the attribute alone.
  const Case cases[] = {
      {deenvelope, QUIL_CURSOR_FIRST, QUIL_OK},
      {deenvelope, QUIL_CURSOR_PREVIOUS, QUIL_OK},
      {deenvelope, QUIL_CURSOR_LAST, QUIL_OK},
      {deenvelope, -204, QUIL_ARGERROR_NUM1},
      {deenvelope, -199, QUIL_ARGERROR_NUM1},
      {deenvelope, 5000, QUIL_OK},
      {deenvelope, 5022, QUIL_OK},
      {deenvelope, 5023, QUIL_ARGERROR_NUM1},
      {deenvelope, 2017, QUIL_ARGERROR_NUM1},
      {certificate, 2017, QUIL_OK},
      {certificate, 2018, QUIL_ARGERROR_NUM1},
      {certificate, 2385, QUIL_OK},
      {certificate, 5000, QUIL_ARGERROR_NUM1},
      {certificate, QUIL_CURSOR_NEXT, QUIL_OK},
      {envelope, QUIL_CURSOR_FIRST, QUIL_ARGERROR_VALUE},  // enveloping has no cursor
  };
  for (const Case& c : cases) {
    // The value is printed because all cases share this source line.
    EXPECT_EQ(setNumber(c.handle, QUIL_ATTR_GEN_CURRENT, c.value), c.expected) << c.value;
  }
}

TEST_F(KernelChecks, SomeOptionsAreWritableOnlyInTheLowState) {
  // The user object is normally moved to its high state by its constructor.
  ASSERT_EQ(setNumber(DEFAULT_USER_HANDLE, QUIL_IATTR_INITIALISED, QUIL_UNUSED), QUIL_OK);
  EXPECT_TRUE(isHighState(readEntry(DEFAULT_USER_HANDLE)));
  // Both timeouts get the same number on the same high-state object, so the different results come
  // from the attributes' own rules and not from the value or the target.
  EXPECT_EQ(setNumber(DEFAULT_USER_HANDLE, QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, 30),
            QUIL_ERROR_PERMISSION);
  EXPECT_EQ(setNumber(DEFAULT_USER_HANDLE, QUIL_ATTR_OPT_NET_READTIMEOUT, 30), QUIL_OK);
  // Moving to the high state happens once.
  EXPECT_EQ(setNumber(DEFAULT_USER_HANDLE, QUIL_IATTR_INITIALISED, QUIL_UNUSED),
            QUIL_ERROR_PERMISSION);
}

// The status tells the kinds of mistake apart: a time outside the window is a bad argument, while
// a wrong size or a numeric message for a time attribute is an internal error.
TEST_F(KernelChecks, TimesMustBeEightBytesInsideTheValidWindow) {
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC);
  // The lower bound itself is accepted.
  int64_t time = MIN_TIME_VALUE;
  MessageData msgData;
  setMessageData(&msgData, &time, sizeof(time));
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_PGP_CREATIONTIME),
            QUIL_OK);
  // msgData still points at this variable, so the next send carries the new time without being set
  // up again.
  time = 1577836800;  // 2020
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_PGP_CREATIONTIME),
            QUIL_ARGERROR_STR1);
  // One byte more than the 8 of an int64_t.
  unsigned char nineBytes[9] = {};
  setMessageData(&msgData, nineBytes, sizeof(nineBytes));
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_PGP_CREATIONTIME),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &time,
                            QUIL_IATTR_PGP_CREATIONTIME),
            QUIL_ERROR_INTERNAL);
}

TEST_F(KernelChecks, AnExternalReadIntoAReadOnlyWordIsABadBuffer) {
  // A static constant normally sits in read-only memory, so a kernel that wrote the result without
  // checking would crash the test instead of returning a status.
  static const int32_t readOnlyWord = 0;
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  // Opens the context to the external messages sent below.
  ASSERT_EQ(setNumber(context, QUIL_IATTR_INTERNAL, FALSE_WORD), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(context, MSG_GET_ATTRIBUTE, const_cast<int32_t*>(&readOnlyWord),
                            QUIL_ATTR_PROP_LOCKED),
            QUIL_ARGERROR_STR1);
  // A low address gives a different status from the read-only word, and callers can tell the two
  // apart.
  EXPECT_EQ(krnlSendMessage(context, MSG_GET_ATTRIBUTE, reinterpret_cast<void*>(0x10000),
                            QUIL_ATTR_PROP_LOCKED),
            QUIL_ERROR_INTERNAL);
}

TEST_F(KernelChecks, ObjectValuesMustNameAcceptableObjects) {
  const int32_t user = DEFAULT_USER_HANDLE;
  const int32_t keyset = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE);
  const int32_t httpKeyset = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_HTTP);
  ASSERT_EQ(setNumber(user, QUIL_IATTR_INITIALISED, QUIL_UNUSED), QUIL_OK);  // high state
  EXPECT_EQ(setNumber(user, QUIL_IATTR_TRUSTEDCERTS_TOKEYSET, keyset), QUIL_OK);
  // Shows that the accepted handle reached the user object unchanged, which the status alone would
  // not prove.
  EXPECT_EQ(defaultUser_->lastIntData, keyset);
  // A keyset of the wrong subtype and a number that names no object get the same answer, so the
  // caller does not learn which of the two it was.
  EXPECT_EQ(setNumber(user, QUIL_IATTR_TRUSTEDCERTS_TOKEYSET, httpKeyset), QUIL_ARGERROR_NUM1);
  EXPECT_EQ(setNumber(user, QUIL_IATTR_TRUSTEDCERTS_TOKEYSET, 900), QUIL_ARGERROR_NUM1);
  // "Is anything trusted?" goes to the user object as QUIL_UNUSED.
  EXPECT_EQ(setNumber(user, QUIL_IATTR_TRUSTEDCERTS_TOKEYSET, QUIL_UNUSED), QUIL_OK);
}

// Keeps the record as a member, so a test can inspect what the kernel wrote into it or send it
// again with one field changed.
class KernelCreateChecks : public BareKernel {
 protected:
  // A null name or password leaves its fields as the initialiser set them, which is how a test
  // leaves an argument out. The object type travels as the message value, not in the record.
  int32_t create(int32_t type, int32_t intArg1, const char* name = nullptr,
                 const char* password = nullptr, int32_t owner = -1) {
    setMessageCreateObjectInfo(&info_, intArg1);
    // Set after the initialiser so that the test's choice is the one sent; -1 means no owner was
    // named.
    info_.ownerHandle = owner;
    if (name != nullptr) {
      info_.strArg1 = name;
      // The length excludes the terminator: "keys.p15" counts as 8.
      info_.strArgLen1 = static_cast<int32_t>(std::strlen(name));
    }
    if (password != nullptr) {
      info_.strArg2 = password;
      info_.strArgLen2 = static_cast<int32_t>(std::strlen(password));
    }
    return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &info_,
                           type);
  }
  CreateObjectInfo info_;
};

TEST_F(KernelCreateChecks, RecordsAreCheckedAgainstTheCreateTable) {
  EXPECT_EQ(create(OBJTYPE_CONTEXT, QUIL_ALGO_AES), QUIL_OK);
  // Must be read before the next create call, which fills the record anew. The owner went in as
  // -1.
  EXPECT_EQ(info_.ownerHandle, DEFAULT_USER_HANDLE);  // filled in for the device's constructor
  EXPECT_EQ(systemDevice_->lastMessage, MSG_DEV_CREATE_OBJECT);
  // 0 and 1001 are both refused as the first number.
  EXPECT_EQ(create(OBJTYPE_CONTEXT, 0), QUIL_ARGERROR_NUM1);
  EXPECT_EQ(create(OBJTYPE_CONTEXT, 1001), QUIL_ARGERROR_NUM1);
  // Each type has its own rule for strings: a context refuses a name, a file keyset needs one, and
  // a user needs a name and a password. The status names the argument at fault, so the user
  // without a password gets STR2.
  EXPECT_EQ(create(OBJTYPE_CONTEXT, QUIL_ALGO_AES, "name"), QUIL_ARGERROR_STR1);
  EXPECT_EQ(create(OBJTYPE_KEYSET, QUIL_KEYSET_FILE), QUIL_ARGERROR_STR1);
  EXPECT_EQ(create(OBJTYPE_KEYSET, QUIL_KEYSET_FILE, "keys.p15"), QUIL_OK);
  EXPECT_EQ(create(OBJTYPE_USER, QUIL_USER_NORMAL, "someone"), QUIL_ARGERROR_STR2);
  EXPECT_EQ(create(OBJTYPE_USER, QUIL_USER_NORMAL, "someone", "secret"), QUIL_OK);
  // Device type 2 needs a name; type 3 falls back to the plain device row.
  EXPECT_EQ(create(OBJTYPE_DEVICE, QUIL_DEVICE_PKCS11), QUIL_ARGERROR_STR1);
  EXPECT_EQ(create(OBJTYPE_DEVICE, QUIL_DEVICE_PKCS11, "[Autodetect]"), QUIL_OK);
  EXPECT_EQ(create(OBJTYPE_DEVICE, QUIL_DEVICE_RESERVED3), QUIL_OK);
  EXPECT_EQ(create(OBJTYPE_DEVICE, 5), QUIL_ARGERROR_NUM1);
  // Objects made through the system device belong to the default user.
  EXPECT_EQ(create(OBJTYPE_CONTEXT, QUIL_ALGO_AES, nullptr, nullptr, 5), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(create(OBJTYPE_CONTEXT, QUIL_ALGO_AES, nullptr, nullptr, DEFAULT_USER_HANDLE), QUIL_OK);
  // Everything else in the record was just accepted, so the refusal is due to the object handle
  // being filled in before creation.
  info_.objectHandle = 7;
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &info_,
                            OBJTYPE_CONTEXT),
            QUIL_ERROR_INTERNAL);
  // Only a device creates objects.
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  // Clears the handle set above. The record is acceptable again, so the error blames the target.
  setMessageCreateObjectInfo(&info_, QUIL_ALGO_AES);
  EXPECT_EQ(
      krnlSendMessage(context, internalMessage(MSG_DEV_CREATE_OBJECT), &info_, OBJTYPE_CONTEXT),
      QUIL_ARGERROR_OBJECT);
}

TEST_F(KernelCreateChecks, IndirectCreationTakesEncodedCertificates) {
  // Plain text of 20 characters, not a certificate: what is tested is the record's pointer, length
  // and numbers, not the contents. The terminator is not counted in the lengths below.
  static const char encoded[] = "0123456789abcdef0123";
  setMessageCreateObjectInfo(&info_, 0);
  info_.strArg1 = encoded;
  info_.strArgLen1 = 20;
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                            &info_, OBJTYPE_CERTIFICATE),
            QUIL_OK);
  setMessageCreateObjectInfo(&info_, 3);
  info_.strArg1 = encoded;
  info_.strArgLen1 = 20;
  info_.intArg3 = 512;  // chains allow 0..511
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                            &info_, OBJTYPE_CERTIFICATE),
            QUIL_ERROR_INTERNAL);
  // One field differs from the refused record, which ties the earlier error to 512 and shows that
  // 511 is still allowed.
  info_.intArg3 = 511;
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                            &info_, OBJTYPE_CERTIFICATE),
            QUIL_OK);
  setMessageCreateObjectInfo(&info_, 1);
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                            &info_, OBJTYPE_CONTEXT),
            QUIL_ERROR_INTERNAL);  // only certificates come from encoded data
}

// Null and zero are judged together: a push may have both, meaning a flush, but not just one of
// them. A pop must name a buffer even when its length is 0.
TEST_F(KernelChecks, PushAndPopBuffers) {
  const int32_t envelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV);
  unsigned char buffer[32] = {};
  MessageData msgData;
  // Refills one shared record before each send, so no case depends on the one before.
  const auto send = [&](int32_t message, void* data, int32_t length) {
    setMessageData(&msgData, data, length);
    return krnlSendMessage(envelope, internalMessage(message), &msgData, 0);
  };
  EXPECT_EQ(send(MSG_ENV_PUSH_DATA, nullptr, 0), QUIL_OK);  // a flush
  EXPECT_EQ(send(MSG_ENV_PUSH_DATA, nullptr, 5), QUIL_ARGERROR_NUM1);
  // The missing buffer is blamed here, whereas a push with a null pointer and length 5 has its
  // length blamed.
  EXPECT_EQ(send(MSG_ENV_POP_DATA, nullptr, 0), QUIL_ARGERROR_STR1);
  EXPECT_EQ(send(MSG_ENV_PUSH_DATA, buffer, 0), QUIL_ARGERROR_NUM1);
  EXPECT_EQ(send(MSG_ENV_PUSH_DATA, buffer, sizeof(buffer)), QUIL_OK);
  EXPECT_EQ(send(MSG_ENV_POP_DATA, buffer, sizeof(buffer)), QUIL_OK);
}

}  // namespace
}  // namespace qv::kerneltest
