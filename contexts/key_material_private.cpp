// Private keys in and out of public-key contexts, for the kernel's exportPrivateKeyData and
// importPrivateKeyData.
#include <cstring>

#include "contexts/key_material_access.h"
#include "streams/stream.h"

namespace qv {

namespace {

inline constexpr int32_t KEYFORMAT_PKCS8 = 7;  // named by the accessors; no reader takes it

[[nodiscard]] bool isPkcContext(const ContextInfo* context) noexcept {
  return sanityCheckContext(context) && context->ctxType == CTXTYPE_PKC;
}

[[nodiscard]] bool isPrivateAccessTag(const char* tag, int32_t tagLength) noexcept {
  return tag != nullptr && tagLength == PRIVATEKEY_ACCESS_TAG_LENGTH &&
         std::memcmp(tag, PRIVATEKEY_ACCESS_TAG, PRIVATEKEY_ACCESS_TAG_LENGTH) == 0;
}

// One pass of the reader over the data; checkOnly TRUE_WORD compares instead of storing.
[[nodiscard]] int32_t runPrivateKeyReader(ReadKeyFunction reader, ContextInfo* context,
                                          const void* data, int32_t length, int32_t formatType,
                                          int32_t checkOnly) noexcept {
  Stream stream;
  sMemConnect(&stream, data, length);
  const int32_t status = reader(&stream, context, formatType, checkOnly);
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace

int32_t writeContextPrivateKey(void* contextData, void* buffer, int32_t bufferSize,
                               int32_t* written, int32_t formatType, const char* accessTag,
                               int32_t accessTagLength) noexcept {
  auto* context = static_cast<ContextInfo*>(contextData);
  if (written == nullptr) return QUIL_ERROR_INTERNAL;
  *written = 0;
  if (!isPkcContext(context) || !isPrivateAccessTag(accessTag, accessTagLength) ||
      (buffer == nullptr) != (bufferSize == 0) || bufferSize < 0 ||
      bufferSize > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  if (!hasContextFlag(context, CTXFLAG_KEY_SET) || hasContextFlag(context, CTXFLAG_PUBLIC_ONLY)) {
    return QUIL_ARGERROR_OBJECT;
  }
  const WriteKeyFunction writer = checkedGet(pkcInfo(context)->writePrivateKeyFunction);
  if (writer == nullptr) return QUIL_ERROR_INTERNAL;
  Stream stream;
  sMemOpenOpt(&stream, buffer, bufferSize);
  const int32_t status =
      writer(&stream, context, formatType, KEYWRITE_PRIVATE_TAG, KEYWRITE_PRIVATE_TAG_LENGTH);
  if (statusOK(status)) *written = stell(&stream);
  if (statusError(status) || buffer == nullptr) {
    // Closing wipes whatever part of the key the writer got into the buffer.
    (void)sMemClose(&stream);
    return status;
  }
  (void)sMemDisconnect(&stream);
  return QUIL_OK;
}

int32_t readContextPrivateKey(void* contextData, const void* data, int32_t length,
                              int32_t formatType) noexcept {
  auto* context = static_cast<ContextInfo*>(contextData);
  if (!isPkcContext(context) || data == nullptr || length < 1 || length > MAX_INTLENGTH_SHORT ||
      formatType < KEYFORMAT_X509 || formatType > KEYFORMAT_PKCS8) {
    return QUIL_ERROR_INTERNAL;
  }
  if (hasContextFlag(context, CTXFLAG_KEY_SET) || hasContextFlag(context, CTXFLAG_PUBLIC_ONLY)) {
    return QUIL_ARGERROR_OBJECT;
  }
  const PkcInfo* pkc = pkcInfo(context);
  const ReadKeyFunction reader = checkedGet(pkc->readPrivateKeyFunction);
  const CalculateKeyIDFunction calculateKeyID = checkedGet(pkc->calculateKeyIDFunction);
  const LoadKeyFunction loadKey = checkedGet(context->loadKeyFunction);
  if (reader == nullptr || calculateKeyID == nullptr || loadKey == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = runPrivateKeyReader(reader, context, data, length, formatType, FALSE_WORD);
  // No key data: the load completes the key from the components just read.
  if (statusOK(status)) status = loadKey(context, nullptr, 0);
  if (statusOK(status) && formatType == KEYFORMAT_PKCS8) status = calculateKeyID(context);
  // Completing the key must have left every stored component as it was.
  if (statusOK(status) && formatType == KEYFORMAT_PRIVATE) {
    status = runPrivateKeyReader(reader, context, data, length, formatType, TRUE_WORD);
  }
  if (statusError(status)) return status;
  setContextFlag(context, CTXFLAG_KEY_SET);
  return QUIL_OK;
}

}  // namespace qv
