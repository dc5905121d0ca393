// The key-material accessors: argument and tag checks, the busy-count hold on the context, and
// the hand-over to the context module's functions.
#include <atomic>
#include <cstring>

#include "core/kernel/acl.h"
#include "core/kernel/key_access.h"
#include "platform/platform.h"

namespace qv {
namespace {

// This bounds the caller's buffer, not the key: whether the key itself fits is left to
// copySecretKey.
inline constexpr int32_t KEYDATA_MIN = 8;
// A DSA key with a 160-bit subgroup has a 22-byte private value, and one block of padding under
// an 8-byte cipher leaves 24 bytes: the floor only catches broken calls, the reader judges the rest.
inline constexpr int32_t PRIVATEKEY_MIN = 8;
// Both ends of the range are accepted, so formats 0 and 8 are turned away before the context is
// touched.
inline constexpr int32_t KEYFORMAT_FIRST = 1;
inline constexpr int32_t KEYFORMAT_LAST = 7;

// Doubles as the mark of an unregistered table: the accessors compare getKeyState with this
// function's address. Without that test its 0 would read as "no key set" and give the wrong error.
int32_t noKeyState(const void*) noexcept { return 0; }
// Keeps the default table free of null pointers; the accessors return at the noKeyState comparison
// before they would call it.
int32_t refuseCopy(void*, void*, int32_t) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t refuseWrite(void*, void*, int32_t, int32_t*, int32_t, const char*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}
int32_t refuseRead(void*, const void*, int32_t, int32_t) noexcept { return QUIL_ERROR_NOTAVAIL; }
constexpr KeyMaterialFunctions refusingFunctions{noKeyState, refuseCopy, refuseWrite, refuseRead};

// Never null, and it holds the address of the caller's table, not a copy, so a registered table
// must outlive its use. Each accessor loads the pointer once, so its checks and its calls use the
// same table even when another is registered meanwhile.
std::atomic<const KeyMaterialFunctions*> registeredFunctions{&refusingFunctions};

[[nodiscard]] bool isContextHandle(int32_t handle) noexcept {
  return handle > DEFAULT_USER_HANDLE && handle < MAX_NO_OBJECTS;
}

// The length is compared first, so memcmp reads exactly the bytes that isReadPtrSize was asked
// about.
[[nodiscard]] bool isTagValid(const char* tag, int32_t tagLength, const char* expected,
                              int32_t expectedLength) noexcept {
  return tagLength == expectedLength && isReadPtrSize(tag, tagLength) &&
         std::memcmp(tag, expected, static_cast<size_t>(expectedLength)) == 0;
}

// Status codes are negative, so the range runs downwards from QUIL_ARGERROR_OBJECT to
// QUIL_ARGERROR_NUM2, both included.
[[nodiscard]] bool isArgumentStatus(int32_t status) noexcept {
  return status <= QUIL_ARGERROR_OBJECT && status >= QUIL_ARGERROR_NUM2;
}

// Holds a context busy for the calling thread until it goes out of scope.
class KeyMaterialHold {
 public:
  explicit KeyMaterialHold(int32_t handle) noexcept : handle_(handle) {
    status_ = acquireKeyMaterial(handle, &data_, &subtype_);
  }
  // Only a successful acquire is undone; releasing after a failed one would drop a busy count this
  // hold never took.
  ~KeyMaterialHold() {
    if (statusOK(status_)) (void)releaseKeyMaterial(handle_);
  }
  // A copy would release the same hold twice.
  KeyMaterialHold(const KeyMaterialHold&) = delete;
  KeyMaterialHold& operator=(const KeyMaterialHold&) = delete;
  [[nodiscard]] int32_t status() const noexcept { return status_; }
  // Use the pointer only after status() has been found OK, and not beyond the life of the hold.
  [[nodiscard]] void* data() const noexcept { return data_; }
  [[nodiscard]] int32_t subtype() const noexcept { return subtype_; }

 private:
  int32_t handle_;
  int32_t status_ = QUIL_ERROR_INTERNAL;
  void* data_ = nullptr;
  int32_t subtype_ = SUBTYPE_NONE;
};

}  // namespace

// A table with even one null entry counts as none, so the accessors can call the entries without
// testing them.
void setKeyMaterialFunctions(const KeyMaterialFunctions* functions) noexcept {
  const bool complete = functions != nullptr && functions->getKeyState != nullptr &&
                        functions->copySecretKey != nullptr &&
                        functions->writePrivateKey != nullptr &&
                        functions->readPrivateKey != nullptr;
  registeredFunctions.store(complete ? functions : &refusingFunctions);
}

int32_t extractKeyData(int32_t contextHandle, void* keyData, int32_t keyDataLength,
                       const char* accessTag, int32_t accessTagLength) noexcept {
  if (!isContextHandle(contextHandle) || keyDataLength < KEYDATA_MIN ||
      keyDataLength > MAX_INTLENGTH_SHORT || accessTagLength != KEYDATA_ACCESS_TAG_LENGTH ||
      !isWritePtrSize(keyData, keyDataLength)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Cleared before the tag is looked at, so every later failure leaves zeros and not old contents.
  // The argument failures above leave the buffer untouched.
  std::memset(keyData, 0, static_cast<size_t>(keyDataLength));
  if (!isTagValid(accessTag, accessTagLength, KEYDATA_ACCESS_TAG, KEYDATA_ACCESS_TAG_LENGTH)) {
    return QUIL_ERROR_INTERNAL;
  }
  const KeyMaterialHold hold(contextHandle);
  if (statusError(hold.status())) return hold.status();
  if (hold.subtype() != SUBTYPE_CTX_CONV && hold.subtype() != SUBTYPE_CTX_MAC &&
      hold.subtype() != SUBTYPE_CTX_GENERIC) {
    return QUIL_ARGERROR_OBJECT;
  }
  const KeyMaterialFunctions& functions = *registeredFunctions.load();
  if (functions.getKeyState == noKeyState) return QUIL_ERROR_NOTAVAIL;
  if (!(functions.getKeyState(hold.data()) & KEYSTATE_KEY_SET)) return QUIL_ARGERROR_OBJECT;
  const int32_t status = functions.copySecretKey(hold.data(), keyData, keyDataLength);
  // A copy that failed half-way may have left key bytes behind, so the whole buffer is wiped, not
  // just a reported length.
  if (statusError(status)) platform::wipeMemory(keyData, static_cast<size_t>(keyDataLength));
  return status;
}

int32_t exportPrivateKeyData(void* data, int32_t dataMaxLength, int32_t* dataLength,
                             int32_t contextHandle, int32_t formatType, const char* accessTag,
                             int32_t accessTagLength) noexcept {
  // Both halves must agree: nullptr with a size, or a buffer with size 0, is neither a query nor a
  // usable buffer and is refused.
  const bool lengthQuery = data == nullptr && dataMaxLength == 0;
  const bool bufferOK =
      lengthQuery || (dataMaxLength >= PRIVATEKEY_MIN && dataMaxLength <= MAX_INTLENGTH_SHORT &&
                      isWritePtrSize(data, dataMaxLength));
  if (!bufferOK || !isWritePtrSize(dataLength, sizeof(int32_t)) ||
      !isContextHandle(contextHandle) || formatType < KEYFORMAT_FIRST ||
      formatType > KEYFORMAT_LAST || accessTagLength != PRIVATEKEY_ACCESS_TAG_LENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  *dataLength = 0;
  if (!isTagValid(accessTag, accessTagLength, PRIVATEKEY_ACCESS_TAG,
                  PRIVATEKEY_ACCESS_TAG_LENGTH)) {
    return QUIL_ERROR_INTERNAL;
  }
  const KeyMaterialHold hold(contextHandle);
  if (statusError(hold.status())) return hold.status();
  if (hold.subtype() != SUBTYPE_CTX_PKC) return QUIL_ARGERROR_OBJECT;
  const KeyMaterialFunctions& functions = *registeredFunctions.load();
  if (functions.getKeyState == noKeyState) return QUIL_ERROR_NOTAVAIL;
  // Exactly one bit pattern passes: state 0x01 is a private key, while 0x00 (no key) and 0x03
  // (public part only) both differ from KEYSTATE_KEY_SET after masking.
  if ((functions.getKeyState(hold.data()) & (KEYSTATE_KEY_SET | KEYSTATE_PUBLIC_ONLY)) !=
      KEYSTATE_KEY_SET) {
    return QUIL_ARGERROR_OBJECT;
  }
  int32_t written = 0;
  const int32_t status = functions.writePrivateKey(hold.data(), data, dataMaxLength, &written,
                                                   formatType, accessTag, accessTagLength);
  // The writer's count is checked too: 700 reported for a 512-byte buffer is a failure even with
  // an OK status. A length query has size 0, so the comparison is skipped for it.
  if (statusError(status) || written < 0 || (!lengthQuery && written > dataMaxLength)) {
    // Part of a private key must not stay behind in the caller's buffer.
    if (!lengthQuery) platform::wipeMemory(data, static_cast<size_t>(dataMaxLength));
    return statusError(status) ? status : QUIL_ERROR_INTERNAL;
  }
  *dataLength = written;
  return QUIL_OK;
}

int32_t importPrivateKeyData(const void* data, int32_t dataLength, int32_t contextHandle,
                             int32_t formatType) noexcept {
  if (dataLength < PRIVATEKEY_MIN || dataLength > MAX_INTLENGTH_SHORT ||
      !isReadPtrSize(data, dataLength) || !isContextHandle(contextHandle) ||
      formatType < KEYFORMAT_FIRST || formatType > KEYFORMAT_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  const KeyMaterialHold hold(contextHandle);
  if (statusError(hold.status())) return hold.status();
  if (hold.subtype() != SUBTYPE_CTX_PKC) return QUIL_ARGERROR_OBJECT;
  const KeyMaterialFunctions& functions = *registeredFunctions.load();
  if (functions.getKeyState == noKeyState) return QUIL_ERROR_NOTAVAIL;
  // Stricter than the export test: either bit refuses the load, so a key already present, even a
  // public one, is not overwritten.
  if ((functions.getKeyState(hold.data()) & (KEYSTATE_KEY_SET | KEYSTATE_PUBLIC_ONLY)) != 0) {
    return QUIL_ARGERROR_OBJECT;
  }
  const int32_t status = functions.readPrivateKey(hold.data(), data, dataLength, formatType);
  // Bad key data isn't a bad argument of this call.
  if (isArgumentStatus(status)) return QUIL_ERROR_INVALID;
  if (statusError(status)) return status;
  int32_t unused = QUIL_UNUSED;
  // The hold is released only after this call has returned, so the context is still busy for this
  // thread while the message moves it to its high state.
  return krnlSendMessage(contextHandle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                         QUIL_IATTR_INITIALISED);
}

}  // namespace qv
