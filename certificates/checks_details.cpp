// The one place a certificate object's signature is verified, after its compliance checks, and
// the check of an object that names no checker (its own key, or the issuer its owner trusts).
#include <cstring>

#include "certificates/checks_internal.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

// checkSelfSignedCert picks the issuer and key, then hands over to checkCertDetails, which runs
// the compliance rules before the signature. Each has its own checkpoints, so one function's trace
// can't stand in for the other's.
constexpr int32_t CFI_DETAILS_ENTRY = 1, CFI_DETAILS_COMPLY = 15, CFI_DETAILS_EXIT = 21;
constexpr int32_t CFI_SELF_ENTRY = 18, CFI_SELF_ISSUER = 20, CFI_SELF_EXIT = 24;
// A key identifier longer than this makes getFieldString return false, so it is treated as absent
// in the comparison.
constexpr int32_t MAX_KEYIDENTIFIER = 64;

// False means the plain X.509 layout, for which the caller passes a null format to
// checkX509signature.
[[nodiscard]] bool formatFor(int32_t formatInfo, X509SigFormatInfo* info) noexcept {
  switch (formatInfo) {
    case SIGFORMAT_CRMF:
      // ProofOfPossession: signature [1] POPOSigningKey
      *info = X509SigFormatInfo{1, FALSE_WORD, 0};
      return true;
    case SIGFORMAT_OCSP:
      // optionalSignature [0] EXPLICIT Signature
      *info = X509SigFormatInfo{0, TRUE_WORD, 0};
      return true;
    default:
      return false;
  }
}

// A failed signature names the wrong issuer when both key identifiers exist and differ.
[[nodiscard]] int32_t classifyBadSignature(const CertificateInfo* subjectCertInfo,
                                           const CertificateInfo* issuerCertInfo) noexcept {
  uint8_t authorityKeyId[MAX_KEYIDENTIFIER], subjectKeyId[MAX_KEYIDENTIFIER];
  int32_t authorityLength = 0, subjectLength = 0;
  // The lengths are compared before the bytes, so memcmp runs only over two identifiers of equal
  // length. If either is missing, nothing shows that the issuer is the wrong one, and the failure
  // stays QUIL_ERROR_BADDATA.
  if (getFieldString(subjectCertInfo, QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_KEYIDENTIFIER,
                     authorityKeyId, MAX_KEYIDENTIFIER, &authorityLength) &&
      getFieldString(issuerCertInfo, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, subjectKeyId,
                     MAX_KEYIDENTIFIER, &subjectLength) &&
      (authorityLength != subjectLength ||
       std::memcmp(authorityKeyId, subjectKeyId, static_cast<size_t>(subjectLength)) != 0)) {
    return QUIL_ERROR_SIGNATURE;
  }
  return QUIL_ERROR_BADDATA;
}

// Any failure of the message counts as not trusted. The handle is copied because the message takes
// a non-const pointer.
[[nodiscard]] bool trustedImplicitly(const CertificateInfo* certInfo) noexcept {
  int32_t handle = certInfo->objectHandle;
  return statusOK(krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_USER_TRUST_MGMT),
                                  &handle, MSG_TRUSTMGMT_CHECK));
}

// checkCertDetails accepts a handle from 2 to 1023 or QUIL_UNUSED, so smaller values are turned
// into the latter.
[[nodiscard]] int32_t keyOf(const CertificateInfo* certInfo) noexcept {
  return certInfo->keyContext >= 2 ? certInfo->keyContext : QUIL_UNUSED;
}

// Only QUIL_ERROR_INVALID comes with a field to blame; other statuses pass through and leave the
// object's stored error as it was.
int32_t recordError(CertificateInfo* certInfo, int32_t errorLocus, int32_t errorType,
                    int32_t status) noexcept {
  if (status == QUIL_ERROR_INVALID && errorLocus != 0) {
    return setCertError(certInfo, errorLocus, errorType, status);
  }
  // Covers failures without a locus, such as an unknown critical extension, which checkCert
  // reports with locus 0 and a constraint type.
  if (status == QUIL_ERROR_INVALID && errorType != 0) {
    return setCertError(certInfo, errorLocus, errorType, status);
  }
  return status;
}

}  // namespace

int32_t checkCertDetails(CertificateInfo* subjectCertInfo, CertificateInfo* issuerCertInfo,
                         int32_t iIssuerPubKey, int32_t formatInfo, bool trustAnchorCheck,
                         bool trustedIssuer, bool shortCircuitCheck, int32_t* errorLocus,
                         int32_t* errorType) noexcept {
  // The types accepted are the range from certificate to CRL, plus OCSP responses.
  if (subjectCertInfo == nullptr || errorLocus == nullptr || errorType == nullptr ||
      (iIssuerPubKey != QUIL_UNUSED && (iIssuerPubKey < 2 || iIssuerPubKey > 1023)) ||
      formatInfo < SIGFORMAT_X509 || formatInfo > SIGFORMAT_OCSP ||
      !((subjectCertInfo->type >= QUIL_CERTTYPE_CERTIFICATE &&
         subjectCertInfo->type <= QUIL_CERTTYPE_CRL) ||
        subjectCertInfo->type == QUIL_CERTTYPE_OCSP_RESPONSE)) {
    return QUIL_ERROR_INTERNAL;
  }
  CfiTrace trace{0};
  cfiStep(&trace, CFI_DETAILS_ENTRY);
  const int32_t expected = cfiExpected(CFI_DETAILS_ENTRY, CFI_DETAILS_COMPLY, CFI_DETAILS_EXIT);
  *errorLocus = 0;
  *errorType = 0;
  int32_t status = QUIL_OK;
  // With shortCircuitCheck set, the caller has already run the basic checks.
  if (!shortCircuitCheck && isCertCertType(subjectCertInfo->type)) {
    status = checkCertBasic(subjectCertInfo);
    if (statusError(status)) {
      *errorLocus = subjectCertInfo->errorLocus;
      *errorType = subjectCertInfo->errorType;
      return status;
    }
  }
  // A signature checked before vouches for its issuer and for the object's own key; a bare key
  // given without an issuer may be any key, so the signature is checked against it again.
  const bool alreadyChecked =
      certHasFlag(subjectCertInfo, CERTFLAG_SIGNATURE_CHECKED) &&
      (issuerCertInfo != nullptr || iIssuerPubKey == subjectCertInfo->keyContext);
  if (issuerCertInfo != nullptr) {
    // The issuer's trust is passed on as checkCert's short-circuit flag, which lets it reuse a
    // recorded check level. This runs even when the signature was verified earlier, because
    // validity and trust can change.
    status = checkCert(subjectCertInfo, issuerCertInfo, trustedIssuer, errorLocus, errorType);
    if (statusError(status)) return status;
    if (trustAnchorCheck && !certHasFlag(issuerCertInfo, CERTFLAG_SELF_SIGNED)) {
      // A trusted certificate that isn't self-signed has nothing above it to check against.
      cfiStep(&trace, CFI_DETAILS_COMPLY);
      cfiStep(&trace, CFI_DETAILS_EXIT);
      return cfiVerify(trace, expected);
    }
  }
  cfiStep(&trace, CFI_DETAILS_COMPLY);
  // The signature step is left out when it was done before, when no key was given, or when the
  // owner trusts the subject itself. Trust is asked for last, and only if the issuer isn't already
  // trusted, which saves a kernel message.
  if (alreadyChecked || iIssuerPubKey == QUIL_UNUSED ||
      (!trustedIssuer && trustedImplicitly(subjectCertInfo))) {
    cfiStep(&trace, CFI_DETAILS_EXIT);
    return cfiVerify(trace, expected);
  }
  // The signature is verified over the encoded bytes, so an object that hasn't been encoded can't
  // get past this point.
  if (subjectCertInfo->encodedObject == nullptr || subjectCertInfo->encodedObjectLength < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  X509SigFormatInfo sigFormat{};
  const bool hasFormat = formatFor(formatInfo, &sigFormat);
  status = checkX509signature(subjectCertInfo->encodedObject, subjectCertInfo->encodedObjectLength,
                              iIssuerPubKey, hasFormat ? &sigFormat : nullptr);
  if (statusError(status)) {
    // Only QUIL_ERROR_BADDATA is refined, and only with an issuer certificate to compare
    // identifiers with; other errors return unchanged.
    if (status == QUIL_ERROR_BADDATA && issuerCertInfo != nullptr) {
      return classifyBadSignature(subjectCertInfo, issuerCertInfo);
    }
    return status;
  }
  // Set only after the signature has verified, since later calls rely on this flag to skip that
  // work.
  certSetFlag(subjectCertInfo, CERTFLAG_SIGNATURE_CHECKED);
  cfiStep(&trace, CFI_DETAILS_EXIT);
  return cfiVerify(trace, expected);
}

int32_t checkSelfSignedCert(CertificateInfo* certInfo, int32_t formatInfo) noexcept {
  if (certInfo == nullptr || formatInfo < SIGFORMAT_X509 || formatInfo > SIGFORMAT_OCSP) {
    return QUIL_ERROR_INTERNAL;
  }
  CfiTrace trace{0};
  cfiStep(&trace, CFI_SELF_ENTRY);
  const int32_t expected = cfiExpected(CFI_SELF_ENTRY, CFI_SELF_ISSUER, CFI_SELF_EXIT);
  int32_t status = QUIL_OK;
  if (isCertCertType(certInfo->type)) {
    status = checkCertBasic(certInfo);
    // No recordError is needed, as checkCertBasic stores the locus and type of a failed rule in
    // the object itself.
    if (statusError(status)) return status;
  }
  int32_t errorLocus = 0, errorType = 0;
  if (certHasFlag(certInfo, CERTFLAG_SELF_SIGNED)) {
    cfiStep(&trace, CFI_SELF_ISSUER);
    // The object serves as both subject and issuer and is checked with its own key. The last flag
    // is true because the basic checks have just run.
    status = checkCertDetails(certInfo, certInfo, keyOf(certInfo), formatInfo, false, false,
                              true, &errorLocus, &errorType);
  } else if ((certInfo->type == QUIL_CERTTYPE_CERTIFICATE ||
              certInfo->type == QUIL_CERTTYPE_ATTRIBUTE_CERT) &&
             trustedImplicitly(certInfo)) {
    // The owner's trust settles the matter, so status stays QUIL_OK and no issuer is looked up.
    cfiStep(&trace, CFI_SELF_ISSUER);
  } else {
    // The message takes the object's own handle in this variable and replaces it with the
    // issuer's.
    int32_t issuerHandle = certInfo->objectHandle;
    status = krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_USER_TRUST_MGMT),
                             &issuerHandle, MSG_TRUSTMGMT_GETISSUER);
    if (statusError(status)) return QUIL_ARGERROR_VALUE;
    void* issuerPtr = nullptr;
    status = krnlAcquireObject(issuerHandle, OBJTYPE_CERTIFICATE, &issuerPtr, QUIL_ARGERROR_VALUE);
    // An argument error here concerns the issuer's handle, which the caller never passed, so it is
    // reported against the object instead.
    if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_OBJECT : status;
    auto* issuerCertInfo = static_cast<CertificateInfo*>(issuerPtr);
    cfiStep(&trace, CFI_SELF_ISSUER);
    // The status is tested only after the release that follows, so the issuer is let go on failure
    // as well as on success.
    status = checkCertDetails(certInfo, issuerCertInfo, keyOf(issuerCertInfo), formatInfo, false,
                              false, true, &errorLocus, &errorType);
    (void)krnlReleaseObject(issuerHandle);
  }
  if (statusError(status)) {
    // Argument errors from deeper calls refer to parameters the caller didn't supply, so they too
    // become an error about the object.
    if (isArgError(status)) return QUIL_ARGERROR_OBJECT;
    return recordError(certInfo, errorLocus, errorType, status);
  }
  cfiStep(&trace, CFI_SELF_EXIT);
  return cfiVerify(trace, expected);
}

}  // namespace qv
