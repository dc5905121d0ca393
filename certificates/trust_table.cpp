// The trusted-certificate table: 256 buckets, each a checked pointer to its first entry, and a
// checksum over the bucket array that every use verifies first.
#include <cstring>

#include "certificates/trust_internal.h"
#include "core/kernel/kernel.h"

namespace qv {

// Keeps the bucket table consistent and answers whether it holds any entry. Each bucket stores an
// entry address beside its complement and trustInfo->checksum covers the whole bucket array, so
// code that changes a head through setBucketHead has to call updateTrustChecksum before
// trustTableValid can succeed again. The table lives in the fixed storage from getTrustMgrStorage,
// which this assertion keeps large enough. initTrustInfo hands it out, and endTrustInfo empties
// and zeroes it.
static_assert(sizeof(TrustInfo) <= TRUSTMGR_STORAGE_SIZE);

namespace {

[[nodiscard]] int32_t bucketChecksum(const TrustInfo& trustInfo) noexcept {
  return checksumBlock(trustInfo.buckets, static_cast<int32_t>(sizeof(trustInfo.buckets)));
}

}  // namespace

bool bucketPairHolds(const TrustBucket& bucket) noexcept {
  // An empty bucket is entry 0 with a check of all ones, so a bucket of plain zero bytes fails
  // this test.
  return bucket.entry == ~bucket.entryCheck;
}

bool trustTableValid(const TrustInfo& trustInfo) noexcept {
  const int32_t checksum = bucketChecksum(trustInfo);
  return statusOK(checksum) && checksum == trustInfo.checksum;
}

void updateTrustChecksum(TrustInfo* trustInfo) noexcept {
  trustInfo->checksum = bucketChecksum(*trustInfo);
}

// A damaged pair gives null just as an empty bucket does; a caller that must tell them apart asks
// bucketPairHolds.
TrustEntry* bucketHead(const TrustBucket& bucket) noexcept {
  return bucketPairHolds(bucket) ? reinterpret_cast<TrustEntry*>(bucket.entry) : nullptr;
}

void setBucketHead(TrustBucket* bucket, TrustEntry* entry) noexcept {
  bucket->entry = reinterpret_cast<uintptr_t>(entry);
  bucket->entryCheck = ~bucket->entry;
}

bool sanityCheckTrustEntry(const TrustEntry* entry) noexcept {
  if (entry == nullptr || !entry->next.isValid() || !entry->prev.isValid() ||
      !entry->certObject.isValid()) {
    return false;
  }
  if (entry->certHandle != CHAIN_HANDLE_NONE &&
      (entry->certHandle < 2 || entry->certHandle >= 1024)) {
    return false;
  }
  if (entry->subjectKeyIDlength < 0 || entry->subjectKeyIDlength > MAX_CHAIN_KEYID_SIZE) {
    return false;
  }
  // An entry is in one of two forms: a stored copy with length and checksum and no handle, or a
  // handle with no copy and length 0. A mix of the two is refused.
  const uint8_t* copy = entry->certObject.get();
  if (copy == nullptr)
    return entry->certObjectLength == 0 && entry->certHandle != CHAIN_HANDLE_NONE;
  return entry->certHandle == CHAIN_HANDLE_NONE && entry->certObjectLength >= MIN_CHAIN_CERT_SIZE &&
         entry->certObjectLength <= MAX_CHAIN_CERT_SIZE &&
         checksumBlock(copy, entry->certObjectLength) == entry->certChecksum;
}

int32_t initTrustTable(TrustInfo* trustInfo) noexcept {
  if (trustInfo == nullptr) return QUIL_ERROR_INTERNAL;
  std::memset(trustInfo, 0, sizeof(TrustInfo));
  // Zeroed memory is not yet an empty table, because each null head needs its complement.
  for (TrustBucket& bucket : trustInfo->buckets) setBucketHead(&bucket, nullptr);
  updateTrustChecksum(trustInfo);
  return trustTableValid(*trustInfo) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t initTrustInfo(TrustInfo** trustInfoPtr) noexcept {
  if (trustInfoPtr == nullptr) return QUIL_ERROR_INTERNAL;
  *trustInfoPtr = nullptr;
  auto* trustInfo = static_cast<TrustInfo*>(getTrustMgrStorage());
  const int32_t status = initTrustTable(trustInfo);
  if (statusError(status)) return status;
  *trustInfoPtr = trustInfo;
  return QUIL_OK;
}

void endTrustInfo(TrustInfo* trustInfo) noexcept {
  if (trustInfo == nullptr || !trustTableValid(*trustInfo)) return;
  for (TrustBucket& bucket : trustInfo->buckets) {
    for (int32_t i = 0; i < TRUSTINFO_MAX_BUCKET; i++) {
      // The head is read afresh each round, since deleting an entry is expected to move it. An
      // empty bucket or a failed deletion ends the work on this bucket only.
      TrustEntry* entry = bucketHead(bucket);
      if (entry == nullptr || statusError(deleteTrustEntry(trustInfo, entry))) break;
    }
  }
  std::memset(trustInfo, 0, sizeof(TrustInfo));
}

int32_t trustedCertsPresent(const TrustInfo* trustInfo) noexcept {
  if (trustInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // A damaged table counts as holding no certificates, while a null pointer is an error.
  if (!trustTableValid(*trustInfo)) return FALSE_WORD;
  for (const TrustBucket& bucket : trustInfo->buckets) {
    if (bucketHead(bucket) != nullptr) return TRUE_WORD;
  }
  return FALSE_WORD;
}

}  // namespace qv
