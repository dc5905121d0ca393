// Fetching certificates from a PKCS #15 keyset: one by key ID, and the walk from a certificate to
// its issuers by issuer-name hash that the chain assembly drives.
#include <cstring>

#include "certificates/certificates.h"
#include "keysets/pkcs15_certs.h"

namespace qv {
namespace {

inline constexpr int32_t kImportDataOnly = KEYMGMT_FLAG_CERTDATAONLY;

// The ID types a certificate search accepts; getCertItem treats any other as a caller's error, not
// as an item that wasn't found.
[[nodiscard]] bool isCertIDtype(int32_t keyIDtype) noexcept {
  switch (keyIDtype) {
    case QUIL_KEYID_NAME:
    case QUIL_KEYID_URI:
    case QUIL_IKEYID_KEYID:
    case QUIL_IKEYID_PGPKEYID:
    case QUIL_IKEYID_ISSUERID:
    case QUIL_IKEYID_SUBJECTID:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Creates a certificate object from the stored bytes. It changes the entry's buffer for the length
// of the call, so nothing else may read that buffer meanwhile.
int32_t createCertFromEntry(Pkcs15Info* entry, bool dataOnly, int32_t* certHandle) noexcept {
  *certHandle = -1;
  if (entry->certData == nullptr || entry->certOffset < 1 ||
      entry->certOffset >= entry->certDataSize) {
    return QUIL_ERROR_INTERNAL;
  }
  // A certificate stored in its tagged form is read as the plain SEQUENCE it is.
  uint8_t* start = entry->certData + entry->certOffset;
  // Kept so that the stored object is the same again afterwards, whatever the call returns. A
  // first byte of 0xA0, for instance, is 0x30 during the import and 0xA0 once more after it.
  const uint8_t tag = *start;
  *start = BER_SEQUENCE;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  createInfo.intArg3 = dataOnly ? kImportDataOnly : 0;
  createInfo.strArg1 = start;
  // The certificate runs from its offset to the end of the object: 1116 bytes with offset 116 give
  // 1000.
  createInfo.strArgLen1 = entry->certDataSize - entry->certOffset;
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                                         &createInfo, OBJTYPE_CERTIFICATE);
  *start = tag;
  if (statusOK(status)) *certHandle = createInfo.objectHandle;
  return status;
}

// The lookup shared by the first and next slots: find an entry, create its certificate, check it
// against the ID asked for, and report the entry's index as the state for a further step.
int32_t getCertItem(Pkcs15Info* table, int32_t noEntries, int32_t* certHandle, int32_t* stateInfo,
                    int32_t keyIDtype, const void* keyID, int32_t keyIDlength, int32_t flags,
                    ErrorInfo* errorInfo) noexcept {
  // Asking for encryption and signature use at once is refused as a caller's error.
  if (table == nullptr || noEntries < 1 || noEntries > MAX_INTLENGTH_SHORT ||
      certHandle == nullptr || stateInfo == nullptr || !isCertIDtype(keyIDtype) ||
      keyID == nullptr || keyIDlength < 2 || keyIDlength > 1023 || flags < 0 ||
      flags >= KEYMGMT_FLAG_LIMIT ||
      ((flags & KEYMGMT_FLAG_ENCRUSAGE) && (flags & KEYMGMT_FLAG_SIGNUSAGE))) {
    return QUIL_ERROR_INTERNAL;
  }
  *certHandle = -1;
  const int32_t usage = flags & (KEYMGMT_FLAG_ENCRUSAGE | KEYMGMT_FLAG_SIGNUSAGE);
  // A subject search takes its ID as it stands, even if its bytes happened to spell the wildcard.
  const bool wildcard = keyIDtype != QUIL_IKEYID_SUBJECTID && isWildcardKeyID(keyID, keyIDlength);
  // The wildcard search passes no ID at all and relies on findEntry's rule for the keyset's only
  // private key.
  Pkcs15Info* entry =
      wildcard ? findEntry(table, noEntries, QUIL_IKEYID_KEYID, nullptr, 0, usage, true)
               : findEntry(table, noEntries, keyIDtype, keyID, keyIDlength, usage, false);
  if (entry == nullptr) return QUIL_ERROR_NOTFOUND;
  *stateInfo = entry->index;
  // An entry can match through its key alone and hold no certificate.
  if (entry->certData == nullptr) return QUIL_ERROR_INTERNAL;
  const bool dataOnly = (flags & KEYMGMT_FLAG_CERTDATAONLY) != 0;
  int32_t cert = -1;
  int32_t status = createCertFromEntry(entry, dataOnly, &cert);
  if (statusError(status)) {
    retExt(status, errorInfo, "Couldn't create certificate from stored certificate data");
  }
  // A wildcard has no ID to compare with, and the two key-ID types are not checked on a data-only
  // certificate. A data-only fetch by name is still checked.
  const bool idUnchecked =
      wildcard || ((keyIDtype == QUIL_IKEYID_KEYID || keyIDtype == QUIL_IKEYID_PGPKEYID) &&
                   dataOnly);
  // The entry's stored IDs led to this certificate, but the certificate itself has to confirm the
  // match. If it doesn't, its reference is dropped, since the caller never receives the handle.
  if (!idUnchecked && statusError(iQuilVerifyID(cert, keyIDtype, keyID, keyIDlength))) {
    (void)krnlSendNotifier(cert, internalMessage(MSG_DEC_REFCOUNT));
    retExt(QUIL_ERROR_NOTFOUND, errorInfo,
           "Certificate fetched for ID type %s doesn't actually correspond to the given ID",
           getKeyIDName(keyIDtype));
  }
  // Fills in the validity times when the entry has none yet. The result is ignored, as the fetch
  // itself has already succeeded.
  if (entry->validFrom <= PKCS15_TIME_UNSET) (void)getValidityInfo(entry, cert);
  *certHandle = cert;
  return QUIL_OK;
}

// Starts a walk. The state is -1 until an entry is found, which pkcs15GetNextItem takes as the
// end.
int32_t pkcs15GetFirstItem(KeysetInfo* keysetInfo, int32_t* certHandle, int32_t* stateInfo,
                           int32_t itemType, int32_t keyIDtype, const void* keyID,
                           int32_t keyIDlength, int32_t flags) noexcept {
  Pkcs15Info* table = pkcs15Table(keysetInfo);
  if (table == nullptr || certHandle == nullptr || stateInfo == nullptr ||
      itemType != KEYMGMT_ITEM_PUBLICKEY) {
    return QUIL_ERROR_INTERNAL;
  }
  *certHandle = -1;
  *stateInfo = -1;
  return getCertItem(table, keysetInfo->keyDataNoObjects, certHandle, stateInfo, keyIDtype, keyID,
                     keyIDlength, flags, &keysetInfo->errorInfo);
}

// Takes one step from the certificate fetched last to its issuer. The state is that certificate's
// table index, and errors from the search onwards set it to -1, so that the next call reports no
// more items.
int32_t pkcs15GetNextItem(KeysetInfo* keysetInfo, int32_t* certHandle, int32_t* stateInfo,
                          int32_t flags) noexcept {
  Pkcs15Info* table = pkcs15Table(keysetInfo);
  if (table == nullptr || certHandle == nullptr || stateInfo == nullptr || flags < 0 ||
      flags >= KEYMGMT_FLAG_LIMIT || (flags & ~0x78) != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  *certHandle = -1;
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  const int32_t noEntries = keysetInfo->keyDataNoObjects;
  const int32_t lastIndex = *stateInfo;
  if (lastIndex == -1) retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No more items present");
  // Any state but -1 is used as a table subscript, so it must lie within the table.
  if (lastIndex < 0 || lastIndex >= noEntries) return QUIL_ERROR_INTERNAL;
  const Pkcs15Info* last = &table[lastIndex];
  // Without an issuer-name hash there is nothing to search for, so the walk ends here as not
  // found.
  if (last->type == P15_ENTRY_FREE || last->issuerNameIDlength <= 0) {
    *stateInfo = -1;
    retExt(QUIL_ERROR_NOTFOUND, errorInfo,
           "No index information available to locate other certificates");
  }
  // The search key is copied out of the table, because getCertItem works on the same table and may
  // update its entries.
  uint8_t issuerNameID[PKCS15_HASH_SIZE];
  const int32_t issuerNameIDlength = last->issuerNameIDlength;
  std::memcpy(issuerNameID, last->issuerNameID, static_cast<size_t>(issuerNameIDlength));
  // The issuer's name is the subject name of the certificate above it. If entry 0 has the issuer
  // hash that entry 3 has as its subject hash, the state goes from 0 to 3.
  int32_t status = getCertItem(table, noEntries, certHandle, stateInfo, QUIL_IKEYID_SUBJECTID,
                               issuerNameID, issuerNameIDlength, flags, errorInfo);
  if (statusError(status)) {
    *stateInfo = -1;
    return status;
  }
  // A self-issued certificate has the same subject and issuer hash, so the search finds the entry
  // it started from. The handle just created is released and not returned.
  if (*stateInfo == lastIndex) {
    // Self-issued: the walk has reached its end and would go round for ever.
    (void)krnlSendNotifier(*certHandle, internalMessage(MSG_DEC_REFCOUNT));
    *certHandle = -1;
    *stateInfo = -1;
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

}  // namespace qv
