// Compliance checks of one object: its validity period and explicit trust, and whether its
// issuer may have issued it, at the compliance level the owner chose.
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/checks_internal.h"
#include "certificates/dn.h"
#include "certificates/entries.h"

namespace qv {
namespace {

// Each checking function folds three of these checkpoint values into its trace and compares the
// result once at the exits that report success, so a run that skipped a step gives
// QUIL_ERROR_INTERNAL instead of QUIL_OK. Order matters as well as presence: cfiExpected shifts by
// 32 for each step, so 2, 9, 19 gives (2 * 32 + 9) * 32 + 19 = 2355. Failure exits return their
// status directly and don't look at the trace.
constexpr int32_t CFI_BASIC_ENTRY = 2, CFI_BASIC_TIME = 9, CFI_BASIC_EXIT = 19;
constexpr int32_t CFI_CERT_ENTRY = 4, CFI_CERT_ISSUER = 14, CFI_CERT_EXIT = 23;
constexpr int32_t CFI_PATH_ENTRY = 6, CFI_PATH_TEST = 10, CFI_PATH_EXIT = 29;

// id-ce-nameConstraints and id-ce-policyConstraints, for the forms left undecoded.
constexpr uint8_t kNameConstraintsOid[] = {0x06, 0x03, 0x55, 0x1D, 0x1E};
// Both arrays hold the whole DER encoding, tag 0x06 and length 3 included, and sizeof passes that
// full length to the lookup.
constexpr uint8_t kPolicyConstraintsOid[] = {0x06, 0x03, 0x55, 0x1D, 0x24};

// Reports through the caller's pointers only and leaves the certificate object untouched, unlike
// setCertError in checkCertBasic. A locus of 0 is used when no single known field is to blame.
int32_t fail(int32_t* errorLocus, int32_t* errorType, int32_t locus, int32_t type) noexcept {
  *errorLocus = locus;
  *errorType = type;
  return QUIL_ERROR_INVALID;
}

[[nodiscard]] bool itemHas(const AttributeListItem* item, int32_t property) noexcept {
  return checkAttributeListProperty(item, property);
}

// Every critical extension left as a blob must be one recognised but not decoded at this level.
[[nodiscard]] bool unknownCriticalPresent(AttrList attributeList) noexcept {
  // An object without attributes has nothing critical in it, so an empty list passes.
  if (attributeList.get() == nullptr) return false;
  AttributeEnumState state{};
  // Only blob attributes are visited; critical extensions the library decoded are left to the
  // rules for their own fields.
  AttrList item = getFirstAttribute(&state, attributeList, ATTRENUM_BLOBS);
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && item.get() != nullptr; i++) {
    if (itemHas(item.get(), ATTRPROP_CRITICAL) && !itemHas(item.get(), ATTRPROP_IGNORED)) {
      return true;
    }
    item = getNextAttribute(&state);
  }
  // The loop ends either at the end of the list (item is null, result false) or at the iteration
  // limit with an item still in hand. The second case returns true, so an overlong list is refused
  // rather than half checked.
  return item.get() != nullptr;  // a list longer than any real one counts as bad
}

// Applies the blob rule to the attributes of each revoked entry, since a CRL can carry critical
// extensions per entry as well as for the whole list. Reaching the iteration limit with entries
// left counts as a hit here too.
[[nodiscard]] bool crlEntriesHaveUnknownCritical(const CertificateInfo* certInfo) noexcept {
  const CertRevInfo* revInfo = certRevInfo(certInfo);
  if (revInfo == nullptr) return false;
  const RevocationInfo* entry = revInfo->revocations.get();
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE && entry != nullptr; i++) {
    if (unknownCriticalPresent(entry->attributes)) return true;
    entry = entry->next.get();
  }
  return entry != nullptr;
}

// The blob's DER value: the extnValue content when the OCTET STRING wrapper is still there.
[[nodiscard]] bool blobValue(AttrList blob, const uint8_t** data, int32_t* length) noexcept {
  void* value = nullptr;
  int32_t valueLength = 0;
  // A DER value needs at least a tag and a length byte, so anything shorter than 2 is refused
  // before bytes[0] and bytes[1] are read.
  if (statusError(getBlobAttributeDataPtr(blob, &value, &valueLength)) || value == nullptr ||
      valueLength < 2) {
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(value);
  // The wrapper is removed only when its short-form length covers exactly the rest of the blob.
  // For 04 05 30 03 80 01 00 the second byte is 5 and 5 + 2 equals the 7 bytes given, so the value
  // becomes the 5 bytes from 30 on.
  if (bytes[0] == 0x04 && bytes[1] < 0x80 && bytes[1] + 2 == valueLength) {
    bytes += 2;
    valueLength -= 2;
  }
  *data = bytes;
  *length = valueLength;
  // Tested again because unwrapping may have left fewer than 2 bytes, as with 04 01 05, where only
  // one remains.
  return valueLength >= 2;
}

// PolicyConstraints ::= SEQUENCE { requireExplicitPolicy [0] SkipCerts OPTIONAL, ... }
[[nodiscard]] bool blobRequiresExplicitPolicy(AttrList blob) noexcept {
  const uint8_t* data = nullptr;
  int32_t length = 0;
  if (!blobValue(blob, &data, &length)) return true;  // unreadable: assume the strict reading
  // Only a SEQUENCE with a short-form length that fits in the blob is read further; other shapes
  // take the strict answer, as an unreadable blob does.
  if (data[0] != 0x30 || data[1] >= 0x80 || length < 2 + data[1]) return true;
  // DER keeps the fields in order, so if [0] is present it comes first and its tag 0x80 sits at
  // data[2]. Thus 30 03 80 01 00 gives true, while 30 03 81 01 00, which has only [1], and the
  // empty sequence 30 00 give false.
  return data[1] > 0 && length > 2 && data[2] == 0x80;
}

// Constraints a path would have to enforce, which the library decodes but doesn't apply: a CA
// carrying them can't vouch for what it issued.
int32_t checkUnenforcedConstraints(const CertificateInfo* issuerCertInfo, int32_t* errorLocus,
                                   int32_t* errorType) noexcept {
  const AttrList attributes = issuerCertInfo->attributes;
  if (attributes.get() == nullptr) return QUIL_OK;
  // The extension may be held decoded or as a blob, so both forms are looked up and either one is
  // enough to refuse the issuer. Name constraints count only when marked critical.
  const AttrList names = findAttribute(attributes, QUIL_ATTR_EXT_NAMECONSTRAINTS, false);
  const AttrList nameBlob =
      findAttributeByOID(attributes, kNameConstraintsOid, sizeof(kNameConstraintsOid));
  if ((names.get() != nullptr && checkAttributeProperty(names, ATTRPROP_CRITICAL)) ||
      (nameBlob.get() != nullptr && checkAttributeProperty(nameBlob, ATTRPROP_CRITICAL))) {
    return fail(errorLocus, errorType, QUIL_ATTR_EXT_NAMECONSTRAINTS, QUIL_ERRTYPE_CONSTRAINT);
  }
  const AttrList policyBlob =
      findAttributeByOID(attributes, kPolicyConstraintsOid, sizeof(kPolicyConstraintsOid));
  // Unlike name constraints, requireExplicitPolicy refuses the issuer whether or not the extension
  // is critical. The blob form is parsed because the field lookup covers decoded attributes.
  if (fieldPresent(issuerCertInfo, QUIL_ATTR_EXT_POLICYCONSTRAINTS_REQUIREEXPLICITPOLICY) ||
      (policyBlob.get() != nullptr && blobRequiresExplicitPolicy(policyBlob))) {
    return fail(errorLocus, errorType, QUIL_ATTR_EXT_POLICYCONSTRAINTS_REQUIREEXPLICITPOLICY,
                QUIL_ERRTYPE_CONSTRAINT);
  }
  return QUIL_OK;
}

// The subject's issuer name against the issuer's subject name.
[[nodiscard]] bool issuerNameMatches(const CertificateInfo* subjectCertInfo,
                                     const CertificateInfo* issuerCertInfo) noexcept {
  // An encoded subject is compared byte by byte on the encoded names, so a missing encoding on
  // either side is a mismatch. An object still being created has no encoding yet, so its name
  // lists are compared instead.
  if (subjectCertInfo->encodedObject != nullptr) {
    return subjectCertInfo->issuerDnEncoding != nullptr &&
           issuerCertInfo->subjectDnEncoding != nullptr &&
           subjectCertInfo->issuerDnEncodingLength == issuerCertInfo->subjectDnEncodingLength &&
           std::memcmp(subjectCertInfo->issuerDnEncoding, issuerCertInfo->subjectDnEncoding,
                       static_cast<size_t>(subjectCertInfo->issuerDnEncodingLength)) == 0;
  }
  return compareDN(&subjectCertInfo->issuerDn, &issuerCertInfo->subjectDn, false, nullptr);
}

// X.509 allows extensions from version 3 on, so versions 1 and 2 can't state CA status or key
// usage. Version 0 isn't treated as old.
[[nodiscard]] bool isOldVersion(const CertificateInfo* certInfo) noexcept {
  return certInfo->version == 1 || certInfo->version == 2;
}

// The delta rule comes first because it needs no issuer; with a null issuer it is the only rule
// applied. With an issuer, the name and critical extension rules run above the oblivious level,
// and the issuer's right to sign CRLs is tested at every level.
int32_t checkCrl(CertificateInfo* crlInfo, const CertificateInfo* issuerCertInfo, int32_t level,
                 int32_t* errorLocus, int32_t* errorType) noexcept {
  int32_t crlNumber = 0, deltaIndicator = 0;
  // A delta CRL must be newer than the base it refers to: number 8 on base 7 passes, while 7 on
  // base 7 fails. The rule is skipped unless both fields are present.
  if (getFieldValue(crlInfo, QUIL_ATTR_EXT_CRLNUMBER, &crlNumber) &&
      getFieldValue(crlInfo, QUIL_ATTR_EXT_DELTACRLINDICATOR, &deltaIndicator) &&
      crlNumber <= deltaIndicator) {
    return fail(errorLocus, errorType, QUIL_ATTR_EXT_DELTACRLINDICATOR, QUIL_ERRTYPE_CONSTRAINT);
  }
  if (issuerCertInfo == nullptr) return QUIL_OK;
  // The same name and extension rules as for a certificate: a CRL that names another issuer,
  // or carries a critical extension nobody understands, says nothing about this CA's certificates.
  if (level > COMPLIANCELEVEL_OBLIVIOUS && crlInfo != issuerCertInfo &&
      (crlInfo->issuerDnEncoding != nullptr || crlInfo->issuerDn.get() != nullptr) &&
      !issuerNameMatches(crlInfo, issuerCertInfo)) {
    return fail(errorLocus, errorType, QUIL_ATTR_CERT_ISSUERNAME, QUIL_ERRTYPE_CONSTRAINT);
  }
  // Limited to encoded CRLs, because the critical blobs matter in data that was read in.
  if (level > COMPLIANCELEVEL_OBLIVIOUS && crlInfo->encodedObject != nullptr &&
      (unknownCriticalPresent(crlInfo->attributes) || crlEntriesHaveUnknownCritical(crlInfo))) {
    return fail(errorLocus, errorType, 0, QUIL_ERRTYPE_CONSTRAINT);
  }
  return checkKeyUsage(issuerCertInfo, CHECKKEY_FLAG_CA | CHECKKEY_FLAG_PRIVATEKEY,
                       KEYUSAGE_CRLSIGN, level, errorLocus, errorType);
}

// The recorded level only rises, so a later check at a lower level doesn't discard what a stricter
// one established. Objects without a certificate part record nothing.
void raiseCheckLevel(CertificateInfo* certInfo, int32_t level) noexcept {
  CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart != nullptr && certPart->maxCheckLevel < level) certPart->maxCheckLevel = level;
}

[[nodiscard]] int32_t checkedLevel(const CertificateInfo* certInfo) noexcept {
  const CertCertInfo* certPart = certCertInfo(certInfo);
  return certPart != nullptr ? certPart->maxCheckLevel : 0;
}

// The issuer checks, the extension rules and the basicConstraints rules once the names are known
// to fit (the part every path of checkCert above level 1 shares).
int32_t checkCertTail(CertificateInfo* subjectCertInfo, const CertificateInfo* issuerCertInfo,
                      bool shortCircuitCheck, int32_t level, int32_t* errorLocus,
                      int32_t* errorType) noexcept {
  // A certificate being created has no encoding and skips this test.
  if (subjectCertInfo->encodedObject != nullptr &&
      unknownCriticalPresent(subjectCertInfo->attributes)) {
    return fail(errorLocus, errorType, 0, QUIL_ERRTYPE_CONSTRAINT);
  }
  // When the subject is its own issuer, its constraints would bear on the certificates below it
  // and not on itself, so they aren't tested here.
  if (issuerCertInfo != subjectCertInfo) {
    const int32_t status = checkUnenforcedConstraints(issuerCertInfo, errorLocus, errorType);
    if (statusError(status)) return status;
  }
  if (level >= COMPLIANCELEVEL_PKIX_PARTIAL) {
    const bool subjectIsCA = isCaCert(subjectCertInfo);
    int32_t pathLength = 0;
    // pathLength is fetched only to learn whether the field is present; its value isn't used.
    const bool subjectHasPathLen = getFieldValue(
        subjectCertInfo, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, &pathLength);
    // A path length belongs only in a CA certificate under a CA issuer. The error type separates
    // the cases: a CA subject under a non-CA issuer is an issuer constraint, while a non-CA
    // subject carrying the field is at fault itself.
    if (!isCaCert(issuerCertInfo)) {
      if (subjectHasPathLen) {
        return fail(errorLocus, errorType, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA,
                    subjectIsCA ? QUIL_ERRTYPE_ISSUERCONSTRAINT : QUIL_ERRTYPE_CONSTRAINT);
      }
    } else if (subjectHasPathLen && !subjectIsCA) {
      return fail(errorLocus, errorType, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA,
                  QUIL_ERRTYPE_CONSTRAINT);
    }
    int32_t issuerPathLength = 0;
    // This looks one step down, from the issuer to this subject. An issuer without the field sets
    // no limit, and a short-circuited check skips the step.
    if (!shortCircuitCheck &&
        getFieldValue(issuerCertInfo, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT,
                      &issuerPathLength)) {
      const int32_t status =
          checkPathConstraints(subjectCertInfo, issuerPathLength, errorLocus, errorType);
      if (statusError(status)) return status;
    }
    const AttrList extUsage =
        findAttribute(subjectCertInfo->attributes, QUIL_ATTR_EXT_EXTKEYUSAGE, false);
    // A critical extended key usage is meant to restrict the key, which contradicts listing the
    // usage that permits any purpose.
    if (extUsage.get() != nullptr && checkAttributeProperty(extUsage, ATTRPROP_CRITICAL) &&
        fieldPresent(subjectCertInfo, QUIL_ATTR_EXT_EXTKEYUSAGE_ANYEXTENDEDKEYUSAGE)) {
      return fail(errorLocus, errorType, QUIL_ATTR_EXT_EXTKEYUSAGE_ANYEXTENDEDKEYUSAGE,
                  QUIL_ERRTYPE_CONSTRAINT);
    }
  }
  // Reached only after every rule above has passed, because checkCert uses the recorded level to
  // skip these rules next time.
  raiseCheckLevel(subjectCertInfo, level);
  return QUIL_OK;
}

}  // namespace

// Failures are stored in the object through setCertError, not returned through pointers, so
// checkCert and checkCertDetails copy the locus and type from there.
int32_t checkCertBasic(CertificateInfo* subjectCertInfo) noexcept {
  if (subjectCertInfo == nullptr || !isCertCertType(subjectCertInfo->type)) {
    return QUIL_ERROR_INTERNAL;
  }
  CfiTrace trace{0};
  cfiStep(&trace, CFI_BASIC_ENTRY);
  const CertCertInfo* certPart = certCertInfo(subjectCertInfo);
  // A trusted usage of exactly 0 leaves no permitted use, so the object is refused before its
  // compliance level is even read.
  if (certPart != nullptr && certPart->trustedUsage == 0) {
    return setCertError(subjectCertInfo, QUIL_ATTR_CERT_TRUSTED_USAGE, QUIL_ERRTYPE_CONSTRAINT,
                        QUIL_ERROR_INVALID);
  }
  int32_t level = 0;
  int32_t status = getCheckLevel(subjectCertInfo, &level);
  if (statusError(status)) return status;
  cfiStep(&trace, CFI_BASIC_TIME);
  // At the oblivious level neither the clock nor the validity period is looked at.
  if (level > COMPLIANCELEVEL_OBLIVIOUS) {
    const int64_t now = getTime();
    // An unusable clock is reported as a validFrom error, since no date could be judged against
    // it. Equal start and end times are refused too. A start in the future is an error only for an
    // encoded object; one being created may begin later.
    if (!isValidTime(now) || subjectCertInfo->validFrom >= subjectCertInfo->validTo ||
        (subjectCertInfo->encodedObject != nullptr && subjectCertInfo->validFrom > now)) {
      return setCertError(subjectCertInfo, QUIL_ATTR_CERT_VALIDFROM, QUIL_ERRTYPE_CONSTRAINT,
                          QUIL_ERROR_INVALID);
    }
    // The end time is inclusive: validTo equal to now still passes, and one unit later fails.
    if (subjectCertInfo->validTo < now) {
      return setCertError(subjectCertInfo, QUIL_ATTR_CERT_VALIDTO, QUIL_ERRTYPE_CONSTRAINT,
                          QUIL_ERROR_INVALID);
    }
  }
  cfiStep(&trace, CFI_BASIC_EXIT);
  return cfiVerify(trace, cfiExpected(CFI_BASIC_ENTRY, CFI_BASIC_TIME, CFI_BASIC_EXIT));
}

// Runs the basic checks, then the rules between subject and issuer, which grow stricter with the
// level. The locus and type are cleared first, so after a failure with both still 0 there is no
// field to report.
int32_t checkCert(CertificateInfo* subjectCertInfo, const CertificateInfo* issuerCertInfo,
                  bool shortCircuitCheck, int32_t* errorLocus, int32_t* errorType) noexcept {
  if (subjectCertInfo == nullptr || errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  CfiTrace trace{0};
  cfiStep(&trace, CFI_CERT_ENTRY);
  *errorLocus = 0;
  *errorType = 0;
  int32_t level = 0;
  int32_t status = getCheckLevel(subjectCertInfo, &level);
  if (statusError(status)) return status;
  const int32_t expected = cfiExpected(CFI_CERT_ENTRY, CFI_CERT_ISSUER, CFI_CERT_EXIT);

  switch (subjectCertInfo->type) {
    case QUIL_CERTTYPE_CRL:
      status = checkCrl(subjectCertInfo, issuerCertInfo, level, errorLocus, errorType);
      if (statusError(status)) return status;
      cfiStep(&trace, CFI_CERT_ISSUER);
      cfiStep(&trace, CFI_CERT_EXIT);
      return cfiVerify(trace, expected);
    // Requests and responses have no issuer rules here; both remaining checkpoints are stepped so
    // that the shared expected value still matches.
    case QUIL_CERTTYPE_PKCS10_REQUEST:
    case QUIL_CERTTYPE_CRMF_REQUEST:
    case QUIL_CERTTYPE_REVOCATION_REQUEST:
    case QUIL_CERTTYPE_OCSP_REQUEST:
    case QUIL_CERTTYPE_OCSP_RESPONSE:
    case QUIL_CERTTYPE_RTCS_REQUEST:
    case QUIL_CERTTYPE_RTCS_RESPONSE:
      cfiStep(&trace, CFI_CERT_ISSUER);
      cfiStep(&trace, CFI_CERT_EXIT);
      return cfiVerify(trace, expected);
    case QUIL_CERTTYPE_CERTIFICATE:
    case QUIL_CERTTYPE_ATTRIBUTE_CERT:
    case QUIL_CERTTYPE_CERTCHAIN:
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  // The types left all need an issuer, which must be the subject itself when it is self-signed in
  // its own right. The null test sits below the switch because a CRL may come without one.
  if (issuerCertInfo == nullptr || certHasFlag(subjectCertInfo, CERTFLAG_CERT_SET)) {
    return QUIL_ERROR_INTERNAL;
  }
  status = checkCertBasic(subjectCertInfo);
  if (statusError(status)) {
    *errorLocus = subjectCertInfo->errorLocus;
    *errorType = subjectCertInfo->errorType;
    return status;
  }
  const CertCertInfo* issuerPart = certCertInfo(issuerCertInfo);
  // An issuer with an explicit trusted usage is tested at the oblivious level, so the owner's
  // restriction holds even when the exit just below skips the remaining rules.
  if (issuerPart != nullptr && issuerPart->trustedUsage != -1) {
    status = checkKeyUsage(issuerCertInfo, CHECKKEY_FLAG_CA, KEYUSAGE_KEYCERTSIGN,
                           COMPLIANCELEVEL_OBLIVIOUS, errorLocus, errorType);
    if (statusError(status)) return status;
  }
  cfiStep(&trace, CFI_CERT_ISSUER);
  const bool isCertificate = subjectCertInfo->type != QUIL_CERTTYPE_ATTRIBUTE_CERT;
  const bool selfSigned = certHasFlag(subjectCertInfo, CERTFLAG_SELF_SIGNED);
  if (level == COMPLIANCELEVEL_OBLIVIOUS) {
    cfiStep(&trace, CFI_CERT_EXIT);
    return cfiVerify(trace, expected);
  }

  bool namesChecked = false;
  if (shortCircuitCheck || selfSigned) {
    // The validity period and trust were tested again above, since time passes; only the rules
    // that depend on fixed content are skipped.
    if (checkedLevel(subjectCertInfo) >= level) {
      cfiStep(&trace, CFI_CERT_EXIT);
      return cfiVerify(trace, expected);
    }
    // An old-version certificate passes here only if it is self-signed and has no attributes, as
    // old roots are. One with attributes contradicts its version.
    if (isCertificate && isOldVersion(subjectCertInfo) &&
        (!selfSigned || subjectCertInfo->attributes.get() != nullptr)) {
      return fail(errorLocus, errorType, QUIL_ATTR_CERT_VERSION, QUIL_ERRTYPE_CONSTRAINT);
    }
    if (!isCertificate && subjectCertInfo->version != 2 && subjectCertInfo->version != 0) {
      return fail(errorLocus, errorType, QUIL_ATTR_CERT_VERSION, QUIL_ERRTYPE_ATTR_VALUE);
    }
    if (selfSigned) {
      if (level == COMPLIANCELEVEL_REDUCED) {
        raiseCheckLevel(subjectCertInfo, level);
        cfiStep(&trace, CFI_CERT_EXIT);
        return cfiVerify(trace, expected);
      }
      // The certificate's own key usage is tested for consistency unless a level above standard is
      // already on record.
      if (isCertificate && checkedLevel(subjectCertInfo) <= COMPLIANCELEVEL_STANDARD) {
        status = checkKeyUsage(subjectCertInfo, CHECKKEY_FLAG_GENCHECK, 0, level, errorLocus,
                               errorType);
        if (statusError(status)) return status;
      }
      // A self-signed certificate skips the issuer name, version and issuer key usage rules below.
      // A short-circuited one that isn't self-signed goes through them.
      namesChecked = true;
    }
  }
  if (!namesChecked) {
    if (!isCertificate && subjectCertInfo->version != 2 && subjectCertInfo->version != 0) {
      return fail(errorLocus, errorType, QUIL_ATTR_CERT_VERSION, QUIL_ERRTYPE_ATTR_VALUE);
    }
    if (isCertificate && isOldVersion(subjectCertInfo)) {
      return fail(errorLocus, errorType, QUIL_ATTR_CERT_VERSION, QUIL_ERRTYPE_CONSTRAINT);
    }
    // The name is compared before any key usage, so a wrong issuer is reported as such and not as
    // an issuer lacking some right.
    if (!issuerNameMatches(subjectCertInfo, issuerCertInfo)) {
      return fail(errorLocus, errorType, QUIL_ATTR_CERT_ISSUERNAME, QUIL_ERRTYPE_CONSTRAINT);
    }
    if (level == COMPLIANCELEVEL_REDUCED) {
      raiseCheckLevel(subjectCertInfo, level);
      cfiStep(&trace, CFI_CERT_EXIT);
      return cfiVerify(trace, expected);
    }
    if (isCertificate && checkedLevel(subjectCertInfo) <= COMPLIANCELEVEL_STANDARD) {
      status = checkKeyUsage(subjectCertInfo, CHECKKEY_FLAG_GENCHECK, 0, level, errorLocus,
                             errorType);
      if (statusError(status)) return status;
    }
    status = checkKeyUsage(issuerCertInfo, CHECKKEY_FLAG_CA, KEYUSAGE_KEYCERTSIGN, level,
                           errorLocus, errorType);
    if (statusError(status)) {
      // The failed constraint lies in the issuer's extensions, so the type is changed to keep the
      // caller from blaming the subject.
      if (*errorType == QUIL_ERRTYPE_CONSTRAINT) *errorType = QUIL_ERRTYPE_ISSUERCONSTRAINT;
      return status;
    }
  }
  status = checkCertTail(subjectCertInfo, issuerCertInfo, shortCircuitCheck, level, errorLocus,
                         errorType);
  if (statusError(status)) return status;
  cfiStep(&trace, CFI_CERT_EXIT);
  return cfiVerify(trace, expected);
}

// Tests a single certificate against the limit set directly above it; checkChainPathLengths counts
// over a whole path. A limit outside 0 to 64 is an internal error.
int32_t checkPathConstraints(const CertificateInfo* subjectCertInfo, int32_t pathLength,
                             int32_t* errorLocus, int32_t* errorType) noexcept {
  if (subjectCertInfo == nullptr || errorLocus == nullptr || errorType == nullptr ||
      pathLength < 0 || pathLength > 64) {
    return QUIL_ERROR_INTERNAL;
  }
  CfiTrace trace{0};
  cfiStep(&trace, CFI_PATH_ENTRY);
  cfiStep(&trace, CFI_PATH_TEST);
  // With a limit of 0 a CA subject is refused unless it is self-signed, while an end-entity
  // certificate passes. With a limit of 1 or more any subject passes this step.
  if (pathLength <= 0 && !certHasFlag(subjectCertInfo, CERTFLAG_SELF_SIGNED) &&
      isCaCert(subjectCertInfo)) {
    return fail(errorLocus, errorType, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT,
                QUIL_ERRTYPE_ISSUERCONSTRAINT);
  }
  cfiStep(&trace, CFI_PATH_EXIT);
  return cfiVerify(trace, cfiExpected(CFI_PATH_ENTRY, CFI_PATH_TEST, CFI_PATH_EXIT));
}

}  // namespace qv
