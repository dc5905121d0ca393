// The device attributes at the handler, as the kernel delivers them to handle 0 (the kernel's
// access rows admit some of them, such as the login attributes, only for token devices), and the
// clock as other subsystems read it through the kernel.
#include <ctime>

#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

using DeviceAttributes = StartedLibrary;

// One request to the handler and the answer it must give. Strings and numbers share this shape,
// and the message decides how length is read.
struct AttributeCase {
  const char* what;
  int32_t message;
  int32_t attribute;
  int32_t length;  // string messages: the buffer length; numeric sets: the value
  int32_t expected;
  int32_t locus;   // the error locus afterwards, 0 when not checked
  // Compared only when locus isn't 0; in the other rows it checks nothing.
  int32_t errorType;
};

// Runs every row against the live system device, so rows that succeed, such as the entropy and
// poll ones, really take effect there.
TEST_F(DeviceAttributes, HandlerAnswersAsListed) {
  // The label "quilvane system device" has 22 characters, so a buffer of 21 is one byte short and
  // must overflow. The time needs 8 bytes, so 7 are refused. Random data is tried at both ends,
  // with 0 bytes and with 16384.
  const AttributeCase cases[] = {
      {"label", qv::MSG_GET_ATTRIBUTE_STRING, QUIL_ATTR_DEV_LABEL, 64, QUIL_OK, 0, 0},
      {"label too long for buffer", qv::MSG_GET_ATTRIBUTE_STRING, QUIL_ATTR_DEV_LABEL, 21,
       QUIL_ERROR_OVERFLOW, 0, 0},
      {"error message", qv::MSG_GET_ATTRIBUTE_STRING, QUIL_ATTR_GEN_ERRORMESSAGE, 64,
       QUIL_ERROR_NOTFOUND, QUIL_ATTR_GEN_ERRORMESSAGE, QUIL_ERRTYPE_ATTR_ABSENT},
      {"time, 7 bytes", qv::MSG_GET_ATTRIBUTE_STRING, QUIL_IATTR_TIME, 7, QUIL_ERROR_INTERNAL, 0,
       0},
      {"delete", qv::MSG_DELETE_ATTRIBUTE, QUIL_ATTR_DEV_LABEL, 0, QUIL_ERROR_INTERNAL, 0, 0},
      {"attribute out of range", qv::MSG_GET_ATTRIBUTE_STRING, 7006, 64, QUIL_ERROR_INTERNAL, 0,
       0},
      {"random, 0 bytes", qv::MSG_GET_ATTRIBUTE_STRING, QUIL_IATTR_RANDOM, 0, QUIL_ERROR_INTERNAL,
       0, 0},
      {"random, 16384 bytes", qv::MSG_GET_ATTRIBUTE_STRING, QUIL_IATTR_RANDOM, 16384,
       QUIL_ERROR_INTERNAL, 0, 0},
      {"nonzero, 16384 bytes", qv::MSG_GET_ATTRIBUTE_STRING, QUIL_IATTR_RANDOM_NONZERO, 16384,
       QUIL_ERROR_INTERNAL, 0, 0},
      {"nonce, 16384 bytes", qv::MSG_GET_ATTRIBUTE_STRING, QUIL_IATTR_RANDOM_NONCE, 16384,
       QUIL_ERROR_INTERNAL, 0, 0},
      {"user login needs none", qv::MSG_SET_ATTRIBUTE_STRING, QUIL_ATTR_DEV_AUTHENT_USER, 4,
       QUIL_ERROR_INITED, QUIL_ATTR_DEV_AUTHENT_USER, QUIL_ERRTYPE_ATTR_PRESENT},
      {"supervisor login needs none", qv::MSG_SET_ATTRIBUTE_STRING,
       QUIL_ATTR_DEV_AUTHENT_SUPERVISOR, 4, QUIL_ERROR_INITED, QUIL_ATTR_DEV_AUTHENT_SUPERVISOR,
       QUIL_ERRTYPE_ATTR_PRESENT},
      {"unknown string set", qv::MSG_SET_ATTRIBUTE_STRING, QUIL_ATTR_DEV_LABEL, 4,
       QUIL_ERROR_INTERNAL, 0, 0},
      {"entropy", qv::MSG_SET_ATTRIBUTE_STRING, QUIL_IATTR_ENTROPY, 32, QUIL_OK, 0, 0},
      {"entropy quality", qv::MSG_SET_ATTRIBUTE, QUIL_IATTR_ENTROPY_QUALITY, 10, QUIL_OK, 0, 0},
      {"fast poll", qv::MSG_SET_ATTRIBUTE, QUIL_IATTR_RANDOM_POLL, FALSE_WORD, QUIL_OK, 0, 0},
      {"poll, not boolean", qv::MSG_SET_ATTRIBUTE, QUIL_IATTR_RANDOM_POLL, 2, QUIL_ERROR_INTERNAL,
       0, 0},
      {"negative value", qv::MSG_SET_ATTRIBUTE, QUIL_IATTR_ENTROPY_QUALITY, -1,
       QUIL_ERROR_INTERNAL, 0, 0},
      {"unknown numeric set", qv::MSG_SET_ATTRIBUTE, QUIL_ATTR_GEN_ERRORTYPE, 1,
       QUIL_ERROR_INTERNAL, 0, 0},
      {"initialised", qv::MSG_SET_ATTRIBUTE, QUIL_IATTR_INITIALISED, QUIL_UNUSED, QUIL_OK, 0, 0},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so it lives for one row and covers both the message and the reads
    // of the error fields after it.
    HoldSystemDevice hold;
    ASSERT_TRUE(hold.held());
    // At least one byte, for two reasons: a row with length 0 still gets a real pointer, and the
    // value -1 of a numeric row would turn into an enormous size when cast.
    Bytes buffer(static_cast<size_t>(std::max(c.length, 1)), 0xA5);
    qv::MessageData msgData{buffer.data(), c.length};
    int32_t value = c.length;
    const bool isString = c.message == qv::MSG_GET_ATTRIBUTE_STRING ||
                          c.message == qv::MSG_SET_ATTRIBUTE_STRING;
    // String messages take the block with pointer and length, the others a plain number. The
    // delete row counts as a number here.
    void* data = isString ? static_cast<void*>(&msgData) : static_cast<void*>(&value);
    EXPECT_EQ(sendDirect(systemDevice(), c.message, data, c.attribute), c.expected);
    if (c.locus != 0) {
      EXPECT_EQ(systemDevice()->errorLocus, c.locus);
      EXPECT_EQ(systemDevice()->errorType, c.errorType);
    }
    if (c.attribute == QUIL_ATTR_DEV_LABEL && c.expected == QUIL_OK) {
      // The handler must have replaced the buffer length 64 with the label's own 22, or the
      // strings would differ in length.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()),
                            static_cast<size_t>(msgData.length)),
                "quilvane system device");
    }
  }
}

// Provokes an error first, then reads back what the device recorded about it. The type is read
// after a successful read of the locus, so a successful read must not clear the record.
TEST_F(DeviceAttributes, ErrorLocusAndTypeReadBack) {
  char text[16];
  qv::MessageData msgData{text, sizeof(text)};
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_GET_ATTRIBUTE_STRING, &msgData,
                       QUIL_ATTR_GEN_ERRORMESSAGE),
            QUIL_ERROR_NOTFOUND);
  int32_t value = 0;
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_GET_ATTRIBUTE, &value, QUIL_ATTR_GEN_ERRORLOCUS),
            QUIL_OK);
  EXPECT_EQ(value, QUIL_ATTR_GEN_ERRORMESSAGE);
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_GET_ATTRIBUTE, &value, QUIL_ATTR_GEN_ERRORTYPE),
            QUIL_OK);
  EXPECT_EQ(value, QUIL_ERRTYPE_ATTR_ABSENT);
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_GET_ATTRIBUTE, &value, QUIL_ATTR_DEV_LOGGEDIN),
            QUIL_OK);
  // The system device counts as logged in from the start, which fits its refusal of both login
  // attributes in the table test.
  EXPECT_EQ(value, TRUE_WORD);
}

// Sends the handler messages and values that it must turn down itself, because sendDirect doesn't
// pass through the kernel's own checks.
TEST_F(DeviceAttributes, MessageRangesAreChecked) {
  int32_t value = 0;
  // Any message value above 16383, and messages devices don't take.
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_GET_ATTRIBUTE, &value, 16384),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_CTX_ENCRYPT, &value, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_LAST, &value, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sendDirect(systemDevice(), qv::MSG_KEY_GET_KEY, &value, qv::KEYMGMT_ITEM_PUBLICKEY),
            QUIL_ERROR_INTERNAL);  // the system device holds no items
  // The any-state checks are for tokens only.
  for (int32_t check = qv::MSG_CHECK_PKC_ENCRYPT_ANYSTATE; check <= qv::MSG_CHECK_PKC_SIGN_ANYSTATE;
       check++) {
    // Any refusal will do, so no particular error is named. The loop counts through the checks by
    // number and relies on their values being consecutive.
    EXPECT_NE(sendDirect(systemDevice(), qv::MSG_CHECK, nullptr, check), QUIL_OK);
  }
  // A damaged record answers nothing but destruction.
  qv::DeviceInfo broken = *systemDevice();
  // One flipped bit is enough to make the check word disagree with the flags. Only the copy is
  // damaged. Reading the same attribute from the intact device succeeds, so the refusal below
  // comes from the damage.
  broken.flagsCheck ^= 1;
  EXPECT_EQ(sendDirect(&broken, qv::MSG_GET_ATTRIBUTE, &value, QUIL_ATTR_DEV_LOGGEDIN),
            QUIL_ERROR_INTERNAL);
}

// Reads the time through the kernel, then shows at the handler that the trusted-clock flag is what
// makes it available.
TEST_F(DeviceAttributes, ClockThroughTheKernel) {
  int64_t now = 0;
  ASSERT_EQ(readString(QUIL_IATTR_TIME, &now, sizeof(now)), QUIL_OK);
  const int64_t reference = static_cast<int64_t>(std::time(nullptr));
  // The two clocks are read one after the other, so they may differ by up to two seconds either
  // way.
  EXPECT_LE(std::llabs(now - reference), 2);
  uint8_t shortBuffer[7];
  EXPECT_NE(readString(QUIL_IATTR_TIME, shortBuffer, sizeof(shortBuffer)), QUIL_OK);

  // A device without a trusted clock has no time to give.
  qv::DeviceInfo device = *systemDevice();
  // Clears this one flag and keeps the others. The buffer below has the full 8 bytes, so its size
  // can't be the cause of the refusal.
  qv::setDeviceFlags(&device, device.flags & ~qv::DEVICE_FLAG_TRUSTED_CLOCK);
  qv::MessageData msgData{&now, sizeof(now)};
  EXPECT_EQ(sendDirect(&device, qv::MSG_GET_ATTRIBUTE_STRING, &msgData, QUIL_IATTR_TIME),
            QUIL_ERROR_NOTAVAIL);
}

// Gives a copy of the device a clock that stands still at the floor. The answer must be that there
// is no time, so the floor value itself is already too early.
TEST_F(DeviceAttributes, ClockBeforeTheFloorReadsAsNone) {
  struct StuckClock {
    static int32_t control(qv::DeviceInfo*, int32_t attribute, void* data, int32_t length,
                           qv::ObjectLockInfo*) noexcept {
      // Answers the 8-byte time request only; anything else the handler might ask of this clock is
      // an error.
      if (attribute != QUIL_IATTR_TIME || length != 8) return QUIL_ERROR_INTERNAL;
      const int64_t floor = 1726444800;  // 2024-09-16 00:00:00 UTC
      std::memcpy(data, &floor, sizeof(floor));
      return QUIL_OK;
    }
  };
  qv::DeviceInfo device = *systemDevice();
  // The record keeps this function as a checked word, so the replacement is wrapped the same way.
  // The cast gives the pointer the exact type to wrap.
  device.controlFunction =
      qv::makeCheckedWord(static_cast<qv::DeviceControlFunction>(&StuckClock::control));
  // Starts at -1, so the 0 found at the end must have been written by the handler.
  int64_t time = -1;
  qv::MessageData msgData{&time, sizeof(time)};
  EXPECT_EQ(sendDirect(&device, qv::MSG_GET_ATTRIBUTE_STRING, &msgData, QUIL_IATTR_TIME),
            QUIL_ERROR_NOTAVAIL);
  // The caller gets neither the clock's 1726444800 nor its own old value, even though the call
  // failed.
  EXPECT_EQ(time, 0);
}

}  // namespace
}  // namespace devtest
}  // namespace qv
