// The library's own data items in a PKCS #15 keyset (configuration data, user index, user ID and
// user information), the trusted certificates handed out by cursor, and deletion by key ID.
#include <cstdlib>
#include <cstring>

#include "keysets/pkcs15.h"

namespace qv {
namespace {

// Tells the attributes that live as data objects in the table from QUIL_IATTR_USERID, which
// addConfigData copies into the iD of other entries instead. The user ID can therefore be set but
// not fetched: pkcs15GetSpecialItem answers QUIL_ERROR_INTERNAL for it.
[[nodiscard]] bool isDataAttribute(int32_t attribute) noexcept {
  return attribute == QUIL_IATTR_CONFIGDATA || attribute == QUIL_IATTR_USERINDEX ||
         attribute == QUIL_IATTR_USERINFO;
}

// The reader must get back what is written: configuration data and the user index are a run of
// DER objects inside a SEQUENCE, user information one DER object.
[[nodiscard]] bool isStorablePayload(int32_t attribute, const uint8_t* data,
                                     int32_t length) noexcept {
  // Steps from one DER object to the next by their encoded lengths, and the last must end exactly
  // at length. With objects of 5 and 7 bytes, position goes 0, 5, 12: a length of 12 passes, while
  // 13 leaves a byte that would have to parse as a further object.
  int32_t position = 0;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && position < length; i++) {
    int32_t objectLength = 0;
    if (statusError(checkObjectEncodingLength(data + position, length - position,
                                              &objectLength)) ||
        objectLength < 1) {
      return false;
    }
    position += objectLength;
    // User information is settled by its first object, so the same 5 and 7 byte pair is refused
    // here although it passes as configuration data.
    if (attribute == QUIL_IATTR_USERINFO) return position == length;
  }
  // If the failsafe count ends the loop early, position is still short of length and the payload
  // is refused.
  return position == length;
}

[[nodiscard]] Pkcs15Info* findDataEntry(Pkcs15Info* table, int32_t noEntries,
                                        int32_t attribute) noexcept {
  for (int32_t i = 0; i < noEntries && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    // The lowest matching slot wins. addConfigData overwrites the entry found here, so storing an
    // attribute again doesn't add a second entry for it.
    if (table[i].type == P15_ENTRY_DATA && table[i].dataType == attribute) return &table[i];
  }
  return nullptr;
}

[[nodiscard]] int32_t getTrustedCert(FileKeysetInfo* fileInfo, const Pkcs15Info* table,
                                     int32_t noEntries, bool isFirst, void* data,
                                     int32_t dataMaxLength, int32_t* dataLength) noexcept {
  // trustedCertIndex is the cursor between calls. A first request ignores it, and a next request
  // resumes one slot later: after a hit at index 2 the search starts at 3.
  const int32_t start = isFirst ? 0 : fileInfo->trustedCertIndex + 1;
  if (start < 0) return QUIL_ERROR_INTERNAL;
  if (start >= noEntries) return QUIL_ERROR_NOTFOUND;
  for (int32_t i = start; i < noEntries && i - start < FAILSAFE_ITERATIONS_SMALL; i++) {
    const Pkcs15Info& entry = table[i];
    if (entry.implicitTrust != TRUE_WORD || entry.certData == nullptr ||
        (entry.type != P15_ENTRY_CERT && entry.type != P15_ENTRY_KEY)) {
      continue;
    }
    fileInfo->trustedCertIndex = i;
    // Hands out only the bytes from certOffset on: with a certDataSize of 500 and a certOffset of
    // 40, the caller gets 460 bytes.
    return attributeCopyParams(data, dataMaxLength, dataLength, entry.certData + entry.certOffset,
                               entry.certDataSize - entry.certOffset);
  }
  // Parks the cursor at the end, so further next requests fail the start test at once until a
  // first request begins again.
  fileInfo->trustedCertIndex = noEntries;
  return QUIL_ERROR_NOTFOUND;
}

}  // namespace

int32_t addConfigData(Pkcs15Info* table, int32_t noEntries, int32_t attribute, const void* data,
                      int32_t dataLength) noexcept {
  if (table == nullptr || noEntries < 1 || noEntries > MAX_PKCS15_OBJECTS || data == nullptr ||
      dataLength < 1 || dataLength > MAX_INTLENGTH_SHORT ||
      (!isDataAttribute(attribute) && attribute != QUIL_IATTR_USERID)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (attribute == QUIL_IATTR_USERID) {
    if (dataLength != PKCS15_HASH_SIZE) return QUIL_ERROR_INTERNAL;
    // Keys stored later take the user's ID as their iD; data objects never carry one.
    for (int32_t i = 0; i < noEntries; i++) {
      // Only data entries are passed over, so slots that are still free receive the ID as well.
      if (table[i].type == P15_ENTRY_DATA) continue;
      std::memcpy(table[i].iD, data, PKCS15_HASH_SIZE);
      table[i].iDlength = PKCS15_HASH_SIZE;
    }
    return QUIL_OK;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!isStorablePayload(attribute, bytes, dataLength)) return QUIL_ERROR_BADDATA;
  int32_t index = -1;
  Pkcs15Info* entry = findDataEntry(table, noEntries, attribute);
  if (entry != nullptr) {
    // An item that is already present is replaced in its own slot, so a full table can still take
    // an update. Only a new attribute needs a free slot.
    index = static_cast<int32_t>(entry - table);
  } else {
    entry = findFreeEntry(table, noEntries, &index);
    if (entry == nullptr) return QUIL_ERROR_OVERFLOW;
  }
  // The table must stay writable: size it with the new item before anything changes.
  Pkcs15Info candidate;
  // A shallow copy, whose pointers still belong to the entry and whose dataData is about to borrow
  // the caller's bytes. Nothing may be freed through it.
  std::memcpy(static_cast<void*>(&candidate), entry, sizeof(Pkcs15Info));
  candidate.type = P15_ENTRY_DATA;
  candidate.dataType = attribute;
  candidate.dataData = const_cast<uint8_t*>(bytes);
  candidate.dataDataSize = dataLength;
  candidate.dataOffset = 0;
  Pkcs15Sizes sizes;
  // The candidate stands in for slot index while sizing, so a refusal leaves the real entry as it
  // was.
  const int32_t status = pkcs15SizeTable(table, noEntries, &candidate, index, &sizes);
  std::memset(static_cast<void*>(&candidate), 0, sizeof(candidate));
  if (statusError(status) && status != QUIL_STATUS_SPECIAL) return status;

  uint8_t* buffer = entry->dataData;
  // dataDataSize serves as the buffer's capacity and shrinks with its content. Storing 100 bytes,
  // then 40, reuses the buffer and records 40; storing 60 after that allocates again, since 40 is
  // less than 60.
  if (buffer == nullptr || entry->dataDataSize < dataLength) {
    buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(dataLength)));
    // The old buffer is released only after this succeeds, so running out of memory keeps the
    // stored item.
    if (buffer == nullptr) return QUIL_ERROR_MEMORY;
    if (entry->dataData != nullptr) {
      std::memset(entry->dataData, 0, static_cast<size_t>(entry->dataDataSize));
      std::free(entry->dataData);
    }
  } else {
    // Clears the full old length, not just the part about to be overwritten, because later clears
    // reach only as far as the new, shorter dataDataSize.
    std::memset(buffer, 0, static_cast<size_t>(entry->dataDataSize));
  }
  // The old content has been cleared or freed by now, so data must not point into the entry's own
  // buffer.
  std::memcpy(buffer, bytes, static_cast<size_t>(dataLength));
  entry->dataData = buffer;
  entry->dataDataSize = dataLength;
  entry->dataOffset = 0;
  entry->dataType = attribute;
  entry->type = P15_ENTRY_DATA;
  entry->index = index;
  // A slot that was free may carry an iD from an earlier QUIL_IATTR_USERID call, which a data
  // entry must not keep.
  entry->iDlength = entry->keyIDlength = 0;
  return QUIL_OK;
}

int32_t pkcs15GetSpecialItem(KeysetInfo* keysetInfo, int32_t attribute, void* data,
                             int32_t dataMaxLength, int32_t* dataLength) noexcept {
  Pkcs15Info* table = pkcs15Table(keysetInfo);
  FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  if (table == nullptr || fileInfo == nullptr || dataLength == nullptr) return QUIL_ERROR_INTERNAL;
  *dataLength = 0;
  // A null buffer with a zero maximum asks for the length alone; a null buffer with any other
  // maximum is refused below.
  const bool lengthOnly = data == nullptr && dataMaxLength == 0;
  // Small items too: the nine-byte configuration of a single option is read whole.
  if (!lengthOnly && (data == nullptr || dataMaxLength < 1 || dataMaxLength > MAX_INTLENGTH_SHORT)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t noEntries = keysetInfo->keyDataNoObjects;
  if (isDataAttribute(attribute)) {
    const Pkcs15Info* entry = findDataEntry(table, noEntries, attribute);
    if (entry == nullptr) return QUIL_ERROR_NOTFOUND;
    const uint8_t* payload = nullptr;
    int32_t payloadLength = 0;
    const int32_t status = getDataPayload(entry, &payload, &payloadLength);
    if (statusError(status)) return status;
    return attributeCopyParams(data, dataMaxLength, dataLength, payload, payloadLength);
  }
  if (attribute == QUIL_IATTR_TRUSTEDCERT_FIRST || attribute == QUIL_IATTR_TRUSTEDCERT_NEXT) {
    // Each certificate found moves the cursor, so a length query would use up the certificate it
    // was asking about.
    if (lengthOnly) return QUIL_ERROR_INTERNAL;
    return getTrustedCert(fileInfo, table, noEntries, attribute == QUIL_IATTR_TRUSTEDCERT_FIRST,
                          data, dataMaxLength, dataLength);
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t pkcs15SetSpecialItem(KeysetInfo* keysetInfo, int32_t attribute, const void* data,
                             int32_t dataLength) noexcept {
  Pkcs15Info* table = pkcs15Table(keysetInfo);
  FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  if (table == nullptr || fileInfo == nullptr || data == nullptr || dataLength < 1 ||
      dataLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  if (attribute == QUIL_IATTR_HWDEVICE) {
    int32_t device = 0;
    if (dataLength != static_cast<int32_t>(sizeof(device))) return QUIL_ERROR_INTERNAL;
    std::memcpy(&device, data, sizeof(device));
    // Accepts 2 up to MAX_NO_OBJECTS - 1. The handle is only remembered in the file information;
    // the table doesn't change.
    if (device < 2 || device >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
    fileInfo->iHardwareDevice = device;
    return QUIL_OK;
  }
  if (!isDataAttribute(attribute) && attribute != QUIL_IATTR_USERID) return QUIL_ERROR_INTERNAL;
  return addConfigData(table, keysetInfo->keyDataNoObjects, attribute, data, dataLength);
}

int32_t pkcs15DeleteItem(KeysetInfo* keysetInfo, int32_t itemType, int32_t keyIDtype,
                         const void* keyID, int32_t keyIDlength) noexcept {
  Pkcs15Info* table = pkcs15Table(keysetInfo);
  // itemType is only checked for range and plays no part in the search or in what is removed.
  if (table == nullptr || itemType <= KEYMGMT_ITEM_NONE || itemType >= KEYMGMT_ITEM_LAST ||
      (keyIDtype != QUIL_KEYID_NAME && keyIDtype != QUIL_KEYID_URI &&
       keyIDtype != QUIL_IKEYID_KEYID && keyIDtype != QUIL_IKEYID_ISSUERID) ||
      keyID == nullptr || keyIDlength < 2 || keyIDlength > 1023) {
    return QUIL_ERROR_INTERNAL;
  }
  Pkcs15Info* entry =
      findEntry(table, keysetInfo->keyDataNoObjects, keyIDtype, keyID, keyIDlength, 0, false);
  if (entry == nullptr) {
    // retExt records the message and returns from the function, so entry is non-null below.
    retExt(QUIL_ERROR_NOTFOUND, &keysetInfo->errorInfo, "No information present for this ID");
  }
  // The entry goes as a whole, with its key and certificate parts together. This works on the
  // table in memory; pkcs15Flush is what writes the table to a stream.
  pkcs15freeEntry(entry);
  return QUIL_OK;
}

}  // namespace qv
