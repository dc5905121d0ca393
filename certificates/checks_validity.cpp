// MSG_CERT_SIG_CHECK: an object checked against what the caller hands over - nothing, a key, an
// issuer certificate or chain, a CRL or OCSP response, a certificate keyset or a responder.
#include <cstring>

#include "certificates/checks_internal.h"
#include "certificates/checks_online.h"
#include "certificates/entries.h"

namespace qv {
namespace {

// Checks an object's signature or revocation state against whatever checker the caller supplies.
// checkCertValidity handles the case without a checker itself and otherwise calls dispatchChecker,
// which reads the checker's type and subtype and picks the key, certificate, revocation or session
// route. Certificates and attribute certificates pass checkCertBasic before being measured against
// an outside checker. Self-signed objects are sent to a comparison with their own key instead of
// an issuer check. Handles are locked or acquired only around the work that needs them.
constexpr int32_t CFI_VALID_ENTRY = 16, CFI_VALID_DISPATCH = 22, CFI_VALID_EXIT = 27;

[[nodiscard]] int32_t formatOf(int32_t type) noexcept {
  if (type == QUIL_CERTTYPE_CRMF_REQUEST) return SIGFORMAT_CRMF;
  if (type == QUIL_CERTTYPE_OCSP_REQUEST) return SIGFORMAT_OCSP;
  return SIGFORMAT_X509;
}

// Object types a key or an issuer certificate can check.
[[nodiscard]] bool isSignatureCheckable(int32_t type) noexcept {
  // Chains are not listed because both callers deal with them before asking.
  switch (type) {
    case QUIL_CERTTYPE_CERTIFICATE:
    case QUIL_CERTTYPE_ATTRIBUTE_CERT:
    case QUIL_CERTTYPE_PKCS10_REQUEST:
    case QUIL_CERTTYPE_CRMF_REQUEST:
    case QUIL_CERTTYPE_CRL:
    case QUIL_CERTTYPE_RTCS_RESPONSE:
    case QUIL_CERTTYPE_OCSP_RESPONSE:
      return true;
    default:
      return false;
  }
}

[[nodiscard]] bool isCertOrAttrCert(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CERTIFICATE || type == QUIL_CERTTYPE_ATTRIBUTE_CERT;
}

// Any failure of the trust query, not just a plain "no", counts as untrusted.
[[nodiscard]] bool ownerTrusts(const CertificateInfo* certInfo, int32_t handle) noexcept {
  int32_t certHandle = handle;
  return statusOK(krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_USER_TRUST_MGMT),
                                  &certHandle, MSG_TRUSTMGMT_CHECK));
}

int32_t withErrorInfo(CertificateInfo* certInfo, int32_t status, int32_t errorLocus,
                      int32_t errorType) noexcept {
  // Details are stored on the object only if the check named a locus or type; otherwise the status
  // passes through unchanged.
  if (statusError(status) && (errorLocus != 0 || errorType != 0)) {
    return setCertError(certInfo, errorLocus, errorType, status);
  }
  return status;
}

// The checker must hold the object's own key and, when it is a certificate, be this certificate.
int32_t checkSelfSignedAgainst(CertificateInfo* certInfo, int32_t checker, bool checkerIsCert,
                               int32_t formatInfo) noexcept {
  uint8_t keyId[KEYID_SIZE];
  MessageData msgData;
  setMessageData(&msgData, keyId, KEYID_SIZE);
  int32_t status = krnlSendMessage(checker, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                   QUIL_IATTR_KEYID);
  // The length is compared too, so a shorter ID cannot match on leftover buffer contents.
  if (statusError(status) || msgData.length != KEYID_SIZE ||
      std::memcmp(keyId, certInfo->keyId, KEYID_SIZE) != 0) {
    return QUIL_ARGERROR_VALUE;
  }
  // Several certificates can share one key, so a matching key ID does not prove that the checker
  // is this certificate. Comparing handles first spares the message when an object is checked
  // against itself.
  if (checkerIsCert) {
    int32_t self = certInfo->objectHandle;
    if (checker != self &&
        statusError(krnlSendMessage(checker, internalMessage(MSG_COMPARE), &self,
                                    MSG_COMPARE_CERTOBJ))) {
      return QUIL_ARGERROR_VALUE;
    }
  }
  if (certInfo->type == QUIL_CERTTYPE_CERTCHAIN) return checkCertChain(certInfo);
  return checkSelfSignedCert(certInfo, formatInfo);
}

// An issuer record and its key, acquired for one checkCertDetails call.
int32_t checkAgainstIssuer(CertificateInfo* certInfo, int32_t issuerHandle, int32_t formatInfo,
                           int32_t argStatus) noexcept {
  void* issuerPtr = nullptr;
  int32_t status = krnlAcquireObject(issuerHandle, OBJTYPE_CERTIFICATE, &issuerPtr, argStatus);
  if (statusError(status)) return status;
  auto* issuerCertInfo = static_cast<CertificateInfo*>(issuerPtr);
  int32_t errorLocus = 0, errorType = 0;
  // Handles below 2 do not stand for a key object, so an issuer without a loaded key is passed on
  // as QUIL_UNUSED.
  const int32_t key = issuerCertInfo->keyContext >= 2 ? issuerCertInfo->keyContext : QUIL_UNUSED;
  // The issuer record must stay acquired for the whole call, since it is used by pointer. It is
  // released straight after, before any of the returns below.
  status = checkCertDetails(certInfo, issuerCertInfo, key, formatInfo, false, false, false,
                            &errorLocus, &errorType);
  (void)krnlReleaseObject(issuerHandle);
  // An argument error from inside concerns the issuer we passed in, so it is reported as the
  // caller's own argument being wrong.
  if (isArgError(status)) return argStatus;
  return withErrorInfo(certInfo, status, errorLocus, errorType);
}

// The last certificate of a chain used as issuer: the chain is locked while its cursor sits there.
int32_t checkAgainstChainTop(CertificateInfo* certInfo, int32_t chain, int32_t formatInfo) noexcept {
  // The lock keeps others from moving the cursor between selecting the last certificate and
  // finishing the check.
  int32_t lockValue = TRUE_WORD;
  int32_t status = krnlSendMessage(chain, internalMessage(MSG_SET_ATTRIBUTE), &lockValue,
                                   QUIL_IATTR_LOCKED);
  if (statusError(status)) return QUIL_ARGERROR_VALUE;
  int32_t cursor = QUIL_CURSOR_LAST;
  status = krnlSendMessage(chain, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                           QUIL_ATTR_CERT_CERTCURSOR);
  int32_t topHandle = chain;
  if (statusOK(status)) {
    void* chainPtr = nullptr;
    status = krnlAcquireObject(chain, OBJTYPE_CERTIFICATE, &chainPtr, QUIL_ARGERROR_VALUE);
    if (statusOK(status)) {
      const CertCertInfo* chainPart = certCertInfo(static_cast<CertificateInfo*>(chainPtr));
      // The last certificate sits at chainEnd - 1, so with chainEnd 2 it is chain[1]. If the count
      // is 0 or out of range, the chain's own handle is used as issuer.
      if (chainPart != nullptr && chainPart->chainEnd > 0 &&
          chainPart->chainEnd <= MAX_CHAIN_ENTRIES) {
        topHandle = chainPart->chain[chainPart->chainEnd - 1];
      }
      (void)krnlReleaseObject(chain);
    }
  }
  // Runs with the chain released but still locked, because checkAgainstIssuer acquires the issuer
  // itself.
  if (statusOK(status)) status = checkAgainstIssuer(certInfo, topHandle, formatInfo,
                                                    QUIL_ARGERROR_VALUE);
  // Each path after a successful lock has to come through here; an early return above would leave
  // the chain locked.
  lockValue = FALSE_WORD;
  (void)krnlSendMessage(chain, internalMessage(MSG_SET_ATTRIBUTE), &lockValue, QUIL_IATTR_LOCKED);
  return status;
}

int32_t checkWithCertificate(CertificateInfo* certInfo, int32_t checker, int32_t subType,
                             int32_t formatInfo) noexcept {
  if (certInfo->type == QUIL_CERTTYPE_CERTCHAIN) {
    // A chain is checked against a trusted CA certificate standing above it.
    if (subType != SUBTYPE_CERT_CERT ||
        statusError(krnlSendMessage(checker, internalMessage(MSG_CHECK), nullptr,
                                    MSG_CHECK_CA_SIGCHECK)) ||
        !ownerTrusts(certInfo, checker)) {
      return QUIL_ARGERROR_VALUE;
    }
    const CertCertInfo* chainPart = certCertInfo(certInfo);
    if (chainPart == nullptr || chainPart->chainEnd < 0 ||
        chainPart->chainEnd > MAX_CHAIN_ENTRIES) {
      return QUIL_ERROR_INTERNAL;
    }
    if (chainPart->chainEnd > 0) {
      int32_t issuer = checker;
      // Sends the last entry the message this file serves, with the CA as its checker, so that
      // link gets the ordinary certificate check before the chain itself is looked at.
      const int32_t status =
          krnlSendMessage(chainPart->chain[chainPart->chainEnd - 1],
                          internalMessage(MSG_CERT_SIG_CHECK), nullptr, issuer);
      if (statusError(status)) return status;
    }
    return checkCertChain(certInfo);
  }
  if (!isSignatureCheckable(certInfo->type)) return QUIL_ERROR_INTERNAL;
  // CRLs, requests and responses skip the basic check, which is for certificates.
  if (isCertOrAttrCert(certInfo->type)) {
    const int32_t status = checkCertBasic(certInfo);
    if (statusError(status)) return status;
  }
  // Must precede the issuer routes: a self-signed object has no issuer above it, so only its own
  // certificate is an acceptable checker.
  if (certHasFlag(certInfo, CERTFLAG_SELF_SIGNED)) {
    return checkSelfSignedAgainst(certInfo, checker, true, formatInfo);
  }
  if (subType == SUBTYPE_CERT_CERTCHAIN) {
    // Trust is settled before the chain is locked, so a refusal has nothing to undo.
    if (!ownerTrusts(certInfo, checker)) return QUIL_ARGERROR_VALUE;
    return checkAgainstChainTop(certInfo, checker, formatInfo);
  }
  return checkAgainstIssuer(certInfo, checker, formatInfo, QUIL_ARGERROR_VALUE);
}

int32_t checkWithContext(CertificateInfo* certInfo, int32_t context, int32_t formatInfo) noexcept {
  // A bare key cannot vouch for the several certificates of a chain.
  if (certInfo->type == QUIL_CERTTYPE_CERTCHAIN) return QUIL_ARGERROR_VALUE;
  if (!isSignatureCheckable(certInfo->type)) return QUIL_ERROR_INTERNAL;
  int32_t status = QUIL_OK;
  if (isCertOrAttrCert(certInfo->type)) {
    status = checkCertBasic(certInfo);
    if (statusError(status)) return status;
  }
  if (certHasFlag(certInfo, CERTFLAG_SELF_SIGNED)) {
    // The checker is a key here, so only the key IDs are compared.
    return checkSelfSignedAgainst(certInfo, context, false, formatInfo);
  }
  int32_t attachedCert = QUIL_UNUSED;
  // A key with a certificate attached is treated as that certificate, which lets the issuer's
  // details be checked as well as the signature. A failed query just means a bare key and is not
  // an error.
  if (statusOK(krnlSendMessage(context, internalMessage(MSG_GET_DEPENDENT), &attachedCert,
                               OBJTYPE_CERTIFICATE)) &&
      attachedCert >= 2) {
    return checkAgainstIssuer(certInfo, attachedCert, formatInfo, QUIL_ARGERROR_VALUE);
  }
  int32_t errorLocus = 0, errorType = 0;
  // No issuer record exists on this path, so the key is the only thing the object can be measured
  // against.
  status = checkCertDetails(certInfo, nullptr, context, formatInfo, false, false, true,
                            &errorLocus, &errorType);
  if (isArgError(status)) return QUIL_ARGERROR_VALUE;
  return withErrorInfo(certInfo, status, errorLocus, errorType);
}

int32_t dispatchChecker(CertificateInfo* certInfo, int32_t checker, int32_t formatInfo) noexcept {
  int32_t type = 0, subType = 0;
  int32_t status =
      krnlSendMessage(checker, internalMessage(MSG_GET_ATTRIBUTE), &type, QUIL_IATTR_TYPE);
  // The subtype is asked for only once the type is known, and a failure of either query ends up in
  // the one test below.
  if (statusOK(status)) {
    status = krnlSendMessage(checker, internalMessage(MSG_GET_ATTRIBUTE), &subType,
                             QUIL_IATTR_SUBTYPE);
  }
  // Argument errors from the checker are mapped to the value error, since the checker is a value
  // argument of the outer call.
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_VALUE : status;
  const bool isChain = certInfo->type == QUIL_CERTTYPE_CERTCHAIN;
  switch (type) {
    case OBJTYPE_CONTEXT:
      // Signatures need a public-key context; other contexts, such as those for conventional
      // encryption or hashing, are refused.
      if (subType != SUBTYPE_CTX_PKC) return QUIL_ERROR_INTERNAL;
      return checkWithContext(certInfo, checker, formatInfo);
    case OBJTYPE_KEYSET:
      if (subType != SUBTYPE_KEYSET_DBMS && subType != SUBTYPE_KEYSET_DBMS_STORE) {
        return QUIL_ERROR_INTERNAL;
      }
      // For certificates the keyset is a source of revocation entries. For RTCS and OCSP
      // responses, below, it is what the whole response is checked against, and other objects have
      // no use for a keyset.
      if (isCertOrAttrCert(certInfo->type)) {
        status = checkCertBasic(certInfo);
        if (statusError(status)) return status;
        return checkKeysetRevocation(certInfo, checker);
      }
      if (certInfo->type == QUIL_CERTTYPE_RTCS_RESPONSE) return checkRTCSResponse(certInfo, checker);
      if (certInfo->type == QUIL_CERTTYPE_OCSP_RESPONSE) return checkOCSPResponse(certInfo, checker);
      return QUIL_ARGERROR_VALUE;
    case OBJTYPE_CERTIFICATE:
      switch (subType) {
        case SUBTYPE_CERT_CERT:
        case SUBTYPE_CERT_CERTCHAIN:
          return checkWithCertificate(certInfo, checker, subType, formatInfo);
        case SUBTYPE_CERT_CRL:
        case SUBTYPE_CERT_OCSPRESP:
          // Revocation data is applied to single objects, so a chain is refused before any
          // checking starts.
          if (isChain) return QUIL_ARGERROR_VALUE;
          if (isCertOrAttrCert(certInfo->type)) {
            status = checkCertBasic(certInfo);
            if (statusError(status)) return status;
          }
          return checkCRL(certInfo, checker);
        case SUBTYPE_CERT_RTCSRESP:
          return isChain ? QUIL_ARGERROR_VALUE : QUIL_ERROR_INTERNAL;
        default:
          return QUIL_ERROR_INTERNAL;
      }
    case OBJTYPE_SESSION:
      if (subType != SUBTYPE_SESSION_RTCS && subType != SUBTYPE_SESSION_OCSP) {
        return QUIL_ERROR_INTERNAL;
      }
      // Only certificates and attribute certificates can be put to a responder. Testing this
      // before checkOnline avoids creating a request and activating the session in vain.
      if (!isCertOrAttrCert(certInfo->type)) return QUIL_ARGERROR_VALUE;
      status = checkCertBasic(certInfo);
      if (statusError(status)) return status;
      // The flag decides both the kind of request built and how the answer is judged.
      return checkOnline(certInfo, checker, subType == SUBTYPE_SESSION_OCSP);
    default:
      return QUIL_ARGERROR_VALUE;
  }
}

}  // namespace

// The checker is either QUIL_UNUSED or a handle from 2 to 1023; anything else is an internal error
// and is turned away before the object is touched.
int32_t checkCertValidity(CertificateInfo* certInfo, int32_t iSigCheckObject) noexcept {
  if (certInfo == nullptr ||
      (iSigCheckObject != QUIL_UNUSED && (iSigCheckObject < 2 || iSigCheckObject > 1023))) {
    return QUIL_ERROR_INTERNAL;
  }
  CfiTrace trace{0};
  cfiStep(&trace, CFI_VALID_ENTRY);
  const int32_t formatInfo = formatOf(certInfo->type);
  int32_t status = QUIL_OK;
  if (certInfo->encodedObject == nullptr) {
    // Only RTCS and OCSP responses may be checked without encoded data; other types need their
    // encoding for the signature check.
    if (certInfo->type != QUIL_CERTTYPE_RTCS_RESPONSE &&
        certInfo->type != QUIL_CERTTYPE_OCSP_RESPONSE) {
      return QUIL_ERROR_INTERNAL;
    }
  }
  cfiStep(&trace, CFI_VALID_DISPATCH);
  if (iSigCheckObject == QUIL_UNUSED) {
    // With no checker the object must prove itself: a chain is verified as a chain, anything else
    // as self-signed.
    status = (certInfo->type == QUIL_CERTTYPE_CERTCHAIN && certInfo->encodedObject != nullptr)
                 ? checkCertChain(certInfo)
                 : checkSelfSignedCert(certInfo, formatInfo);
  } else {
    status = dispatchChecker(certInfo, iSigCheckObject, formatInfo);
  }
  // Returns the real error before the last step is logged; otherwise cfiVerify's result would
  // replace it.
  if (statusError(status)) return status;
  cfiStep(&trace, CFI_VALID_EXIT);
  return cfiVerify(trace, cfiExpected(CFI_VALID_ENTRY, CFI_VALID_DISPATCH, CFI_VALID_EXIT));
}

}  // namespace qv
