// Refusing stand-ins for the public-key hooks that the key-ID and key-format code provides. No
// public-key capability reaches them before that code lands. They are weak so that the real
// definitions replace them as they arrive; this file goes once all of them have.
#include "contexts/ctx_internal.h"

namespace qv {

[[gnu::weak]] int32_t initKeyID(ContextInfo* /*context*/) noexcept { return QUIL_ERROR_NOTAVAIL; }
[[gnu::weak]] int32_t initPubKeyRead(ContextInfo* /*context*/) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}
[[gnu::weak]] int32_t initPrivKeyRead(ContextInfo* /*context*/) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}
[[gnu::weak]] int32_t initKeyWrite(ContextInfo* /*context*/) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}
[[gnu::weak]] int32_t setKeyComponents(ContextInfo* /*context*/, const void* /*record*/,
                                       int32_t /*length*/) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}
[[gnu::weak]] int32_t setEncodedKey(ContextInfo* /*context*/, int32_t /*attribute*/,
                                    const void* /*data*/, int32_t /*length*/) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}
[[gnu::weak]] int32_t completeKeyLoad(ContextInfo* /*context*/, bool /*pgp*/) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
