// The trusted-certificate table's records, shared by its set-up and its entry code. Private to
// the trust manager.
#pragma once

#include <cstdint>

#include "certificates/certificates.h"
#include "certificates/chain_internal.h"
#include "core/checked.h"

namespace qv {

inline constexpr int32_t TRUSTINFO_BUCKETS = 256;
// Walks of one bucket stop here; a longer list is damage.
inline constexpr int32_t TRUSTINFO_MAX_BUCKET = FAILSAFE_ITERATIONS_SMALL;

struct TrustBucket {
  uintptr_t entry;  // first entry of the bucket, 0 for none
  uintptr_t entryCheck;
};

struct TrustInfo {
  TrustBucket buckets[TRUSTINFO_BUCKETS];
  int32_t checksum;
};

// A trust anchor is a name and a key: kHash pins the key that the name is trusted with.
struct TrustEntry {
  int32_t sCheck;                   // checksumData of the subject DN; low byte is the bucket
  uint8_t sHash[NAME_HASH_SIZE];    // SHA-1 of the subject DN, first 16 bytes
  CheckedPtr<uint8_t*> certObject;  // private copy of the encoding, null once an object
  int32_t certObjectLength;         // 256..16383 with a copy, else 0
  int32_t certChecksum;
  int32_t certHandle;  // the object, or -1 while only the encoding is held
  CheckedPtr<TrustEntry*> next;
  CheckedPtr<TrustEntry*> prev;
  uint8_t kHash[NAME_HASH_SIZE];  // SHA-1 of the subjectPublicKeyInfo, first 16 bytes
  uint8_t subjectKeyID[MAX_CHAIN_KEYID_SIZE];
  int32_t subjectKeyIDlength;  // 0 without a subjectKeyIdentifier
};

// Empties a table held in the given storage (the kernel's, or a caller's own).
[[nodiscard]] int32_t initTrustTable(TrustInfo* trustInfo) noexcept;
[[nodiscard]] bool trustTableValid(const TrustInfo& trustInfo) noexcept;
void updateTrustChecksum(TrustInfo* trustInfo) noexcept;
[[nodiscard]] inline bool tableUsable(const TrustInfo* trustInfo) noexcept {
  return trustInfo != nullptr && trustTableValid(*trustInfo);
}
// The low byte of a name's checksum picks its bucket.
[[nodiscard]] inline int32_t bucketOf(int32_t sCheck) noexcept { return sCheck & 0xFF; }
[[nodiscard]] bool bucketPairHolds(const TrustBucket& bucket) noexcept;
[[nodiscard]] TrustEntry* bucketHead(const TrustBucket& bucket) noexcept;
void setBucketHead(TrustBucket* bucket, TrustEntry* entry) noexcept;
[[nodiscard]] bool sanityCheckTrustEntry(const TrustEntry* entry) noexcept;

// What identifies a certificate to the table, taken from its DER encoding.
struct TrustIdentity {
  int32_t sCheck;
  uint8_t sHash[NAME_HASH_SIZE];
  uint8_t kHash[NAME_HASH_SIZE];
  bool hasKey;
};

// The certificate object that a handle's cursor selects (a chain member, or the object itself),
// with its type and key context.
struct SelectedCert {
  int32_t handle;
  int32_t type;
  int32_t keyContext;
};
[[nodiscard]] int32_t resolveSelectedCert(int32_t certHandle, SelectedCert* selected) noexcept;

// The entry trusting this subject DN; with keyHash, only the one trusting that key. Without
// one, for issuer lookups: the entry whose subjectKeyIdentifier equals preferredKeyID (an
// authorityKeyIdentifier), else the first one whose identifier doesn't contradict it.
[[nodiscard]] TrustEntry* findTrustEntryByName(TrustInfo* trustInfo, const uint8_t* dn,
                                               int32_t dnLength, const uint8_t* keyHash,
                                               const uint8_t* preferredKeyID,
                                               int32_t preferredKeyIDlength) noexcept;

}  // namespace qv
