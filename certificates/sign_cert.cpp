// MSG_CERT_SIGN: decides between signing and sealing, finds and checks the issuer behind the key,
// fills in the defaults signing needs, and leaves the object holding its final encoding.
#include <cstdlib>
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/chain.h"
#include "certificates/checks_internal.h"
#include "certificates/components.h"

namespace qv {
namespace {

// Turns a certificate object into its final encoding, signed with a key or sealed without a
// signature. signCert picks the mode, takes the object itself or the certificate attached to the
// key as issuer, and holds that issuer while signWithIssuer works. There the issuer is checked
// first, then chain, times, serial number and hash algorithm are filled in, and createSignedObject
// comes last, since it encodes the fields as they then stand. After a successful signature
// signCert sets the object's flags and, for some types, reads the fresh encoding back into it.
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int32_t OCSP_USAGE = KEYUSAGE_SIGN | KEYUSAGE_NONREPUDIATION;

[[nodiscard]] bool needsIssuer(int32_t type) noexcept {
  return isCertCertType(type) || isCertRevType(type);
}

// A range test only. QUIL_UNUSED fails it, so a caller that allows having no key must test for
// that value separately.
[[nodiscard]] bool isValidKeyHandle(int32_t handle) noexcept { return handle >= 2 && handle <= 1023; }

// Either permission is enough: the second query runs only when the CA-signing check fails, so a
// plain signing key passes too.
[[nodiscard]] bool canSign(int32_t signContext) noexcept {
  return statusOK(krnlSendMessage(signContext, internalMessage(MSG_CHECK), nullptr,
                                  MSG_CHECK_CA_SIGN)) ||
         statusOK(krnlSendMessage(signContext, internalMessage(MSG_CHECK), nullptr,
                                  MSG_CHECK_PKC_SIGN));
}

// The sum is 64-bit and the callers keep days within 1 to 7300, so at most 630,720,000 seconds are
// added before the cap applies. With 365 days the end is start + 31,536,000.
[[nodiscard]] int64_t capTime(int64_t start, int64_t days) noexcept {
  const int64_t end = start + days * SECONDS_PER_DAY;
  return end > MAX_TIME_VALUE ? MAX_TIME_VALUE : end;
}

// Asks the object that owns the certificate, not the certificate itself, so the defaults follow
// the owner's settings.
int32_t ownerOption(const CertificateInfo* certInfo, int32_t option, int32_t* value) noexcept {
  return krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), value, option);
}

// MIN_TIME_VALUE itself counts as unset, which lets setDefaultTimes tell an empty field from a
// time that must be kept.
[[nodiscard]] bool timeSet(int64_t value) noexcept { return value > MIN_TIME_VALUE; }

// Validity, update times and the default revocation time the object still lacks.
int32_t setDefaultTimes(CertificateInfo* certInfo, int64_t now) noexcept {
  // Both bounds are excluded. A bad clock fails a certificate only when validFrom must come from
  // it, while a CRL or OCSP response fails even with its times preset.
  const bool nowValid = now > MIN_TIME_VALUE && now < MAX_TIME_VALUE;
  if (isCertCertType(certInfo->type)) {
    if (!timeSet(certInfo->validFrom)) {
      if (!nowValid) {
        return setCertError(certInfo, QUIL_ATTR_CERT_VALIDFROM, QUIL_ERRTYPE_ATTR_VALUE,
                            QUIL_ERROR_NOTINITED);
      }
      certInfo->validFrom = now;
    }
    if (!timeSet(certInfo->validTo)) {
      // The end is computed from validFrom, which may have been set earlier and not by the branch
      // above, so it must lie strictly between the limits. A preset validTo skips this test along
      // with the owner lookup.
      if (certInfo->validFrom <= MIN_TIME_VALUE || certInfo->validFrom >= MAX_TIME_VALUE) {
        return setCertError(certInfo, QUIL_ATTR_CERT_VALIDFROM, QUIL_ERRTYPE_ATTR_VALUE,
                            QUIL_ERROR_NOTINITED);
      }
      int32_t days = 0;
      const int32_t status = ownerOption(certInfo, QUIL_ATTR_OPT_CERT_VALIDITY, &days);
      if (statusError(status)) return status;
      if (days < 1 || days > 7300) return QUIL_ERROR_INTERNAL;
      certInfo->validTo = capTime(certInfo->validFrom, days);
    }
    return QUIL_OK;
  }
  if (certInfo->type != QUIL_CERTTYPE_CRL && certInfo->type != QUIL_CERTTYPE_OCSP_RESPONSE) {
    return QUIL_OK;
  }
  if (!nowValid) {
    return setCertError(certInfo, QUIL_ATTR_CERT_VALIDFROM, QUIL_ERRTYPE_ATTR_VALUE,
                        QUIL_ERROR_NOTINITED);
  }
  if (!timeSet(certInfo->validFrom)) certInfo->validFrom = now;
  if (!timeSet(certInfo->validTo)) {
    // An OCSP response without an end time gets the current time. A CRL gets validFrom plus the
    // owner's update interval, so 30 days add 2,592,000 seconds.
    if (certInfo->type == QUIL_CERTTYPE_OCSP_RESPONSE) {
      certInfo->validTo = now;
    } else {
      int32_t days = 0;
      const int32_t status = ownerOption(certInfo, QUIL_ATTR_OPT_CERT_UPDATEINTERVAL, &days);
      if (statusError(status)) return status;
      if (days < 1 || days > 7300) return QUIL_ERROR_INTERNAL;
      certInfo->validTo = capTime(certInfo->validFrom, days);
    }
  }
  CertRevInfo* revInfo = certRevInfo(certInfo);
  if (revInfo != nullptr && !timeSet(revInfo->defaultRevocationTime)) {
    revInfo->defaultRevocationTime = now;
  }
  return QUIL_OK;
}

// The issuer rules of the object type, against the acquired issuer (or the object itself).
int32_t checkIssuer(CertificateInfo* certInfo, const CertificateInfo* issuerCertInfo,
                    int32_t signContext, bool isSelfSigned, int32_t level) noexcept {
  int32_t errorLocus = 0, errorType = 0, status = QUIL_OK;
  if (issuerCertInfo->type != QUIL_CERTTYPE_CERTIFICATE &&
      issuerCertInfo->type != QUIL_CERTTYPE_CERTCHAIN && !isSelfSigned) {
    return QUIL_ARGERROR_VALUE;
  }
  const bool isOcsp = certInfo->type == QUIL_CERTTYPE_OCSP_REQUEST ||
                      certInfo->type == QUIL_CERTTYPE_OCSP_RESPONSE;
  // A self-signed certificate must hold the public half of the key that signs it, so the ID read
  // from the context is matched with the object's own. The length test comes before memcmp, which
  // could otherwise compare bytes of keyId that were never filled.
  if (isSelfSigned && isCertCertType(certInfo->type)) {
    uint8_t keyId[KEYID_SIZE];
    MessageData msgData;
    setMessageData(&msgData, keyId, KEYID_SIZE);
    status = krnlSendMessage(signContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_KEYID);
    if (statusError(status) || msgData.length != KEYID_SIZE ||
        std::memcmp(keyId, certInfo->keyId, KEYID_SIZE) != 0) {
      return QUIL_ARGERROR_VALUE;
    }
  } else if (!isSelfSigned && !certHasFlag(issuerCertInfo, CERTFLAG_SIGNATURE_CHECKED) &&
             issuerCertInfo->encodedObject == nullptr) {
    return QUIL_ARGERROR_VALUE;
  }
  // A CRL that already names its issuer can only be signed by a certificate with exactly that
  // encoded name. If either encoding is absent, same is false, so a name held only in decoded form
  // is refused too.
  if (certInfo->type == QUIL_CERTTYPE_CRL &&
      (certInfo->issuerDnEncoding != nullptr || certInfo->issuerDn.get() != nullptr) &&
      certInfo != issuerCertInfo) {
    const bool same =
        certInfo->issuerDnEncoding != nullptr && issuerCertInfo->subjectDnEncoding != nullptr &&
        certInfo->issuerDnEncodingLength == issuerCertInfo->subjectDnEncodingLength &&
        std::memcmp(certInfo->issuerDnEncoding, issuerCertInfo->subjectDnEncoding,
                    static_cast<size_t>(certInfo->issuerDnEncodingLength)) == 0;
    if (!same) {
      return setCertError(certInfo, QUIL_ATTR_CERT_ISSUERNAME, QUIL_ERRTYPE_ATTR_VALUE,
                          QUIL_ERROR_INVALID);
    }
  }
  if (isOcsp) {
    status = checkKeyUsage(issuerCertInfo, 0, OCSP_USAGE, level, &errorLocus, &errorType);
  } else if (!(isSelfSigned && isCertCertType(certInfo->type) && !isCaCert(certInfo))) {
    const int32_t usage =
        certInfo->type == QUIL_CERTTYPE_CRL ? KEYUSAGE_CRLSIGN : KEYUSAGE_KEYCERTSIGN;
    status = checkKeyUsage(issuerCertInfo, CHECKKEY_FLAG_CA, usage, level, &errorLocus,
                           &errorType);
    // The error is recorded on the object being signed although the constraint was broken by its
    // issuer, so the type is changed to tell the two apart.
    if (errorType == QUIL_ERRTYPE_CONSTRAINT) errorType = QUIL_ERRTYPE_ISSUERCONSTRAINT;
  }
  if (statusError(status)) return setCertError(certInfo, errorLocus, errorType, status);
  return QUIL_OK;
}

// The length of what an OCSP request carries after its signature.
int32_t getSignerDataLength(const CertificateInfo* certInfo, const CertificateInfo* signerCertInfo,
                            int32_t* kind, int32_t* length) noexcept {
  *kind = 0;
  *length = 0;
  const CertRevInfo* revInfo = certRevInfo(certInfo);
  // Kind 0 tells createSignedObject to append nothing. A sealed OCSP request ends here as well,
  // because signCert finds no issuer for it.
  if (certInfo->type != QUIL_CERTTYPE_OCSP_REQUEST || revInfo == nullptr ||
      revInfo->signerCertsIncluded == 0 || signerCertInfo == nullptr) {
    return QUIL_OK;
  }
  const int32_t format = revInfo->signerCertsIncluded == 1 ? QUIL_CERTFORMAT_CERTIFICATE
                                                           : QUIL_ICERTFORMAT_CERTSEQUENCE;
  // With a null buffer of size 0 this call only measures. The bytes are exported later by
  // appendSignerData, which fails if the length has changed by then.
  const int32_t status = exportCert(nullptr, 0, length, format, signerCertInfo);
  if (statusError(status)) return status;
  if (*length < 1 || *length > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  *kind = revInfo->signerCertsIncluded;
  return QUIL_OK;
}

// Gives back the reference on each entry before forgetting its handle. A count outside 0 to
// MAX_CHAIN_ENTRIES fails before any slot is read.
int32_t emptyChain(CertificateInfo* certInfo) noexcept {
  CertCertInfo* chainPart = certCertInfo(certInfo);
  if (chainPart == nullptr || chainPart->chainEnd < 0 || chainPart->chainEnd > MAX_CHAIN_ENTRIES) {
    return QUIL_ERROR_INTERNAL;
  }
  for (int32_t i = 0; i < chainPart->chainEnd; i++) {
    (void)krnlSendMessage(chainPart->chain[i], internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
    chainPart->chain[i] = QUIL_UNUSED;
  }
  chainPart->chainEnd = 0;
  chainPart->chainPos = -1;
  return QUIL_OK;
}

// The result goes both to the caller, for the signature, and into the object's own fields, so that
// the two agree. An object lacking a certificate or revocation part skips that store.
int32_t setHashAlgorithm(CertificateInfo* certInfo, int32_t signContext, int32_t* hashAlgo) noexcept {
  int32_t status = ownerOption(certInfo, QUIL_ATTR_OPT_HASH_ALGO, hashAlgo);
  if (statusError(status)) return status;
  int32_t keyAlgo = 0;
  status = krnlSendMessage(signContext, internalMessage(MSG_GET_ATTRIBUTE), &keyAlgo,
                           QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return status;
  // DSA signatures here are over SHA-1, whatever the default.
  if (keyAlgo == QUIL_ALGO_DSA) *hashAlgo = QUIL_ALGO_SHA1;
  if (CertCertInfo* certPart = certCertInfo(certInfo)) certPart->hashAlgorithm = *hashAlgo;
  if (CertRevInfo* revInfo = certRevInfo(certInfo)) revInfo->hashAlgorithm = *hashAlgo;
  return QUIL_OK;
}

// Wipes while the length is still known, then clears the pointer, because signCert refuses an
// object that still has an encoding.
void dropEncoding(CertificateInfo* certInfo) noexcept {
  if (certInfo->encodedObject == nullptr) return;
  wipeCertData(certInfo->encodedObject, certInfo->encodedObjectLength);
  std::free(certInfo->encodedObject);
  certInfo->encodedObject = nullptr;
  certInfo->encodedObjectLength = 0;
}

// Everything after the issuer is known; the caller releases it.
int32_t signWithIssuer(CertificateInfo* certInfo, CertificateInfo* issuerCertInfo,
                       int32_t issuerHandle, int32_t signContext, bool isUnsigned) noexcept {
  const bool isSelfSigned = certHasFlag(certInfo, CERTFLAG_SELF_SIGNED);
  int32_t status = QUIL_OK;
  // Without an issuer there are no issuer rules to apply: the object is unsigned or its type needs
  // none.
  if (issuerCertInfo != nullptr) {
    int32_t level = 0;
    status = getComplianceLevel(certInfo, &level);
    if (statusError(status)) return status;
    status = checkIssuer(certInfo, issuerCertInfo, signContext, isSelfSigned, level);
    if (statusError(status)) return status;
  }
  int32_t signerDataKind = 0, signerDataLength = 0;
  status = getSignerDataLength(certInfo, issuerCertInfo, &signerDataKind, &signerDataLength);
  if (statusError(status)) return status;
  if (certInfo->type == QUIL_CERTTYPE_CERTCHAIN) {
    // Emptying first keeps earlier entries out of the new chain. A self-signed chain, or one
    // without an issuer handle, stays empty; otherwise the issuer's chain is copied in.
    status = emptyChain(certInfo);
    if (statusOK(status) && !isSelfSigned && issuerHandle != QUIL_UNUSED) {
      status = copyCertChain(certInfo, issuerHandle, false);
    }
    if (statusError(status)) return status;
  }
  // signContext is still the original handle here, even for a CRMF request that ends up unsigned,
  // so the key's time source is used. With QUIL_UNUSED there is no key to ask.
  const int64_t now = isValidKeyHandle(signContext) ? getReliableTime(signContext) : getTime();
  status = setDefaultTimes(certInfo, now);
  if (statusError(status)) return status;
  if (isCertCertType(certInfo->type)) {
    const CertCertInfo* certPart = certCertInfo(certInfo);
    if (certPart == nullptr) return QUIL_ERROR_INTERNAL;
    // A serial number already present is kept. Null with length 0 leaves the choice of a new one
    // to setSerialNumber.
    if (certPart->serialNumberLength <= 0) {
      status = setSerialNumber(certInfo, nullptr, 0);
      if (statusError(status)) return status;
    }
  }
  int32_t hashAlgo = 0;
  // An unsigned object keeps hashAlgo at 0, which createSignedObject accepts only in that mode.
  if (!isUnsigned) {
    status = setHashAlgorithm(certInfo, signContext, &hashAlgo);
    if (statusError(status)) return status;
  }
  return createSignedObject(certInfo, issuerCertInfo, isUnsigned ? QUIL_UNUSED : signContext,
                            signerDataKind, signerDataLength, hashAlgo, isUnsigned);
}

// Covers signed objects only. For sealed ones sealUnsigned makes this choice through its
// recoverData flag, so a change for a type may be needed in both places.
[[nodiscard]] bool recoversData(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CERTIFICATE || type == QUIL_CERTTYPE_CERTCHAIN ||
         type == QUIL_CERTTYPE_PKCS10_REQUEST || type == QUIL_CERTTYPE_CRMF_REQUEST ||
         type == QUIL_CERTTYPE_CRL;
}

}  // namespace

int32_t signCert(CertificateInfo* certInfo, int32_t signContext) noexcept {
  if (certInfo == nullptr || certInfo->encodedObject != nullptr ||
      (signContext != QUIL_UNUSED && !isValidKeyHandle(signContext))) {
    return QUIL_ERROR_INTERNAL;
  }
  bool isUnsigned = signContext == QUIL_UNUSED;
  if (!isUnsigned && !canSign(signContext)) {
    // Only a CRMF request for a key that can't sign has an unsigned form worth making here.
    if (certInfo->type != QUIL_CERTTYPE_CRMF_REQUEST) return QUIL_ARGERROR_VALUE;
    isUnsigned = true;
  }
  const bool isSelfSigned = certHasFlag(certInfo, CERTFLAG_SELF_SIGNED);
  CertificateInfo* issuerCertInfo = nullptr;
  int32_t issuerHandle = QUIL_UNUSED;
  // Only a signed object looks up an issuer. A self-signed one points at itself and leaves
  // issuerHandle at QUIL_UNUSED, which later prevents releasing something that was never acquired.
  if (!isUnsigned && needsIssuer(certInfo->type)) {
    if (isSelfSigned) {
      issuerCertInfo = certInfo;
    } else {
      int32_t status = krnlSendMessage(signContext, internalMessage(MSG_GET_DEPENDENT),
                                       &issuerHandle, OBJTYPE_CERTIFICATE);
      if (statusError(status) || issuerHandle < 2) return QUIL_ARGERROR_VALUE;
      void* issuerPtr = nullptr;
      status = krnlAcquireObject(issuerHandle, OBJTYPE_CERTIFICATE, &issuerPtr,
                                 QUIL_ARGERROR_VALUE);
      if (statusError(status)) return status;
      issuerCertInfo = static_cast<CertificateInfo*>(issuerPtr);
      // This path returns before the common release below, so it must give the issuer back itself.
      if (!sanityCheckCert(issuerCertInfo)) {
        (void)krnlReleaseObject(issuerHandle);
        return QUIL_ARGERROR_VALUE;
      }
    }
  } else if (!isUnsigned && isSelfSigned && isCertCertType(certInfo->type)) {
    issuerCertInfo = certInfo;
  }
  int32_t status = signWithIssuer(certInfo, issuerCertInfo, issuerHandle, signContext, isUnsigned);
  // Comes before the status is looked at, so the issuer is given back on success and failure
  // alike. issuerCertInfo must not be used after this.
  if (issuerHandle != QUIL_UNUSED) (void)krnlReleaseObject(issuerHandle);
  if (statusError(status)) return status;
  // createSignedObject has already set the flags of a sealed object and read it back where its
  // type calls for that.
  if (isUnsigned) return QUIL_OK;

  // These requests are signed with the key they ask a certificate for, so they count as
  // self-signed whatever the flag said on entry.
  if (certInfo->type == QUIL_CERTTYPE_PKCS10_REQUEST ||
      certInfo->type == QUIL_CERTTYPE_CRMF_REQUEST) {
    certSetFlag(certInfo, CERTFLAG_SELF_SIGNED);
  }
  certSetFlag(certInfo, CERTFLAG_SIGNATURE_CHECKED);
  if (recoversData(certInfo->type)) {
    status = recoverCertData(certInfo, certInfo->type, certInfo->encodedObject,
                             certInfo->encodedObjectLength);
    // Dropping the encoding lets signCert be called again, and the checked flag must go with the
    // signature it referred to.
    if (statusError(status)) {
      dropEncoding(certInfo);
      certClearFlag(certInfo, CERTFLAG_SIGNATURE_CHECKED);
      return status;
    }
  }
  return QUIL_OK;
}

}  // namespace qv
