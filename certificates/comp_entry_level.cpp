// The entry-level components: reasonCode, holdInstructionCode and invalidityDate belong to the
// object itself in a revocation request and to the current entry in CRLs, OCSP and RTCS
// messages; the revocation date is the current (else first) entry's.
#include "certificates/components.h"
#include "certificates/components_internal.h"
#include "certificates/entries.h"

namespace qv {

// Locates where entry-level data lives, so that other code can read or change it in place through
// the returned pointer. The attribute list comes only from the selected entry, whereas the time
// falls back to the first entry and, for revocation objects, to a default. The pointers refer to
// storage owned by the object or its entries and last no longer than that storage.
AttrList* getEntryAttributeListHead(CertificateInfo* certInfo) noexcept {
  if (certInfo == nullptr) return nullptr;
  if (CertRevInfo* revInfo = certRevInfo(certInfo); revInfo != nullptr) {
    RevocationInfo* entry = revInfo->currentRevocation.get();
    return (entry != nullptr) ? &entry->attributes : nullptr;
  }
  if (CertValInfo* valInfo = certValInfo(certInfo); valInfo != nullptr) {
    ValidityInfo* entry = valInfo->currentValidity.get();
    return (entry != nullptr) ? &entry->attributes : nullptr;
  }
  return nullptr;
}

int32_t getEntryLevelList(CertificateInfo* certInfo, AttrList** listPtr) noexcept {
  *listPtr = nullptr;
  // A revocation request is tested first because its attributes sit on the object itself, with no
  // entry needed.
  if (certInfo->type == QUIL_CERTTYPE_REVOCATION_REQUEST) {
    *listPtr = &certInfo->attributes;
    return QUIL_OK;
  }
  if (!isCertRevType(certInfo->type) && !isCertValType(certInfo->type)) {
    return QUIL_ERROR_INTERNAL;
  }
  *listPtr = getEntryAttributeListHead(certInfo);
  // A suitable object with no selected entry gives not found; an unsuitable type was already
  // refused above.
  return (*listPtr != nullptr) ? QUIL_OK : QUIL_ERROR_NOTFOUND;
}

int64_t* getEntryTimePtr(CertificateInfo* certInfo, bool* isDefault) noexcept {
  *isDefault = false;
  if (CertRevInfo* revInfo = certRevInfo(certInfo); revInfo != nullptr) {
    RevocationInfo* entry = revInfo->currentRevocation.get();
    if (entry == nullptr) entry = revInfo->revocations.get();
    // isDefault stays false here, telling the caller that the time belongs to one entry.
    if (entry != nullptr) return &entry->revocationTime;
    *isDefault = true;
    return &revInfo->defaultRevocationTime;
  }
  if (CertValInfo* valInfo = certValInfo(certInfo); valInfo != nullptr) {
    ValidityInfo* entry = valInfo->currentValidity.get();
    if (entry == nullptr) entry = valInfo->validities.get();
    // Among validity objects, only an RTCS response has a time to return.
    if (entry != nullptr && certInfo->type == QUIL_CERTTYPE_RTCS_RESPONSE) {
      return &entry->invalidityTime;
    }
  }
  return nullptr;
}

}  // namespace qv
