// The trusted-certificate table: 256 buckets, each a checked pointer to its first entry, and a
// checksum over the bucket array that every use verifies first. Entries (certificates) arrive
// with the certificate subsystem; until then every bucket stays empty.
#include <cstring>

#include "certificates/certificates.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {

inline constexpr int32_t TRUSTINFO_BUCKETS = 256;

struct TrustBucket {
  uintptr_t entry;  // first entry of the bucket, 0 for none
  uintptr_t entryCheck;
};

struct TrustInfo {
  TrustBucket buckets[TRUSTINFO_BUCKETS];
  int32_t checksum;
};
static_assert(sizeof(TrustInfo) <= TRUSTMGR_STORAGE_SIZE);

namespace {

[[nodiscard]] int32_t bucketChecksum(const TrustInfo& trustInfo) noexcept {
  return checksumData(trustInfo.buckets, static_cast<int32_t>(sizeof(trustInfo.buckets)));
}

[[nodiscard]] bool trustTableValid(const TrustInfo& trustInfo) noexcept {
  const int32_t checksum = bucketChecksum(trustInfo);
  return statusOK(checksum) && checksum == trustInfo.checksum;
}

[[nodiscard]] bool bucketPairValid(const TrustBucket& bucket) noexcept {
  return bucket.entry == ~bucket.entryCheck;
}

}  // namespace

int32_t initTrustInfo(TrustInfo** trustInfoPtr) noexcept {
  if (trustInfoPtr == nullptr) return QUIL_ERROR_INTERNAL;
  *trustInfoPtr = nullptr;
  auto* trustInfo = static_cast<TrustInfo*>(getTrustMgrStorage());
  if (trustInfo == nullptr) return QUIL_ERROR_INTERNAL;
  std::memset(trustInfo, 0, sizeof(TrustInfo));
  for (TrustBucket& bucket : trustInfo->buckets) {
    bucket.entry = 0;
    bucket.entryCheck = ~static_cast<uintptr_t>(0);
  }
  trustInfo->checksum = bucketChecksum(*trustInfo);
  if (!trustTableValid(*trustInfo)) return QUIL_ERROR_INTERNAL;
  *trustInfoPtr = trustInfo;
  return QUIL_OK;
}

void endTrustInfo(TrustInfo* trustInfo) noexcept {
  if (trustInfo == nullptr || !trustTableValid(*trustInfo)) return;
  // No entry can exist yet: entries need certificate objects.
  std::memset(trustInfo, 0, sizeof(TrustInfo));
}

int32_t trustedCertsPresent(const TrustInfo* trustInfo) noexcept {
  if (trustInfo == nullptr) return QUIL_ERROR_INTERNAL;
  if (!trustTableValid(*trustInfo)) return FALSE_WORD;
  for (const TrustBucket& bucket : trustInfo->buckets) {
    if (bucketPairValid(bucket) && bucket.entry != 0) return TRUE_WORD;
  }
  return FALSE_WORD;
}

}  // namespace qv
