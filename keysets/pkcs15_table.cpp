// The PKCS #15 item table: freeing entries, searching them, and the certificate IDs and validity
// that entries take from certificates.
#include <cstdlib>
#include <cstring>

#include "keysets/pkcs15.h"

namespace qv {

// Manages the fixed array of entries that stands for a PKCS #15 keyset in memory, and fills entry
// fields from certificates. Callers get the array through pkcs15Table, then look for an entry with
// findEntry or for an empty slot with findFreeEntry. Each entry owns up to four heap buffers, so
// copying goes through pkcs15CloneTable and disposal through pkcs15Free, not through plain
// assignment. findEntry runs isConsistentEntry on an occupied entry before it compares IDs, so the
// lengths used in the comparisons are already in range. The OID table ends with a null row.
const OidInfo keyFileOIDinfo[KEYFILE_OIDINFO_SIZE] = {
    {OID_PKCS15_CONTENTTYPE, KEYFILE_PKCS15, nullptr},
    {OID_CMS_AUTHDATA, KEYFILE_AUTHDATA, nullptr},
    {nullptr, 0, nullptr},
};

namespace {

// The size only limits the clearing; the buffer is released even when size is zero or negative.
// Setting the pointer to null means a second call on the same field does nothing.
void freeBuffer(uint8_t** buffer, int32_t size) noexcept {
  if (*buffer != nullptr) {
    if (size > 0) std::memset(*buffer, 0, static_cast<size_t>(size));
    std::free(*buffer);
  }
  *buffer = nullptr;
}

// A missing buffer must have zero size and offset. A present one needs an offset of at least 1 and
// below size, so the payload starts after some leading bytes and isn't empty: for size 100,
// offsets 1 to 99 pass and 100 fails.
[[nodiscard]] bool objectConsistent(const uint8_t* data, int32_t size, int32_t offset) noexcept {
  if (data == nullptr) return size == 0 && offset == 0;
  return size >= 1 && size <= MAX_INTLENGTH_SHORT && offset >= 1 && offset < size;
}

// Lengths must match exactly, so a prefix doesn't count. The test for a positive length stops an
// unset field from matching an empty search value.
[[nodiscard]] bool sameID(const uint8_t* field, int32_t fieldLength, const void* keyID,
                          int32_t keyIDlength) noexcept {
  return fieldLength == keyIDlength && fieldLength > 0 &&
         std::memcmp(field, keyID, static_cast<size_t>(keyIDlength)) == 0;
}

// Names and URIs are both compared with the label, byte for byte and with case. A PGP key ID may
// match either of the two PGP fields. For QUIL_IKEYID_ISSUERID the caller must pass the hash,
// since readKeyIdentifiers stores iAndSID as one.
[[nodiscard]] bool matchesID(const Pkcs15Info* entry, int32_t keyIDtype, const void* keyID,
                             int32_t keyIDlength) noexcept {
  switch (keyIDtype) {
    case 0:
      return sameID(entry->iD, entry->iDlength, keyID, keyIDlength);
    case QUIL_KEYID_NAME:
    case QUIL_KEYID_URI:
      return sameID(entry->label, entry->labelLength, keyID, keyIDlength);
    case QUIL_IKEYID_KEYID:
      return sameID(entry->keyID, entry->keyIDlength, keyID, keyIDlength);
    case QUIL_IKEYID_PGPKEYID:
      return sameID(entry->pgp2KeyID, entry->pgp2KeyIDlength, keyID, keyIDlength) ||
             sameID(entry->openPGPKeyID, entry->openPGPKeyIDlength, keyID, keyIDlength);
    case QUIL_IKEYID_SUBJECTID:
      return sameID(entry->subjectNameID, entry->subjectNameIDlength, keyID, keyIDlength);
    case QUIL_IKEYID_ISSUERID:
      return sameID(entry->iAndSID, entry->iAndSIDlength, keyID, keyIDlength);
    default:
      return false;
  }
}

// Usage bits of the public and private halves are pooled, so either half can satisfy the request.
// With neither usage flag set in requestedUsage every entry passes.
[[nodiscard]] bool usageAllowed(const Pkcs15Info* entry, int32_t requestedUsage) noexcept {
  const int32_t usage = entry->pubKeyUsage | entry->privKeyUsage;
  if ((requestedUsage & KEYMGMT_FLAG_ENCRUSAGE) && !(usage & P15_ENCR_USAGE)) return false;
  if ((requestedUsage & KEYMGMT_FLAG_SIGNUSAGE) && !(usage & P15_SIGN_USAGE)) return false;
  return true;
}

// Must accept the same types that matchesID handles; a type added in one place only would either
// be refused up front or match nothing.
[[nodiscard]] bool isSearchTypeValid(int32_t keyIDtype) noexcept {
  switch (keyIDtype) {
    case 0:
    case QUIL_KEYID_NAME:
    case QUIL_KEYID_URI:
    case QUIL_IKEYID_KEYID:
    case QUIL_IKEYID_PGPKEYID:
    case QUIL_IKEYID_SUBJECTID:
    case QUIL_IKEYID_ISSUERID:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Clearing the whole structure after the buffers are gone also resets the lengths, IDs and type,
// so no stale size is left beside a null pointer.
void pkcs15freeEntry(Pkcs15Info* entry) noexcept {
  if (entry == nullptr) return;
  freeBuffer(&entry->pubKeyData, entry->pubKeyDataSize);
  freeBuffer(&entry->privKeyData, entry->privKeyDataSize);
  freeBuffer(&entry->certData, entry->certDataSize);
  freeBuffer(&entry->dataData, entry->dataDataSize);
  std::memset(static_cast<void*>(entry), 0, sizeof(Pkcs15Info));
}

void pkcs15Free(Pkcs15Info* table, int32_t noEntries) noexcept {
  if (table == nullptr || noEntries < 1 || noEntries > MAX_PKCS15_OBJECTS) return;
  for (int32_t i = 0; i < noEntries; i++) pkcs15freeEntry(&table[i]);
}

// Makes a deep copy: plain fields come over in one block, then each buffer gets its own
// allocation. The target is overwritten without being freed, so it must not own buffers
// beforehand. On failure the copy is emptied and the source is unchanged.
int32_t pkcs15CloneTable(const Pkcs15Info* table, Pkcs15Info* copy, int32_t noEntries) noexcept {
  if (table == nullptr || copy == nullptr || noEntries < 1 || noEntries > MAX_PKCS15_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memcpy(static_cast<void*>(copy), table, sizeof(Pkcs15Info) * static_cast<size_t>(noEntries));
  struct Buffer {
    uint8_t* Pkcs15Info::*data;
    int32_t Pkcs15Info::*size;
  };
  constexpr Buffer kBuffers[] = {{&Pkcs15Info::pubKeyData, &Pkcs15Info::pubKeyDataSize},
                                 {&Pkcs15Info::privKeyData, &Pkcs15Info::privKeyDataSize},
                                 {&Pkcs15Info::certData, &Pkcs15Info::certDataSize},
                                 {&Pkcs15Info::dataData, &Pkcs15Info::dataDataSize}};
  // Until this loop is done the copy's pointers are those of the source. All of them are cleared
  // before the first allocation, because pkcs15Free on a failed allocation would otherwise release
  // buffers the source still owns.
  for (int32_t i = 0; i < noEntries; i++) {
    for (const Buffer& buffer : kBuffers) copy[i].*buffer.data = nullptr;
  }
  for (int32_t i = 0; i < noEntries; i++) {
    for (const Buffer& buffer : kBuffers) {
      const uint8_t* source = table[i].*buffer.data;
      const int32_t size = table[i].*buffer.size;
      if (source == nullptr) continue;
      // Asks for at least one byte, since malloc(0) may return null and would then be taken for a
      // lack of memory.
      auto* target = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size > 0 ? size : 1)));
      if (target == nullptr) {
        pkcs15Free(copy, noEntries);
        return QUIL_ERROR_MEMORY;
      }
      if (size > 0) std::memcpy(target, source, static_cast<size_t>(size));
      copy[i].*buffer.data = target;
    }
  }
  return QUIL_OK;
}

// Hands out the keyset's own storage, not a copy. The object count and the byte size must both be
// those of a full table, so code that indexes up to MAX_PKCS15_OBJECTS stays inside it.
Pkcs15Info* pkcs15Table(KeysetInfo* keysetInfo) noexcept {
  if (keysetInfo == nullptr || !isPkcs15Keyset(keysetInfo) ||
      keysetInfo->keyDataNoObjects != MAX_PKCS15_OBJECTS ||
      keysetInfo->keyDataSize != static_cast<int32_t>(sizeof(Pkcs15Info)) * MAX_PKCS15_OBJECTS) {
    return nullptr;
  }
  return static_cast<Pkcs15Info*>(keysetInfo->keyData.get());
}

// Checks ranges only, not whether the contents make sense. The entry must not be null, and
// findEntry skips free entries before it calls this.
bool isConsistentEntry(const Pkcs15Info* entry) noexcept {
  if (entry->type < P15_ENTRY_KEY || entry->type > P15_ENTRY_UNRECOGNISED ||
      entry->index < 0 || entry->index > MAX_INTLENGTH || entry->labelLength < 0 ||
      entry->labelLength > PKCS15_LABEL_SIZE) {
    return false;
  }
  // Keys, certificates and unrecognised entries must have both iD and keyID; for the remaining
  // types both lengths must be zero.
  const bool hasIDs = entry->type == P15_ENTRY_KEY || entry->type == P15_ENTRY_CERT ||
                      entry->type == P15_ENTRY_UNRECOGNISED;
  if (hasIDs) {
    if (entry->iDlength < 1 || entry->iDlength > PKCS15_ID_SIZE || entry->keyIDlength < 1 ||
        entry->keyIDlength > PKCS15_ID_SIZE) {
      return false;
    }
  } else if (entry->iDlength != 0 || entry->keyIDlength != 0) {
    return false;
  }
  const int32_t hashLengths[] = {entry->iAndSIDlength, entry->subjectNameIDlength,
                                 entry->issuerNameIDlength};
  for (const int32_t length : hashLengths) {
    if (length < 0 || length > PKCS15_HASH_SIZE) return false;
  }
  if (entry->pgp2KeyIDlength < 0 || entry->pgp2KeyIDlength > PKCS15_PGPID_SIZE ||
      entry->openPGPKeyIDlength < 0 || entry->openPGPKeyIDlength > PKCS15_PGPID_SIZE) {
    return false;
  }
  // The data object differs from the other three buffers in one point: its payload may start at
  // offset 0.
  return objectConsistent(entry->pubKeyData, entry->pubKeyDataSize, entry->pubKeyOffset) &&
         objectConsistent(entry->privKeyData, entry->privKeyDataSize, entry->privKeyOffset) &&
         objectConsistent(entry->certData, entry->certDataSize, entry->certOffset) &&
         (entry->dataData == nullptr
              ? entry->dataDataSize == 0 && entry->dataOffset == 0
              : entry->dataDataSize >= 1 && entry->dataDataSize <= MAX_INTLENGTH_SHORT &&
                    entry->dataOffset >= 0 && entry->dataOffset < entry->dataDataSize);
}

// Returns a pointer into the table, or null for bad arguments and for no match alike. Searches by
// ID return the first match in table order. One inconsistent entry ends the search with null, even
// if a later entry would match. Asking for encryption and signature usage at the same time is
// refused.
Pkcs15Info* findEntry(Pkcs15Info* table, int32_t noEntries, int32_t keyIDtype, const void* keyID,
                      int32_t keyIDlength, int32_t requestedUsage, bool isWildcard) noexcept {
  if (table == nullptr || noEntries < 1 || noEntries > MAX_INTLENGTH_SHORT ||
      !isSearchTypeValid(keyIDtype) || requestedUsage < 0 || requestedUsage >= KEYMGMT_FLAG_LIMIT ||
      ((requestedUsage & KEYMGMT_FLAG_ENCRUSAGE) && (requestedUsage & KEYMGMT_FLAG_SIGNUSAGE))) {
    return nullptr;
  }
  // A wildcard search must come without an ID, and any other search needs one of 2 to 1023 bytes.
  if (isWildcard ? (keyID != nullptr || keyIDlength != 0)
                 : (keyID == nullptr || keyIDlength < 2 || keyIDlength > 1023)) {
    return nullptr;
  }
  Pkcs15Info* candidate = nullptr;
  const int32_t limit = noEntries < FAILSAFE_ITERATIONS_SMALL ? noEntries : FAILSAFE_ITERATIONS_SMALL;
  for (int32_t i = 0; i < limit; i++) {
    Pkcs15Info* entry = &table[i];
    if (entry->type == P15_ENTRY_FREE) continue;
    if (!isConsistentEntry(entry)) return nullptr;
    if (isWildcard) {
      // Only a keyset that holds nothing but its one key answers the wildcard.
      if (candidate != nullptr) return nullptr;
      if (usageAllowed(entry, requestedUsage) && entry->privKeyData != nullptr) candidate = entry;
      continue;
    }
    if (!usageAllowed(entry, requestedUsage)) continue;
    if (matchesID(entry, keyIDtype, keyID, keyIDlength)) return entry;
  }
  // Here a non-wildcard search has found nothing and candidate is still null. Only PGP searches
  // with an ID long enough for the comparison below go on to the second pass.
  if (isWildcard || keyIDtype != QUIL_IKEYID_PGPKEYID || keyIDlength < PKCS15_PGPID_SIZE) {
    return candidate;
  }
  // PGP key IDs are often the first eight bytes of the iD.
  for (int32_t i = 0; i < limit; i++) {
    // This pass runs after the whole table has failed on the real PGP fields, so a true PGP ID in
    // a late entry beats a matching iD in an early one. Bytes of keyID beyond PKCS15_PGPID_SIZE
    // are ignored.
    Pkcs15Info* entry = &table[i];
    if (entry->type == P15_ENTRY_FREE) continue;
    if (!isConsistentEntry(entry)) return nullptr;
    if (usageAllowed(entry, requestedUsage) && entry->iDlength >= PKCS15_PGPID_SIZE &&
        std::memcmp(entry->iD, keyID, PKCS15_PGPID_SIZE) == 0) {
      return entry;
    }
  }
  return nullptr;
}

// The slot isn't reserved: it stays free until the caller sets its type, so two calls in a row
// give the same entry. When nothing is free, index is left at -1.
Pkcs15Info* findFreeEntry(Pkcs15Info* table, int32_t noEntries, int32_t* index) noexcept {
  if (index != nullptr) *index = -1;
  if (table == nullptr || noEntries < 1 || noEntries > MAX_INTLENGTH_SHORT) return nullptr;
  const int32_t limit = noEntries < FAILSAFE_ITERATIONS_SMALL ? noEntries : FAILSAFE_ITERATIONS_SMALL;
  for (int32_t i = 0; i < limit; i++) {
    if (table[i].type == P15_ENTRY_FREE) {
      if (index != nullptr) *index = i;
      return &table[i];
    }
  }
  return nullptr;
}

// Compares without regard to ASCII case, independent of the locale: in "[NONE]" the 'N' (78)
// becomes 78 - 65 + 97 = 110, which is 'n'. The text needs no terminator, as the length must be
// exactly 6.
bool isWildcardKeyID(const void* keyID, int32_t keyIDlength) noexcept {
  if (keyID == nullptr || keyIDlength != 6) return false;
  const char* text = static_cast<const char*>(keyID);
  constexpr char kNone[] = "[none]";
  for (int32_t i = 0; i < 6; i++) {
    char ch = text[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kNone[i]) return false;
  }
  return true;
}

// The ID is the hash of the attribute's encoded data, so the result has the same length whatever
// the certificate holds. The buffer must have room for a full hash, and bufferLength stays 0 on
// any failure.
int32_t getCertID(int32_t certHandle, int32_t attribute, void* buffer, int32_t bufferMaxLength,
                  int32_t* bufferLength) noexcept {
  if (bufferLength != nullptr) *bufferLength = 0;
  if (certHandle < 2 || certHandle >= MAX_NO_OBJECTS || buffer == nullptr ||
      bufferMaxLength < PKCS15_HASH_SIZE || bufferMaxLength > MAX_INTLENGTH_SHORT ||
      bufferLength == nullptr ||
      (attribute != QUIL_IATTR_SUBJECT && attribute != QUIL_IATTR_ISSUER &&
       attribute != QUIL_IATTR_ISSUERANDSERIALNUMBER && attribute != QUIL_IATTR_SPKI)) {
    return QUIL_ERROR_INTERNAL;
  }
  DynBuf value;
  const int32_t status = dynCreate(&value, certHandle, attribute);
  if (statusError(status)) return status;
  hashData(buffer, PKCS15_HASH_SIZE, value.data, value.length);
  dynDestroy(&value);
  *bufferLength = PKCS15_HASH_SIZE;
  return QUIL_OK;
}

// Both dates are read before either is stored, so a failed read can't leave a mixed pair in the
// entry. With a stored validTo of 2000, an incoming 1500 gives QUIL_ERROR_DUPLICATE and changes
// nothing, while 2000 or later replaces both dates.
int32_t getValidityInfo(Pkcs15Info* entry, int32_t certHandle) noexcept {
  if (entry == nullptr || certHandle < 2 || certHandle >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  int64_t validFrom = 0, validTo = 0;
  MessageData msgData;
  setMessageData(&msgData, &validFrom, sizeof(validFrom));
  int32_t status = krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                   QUIL_ATTR_CERT_VALIDFROM);
  if (statusError(status)) return status;
  setMessageData(&msgData, &validTo, sizeof(validTo));
  status = krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CERT_VALIDTO);
  if (statusError(status)) return status;
  // The entry keeps the latest validity it has seen.
  if (validTo < entry->validTo) return QUIL_ERROR_DUPLICATE;
  entry->validFrom = validFrom;
  entry->validTo = validTo;
  return QUIL_OK;
}

}  // namespace qv
