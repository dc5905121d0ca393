// Public keys read as attributes: the stored encoding of a device-held key, or the key written
// by the context's key writer into the caller's buffer (or measured, without one).
#include <iterator>

#include "contexts/ctx_internal.h"
#include "core/user/user.h"
#include "streams/stream.h"

namespace qv {

namespace {

struct AttributeFormat {
  int32_t attribute;
  int32_t format;
};
constexpr AttributeFormat kAttributeFormats[] = {
    {QUIL_IATTR_KEY_SPKI, KEYFORMAT_X509},        {QUIL_IATTR_KEY_PGP, KEYFORMAT_PGP},
    {QUIL_IATTR_KEY_SSH, KEYFORMAT_SSH},          {QUIL_IATTR_KEY_SSL, KEYFORMAT_SSL},
    {QUIL_IATTR_KEY_SSL_EXT, KEYFORMAT_SSL_EXT},  {QUIL_IATTR_KEY_SPKI_DATAONLY, KEYFORMAT_X509},
    {QUIL_IATTR_KEY_PGP_DATAONLY, KEYFORMAT_PGP},
};

}  // namespace

int32_t attributeToFormatType(int32_t attribute, int32_t* format) noexcept {
  if (format == nullptr) return QUIL_ERROR_INTERNAL;
  *format = KEYFORMAT_NONE;
  for (const AttributeFormat& row : kAttributeFormats) {
    if (row.attribute == attribute) {
      *format = row.format;
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t getEncodedKeyAttribute(ContextInfo* context, MessageData* msgData,
                               int32_t attribute) noexcept {
  if (!sanityCheckContext(context) || context->ctxType != CTXTYPE_PKC || msgData == nullptr ||
      !hasContextFlag(context, CTXFLAG_KEY_SET)) {
    return QUIL_ERROR_INTERNAL;
  }
  const PkcInfo* pkc = pkcInfo(context);
  const bool isSpki = attribute == QUIL_IATTR_KEY_SPKI || attribute == QUIL_IATTR_KEY_SPKI_DATAONLY;
  if (isSpki && pkc->encodedKey != nullptr) {
    return attributeCopy(msgData, pkc->encodedKey, pkc->encodedKeyLength);
  }
  if (attribute == QUIL_IATTR_KEY_SPKI_DATAONLY || attribute == QUIL_IATTR_KEY_PGP_DATAONLY) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t format = KEYFORMAT_NONE;
  int32_t status = attributeToFormatType(attribute, &format);
  if (statusError(status)) return status;
  const WriteKeyFunction write =
      checkedValid(pkc->writePublicKeyFunction) ? checkedGet(pkc->writePublicKeyFunction) : nullptr;
  if (write == nullptr) return QUIL_ERROR_INTERNAL;
  Stream stream;
  sMemOpenOpt(&stream, msgData->data, msgData->length);
  status = write(&stream, context, format, KEYWRITE_PUBLIC_TAG, KEYWRITE_PUBLIC_TAG_LENGTH);
  if (statusOK(status)) msgData->length = stell(&stream);
  // Disconnect, not close: closing would wipe the key just written for the caller.
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace qv
