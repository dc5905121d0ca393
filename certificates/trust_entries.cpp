// Entries of the trusted-certificate table: adding certificates (as encodings or objects),
// finding the entry that trusts a certificate or its issuer, turning encodings into objects on
// first use, deleting and enumerating.
#include <cstdlib>
#include <cstring>

#include "certificates/trust_internal.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// Keeps trusted certificates in a table of 256 linked lists, chosen by the low byte of the subject
// name's checksum, and looks them up by name and key. Additions hash the name and key from the DER
// encoding, refuse a pair already present and append the entry to its list. An entry starts with
// either a copied encoding or a referenced object, and getTrustedCert turns the former into the
// latter on first use. Public operations check the table before touching it, and link changes are
// followed by a new table checksum, so later calls accept the table.
[[nodiscard]] bool tableUsable(const TrustInfo* trustInfo) noexcept {
  return trustInfo != nullptr && trustTableValid(*trustInfo);
}

// A name whose checksum is 0x1234 goes to bucket 0x34, which is 52. The mask keeps the index
// within 0 to 255, matching the table's 256 buckets.
[[nodiscard]] int32_t bucketOf(int32_t sCheck) noexcept { return sCheck & 0xFF; }

// The name and key of a certificate encoding, and its subjectKeyIdentifier.
[[nodiscard]] int32_t identifyEncoding(const uint8_t* encoding, int32_t length,
                                       TrustIdentity* identity, CertFieldRefs* refs) noexcept {
  int32_t status = scanCertFields(encoding, length, refs);
  if (statusError(status)) return status;
  // An empty subject name is refused because the table finds entries by name, so such an entry
  // would have nothing to be looked up by.
  if (refs->subjectDNlength < 1 || refs->subjectDNlength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_BADDATA;
  }
  status = checksumBlock(refs->subjectDN, refs->subjectDNlength);
  if (statusError(status)) return status;
  // The call above returns an error or the checksum through one integer. Past the test, status is
  // the checksum and no longer a result code.
  identity->sCheck = status;
  hashNameOrKey(identity->sHash, refs->subjectDN, refs->subjectDNlength);
  hashNameOrKey(identity->kHash, refs->publicKeyInfo, refs->publicKeyInfoLength);
  identity->hasKey = true;
  return QUIL_OK;
}

// The checksum comparison is a quick filter. Names that collide on it are told apart by the hash.
[[nodiscard]] bool entryHasName(const TrustEntry* entry, int32_t sCheck,
                                const uint8_t sHash[NAME_HASH_SIZE]) noexcept {
  return entry->sCheck == sCheck && std::memcmp(entry->sHash, sHash, NAME_HASH_SIZE) == 0;
}

// Returns a detached entry, or null when memory runs out. Until appendEntry succeeds, the caller
// must free it along with anything attached to it.
[[nodiscard]] TrustEntry* newEntry(const TrustIdentity& identity,
                                   const CertFieldRefs& refs) noexcept {
  auto* entry = static_cast<TrustEntry*>(std::calloc(1, sizeof(TrustEntry)));
  if (entry == nullptr) return nullptr;
  entry->sCheck = identity.sCheck;
  std::memcpy(entry->sHash, identity.sHash, NAME_HASH_SIZE);
  std::memcpy(entry->kHash, identity.kHash, NAME_HASH_SIZE);
  // The bound protects the fixed-size array. An identifier outside it is dropped whole, and the
  // zeroed length records that the entry has none.
  if (refs.subjectKeyIDlength > 0 && refs.subjectKeyIDlength <= MAX_CHAIN_KEYID_SIZE) {
    std::memcpy(entry->subjectKeyID, refs.subjectKeyID,
                static_cast<size_t>(refs.subjectKeyIDlength));
    entry->subjectKeyIDlength = refs.subjectKeyIDlength;
  }
  entry->certObject.set(nullptr);
  entry->next.set(nullptr);
  entry->prev.set(nullptr);
  entry->certHandle = CHAIN_HANDLE_NONE;
  return entry;
}

// Walks to the last entry of the bucket and links the new one behind it. Failure is reported
// before any link is written, so the caller can free the entry without leaving a pointer to it in
// the table.
[[nodiscard]] int32_t appendEntry(TrustInfo* trustInfo, TrustEntry* entry) noexcept {
  TrustBucket* bucket = &trustInfo->buckets[bucketOf(entry->sCheck)];
  TrustEntry* last = bucketHead(*bucket);
  if (last == nullptr) {
    // Distinguishes an empty bucket from one whose stored pair doesn't hold. Only the former may
    // receive a new head.
    if (!bucketPairHolds(*bucket)) return QUIL_ERROR_INTERNAL;
    setBucketHead(bucket, entry);
  } else {
    for (int32_t i = 0; i < TRUSTINFO_MAX_BUCKET; i++) {
      // Each entry is checked before its next pointer is followed, so the walk stops at a damaged
      // entry instead of going through it.
      if (!sanityCheckTrustEntry(last)) return QUIL_ERROR_INTERNAL;
      TrustEntry* next = last->next.get();
      if (next == nullptr) break;
      if (i == TRUSTINFO_MAX_BUCKET - 1) return QUIL_ERROR_INTERNAL;
      last = next;
    }
    // Both directions are set here because deleteTrustEntry later refuses an entry whose
    // neighbours don't point back at it.
    last->next.set(entry);
    entry->prev.set(last);
  }
  updateTrustChecksum(trustInfo);
  return QUIL_OK;
}

// The same name with the same key is already trusted.
[[nodiscard]] int32_t checkDuplicate(TrustInfo* trustInfo, const TrustIdentity& identity) noexcept {
  TrustEntry* entry = bucketHead(trustInfo->buckets[bucketOf(identity.sCheck)]);
  for (int32_t i = 0; entry != nullptr; i++) {
    if (i >= TRUSTINFO_MAX_BUCKET || !sanityCheckTrustEntry(entry)) return QUIL_ERROR_INTERNAL;
    // The key is part of the identity. A renewed certificate with the same name and key is a
    // duplicate, while the same name with a new key is stored beside the old entry.
    if (entryHasName(entry, identity.sCheck, identity.sHash) &&
        std::memcmp(entry->kHash, identity.kHash, NAME_HASH_SIZE) == 0) {
      return QUIL_ERROR_DUPLICATE;
    }
    entry = entry->next.get();
  }
  return QUIL_OK;
}

// Adds a certificate from its bytes and keeps a copy of them, so the buffer passed in remains the
// caller's. The object isn't created here; that waits until getTrustedCert is first called for the
// entry.
[[nodiscard]] int32_t addEncodedEntry(TrustInfo* trustInfo, const uint8_t* encoding,
                                      int32_t length) noexcept {
  if (length < MIN_CHAIN_CERT_SIZE || length > MAX_CHAIN_CERT_SIZE) return QUIL_ERROR_INTERNAL;
  TrustIdentity identity{};
  CertFieldRefs refs;
  // Whatever stops the fields from being read is reported as one internal error. A duplicate,
  // found next, keeps its own code because addAllCerts depends on it.
  if (statusError(identifyEncoding(encoding, length, &identity, &refs))) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = checkDuplicate(trustInfo, identity);
  if (statusError(status)) return status;
  TrustEntry* entry = newEntry(identity, refs);
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
  if (entry == nullptr || copy == nullptr) {
    std::free(entry);
    std::free(copy);
    return QUIL_ERROR_MEMORY;
  }
  std::memcpy(copy, encoding, static_cast<size_t>(length));
  entry->certObject.set(copy);
  entry->certObjectLength = length;
  entry->certChecksum = checksumBlock(copy, length);
  status = appendEntry(trustInfo, entry);
  // A failed append has linked nothing, so the copy and the entry still belong to this method and
  // are freed here.
  if (statusError(status)) {
    std::free(copy);
    std::free(entry);
  }
  return status;
}

// The certificate object that a handle's cursor selects: a chain member, or the object itself.
struct SelectedCert {
  int32_t handle;
  int32_t type;
  int32_t keyContext;
};

// Finds the certificate behind a handle's cursor and copies out its handle, type and key context.
// The pointer from an acquire isn't used after its release, so callers work with values alone.
[[nodiscard]] int32_t resolveSelectedCert(int32_t certHandle, SelectedCert* selected) noexcept {
  *selected = SelectedCert{certHandle, 0, CHAIN_HANDLE_NONE};
  void* objectPtr = nullptr;
  int32_t status =
      krnlAcquireObject(certHandle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ARGERROR_NUM1);
  if (statusError(status)) return status;
  const auto* certInfo = static_cast<const CertificateInfo*>(objectPtr);
  const CertCertInfo* certCert = certCertInfo(certInfo);
  selected->type = certInfo->type;
  selected->keyContext = certInfo->keyContext;
  // The position must lie within both the chain's current length and the array. If it doesn't, as
  // with a position of -1, the handle stays that of the object passed in.
  if (certCert != nullptr && certCert->chainPos >= 0 && certCert->chainPos < certCert->chainEnd &&
      certCert->chainPos < MAX_CHAIN_ENTRIES) {
    selected->handle = certCert->chain[certCert->chainPos];
  }
  (void)krnlReleaseObject(certHandle);
  if (selected->handle == certHandle) return QUIL_OK;
  status = krnlAcquireObject(selected->handle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ARGERROR_NUM1);
  if (statusError(status)) return status;
  // These replace the container's values, since keepAsObject must judge the chain member and not
  // the chain that holds it.
  selected->type = static_cast<const CertificateInfo*>(objectPtr)->type;
  selected->keyContext = static_cast<const CertificateInfo*>(objectPtr)->keyContext;
  (void)krnlReleaseObject(selected->handle);
  return QUIL_OK;
}

// An object can be kept as it is only when it is a single certificate whose context holds no
// private key; anything else (a chain's own leaf, a key pair) is kept as its encoding.
[[nodiscard]] bool keepAsObject(const SelectedCert& selected) noexcept {
  // The private-key check succeeds when such a key is present, so an error status is the answer
  // wanted here. Without a key context there is nothing to ask, and the certificate is kept as its
  // encoding.
  return selected.type == QUIL_CERTTYPE_CERTIFICATE && selected.keyContext != CHAIN_HANDLE_NONE &&
         statusError(krnlSendMessage(selected.keyContext, internalMessage(MSG_CHECK), nullptr,
                                     MSG_CHECK_PKC_PRIVATE));
}

// Resolves the cursor, exports the encoding to identify the certificate, and stores either the
// object's handle or the encoding. The temporary encoding is freed on both paths.
[[nodiscard]] int32_t addObjectEntry(TrustInfo* trustInfo, int32_t certHandle) noexcept {
  SelectedCert cert;
  int32_t status = resolveSelectedCert(certHandle, &cert);
  if (statusError(status)) return status;
  const int32_t selected = cert.handle;
  const bool keepObject = keepAsObject(cert);
  uint8_t* encoding = nullptr;
  int32_t length = 0;
  status = exportCertAlloc(selected, &encoding, &length);
  if (statusError(status)) return status;
  if (!keepObject) {
    // addEncodedEntry makes its own copy, so the exported buffer can be freed whatever it returns.
    status = addEncodedEntry(trustInfo, encoding, length);
    std::free(encoding);
    return status;
  }
  TrustIdentity identity{};
  CertFieldRefs refs;
  status = identifyEncoding(encoding, length, &identity, &refs);
  if (statusOK(status)) status = checkDuplicate(trustInfo, identity);
  // Must run before the encoding is freed, since refs describes parts of it. A null entry can mean
  // an earlier error or lack of memory, which is why status is tested first below.
  TrustEntry* entry = statusOK(status) ? newEntry(identity, refs) : nullptr;
  std::free(encoding);
  if (statusError(status)) return status == QUIL_ERROR_DUPLICATE ? status : QUIL_ERROR_INTERNAL;
  if (entry == nullptr) return QUIL_ERROR_MEMORY;
  // The table holds its own reference, so the object doesn't depend on the caller keeping theirs.
  // deleteTrustEntry gives this reference back.
  status = krnlSendNotifier(selected, internalMessage(MSG_INC_REFCOUNT));
  if (statusOK(status)) {
    entry->certHandle = selected;
    status = appendEntry(trustInfo, entry);
    if (statusError(status)) (void)krnlSendNotifier(selected, internalMessage(MSG_DEC_REFCOUNT));
  }
  if (statusError(status)) std::free(entry);
  return status;
}

[[nodiscard]] int32_t setLocked(int32_t certHandle, bool locked) noexcept {
  int32_t value = locked ? TRUE_WORD : FALSE_WORD;
  return krnlSendMessage(certHandle, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_LOCKED);
}

[[nodiscard]] int32_t moveCursor(int32_t certHandle, int32_t move) noexcept {
  return krnlSendMessage(certHandle, internalMessage(MSG_SET_ATTRIBUTE), &move,
                         QUIL_ATTR_CERT_CERTCURSOR);
}

// Starts from the first certificate whatever the cursor selected before, and leaves the cursor
// where the walk ended. A failed move to the next certificate is taken as the end of the chain.
[[nodiscard]] int32_t addAllCerts(TrustInfo* trustInfo, int32_t certHandle) noexcept {
  int32_t status = moveCursor(certHandle, QUIL_CURSOR_FIRST);
  if (statusError(status)) return status;
  bool added = false;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    status = addObjectEntry(trustInfo, certHandle);
    if (statusOK(status)) added = true;
    // A certificate that is already trusted doesn't stop the rest of the chain from being added.
    // Another error ends the walk, and entries added so far remain.
    if (statusError(status) && status != QUIL_ERROR_DUPLICATE) return status;
    if (statusError(moveCursor(certHandle, QUIL_CURSOR_NEXT))) break;
  }
  return added ? QUIL_OK : QUIL_ERROR_DUPLICATE;
}

// The certificate's own DER encoding, scanned; the caller frees *encoding.
[[nodiscard]] int32_t certRefs(int32_t certHandle, uint8_t** encoding,
                               CertFieldRefs* refs) noexcept {
  // On success the encoding must outlive the use of refs, because the scan describes fields in it.
  // After a failed scan it is freed and nulled here, so the caller has nothing to release.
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
  // A null result covers bad arguments and an unusable table as well as a name that isn't found,
  // so callers can't tell these apart.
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
      // The name is hashed at most once, and only when some entry's checksum matches. A lookup in
      // a bucket of other names costs no hashing.
      if (!hashed) {
        hashNameOrKey(sHash, dn, dnLength);
        hashed = true;
      }
      if (std::memcmp(entry->sHash, sHash, NAME_HASH_SIZE) == 0) {
        if (keyHash != nullptr) {
          // With a key hash the name alone isn't enough. A namesake with another key is passed
          // over and the walk continues, since several keys may be stored under one name.
          if (std::memcmp(entry->kHash, keyHash, NAME_HASH_SIZE) == 0) return entry;
        } else {
          if (preferredKeyID != nullptr && preferredKeyIDlength > MIN_MATCH_KEYID_SIZE &&
              entry->subjectKeyIDlength == preferredKeyIDlength &&
              std::memcmp(entry->subjectKeyID, preferredKeyID,
                          static_cast<size_t>(preferredKeyIDlength)) == 0) {
            return entry;
          }
          if (firstNamed == nullptr) firstNamed = entry;
        }
      }
    }
    entry = entry->next.get();
  }
  // After a search by key hash this is still null, because candidates are recorded only when no
  // key hash was given. A trusted name with an unknown key is therefore not found.
  return firstNamed;
}

// Chooses the path by certObject: bytes go to addEncodedEntry, otherwise the handle is used and
// the length must be 0. addEncodedEntry then applies its own size limits, so passing the range
// test here doesn't guarantee acceptance.
int32_t addTrustEntry(TrustInfo* trustInfo, int32_t certHandle, const void* certObject,
                      int32_t certObjectLength, bool addSingleCert) noexcept {
  if (trustInfo == nullptr) return QUIL_ERROR_INTERNAL;
  if (certObject != nullptr) {
    if (certHandle != QUIL_UNUSED || certObjectLength < 64 ||
        certObjectLength > MAX_INTLENGTH_SHORT) {
      return QUIL_ERROR_INTERNAL;
    }
    if (!tableUsable(trustInfo)) return QUIL_ERROR_INTERNAL;
    return addEncodedEntry(trustInfo, static_cast<const uint8_t*>(certObject), certObjectLength);
  }
  if (certHandle < 2 || certHandle >= MAX_NO_OBJECTS || certObjectLength != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  if (!tableUsable(trustInfo)) return QUIL_ERROR_INTERNAL;
  // Adding from an object takes several kernel messages that move the cursor and export data, so
  // the lock spans them all. It is released on success and failure alike.
  int32_t status = setLocked(certHandle, true);
  if (statusError(status)) return status;
  status =
      addSingleCert ? addObjectEntry(trustInfo, certHandle) : addAllCerts(trustInfo, certHandle);
  (void)setLocked(certHandle, false);
  return status;
}

// Takes the entry out of its list before releasing its contents. After QUIL_OK the entry is freed
// and the caller must drop its pointer; a refused call leaves the list as it was.
int32_t deleteTrustEntry(TrustInfo* trustInfo, TrustEntry* entry) noexcept {
  if (!tableUsable(trustInfo) || !sanityCheckTrustEntry(entry)) return QUIL_ERROR_INTERNAL;
  TrustBucket* bucket = &trustInfo->buckets[bucketOf(entry->sCheck)];
  TrustEntry* prev = entry->prev.get();
  TrustEntry* next = entry->next.get();
  // Every neighbouring link must point back at the entry before anything changes.
  if ((prev == nullptr && bucketHead(*bucket) != entry) ||
      (prev != nullptr && (!sanityCheckTrustEntry(prev) || prev->next.get() != entry)) ||
      (next != nullptr && (!sanityCheckTrustEntry(next) || next->prev.get() != entry))) {
    return QUIL_ERROR_INTERNAL;
  }
  // An entry without a predecessor is the bucket's head, so the bucket itself is updated. If it
  // was the only entry, next is null and the bucket becomes empty.
  if (prev == nullptr) {
    setBucketHead(bucket, next);
  } else {
    prev->next.set(next);
  }
  if (next != nullptr) next->prev.set(prev);
  // Done as soon as the links are final and before the entry is freed, so the table is consistent
  // again by the time its memory goes.
  updateTrustChecksum(trustInfo);
  if (entry->certHandle != CHAIN_HANDLE_NONE) {
    (void)krnlSendNotifier(entry->certHandle, internalMessage(MSG_DEC_REFCOUNT));
  }
  std::free(entry->certObject.get());
  std::memset(entry, 0, sizeof(TrustEntry));
  std::free(entry);
  return QUIL_OK;
}

// Looks for the entry of the selected certificate itself, matching name and key, or for that of
// its issuer, matching the issuer name. The returned entry belongs to the table and stays valid
// until it is deleted.
TrustEntry* findTrustEntry(TrustInfo* trustInfo, int32_t certHandle, bool getIssuerEntry) noexcept {
  if (!tableUsable(trustInfo) || certHandle < 2 || certHandle >= MAX_NO_OBJECTS) return nullptr;
  // The certificate the cursor selects, for its flag and its encoding alike.
  SelectedCert cert;
  if (statusError(resolveSelectedCert(certHandle, &cert))) return nullptr;
  if (getIssuerEntry) {
    // A self-signed certificate is its own issuer, so there is no separate issuer entry to find.
    // Failing to read the attribute also gives null.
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
  // The entry points into the table and not into this buffer, so it can be returned after the
  // free.
  std::free(encoding);
  return entry;
}

// Returns the entry's certificate object, creating it from the stored encoding on the first call
// and reusing the same handle afterwards. No reference is added for the caller, so the handle
// remains the entry's own.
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
  if (statusError(status)) return status;
  // The encoding is given up only once the object exists. If creation fails, the entry still has
  // its copy and a later call can try again.
  std::free(entry->certObject.get());
  entry->certObject.set(nullptr);
  entry->certObjectLength = 0;
  entry->certChecksum = 0;
  entry->certHandle = createInfo.objectHandle;
  *certHandle = entry->certHandle;
  return QUIL_OK;
}

// Sends each trusted certificate to a chain or to a keyset. Entries still held as encodings become
// objects on the way, and certificates already delivered stay delivered if a later one fails.
int32_t enumTrustedCerts(TrustInfo* trustInfo, int32_t chainHandle, int32_t keysetHandle) noexcept {
  const bool toChain = chainHandle != QUIL_UNUSED;
  // Exactly one target is allowed. With both handles given the two sides are true and equal, with
  // neither they are false and equal, and both cases are refused.
  if (trustInfo == nullptr || toChain == (keysetHandle != QUIL_UNUSED)) return QUIL_ERROR_INTERNAL;
  const int32_t target = toChain ? chainHandle : keysetHandle;
  if (target < 2 || target >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
  if (!tableUsable(trustInfo)) return QUIL_OK;
  for (TrustBucket& bucket : trustInfo->buckets) {
    TrustEntry* entry = bucketHead(bucket);
    for (int32_t i = 0; entry != nullptr; i++) {
      if (i >= TRUSTINFO_MAX_BUCKET) return QUIL_ERROR_INTERNAL;
      int32_t certHandle = CHAIN_HANDLE_NONE;
      // This also checks the entry before its next pointer is followed at the end of the loop.
      int32_t status = getTrustedCert(entry, &certHandle);
      if (statusError(status)) return status;
      if (toChain) {
        status = krnlSendMessage(chainHandle, internalMessage(MSG_SET_ATTRIBUTE), &certHandle,
                                 QUIL_IATTR_CHAIN_ADDCERT);
      } else {
        KeyMgmtInfo setInfo{certHandle, 0, nullptr, 0, nullptr, 0, 0};
        status = krnlSendMessage(keysetHandle, internalMessage(MSG_KEY_SET_KEY), &setInfo,
                                 KEYMGMT_ITEM_PUBLICKEY);
      }
      if (statusError(status)) return status;
      entry = entry->next.get();
    }
  }
  return QUIL_OK;
}

}  // namespace qv
