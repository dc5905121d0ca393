// Finding the trusted-certificate entry for a certificate or its issuer, turning encodings into
// objects on first use, and enumerating the table.
#include <cstdlib>
#include <cstring>

#include "certificates/trust_internal.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

enum class KeyIdVerdict { same, different, unknown };

// Whether the entry's subjectKeyIdentifier names the key that an authorityKeyIdentifier asks
// for; unknown when either side has none long enough to tell.
[[nodiscard]] KeyIdVerdict compareKeyIds(const TrustEntry* entry, const uint8_t* keyId,
                                         int32_t keyIdLength) noexcept {
  if (keyId == nullptr || keyIdLength <= MIN_MATCH_KEYID_SIZE ||
      entry->subjectKeyIDlength <= MIN_MATCH_KEYID_SIZE) {
    return KeyIdVerdict::unknown;
  }
  return entry->subjectKeyIDlength == keyIdLength &&
                 std::memcmp(entry->subjectKeyID, keyId, static_cast<size_t>(keyIdLength)) == 0
             ? KeyIdVerdict::same
             : KeyIdVerdict::different;
}

// The certificate's own DER encoding, scanned; the caller frees *encoding.
[[nodiscard]] int32_t certRefs(int32_t certHandle, uint8_t** encoding,
                               CertFieldRefs* refs) noexcept {
  int32_t length = 0;
  int32_t status = exportCertAlloc(certHandle, encoding, &length);
  if (statusError(status)) return status;
  status = scanCertFields(*encoding, length, refs);
  if (statusError(status)) {
    std::free(*encoding);
    *encoding = nullptr;
  }
  return status;
}

}  // namespace

TrustEntry* findTrustEntryByName(TrustInfo* trustInfo, const uint8_t* dn, int32_t dnLength,
                                 const uint8_t* keyHash, const uint8_t* preferredKeyID,
                                 int32_t preferredKeyIDlength) noexcept {
  if (!tableUsable(trustInfo) || dn == nullptr || dnLength < 1 || dnLength > MAX_INTLENGTH_SHORT) {
    return nullptr;
  }
  const int32_t sCheck = checksumBlock(dn, dnLength);
  if (statusError(sCheck)) return nullptr;
  uint8_t sHash[NAME_HASH_SIZE];
  bool hashed = false;
  TrustEntry* firstNamed = nullptr;
  TrustEntry* entry = bucketHead(trustInfo->buckets[bucketOf(sCheck)]);
  for (int32_t i = 0; entry != nullptr; i++) {
    if (i >= TRUSTINFO_MAX_BUCKET || !sanityCheckTrustEntry(entry)) return nullptr;
    if (entry->sCheck == sCheck) {
      if (!hashed) {
        hashNameOrKey(sHash, dn, dnLength);
        hashed = true;
      }
      if (std::memcmp(entry->sHash, sHash, NAME_HASH_SIZE) == 0) {
        if (keyHash != nullptr) {
          if (std::memcmp(entry->kHash, keyHash, NAME_HASH_SIZE) == 0) return entry;
        } else {
          const KeyIdVerdict verdict = compareKeyIds(entry, preferredKeyID, preferredKeyIDlength);
          if (verdict == KeyIdVerdict::same) return entry;
          // An entry whose key identifier contradicts the certificate's can't be its issuer,
          // whatever its name.
          if (verdict == KeyIdVerdict::unknown && firstNamed == nullptr) firstNamed = entry;
        }
      }
    }
    entry = entry->next.get();
  }
  return firstNamed;
}

TrustEntry* findTrustEntry(TrustInfo* trustInfo, int32_t certHandle, bool getIssuerEntry) noexcept {
  if (!tableUsable(trustInfo) || certHandle < 2 || certHandle >= MAX_NO_OBJECTS) return nullptr;
  // The certificate the cursor selects, for its flag and its encoding alike.
  SelectedCert cert;
  if (statusError(resolveSelectedCert(certHandle, &cert))) return nullptr;
  if (getIssuerEntry) {
    int32_t selfSigned = 0;
    if (statusError(krnlSendMessage(cert.handle, internalMessage(MSG_GET_ATTRIBUTE), &selfSigned,
                                    QUIL_ATTR_CERT_SELFSIGNED)) ||
        selfSigned != 0) {
      return nullptr;
    }
  }
  uint8_t* encoding = nullptr;
  CertFieldRefs refs;
  if (statusError(certRefs(cert.handle, &encoding, &refs))) return nullptr;
  TrustEntry* entry = nullptr;
  if (getIssuerEntry) {
    entry = findTrustEntryByName(trustInfo, refs.issuerDN, refs.issuerDNlength, nullptr,
                                 refs.authorityKeyID, refs.authorityKeyIDlength);
  } else {
    uint8_t kHash[NAME_HASH_SIZE];
    hashNameOrKey(kHash, refs.publicKeyInfo, refs.publicKeyInfoLength);
    entry =
        findTrustEntryByName(trustInfo, refs.subjectDN, refs.subjectDNlength, kHash, nullptr, 0);
  }
  std::free(encoding);
  return entry;
}

int32_t getTrustedCert(TrustEntry* entry, int32_t* certHandle) noexcept {
  if (certHandle == nullptr) return QUIL_ERROR_INTERNAL;
  *certHandle = CHAIN_HANDLE_NONE;
  if (!sanityCheckTrustEntry(entry)) return QUIL_ERROR_INTERNAL;
  if (entry->certHandle != CHAIN_HANDLE_NONE) {
    *certHandle = entry->certHandle;
    return QUIL_OK;
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  createInfo.ownerHandle = DEFAULT_USER_HANDLE;
  createInfo.strArg1 = entry->certObject.get();
  createInfo.strArgLen1 = entry->certObjectLength;
  const int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                      &createInfo, OBJTYPE_CERTIFICATE);
  // The encoding came from the configuration: what the import refuses in it is a data fault.
  if (isArgError(status)) return QUIL_ERROR_BADDATA;
  if (statusError(status)) return status;
  std::free(entry->certObject.get());
  entry->certObject.set(nullptr);
  entry->certObjectLength = 0;
  entry->certChecksum = 0;
  entry->certHandle = createInfo.objectHandle;
  *certHandle = entry->certHandle;
  return QUIL_OK;
}

int32_t enumTrustedCerts(TrustInfo* trustInfo, int32_t chainHandle, int32_t keysetHandle) noexcept {
  const bool toChain = chainHandle != QUIL_UNUSED;
  if (trustInfo == nullptr || toChain == (keysetHandle != QUIL_UNUSED)) return QUIL_ERROR_INTERNAL;
  const int32_t target = toChain ? chainHandle : keysetHandle;
  if (target < 2 || target >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
  if (!tableUsable(trustInfo)) return QUIL_OK;
  for (TrustBucket& bucket : trustInfo->buckets) {
    TrustEntry* entry = bucketHead(bucket);
    for (int32_t i = 0; entry != nullptr; i++) {
      if (i >= TRUSTINFO_MAX_BUCKET) return QUIL_ERROR_INTERNAL;
      int32_t certHandle = CHAIN_HANDLE_NONE;
      int32_t status = getTrustedCert(entry, &certHandle);
      if (statusError(status)) return status;
      if (toChain) {
        status = krnlSendMessage(chainHandle, internalMessage(MSG_SET_ATTRIBUTE), &certHandle,
                                 QUIL_IATTR_CHAIN_ADDCERT);
      } else {
        KeyMgmtInfo setInfo{certHandle, 0, nullptr, 0, nullptr, 0, 0};
        status = krnlSendMessage(keysetHandle, internalMessage(MSG_KEY_SET_KEY), &setInfo,
                                 KEYMGMT_ITEM_PUBLICKEY);
        // A key file keeps one certificate per key: a re-issued root with the key of one already
        // written is a duplicate there, and mustn't stop every later commit.
        if (status == QUIL_ERROR_DUPLICATE) status = QUIL_OK;
      }
      if (statusError(status)) return status;
      entry = entry->next.get();
    }
  }
  return QUIL_OK;
}

}  // namespace qv
