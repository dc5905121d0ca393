// Taking a public key into a certificate object: from a context (its SubjectPublicKeyInfo as
// data, the context itself not attached) or from a request's key data.
#include <cstdlib>
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"

namespace qv {

namespace {

// Gives a certificate object its public key as an allocated SubjectPublicKeyInfo block, with
// algorithm, features and key ID beside it. copyPublicKeyInfo checks the target and picks the
// source: copyFromContext asks the kernel for the values, copyFromRequest duplicates what a
// request holds. Both write the key fields only when nothing can fail any more, and end in
// takeKeyInfo, which hands the block over. An object takes a key once, and the limit below bounds
// the block from either source.
inline constexpr int32_t MAX_KEYINFO_COPY = 16384;

// A key counts as present in either form, as an attached context (keyContext other than -1) or as
// data.
[[nodiscard]] int32_t refuseIfKeyPresent(CertificateInfo* certInfo) noexcept {
  if (certInfo->keyContext != -1 || certInfo->keyInfo != nullptr) {
    return setCertError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_INITED);
  }
  return QUIL_OK;
}

// Takes ownership of the malloc'ed block, so the caller must not free it afterwards. keyInfoCopy
// owns it and keyInfo is the pointer that gets read. The flag is what copyCertRequest later tests
// to find the key here and not in a context.
void takeKeyInfo(CertificateInfo* certInfo, uint8_t* keyInfo, int32_t length) noexcept {
  std::free(certInfo->keyInfoCopy);
  certInfo->keyInfoCopy = keyInfo;
  certInfo->keyInfo = keyInfo;
  certInfo->keyInfoLength = length;
  certSetFlag(certInfo, CERTFLAG_KEY_AS_DATA);
}

// A placeholder CA's usage follows what its key can do.
[[nodiscard]] int32_t checkPlaceholderKey(CertificateInfo* certInfo, int32_t context) noexcept {
  int32_t isPlaceholder = FALSE_WORD;
  // An object that isn't a placeholder, or can't tell, keeps its key usage.
  if (statusError(getCertComponent(certInfo, QUIL_ATTR_CERT_PLACEHOLDER, &isPlaceholder)) ||
      isPlaceholder != TRUE_WORD) {
    return QUIL_OK;
  }
  // Either half of a signature key is enough, as a public key can only check signatures; a key
  // that can do neither is refused.
  if (!checkContextCapability(context, MSG_CHECK_PKC_SIGCHECK) &&
      !checkContextCapability(context, MSG_CHECK_PKC_SIGN)) {
    return setCertError(certInfo, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ATTR_VALUE,
                        QUIL_ERROR_INVALID);
  }
  const bool canEncipher = checkContextCapability(context, MSG_CHECK_PKC_ENCRYPT) ||
                           checkContextCapability(context, MSG_CHECK_PKC_DECRYPT);
  // The value depends on the key alone, so an earlier usage is removed whole and not merged.
  if (checkAttributePresent(certInfo->attributes, QUIL_ATTR_EXT_KEYUSAGE)) {
    const int32_t status = deleteWholeAttribute(&certInfo->attributes, &certInfo->attributeCursor,
                                                QUIL_ATTR_EXT_KEYUSAGE, &certInfo->selection);
    if (statusError(status)) return status;
  }
  // The two values differ in one bit: 0x63 with 0x04 added is 0x67, for a key that can encrypt or
  // decrypt.
  return addAttributeField(&certInfo->attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                           canEncipher ? 0x67 : 0x63, 0, &certInfo->errorLocus,
                           &certInfo->errorType);
}

// Works on any object that has a context behind it, because it first asks for the dependent
// context and then reads everything from that. The key values are gathered in locals until the
// last read has succeeded.
[[nodiscard]] int32_t copyFromContext(CertificateInfo* certInfo, int32_t cryptHandle) noexcept {
  int32_t context = QUIL_UNUSED;
  int32_t status = krnlSendMessage(cryptHandle, internalMessage(MSG_GET_DEPENDENT), &context,
                                   OBJTYPE_CONTEXT);
  if (statusError(status)) {
    return setCertError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, QUIL_ERRTYPE_ATTR_VALUE,
                        status);
  }
  // Comes before the reads, so a key that a placeholder can't use is turned away early.
  status = checkPlaceholderKey(certInfo, context);
  if (statusError(status)) return status;

  int32_t algorithm = 0;
  int32_t features = 0;
  uint8_t keyId[KEYID_SIZE];
  MessageData msgData{};
  status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), &algorithm,
                           QUIL_ATTR_CTX_ALGO);
  if (statusOK(status)) {
    status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), &features,
                             QUIL_IATTR_KEY_FLAGS);
  }
  if (statusOK(status)) {
    setMessageData(&msgData, keyId, KEYID_SIZE);
    status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_KEYID);
  }
  if (statusOK(status)) {
    // The first read has no buffer and only gets the length; the second, further down, fills a
    // block of that size.
    setMessageData(&msgData, nullptr, 0);
    status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_KEY_SPKI);
  }
  if (statusError(status)) return status;
  const int32_t length = msgData.length;
  // Checked before the cast to size_t, where a negative length would turn into a huge one.
  if (length < 1 || length > MAX_KEYINFO_COPY) return QUIL_ERROR_BADDATA;
  auto* keyInfo = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
  if (keyInfo == nullptr) return QUIL_ERROR_MEMORY;
  setMessageData(&msgData, keyInfo, length);
  status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_IATTR_KEY_SPKI);
  if (statusError(status)) {
    std::free(keyInfo);
    return status;
  }
  // Nothing below can fail, so the algorithm, features, key ID and block always belong to the same
  // key.
  certInfo->keyAlgorithm = algorithm;
  certInfo->keyFeatures = features;
  std::memcpy(certInfo->keyId, keyId, KEYID_SIZE);
  takeKeyInfo(certInfo, keyInfo, msgData.length);
  return QUIL_OK;
}

// Makes a block of its own, so the certificate doesn't depend on the request's memory once the
// request is released. The values beside the key are taken over as they are, not worked out again.
[[nodiscard]] int32_t copyFromRequest(CertificateInfo* certInfo,
                                      const CertificateInfo* request) noexcept {
  if (request->type != QUIL_CERTTYPE_PKCS10_REQUEST &&
      request->type != QUIL_CERTTYPE_CRMF_REQUEST) {
    return QUIL_ERROR_INTERNAL;
  }
  if (request->keyInfo == nullptr || request->keyInfoLength < 1 ||
      request->keyInfoLength > MAX_KEYINFO_COPY) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* keyInfo = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(request->keyInfoLength)));
  if (keyInfo == nullptr) return QUIL_ERROR_MEMORY;
  std::memcpy(keyInfo, request->keyInfo, static_cast<size_t>(request->keyInfoLength));
  certInfo->keyAlgorithm = request->keyAlgorithm;
  certInfo->keyFeatures = request->keyFeatures;
  std::memcpy(certInfo->keyId, request->keyId, KEYID_SIZE);
  takeKeyInfo(certInfo, keyInfo, request->keyInfoLength);
  return QUIL_OK;
}

}  // namespace

// Exactly one source must be given: a handle with a null srcCertInfo, or QUIL_UNUSED with a
// request. Giving both is an internal error, as is a target type outside the range below.
int32_t copyPublicKeyInfo(CertificateInfo* certInfo, int32_t cryptHandle,
                          const CertificateInfo* srcCertInfo) noexcept {
  if (certInfo == nullptr || certInfo->type < QUIL_CERTTYPE_CERTIFICATE ||
      certInfo->type > QUIL_CERTTYPE_CRMF_REQUEST) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = refuseIfKeyPresent(certInfo);
  if (statusError(status)) return status;
  if (srcCertInfo == nullptr) {
    if (cryptHandle < 2 || cryptHandle >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
    return copyFromContext(certInfo, cryptHandle);
  }
  if (cryptHandle != QUIL_UNUSED) return QUIL_ERROR_INTERNAL;
  return copyFromRequest(certInfo, srcCertInfo);
}

}  // namespace qv
