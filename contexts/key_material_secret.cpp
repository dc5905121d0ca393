// Key state and raw secret keys of contexts, for the kernel's extractKeyData.
#include <cstring>

#include "contexts/key_material_access.h"

namespace qv {

namespace {

// Answers the kernel's questions about a context's key: whether one is set, whether it is public
// only, and what the raw secret bytes are. Both entry points check the context before they read
// its fields.
inline constexpr int32_t MIN_SECRET_KEY = 8;

// Borrows the context's own key storage, so it is valid only while the context keeps that key.
struct SecretKey {
  const uint8_t* bytes;
  int32_t length;
};

// The key field of the context types that hold a raw secret; a null field for the others.
[[nodiscard]] SecretKey secretKeyOf(const ContextInfo* context) noexcept {
  switch (context->ctxType) {
    case CTXTYPE_CONV:
      return {convInfo(context)->userKey, convInfo(context)->userKeyLength};
    case CTXTYPE_MAC:
      return {macInfo(context)->userKey, macInfo(context)->userKeyLength};
    case CTXTYPE_GENERIC:
      return {genericInfo(context)->secret, genericInfo(context)->secretLength};
    default:
      return {nullptr, 0};
  }
}

}  // namespace

int32_t contextKeyState(const void* contextData) noexcept {
  const auto* context = static_cast<const ContextInfo*>(contextData);
  if (!sanityCheckContext(context)) return 0;
  int32_t state = 0;
  if (hasContextFlag(context, CTXFLAG_KEY_SET)) state |= KEYSTATE_KEY_SET;
  if (hasContextFlag(context, CTXFLAG_PUBLIC_ONLY)) state |= KEYSTATE_PUBLIC_ONLY;
  return state;
}

int32_t copyContextSecretKey(void* contextData, void* buffer, int32_t bufferLength) noexcept {
  const auto* context = static_cast<const ContextInfo*>(contextData);
  if (!sanityCheckContext(context) || buffer == nullptr || bufferLength < 1 ||
      bufferLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const SecretKey key = secretKeyOf(context);
  // Public-key contexts also end here, since secretKeyOf gives them a null field.
  if (key.bytes == nullptr || !hasContextFlag(context, CTXFLAG_KEY_SET)) {
    return QUIL_ARGERROR_OBJECT;
  }
  // A 32-byte key and a 16-byte buffer give QUIL_ERROR_OVERFLOW with nothing written. On success
  // the key length is not reported back.
  if (key.length < MIN_SECRET_KEY || key.length > MAX_KEYSIZE || key.length > bufferLength) {
    return QUIL_ERROR_OVERFLOW;
  }
  std::memcpy(buffer, key.bytes, static_cast<size_t>(key.length));
  return QUIL_OK;
}

}  // namespace qv
