// The message function of user objects.
#include "core/kernel/kernel.h"
#include "core/user/user_index.h"
#include "core/user/user_object.h"
#include "core/user/user_trust.h"

namespace qv {
namespace {

[[nodiscard]] bool isUserAttributeNumber(int32_t attribute) noexcept {
  return (attribute >= 1 && attribute <= QUIL_ATTR_LAST_PUBLIC) ||
         (attribute >= QUIL_IATTR_FIRST && attribute <= QUIL_IATTR_LAST);
}

// Setting the handle to QUIL_UNUSED afterwards makes a second call do nothing, so the reference is
// given up once.
void releaseHeldObject(int32_t* handle) noexcept {
  if (*handle != QUIL_UNUSED) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
  *handle = QUIL_UNUSED;
}

// Order matters: zeroiseUsers takes the user with its index still loaded, so it must run before
// endUserIndex. The pointers and handles are reset as they are released, and the result is QUIL_OK
// even if a release fails.
[[nodiscard]] int32_t destroyUser(UserRecord* user) noexcept {
  releaseHeldObject(&user->userKey);
  releaseHeldObject(&user->userKeyset);
  // Only a request that checks out erases anything: damage to the flags is no request.
  if (user->flags == ~user->flagsCheck && (user->flags & USER_FLAG_ZEROISE) != 0) {
    zeroiseUsers(user);
  }
  endUserIndex(user);
  // A pointer that doesn't match its complement comes back as null and isn't passed to
  // endTrustInfo.
  TrustInfo* trustInfo = getTrustInfo(*user);
  if (trustInfo != nullptr) endTrustInfo(trustInfo);
  setTrustInfo(*user, nullptr);
  if (user->options != nullptr) endOptions(user->options, user->optionCount);
  user->options = nullptr;
  user->optionCount = 0;
  return QUIL_OK;
}

// What data points to depends on the message: an int32_t for numeric attributes, a MessageData for
// strings. A delete doesn't use it.
[[nodiscard]] int32_t dispatchAttribute(UserRecord* user, int32_t message, void* data,
                                        int32_t attribute) noexcept {
  if (!isUserAttributeNumber(attribute)) return QUIL_ERROR_INTERNAL;
  switch (message) {
    case MSG_GET_ATTRIBUTE:
      return getUserAttribute(user, static_cast<int32_t*>(data), attribute);
    case MSG_GET_ATTRIBUTE_STRING:
      return getUserAttributeS(user, data, attribute);
    case MSG_SET_ATTRIBUTE:
      if (data == nullptr) return QUIL_ERROR_INTERNAL;
      if (attribute == QUIL_IATTR_INITIALISED) {
        // The kernel moves the object to its high state; only the default user gets there.
        return user->objectHandle == DEFAULT_USER_HANDLE ? QUIL_OK : QUIL_ERROR_INTERNAL;
      }
      return setUserAttribute(user, *static_cast<const int32_t*>(data), attribute);
    case MSG_SET_ATTRIBUTE_STRING: {
      const auto* msgData = static_cast<const MessageData*>(data);
      if (msgData == nullptr) return QUIL_ERROR_INTERNAL;
      return setUserAttributeS(user, msgData->data, msgData->length, attribute);
    }
    case MSG_DELETE_ATTRIBUTE:
      return deleteUserAttribute(user, attribute);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

// MSG_DESTROY is handled before the zeroise test because the erasing happens in destroyUser. If
// the test came first, a user with a pending request could never be destroyed and its files would
// stay.
int32_t userMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                            int32_t messageValue) noexcept {
  auto* user = static_cast<UserRecord*>(objectInfoPtr);
  if (user == nullptr || message <= MSG_NONE || message >= MSG_LAST || messageValue > MAX_INTLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  if (message == MSG_DESTROY) return destroyUser(user);
  // This is also true when the flags and their complement disagree. Such a user accepts nothing
  // but MSG_DESTROY, and destroyUser then erases no files for it.
  if (isZeroiseRequested(*user)) return QUIL_ERROR_PERMISSION;

  // This range test relies on the attribute messages being numbered without a gap or a stranger
  // between the first and the last.
  if (message >= MSG_GET_ATTRIBUTE && message <= MSG_DELETE_ATTRIBUTE) {
    return dispatchAttribute(user, message, messageDataPtr, messageValue);
  }
  if (message == MSG_USER_USER_MGMT) {
    if (messageValue != MSG_USERMGMT_ZEROISE) return QUIL_ERROR_INTERNAL;
    // Only notes the request; the files go when the object is destroyed. Both words must change
    // together, or the record counts as damaged: flags 0 becomes 1, and flagsCheck becomes
    // 0xFFFFFFFE.
    user->flags |= USER_FLAG_ZEROISE;
    user->flagsCheck = ~user->flags;
    return QUIL_OK;
  }
  if (message == MSG_USER_TRUST_MGMT) {
    return manageUserTrust(user, static_cast<int32_t*>(messageDataPtr), messageValue);
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace qv
