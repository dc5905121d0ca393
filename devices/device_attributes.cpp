// The device attribute handlers: error information, login state, label, random data, nonces and
// the clock, and the numeric and string sets that go to the device's control function.
#include <algorithm>
#include <cstring>

#include "core/services/services.h"
#include "devices/device_info.h"

namespace qv {
namespace {

inline constexpr int32_t RANDOM_NONZERO_BLOCK = 128;
inline constexpr int32_t LOGIN_ENTROPY_SIZE = 32;
// The entropy check takes at most 999 bytes, so longer output is checked slice by slice.
inline constexpr int32_t ENTROPY_CHECK_MIN = 8;
// Must stay at or below the 999 bytes the check accepts, and at or above ENTROPY_CHECK_MIN.
inline constexpr int32_t ENTROPY_CHECK_SLICE = 512;
// Times at or before 2024-09-16 00:00:00 UTC can't come from a working clock.
inline constexpr int64_t MIN_DEVICE_TIME = MIN_TIME_VALUE - 1;

[[nodiscard]] bool isDeviceAttributeNumber(int32_t attribute) noexcept {
  return (attribute >= 1 && attribute <= QUIL_ATTR_LAST_PUBLIC) ||
         (attribute >= QUIL_IATTR_FIRST && attribute <= QUIL_IATTR_LAST);
}

// Stores the error for a later read of QUIL_ATTR_GEN_ERRORTYPE and QUIL_ATTR_GEN_ERRORLOCUS, and
// hands the status back so that a caller can report and return in one statement.
[[nodiscard]] int32_t reportError(DeviceInfo* device, int32_t attribute, int32_t errorType,
                                  int32_t status) noexcept {
  device->errorLocus = attribute;
  device->errorType = errorType;
  return status;
}

// The one place that calls the device's control function. If the stored pointer can't be had from
// its checked word, the result is an internal error rather than a call. Data may be null: a
// numeric set passes its value in length.
[[nodiscard]] int32_t callControl(DeviceInfo* device, int32_t attribute, void* data,
                                  int32_t length, ObjectLockInfo* lockInfo) noexcept {
  const auto control = checkedWordGet<DeviceControlFunction>(device->controlFunction);
  if (control == nullptr) return QUIL_ERROR_INTERNAL;
  return control(device, attribute, data, length, lockInfo);
}

[[nodiscard]] int32_t getDeviceAttribute(DeviceInfo* device, int32_t* value, int32_t attribute,
                                         ObjectLockInfo* lockInfo) noexcept {
  switch (attribute) {
    case QUIL_ATTR_GEN_ERRORTYPE:
      *value = device->errorType;
      return QUIL_OK;
    case QUIL_ATTR_GEN_ERRORLOCUS:
      *value = device->errorLocus;
      return QUIL_OK;
    case QUIL_ATTR_DEV_LOGGEDIN:
      // A removable token may have been pulled since the last look.
      if (device->flags & DEVICE_FLAG_REMOVABLE) {
        // The call comes before the flag is read, so that a login state the control function
        // updates is the one reported. If the call fails, no state is reported and *value is left
        // alone.
        const int32_t status = callControl(device, QUIL_ATTR_DEV_LOGGEDIN, nullptr, 0, lockInfo);
        if (statusError(status)) return status;
      }
      *value = (device->flags & DEVICE_FLAG_LOGGED_IN) ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Random bytes with every zero byte dropped, drawn 128 at a time.
[[nodiscard]] int32_t getRandomNonzero(DeviceInfo* device, uint8_t* output,
                                       int32_t length) noexcept {
  // The upper limit keeps the int32_t count and the cast for the final memset in range.
  if (length < 1 || length > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  uint8_t block[RANDOM_NONZERO_BLOCK];
  int32_t filled = 0;
  int32_t status = QUIL_OK;
  // About one random byte in 256 is zero, so a block yields some 127 usable bytes on average. A
  // request for 128 bytes thus needs a second block in about two cases out of five, and the loop
  // runs on the bytes filled, not on a block count worked out beforehand.
  for (int32_t i = 0; filled < length; i++) {
    // Without this limit a source that returned mostly zeros could keep the loop running for ever.
    if (i >= FAILSAFE_ITERATIONS_MED) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    // The entropy check sees the raw block, before the zero bytes are dropped.
    status = getRandomChecked(device, block, RANDOM_NONZERO_BLOCK, nullptr);
    if (statusError(status)) break;
    for (int32_t j = 0; j < RANDOM_NONZERO_BLOCK && filled < length; j++) {
      if (block[j] != 0) output[filled++] = block[j];
    }
  }
  // The block holds bytes that were also given out, so it is wiped from the stack on both paths.
  // On failure the partly filled output is cleared as well.
  std::memset(block, 0, sizeof(block));
  if (statusError(status)) std::memset(output, 0, static_cast<size_t>(length));
  return status;
}

// Without DEVICE_FLAG_TRUSTED_CLOCK the control function isn't asked at all. The caller's buffer
// receives the time as an int64_t, so it must have room for one.
[[nodiscard]] int32_t getDeviceTime(DeviceInfo* device, MessageData* msgData) noexcept {
  if (!checkedWordSet(device->controlFunction)) return QUIL_ERROR_INTERNAL;
  if (!(device->flags & DEVICE_FLAG_TRUSTED_CLOCK)) return QUIL_ERROR_NOTAVAIL;
  const int32_t status =
      callControl(device, QUIL_IATTR_TIME, msgData->data, msgData->length, nullptr);
  if (statusError(status)) return status;
  int64_t time = 0;
  // Copying avoids assuming that the caller's buffer is aligned for an int64_t.
  std::memcpy(&time, msgData->data, sizeof(time));
  // MIN_TIME_VALUE itself passes, anything below it is refused. The refused time is overwritten
  // with zero, so a caller that misses the status doesn't go on with a wrong date.
  if (time <= MIN_DEVICE_TIME) {
    time = 0;
    std::memcpy(msgData->data, &time, sizeof(time));
    return QUIL_ERROR_NOTAVAIL;
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t getDeviceAttributeS(DeviceInfo* device, MessageData* msgData,
                                          int32_t attribute, ObjectLockInfo* lockInfo) noexcept {
  // Tested up front so that a device without a generator answers QUIL_ERROR_RANDOM for all three
  // random attributes, rather than the internal error getRandomChecked would give.
  const bool hasRandom = checkedWordSet(device->getRandomFunction);
  switch (attribute) {
    case QUIL_ATTR_GEN_ERRORMESSAGE:
      // Only token devices keep error text.
      return reportError(device, QUIL_ATTR_GEN_ERRORMESSAGE, QUIL_ERRTYPE_ATTR_ABSENT,
                         QUIL_ERROR_NOTFOUND);
    case QUIL_ATTR_DEV_LABEL:
      if (device->labelLength <= 0 || device->label == nullptr) {
        return reportError(device, QUIL_ATTR_DEV_LABEL, QUIL_ERRTYPE_ATTR_ABSENT,
                           QUIL_ERROR_NOTFOUND);
      }
      // labelLength only tells whether there is a label. The length copied is counted from the
      // text and stops at DEVICE_LABEL_MAX, so a label without a terminator isn't read past that
      // limit.
      return attributeCopy(msgData, device->label,
                           static_cast<int32_t>(strnlen(device->label, DEVICE_LABEL_MAX)));
    case QUIL_IATTR_RANDOM:
      if (!hasRandom) return QUIL_ERROR_RANDOM;
      return getRandomChecked(device, msgData->data, msgData->length, lockInfo);
    case QUIL_IATTR_RANDOM_NONZERO:
      if (!hasRandom) return QUIL_ERROR_RANDOM;
      if (msgData->data == nullptr) return QUIL_ERROR_INTERNAL;
      return getRandomNonzero(device, static_cast<uint8_t*>(msgData->data), msgData->length);
    case QUIL_IATTR_RANDOM_NONCE:
      if (!hasRandom) return QUIL_ERROR_RANDOM;
      // Nonces come from the control function, not from getRandomChecked, yet the device must
      // still have a generator.
      return callControl(device, QUIL_IATTR_RANDOM_NONCE, msgData->data, msgData->length,
                         lockInfo);
    case QUIL_IATTR_TIME:
      return getDeviceTime(device, msgData);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// A login's random bytes strengthen the system pool; a failure here costs the login nothing.
void feedLoginEntropy(DeviceInfo* device) noexcept {
  // Calls the generator directly, without the entropy check and retries of getRandomChecked. The
  // bytes only go into the pool, and any failure simply ends the attempt.
  const auto getRandom = checkedWordGet<DeviceGetRandomFunction>(device->getRandomFunction);
  if (getRandom == nullptr) return;
  uint8_t buffer[LOGIN_ENTROPY_SIZE];
  if (statusOK(getRandom(device, buffer, LOGIN_ENTROPY_SIZE, nullptr))) {
    MessageData msgData;
    setMessageData(&msgData, buffer, LOGIN_ENTROPY_SIZE);
    (void)krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                          &msgData, QUIL_IATTR_ENTROPY);
  }
  // The same bytes are now in the system pool, so the copy on the stack is wiped whether or not
  // they were sent.
  std::memset(buffer, 0, sizeof(buffer));
}

// A login to a device that needs none is refused before the control function sees the password or
// PIN, and the error is recorded against the attribute used. Other string attributes go straight
// to the control function.
[[nodiscard]] int32_t setDeviceAttributeS(DeviceInfo* device, void* data, int32_t length,
                                          int32_t attribute, ObjectLockInfo* lockInfo) noexcept {
  if (data == nullptr || length < 1 || length > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  const bool isLogin =
      attribute == QUIL_ATTR_DEV_AUTHENT_USER || attribute == QUIL_ATTR_DEV_AUTHENT_SUPERVISOR;
  if (isLogin && !(device->flags & DEVICE_FLAG_LOGIN_REQUIRED)) {
    return reportError(device, attribute, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_INITED);
  }
  const int32_t status = callControl(device, attribute, data, length, lockInfo);
  if (statusError(status)) return status;
  // Runs only after the control function has accepted the login, and can't change its result.
  if (isLogin) feedLoginEntropy(device);
  return QUIL_OK;
}

// Every slice of the output must look random; a short last slice is checked together with the
// bytes before it.
[[nodiscard]] bool randomLooksValid(const uint8_t* data, int32_t length) noexcept {
  // Output under 8 bytes is too short for the check and is accepted as it is.
  if (length < ENTROPY_CHECK_MIN) return true;
  for (int32_t offset = 0; offset < length; offset += ENTROPY_CHECK_SLICE) {
    int32_t start = offset;
    int32_t sliceLength = std::min(ENTROPY_CHECK_SLICE, length - offset);
    // With 1027 bytes the slices start at 0, 512 and 1024, and the last has only 3 bytes. It is
    // moved back to start at 1019 and cover 8 bytes, up to 1026. The start can't fall below zero,
    // because shorter output has already returned.
    if (sliceLength < ENTROPY_CHECK_MIN) {
      start = length - ENTROPY_CHECK_MIN;
      sliceLength = ENTROPY_CHECK_MIN;
    }
    if (checkEntropy(data + start, sliceLength) != TRUE_WORD) return false;
  }
  return true;
}

}  // namespace

// The source for random attributes and for getRandomNonzero. The buffer ends up with bytes that
// passed the check or, once the arguments are accepted, with zeros.
int32_t getRandomChecked(DeviceInfo* device, void* buffer, int32_t length,
                         ObjectLockInfo* lockInfo) noexcept {
  const auto getRandom = checkedWordGet<DeviceGetRandomFunction>(device->getRandomFunction);
  if (getRandom == nullptr || !sanityCheckDevice(device) || buffer == nullptr || length < 1 ||
      length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // A generator error and output that fails the check both use up one of five attempts. Each
  // attempt asks for the whole length again, so good slices of a rejected output aren't kept.
  for (int32_t attempt = 0; attempt < 5; attempt++) {
    if (getRandom(device, buffer, length, lockInfo) == QUIL_OK &&
        randomLooksValid(static_cast<const uint8_t*>(buffer), length)) {
      return QUIL_OK;
    }
  }
  // Clears the last rejected output, so that it can't be taken for random data by a caller that
  // ignores the status.
  std::memset(buffer, 0, static_cast<size_t>(length));
  return QUIL_ERROR_RANDOM;
}

// Entry point for attribute messages. The device, the attribute number and the data pointer are
// checked here once, and the handlers it calls rely on that.
int32_t handleDeviceAttribute(DeviceInfo* device, int32_t message, void* data, int32_t attribute,
                              ObjectLockInfo* lockInfo) noexcept {
  if (!sanityCheckDevice(device) || !isDeviceAttributeNumber(attribute) || data == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (message) {
    case MSG_GET_ATTRIBUTE:
      return getDeviceAttribute(device, static_cast<int32_t*>(data), attribute, lockInfo);
    case MSG_GET_ATTRIBUTE_STRING:
      return getDeviceAttributeS(device, static_cast<MessageData*>(data), attribute, lockInfo);
    case MSG_SET_ATTRIBUTE: {
      if (attribute == QUIL_IATTR_INITIALISED) return QUIL_OK;  // the kernel changes the state
      // Numeric sets must lie between 0 and MAX_INTLENGTH, because the value travels in the length
      // parameter of the control function, with null data to go with it.
      const int32_t value = *static_cast<const int32_t*>(data);
      if (value < 0 || value > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
      return callControl(device, attribute, nullptr, value, lockInfo);
    }
    case MSG_SET_ATTRIBUTE_STRING: {
      auto* msgData = static_cast<MessageData*>(data);
      // The pointer and length inside the message aren't tested here; setDeviceAttributeS does
      // that before using them.
      return setDeviceAttributeS(device, msgData->data, msgData->length, attribute, lockInfo);
    }
    default:
      return QUIL_ERROR_INTERNAL;  // device attributes can't be deleted
  }
}

}  // namespace qv
