// Moving an e-mail address from a name into the subject's or issuer's alternative name, where
// current practice keeps it.
#include "certificates/components.h"
#include "certificates/dn_internal.h"

namespace qv {

namespace {

constexpr int32_t EMAIL_ADDRESS_TYPE = 44;  // 1.2.840.113549.1.9.1

// What has to be cleared so that the object accepts components again.
struct SavedCertState {
  // Stays 0 when the object has no CertCertInfo; restoreCertState then has nowhere to write it and
  // skips it.
  int32_t chainPosition;
  uint8_t* encodedObject;
  int32_t encodedObjectLength;
  const uint8_t* keyInfo;
  int32_t keyInfoLength;
  const uint8_t* subjectDnEncoding;
  int32_t subjectDnEncodingLength;
  const uint8_t* issuerDnEncoding;
  int32_t issuerDnEncodingLength;
  SelectionInfo selection;
  AttrList attributeCursor;
};

// Saves first, then clears only the encoding, key and name pointers with their lengths. The chain
// position, selection and cursor keep their values and are saved so that later changes to them can
// be undone. The buffers themselves are not freed: until restoreCertState runs, the saved copy
// holds these pointers for the object.
void saveCertState(CertificateInfo* certInfo, SavedCertState* saved) noexcept {
  const CertCertInfo* certPart = certCertInfo(certInfo);
  saved->chainPosition = certPart != nullptr ? certPart->chainPos : 0;
  saved->encodedObject = certInfo->encodedObject;
  saved->encodedObjectLength = certInfo->encodedObjectLength;
  saved->keyInfo = certInfo->keyInfo;
  saved->keyInfoLength = certInfo->keyInfoLength;
  saved->subjectDnEncoding = certInfo->subjectDnEncoding;
  saved->subjectDnEncodingLength = certInfo->subjectDnEncodingLength;
  saved->issuerDnEncoding = certInfo->issuerDnEncoding;
  saved->issuerDnEncodingLength = certInfo->issuerDnEncodingLength;
  saved->selection = certInfo->selection;
  saved->attributeCursor = certInfo->attributeCursor;
  certInfo->encodedObject = nullptr;
  certInfo->encodedObjectLength = 0;
  certInfo->keyInfo = nullptr;
  certInfo->keyInfoLength = 0;
  certInfo->subjectDnEncoding = nullptr;
  certInfo->subjectDnEncodingLength = 0;
  certInfo->issuerDnEncoding = nullptr;
  certInfo->issuerDnEncodingLength = 0;
}

// Must follow each saveCertState on the same object, otherwise its pointers to the encoded data
// stay null.
void restoreCertState(CertificateInfo* certInfo, const SavedCertState* saved) noexcept {
  CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart != nullptr) certPart->chainPos = saved->chainPosition;
  certInfo->encodedObject = saved->encodedObject;
  certInfo->encodedObjectLength = saved->encodedObjectLength;
  certInfo->keyInfo = saved->keyInfo;
  certInfo->keyInfoLength = saved->keyInfoLength;
  certInfo->subjectDnEncoding = saved->subjectDnEncoding;
  certInfo->subjectDnEncodingLength = saved->subjectDnEncodingLength;
  certInfo->issuerDnEncoding = saved->issuerDnEncoding;
  certInfo->issuerDnEncodingLength = saved->issuerDnEncodingLength;
  certInfo->selection = saved->selection;
  certInfo->attributeCursor = saved->attributeCursor;
}

// Returns the first address only. The nullptr result stands both for a name without an address and
// for a walk stopped by a failed check or the component limit; convertEmail leaves the name alone
// in either case.
[[nodiscard]] DnComponent* findEmailComponent(const DnList* dnList) noexcept {
  DnComponent* component = dnList->get();
  for (int32_t count = 0; component != nullptr; count++) {
    if (count >= MAX_DN_COMPONENTS || !sanityCheckDNComponent(component)) return nullptr;
    if (component->type == EMAIL_ADDRESS_TYPE) return component;
    component = component->next.get();
  }
  return nullptr;
}

}  // namespace

// Copies the address into the alternative name, then deletes it from the name. A name that is
// empty or has no address is a success with nothing changed. One call moves at most one address.
int32_t convertEmail(CertificateInfo* certInfo, DnList* dnList, int32_t altNameType) noexcept {
  if (certInfo == nullptr || dnList == nullptr || !dnList->isValid() ||
      (altNameType != QUIL_ATTR_EXT_SUBJECTALTNAME && altNameType != QUIL_ATTR_EXT_ISSUERALTNAME)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (dnList->get() == nullptr) return QUIL_OK;
  DnComponent* emailComponent = findEmailComponent(dnList);
  if (emailComponent == nullptr) return QUIL_OK;

  SavedCertState saved{};
  saveCertState(certInfo, &saved);
  // The check runs on the cleared state, the one the additions below will work with.
  if (!sanityCheckCert(certInfo)) {
    restoreCertState(certInfo, &saved);
    return QUIL_ERROR_INTERNAL;
  }
  // Selects the alternative name first, since the address added next is meant to land in it. This
  // is why the selection was saved.
  int32_t status = addCertComponent(certInfo, QUIL_ATTR_GEN_CURRENT, altNameType);
  if (statusOK(status)) {
    status = addCertComponentString(certInfo, QUIL_ATTR_DN_RFC822NAME, emailComponent->value,
                                    emailComponent->valueLength);
  }
  if (statusOK(status)) {
    // Deleting comes last because the call above reads the value out of this component, and
    // because a failed addition must not lose the address.
    status = deleteComponent(dnList, emailComponent);
  } else if (status == QUIL_ERROR_INITED || isArgError(status)) {
    // Already there, or a value the alternative name can't take: it stays in the name.
    status = QUIL_OK;
  }
  // Every path puts the saved state back, the failures too.
  restoreCertState(certInfo, &saved);
  // Checks the object again with its saved fields back in place. An earlier error keeps its own
  // status.
  if (statusOK(status) && !sanityCheckCert(certInfo)) status = QUIL_ERROR_INTERNAL;
  return status;
}

}  // namespace qv
