// The working records of chain building and the ordering of a set of certificates into the
// path from a start certificate upward.
#include <cstring>

#include "certificates/chain_internal.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// The size is checked before the loop, which also keeps the caller's fixed arrays of
// MAX_CHAINLENGTH entries within bounds.
[[nodiscard]] bool handlesValid(const int32_t iCertChain[], int32_t certChainSize) noexcept {
  if (iCertChain == nullptr || certChainSize < 1 || certChainSize > MAX_CHAINLENGTH) return false;
  for (int32_t i = 0; i < certChainSize; i++) {
    if (!isHandleRangeValid(iCertChain[i])) return false;
  }
  return true;
}

// DNs match only above 12 bytes and key identifiers above 5: anything shorter is too generic to
// tell one issuer from another.
[[nodiscard]] bool dnMatches(const uint8_t* dn1, int32_t dn1Size, const uint8_t* dn2,
                             int32_t dn2Size) noexcept {
  // The lengths are compared before the bytes, so memcmp can't read past the shorter name. The
  // match is on the encoded bytes: two encodings of the same name that differ in string type or
  // letter case don't match.
  return dn1 != nullptr && dn2 != nullptr && dn1Size > MIN_MATCH_DN_SIZE && dn1Size == dn2Size &&
         std::memcmp(dn1, dn2, static_cast<size_t>(dn1Size)) == 0;
}

// An identifier that is absent arrives as a null pointer and matches nothing, so two certificates
// without identifiers aren't taken for issuer and subject.
[[nodiscard]] bool keyIdMatches(const uint8_t* id1, int32_t id1Size, const uint8_t* id2,
                                int32_t id2Size) noexcept {
  return id1 != nullptr && id2 != nullptr && id1Size > MIN_MATCH_KEYID_SIZE && id1Size == id2Size &&
         std::memcmp(id1, id2, static_cast<size_t>(id1Size)) == 0;
}

// A working record holds each field as a pointer and a length that agree.
[[nodiscard]] bool sanityCheckChainInfo(const ChainInfo& info) noexcept {
  // A null pointer needs a length of 0 and a set pointer needs a positive one. The match functions
  // rely on this when they pass the length to memcmp.
  const auto fieldValid = [](const uint8_t* data, int32_t length) {
    return data == nullptr ? length == 0 : length > 0 && length <= MAX_INTLENGTH_SHORT;
  };
  return fieldValid(info.issuerDN, info.issuerDNsize) &&
         fieldValid(info.subjectDN, info.subjectDNsize) &&
         fieldValid(info.serialNumber, info.serialNumberSize) &&
         fieldValid(info.subjectKeyIdentifier, info.subjectKeyIDsize) &&
         fieldValid(info.authorityKeyIdentifier, info.authorityKeyIDsize);
}

// Either link is enough: the candidate's subject name equals the target's issuer name, or its
// subject key identifier equals the target's authority key identifier. This finds a candidate to
// place in the path; no signature is checked here.
[[nodiscard]] bool issuedBy(const ChainingInfo& target, const ChainInfo& candidate) noexcept {
  return dnMatches(candidate.subjectDN, candidate.subjectDNsize, target.issuerDN,
                   target.issuerDNsize) ||
         keyIdMatches(candidate.subjectKeyIdentifier, candidate.subjectKeyIDsize,
                      target.authorityKeyIdentifier, target.authorityKeyIDsize);
}

// Takes the fields straight from the encoded certificate. The record gets pointers and not copies,
// so it must not be used after the certificate object has been destroyed.
[[nodiscard]] int32_t fillChainInfo(ChainInfo* chainInfo, int32_t* keyUsage,
                                    int32_t iCertificate) noexcept {
  void* objectPtr = nullptr;
  int32_t status =
      krnlAcquireObject(iCertificate, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL);
  // Nothing has been acquired at this point, so there is nothing to release. Further down the
  // object is released before the scan's status is looked at, which covers the failing scan too.
  if (statusError(status)) return status;
  const auto* certInfo = static_cast<const CertificateInfo*>(objectPtr);
  CertFieldRefs refs;
  status = scanCertFields(certInfo->encodedObject, certInfo->encodedObjectLength, &refs);
  (void)krnlReleaseObject(iCertificate);
  if (statusError(status)) return status;
  // The pointers stay valid: they point into the encoding the object keeps while it lives.
  chainInfo->issuerDN = refs.issuerDN;
  chainInfo->issuerDNsize = refs.issuerDNlength;
  chainInfo->subjectDN = refs.subjectDN;
  chainInfo->subjectDNsize = refs.subjectDNlength;
  chainInfo->serialNumber = refs.serialNumber;
  chainInfo->serialNumberSize = refs.serialNumberLength;
  chainInfo->subjectKeyIdentifier = refs.subjectKeyID;
  chainInfo->subjectKeyIDsize = refs.subjectKeyIDlength;
  chainInfo->authorityKeyIdentifier = refs.authorityKeyID;
  chainInfo->authorityKeyIDsize = refs.authorityKeyIDlength;
  // The usage is optional: buildChainInfo passes no array and so asks for none.
  if (keyUsage != nullptr) *keyUsage = refs.keyUsage;
  return QUIL_OK;
}

}  // namespace

// Fills one record for each handle, with the same index in both arrays. Both arrays need room for
// certChainSize entries. An error ends the loop at once, so the records are complete only when the
// result is QUIL_OK.
int32_t buildChainInfoUsage(ChainInfo chainInfo[], int32_t keyUsage[], const int32_t iCertChain[],
                            int32_t certChainSize) noexcept {
  if (chainInfo == nullptr || !handlesValid(iCertChain, certChainSize)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Cleared first so that records after a failing one hold null pointers with zero lengths, which
  // is a valid empty state.
  std::memset(chainInfo, 0, sizeof(ChainInfo) * static_cast<size_t>(certChainSize));
  for (int32_t i = 0; i < certChainSize; i++) {
    const int32_t status =
        fillChainInfo(&chainInfo[i], keyUsage != nullptr ? &keyUsage[i] : nullptr, iCertChain[i]);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

int32_t buildChainInfo(ChainInfo chainInfo[], const int32_t iCertChain[],
                       int32_t certChainSize) noexcept {
  return buildChainInfoUsage(chainInfo, nullptr, iCertChain, certChainSize);
}

// Follows issuer links upward from the start certificate and rewrites the handle array in place.
// For [root, leaf, other, ca] with startIndex 1, the result is [ca, root, NONE, NONE] with a
// chainLength of 2, and other loses a reference. The start's handle is no longer in the array
// afterwards, so the caller has to keep its own copy. chainInfo isn't reordered and no longer
// lines up with the handles.
int32_t sortCertChain(int32_t iCertChain[], int32_t* chainLength, ChainInfo chainInfo[],
                      int32_t certChainSize, const ChainingInfo* startChainingInfo,
                      int32_t startIndex) noexcept {
  if (chainLength == nullptr) return QUIL_ERROR_INTERNAL;
  *chainLength = 0;
  if (chainInfo == nullptr || startChainingInfo == nullptr ||
      !handlesValid(iCertChain, certChainSize) || startIndex < 0 || startIndex >= certChainSize) {
    return QUIL_ERROR_INTERNAL;
  }
  // The checks finish before the first handle is released or moved, so a failure up to here leaves
  // the array unchanged.
  for (int32_t i = 0; i < certChainSize; i++) {
    if (!sanityCheckChainInfo(chainInfo[i])) return QUIL_ERROR_INTERNAL;
  }
  bool taken[MAX_CHAINLENGTH] = {};
  int32_t ordered[MAX_CHAINLENGTH];
  int32_t orderedCount = 0;
  // The start is marked as used so that it can't be picked as an issuer and isn't released with
  // the leftovers.
  taken[startIndex] = true;
  ChainingInfo target = *startChainingInfo;

  // Each pass links one certificate; a set of eight can't need more than seven links.
  for (int32_t link = 0; link <= MAX_CHAINLENGTH; link++) {
    // Each successful pass marks one more certificate as taken, so the search runs dry before this
    // bound; it is a backstop against an endless loop.
    if (link == MAX_CHAINLENGTH) return QUIL_ERROR_INTERNAL;
    int32_t found = -1;
    for (int32_t i = 0; i < certChainSize; i++) {
      // Skipping the taken entries ends the path at a self-signed root, whose issuer is itself,
      // and breaks loops such as two certificates that name each other as issuer. If several
      // candidates fit, the one with the lowest index wins.
      if (!taken[i] && issuedBy(target, chainInfo[i])) {
        found = i;
        break;
      }
    }
    if (found < 0) break;
    taken[found] = true;
    ordered[orderedCount++] = iCertChain[found];
    // The certificate just found becomes the one whose issuer is looked for next.
    target =
        ChainingInfo{chainInfo[found].issuerDN, chainInfo[found].issuerDNsize,
                     chainInfo[found].authorityKeyIdentifier, chainInfo[found].authorityKeyIDsize};
  }

  // What isn't on the path is released; the path (without the start) moves to the front.
  for (int32_t i = 0; i < certChainSize; i++) {
    if (!taken[i]) (void)krnlSendNotifier(iCertChain[i], internalMessage(MSG_DEC_REFCOUNT));
    iCertChain[i] = CHAIN_HANDLE_NONE;
  }
  // The path is copied back from ordered, since writing it straight into iCertChain would
  // overwrite handles that are still to be looked at.
  for (int32_t i = 0; i < orderedCount; i++) iCertChain[i] = ordered[i];
  *chainLength = orderedCount;
  return QUIL_OK;
}

// Destroys the objects and marks their slots empty, so a second call on the same array does
// nothing. Empty slots are skipped, which lets it run on an array that sortCertChain has already
// cleared in part.
void freeCertChain(int32_t iCertChain[], int32_t certChainSize) noexcept {
  if (iCertChain == nullptr || certChainSize < 0 || certChainSize > MAX_CHAINLENGTH + 1) return;
  for (int32_t i = 0; i < certChainSize; i++) {
    if (iCertChain[i] != CHAIN_HANDLE_NONE) {
      (void)krnlSendNotifier(iCertChain[i], internalMessage(MSG_DESTROY));
      iCertChain[i] = CHAIN_HANDLE_NONE;
    }
  }
}

// Compares SHA-1 fingerprints, so two separate objects holding the same certificate count as
// equal. The array needs certChainLen + 1 rows, because the row after the last stored one is
// written on each lookup. To record the certificate the caller raises its count by one; otherwise
// the next call overwrites that row.
bool isCertPresent(uint8_t certChainHashes[][KEYID_SIZE], int32_t certChainLen,
                   int32_t iCryptCert) noexcept {
  if (certChainHashes == nullptr || certChainLen < 0 || certChainLen > MAX_CHAINLENGTH) {
    return false;
  }
  // The fingerprint lands in the next free slot, so the caller can keep it when it adds.
  MessageData msgData;
  setMessageData(&msgData, certChainHashes[certChainLen], KEYID_SIZE);
  if (statusError(krnlSendMessage(iCryptCert, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                  QUIL_ATTR_CERT_FINGERPRINT_SHA1)) ||
      msgData.length != KEYID_SIZE) {
    return false;
  }
  // The loop stops short of the row just written, which would otherwise match itself.
  for (int32_t i = 0; i < certChainLen; i++) {
    if (std::memcmp(certChainHashes[i], certChainHashes[certChainLen], KEYID_SIZE) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace qv
