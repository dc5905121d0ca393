// Completing and checking an object before it is encoded: what derives from the key and the
// issuer is filled in, then everything the encoding needs is required to be present.
#include "certificates/attributes.h"
#include "certificates/cert_io.h"
#include "certificates/checks.h"
#include "certificates/components.h"
#include "certificates/dn.h"
#include "certificates/entries.h"

namespace qv {

// contexts/context.h, whose key-ID size clashes with this module's.
[[nodiscard]] bool checkContextCapability(int32_t handle, int32_t checkType) noexcept;

namespace {

// TRUE when the item is none or one of the list's items.
[[nodiscard]] bool isInAttributeList(AttrList attributeList, AttrList item) noexcept {
  // Only the pointer value of the item is compared and nothing is read through it, so the question
  // can be asked about an item that may already have been taken out of the list and freed.
  const AttributeListItem* wanted = item.get();
  if (wanted == nullptr) return true;
  const AttributeListItem* current = attributeList.get();
  // A list longer than the iteration bound ends the search with false, so an item beyond the bound
  // counts as missing and the caller drops its cursor.
  for (int32_t i = 0; current != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (current == wanted) return true;
    current = current->next.get();
  }
  return false;
}

// Exclusive bound on the preparation flags: 0 to 63 pass, which leaves room for six flag bits. A
// new flag beyond these needs a higher bound, or preEncodeCertificate refuses it.
constexpr int32_t kMaxActions = 64;
// Exclusive bound on the check flags, 0 to 511, which is nine flag bits.
constexpr int32_t kMaxChecks = 512;
// Inclusive bound, unlike the two above: 511 is all nine bits of the X.509 keyUsage set at once.
constexpr int32_t kMaxKeyUsage = 511;
constexpr int32_t kCertVersion3 = 3;

[[nodiscard]] int32_t certError(CertificateInfo* certInfo, int32_t locus, int32_t type,
                                int32_t status) noexcept {
  return setCertError(certInfo, locus, type, status);
}

// Either form is enough: the encoded key information or a live key context, where -1 stands for no
// context.
[[nodiscard]] bool hasPublicKey(const CertificateInfo* certInfo) noexcept {
  return certInfo->keyInfo != nullptr || certInfo->keyContext != -1;
}

// Whether the key can check signatures, by its context's capability or its algorithm.
[[nodiscard]] bool canCheckSignatures(const CertificateInfo* certInfo) noexcept {
  if (certInfo->keyContext != -1) {
    return checkContextCapability(certInfo->keyContext, MSG_CHECK_PKC_SIGCHECK_ANYSTATE);
  }
  return certInfo->keyAlgorithm == QUIL_ALGO_RSA || certInfo->keyAlgorithm == QUIL_ALGO_DSA ||
         certInfo->keyAlgorithm == QUIL_ALGO_ECDSA;
}

// The usage a key allows when nothing else says: by what its context can do, or its algorithm.
[[nodiscard]] int32_t usageFromKey(const CertificateInfo* certInfo, int32_t* keyUsage) noexcept {
  *keyUsage = 0;
  // A context is asked for each capability separately, so the bits add up and may also stay 0 when
  // it has none of the three. That still returns QUIL_OK; the range check in
  // addKeyDerivedAttributes catches the 0.
  if (certInfo->keyContext != -1) {
    const int32_t context = certInfo->keyContext;
    if (checkContextCapability(context, MSG_CHECK_PKC_SIGCHECK_ANYSTATE)) *keyUsage |= KEYUSAGE_SIGN;
    if (checkContextCapability(context, MSG_CHECK_PKC_ENCRYPT_ANYSTATE)) {
      *keyUsage |= KEYUSAGE_KEYENCIPHERMENT;
    }
    if (checkContextCapability(context, MSG_CHECK_PKC_KA_EXPORT_ANYSTATE)) {
      *keyUsage |= KEYUSAGE_KEYAGREEMENT;
    }
    return QUIL_OK;
  }
  // Without a context the algorithm alone decides: RSA gets both signing and key encipherment, the
  // others one use each. An algorithm not listed is an internal error, not an empty usage.
  switch (certInfo->keyAlgorithm) {
    case QUIL_ALGO_RSA:
      *keyUsage = KEYUSAGE_SIGN | KEYUSAGE_KEYENCIPHERMENT;
      return QUIL_OK;
    case QUIL_ALGO_DSA:
    case QUIL_ALGO_ECDSA:
      *keyUsage = KEYUSAGE_SIGN;
      return QUIL_OK;
    case QUIL_ALGO_ELGAMAL:
      *keyUsage = KEYUSAGE_KEYENCIPHERMENT;
      return QUIL_OK;
    case QUIL_ALGO_DH:
    case QUIL_ALGO_ECDH:
      *keyUsage = KEYUSAGE_KEYAGREEMENT;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// keyUsage, basicConstraints, keyFeatures and subjectKeyIdentifier from the key (RFC 5280
// 4.2.1.2, 4.2.1.3, 4.2.1.9).
[[nodiscard]] int32_t addKeyDerivedAttributes(CertificateInfo* certInfo) noexcept {
  // Nothing below can be derived without a key, so its absence is reported as a missing
  // subjectPublicKeyInfo before any attribute is added.
  if (!hasPublicKey(certInfo)) {
    return certError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, QUIL_ERRTYPE_ATTR_ABSENT,
                     QUIL_ERROR_NOTINITED);
  }
  int32_t impliedUsage = 0;
  int32_t status = getKeyUsageFromExtKeyUsage(certInfo, &impliedUsage, &certInfo->errorLocus,
                                              &certInfo->errorType);
  if (statusError(status)) return status;
  int32_t keyUsage = 0;
  // A failed lookup is taken as no keyUsage set, and 0 then stands for absent in the rest of the
  // function.
  if (statusError(getAttributeFieldValue(certInfo->attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                                         &keyUsage))) {
    keyUsage = 0;
  }
  // An explicit keyUsage must cover what the extended key usage implies, non-repudiation excepted.
  // Implied signing plus non-repudiation against an explicit KEYUSAGE_SIGN leaves no bits over and
  // passes; implied key agreement against the same value leaves its bit over and is refused.
  if (keyUsage != 0 && (impliedUsage & ~KEYUSAGE_NONREPUDIATION & ~keyUsage) != 0) {
    return certError(certInfo, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT,
                     QUIL_ERROR_INVALID);
  }
  int32_t isCA = FALSE_WORD;
  // Presence and value are kept apart: an absent basicConstraints is added as FALSE further down,
  // while one that is present stays as the caller set it.
  const bool hasBasicConstraints = statusOK(
      getAttributeFieldValue(certInfo->attributes, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 0, &isCA));
  const bool caTrue = hasBasicConstraints && isCA != FALSE_WORD;
  if (!hasBasicConstraints) {
    status = addCertComponent(certInfo, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, FALSE_WORD);
    if (statusError(status)) return status;
  }
  // Only a missing keyUsage is filled in. The sources rank as follows: the CA bit first, then the
  // extended key usage, and the key itself only when neither gives anything.
  if (keyUsage == 0) {
    if (caTrue) {
      // A CA's key has to verify certificates and CRLs, so one that cannot check signatures
      // contradicts the CA bit. The error therefore points at basicConstraints, not at the key.
      if (!canCheckSignatures(certInfo)) {
        return certError(certInfo, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, QUIL_ERRTYPE_CONSTRAINT,
                         QUIL_ERROR_INVALID);
      }
      // The usages implied by the extended key usage are kept beside the two CA bits, so the new
      // keyUsage cannot conflict with an extended usage already present.
      keyUsage = impliedUsage | KEYUSAGE_KEYCERTSIGN | KEYUSAGE_CRLSIGN;
    } else {
      keyUsage = impliedUsage;
      if (keyUsage == 0) {
        status = usageFromKey(certInfo, &keyUsage);
        if (statusError(status)) return status;
      }
    }
    // Stops a usage of 0, as from a context with none of the three capabilities, and any bit above
    // the nine defined ones before it becomes an attribute.
    if (keyUsage < 1 || keyUsage > kMaxKeyUsage) return QUIL_ERROR_INTERNAL;
    status = addCertComponent(certInfo, QUIL_ATTR_EXT_KEYUSAGE, keyUsage);
    if (statusError(status)) return status;
  }
  if (certInfo->keyFeatures != 0 &&
      !checkAttributeFieldPresent(certInfo->attributes, QUIL_ATTR_EXT_KEYFEATURES)) {
    status = addCertComponent(certInfo, QUIL_ATTR_EXT_KEYFEATURES, certInfo->keyFeatures);
    if (statusError(status)) return status;
  }
  // An identifier already present wins. Otherwise keyId is used as it stands, so it has to be
  // filled in before this runs; readPublicKeyInfo does so when it loads a key into a context.
  if (!checkAttributeFieldPresent(certInfo->attributes, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER)) {
    status = addCertComponentString(certInfo, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER,
                                    certInfo->keyId, KEYID_SIZE);
  }
  return status;
}

// The validity may not run beyond the issuer's.
void clampValidity(CertificateInfo* certInfo, const CertificateInfo* issuerCertInfo) noexcept {
  // Each end is only ever moved inwards. With an issuer valid from 100 to 200, a certificate of 50
  // to 250 becomes 100 to 200, and one of 120 to 180 stays unchanged.
  if (certInfo->validFrom < issuerCertInfo->validFrom) certInfo->validFrom = issuerCertInfo->validFrom;
  if (certInfo->validTo > issuerCertInfo->validTo) certInfo->validTo = issuerCertInfo->validTo;
}

// The name can come from two places. With issuerDnFromCert set, the issuer certificate's encoded
// subject name must exist; otherwise the object's own issuer name will do, either as a decoded
// list or as an encoding.
[[nodiscard]] bool hasIssuerDn(const CertificateInfo* certInfo, const CertificateInfo* issuerCertInfo,
                               int32_t issuerDnFromCert) noexcept {
  if (issuerDnFromCert) {
    return issuerCertInfo != nullptr && issuerCertInfo->subjectDnEncoding != nullptr &&
           issuerCertInfo->subjectDnEncodingLength > 0;
  }
  return certInfo->issuerDn.get() != nullptr ||
         (certInfo->issuerDnEncoding != nullptr && certInfo->issuerDnEncodingLength > 0);
}

// The flag picks the list: validity entries when true, revocation entries when false. An object
// whose type has no such part counts as having no entries.
[[nodiscard]] bool entriesPresent(const CertificateInfo* certInfo, bool validity) noexcept {
  if (validity) {
    const CertValInfo* valPart = certValInfo(certInfo);
    return valPart != nullptr && valPart->validities.get() != nullptr;
  }
  const CertRevInfo* revPart = certRevInfo(certInfo);
  return revPart != nullptr && revPart->revocations.get() != nullptr;
}

}  // namespace

// Runs the steps whose bits are set in actions, in the fixed order below. The first failure
// returns at once, and whatever earlier steps added to the subject stays there. Three of the steps
// read the issuer and so require it; the revocation step also works without one.
int32_t preEncodeCertificate(CertificateInfo* subjectCertInfo,
                             const CertificateInfo* issuerCertInfo, int32_t actions) noexcept {
  if (subjectCertInfo == nullptr || actions < 0 || actions >= kMaxActions ||
      ((actions & (PRE_SET_ISSUERATTR | PRE_SET_ISSUERDN | PRE_SET_VALIDITYPERIOD)) &&
       issuerCertInfo == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = QUIL_OK;
  // Extensions belong to version 3 certificates, so versions 1 and 2 are left without derived
  // ones. Version 0, which readVersion never stores, is treated like 3.
  if ((actions & PRE_SET_STANDARDATTR) &&
      (subjectCertInfo->version == kCertVersion3 || subjectCertInfo->version == 0)) {
    status = addKeyDerivedAttributes(subjectCertInfo);
    if (statusError(status)) return status;
  }
  // A self-signed object is its own issuer, so there are no attributes to take over from another
  // certificate.
  if ((actions & PRE_SET_ISSUERATTR) && !certHasFlag(subjectCertInfo, CERTFLAG_SELF_SIGNED)) {
    // The subject's authorityKeyIdentifier is replaced: neither the cursor nor one saved by a
    // lock may be left on it.
    status = copyIssuerAttributes(&subjectCertInfo->attributes, issuerCertInfo->attributes,
                                  subjectCertInfo->type, &subjectCertInfo->errorLocus,
                                  &subjectCertInfo->errorType, &subjectCertInfo->attributeCursor);
    // This comes before the status is examined, because a copy that fails part way may already
    // have changed the list. A saved cursor that is no longer found in it would dangle.
    if (!isInAttributeList(subjectCertInfo->attributes, subjectCertInfo->savedAttributeCursor)) {
      subjectCertInfo->savedAttributeCursor.set(nullptr);
    }
    if (statusError(status)) return status;
  }
  // An issuer name that is already set is kept, so the copy cannot overwrite or leak an existing
  // list.
  if ((actions & PRE_SET_ISSUERDN) && subjectCertInfo->issuerDn.get() == nullptr) {
    status = copyDN(&subjectCertInfo->issuerDn, &issuerCertInfo->subjectDn);
    if (statusError(status)) return status;
  }
  if (actions & PRE_SET_VALIDITYPERIOD) clampValidity(subjectCertInfo, issuerCertInfo);
  if (actions & PRE_SET_VALINFO) {
    CertValInfo* valPart = certValInfo(subjectCertInfo);
    if (valPart == nullptr) return QUIL_ERROR_INTERNAL;
    // The failing entry is known only inside this block; the caller learns of the failure through
    // the status and the error locus and type recorded on the subject.
    ValidityInfo* errorEntry = nullptr;
    status = prepareValidityEntries(valPart->validities, &errorEntry, &subjectCertInfo->errorLocus,
                                    &subjectCertInfo->errorType);
    if (statusError(status)) return status;
  }
  if (actions & PRE_SET_REVINFO) {
    CertRevInfo* revPart = certRevInfo(subjectCertInfo);
    if (revPart == nullptr) return QUIL_ERROR_INTERNAL;
    RevocationInfo* errorEntry = nullptr;
    // The part's default revocation time is handed over with the entries, and the absence of an
    // issuer is passed on as a flag, since this step accepts a null issuer.
    status = prepareRevocationEntries(revPart->revocations, revPart->defaultRevocationTime,
                                      &errorEntry, issuerCertInfo == nullptr,
                                      &subjectCertInfo->errorLocus, &subjectCertInfo->errorType);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

// Makes the presence and name checks selected by actions, then runs the attribute and certificate
// checks regardless of actions. It stops at the first failure, with the fault recorded on the
// subject. The flags value may be only 0 or 1 and tells hasIssuerDn where to look for the issuer
// name.
int32_t preCheckCertificate(CertificateInfo* subjectCertInfo,
                            const CertificateInfo* issuerCertInfo, int32_t actions,
                            int32_t flags) noexcept {
  if (subjectCertInfo == nullptr || actions < 0 || actions >= kMaxChecks ||
      (flags != 0 && flags != 1) ||
      ((actions & (PRE_CHECK_ISSUERCERTDN | PRE_CHECK_NONSELFSIGNED_DN)) &&
       issuerCertInfo == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  CertificateInfo* certInfo = subjectCertInfo;
  int32_t status = QUIL_OK;
  if ((actions & PRE_CHECK_SPKI) && !hasPublicKey(certInfo)) {
    return certError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, QUIL_ERRTYPE_ATTR_ABSENT,
                     QUIL_ERROR_NOTINITED);
  }
  // The full check wins if both bits are set: it asks for country and common name, the partial one
  // for the common name alone.
  if (actions & (PRE_CHECK_DN | PRE_CHECK_DN_PARTIAL)) {
    const int32_t checkFlags = (actions & PRE_CHECK_DN)
                                   ? DNCHECK_FLAG_COUNTRY | DNCHECK_FLAG_COMMONNAME
                                   : DNCHECK_FLAG_COMMONNAME;
    status = checkDN(&certInfo->subjectDn, checkFlags, &certInfo->errorLocus,
                     &certInfo->errorType);
    if (statusError(status)) return status;
  }
  if ((actions & PRE_CHECK_ISSUERDN) && !hasIssuerDn(certInfo, issuerCertInfo, flags)) {
    return certError(certInfo, QUIL_ATTR_CERT_ISSUERNAME, QUIL_ERRTYPE_ATTR_ABSENT,
                     QUIL_ERROR_NOTINITED);
  }
  // Name chaining: the issuer name in the object must equal the subject name of the certificate
  // that is to sign it.
  if ((actions & PRE_CHECK_ISSUERCERTDN) &&
      !compareDN(&certInfo->issuerDn, &issuerCertInfo->subjectDn, false, nullptr)) {
    return certError(certInfo, QUIL_ATTR_CERT_ISSUERNAME, QUIL_ERRTYPE_ATTR_VALUE,
                     QUIL_ERROR_INVALID);
  }
  // The reverse test: here equal names are the error, because an object issued by another party
  // may not carry that party's own name as its subject.
  if ((actions & PRE_CHECK_NONSELFSIGNED_DN) &&
      compareDN(&issuerCertInfo->subjectDn, &certInfo->subjectDn, false, nullptr)) {
    return certError(certInfo, QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
                     QUIL_ERROR_INVALID);
  }
  if (actions & PRE_CHECK_SERIALNO) {
    const CertCertInfo* certPart = certCertInfo(certInfo);
    const CertRequestInfo* requestPart = certRequestInfo(certInfo);
    // The serial sits in the certificate part or the request part, depending on the type. An
    // object with neither gets length 0 and fails as if the serial were absent.
    const int32_t serialLength = certPart != nullptr      ? certPart->serialNumberLength
                                 : requestPart != nullptr ? requestPart->serialNumberLength
                                                          : 0;
    if (serialLength < 1) {
      return certError(certInfo, QUIL_ATTR_CERT_SERIALNUMBER, QUIL_ERRTYPE_ATTR_ABSENT,
                       QUIL_ERROR_NOTINITED);
    }
  }
  if (((actions & PRE_CHECK_VALENTRIES) && !entriesPresent(certInfo, true)) ||
      ((actions & PRE_CHECK_REVENTRIES) && !entriesPresent(certInfo, false))) {
    return certError(certInfo, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_ATTR_ABSENT,
                     QUIL_ERROR_NOTINITED);
  }
  if (certInfo->attributes.get() != nullptr) {
    // An RTCS request carries CMS attributes instead of certificate extensions, so its list is
    // checked against the other table.
    const int32_t table = certInfo->type == QUIL_CERTTYPE_RTCS_REQUEST ? ATTRIBUTE_TABLE_CMS
                                                                       : ATTRIBUTE_TABLE_EXTENSIONS;
    status = checkAttributes(table, certInfo->attributes, &certInfo->errorLocus,
                             &certInfo->errorType);
    if (statusError(status)) return status;
  }
  status = checkCert(certInfo, issuerCertInfo, false, &certInfo->errorLocus, &certInfo->errorType);
  if (statusError(status)) return status;
  // The level is recorded only once every check above has passed. Types without a certificate part
  // have nowhere to keep it and skip this.
  if (CertCertInfo* certPart = certCertInfo(certInfo); certPart != nullptr) {
    certPart->maxCheckLevel = COMPLIANCELEVEL_PKIX_FULL;
  }
  return QUIL_OK;
}

}  // namespace qv
