// The certificate object's actions: signing, signature checking, export, and the lock
// notification that saves and restores the cursor state around another component's use.
#include "certificates/cert_io.h"
#include "certificates/checks.h"
#include "certificates/object_internal.h"
#include "streams/stream.h"

namespace qv {
namespace {

inline constexpr int32_t MAX_LOCK_DEPTH = MAX_CERT_MESSAGE_VALUE;

[[nodiscard]] bool isSingleCertFormat(int32_t format) noexcept {
  return format == QUIL_CERTFORMAT_CERTIFICATE || format == QUIL_CERTFORMAT_TEXT_CERTIFICATE ||
         format == QUIL_CERTFORMAT_TEXT_CERTIFICATE_ALT;
}

// The types that carry no signature of their own are encoded on their first export.
[[nodiscard]] bool isEncodedOnExport(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_REVOCATION_REQUEST || type == QUIL_CERTTYPE_RTCS_REQUEST ||
         type == QUIL_CERTTYPE_RTCS_RESPONSE || type == QUIL_CERTTYPE_OCSP_REQUEST ||
         type == QUIL_CERTTYPE_PKIUSER;
}

[[nodiscard]] bool keyPasses(int32_t key, int32_t checkType) noexcept {
  return statusOK(krnlSendMessage(key, internalMessage(MSG_CHECK), nullptr, checkType));
}

// CMS attribute sets leave as their bare body, written straight into the caller's buffer.
[[nodiscard]] int32_t exportCmsAttributes(CertificateInfo* certInfo, void* buffer,
                                          int32_t bufferLength, int32_t* length) noexcept {
  const WriteCertFunction writer = getCertWriteFunction(QUIL_CERTTYPE_CMS_ATTRIBUTES);
  if (writer == nullptr) return QUIL_ERROR_NOTAVAIL;
  Stream stream;
  sMemOpenOpt(&stream, buffer, bufferLength);
  int32_t status = writer(&stream, certInfo, nullptr, QUIL_UNUSED);
  const int32_t written = stell(&stream);
  if (buffer != nullptr) {
    (void)sMemDisconnect(&stream);
  } else {
    (void)sMemClose(&stream);
  }
  if (statusOK(status) && written < 0) status = QUIL_ERROR_INTERNAL;
  if (statusError(status)) return status;
  *length = written;
  return QUIL_OK;
}

}  // namespace

int32_t notifyCertLock(CertificateInfo* certInfo, int32_t lockValue) noexcept {
  CertCertInfo* chainInfo =
      certInfo->type == QUIL_CERTTYPE_CERTCHAIN ? certCertInfo(certInfo) : nullptr;
  if (lockValue != FALSE_WORD) {
    // Only the outermost lock saves: an inner one must not overwrite what the application had.
    if (certInfo->lockDepth < 0 || certInfo->lockDepth >= MAX_LOCK_DEPTH) {
      return QUIL_ERROR_INTERNAL;
    }
    if (certInfo->lockDepth++ > 0) return QUIL_OK;
    certInfo->savedChainPosition = (chainInfo != nullptr) ? chainInfo->chainPos : 0;
    certInfo->savedSelection = certInfo->selection;
    certInfo->savedAttributeCursor = certInfo->attributeCursor;
    return QUIL_OK;
  }
  if (certInfo->lockDepth <= 0) return QUIL_ERROR_INTERNAL;
  if (--certInfo->lockDepth > 0) return QUIL_OK;
  if (chainInfo != nullptr) chainInfo->chainPos = certInfo->savedChainPosition;
  certInfo->selection = certInfo->savedSelection;
  certInfo->attributeCursor = certInfo->savedAttributeCursor;
  return QUIL_OK;
}

int32_t processCertSign(CertificateInfo* certInfo, int32_t signContext) noexcept {
  if (certInfo->encodedObject != nullptr) return QUIL_ERROR_INTERNAL;
  if (!keyPasses(signContext, MSG_CHECK_CA_SIGN)) {
    // Issued-only objects need a CA key; the rest may be self-signed by an ordinary one, and a
    // CRMF request may be for an encryption-only key.
    const int32_t type = certInfo->type;
    if (type == QUIL_CERTTYPE_ATTRIBUTE_CERT || type == QUIL_CERTTYPE_CERTCHAIN ||
        type == QUIL_CERTTYPE_CRL) {
      return QUIL_ARGERROR_VALUE;
    }
    const bool usable =
        keyPasses(signContext, MSG_CHECK_PKC_SIGN) ||
        (type == QUIL_CERTTYPE_CRMF_REQUEST && keyPasses(signContext, MSG_CHECK_PKC_DECRYPT));
    if (!usable) return QUIL_ARGERROR_VALUE;
  }
  certInfo->errorLocus = 0;
  certInfo->errorType = 0;
  return signCert(certInfo, signContext);
}

int32_t processCertSigCheck(CertificateInfo* certInfo, int32_t checkObject) noexcept {
  // Responses can be checked before they are encoded: the responder's entries are the point.
  const bool responseType = certInfo->type == QUIL_CERTTYPE_RTCS_RESPONSE ||
                            certInfo->type == QUIL_CERTTYPE_OCSP_RESPONSE;
  if (certInfo->encodedObject == nullptr && !responseType) return QUIL_ERROR_INTERNAL;
  certInfo->errorLocus = 0;
  certInfo->errorType = 0;
  return checkCertValidity(certInfo, checkObject);
}

int32_t processCertExport(CertificateInfo* certInfo, void* messageDataPtr,
                          int32_t format) noexcept {
  auto* msgData = static_cast<MessageData*>(messageDataPtr);
  if (msgData == nullptr || format < QUIL_CERTFORMAT_CERTIFICATE || format > QUIL_CERTFORMAT_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  void* buffer = msgData->data;
  const int32_t bufferLength = msgData->length;
  const bool sizeQuery = buffer == nullptr && bufferLength == 0;
  if (!sizeQuery && (buffer == nullptr || bufferLength < 1 || bufferLength > MAX_BUFFER_SIZE)) {
    return QUIL_ERROR_INTERNAL;
  }
  msgData->length = 0;

  if (certInfo->type == QUIL_CERTTYPE_CMS_ATTRIBUTES) {
    if (format != QUIL_ICERTFORMAT_DATA) return QUIL_ERROR_INTERNAL;
    return exportCmsAttributes(certInfo, buffer, bufferLength, &msgData->length);
  }
  if (certInfo->encodedObject == nullptr && isEncodedOnExport(certInfo->type)) {
    const int32_t status = signCert(certInfo, QUIL_UNUSED);
    if (statusError(status)) return status;
  }
  const auto exportOne = [&](CertificateInfo* target) noexcept {
    if (target->encodedObject == nullptr && !certHasFlag(target, CERTFLAG_CERT_SET)) {
      return QUIL_ERROR_INTERNAL;
    }
    return exportCert(buffer, bufferLength, &msgData->length, format, target);
  };
  // A chain whose cursor is above the leaf gives that certificate for the one-certificate forms.
  if (isSingleCertFormat(format)) return withSelectedCert(certInfo, exportOne);
  return exportOne(certInfo);
}

}  // namespace qv
