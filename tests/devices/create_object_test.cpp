// Object creation through the system device: which constructors are reached, the dependency on
// device 0, and the device constructor's own argument rules.
#include "core/user/user.h"
#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

using CreateObject = StartedLibrary;

// Asks the system device for an object, with the object type as the message value. info carries
// the arguments in and the new handle out, so callers pass a fresh one wherever they check the
// handle.
int32_t createThrough(int32_t objectType, qv::CreateObjectInfo* info) {
  return qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                             qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT), info, objectType);
}

// Sends one request per object type and compares the answer with the one its constructor gives.
// The failing rows use different errors, which shows how far each request got.
TEST_F(CreateObject, EachTypeReachesItsConstructorOrIsNotAvailable) {
  struct Case {
    int32_t type;
    int32_t arg1;
    const char* name;
    int32_t expected;
  };
  // Context, certificate, envelope, session and user constructors answer for themselves; device
  // type 1 is refused by the device constructor; a key file that isn't there is reported by the
  // keyset constructor.
  const Case cases[] = {
      {qv::OBJTYPE_CONTEXT, QUIL_ALGO_AES, nullptr, QUIL_OK},
      {qv::OBJTYPE_CERTIFICATE, QUIL_CERTTYPE_CERTIFICATE, nullptr, QUIL_OK},
      {qv::OBJTYPE_ENVELOPE, QUIL_FORMAT_AUTO, nullptr, QUIL_OK},
      {qv::OBJTYPE_SESSION, QUIL_SESSION_RTCS, nullptr, QUIL_OK},
      {qv::OBJTYPE_KEYSET, QUIL_KEYSET_FILE, "no/such/keys.p15", QUIL_ERROR_NOTFOUND},
      {qv::OBJTYPE_DEVICE, QUIL_DEVICE_RESERVED1, nullptr, QUIL_ERROR_NOTAVAIL},
      {qv::OBJTYPE_USER, QUIL_USER_NORMAL, "someone else", QUIL_ERROR_FAILED},
  };
  for (const Case& c : cases) {
    qv::CreateObjectInfo info;
    qv::setMessageCreateObjectInfo(&info, c.arg1);
    if (c.name != nullptr) {
      info.strArg1 = c.name;
      info.strArgLen1 = static_cast<int32_t>(std::strlen(c.name));
    }
    // Only the user row takes a second string, so its password is added here and not kept in the
    // table.
    if (c.type == qv::OBJTYPE_USER) {
      info.strArg2 = "password";
      info.strArgLen2 = 8;
    }
    EXPECT_EQ(createThrough(c.type, &info), c.expected) << c.type;
    if (c.expected == QUIL_OK) {
      // The new object depends on the device that made it.
      int32_t device = -1;
      EXPECT_EQ(qv::krnlSendMessage(info.objectHandle, qv::internalMessage(qv::MSG_GET_DEPENDENT),
                                    &device, qv::OBJTYPE_DEVICE),
                QUIL_OK);
      EXPECT_EQ(device, qv::SYSTEM_DEVICE_HANDLE);
      // Gives up the test's reference, so that the object doesn't stay behind on the device.
      EXPECT_EQ(qv::krnlSendNotifier(info.objectHandle,
                                     qv::internalMessage(qv::MSG_DEC_REFCOUNT)),
                QUIL_OK);
    } else {
      // A refused request must leave the handle at -1, so a caller can't take it for a new object.
      EXPECT_EQ(info.objectHandle, -1);
    }
  }
}

// Three algorithms must give a context and ECDSA must not, all by the same path, so the different
// answer depends on the algorithm alone.
TEST_F(CreateObject, ContextsComeOnlyFromTheCapabilityList) {
  for (int32_t algo : {QUIL_ALGO_3DES, QUIL_ALGO_SHA2, QUIL_ALGO_HMAC_SHA1}) {
    qv::CreateObjectInfo info;
    qv::setMessageCreateObjectInfo(&info, algo);
    // Stops the test on failure, since the release below needs a real handle.
    ASSERT_EQ(createThrough(qv::OBJTYPE_CONTEXT, &info), QUIL_OK) << algo;
    EXPECT_EQ(qv::krnlSendNotifier(info.objectHandle, qv::internalMessage(qv::MSG_DEC_REFCOUNT)),
              QUIL_OK);
  }
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_ALGO_ECDSA);
  EXPECT_EQ(createThrough(qv::OBJTYPE_CONTEXT, &info), QUIL_ERROR_NOTAVAIL);
}

TEST_F(CreateObject, IndirectCreationReachesTheCertificateImport) {
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, 0);
  // Starts with the tag of a DER sequence, and the other 63 bytes are zero.
  static const uint8_t data[64] = {0x30};
  info.strArg1 = data;
  info.strArgLen1 = sizeof(data);
  // The import answers: 64 bytes are too few to tell a type from; nothing is created.
  EXPECT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                                qv::OBJTYPE_CERTIFICATE),
            QUIL_ERROR_UNDERFLOW);
  EXPECT_EQ(info.objectHandle, -1);
  // Only certificates come indirectly.
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_DEV_CREATE_OBJECT_INDIRECT, &info,
                       qv::OBJTYPE_CONTEXT),
            QUIL_ERROR_INTERNAL);
}

// Each refusal is tried on a copy of the device record, so the running system device keeps its
// flags and table. The copy is taken afresh before a new kind of change, or an earlier refusal
// could hide the one being tested.
TEST_F(CreateObject, WriteProtectedOrTablelessDevicesRefuse) {
  qv::DeviceInfo device = *systemDevice();
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_ALGO_AES);
  // The flags go through setDeviceFlags because the record also holds flagsCheck, and a record
  // whose check word doesn't match is refused for that reason instead.
  qv::setDeviceFlags(&device, device.flags | qv::DEVICE_FLAG_WRITE_PROTECTED);
  EXPECT_EQ(sendDirect(&device, qv::MSG_DEV_CREATE_OBJECT, &info, qv::OBJTYPE_CONTEXT),
            QUIL_ERROR_PERMISSION);
  // Drops the write protection again, so that the missing table is what causes the next refusal.
  device = *systemDevice();
  device.createObjectFunctions = nullptr;
  EXPECT_EQ(sendDirect(&device, qv::MSG_DEV_CREATE_OBJECT, &info, qv::OBJTYPE_CONTEXT),
            QUIL_ERROR_NOTAVAIL);
  // A table that runs past its count is broken.
  device = *systemDevice();
  // The table itself is unchanged, but the search may look at three rows only, and the user type
  // isn't among them.
  device.createObjectFunctionCount = 3;
  EXPECT_EQ(sendDirect(&device, qv::MSG_DEV_CREATE_OBJECT, &info, qv::OBJTYPE_USER),
            QUIL_ERROR_INTERNAL);
  // The default table holds contexts only: anything else runs past its single row.
  int32_t count = 0;
  device.createObjectFunctions = qv::getDefaultCreateFunctions(&count);
  // Table and count belong together: the old count with the new table would let the search read
  // past its end.
  device.createObjectFunctionCount = count;
  EXPECT_EQ(sendDirect(&device, qv::MSG_DEV_CREATE_OBJECT, &info, qv::OBJTYPE_KEYSET),
            QUIL_ERROR_INTERNAL);
}

// Calls createDevice without going through the kernel, so the answers come from its own checks.
TEST_F(CreateObject, DeviceConstructorChecksItsArguments) {
  struct Case {
    int32_t owner;
    int32_t type;
    const char* name;
    int32_t expected;
  };
  // Lives as long as the table below, which holds a pointer into it. At 65 characters the name is
  // refused, while the 12 of "[Autodetect]" get as far as opening the token.
  const std::string longName(65, 'x');
  const Case cases[] = {
      {qv::DEFAULT_USER_HANDLE, QUIL_DEVICE_RESERVED1, nullptr, QUIL_ERROR_NOTAVAIL},
      {qv::DEFAULT_USER_HANDLE, QUIL_DEVICE_RESERVED3, "ab", QUIL_ERROR_INTERNAL},
      {qv::DEFAULT_USER_HANDLE, QUIL_DEVICE_HARDWARE, nullptr, QUIL_ERROR_INTERNAL},
      // No token module is bound in this run.
      {qv::DEFAULT_USER_HANDLE, QUIL_DEVICE_PKCS11, "[Autodetect]", QUIL_ERROR_OPEN},
      {qv::DEFAULT_USER_HANDLE, QUIL_DEVICE_PKCS11, "a", QUIL_ERROR_INTERNAL},
      {qv::DEFAULT_USER_HANDLE, QUIL_DEVICE_PKCS11, longName.c_str(), QUIL_ERROR_INTERNAL},
      {qv::DEFAULT_USER_HANDLE, QUIL_DEVICE_SYSTEM, nullptr, QUIL_ERROR_INTERNAL},
      {qv::DEFAULT_USER_HANDLE, 5, nullptr, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    qv::CreateObjectInfo info;
    qv::setMessageCreateObjectInfo(&info, c.type);
    // No kernel call fills in the owner here, so the test sets it.
    info.ownerHandle = c.owner;
    if (c.name != nullptr) {
      info.strArg1 = c.name;
      info.strArgLen1 = static_cast<int32_t>(std::strlen(c.name));
    }
    EXPECT_EQ(qv::createDevice(&info, nullptr, 0), c.expected) << c.type << " " << info.strArgLen1;
    EXPECT_EQ(info.objectHandle, -1);
  }
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_DEVICE_RESERVED1);
  info.ownerHandle = qv::DEFAULT_USER_HANDLE;
  int32_t aux = 0;
  // With no auxiliary data this type gives QUIL_ERROR_NOTAVAIL, as the first row shows.
  // QUIL_ERROR_INTERNAL here means that the auxiliary arguments are checked before the type is
  // answered. Pointer and length are tried separately, so either one alone is enough to be
  // refused.
  EXPECT_EQ(qv::createDevice(&info, &aux, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::createDevice(&info, nullptr, 1), QUIL_ERROR_INTERNAL);
}

// Checks openDevice one level below the constructor. The name length is a column of its own, so a
// row can pair a null name with length 4, which createDevice's table can't express.
TEST_F(CreateObject, OpenDeviceRefusesOwnerTypeAndNameViolations) {
  struct Case {
    int32_t owner;
    int32_t type;
    const char* name;
    int32_t nameLength;
    int32_t expected;
  };
  const std::string longName(65, 'x');
  // Owner 1 gets as far as QUIL_ERROR_NOTAVAIL in the reserved-type row, so in the other rows with
  // owner 1 it is the type or the name that is refused. Owners 0 and 1024 fail with a
  // five-character token name.
  const Case cases[] = {
      {QUIL_UNUSED, QUIL_DEVICE_SYSTEM, "name", 4, QUIL_ERROR_INTERNAL},  // the system has none
      {0, QUIL_DEVICE_PKCS11, "token", 5, QUIL_ERROR_INTERNAL},
      {1024, QUIL_DEVICE_PKCS11, "token", 5, QUIL_ERROR_INTERNAL},
      {1, 5, nullptr, 0, QUIL_ERROR_INTERNAL},
      {1, -1, nullptr, 0, QUIL_ERROR_INTERNAL},
      {1, QUIL_DEVICE_PKCS11, "a", 1, QUIL_ERROR_INTERNAL},
      {1, QUIL_DEVICE_PKCS11, longName.c_str(), 65, QUIL_ERROR_INTERNAL},
      {1, QUIL_DEVICE_PKCS11, nullptr, 4, QUIL_ERROR_INTERNAL},
      {1, QUIL_DEVICE_RESERVED1, nullptr, 0, QUIL_ERROR_NOTAVAIL},
      {1, QUIL_DEVICE_RESERVED3, "ab", 2, QUIL_ERROR_INTERNAL},
      {1, QUIL_DEVICE_HARDWARE, "ab", 2, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    // Handle and device start with values that look usable. Finding -1 and null afterwards proves
    // that openDevice clears both on failure and doesn't merely leave them alone.
    int32_t handle = 99;
    qv::DeviceInfo* device = systemDevice();
    EXPECT_EQ(qv::openDevice(&handle, c.owner, c.type, c.name, c.nameLength, &device),
              c.expected)
        << c.owner << " " << c.type << " " << c.nameLength;
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(device, nullptr);
  }
}

}  // namespace
}  // namespace devtest
}  // namespace qv
