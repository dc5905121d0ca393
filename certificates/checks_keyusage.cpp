// Key usage: what an extKeyUsage implies for the key, and whether a certificate may be used (or
// may issue) for a requested usage at a compliance level.
#include "certificates/attributes.h"
#include "certificates/checks_internal.h"

namespace qv {
namespace {

// Works out which key usage bits a certificate's extended key usages imply and decides whether its
// effective usage permits a requested operation. checkKeyUsage drives the flow: it applies the
// trusted usage, gets the implied bits from getKeyUsageFromExtKeyUsage, settles on the
// certificate's own or a default keyUsage, tests the request, and under CHECKKEY_FLAG_GENCHECK
// passes everything to checkUsageConsistency. Rule failures go through fail, which sets locus and
// type for the caller. Successful exits of the two public functions must have logged their three
// trace steps in order, because the return value comes from cfiVerify.
struct ExtUsageRow {
  // Doubles as the field ID to look up and as the error locus when the key cannot serve this
  // purpose.
  int32_t purpose;
  // Bits the purpose asks of the key, before they are cut down to what the key's class can carry.
  int32_t impliedUsage;
};

// anyExtendedKeyUsage implies nothing and has no row.
constexpr ExtUsageRow extendedUsageInfo[] = {
    {QUIL_ATTR_EXT_EXTKEYUSAGE_MSINDIVIDUALCODESIGNING, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_MSCOMMERCIALCODESIGNING, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_MSCERTTRUSTLISTSIGNING, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_MSTIMESTAMPSIGNING, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_MSSERVERGATEDCRYPTO, KEYUSAGE_KEYENCIPHERMENT},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_MSENCRYPTEDFILESYSTEM, KEYUSAGE_KEYENCIPHERMENT},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_CLIENTAUTH, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_CODESIGNING, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_EMAILPROTECTION, KEYUSAGE_SIGN | KEYUSAGE_NONREPUDIATION},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECENDSYSTEM, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECTUNNEL, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECUSER, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_TIMESTAMPING, KEYUSAGE_SIGN | KEYUSAGE_NONREPUDIATION},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_OCSPSIGNING, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_TELETRUST, KEYUSAGE_SIGN},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_NSSERVERGATEDCRYPTO, KEYUSAGE_KEYENCIPHERMENT},
    {QUIL_ATTR_EXT_EXTKEYUSAGE_VSSERVERGATEDCRYPTOCA, KEYUSAGE_KEYCERTSIGN | KEYUSAGE_CRLSIGN},
};

constexpr int32_t USAGE_CA_BITS = KEYUSAGE_KEYCERTSIGN | KEYUSAGE_CRLSIGN;
constexpr int32_t USAGE_SIGN_BITS =
    KEYUSAGE_SIGN | KEYUSAGE_NONREPUDIATION | KEYUSAGE_KEYCERTSIGN | KEYUSAGE_CRLSIGN;
// The encipher-only and decipher-only bits merely qualify key agreement, so they belong to this
// group.
constexpr int32_t USAGE_AGREE_BITS =
    KEYUSAGE_KEYAGREEMENT | KEYUSAGE_ENCIPHERONLY | KEYUSAGE_DECIPHERONLY;
// Nine bits, so a requested usage is accepted in the range 0 to 511.
constexpr int32_t USAGE_ALL_BITS = 0x1FF;
// All bits set, so masking with it changes nothing: a certificate without explicit trust needs no
// special case in the & tests below.
constexpr int32_t USAGE_UNSET = -1;

constexpr int32_t CFI_KU_ENTRY = 3, CFI_KU_USAGE = 7, CFI_KU_EXIT = 11;
constexpr int32_t CFI_EKU_ENTRY = 5, CFI_EKU_WALK = 13, CFI_EKU_EXIT = 17;

// What the usage bits a key class can carry.
[[nodiscard]] int32_t usageForKeyClass(int32_t keyAlgorithm, int32_t keyClass) noexcept {
  // Signing is tested first because RSA has both the signing and the encryption class; its key
  // encipherment bit is added back here, or it would be lost. The encryption test below then
  // serves encryption-only keys such as Elgamal.
  if (keyClass & KEYCLASS_SIGN) {
    return (keyAlgorithm == QUIL_ALGO_RSA) ? (USAGE_SIGN_BITS | KEYUSAGE_KEYENCIPHERMENT)
                                           : USAGE_SIGN_BITS;
  }
  if (keyClass & KEYCLASS_ENCRYPT) return KEYUSAGE_KEYENCIPHERMENT;
  // Reached for agreement keys. The caller turns away key class 0 beforehand; otherwise an unknown
  // algorithm would be handed agreement bits here.
  return USAGE_AGREE_BITS;
}

// The usage a key of this algorithm has when the certificate names none.
[[nodiscard]] int32_t defaultUsageForAlgorithm(int32_t keyAlgorithm) noexcept {
  switch (keyAlgorithm) {
    case QUIL_ALGO_RSA:
      return KEYUSAGE_SIGN | KEYUSAGE_NONREPUDIATION | KEYUSAGE_KEYENCIPHERMENT;
    case QUIL_ALGO_ELGAMAL:
      return KEYUSAGE_KEYENCIPHERMENT;
    case QUIL_ALGO_DSA:
    case QUIL_ALGO_ECDSA:
      return KEYUSAGE_SIGN | KEYUSAGE_NONREPUDIATION;
    case QUIL_ALGO_DH:
    case QUIL_ALGO_ECDH:
      return KEYUSAGE_KEYAGREEMENT;
    // An unrecognised algorithm contributes no usage, so a request can then succeed only through
    // bits that come from elsewhere.
    default:
      return 0;
  }
}

// Returns the owner's explicit trust bits, or USAGE_UNSET for objects that are not certificates or
// have no certificate part.
[[nodiscard]] int32_t trustedUsageOf(const CertificateInfo* certInfo) noexcept {
  if (certInfo->type != QUIL_CERTTYPE_CERTIFICATE && certInfo->type != QUIL_CERTTYPE_CERTCHAIN) {
    return USAGE_UNSET;
  }
  const CertCertInfo* certPart = certCertInfo(certInfo);
  return certPart != nullptr ? certPart->trustedUsage : USAGE_UNSET;
}

// X.509 version 1 has no extensions, so such a root cannot state basicConstraints or keyUsage. A
// chain object does not qualify here, whatever its version.
[[nodiscard]] bool isOldVersionSelfSigned(const CertificateInfo* certInfo) noexcept {
  return certInfo->type == QUIL_CERTTYPE_CERTIFICATE && certInfo->version == 1 &&
         certHasFlag(certInfo, CERTFLAG_SELF_SIGNED);
}

// An absent attribute counts as not critical.
[[nodiscard]] bool isCriticalField(const CertificateInfo* certInfo, int32_t attributeId) noexcept {
  const AttrList attribute = findAttribute(certInfo->attributes, attributeId, false);
  return attribute.get() != nullptr && checkAttributeProperty(attribute, ATTRPROP_CRITICAL);
}

// Returns the error code so that a caller can record the cause and leave in one statement.
int32_t fail(int32_t* errorLocus, int32_t* errorType, int32_t locus, int32_t type) noexcept {
  *errorLocus = locus;
  *errorType = type;
  return QUIL_ERROR_INVALID;
}

// The consistency rules of a certificate's own usage (CHECKKEY_FLAG_GENCHECK).
int32_t checkUsageConsistency(const CertificateInfo* certInfo, int32_t flags,
                              int32_t specificUsage, int32_t level, bool isCA, int32_t keyUsage,
                              bool hasKeyUsage, int32_t restrictedUsage, int32_t impliedUsage,
                              int32_t* errorLocus, int32_t* errorType) noexcept {
  if (isCA) {
    // A CA needs at least one CA bit, stated or implied, and a non-CA may have none. Example: a
    // non-CA RSA certificate with the VSSERVERGATEDCRYPTOCA purpose has KEYCERTSIGN and CRLSIGN
    // implied, so it fails below with the CA field as locus.
    if (((keyUsage | impliedUsage) & USAGE_CA_BITS) == 0) {
      return fail(errorLocus, errorType, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT);
    }
  } else if (((keyUsage | impliedUsage) & USAGE_CA_BITS) != 0) {
    return fail(errorLocus, errorType, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, QUIL_ERRTYPE_CONSTRAINT);
  }
  if (specificUsage != 0) {
    const int32_t locus = (specificUsage & keyUsage) ? QUIL_ATTR_CERT_TRUSTED_USAGE
                                                     : QUIL_ATTR_EXT_KEYUSAGE;
    // checkKeyUsage has already made this test for certificates. Here it also covers other objects
    // such as requests, whose restrictedUsage is simply their keyUsage.
    if ((specificUsage & restrictedUsage) == 0) {
      return fail(errorLocus, errorType, locus, QUIL_ERRTYPE_CONSTRAINT);
    }
    if (level > COMPLIANCELEVEL_STANDARD) {
      // One shared bit satisfies the test above, so opposite directions need their own. A request
      // for KEYAGREEMENT with DECIPHERONLY passes on KEYAGREEMENT against a key marked
      // ENCIPHERONLY, and is refused here.
      if (((specificUsage & KEYUSAGE_ENCIPHERONLY) && (keyUsage & KEYUSAGE_DECIPHERONLY)) ||
          ((specificUsage & KEYUSAGE_DECIPHERONLY) && (keyUsage & KEYUSAGE_ENCIPHERONLY))) {
        return fail(errorLocus, errorType, locus, QUIL_ERRTYPE_CONSTRAINT);
      }
    }
  }
  // What the certificate itself claims must fit its key; the defaults fit by construction.
  if (hasKeyUsage) {
    const int32_t keyClass = keyClassOf(certInfo->keyAlgorithm);
    const bool badBits =
        ((keyUsage & KEYUSAGE_ENCIPHERONLY) && (keyUsage & KEYUSAGE_DECIPHERONLY)) ||
        ((keyUsage & KEYUSAGE_KEYENCIPHERMENT) && !(keyClass & KEYCLASS_ENCRYPT)) ||
        ((keyUsage & USAGE_SIGN_BITS) && !(keyClass & KEYCLASS_SIGN)) ||
        ((keyUsage & USAGE_AGREE_BITS) && !(keyClass & KEYCLASS_AGREE));
    // Algorithm 0 exempts the object from this test. A non-zero algorithm that keyClassOf does not
    // know has class 0, so any signing, key encipherment or agreement bit makes it fail.
    if (certInfo->keyAlgorithm != 0 && badBits) {
      return fail(errorLocus, errorType, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ATTR_VALUE);
    }
  }
  // The clock is read only when the private key is to be used and a usage period is present, so
  // other checks do not depend on the time being right.
  if ((flags & CHECKKEY_FLAG_PRIVATEKEY) &&
      (fieldPresent(certInfo, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTBEFORE) ||
       fieldPresent(certInfo, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER))) {
    const int64_t now = getTime();
    int64_t notBefore = 0, notAfter = 0;
    const bool hasBefore = statusOK(getAttributeFieldTime(
        certInfo->attributes, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTBEFORE, 0, &notBefore));
    const bool hasAfter = statusOK(getAttributeFieldTime(
        certInfo->attributes, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER, 0, &notAfter));
    // An unusable clock fails the check even if only notAfter is present, and is reported against
    // notBefore. Both bounds are inclusive: a time equal to notBefore or notAfter passes.
    if (!isValidTime(now) || (hasBefore && now < notBefore)) {
      return fail(errorLocus, errorType, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTBEFORE,
                  QUIL_ERRTYPE_CONSTRAINT);
    }
    if (hasAfter && now > notAfter) {
      return fail(errorLocus, errorType, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER,
                  QUIL_ERRTYPE_CONSTRAINT);
    }
  }
  // Non-repudiation and the CA bits stay out of the comparison of stated with implied usage.
  // EMAILPROTECTION implies SIGN and NONREPUDIATION, yet a keyUsage of SIGN alone still matches
  // it.
  const int32_t setAside = KEYUSAGE_NONREPUDIATION | USAGE_CA_BITS;
  const int32_t plainUsage = keyUsage & ~setAside;
  const int32_t plainImplied = impliedUsage & ~setAside;
  if (plainImplied == 0 || level == COMPLIANCELEVEL_STANDARD) return QUIL_OK;
  // Above the standard level a CA key must not be both stated and implied to be for key
  // encipherment, for example an RSA CA with that keyUsage bit and the MSSERVERGATEDCRYPTO
  // purpose.
  if (isCA && (keyUsage & KEYUSAGE_KEYENCIPHERMENT) &&
      (impliedUsage & KEYUSAGE_KEYENCIPHERMENT)) {
    return fail(errorLocus, errorType, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT);
  }
  // In an object that is already encoded, the two extensions must agree only if both are critical.
  // One still being built gets no such leeway.
  if (certInfo->encodedObject != nullptr &&
      (!isCriticalField(certInfo, QUIL_ATTR_EXT_KEYUSAGE) ||
       !isCriticalField(certInfo, QUIL_ATTR_EXT_EXTKEYUSAGE))) {
    return QUIL_OK;
  }
  // Implied bits must be a subset of the stated ones. Implied SIGN and KEYENCIPHERMENT against a
  // keyUsage of SIGN leaves KEYENCIPHERMENT over and fails; extra stated bits do no harm.
  if ((plainImplied & ~plainUsage) != 0) {
    return fail(errorLocus, errorType, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT);
  }
  if ((keyUsage & (KEYUSAGE_ENCIPHERONLY | KEYUSAGE_DECIPHERONLY)) &&
      !(keyUsage & KEYUSAGE_KEYAGREEMENT)) {
    return fail(errorLocus, errorType, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ATTR_VALUE);
  }
  return QUIL_OK;
}

}  // namespace

// Collects the implied bits of the table purposes that are present. The output stays 0 until the
// whole walk has succeeded, so a failure never leaves a partial usage behind.
int32_t getKeyUsageFromExtKeyUsage(const CertificateInfo* certInfo, int32_t* keyUsage,
                                   int32_t* errorLocus, int32_t* errorType) noexcept {
  if (certInfo == nullptr || keyUsage == nullptr || errorLocus == nullptr ||
      errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  CfiTrace trace{0};
  cfiStep(&trace, CFI_EKU_ENTRY);
  *keyUsage = 0;
  // Without the extension nothing is implied, and the key algorithm is not looked at. Once it is
  // present, an algorithm without a key class is an internal error.
  if (certInfo->attributes.get() == nullptr ||
      !checkAttributePresent(certInfo->attributes, QUIL_ATTR_EXT_EXTKEYUSAGE)) {
    cfiStep(&trace, CFI_EKU_WALK);
    cfiStep(&trace, CFI_EKU_EXIT);
    return cfiVerify(trace, cfiExpected(CFI_EKU_ENTRY, CFI_EKU_WALK, CFI_EKU_EXIT));
  }
  const int32_t keyClass = keyClassOf(certInfo->keyAlgorithm);
  if (keyClass == 0) return QUIL_ERROR_INTERNAL;
  const int32_t classUsage = usageForKeyClass(certInfo->keyAlgorithm, keyClass);
  int32_t usage = 0;
  for (const ExtUsageRow& row : extendedUsageInfo) {
    if (!fieldPresent(certInfo, row.purpose)) continue;
    // A purpose needs only one bit the key can carry. SERVERAUTH on a DH key leaves SIGN &
    // agreement bits = 0, so the call fails with SERVERAUTH as locus. On an RSA key it keeps SIGN,
    // and MSENCRYPTEDFILESYSTEM beside it adds KEYENCIPHERMENT.
    const int32_t kept = row.impliedUsage & classUsage;
    if (kept == 0) return fail(errorLocus, errorType, row.purpose, QUIL_ERRTYPE_CONSTRAINT);
    usage |= kept;
  }
  cfiStep(&trace, CFI_EKU_WALK);
  *keyUsage = usage;
  cfiStep(&trace, CFI_EKU_EXIT);
  return cfiVerify(trace, cfiExpected(CFI_EKU_ENTRY, CFI_EKU_WALK, CFI_EKU_EXIT));
}

// The tests run from the owner's trust to the certificate's own claims, and their order decides
// which locus is reported. Implied bits can make the call fail but never grant specificUsage,
// which is measured against the trusted usage and keyUsage.
int32_t checkKeyUsage(const CertificateInfo* certInfo, int32_t flags, int32_t specificUsage,
                      int32_t complianceLevel, int32_t* errorLocus, int32_t* errorType) noexcept {
  if (certInfo == nullptr || errorLocus == nullptr || errorType == nullptr || flags < 0 ||
      flags > (CHECKKEY_FLAG_CA | CHECKKEY_FLAG_PRIVATEKEY | CHECKKEY_FLAG_GENCHECK) ||
      specificUsage < 0 || specificUsage > USAGE_ALL_BITS ||
      complianceLevel < COMPLIANCELEVEL_OBLIVIOUS || complianceLevel > COMPLIANCELEVEL_PKIX_FULL) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool caMode = (flags & CHECKKEY_FLAG_CA) != 0;
  // CA mode must ask for a CA bit. Otherwise a non-zero request must include signing, key
  // encipherment or key agreement, so NONREPUDIATION alone is a caller error. Zero outside CA mode
  // means that no particular usage is asked for.
  if (caMode ? (specificUsage & USAGE_CA_BITS) == 0
             : (specificUsage != 0 &&
                (specificUsage & (KEYUSAGE_SIGN | KEYUSAGE_KEYENCIPHERMENT |
                                  KEYUSAGE_KEYAGREEMENT)) == 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  CfiTrace trace{0};
  cfiStep(&trace, CFI_KU_ENTRY);
  *errorLocus = 0;
  *errorType = 0;

  // Explicit trust limits what the certificate may be used for, whatever it says itself.
  const int32_t trustedUsage = trustedUsageOf(certInfo);
  // Stands before the oblivious exit, so explicit trust binds at that level too. Trust of SIGN
  // against a request for KEYENCIPHERMENT gives 0 and fails. A request of 0 is skipped because it
  // would give 0 with any trust.
  if ((caMode || specificUsage != 0) && (specificUsage & trustedUsage) == 0) {
    return fail(errorLocus, errorType, QUIL_ATTR_CERT_TRUSTED_USAGE,
                QUIL_ERRTYPE_ISSUERCONSTRAINT);
  }
  if (complianceLevel == COMPLIANCELEVEL_OBLIVIOUS) {
    // No usage is derived on this path, but the step must be logged for the trace to match.
    cfiStep(&trace, CFI_KU_USAGE);
    cfiStep(&trace, CFI_KU_EXIT);
    return cfiVerify(trace, cfiExpected(CFI_KU_ENTRY, CFI_KU_USAGE, CFI_KU_EXIT));
  }
  const bool isCA = isCaCert(certInfo);
  int32_t impliedUsage = 0;
  int32_t status = getKeyUsageFromExtKeyUsage(certInfo, &impliedUsage, errorLocus, errorType);
  if (statusError(status)) return status;

  if (isOldVersionSelfSigned(certInfo)) {
    // Only the consistency check objects to extensions in a version 1 root. Otherwise the root is
    // accepted without the CA flag or keyUsage, the trust test above having already applied.
    if ((flags & CHECKKEY_FLAG_GENCHECK) &&
        (checkAttributePresent(certInfo->attributes, QUIL_ATTR_EXT_BASICCONSTRAINTS) ||
         checkAttributePresent(certInfo->attributes, QUIL_ATTR_EXT_KEYUSAGE) ||
         impliedUsage != 0)) {
      return fail(errorLocus, errorType, QUIL_ATTR_CERT_VERSION, QUIL_ERRTYPE_ATTR_VALUE);
    }
    cfiStep(&trace, CFI_KU_USAGE);
    cfiStep(&trace, CFI_KU_EXIT);
    return cfiVerify(trace, cfiExpected(CFI_KU_ENTRY, CFI_KU_USAGE, CFI_KU_EXIT));
  }

  int32_t keyUsage = 0;
  const bool hasKeyUsage = getFieldValue(certInfo, QUIL_ATTR_EXT_KEYUSAGE, &keyUsage);
  if (!hasKeyUsage) {
    // Up to the standard level, a CA without keyUsage is assumed to sign certificates and CRLs. An
    // RSA CA above it gets just SIGN, NONREPUDIATION and KEYENCIPHERMENT, so a CA request fails
    // further down.
    if (isCA && complianceLevel <= COMPLIANCELEVEL_STANDARD) keyUsage = USAGE_CA_BITS;
    keyUsage |= defaultUsageForAlgorithm(certInfo->keyAlgorithm);
  }
  const bool isCertificate = certInfo->type == QUIL_CERTTYPE_CERTIFICATE ||
                             certInfo->type == QUIL_CERTTYPE_CERTCHAIN;
  // Trust can only narrow what the certificate states; it never adds a bit.
  const int32_t restrictedUsage = isCertificate ? (keyUsage & trustedUsage) : keyUsage;
  if (isCertificate) impliedUsage &= trustedUsage;
  cfiStep(&trace, CFI_KU_USAGE);

  // Names the culprit in advance: if keyUsage itself allows a requested bit, only the trusted
  // usage can have removed it; if not, keyUsage is to blame.
  const int32_t usageLocus =
      (specificUsage & keyUsage) ? QUIL_ATTR_CERT_TRUSTED_USAGE : QUIL_ATTR_EXT_KEYUSAGE;
  // At the reduced level a stated CA bit is enough by itself, so this must come before the
  // basicConstraints test.
  if (complianceLevel == COMPLIANCELEVEL_REDUCED && hasKeyUsage && caMode &&
      (specificUsage & keyUsage & USAGE_CA_BITS) != 0) {
    if (isCertificate && (specificUsage & restrictedUsage) == 0) {
      return fail(errorLocus, errorType, usageLocus, QUIL_ERRTYPE_CONSTRAINT);
    }
    cfiStep(&trace, CFI_KU_EXIT);
    return cfiVerify(trace, cfiExpected(CFI_KU_ENTRY, CFI_KU_USAGE, CFI_KU_EXIT));
  }
  if (caMode) {
    if (!isCA) {
      return fail(errorLocus, errorType, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA,
                  QUIL_ERRTYPE_CONSTRAINT);
    }
    // One shared CA bit is enough: a request for KEYCERTSIGN and CRLSIGN passes with a keyUsage of
    // CRLSIGN.
    if ((specificUsage & keyUsage & USAGE_CA_BITS) == 0) {
      return fail(errorLocus, errorType, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_CONSTRAINT);
    }
  }
  if (isCertificate && specificUsage != 0 && (specificUsage & restrictedUsage) == 0) {
    return fail(errorLocus, errorType, usageLocus, QUIL_ERRTYPE_CONSTRAINT);
  }
  if (complianceLevel != COMPLIANCELEVEL_REDUCED && (flags & CHECKKEY_FLAG_GENCHECK)) {
    status = checkUsageConsistency(certInfo, flags, specificUsage, complianceLevel, isCA,
                                   keyUsage, hasKeyUsage, restrictedUsage, impliedUsage,
                                   errorLocus, errorType);
    if (statusError(status)) return status;
  }
  cfiStep(&trace, CFI_KU_EXIT);
  return cfiVerify(trace, cfiExpected(CFI_KU_ENTRY, CFI_KU_USAGE, CFI_KU_EXIT));
}

}  // namespace qv
