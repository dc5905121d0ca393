// Revocation checks of a certificate (or each member of a chain) against a CRL or an OCSP
// response, and the answering of response entries from a certificate store.
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/dn.h"
#include "certificates/entries.h"
#include "certificates/entries_internal.h"

namespace qv {

namespace {

// Decides whether a certificate is revoked, and fills in the statuses of response entries from a
// keyset. For the first, a CRL or OCSP response is searched for the serial of the certificate and
// then of its chain members; a match is left in currentRevocation, and the certificate's error
// fields tell why it was refused. For the second, a list is walked and a callback, here
// keysetEntryLookup, reports an id as present, revoked or absent. QUIL_ERROR_INVALID is the
// unfavourable verdict in both, while other errors mean that the check could not be completed.
inline constexpr int32_t KEYMGMT_CHECK_ONLY = 0x01;

// Prefers the encoded names, where equality is a plain byte comparison, and falls back on the
// decoded lists when either side has no encoding.
[[nodiscard]] bool sameIssuer(const CertificateInfo* certInfo,
                              const CertificateInfo* crlInfo) noexcept {
  if (certInfo->issuerDnEncoding != nullptr && crlInfo->issuerDnEncoding != nullptr) {
    // The lengths are compared first, so memcmp() can't run past the shorter encoding.
    return certInfo->issuerDnEncodingLength == crlInfo->issuerDnEncodingLength &&
           std::memcmp(certInfo->issuerDnEncoding, crlInfo->issuerDnEncoding,
                       static_cast<size_t>(certInfo->issuerDnEncodingLength)) == 0;
  }
  // The false argument asks for a match of the whole name, not of a leading part.
  return compareDN(&certInfo->issuerDn, &crlInfo->issuerDn, false, nullptr);
}

// TRUE when the list holds an extension marked critical that wasn't decoded; *locus is its
// attribute number when the extension is one the tables know (kept whole above the compliance
// level), else 0.
[[nodiscard]] bool hasCriticalBlob(AttrList attributes, int32_t* locus) noexcept {
  *locus = 0;
  if (attributes.get() == nullptr) return false;
  AttributeEnumState state{};
  AttrList item = getFirstAttribute(&state, attributes, ATTRENUM_BLOBS);
  for (int32_t i = 0; item.get() != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (checkAttributeProperty(item, ATTRPROP_CRITICAL)) {
      const AttributeListItem* blob = item.get();
      // The OID is stored with its DER header: tag 0x06, then a length byte. Below 0x80 that byte
      // is the length itself, so the total is that plus 2; 06 03 and three content bytes make 5. A
      // long-form length isn't looked up, and *locus stays 0.
      const AttributeInfo* info =
          (blob->oid != nullptr && blob->oid[0] == 0x06 && blob->oid[1] < 0x80)
              ? oidToAttribute(ATTRIBUTE_TABLE_EXTENSIONS, blob->oid, blob->oid[1] + 2)
              : nullptr;
      if (info != nullptr) *locus = info->fieldId;
      // The first critical item settles the answer, whether or not it has a known attribute
      // number, so a true result can come with a locus of 0.
      return true;
    }
    item = getNextAttribute(&state);
  }
  return false;
}

// A field that is absent or can't be read counts as false, so the caller needs no separate
// presence test.
[[nodiscard]] bool fieldIsTrue(AttrList attributes, int32_t fieldId) noexcept {
  int32_t value = 0;
  return statusOK(getAttributeFieldValue(attributes, fieldId, 0, &value)) && value != 0;
}

// A CRL of the certificate's issuer that doesn't list it vouches for it only when it is current,
// complete for all reasons, and holds nothing critical that wasn't understood.
[[nodiscard]] int32_t checkCrlVouches(CertificateInfo* certInfo,
                                      const CertificateInfo* crlInfo) noexcept {
  const int64_t now = getTime();
  // A validTo below MIN_TIME_VALUE stands for a CRL without a nextUpdate. Such a CRL can't expire
  // here and is judged by its start time alone.
  const bool hasNextUpdate = crlInfo->validTo >= MIN_TIME_VALUE;
  // Without a usable clock neither date can be judged, so the CRL is refused instead of being
  // taken as current. The locus names the nextUpdate when there is one, else the thisUpdate.
  if (now <= 0) {
    return setCertError(certInfo,
                        hasNextUpdate ? QUIL_ATTR_CERT_NEXTUPDATE : QUIL_ATTR_CERT_THISUPDATE,
                        QUIL_ERRTYPE_CONSTRAINT, QUIL_ERROR_INVALID);
  }
  // The limit itself still counts as current: with validTo at 1000 the CRL passes when now is 1000
  // and fails at 1001.
  if (hasNextUpdate && crlInfo->validTo < now) {
    return setCertError(certInfo, QUIL_ATTR_CERT_NEXTUPDATE, QUIL_ERRTYPE_CONSTRAINT,
                        QUIL_ERROR_INVALID);
  }
  if (crlInfo->validFrom > now) {
    return setCertError(certInfo, QUIL_ATTR_CERT_THISUPDATE, QUIL_ERRTYPE_CONSTRAINT,
                        QUIL_ERROR_INVALID);
  }
  const AttrList attributes = crlInfo->attributes;
  // The mere presence of either field is enough to refuse, as both mark a CRL that lists just a
  // part of the revocations. Not finding a serial in it proves nothing.
  static constexpr int32_t partialCrlFields[] = {
      QUIL_ATTR_EXT_DELTACRLINDICATOR, QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYSOMEREASONS};
  for (const int32_t field : partialCrlFields) {
    if (checkAttributeFieldPresent(attributes, field)) {
      return setCertError(certInfo, field, QUIL_ERRTYPE_CONSTRAINT, QUIL_ERROR_INVALID);
    }
  }
  // Here the value counts, not the presence: a field that is present but false describes an
  // ordinary CRL.
  if (fieldIsTrue(attributes, QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_INDIRECTCRL)) {
    return setCertError(certInfo, QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_INDIRECTCRL,
                        QUIL_ERRTYPE_CONSTRAINT, QUIL_ERROR_INVALID);
  }
  int32_t blobLocus = 0;
  if (hasCriticalBlob(attributes, &blobLocus)) {
    return setCertError(certInfo, blobLocus, QUIL_ERRTYPE_CONSTRAINT, QUIL_ERROR_INVALID);
  }
  return QUIL_OK;
}

// Searches the list, or its index where one is given.
[[nodiscard]] int32_t findSerialEntry(const CertificateInfo* certInfo, RevocationList list,
                                      const RevocationIndex* index,
                                      RevocationInfo** entry) noexcept {
  *entry = nullptr;
  const CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart == nullptr || certPart->serialNumber == nullptr ||
      certPart->serialNumberLength < 1) {
    // A certificate without a serial number can't be searched for. This must not come back as
    // QUIL_ERROR_NOTFOUND, which the callers take to mean "not listed".
    return QUIL_ERROR_INTERNAL;
  }
  if (list.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  // The search uses the serial from its minimal offset on, and pointer and length must move
  // together: 10 bytes with an offset of 1 are looked up as the last 9.
  const int32_t offset = serialMinimalOffset(certPart->serialNumber, certPart->serialNumberLength);
  const uint8_t* serial = certPart->serialNumber + offset;
  const int32_t serialLength = certPart->serialNumberLength - offset;
  if (index != nullptr) return findIndexedRevocationEntry(index, entry, serial, serialLength);
  return findRevocationEntry(list, entry, serial, serialLength, false);
}

// An encoded CRL can't change any more: its entries are indexed on the first lookup.
[[nodiscard]] int32_t findCrlSerialEntry(const CertificateInfo* certInfo, CertificateInfo* crlInfo,
                                         RevocationInfo** entry) noexcept {
  CertRevInfo* revInfo = certRevInfo(crlInfo);
  // A CRL that has no encoding yet may still gain entries, which would leave an index out of date,
  // so its list is searched directly. An empty list needs no index either. The caller has already
  // checked that revInfo isn't null.
  if (crlInfo->encodedObject == nullptr || revInfo->revocations.get() == nullptr) {
    return findSerialEntry(certInfo, revInfo->revocations, nullptr, entry);
  }
  // The null entries pointer is the sign that no index was built yet. Later lookups, such as those
  // for the other members of a chain, reuse the one stored in the CRL.
  if (revInfo->revocationIndex.entries == nullptr) {
    const int32_t status = buildRevocationIndex(revInfo->revocations, &revInfo->revocationIndex);
    if (statusError(status)) return status;
  }
  return findSerialEntry(certInfo, revInfo->revocations, &revInfo->revocationIndex, entry);
}

// The order of the steps matters. The serial is looked up before the CRL's dates and extensions
// are judged, so a listed certificate is reported as revoked even by an outdated or partial CRL;
// those limits count only against a CRL that doesn't list it.
[[nodiscard]] int32_t checkRevocationCRL(CertificateInfo* certInfo,
                                         CertificateInfo* crlInfo) noexcept {
  CertRevInfo* revInfo = certRevInfo(crlInfo);
  if (revInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Another issuer's CRL says nothing about this certificate.
  if (!sameIssuer(certInfo, crlInfo)) return QUIL_OK;
  RevocationInfo* entry = nullptr;
  const int32_t status = findCrlSerialEntry(certInfo, crlInfo, &entry);
  if (status == QUIL_OK) {
    // Set before the error is returned, so that the caller can read the time and reason of the
    // matching entry from the CRL.
    revInfo->currentRevocation.set(entry);
    return setCertError(certInfo, QUIL_ATTR_CERT_REVOCATIONDATE, QUIL_ERRTYPE_ATTR_VALUE,
                        QUIL_ERROR_INVALID);
  }
  // Not being listed is the one result that leads on to checkCrlVouches(). A failed lookup or
  // index build is passed up, as it says nothing about the certificate.
  if (status != QUIL_ERROR_NOTFOUND) return status;
  return checkCrlVouches(certInfo, crlInfo);
}

[[nodiscard]] int32_t checkRevocationOCSP(CertificateInfo* certInfo,
                                          CertificateInfo* responseInfo) noexcept {
  CertRevInfo* revInfo = certRevInfo(responseInfo);
  if (revInfo == nullptr) return QUIL_ERROR_INTERNAL;
  RevocationInfo* entry = nullptr;
  const int32_t status = findSerialEntry(certInfo, revInfo->revocations, nullptr, &entry);
  if (status == QUIL_ERROR_NOTFOUND) return QUIL_OK;
  if (status != QUIL_OK) return status;
  // The cursor moves to the matching entry whatever its status, so the details of a favourable
  // answer can be read too.
  revInfo->currentRevocation.set(entry);
  // An answer of "unknown" vouches for nothing.
  if (entry->status != QUIL_OCSPSTATUS_NOTREVOKED) {
    return setCertError(certInfo, QUIL_ATTR_CERT_REVOCATIONSTATUS, QUIL_ERRTYPE_ATTR_VALUE,
                        QUIL_ERROR_INVALID);
  }
  return QUIL_OK;
}

// Whatever isn't a CRL is handled as an OCSP response, so the type must be checked before this
// call, as checkRevocationAgainst() does.
[[nodiscard]] int32_t checkOneCert(CertificateInfo* certInfo, CertificateInfo* crlInfo) noexcept {
  return crlInfo->type == QUIL_CERTTYPE_CRL ? checkRevocationCRL(certInfo, crlInfo)
                                            : checkRevocationOCSP(certInfo, crlInfo);
}

}  // namespace

// Checks the certificate itself first and then, for a chain, its members in order, stopping at the
// first failure. chainPos tells the caller where that was: -1 for the leading certificate, else
// the index into chain[]. If the second member is revoked, chainPos is 1.
int32_t checkRevocationAgainst(CertificateInfo* certInfo, CertificateInfo* crlInfo) noexcept {
  if (certInfo == nullptr || crlInfo == nullptr) return QUIL_ERROR_INTERNAL;
  if (crlInfo->type != QUIL_CERTTYPE_CRL && crlInfo->type != QUIL_CERTTYPE_OCSP_RESPONSE) {
    return QUIL_ERROR_INTERNAL;
  }
  // An object without an encoding hasn't been completed, so it can't serve as evidence and is
  // refused before any lookup.
  if (crlInfo->encodedObject == nullptr) return QUIL_ERROR_NOTINITED;
  CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t status = checkOneCert(certInfo, crlInfo);
  if (statusError(status) || certInfo->type != QUIL_CERTTYPE_CERTCHAIN) {
    if (statusError(status) && certInfo->type == QUIL_CERTTYPE_CERTCHAIN) certPart->chainPos = -1;
    return status;
  }
  for (int32_t i = 0; i < certPart->chainEnd && i < MAX_CHAIN_ENTRIES; i++) {
    void* memberPtr = nullptr;
    status = krnlAcquireObject(certPart->chain[i], OBJTYPE_CERTIFICATE, &memberPtr,
                               QUIL_ERROR_INTERNAL);
    if (statusError(status)) return status;
    auto* member = static_cast<CertificateInfo*>(memberPtr);
    status = checkOneCert(member, crlInfo);
    // The error details were set on the member. They are copied out while it is still held, since
    // it must not be touched after the release, and then set on the chain's own object, which is
    // the one the caller can query.
    const int32_t memberLocus = member->errorLocus;
    const int32_t memberType = member->errorType;
    (void)krnlReleaseObject(certPart->chain[i]);
    if (statusError(status)) {
      certPart->chainPos = i;
      return setCertError(certInfo, memberLocus, memberType, status);
    }
  }
  return QUIL_OK;
}

// Turns the handle into an object held for the length of the check. It is released whether or not
// the check succeeds, and the verdict is passed on unchanged.
int32_t checkCRL(CertificateInfo* certInfo, int32_t iCryptCRL) noexcept {
  if (certInfo == nullptr || iCryptCRL < 2 || iCryptCRL >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  void* crlPtr = nullptr;
  int32_t status = krnlAcquireObject(iCryptCRL, OBJTYPE_CERTIFICATE, &crlPtr, QUIL_ARGERROR_VALUE);
  if (statusError(status)) return status;
  status = checkRevocationAgainst(certInfo, static_cast<CertificateInfo*>(crlPtr));
  (void)krnlReleaseObject(iCryptCRL);
  return status;
}

// ---- Answering entries ------------------------------------------------------------------------

int32_t answerOcspEntries(RevocationList listHead, EntryLookupFunction lookup,
                          void* context) noexcept {
  if (!listHead.isValid() || lookup == nullptr) return QUIL_ERROR_INTERNAL;
  bool anyRevoked = false;
  RevocationInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckRevInfo(entry)) return QUIL_ERROR_INTERNAL;
    const uint8_t* id = nullptr;
    int32_t idLength = 0;
    int32_t idType = 0;
    // Two id types can be looked up as they stand. An entry whose main id has type 0 is looked up
    // by its alternative id if that is a certificate id, with the fixed length ALTID_SIZE. For
    // other ids the pointer stays null and no lookup is made.
    if (entry->idType == QUIL_IKEYID_CERTID || entry->idType == QUIL_IKEYID_ISSUERID) {
      id = entry->id;
      idLength = entry->idLength;
      idType = entry->idType;
    } else if (entry->idType == 0 && entry->altIdType == QUIL_IKEYID_CERTID) {
      id = entry->altId;
      idLength = ALTID_SIZE;
      idType = QUIL_IKEYID_CERTID;
    }
    // Unknown is set first and replaced only by a definite answer, so an entry with no usable id,
    // or one the store doesn't hold, ends as unknown without a branch of its own.
    entry->status = QUIL_OCSPSTATUS_UNKNOWN;
    if (id != nullptr) {
      EntryLookupResult result{};
      result.attributes.set(nullptr);
      const int32_t status = lookup(context, idType, id, idLength, &result);
      // Stops the walk: the entries before this one keep their answers, this one is left as
      // unknown and those after it are untouched.
      if (statusError(status)) return status;
      if (result.state == ENTRY_LOOKUP_PRESENT) {
        entry->status = QUIL_OCSPSTATUS_NOTREVOKED;
      } else if (result.state == ENTRY_LOOKUP_REVOKED) {
        entry->status = QUIL_OCSPSTATUS_REVOKED;
        entry->revocationTime = result.revocationTime;
        if (result.attributes.get() != nullptr) {
          int32_t errorLocus = 0;
          int32_t errorType = 0;
          const int32_t copyStatus =
              copyAttributes(&entry->attributes, result.attributes, &errorLocus, &errorType);
          // The lookup handed over its own attribute list. It must be deleted before the copy
          // status is tested, or a failed copy would leak it.
          deleteAttributes(&result.attributes);
          if (statusError(copyStatus)) return copyStatus;
        }
        anyRevoked = true;
      }
    }
    entry = entry->next.get();
  }
  // The list must be shorter than the bound: one of exactly that many entries also ends up here.
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  // The error is a summary, not an interrupted walk. For entries found present, revoked and absent
  // the statuses become not revoked, revoked and unknown, and the result is QUIL_ERROR_INVALID
  // because of the second.
  return anyRevoked ? QUIL_ERROR_INVALID : QUIL_OK;
}

int32_t answerRtcsEntries(ValidityList listHead, EntryLookupFunction lookup,
                          void* context) noexcept {
  if (!listHead.isValid() || lookup == nullptr) return QUIL_ERROR_INTERNAL;
  bool anyInvalid = false;
  ValidityInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckValInfo(entry)) return QUIL_ERROR_INTERNAL;
    EntryLookupResult result{};
    result.attributes.set(nullptr);
    const int32_t status = lookup(context, QUIL_IKEYID_CERTID, entry->data, KEYID_SIZE, &result);
    if (statusError(status)) return status;
    // An RTCS entry has no place for revocation details, so attributes from the lookup are freed
    // at once.
    if (result.attributes.get() != nullptr) deleteAttributes(&result.attributes);
    // There are just two outcomes here: revoked and absent both become not valid, and both make
    // the final result QUIL_ERROR_INVALID. In answerOcspEntries() an absent entry doesn't.
    if (result.state == ENTRY_LOOKUP_PRESENT) {
      entry->status = TRUE_WORD;
      entry->extStatus = QUIL_CERTSTATUS_VALID;
    } else {
      entry->status = FALSE_WORD;
      entry->extStatus = QUIL_CERTSTATUS_NOTVALID;
      anyInvalid = true;
    }
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return anyInvalid ? QUIL_ERROR_INVALID : QUIL_OK;
}

// Asks the keyset twice: first for a certificate with this id, then for revocation information.
// The context must point to the keyset's int32_t handle. The result starts as absent, so that is
// what the caller gets when neither query succeeds.
int32_t keysetEntryLookup(void* context, int32_t keyIdType, const uint8_t* keyId,
                          int32_t keyIdLength, EntryLookupResult* result) noexcept {
  if (context == nullptr || result == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t keyset = *static_cast<const int32_t*>(context);
  result->state = ENTRY_LOOKUP_ABSENT;
  result->revocationTime = 0;
  // With the check-only flag the query just tests for presence and hands back no object, so this
  // branch has nothing to release.
  KeyMgmtInfo query{-1, keyIdType, keyId, keyIdLength, nullptr, 0, KEYMGMT_CHECK_ONLY};
  if (statusOK(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &query,
                               KEYMGMT_ITEM_PUBLICKEY))) {
    result->state = ENTRY_LOOKUP_PRESENT;
    return QUIL_OK;
  }
  KeyMgmtInfo fetch{-1, keyIdType, keyId, keyIdLength, nullptr, 0, 0};
  if (statusError(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &fetch,
                                  KEYMGMT_ITEM_REVOCATIONINFO))) {
    return QUIL_OK;
  }
  // Take the revocation entry's time and attributes from the fetched CRL entry object.
  void* crlPtr = nullptr;
  // Acquiring the object gives access to its contents and has its own release. The reference that
  // came with the fetch is separate and is dropped by the MSG_DEC_REFCOUNT below, even if the
  // acquire fails.
  if (statusOK(krnlAcquireObject(fetch.objectHandle, OBJTYPE_CERTIFICATE, &crlPtr,
                                 QUIL_ERROR_INTERNAL))) {
    const auto* crlInfo = static_cast<const CertificateInfo*>(crlPtr);
    const CertRevInfo* revInfo = certRevInfo(crlInfo);
    const RevocationInfo* fetched = (revInfo != nullptr) ? revInfo->revocations.get() : nullptr;
    if (fetched != nullptr && sanityCheckRevInfo(fetched)) {
      result->revocationTime = fetched->revocationTime;
      int32_t errorLocus = 0;
      int32_t errorType = 0;
      if (fetched->attributes.get() != nullptr) {
        (void)copyAttributes(&result->attributes, fetched->attributes, &errorLocus, &errorType);
      }
    }
    (void)krnlReleaseObject(fetch.objectHandle);
  }
  (void)krnlSendNotifier(fetch.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
  // The successful fetch alone settles this. If the entry's details couldn't be read, the state is
  // still revoked, with a revocation time of 0 and no attributes.
  result->state = ENTRY_LOOKUP_REVOKED;
  return QUIL_OK;
}

// Hands the callback the address of a local copy of the handle. That is enough because the lookups
// all take place before answerOcspEntries() returns.
int32_t checkOCSPResponse(CertificateInfo* certInfo, int32_t iCryptKeyset) noexcept {
  const CertRevInfo* revInfo = (certInfo != nullptr) ? certRevInfo(certInfo) : nullptr;
  if (revInfo == nullptr || !isHandleRangeValid(iCryptKeyset)) return QUIL_ERROR_INTERNAL;
  int32_t keyset = iCryptKeyset;
  return answerOcspEntries(revInfo->revocations, keysetEntryLookup, &keyset);
}

// Works as checkOCSPResponse() does, but on the validity list, so an object without a CertValInfo
// part is refused.
int32_t checkRTCSResponse(CertificateInfo* certInfo, int32_t iCryptKeyset) noexcept {
  const CertValInfo* valInfo = (certInfo != nullptr) ? certValInfo(certInfo) : nullptr;
  if (valInfo == nullptr || !isHandleRangeValid(iCryptKeyset)) return QUIL_ERROR_INTERNAL;
  int32_t keyset = iCryptKeyset;
  return answerRtcsEntries(valInfo->validities, keysetEntryLookup, &keyset);
}

}  // namespace qv
