// Signing data (or signed attributes alone) and checking signed data, in one call.
#include "envelopes/env_helpers_internal.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

bool attributesOK(int32_t attributes) noexcept {
  return attributes == QUIL_UNUSED || helperKeyOK(attributes);
}

// A handle of -1 means nothing is held. Resetting it after the release keeps a second call from
// dropping the same reference twice.
void releaseObject(int32_t* object) noexcept {
  if (*object >= 0) (void)krnlSendNotifier(*object, internalMessage(MSG_DEC_REFCOUNT));
  *object = -1;
}

// The signer's certificate and the signed attributes, both or neither.
int32_t getSignerObjects(HelperEnvelope* helper, int32_t* iSigningCert,
                         int32_t* iCmsAttributes) noexcept {
  // The certificate stays in a local until the attributes have been read too, so a failure between
  // the two steps never leaves the caller with one of a pair.
  int32_t cert = -1;
  if (iSigningCert != nullptr) {
    const int32_t status = helperGetNumeric(helper, QUIL_ATTR_ENV_SIGNATURE, &cert);
    if (statusError(status)) return status;
  }
  if (iCmsAttributes != nullptr) {
    int32_t attributes = -1;
    const int32_t status = helperGetNumeric(helper, QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, &attributes);
    if (statusError(status)) {
      // The caller hasn't been given the certificate yet, so its reference has to be dropped here
      // or it would be lost.
      releaseObject(&cert);
      return status;
    }
    *iCmsAttributes = attributes;
  }
  if (iSigningCert != nullptr) *iSigningCert = cert;
  return QUIL_OK;
}

}  // namespace

// Sets every option and key before the data goes in, then leaves flush, pop and clean-up to
// helperComplete. Null data with length 0 selects the second mode, in which iCmsAttributes alone
// is signed and nothing is pushed.
int32_t envelopeSign(const void* inData, int32_t inDataLength, void* outData,
                     int32_t outDataMaxLength, int32_t* outDataLength, int32_t contentType,
                     int32_t iSigningKey, int32_t iCmsAttributes, ErrorInfo* errorInfo) noexcept {
  const bool attributesOnly = inData == nullptr && inDataLength == 0;
  // Signing attributes alone needs a real attributes handle, content type 0 and at least 512 bytes
  // of output. With data, the output must hold the input plus 512: 1000 bytes of data need room
  // for 1512.
  const bool shapeOK =
      attributesOnly
          ? contentType == 0 && helperKeyOK(iCmsAttributes) && outDataMaxLength >= HELPER_OVERHEAD &&
                outDataMaxLength <= HELPER_MAX_DATA && outDataLength != nullptr
          : helperDataOK(inData, inDataLength) &&
                helperOutputOK(outData, outDataMaxLength, outDataLength) &&
                outDataMaxLength >= inDataLength + HELPER_OVERHEAD && contentType >= 0 &&
                contentType <= 15 && attributesOK(iCmsAttributes);
  if (!shapeOK || outData == nullptr || !helperKeyOK(iSigningKey) || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  HelperEnvelope helper;
  // The buffer is the larger of the data length and 7168, plus 1024. Attributes alone (length 0)
  // get 8192 bytes, and 10000 bytes of data get 11024.
  int32_t status = helperCreate(&helper, QUIL_FORMAT_CMS, helperBufferSize(inDataLength, 7168, 1024),
                                inData, inDataLength, outData, outDataMaxLength, outDataLength,
                                errorInfo);
  if (statusError(status)) return status;
  status = helperSetNumeric(&helper, QUIL_ATTR_ENV_DATASIZE, inDataLength);
  if (statusOK(status) && contentType != 0) {
    status = helperSetNumeric(&helper, QUIL_ATTR_ENV_CONTENTTYPE, contentType);
  }
  // The signing key must go in before the extra attributes, which attach to the last signature
  // action and would otherwise find none.
  if (statusOK(status)) status = helperSetNumeric(&helper, QUIL_ATTR_ENV_SIGNATURE, iSigningKey);
  if (statusOK(status) && iCmsAttributes != QUIL_UNUSED) {
    status = helperSetNumeric(&helper, QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, iCmsAttributes);
  }
  if (statusOK(status)) {
    if (attributesOnly) {
      // With no content to push, this option tells the envelope to sign the attributes by
      // themselves; the flush in helperComplete then does the work.
      status = helperSetNumeric(&helper, QUIL_IATTR_ATTRONLY, TRUE_WORD);
    } else {
      bool resourceStop = false;
      status = helperPush(&helper, inData, inDataLength, &resourceStop);
      // All keys were added before the push, so an envelope that still waits for one can't be
      // satisfied and the call fails.
      if (statusOK(status) && resourceStop) status = QUIL_ERROR_INTERNAL;
    }
  }
  // Also reached with a failed status: helperComplete is what destroys the envelope and zeroes the
  // output length.
  return helperComplete(&helper, status, outDataLength, inDataLength, true);
}

// Pushes and flushes the signed data, supplies the check key if there is one, reads the result,
// pops the content and last fetches the signer's objects. A bad signature is not a failed call:
// the return value can be QUIL_OK while *sigResult holds the error, so callers must look at both.
int32_t envelopeSigCheck(const void* inData, int32_t inDataLength, void* outData,
                         int32_t outDataMaxLength, int32_t* outDataLength, int32_t iSigCheckKey,
                         int32_t* sigResult, int32_t* iSigningCert, int32_t* iCmsAttributes,
                         ErrorInfo* errorInfo) noexcept {
  if (!helperDataOK(inData, inDataLength) ||
      !helperOutputOK(outData, outDataMaxLength, outDataLength) ||
      outDataMaxLength < inDataLength ||
      !(iSigCheckKey == QUIL_UNUSED || helperKeyOK(iSigCheckKey)) || sigResult == nullptr ||
      errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *sigResult = -1;
  // Preset to -1 so that a later failure, or a signature that didn't verify, leaves no stale
  // handle with the caller.
  if (iSigningCert != nullptr) *iSigningCert = -1;
  if (iCmsAttributes != nullptr) *iCmsAttributes = -1;
  HelperEnvelope helper;
  // The buffer is at least 8192 bytes with nothing added: 1000 bytes of input get 8192, 20000 get
  // 20000.
  int32_t status = helperCreate(&helper, QUIL_FORMAT_AUTO, helperBufferSize(inDataLength, 8192, 0), inData,
                                inDataLength, outData, outDataMaxLength, outDataLength, errorInfo);
  if (statusError(status)) return status;
  // Signed attributes without content open too.
  status = helperSetNumeric(&helper, QUIL_IATTR_ATTRONLY, TRUE_WORD);
  bool resourceStop = false;
  if (statusOK(status)) status = helperPush(&helper, inData, inDataLength, &resourceStop);
  // A stop here means the data wants a key to open it, and this call has no parameter that could
  // supply one.
  if (statusOK(status) && resourceStop) status = QUIL_ERROR_WRONGKEY;
  if (statusOK(status)) status = helperFlush(&helper);
  if (statusOK(status) && iSigCheckKey != QUIL_UNUSED) {
    status = helperSetNumeric(&helper, QUIL_ATTR_ENV_SIGNATURE, iSigCheckKey);
    // A key that doesn't verify is the signature's result, read next.
    if (status == QUIL_ERROR_SIGNATURE || status == QUIL_ERROR_WRONGKEY) status = QUIL_OK;
  }
  int32_t result = -1;
  if (statusOK(status)) status = helperGetNumeric(&helper, QUIL_ATTR_ENV_SIGNATURE_RESULT, &result);
  // The content is popped whatever the result says, so a caller also receives data whose signature
  // failed.
  if (statusOK(status)) status = helperPop(&helper, outDataLength, inDataLength, false);
  // A signature that didn't verify has no signed attributes to give, and its signer vouches for
  // nothing: the result alone goes back.
  if (statusOK(status) && result == QUIL_OK) {
    status = getSignerObjects(&helper, iSigningCert, iCmsAttributes);
  }
  if (statusError(status)) {
    *outDataLength = 0;
    // *sigResult is still -1 on this path, since it is assigned only after every step has
    // succeeded.
    return helperFail(&helper, status);
  }
  *sigResult = result;
  return helperDone(&helper, *outDataLength, false);
}

}  // namespace qv
