// The key-material accessors: arguments, access tags, which contexts they reach, the busy-count
// hold, and what happens to the caller's buffer when the context module's side fails.
#include <cstring>

#include "core/kernel/key_access.h"
#include "kernel_fixture.h"

namespace qv::kerneltest {
namespace {

// A context module stand-in: the test object's first word says what it answers.
struct FakeState {
  int32_t keyState;
  int32_t status;   // returned by every function
  int32_t written;  // bytes the writer claims (and fills with 0x55)
  // Counts copies, writes and reads but not key-state queries, so a test can tell that the kernel
  // stopped after asking for the state.
  int32_t calls;
};
// Global because the functions below ignore the object pointer they are given. SetUp() resets it
// for each test.
FakeState fake;

int32_t fakeKeyState(const void*) noexcept { return fake.keyState; }
// Touches the buffer only on success and fills at most 16 bytes. After a failure, zeros in the
// buffer can therefore only come from the caller of this function.
int32_t fakeCopy(void*, void* buffer, int32_t length) noexcept {
  fake.calls++;
  if (fake.status == QUIL_OK)
    std::memset(buffer, 0x11, static_cast<size_t>(length < 16 ? length : 16));
  return fake.status;
}
// Unlike fakeCopy(), this one fills the buffer even when it returns an error, which leaves
// something for the kernel to wipe. A null buffer is a length query: only the claimed size is
// reported.
int32_t fakeWrite(void*, void* buffer, int32_t size, int32_t* written, int32_t, const char*,
                  int32_t) noexcept {
  fake.calls++;
  if (buffer != nullptr)
    std::memset(buffer, 0x55, static_cast<size_t>(fake.written < size ? fake.written : size));
  *written = fake.written;
  return fake.status;
}
int32_t fakeRead(void*, const void*, int32_t, int32_t) noexcept {
  fake.calls++;
  return fake.status;
}
constexpr KeyMaterialFunctions fakeFunctions{fakeKeyState, fakeCopy, fakeWrite, fakeRead};

// SetUp() doesn't register the fake functions. Tests that need them do it themselves, since the
// first test depends on a kernel that has none.
class KernelKeyData : public BareKernel {
 protected:
  void SetUp() override {
    BareKernel::SetUp();
    fake = FakeState{KEYSTATE_KEY_SET, QUIL_OK, 64, 0};
    conv = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
    pkc = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC);
    hash = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH);
    certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  }
  void TearDown() override {
    // Unregistered after every test, or the next one would start with the fakes in place and never
    // see QUIL_ERROR_NOTAVAIL.
    setKeyMaterialFunctions(nullptr);
    BareKernel::TearDown();
  }
  // An access holds the object by raising its busy count. Tests call this last, so that a hold
  // left over from any of their calls, failed ones included, shows up as a count above zero.
  void expectIdle() {
    for (int32_t handle : {conv, pkc, hash, certificate}) {
      EXPECT_EQ(readEntry(handle).busyCount, 0) << handle;
    }
  }
  int32_t conv = -1, pkc = -1, hash = -1, certificate = -1;
  uint8_t buffer[64];
};

TEST_F(KernelKeyData, ArgumentsTagsAndObjects) {
  // A known pattern, to tell an untouched byte from a cleared one.
  std::memset(buffer, 0xAA, sizeof(buffer));
  // Each of these four calls has one bad argument: two handles, a size of 7 and a tag length of 6.
  // All are refused before the buffer is touched.
  EXPECT_EQ(extractKeyData(1, buffer, 32, KEYDATA_ACCESS_TAG, 7), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(extractKeyData(1024, buffer, 32, KEYDATA_ACCESS_TAG, 7), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(extractKeyData(conv, buffer, 7, KEYDATA_ACCESS_TAG, 7), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(extractKeyData(conv, buffer, 32, KEYDATA_ACCESS_TAG, 6), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(buffer[0], 0xAA);
  // A wrong tag is refused after the buffer has been cleared.
  EXPECT_EQ(extractKeyData(conv, buffer, 32, "keyDatb", 7), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[31], 0);
  // Only the 32 bytes that the call named are cleared; the byte after them keeps the pattern.
  EXPECT_EQ(buffer[32], 0xAA);
  // The object is checked before the missing functions matter: these three get
  // QUIL_ARGERROR_OBJECT, and only the conventional context gets as far as QUIL_ERROR_NOTAVAIL.
  EXPECT_EQ(extractKeyData(hash, buffer, 32, KEYDATA_ACCESS_TAG, 7), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(extractKeyData(certificate, buffer, 32, KEYDATA_ACCESS_TAG, 7), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(extractKeyData(pkc, buffer, 32, KEYDATA_ACCESS_TAG, 7), QUIL_ARGERROR_OBJECT);
  // Until the context module registers, a key can't be read.
  EXPECT_EQ(extractKeyData(conv, buffer, 32, KEYDATA_ACCESS_TAG, 7), QUIL_ERROR_NOTAVAIL);

  // Not zero, so that the check further down shows that refused exports reset the length.
  int32_t length = 99;
  EXPECT_EQ(exportPrivateKeyData(buffer, 7, &length, pkc, 6, PRIVATEKEY_ACCESS_TAG, 11),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(exportPrivateKeyData(nullptr, 0, &length, pkc, 8, PRIVATEKEY_ACCESS_TAG, 11),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(exportPrivateKeyData(nullptr, 0, &length, pkc, 6, "privKeyDatA", 11),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(exportPrivateKeyData(nullptr, 0, &length, conv, 6, PRIVATEKEY_ACCESS_TAG, 11),
            QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(exportPrivateKeyData(nullptr, 0, &length, pkc, 6, PRIVATEKEY_ACCESS_TAG, 11),
            QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(importPrivateKeyData(buffer, 7, pkc, 6), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(importPrivateKeyData(buffer, 64, pkc, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(importPrivateKeyData(buffer, 64, certificate, 6), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(importPrivateKeyData(buffer, 64, pkc, 6), QUIL_ERROR_NOTAVAIL);
  expectIdle();
}

TEST_F(KernelKeyData, ExtractThroughTheContextModule) {
  setKeyMaterialFunctions(&fakeFunctions);
  EXPECT_EQ(extractKeyData(conv, buffer, 32, KEYDATA_ACCESS_TAG, 7), QUIL_OK);
  EXPECT_EQ(buffer[0], 0x11);
  // The buffer still holds 0x11 from the extraction above, so the zero expected next proves that
  // the kernel cleared it.
  fake.status = QUIL_ERROR_OVERFLOW;
  EXPECT_EQ(extractKeyData(conv, buffer, 16, KEYDATA_ACCESS_TAG, 7), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(buffer[0], 0);
  fake.keyState = 0;  // no key loaded
  // Remembered to show that without a key the copy function isn't called at all.
  const int32_t calls = fake.calls;
  EXPECT_EQ(extractKeyData(conv, buffer, 16, KEYDATA_ACCESS_TAG, 7), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(fake.calls, calls);
  expectIdle();
}

TEST_F(KernelKeyData, AFailedExportLeavesNothingBehind) {
  setKeyMaterialFunctions(&fakeFunctions);
  int32_t length = 0;
  EXPECT_EQ(exportPrivateKeyData(nullptr, 0, &length, pkc, 6, PRIVATEKEY_ACCESS_TAG, 11), QUIL_OK);
  EXPECT_EQ(length, 64);
  EXPECT_EQ(exportPrivateKeyData(buffer, 64, &length, pkc, 6, PRIVATEKEY_ACCESS_TAG, 11), QUIL_OK);
  EXPECT_EQ(buffer[63], 0x55);
  fake.status = QUIL_ERROR_FAILED;
  // The writer fills 40 bytes and then fails, while the other 24 still hold 0x55 from the
  // successful export. All 64 must end up zero, so wiping only the claimed length would not be
  // enough.
  fake.written = 40;
  EXPECT_EQ(exportPrivateKeyData(buffer, 64, &length, pkc, 6, PRIVATEKEY_ACCESS_TAG, 11),
            QUIL_ERROR_FAILED);
  EXPECT_EQ(length, 0);
  for (uint8_t byte : buffer) ASSERT_EQ(byte, 0);
  fake.status = QUIL_OK;
  // A key is loaded, but only its public half, so there is no private key to export.
  fake.keyState = KEYSTATE_KEY_SET | KEYSTATE_PUBLIC_ONLY;
  EXPECT_EQ(exportPrivateKeyData(buffer, 64, &length, pkc, 6, PRIVATEKEY_ACCESS_TAG, 11),
            QUIL_ARGERROR_OBJECT);
  expectIdle();
}

TEST_F(KernelKeyData, AnImportMovesTheContextHigh) {
  setKeyMaterialFunctions(&fakeFunctions);
  std::memset(buffer, 1, sizeof(buffer));
  // SetUp() starts with a key set, which is why the first import is refused.
  EXPECT_EQ(importPrivateKeyData(buffer, 64, pkc, 6), QUIL_ARGERROR_OBJECT);  // already keyed
  fake.keyState = 0;
  // An argument error from the reader would blame the caller's parameters, so it comes back as
  // QUIL_ERROR_INVALID. QUIL_ERROR_BADDATA is passed on unchanged.
  fake.status = QUIL_ARGERROR_NUM1;  // the reader found the data bad
  EXPECT_EQ(importPrivateKeyData(buffer, 64, pkc, 6), QUIL_ERROR_INVALID);
  // A failed import leaves the context low, so the import can be tried again, as the next calls
  // do.
  EXPECT_FALSE(isHighState(readEntry(pkc)));
  fake.status = QUIL_ERROR_BADDATA;
  EXPECT_EQ(importPrivateKeyData(buffer, 64, pkc, 6), QUIL_ERROR_BADDATA);
  fake.status = QUIL_OK;
  EXPECT_EQ(importPrivateKeyData(buffer, 64, pkc, 6), QUIL_OK);
  // fakeRead() changes no state, so the move to high was made by importPrivateKeyData() after the
  // reader succeeded.
  EXPECT_TRUE(isHighState(readEntry(pkc)));
  expectIdle();
}

}  // namespace
}  // namespace qv::kerneltest
