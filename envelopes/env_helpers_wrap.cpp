// Wrapping data for a recipient or under a password, and unwrapping it again, in one call.
#include "envelopes/env_helpers_internal.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// At most one way of keying; neither gives plain content of the content type.
bool keyingOK(int32_t key, const void* password, int32_t passwordLength) noexcept {
  // Checked first because it applies with or without a key: a null password of length 0 passes, so
  // QUIL_UNUSED with no password is accepted as well.
  if (!helperPasswordOK(password, passwordLength)) return false;
  if (key == QUIL_UNUSED) return true;
  return helperKeyOK(key) && password == nullptr;
}

}  // namespace

// Creates an envelope of the requested format, declares size and content type, adds the public key
// or password, and pushes the data in one go. The keying must precede the push, as the data is
// processed under whatever has been set by then.
int32_t envelopeWrap(const void* inData, int32_t inDataLength, void* outData,
                     int32_t outDataMaxLength, int32_t* outDataLength, int32_t format,
                     int32_t contentType, int32_t iPublicKey, const void* password,
                     int32_t passwordLength, ErrorInfo* errorInfo) noexcept {
  // The output must hold the input plus HELPER_OVERHEAD, so 1000 bytes of data need at least 1512.
  // Nothing has been created yet, so a refusal needs no clean-up.
  if (!helperDataOK(inData, inDataLength) ||
      !helperOutputOK(outData, outDataMaxLength, outDataLength) ||
      outDataMaxLength < inDataLength + HELPER_OVERHEAD ||
      (format != QUIL_FORMAT_QUILVANE && format != QUIL_FORMAT_CMS) || contentType < 0 ||
      contentType > 15 || !keyingOK(iPublicKey, password, passwordLength) || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  HelperEnvelope helper;
  // The larger of the data length and 7680, plus 512: small inputs get 8192 bytes, and 10000 bytes
  // get 10512.
  int32_t status = helperCreate(&helper, format, helperBufferSize(inDataLength, 7680, HELPER_OVERHEAD),
                                inData, inDataLength, outData, outDataMaxLength, outDataLength,
                                errorInfo);
  if (statusError(status)) return status;
  status = helperSetNumeric(&helper, QUIL_ATTR_ENV_DATASIZE, inDataLength);
  if (statusOK(status) && contentType != 0) {
    status = helperSetNumeric(&helper, QUIL_ATTR_ENV_CONTENTTYPE, contentType);
  }
  // keyingOK has refused a key together with a password, so at most one branch applies; with
  // neither, the content goes in without any keying.
  if (statusOK(status) && iPublicKey != QUIL_UNUSED) {
    status = helperSetNumeric(&helper, QUIL_ATTR_ENV_PUBLICKEY, iPublicKey);
  } else if (statusOK(status) && password != nullptr) {
    status = helperSetString(&helper, QUIL_ATTR_ENV_PASSWORD, password, passwordLength);
  }
  bool resourceStop = false;
  if (statusOK(status)) status = helperPush(&helper, inData, inDataLength, &resourceStop);
  // Everything the envelope could ask for was set above, so a stop for a key is an internal error
  // here.
  if (statusOK(status) && resourceStop) status = QUIL_ERROR_INTERNAL;
  return helperComplete(&helper, status, outDataLength, inDataLength, true);
}

// Works the other way round from envelopeWrap: the data is pushed first with the format detected,
// and the key or password is added only once the envelope has read far enough to ask for it.
int32_t envelopeUnwrap(const void* inData, int32_t inDataLength, void* outData,
                       int32_t outDataMaxLength, int32_t* outDataLength, int32_t iPrivateKey,
                       const void* password, int32_t passwordLength,
                       ErrorInfo* errorInfo) noexcept {
  // Either a private key with no password at all, or no private key and an optional password.
  // Having neither is allowed, for data that opens without a key.
  const bool keyOK = iPrivateKey == QUIL_UNUSED ? helperPasswordOK(password, passwordLength)
                                                : helperKeyOK(iPrivateKey) && password == nullptr &&
                                                      passwordLength == 0;
  if (!helperDataOK(inData, inDataLength) ||
      !helperOutputOK(outData, outDataMaxLength, outDataLength) ||
      outDataMaxLength < inDataLength || !keyOK || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  HelperEnvelope helper;
  // No overhead is added to the buffer, because the result is expected to be no longer than the
  // input; the argument check asks the same of the output.
  int32_t status = helperCreate(&helper, QUIL_FORMAT_AUTO, helperBufferSize(inDataLength, 8192, 0), inData,
                                inDataLength, outData, outDataMaxLength, outDataLength, errorInfo);
  if (statusError(status)) return status;
  bool resourceStop = false;
  status = helperPush(&helper, inData, inDataLength, &resourceStop);
  // Without a stop this block is skipped, so a key or password passed for data that doesn't need
  // one goes unused and isn't an error.
  if (statusOK(status) && resourceStop) {
    if (iPrivateKey != QUIL_UNUSED) {
      status = helperSetNumeric(&helper, QUIL_ATTR_ENV_PRIVATEKEY, iPrivateKey);
    } else if (password != nullptr) {
      status = helperSetString(&helper, QUIL_ATTR_ENV_PASSWORD, password, passwordLength);
    } else {
      // The envelope wants a key and the caller gave none.
      status = QUIL_ERROR_WRONGKEY;
    }
  }
  // Flushes and pops on success; on a failure from any step above it still destroys the envelope
  // and sets the output length to 0.
  return helperComplete(&helper, status, outDataLength, inDataLength, false);
}

}  // namespace qv
