// createSignatureCMS: a SignerInfo (RFC 5652 5.3) signed over the content hash directly, or over
// its signed attributes, which carry the content hash as their message digest:
//   SignerInfo ::= SEQUENCE { version INTEGER (1), sid IssuerAndSerialNumber,
//     digestAlgorithm, signedAttrs [0] IMPLICIT SET OF Attribute OPTIONAL,
//     signatureAlgorithm, signature OCTET STRING, unsignedAttrs [1] IMPLICIT ... OPTIONAL }
#include <algorithm>
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "encodings/asn1.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sig_cms.h"
#include "mechanisms/sig_cms_attributes.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

// RFC 5652 assigns version 1 to a SignerInfo whose signer is identified by issuer and serial
// number, the form written here.
constexpr int32_t kSignerInfoVersion = 1;
constexpr int32_t kVersionSize = 3;  // 02 01 01

// Accepts 2 up to MAX_NO_OBJECTS - 1.
[[nodiscard]] bool isHandle(int32_t handle) noexcept { return handle >= 2 && handle < MAX_NO_OBJECTS; }

// Completes the attributes, exports them and signs their hash. A length query runs the same path,
// with zeros in place of the message digest.
[[nodiscard]] int32_t signAttributes(uint8_t* sigBuffer, bool lengthOnly, int32_t* sigLength,
                                     int32_t signContext, int32_t hashContext,
                                     int32_t certificate, int32_t hashAlgo, int32_t hashSize,
                                     int32_t authAttr, int32_t formatType,
                                     CmsAttributeData* attributeData) noexcept {
  int32_t attributes = authAttr;
  // Without attributes from the caller, a temporary object is made here to take the defaults, and
  // it is released again below.
  if (attributes == QUIL_UNUSED) {
    CreateObjectInfo create;
    setMessageCreateObjectInfo(&create, QUIL_CERTTYPE_CMS_ATTRIBUTES);
    const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                           internalMessage(MSG_DEV_CREATE_OBJECT), &create,
                                           OBJTYPE_CERTIFICATE);
    if (statusError(status)) return status;
    attributes = create.objectHandle;
  }
  int32_t status = addDefaultCmsAttributes(attributes, signContext, certificate, formatType);
  // The digest goes in after the defaults and before the export, since the exported bytes are what
  // gets hashed and embedded. A later change to the object wouldn't reach the signature.
  if (statusOK(status)) status = setCmsMessageDigest(attributes, hashContext, hashSize, lengthOnly);
  if (statusOK(status)) status = exportCmsAttributes(attributes, attributeData);
  // Just the object made here is released; one supplied by the caller stays its own, with the
  // additions still in it. Doing this before the status test covers the failure paths too.
  if (authAttr == QUIL_UNUSED) releaseCmsObject(attributes);
  if (statusError(status)) return status;

  int32_t attributeHash = QUIL_UNUSED;
  // The exported bytes are hashed with the same algorithm and size as the content, because the
  // record has a single digest identifier for both.
  status = hashCmsAttributes(hashAlgo, hashSize, attributeData->data, attributeData->length,
                             &attributeHash);
  if (statusError(status)) return status;
  status = createSignature(lengthOnly ? nullptr : sigBuffer, lengthOnly ? 0 : CMS_SIG_BUFFER,
                           sigLength, signContext, attributeHash, QUIL_UNUSED, SIGNATURE_CMS);
  releaseCmsObject(attributeHash);
  return status;
}

// Writes the SignerInfo fields in their order. The signature bytes must already contain the
// signatureAlgorithm and the OCTET STRING around the value, as nothing here adds them.
[[nodiscard]] int32_t writeSignerInfo(Stream* stream, int32_t certificate, int32_t hashAlgo,
                                      int32_t hashSize, const CmsAttributeData& attributeData,
                                      const uint8_t* signature, int32_t signatureLength) noexcept {
  // A hashSize of 0 stands for an algorithm whose identifier names no size; other sizes must lie
  // between 16 and 64 bytes.
  if (!isHandle(certificate) || hashAlgo < 200 || hashAlgo > 299 ||
      (hashSize != 0 && (hashSize < 16 || hashSize > 64)) ||
      !sanityCheckCmsAttributeData(attributeData) || signatureLength < MIN_SIGNATURE_BUFFER ||
      signatureLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  DynBuf iAndS;
  // Fetches the certificate's issuer and serial number, already encoded. From here on each way out
  // has to destroy the buffer.
  int32_t status = dynCreate(&iAndS, certificate, QUIL_IATTR_ISSUERANDSERIALNUMBER);
  if (statusError(status)) return status;
  const int32_t hashIDsize = sizeofHashAlgoID(hashAlgo, hashSize);
  if (statusError(hashIDsize)) {
    dynDestroy(&iAndS);
    return hashIDsize;
  }
  // The SEQUENCE header needs the content length before the content is written. The 64-bit sum
  // can't overflow; for example, 3 version bytes, 60 of issuer and serial, a 13-byte identifier,
  // no attributes and a 272-byte signature give 348. Each part counted must be written below, or
  // the header would be wrong.
  const int64_t contentLength = int64_t{kVersionSize} + iAndS.length + hashIDsize +
                                attributeData.length + signatureLength;
  status = writeSequence(stream, contentLength);
  if (statusOK(status)) status = writeShortInteger(stream, kSignerInfoVersion, TAG_DEFAULT);
  if (statusOK(status)) status = swrite(stream, iAndS.data, iAndS.length);
  if (statusOK(status)) status = writeHashAlgoID(stream, hashAlgo, hashSize);
  // The attributes are optional, so an empty set leaves out the field, tag included.
  if (statusOK(status) && attributeData.length > 0) {
    status = swrite(stream, attributeData.data, attributeData.length);
  }
  if (statusOK(status)) status = swrite(stream, signature, signatureLength);
  dynDestroy(&iAndS);
  return status;
}

}  // namespace

// Signs in one of three ways: over the content hash itself, over a fresh set of default
// attributes, or over the caller's attributes once completed. A null signature asks for the
// length. *signatureLength stays 0 on failure.
int32_t createSignatureCMS(void* signature, int32_t sigMaxLength, int32_t* signatureLength,
                           int32_t signContext, int32_t hashContext, int32_t useDefaultAuthAttr,
                           int32_t authAttr, int32_t tspSession, int32_t formatType) noexcept {
  if (signatureLength == nullptr) return QUIL_ERROR_INTERNAL;
  *signatureLength = 0;
  const bool useDefault = useDefaultAuthAttr == TRUE_WORD;
  // A length query must pass a size of 0 along with the null buffer. Default attributes and the
  // caller's own exclude each other, so useDefault together with an authAttr is refused.
  if ((signature != nullptr &&
       (sigMaxLength < MIN_SIGNATURE_BUFFER || sigMaxLength > MAX_BUFFER_SIZE)) ||
      (signature == nullptr && sigMaxLength != 0) || !isHandle(signContext) ||
      !isHandle(hashContext) || (!useDefault && useDefaultAuthAttr != FALSE_WORD) ||
      (authAttr != QUIL_UNUSED && (useDefault || !isHandle(authAttr))) ||
      (tspSession != QUIL_UNUSED && !isHandle(tspSession)) ||
      (formatType != QUIL_FORMAT_CMS && formatType != QUIL_FORMAT_SMIME)) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool lengthOnly = signature == nullptr;
  // Clears up to 16 bytes at the start, so an early failure doesn't leave the beginning of an
  // older record in the buffer.
  if (!lengthOnly) std::memset(signature, 0, static_cast<size_t>(std::min(sigMaxLength, 16)));
  int32_t hashAlgo = 0, hashSize = 0;
  int32_t status = getSigHashParams(hashContext, &hashAlgo, &hashSize);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
  // Only the sized families name their size in the digest identifier.
  const int32_t namedSize = cmsHashHasSize(hashAlgo) ? hashSize : 0;
  int32_t certificate = QUIL_UNUSED;
  // The certificate attached to the signing key supplies the issuer and serial number that
  // identify the signer, so a key without one can't sign here.
  status = krnlSendMessage(signContext, internalMessage(MSG_GET_DEPENDENT), &certificate,
                           OBJTYPE_CERTIFICATE);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM1 : status;
  // Timestamps come from a TSP session, which doesn't exist yet; a length query only reserves
  // room for the token.
  if (tspSession != QUIL_UNUSED && !lengthOnly) return QUIL_ERROR_NOTAVAIL;

  uint8_t sigBuffer[CMS_SIG_BUFFER];
  int32_t sigLength = 0;
  // Zero-initialised, because the direct path leaves it untouched: length 0 then makes the writer
  // skip the field, and the free below runs on either path.
  CmsAttributeData attributeData{};
  if (!useDefault && authAttr == QUIL_UNUSED) {
    // No attributes were asked for, so the content hash is signed as it is.
    status = createSignature(lengthOnly ? nullptr : sigBuffer, lengthOnly ? 0 : CMS_SIG_BUFFER,
                             &sigLength, signContext, hashContext, QUIL_UNUSED, SIGNATURE_CMS);
  } else {
    status = signAttributes(sigBuffer, lengthOnly, &sigLength, signContext, hashContext,
                            certificate, hashAlgo, hashSize, authAttr, formatType,
                            &attributeData);
  }
  // A length outside 1 to CMS_SIG_BUFFER would make the writer read beyond sigBuffer, so it stops
  // here.
  if (statusOK(status) && (sigLength < 1 || sigLength > CMS_SIG_BUFFER)) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status)) {
    Stream stream;
    // For a length query the stream has no buffer behind it and the position alone counts, which
    // gives the size from the same writing code.
    sMemOpenOpt(&stream, signature, sigMaxLength);
    status = writeSignerInfo(&stream, certificate, hashAlgo, namedSize, attributeData,
                             sigBuffer, sigLength);
    if (statusOK(status)) *signatureLength = stell(&stream);
    (void)sMemDisconnect(&stream);
    // A partly written record is wiped. The test for lengthOnly matters because a query has no
    // buffer to wipe.
    if (!lengthOnly && statusError(status)) wipeBuffer(signature, sigMaxLength);
  }
  // This has to follow the writing, which still reads the exported attributes.
  freeCmsAttributeData(&attributeData);
  wipeBuffer(sigBuffer, sizeof(sigBuffer));
  // Added after the record's own size, so a query with a session reports the record plus
  // CMS_TIMESTAMP_RESERVE.
  if (statusOK(status) && lengthOnly && tspSession != QUIL_UNUSED) {
    *signatureLength += CMS_TIMESTAMP_RESERVE;
  }
  return status;
}

}  // namespace qv
