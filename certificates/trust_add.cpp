// Adding certificates to the trusted-certificate table (as encodings or as objects, never with
// a private key) and deleting entries.
#include <cstdlib>
#include <cstring>

#include "certificates/trust_internal.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// The name and key of a certificate encoding, and its subjectKeyIdentifier.
[[nodiscard]] int32_t identifyEncoding(const uint8_t* encoding, int32_t length,
                                       TrustIdentity* identity, CertFieldRefs* refs) noexcept {
  int32_t status = scanCertFields(encoding, length, refs);
  if (statusError(status)) return status;
  if (refs->subjectDNlength < 1 || refs->subjectDNlength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_BADDATA;
  }
  // checksumBlock returns either an error or the checksum itself in the same integer, so the
  // status must be tested before it is stored as sCheck.
  status = checksumBlock(refs->subjectDN, refs->subjectDNlength);
  if (statusError(status)) return status;
  identity->sCheck = status;
  hashNameOrKey(identity->sHash, refs->subjectDN, refs->subjectDNlength);
  hashNameOrKey(identity->kHash, refs->publicKeyInfo, refs->publicKeyInfoLength);
  identity->hasKey = true;
  return QUIL_OK;
}

// Compares the cheap checksum first and the hash only when that agrees. Two different names can
// share a checksum, so the hash decides.
[[nodiscard]] bool entryHasName(const TrustEntry* entry, int32_t sCheck,
                                const uint8_t sHash[NAME_HASH_SIZE]) noexcept {
  return entry->sCheck == sCheck && std::memcmp(entry->sHash, sHash, NAME_HASH_SIZE) == 0;
}

// Builds an unlinked entry that holds neither an encoding nor an object. The caller fills in one
// of the two and then owns the entry until appendEntry succeeds.
[[nodiscard]] TrustEntry* newEntry(const TrustIdentity& identity,
                                   const CertFieldRefs& refs) noexcept {
  auto* entry = static_cast<TrustEntry*>(std::calloc(1, sizeof(TrustEntry)));
  if (entry == nullptr) return nullptr;
  entry->sCheck = identity.sCheck;
  std::memcpy(entry->sHash, identity.sHash, NAME_HASH_SIZE);
  std::memcpy(entry->kHash, identity.kHash, NAME_HASH_SIZE);
  // An identifier that is absent or too long for the array is left out rather than cut short. The
  // length then stays at calloc's 0, which reads as having no identifier.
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

// Links the entry at the tail of its bucket, so a bucket keeps insertion order. Each error return
// comes before the first link is written, so on failure the table is unchanged and the caller must
// still free the entry.
[[nodiscard]] int32_t appendEntry(TrustInfo* trustInfo, TrustEntry* entry) noexcept {
  TrustBucket* bucket = &trustInfo->buckets[bucketOf(entry->sCheck)];
  TrustEntry* last = bucketHead(*bucket);
  if (last == nullptr) {
    // A null head alone doesn't prove that the bucket is empty. The stored pair must also hold, or
    // a damaged bucket would be overwritten as if it were free.
    if (!bucketPairHolds(*bucket)) return QUIL_ERROR_INTERNAL;
    setBucketHead(bucket, entry);
  } else {
    for (int32_t i = 0; i < TRUSTINFO_MAX_BUCKET; i++) {
      if (!sanityCheckTrustEntry(last)) return QUIL_ERROR_INTERNAL;
      TrustEntry* next = last->next.get();
      if (next == nullptr) break;
      if (i == TRUSTINFO_MAX_BUCKET - 1) return QUIL_ERROR_INTERNAL;
      last = next;
    }
    last->next.set(entry);
    entry->prev.set(last);
  }
  // The checksum must follow the link changes, because tableUsable validates the table before
  // later operations.
  updateTrustChecksum(trustInfo);
  return QUIL_OK;
}

// The same name with the same key is already trusted.
[[nodiscard]] int32_t checkDuplicate(TrustInfo* trustInfo, const TrustIdentity& identity) noexcept {
  TrustEntry* entry = bucketHead(trustInfo->buckets[bucketOf(identity.sCheck)]);
  for (int32_t i = 0; entry != nullptr; i++) {
    if (i >= TRUSTINFO_MAX_BUCKET || !sanityCheckTrustEntry(entry)) return QUIL_ERROR_INTERNAL;
    // Both name and key must match. A second certificate with a trusted name but another key
    // passes and gets its own entry.
    if (entryHasName(entry, identity.sCheck, identity.sHash) &&
        std::memcmp(entry->kHash, identity.kHash, NAME_HASH_SIZE) == 0) {
      return QUIL_ERROR_DUPLICATE;
    }
    entry = entry->next.get();
  }
  return QUIL_OK;
}

// Stores a private copy of the encoding, so the caller keeps ownership of its buffer and may free
// it straight away. The duplicate check comes before the allocations, which leaves nothing to
// release when it refuses.
[[nodiscard]] int32_t addEncodedEntry(TrustInfo* trustInfo, const uint8_t* encoding,
                                      int32_t length) noexcept {
  if (length < MIN_CHAIN_CERT_SIZE || length > MAX_CHAIN_CERT_SIZE) return QUIL_ERROR_INTERNAL;
  TrustIdentity identity{};
  CertFieldRefs refs;
  if (statusError(identifyEncoding(encoding, length, &identity, &refs))) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = checkDuplicate(trustInfo, identity);
  if (statusError(status)) return status;
  TrustEntry* entry = newEntry(identity, refs);
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
  if (entry == nullptr || copy == nullptr) {
    // Either allocation may be the one that failed. free accepts null, so both can be released
    // without testing which.
    std::free(entry);
    std::free(copy);
    return QUIL_ERROR_MEMORY;
  }
  std::memcpy(copy, encoding, static_cast<size_t>(length));
  entry->certObject.set(copy);
  entry->certObjectLength = length;
  entry->certChecksum = checksumBlock(copy, length);
  status = appendEntry(trustInfo, entry);
  if (statusError(status)) {
    std::free(copy);
    std::free(entry);
  }
  return status;
}

// An object can be kept as it is only when it is a single certificate whose context holds no
// private key; anything else (a chain's own leaf, a key pair) is kept as its encoding.
[[nodiscard]] bool keepAsObject(const SelectedCert& selected) noexcept {
  return selected.type == QUIL_CERTTYPE_CERTIFICATE && selected.keyContext != CHAIN_HANDLE_NONE &&
         statusError(krnlSendMessage(selected.keyContext, internalMessage(MSG_CHECK), nullptr,
                                     MSG_CHECK_PKC_PRIVATE));
}

// Adds the one certificate that the handle's cursor selects, either as a reference to the live
// object or through addEncodedEntry. The encoding is exported in both cases, since the name and
// key hashes are computed from it.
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
    status = addEncodedEntry(trustInfo, encoding, length);
    std::free(encoding);
    return status;
  }
  TrustIdentity identity{};
  CertFieldRefs refs;
  status = identifyEncoding(encoding, length, &identity, &refs);
  if (statusOK(status)) status = checkDuplicate(trustInfo, identity);
  // The entry is built before the encoding is freed, because refs describes fields found in that
  // buffer and newEntry copies the key identifier from them.
  TrustEntry* entry = statusOK(status) ? newEntry(identity, refs) : nullptr;
  std::free(encoding);
  // A duplicate is passed through unchanged because addAllCerts treats it as harmless. Other
  // failures here are reported as internal errors.
  if (statusError(status)) return status == QUIL_ERROR_DUPLICATE ? status : QUIL_ERROR_INTERNAL;
  if (entry == nullptr) return QUIL_ERROR_MEMORY;
  // The table takes its own reference before the entry is linked, so a linked entry's handle is
  // already backed by one. If linking fails, the reference is given back and the entry freed.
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

// Walks a chain by moving its cursor and passing the same handle to addObjectEntry each time,
// which resolves it to the newly selected certificate. Entries added before a failure stay in the
// table.
[[nodiscard]] int32_t addAllCerts(TrustInfo* trustInfo, int32_t certHandle) noexcept {
  int32_t status = moveCursor(certHandle, QUIL_CURSOR_FIRST);
  if (statusError(status)) return status;
  bool added = false;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    status = addObjectEntry(trustInfo, certHandle);
    if (statusOK(status)) added = true;
    if (statusError(status) && status != QUIL_ERROR_DUPLICATE) return status;
    if (statusError(moveCursor(certHandle, QUIL_CURSOR_NEXT))) break;
  }
  // Duplicates are skipped while anything new is added: of three certificates with two already
  // trusted, the result is QUIL_OK. With all three already trusted it is QUIL_ERROR_DUPLICATE.
  return added ? QUIL_OK : QUIL_ERROR_DUPLICATE;
}

}  // namespace

// Reads the container first and then, if its cursor points to another object, that object's type
// and key context. Each object is released before the next is acquired, and only plain values are
// kept.
int32_t resolveSelectedCert(int32_t certHandle, SelectedCert* selected) noexcept {
  *selected = SelectedCert{certHandle, 0, CHAIN_HANDLE_NONE};
  void* objectPtr = nullptr;
  int32_t status =
      krnlAcquireObject(certHandle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ARGERROR_NUM1);
  if (statusError(status)) return status;
  const auto* certInfo = static_cast<const CertificateInfo*>(objectPtr);
  const CertCertInfo* certCert = certCertInfo(certInfo);
  selected->type = certInfo->type;
  selected->keyContext = certInfo->keyContext;
  // With chainPos 1 and chainEnd 3 the handle becomes chain[1]. With chainPos -1, or an empty
  // chain, the range test fails and the object itself remains selected.
  if (certCert != nullptr && certCert->chainPos >= 0 && certCert->chainPos < certCert->chainEnd &&
      certCert->chainPos < MAX_CHAIN_ENTRIES) {
    selected->handle = certCert->chain[certCert->chainPos];
  }
  (void)krnlReleaseObject(certHandle);
  if (selected->handle == certHandle) return QUIL_OK;
  status = krnlAcquireObject(selected->handle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ARGERROR_NUM1);
  if (statusError(status)) return status;
  selected->type = static_cast<const CertificateInfo*>(objectPtr)->type;
  selected->keyContext = static_cast<const CertificateInfo*>(objectPtr)->keyContext;
  (void)krnlReleaseObject(selected->handle);
  return QUIL_OK;
}

// Takes either an encoding, with certHandle set to QUIL_UNUSED, or an object handle with a length
// of 0; mixed arguments are refused. addSingleCert matters only for handles, where it chooses
// between the selected certificate and the whole chain.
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
  // The object stays locked across the cursor moves and exports below, which are separate kernel
  // messages. The unlock runs whether or not adding succeeded.
  int32_t status = setLocked(certHandle, true);
  if (statusError(status)) return status;
  status =
      addSingleCert ? addObjectEntry(trustInfo, certHandle) : addAllCerts(trustInfo, certHandle);
  (void)setLocked(certHandle, false);
  return status;
}

// Unlinks the entry, then releases what it holds and frees it. The caller's pointer is dangling
// after QUIL_OK, while on an error nothing has been changed.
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
  // For a list A, B, C, deleting B makes A's next C and C's prev A. Deleting A makes B the bucket
  // head, and deleting a sole entry leaves the head null.
  if (prev == nullptr) {
    setBucketHead(bucket, next);
  } else {
    prev->next.set(next);
  }
  if (next != nullptr) next->prev.set(prev);
  updateTrustChecksum(trustInfo);
  if (entry->certHandle != CHAIN_HANDLE_NONE) {
    (void)krnlSendNotifier(entry->certHandle, internalMessage(MSG_DEC_REFCOUNT));
  }
  // This must precede the memset, which wipes the pointer. It is null when the entry holds an
  // object instead, and free then does nothing.
  std::free(entry->certObject.get());
  std::memset(entry, 0, sizeof(TrustEntry));
  std::free(entry);
  return QUIL_OK;
}

}  // namespace qv
