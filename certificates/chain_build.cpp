// Building a chain object from a set of certificates: picking the leaf, ordering its issuers and
// re-making the leaf as a chain that holds them; and assembling such a set from a keyset.
#include <cstdlib>
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/chain_internal.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// Makes one chain object out of loose certificate handles. buildCertChain reads the linking
// fields, chooses a leaf by key ID or by who issued whom, has the issuers sorted and moves them
// into a fresh import of the leaf. assembleCertChain feeds it by walking a keyset from the
// requested certificate upwards. Handle ownership passes along this path, so each step either
// hands the handles on or releases them.
inline constexpr int32_t KEYUSAGE_DIGITALSIGNATURE = 0x01;
// X.509 key usage bit n has the value 1 << n here, so keyEncipherment, bit 2, is 0x04.
inline constexpr int32_t KEYUSAGE_KEYENCIPHERMENT = 0x04;
// Any option bit outside this mask makes buildCertChain fail with QUIL_ERROR_INTERNAL.
inline constexpr int32_t BUILD_OPTIONS_ALL =
    IMPORT_OPTION_DATAONLY | IMPORT_OPTION_USAGE_ENCRYPT | IMPORT_OPTION_USAGE_SIGN;

// The certificate at index is compared with itself too. A self-signed one therefore counts as an
// issuer and can't become a leaf candidate in pickLeaf.
[[nodiscard]] bool hasIssuedOneOf(const ChainInfo chainInfo[], int32_t count,
                                  int32_t index) noexcept {
  const ChainInfo& subject = chainInfo[index];
  for (int32_t i = 0; i < count; i++) {
    const ChainInfo& other = chainInfo[i];
    // Sizes are compared before the bytes, which keeps memcmp inside both buffers.
    const bool byName = subject.subjectDN != nullptr && other.issuerDN != nullptr &&
                        subject.subjectDNsize == other.issuerDNsize &&
                        std::memcmp(subject.subjectDN, other.issuerDN,
                                    static_cast<size_t>(subject.subjectDNsize)) == 0;
    const bool byKey = subject.subjectKeyIdentifier != nullptr &&
                       other.authorityKeyIdentifier != nullptr &&
                       subject.subjectKeyIDsize == other.authorityKeyIDsize &&
                       std::memcmp(subject.subjectKeyIdentifier, other.authorityKeyIdentifier,
                                   static_cast<size_t>(subject.subjectKeyIDsize)) == 0;
    // One link is enough, so certificates without key identifiers are still joined by their names.
    if (byName || byKey) return true;
  }
  return false;
}

// The leaf of a set without a key ID: a certificate that issued none of the others, preferring
// the last one whose keyUsage allows what the caller wants.
[[nodiscard]] int32_t pickLeaf(const ChainInfo chainInfo[], const int32_t keyUsage[], int32_t count,
                               int32_t options) noexcept {
  // Both usage options together give 0x05. A keyUsage of 0x01 then fails the test below, because
  // every wanted bit has to be set.
  int32_t wanted = 0;
  if (options & IMPORT_OPTION_USAGE_ENCRYPT) wanted |= KEYUSAGE_KEYENCIPHERMENT;
  if (options & IMPORT_OPTION_USAGE_SIGN) wanted |= KEYUSAGE_DIGITALSIGNATURE;
  int32_t lastCandidate = -1;
  int32_t lastUsable = -1;
  for (int32_t i = 0; i < count; i++) {
    if (hasIssuedOneOf(chainInfo, count, i)) continue;
    lastCandidate = i;
    // A negative keyUsage means the certificate has no such extension, and it is taken as fit for
    // any use.
    if (wanted == 0 || keyUsage[i] < 0 || (keyUsage[i] & wanted) == wanted) lastUsable = i;
  }
  if (lastUsable >= 0) return lastUsable;
  // With no usable candidate the last non-issuer is taken. Index 0 covers a set where everything
  // has issued something, such as a single self-signed root.
  return lastCandidate >= 0 ? lastCandidate : 0;
}

// Returns an index or a negative error status in the same value, so callers must test it with
// statusError before indexing. The first match wins when several certificates fit.
[[nodiscard]] int32_t findLeafByKeyID(const ChainInfo chainInfo[], int32_t count, int32_t keyIDtype,
                                      const void* keyID, int32_t keyIDlength) noexcept {
  const auto* id = static_cast<const uint8_t*>(keyID);
  if (keyIDtype == QUIL_IKEYID_ISSUERANDSERIALNUMBER) {
    const uint8_t* issuerDN = nullptr;
    const uint8_t* serial = nullptr;
    int32_t issuerDNlength = 0;
    int32_t serialLength = 0;
    // The ID is split once before the loop; a malformed one returns its own error rather than
    // QUIL_ERROR_NOTFOUND.
    const int32_t status =
        splitIssuerAndSerial(id, keyIDlength, &issuerDN, &issuerDNlength, &serial, &serialLength);
    if (statusError(status)) return status;
    for (int32_t i = 0; i < count; i++) {
      const ChainInfo& info = chainInfo[i];
      // The minimum size also keeps absent names, with size 0, away from memcmp. A 12-byte name is
      // still too short; 13 is the least that matches.
      if (info.issuerDNsize > MIN_MATCH_DN_SIZE && info.issuerDNsize == issuerDNlength &&
          std::memcmp(info.issuerDN, issuerDN, static_cast<size_t>(issuerDNlength)) == 0 &&
          serialNumbersEqual(info.serialNumber, info.serialNumberSize, serial, serialLength)) {
        return i;
      }
    }
    return QUIL_ERROR_NOTFOUND;
  }
  for (int32_t i = 0; i < count; i++) {
    const ChainInfo& info = chainInfo[i];
    // Identifiers of 5 bytes or fewer never match, and absent ones drop out the same way.
    if (info.subjectKeyIDsize > MIN_MATCH_KEYID_SIZE && info.subjectKeyIDsize == keyIDlength &&
        std::memcmp(info.subjectKeyIdentifier, id, static_cast<size_t>(keyIDlength)) == 0) {
      return i;
    }
  }
  return QUIL_ERROR_NOTFOUND;
}

// The leaf again, as a chain object that takes over the ordered issuers.
[[nodiscard]] int32_t remakeLeafAsChain(int32_t* iCertificate, int32_t iLeaf,
                                        const int32_t issuers[], int32_t issuerCount,
                                        int32_t options) noexcept {
  void* objectPtr = nullptr;
  int32_t status = krnlAcquireObject(iLeaf, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL);
  if (statusError(status)) return status;
  // Copied out while the object is held, since the pointer must not be used after the release. The
  // chain gets the same owner as the leaf.
  const int32_t ownerHandle = static_cast<const CertificateInfo*>(objectPtr)->ownerHandle;
  (void)krnlReleaseObject(iLeaf);
  uint8_t* encoding = nullptr;
  int32_t encodingLength = 0;
  status = exportCertAlloc(iLeaf, &encoding, &encodingLength);
  if (statusError(status)) return status;

  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  createInfo.ownerHandle = ownerHandle;
  // Only the data-only option is passed on; the usage options have done their work once the leaf
  // is picked.
  createInfo.intArg3 = IMPORT_OPTION_CERTSET | (options & IMPORT_OPTION_DATAONLY);
  createInfo.strArg1 = encoding;
  createInfo.strArgLen1 = encodingLength;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  // The buffer is freed before the status is looked at, so that no return below leaks it.
  std::free(encoding);
  // The leaf's encoding came from outside: what the import refuses in it is a data fault.
  if (isArgError(status)) return QUIL_ERROR_BADDATA;
  if (statusError(status)) return status;
  const int32_t iChain = createInfo.objectHandle;

  // From here a failure has to destroy the new object. The issuers aren't in it yet and stay with
  // the caller.
  status = krnlAcquireObject(iChain, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL);
  if (statusError(status)) {
    (void)krnlSendNotifier(iChain, internalMessage(MSG_DESTROY));
    return status;
  }
  auto* chainInfo = static_cast<CertificateInfo*>(objectPtr);
  CertCertInfo* certInfo = certCertInfo(chainInfo);
  // The handles may only go into a chain object, so the type that the import really produced is
  // checked first.
  if (certInfo == nullptr || chainInfo->type != QUIL_CERTTYPE_CERTCHAIN) {
    (void)krnlReleaseObject(iChain);
    (void)krnlSendNotifier(iChain, internalMessage(MSG_DESTROY));
    return QUIL_ERROR_INTERNAL;
  }
  // The handles are moved without taking new references. Nothing after this loop can fail, so they
  // never have two owners. The bound comes from buildCertChain, which limits issuerCount to
  // MAX_CHAIN_ENTRIES.
  for (int32_t i = 0; i < issuerCount; i++) certInfo->chain[i] = issuers[i];
  certInfo->chainEnd = issuerCount;
  // Puts the cursor before index 0, so no issuer is selected.
  certInfo->chainPos = -1;
  (void)krnlReleaseObject(iChain);
  *iCertificate = iChain;
  return QUIL_OK;
}

}  // namespace

// If this fails before the handles are taken over, they remain in the array for the caller to
// free. Later failures release them here and leave the array empty.
int32_t buildCertChain(int32_t* iCertificate, int32_t iCertChain[], int32_t certChainSize,
                       int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                       int32_t options) noexcept {
  if (iCertificate == nullptr) return QUIL_ERROR_INTERNAL;
  *iCertificate = CHAIN_HANDLE_NONE;
  const bool hasKeyID = keyIDtype != 0;
  // A key ID and usage options exclude each other, because the ID already names the leaf. Without
  // an ID type, the pointer and length must be empty as well.
  if (iCertChain == nullptr || certChainSize < 1 || certChainSize > MAX_CHAINLENGTH ||
      (keyIDtype != 0 && keyIDtype != QUIL_IKEYID_KEYID &&
       keyIDtype != QUIL_IKEYID_ISSUERANDSERIALNUMBER) ||
      (hasKeyID && (keyID == nullptr || keyIDlength < 5 || keyIDlength > MAX_INTLENGTH_SHORT)) ||
      (!hasKeyID && (keyID != nullptr || keyIDlength != 0)) || (options & ~BUILD_OPTIONS_ALL) ||
      (hasKeyID && (options & (IMPORT_OPTION_USAGE_ENCRYPT | IMPORT_OPTION_USAGE_SIGN)))) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t complianceLevel = 0;
  int32_t status = krnlSendMessage(iCertChain[0], internalMessage(MSG_GET_ATTRIBUTE),
                                   &complianceLevel, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
  if (statusError(status)) return status;
  ChainInfo chainInfo[MAX_CHAINLENGTH];
  int32_t keyUsage[MAX_CHAINLENGTH];
  status = buildChainInfoUsage(chainInfo, keyUsage, iCertChain, certChainSize);
  if (statusError(status)) return status;

  const int32_t leafIndex =
      hasKeyID ? findLeafByKeyID(chainInfo, certChainSize, keyIDtype, keyID, keyIDlength)
               : pickLeaf(chainInfo, keyUsage, certChainSize, options);
  if (statusError(leafIndex)) return leafIndex;
  const int32_t iLeaf = iCertChain[leafIndex];
  // Saved before the sort, which gets chainInfo as a writable array and may rearrange it.
  const ChainingInfo start{chainInfo[leafIndex].issuerDN, chainInfo[leafIndex].issuerDNsize,
                           chainInfo[leafIndex].authorityKeyIdentifier,
                           chainInfo[leafIndex].authorityKeyIDsize};
  int32_t chainLength = 0;
  status = sortCertChain(iCertChain, &chainLength, chainInfo, certChainSize, &start, leafIndex);
  if (statusError(status)) return status;
  // From here the leaf and the ordered issuers are ours; the array holds only the issuers.
  if (chainLength == 0) {
    *iCertificate = iLeaf;
    // A leaf without issuers is returned as the same object, with no export and import.
    return QUIL_OK;
  }
  int32_t issuers[MAX_CHAIN_ENTRIES];
  const int32_t issuerCount = chainLength < MAX_CHAIN_ENTRIES ? chainLength : MAX_CHAIN_ENTRIES;
  for (int32_t i = 0; i < issuerCount; i++) issuers[i] = iCertChain[i];
  // Emptying every slot keeps a caller that cleans up after an error from releasing handles that
  // are now held in issuers.
  for (int32_t i = 0; i < certChainSize; i++) iCertChain[i] = CHAIN_HANDLE_NONE;
  status = remakeLeafAsChain(iCertificate, iLeaf, issuers, issuerCount, options);
  (void)krnlSendNotifier(iLeaf, internalMessage(MSG_DESTROY));
  // The old leaf is gone in both cases, since the chain was imported from its encoding. The
  // issuers belong to the chain on success and are freed here otherwise.
  if (statusError(status)) {
    freeCertChain(issuers, issuerCount);
    return status;
  }
  return QUIL_OK;
}

int32_t assembleCertChain(int32_t* iCertificate, int32_t iCertSource, int32_t keyIDtype,
                          const void* keyID, int32_t keyIDlength, int32_t options) noexcept {
  if (iCertificate == nullptr) return QUIL_ERROR_INTERNAL;
  *iCertificate = CHAIN_HANDLE_NONE;
  if (!isHandleRangeValid(iCertSource) || iCertSource < 2 || keyIDtype < QUIL_KEYID_NAME ||
      keyIDtype >= QUIL_KEYID_LAST || keyID == nullptr || keyIDlength < 1 || keyIDlength > 1023 ||
      (options & ~0x78) != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t certs[MAX_CHAINLENGTH];
  int32_t count = 0;
  // The keyset keeps its place in these bytes between calls, so the first request and all later
  // ones must share this buffer.
  uint8_t state[4] = {};
  KeyMgmtInfo getInfo{-1, keyIDtype, keyID, keyIDlength, state, sizeof(state), options & 0x78};
  int32_t status = krnlSendMessage(iCertSource, internalMessage(MSG_KEY_GET_FIRST_CERT), &getInfo,
                                   KEYMGMT_ITEM_PUBLICKEY);
  if (statusError(status)) return status;
  certs[count++] = getInfo.objectHandle;
  // For these two ID types a data-only fetch skips the check below. In all other cases the
  // certificate must prove to match the ID that was asked for.
  const bool idUnchecked = (keyIDtype == QUIL_IKEYID_KEYID || keyIDtype == QUIL_IKEYID_PGPKEYID) &&
                           (options & IMPORT_OPTION_DATAONLY);
  if (!idUnchecked) {
    status = iQuilVerifyID(certs[0], keyIDtype, keyID, keyIDlength);
    if (statusError(status)) {
      (void)krnlSendNotifier(certs[0], internalMessage(MSG_DEC_REFCOUNT));
      return status;
    }
  }
  // Walk up until a self-signed certificate or the keyset has no issuer to give.
  for (int32_t step = 0; step < FAILSAFE_ITERATIONS_SMALL; step++) {
    int32_t selfSigned = 0;
    status = krnlSendMessage(certs[count - 1], internalMessage(MSG_GET_ATTRIBUTE), &selfSigned,
                             QUIL_ATTR_CERT_SELFSIGNED);
    // Failing to read the attribute doesn't end the walk; the keyset is then asked for another
    // issuer.
    if (statusOK(status) && selfSigned != 0) break;
    // The state word says where the walk is; the key ID goes only with the first request.
    KeyMgmtInfo nextInfo{-1, 0, nullptr, 0, state, sizeof(state), options & IMPORT_OPTION_DATAONLY};
    status = krnlSendMessage(iCertSource, internalMessage(MSG_KEY_GET_NEXT_CERT), &nextInfo,
                             KEYMGMT_ITEM_PUBLICKEY);
    // A missing issuer is a normal end, and the chain is built from what was found so far.
    if (status == QUIL_ERROR_NOTFOUND) break;
    // This handle has no slot in certs, so freeCertChain below wouldn't reach it and it is
    // released on its own.
    if (statusOK(status) && count >= MAX_CHAINLENGTH) {
      (void)krnlSendNotifier(nextInfo.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
      status = QUIL_ERROR_OVERFLOW;
    }
    if (statusError(status)) {
      freeCertChain(certs, count);
      return status;
    }
    certs[count++] = nextInfo.objectHandle;
  }
  // No ID is needed, as the leaf shows from the links. For leaf, CA and root, the CA issued the
  // leaf and the root issued the CA, which leaves index 0.
  status =
      buildCertChain(iCertificate, certs, count, 0, nullptr, 0, options & IMPORT_OPTION_DATAONLY);
  // Slots that buildCertChain took over are empty by now, so nothing is released twice.
  if (statusError(status)) freeCertChain(certs, count);
  return status;
}

}  // namespace qv
