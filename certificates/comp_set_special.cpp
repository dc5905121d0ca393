// The components with an action behind them: the placeholder CA certificate, appending to a
// chain, and implicit trust.
#include "certificates/attributes.h"
#include "certificates/checks.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"

namespace qv {

namespace {

// Differs from the signing-only value in one bit: 0x63 | 0x04 = 0x67. Both contain the CA bits,
// 0x60.
inline constexpr int32_t KEYUSAGE_PLACEHOLDER_ALL = 0x67;   // with key encipherment
inline constexpr int32_t KEYUSAGE_PLACEHOLDER_SIGN = 0x63;
inline constexpr int32_t KEYUSAGE_CA_USES = 0x60;           // keyCertSign, cRLSign

// Asks the object's owner for its compliance level. A failed query is not reported: the level
// falls back to the standard one, and it is assigned again because the call was given the
// variable's address.
[[nodiscard]] int32_t ownerComplianceLevel(const CertificateInfo* certInfo) noexcept {
  int32_t level = COMPLIANCELEVEL_STANDARD;
  if (statusError(krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE),
                                  &level, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL))) {
    level = COMPLIANCELEVEL_STANDARD;
  }
  return level;
}

// Removes a whole attribute if it is there. Absence is the normal case, so it isn't an error, and
// the caller gets no status.
void removeAttribute(CertificateInfo* certInfo, int32_t attributeId) noexcept {
  if (!checkAttributePresent(certInfo->attributes, attributeId)) return;
  (void)deleteWholeAttribute(&certInfo->attributes, &certInfo->attributeCursor, attributeId,
                             &certInfo->selection);
}

}  // namespace

// Turns the object into a self-signed CA certificate marked by a locked policy. The checks that
// can refuse the request come first, before an attribute is touched; validity and the self-signed
// flag are written last, once the marker is in place.
int32_t setPlaceholder(CertificateInfo* certInfo) noexcept {
  if (!isCertCertType(certInfo->type)) return QUIL_ERROR_INTERNAL;
  int32_t present = FALSE_WORD;
  // An error from the query counts as not present, so only a definite TRUE_WORD refuses the call.
  if (statusOK(getCertComponent(certInfo, QUIL_ATTR_CERT_PLACEHOLDER, &present)) &&
      present == TRUE_WORD) {
    return setCertError(certInfo, QUIL_ATTR_CERT_PLACEHOLDER, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_INITED);
  }
  bool canEncipher = false;
  // Without a key there is no usage to verify, and no keyUsage is added further down either. With
  // one, signing is required, while key encipherment only decides between the two usage values.
  if (certInfo->keyAlgorithm != 0) {
    int32_t locus = 0;
    int32_t type = 0;
    if (statusError(checkKeyUsage(certInfo, 0, KEYUSAGE_SIGN,
                                  COMPLIANCELEVEL_STANDARD, &locus, &type))) {
      return setCertError(certInfo, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ATTR_VALUE,
                          QUIL_ERROR_INVALID);
    }
    canEncipher = statusOK(checkKeyUsage(certInfo, 0, KEYUSAGE_KEYENCIPHERMENT,
                                         COMPLIANCELEVEL_STANDARD, &locus, &type));
  }
  // The end follows from the start as every end the library computes does: capped.
  const int64_t validFrom = getApproxTime();
  int64_t validTo = validFrom + PLACEHOLDER_VALIDITY;
  if (validTo > MAX_TIME_VALUE) validTo = MAX_TIME_VALUE;

  // Existing values are dropped first, so that the additions below don't meet a usage or policy
  // set earlier.
  removeAttribute(certInfo, QUIL_ATTR_EXT_KEYUSAGE);
  removeAttribute(certInfo, QUIL_ATTR_EXT_CERTIFICATEPOLICIES);
  int32_t status = addAttributeField(&certInfo->attributes, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 0,
                                     TRUE_WORD, 0, &certInfo->errorLocus, &certInfo->errorType);
  if (statusOK(status) && certInfo->keyAlgorithm != 0) {
    status = addAttributeField(&certInfo->attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                               canEncipher ? KEYUSAGE_PLACEHOLDER_ALL : KEYUSAGE_PLACEHOLDER_SIGN,
                               0, &certInfo->errorLocus, &certInfo->errorType);
  }
  if (statusOK(status)) {
    status = addAttributeFieldString(&certInfo->attributes,
                                     QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER, 0,
                                     PLACEHOLDER_POLICY_OID, PLACEHOLDER_POLICY_OID_SIZE, 0,
                                     &certInfo->errorLocus, &certInfo->errorType);
  }
  if (statusError(status)) return status;
  // The marker can't be deleted through the attribute interface.
  const AttrList policy = findAttributeField(
      certInfo->attributes, QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER, 0);
  if (policy.get() == nullptr) return QUIL_ERROR_INTERNAL;
  // Locking has to wait until the field exists, which is why it is looked up again after the add.
  setAttributeProperty(policy, ATTRPROP_LOCKED, 0);
  certInfo->validFrom = validFrom;
  certInfo->validTo = validTo;
  certSetFlag(certInfo, CERTFLAG_SELF_SIGNED);
  return QUIL_OK;
}

// Adds a certificate handle at the end of the chain. chainEnd is the count of entries and also the
// next free index. A count equal to MAX_CHAIN_ENTRIES means the chain is full and gives
// QUIL_ERROR_OVERFLOW; a negative or larger one is a corrupt record and gives QUIL_ERROR_INTERNAL.
int32_t appendChainCert(CertificateInfo* certInfo, int32_t certificate) noexcept {
  CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart == nullptr || certPart->chainEnd < 0 || certPart->chainEnd > MAX_CHAIN_ENTRIES) {
    return QUIL_ERROR_INTERNAL;
  }
  if (certPart->chainEnd >= MAX_CHAIN_ENTRIES) return QUIL_ERROR_OVERFLOW;
  for (int32_t i = 0; i < certPart->chainEnd && i < MAX_CHAIN_ENTRIES; i++) {
    int32_t held = certPart->chain[i];
    // The comparison is of the certificate objects, not of the handle numbers, and an OK status
    // means they match. A match is refused as a duplicate.
    if (statusOK(krnlSendMessage(certificate, internalMessage(MSG_COMPARE), &held,
                                 MSG_COMPARE_CERTOBJ))) {
      return setCertError(certInfo, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_ATTR_PRESENT,
                          QUIL_ERROR_INITED);
    }
  }
  // The chain holds its own reference to each handle appended here. It is taken before the handle
  // is stored, so a failure leaves the chain and its count unchanged.
  const int32_t status = krnlSendNotifier(certificate, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  certPart->chain[certPart->chainEnd] = certificate;
  certPart->chainEnd++;
  return QUIL_OK;
}

// Adds the certificate to the owner's trust list, or removes it. Only adding is conditional on CA
// usage; with a value of 0 the check is skipped, so trust can be withdrawn from a certificate that
// would not pass it.
int32_t setImplicitTrust(CertificateInfo* certInfo, int32_t value) noexcept {
  if (value != 0) {
    // Trust goes to what may issue: the effective usage, so that a v3 CA without keyUsage (all
    // usages) and a v1 root count as the issuers they are.
    int32_t locus = 0;
    int32_t type = 0;
    if (statusError(checkKeyUsage(certInfo, CHECKKEY_FLAG_CA, KEYUSAGE_CA_USES,
                                  ownerComplianceLevel(certInfo), &locus, &type))) {
      return setCertError(certInfo, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, QUIL_ERRTYPE_ATTR_ABSENT,
                          QUIL_ARGERROR_NUM1);
    }
  }
  // The request goes to the owner, which is given this object's handle; no trust state is kept in
  // the certificate record here.
  int32_t object = certInfo->objectHandle;
  return krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_USER_TRUST_MGMT), &object,
                         value != 0 ? MSG_TRUSTMGMT_ADD : MSG_TRUSTMGMT_DELETE);
}

}  // namespace qv
