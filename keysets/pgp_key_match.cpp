// Whether a key of a ring is the one asked for: by usage first, then by OpenPGP key ID, by the
// library's 20-byte key ID, or by a piece of one of the group's user IDs.
#include <cstring>
#include <utility>

#include "keysets/pgp.h"

namespace qv {
namespace {

// The length is tested in pgpMatchKey before matchesKeyID compares this many bytes of the caller's
// ID.
constexpr int32_t kKeyIDSize = 20;
constexpr int32_t kUsageFlags = KEYMGMT_FLAG_ENCRUSAGE | KEYMGMT_FLAG_SIGNUSAGE;

// The 20-byte key ID that a context of the record's key reports.
[[nodiscard]] bool matchesKeyID(const PgpKeyInfo* key, const void* keyID) noexcept {
  // The ID isn't stored in the record, so a temporary context is loaded with the public data and
  // asked for it. That makes this costlier than the other tests, as it happens for each candidate
  // key. A key that can't be loaded simply doesn't match.
  int32_t context = -1;
  int32_t status = p15CreateContext(&context, key->algorithm);
  if (statusOK(status)) {
    status = p15SetString(context, QUIL_IATTR_KEYID_OPENPGP, key->openPgpKeyID, PGP_KEYID_SIZE);
  }
  if (statusOK(status)) {
    status = p15SetString(context, QUIL_IATTR_KEY_PGP, key->publicData, key->publicDataLen);
  }
  uint8_t contextID[kKeyIDSize] = {};
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, contextID, kKeyIDSize);
    status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_KEYID);
    // A reply of another length would leave part of contextID at zero, so it counts as a failure
    // and not as something to compare.
    if (statusOK(status) && msgData.length != kKeyIDSize) status = QUIL_ERROR_BADDATA;
  }
  p15ReleaseContext(&context);
  return statusOK(status) && std::memcmp(contextID, keyID, kKeyIDSize) == 0;
}

// Matches when the name occurs anywhere in one of the stored user IDs: "smith" is found within
// "john smith". The IDs have no terminator, so the search goes by lengths, and an ID shorter than
// the name is passed over.
[[nodiscard]] bool matchesUserID(const PgpInfo* entry, const void* name,
                                 int32_t nameLength) noexcept {
  const int32_t count = entry->userIDcount < PGP_MAX_USERIDS ? entry->userIDcount
                                                               : PGP_MAX_USERIDS;
  for (int32_t i = 0; i < count; i++) {
    if (entry->userID[i] == nullptr || entry->userIDlen[i] < nameLength) continue;
    if (strFindStr(reinterpret_cast<const char*>(entry->userID[i]), entry->userIDlen[i],
                   static_cast<const char*>(name), nameLength) >= 0) {
      return true;
    }
  }
  return false;
}

// Checks that a record's pointers and their lengths stay within the entry's own keyData and that
// the IV and salt lengths fit their arrays. Algorithm 0 marks an empty slot, such as a group
// without a subkey, and passes.
[[nodiscard]] bool keyRecordOK(const PgpInfo* entry, const PgpKeyInfo* key) noexcept {
  if (key->algorithm == 0) return true;
  const bool publicOK = key->publicData == nullptr ||
                        pointerBoundsCheck(entry->keyData, entry->keyDataLen, key->publicData,
                                           key->publicDataLen) == TRUE_WORD;
  const bool protectedOK = key->protectedData == nullptr ||
                           pointerBoundsCheck(entry->keyData, entry->keyDataLen,
                                              key->protectedData,
                                              key->protectedDataLen) == TRUE_WORD;
  return publicOK && protectedOK && key->ivLen >= 0 && key->ivLen <= PGP_MAX_IV_SIZE &&
         key->s2kSaltLen >= 0 && key->s2kSaltLen <= static_cast<int32_t>(sizeof(key->s2kSalt));
}

}  // namespace

// Guards entries before their pointers are followed. An entry without data must have length 0;
// otherwise the lengths, counts and flags have to be in range and both key records have to pass
// keyRecordOK.
bool sanityCheckPgpInfo(const PgpInfo* entry) noexcept {
  if (entry->keyData == nullptr) return entry->keyDataLen == 0;
  return entry->keyDataLen >= 0 && entry->keyDataLen <= entry->keyDataAlloc &&
         entry->keyDataLen <= PGP_MAX_ENTRY_DATA + 1 && entry->userIDcount >= 0 &&
         entry->userIDcount <= PGP_MAX_USERIDS &&
         (entry->isOpenPGP == TRUE_WORD || entry->isOpenPGP == FALSE_WORD) &&
         (entry->isComplete == TRUE_WORD || entry->isComplete == FALSE_WORD) &&
         keyRecordOK(entry, &entry->key) && keyRecordOK(entry, &entry->subKey);
}

// Tests usage first because it is cheap and rules a key out whatever its ID. One shared usage bit
// is enough, and a request without usage flags accepts any key.
bool pgpMatchKey(const PgpInfo* entry, const PgpKeyInfo* key, const PgpKeyMatch* match) noexcept {
  const int32_t usage = match->flags & kUsageFlags;
  if (usage != 0 && (key->usage & usage) == 0) return false;
  switch (match->keyIDtype) {
    case QUIL_IKEYID_PGPKEYID:
      if (match->keyID == nullptr || match->keyIDlength != PGP_KEYID_SIZE) return false;
      if (std::memcmp(key->openPgpKeyID, match->keyID, PGP_KEYID_SIZE) == 0) return true;
      // Older RSA keys are also known by their PGP 2 ID.
      return key->algorithm == QUIL_ALGO_RSA && key->hasPgp2KeyID == TRUE_WORD &&
             std::memcmp(key->pgp2KeyID, match->keyID, PGP_KEYID_SIZE) == 0;
    case QUIL_IKEYID_KEYID:
      return match->keyID != nullptr && match->keyIDlength == kKeyIDSize &&
             matchesKeyID(key, match->keyID);
    case QUIL_KEYID_NAME:
    case QUIL_KEYID_URI:
      // A null name comes from "[none]" and takes any key that passed the usage test, so the
      // search ends at the first of them.
      if (match->keyID == nullptr) return true;
      return matchesUserID(entry, match->keyID, match->keyIDlength);
    default:
      return false;
  }
}

// Returns the first entry in table order with a matching key and points *keyInfo at that key,
// primary or subkey. Both are null when nothing is found.
PgpInfo* pgpFindEntry(PgpInfo* entries, int32_t count, const PgpKeyMatch* match,
                      const PgpKeyInfo** keyInfo) noexcept {
  *keyInfo = nullptr;
  // A null keyID skips the length test, because "[none]" leaves a length of 0.
  if (match->keyID != nullptr && (match->keyIDlength < 2 || match->keyIDlength > 1023)) {
    return nullptr;
  }
  if ((match->flags & kUsageFlags) == kUsageFlags) return nullptr;
  for (int32_t i = 0; i < count && i < FAILSAFE_ITERATIONS_MED; i++) {
    PgpInfo* entry = &entries[i];
    // An unused slot is skipped, but an entry that fails the check below ends the whole search.
    if (entry->keyData == nullptr) continue;
    if (!sanityCheckPgpInfo(entry)) return nullptr;
    *keyInfo = pgpMatchGroup(entry, match);
    if (*keyInfo != nullptr) return entry;
  }
  return nullptr;
}

const PgpKeyInfo* pgpMatchGroup(const PgpInfo* entry, const PgpKeyMatch* match) noexcept {
  // An encryption request goes to the subkey first: a group's encryption key is its subkey,
  // even when the primary key's algorithm could also encrypt.
  const bool subkeyFirst = (match->flags & KEYMGMT_FLAG_ENCRUSAGE) != 0;
  const PgpKeyInfo* order[2] = {&entry->key, &entry->subKey};
  // With a DSA primary key and an Elgamal subkey, an encryption request tries Elgamal first, while
  // a signature request starts and ends with DSA. If the first key fails on its ID, the other is
  // still tried.
  if (subkeyFirst) std::swap(order[0], order[1]);
  for (const PgpKeyInfo* key : order) {
    if (key->algorithm != 0 && pgpMatchKey(entry, key, match)) return key;
  }
  return nullptr;
}

}  // namespace qv
