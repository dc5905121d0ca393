// Reading a PKCS #15 key file into the table: the header (plain or inside an AuthData wrapper),
// the object collections, and the merge of objects that share an iD into one entry.
#include <cstdlib>
#include <cstring>

#include "encodings/algoid.h"
#include "keysets/pkcs15.h"

namespace qv {
namespace {

constexpr CmsVersionRange kPkcs15Version = {0, 0};
constexpr CmsVersionRange kAuthDataVersion = {0, 3};
// The row with the null OID ends the table and is part of the count of 3 that readPkcs15Header
// passes, so adding a row means raising that count as well.
const OidInfo kHeaderOIDs[] = {
    {OID_PKCS15_CONTENTTYPE, KEYFILE_PKCS15, &kPkcs15Version},
    {OID_CMS_AUTHDATA, KEYFILE_AUTHDATA, &kAuthDataVersion},
    {nullptr, 0, nullptr},
};

// Collection tag [n] to the class of its objects; 0 where n names no collection.
constexpr Pkcs15ObjectClass kTagToClass[] = {
    P15_CLASS_PRIVKEY, P15_CLASS_PUBKEY, P15_CLASS_PUBKEY, P15_CLASS_SECRETKEY, P15_CLASS_CERT,
    P15_CLASS_CERT,    P15_CLASS_CERT,   P15_CLASS_DATA,   P15_CLASS_NONE};

// Both limits cap loops whose length is set by the file. A loop gives up with QUIL_ERROR_INTERNAL
// once its count reaches the limit less one.
constexpr int32_t MAX_COLLECTIONS = FAILSAFE_ITERATIONS_SMALL;
constexpr int32_t MAX_COLLECTION_OBJECTS = FAILSAFE_ITERATIONS_MED;

//   AuthenticatedData ::= SEQUENCE { version, originatorInfo [0] OPTIONAL, recipientInfos,
//     macAlgorithm, digestAlgorithm [1] OPTIONAL, encapContentInfo, ... }
// The MAC is not checked: no key is at hand when the file opens.
[[nodiscard]] int32_t readAuthDataContent(Stream* stream, int32_t* contentLength) noexcept {
  // Two items are stepped over unread, then a third only if it is tagged [1], because
  // digestAlgorithm may be absent.
  int32_t status = readUniversal(stream);
  if (statusOK(status)) status = readUniversal(stream);
  if (statusOK(status) && peekTag(stream) == makeCtag(1)) status = readUniversal(stream);
  if (statusError(status)) return status;
  //   EncapsulatedContentInfo ::= SEQUENCE { eContentType, eContent [0] EXPLICIT OCTET STRING }
  int32_t length = 0;
  status = readLongSequence(stream, &length);
  if (statusOK(status)) {
    status = readFixedOID(stream, OID_PKCS15_CONTENTTYPE, sizeof(OID_PKCS15_CONTENTTYPE));
  }
  if (statusOK(status)) status = readLongConstructed(stream, &length, 0);
  if (statusError(status)) return status;
  const int32_t tag = peekTag(stream);
  // The OCTET STRING may come in constructed form, where an outer header, possibly of indefinite
  // length, precedes that of the inner string. The hole reads consume headers alone, so the stream
  // then stands on the PKCS15Token inside.
  if (tag == BER_OCTETSTRING_CONSTRUCTED) {
    status = readLongGenericHoleExt(stream, &length, BER_OCTETSTRING_CONSTRUCTED,
                                    LENGTH_NONZERO_INDEF_ALLOWED);
    if (statusError(status)) return status;
  }
  status = readOctetStringHole(stream, &length, 16, TAG_DEFAULT);
  if (statusError(status)) return status;
  status = readLongSequence(stream, &length);
  if (statusError(status)) return status;
  // An indefinite length can't be adjusted for the version below, so the marker goes up as it is
  // and readPkcs15Header rejects it.
  if (length == LENGTH_INDEFINITE) {
    *contentLength = LENGTH_INDEFINITE;
    return QUIL_OK;
  }
  // The caller adds the length to the current position, so the bytes of the version must come off
  // it. With a SEQUENCE of 500 bytes and a version encoded as 02 01 00, 3 bytes are used and
  // *contentLength becomes 497.
  const int32_t versionStart = stell(stream);
  int32_t version = -1;
  status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusError(status) || version != 0) return sSetError(stream, QUIL_ERROR_BADDATA);
  *contentLength = length - (stell(stream) - versionStart);
  return QUIL_OK;
}

// Adds what a further object knows to an entry already in the table. readObjectAttributes fills
// keyID with a copy of the iD when no other keyID was read, so a keyID equal to the entry's iD
// carries nothing new. Skipping it keeps a distinct keyID that an earlier object supplied.
void copyIDs(Pkcs15Info* entry, const Pkcs15Info* object) noexcept {
  if (object->keyIDlength >= 1 && object->keyIDlength <= PKCS15_ID_SIZE &&
      !(object->keyIDlength == entry->iDlength &&
        std::memcmp(object->keyID, entry->iD, static_cast<size_t>(entry->iDlength)) == 0)) {
    std::memcpy(entry->keyID, object->keyID, static_cast<size_t>(object->keyIDlength));
    entry->keyIDlength = object->keyIDlength;
  }
  struct IdField {
    uint8_t* to;
    int32_t* toLength;
    const uint8_t* from;
    int32_t fromLength;
    int32_t maxLength;
  };
  const IdField fields[] = {
      {entry->iAndSID, &entry->iAndSIDlength, object->iAndSID, object->iAndSIDlength,
       PKCS15_HASH_SIZE},
      {entry->subjectNameID, &entry->subjectNameIDlength, object->subjectNameID,
       object->subjectNameIDlength, PKCS15_HASH_SIZE},
      {entry->issuerNameID, &entry->issuerNameIDlength, object->issuerNameID,
       object->issuerNameIDlength, PKCS15_HASH_SIZE},
      {entry->pgp2KeyID, &entry->pgp2KeyIDlength, object->pgp2KeyID, object->pgp2KeyIDlength,
       PKCS15_PGPID_SIZE},
      {entry->openPGPKeyID, &entry->openPGPKeyIDlength, object->openPGPKeyID,
       object->openPGPKeyIDlength, PKCS15_PGPID_SIZE},
  };
  for (const IdField& field : fields) {
    // A zero length means the object lacks this identifier, and the entry's own value stays. The
    // range check comes before the copy because the length is what bounds the memcpy.
    if (field.fromLength == 0) continue;
    if (field.fromLength < 1 || field.fromLength > field.maxLength) return;
    std::memcpy(field.to, field.from, static_cast<size_t>(field.fromLength));
    *field.toLength = field.fromLength;
  }
  // The later of the two dates wins, so an object without dates, whose fields are 0, doesn't erase
  // those a certificate or key brought before.
  if (object->validFrom > entry->validFrom) entry->validFrom = object->validFrom;
  if (object->validTo > entry->validTo) entry->validTo = object->validTo;
}

// The slot is already filled when a second object of the same class and iD arrives. The later
// object wins, and the earlier buffer has to be released here because the slot held the pointer to
// it.
void replaceBuffer(uint8_t** slot, int32_t* slotSize, uint8_t* buffer, int32_t size) noexcept {
  if (*slot != nullptr) {
    std::memset(*slot, 0, static_cast<size_t>(*slotSize));
    std::free(*slot);
  }
  *slot = buffer;
  *slotSize = size;
}

// Puts one decoded object into its entry; the entry takes the buffer over.
[[nodiscard]] int32_t mergeObject(Pkcs15Info* table, int32_t noEntries, Pkcs15Info* object,
                                  Pkcs15ObjectClass objectClass, uint8_t* buffer, int32_t size,
                                  ErrorInfo* errorInfo) noexcept {
  Pkcs15Info* entry = nullptr;
  // Objects without an iD, such as data objects, are not searched for, so each gets an entry of
  // its own.
  if (object->iDlength > 0) {
    entry = findEntry(table, noEntries, 0, object->iD, object->iDlength, 0, false);
  }
  if (entry != nullptr) {
    copyIDs(entry, object);
  } else {
    int32_t index = -1;
    entry = findFreeEntry(table, noEntries, &index);
    // No slot has taken the buffer at this point, so readObject still owns it and frees it on this
    // error.
    if (entry == nullptr) {
      retExt(QUIL_ERROR_OVERFLOW, errorInfo, "No more room in keyset to add further items");
    }
    // The scratch entry was zeroed by readObjectAttributes and its buffer pointers were not set
    // since, so replaceBuffer finds null slots in a new entry and frees nothing. The offsets are
    // cleared here and the switch restores the one that belongs to the buffer being stored.
    std::memcpy(static_cast<void*>(entry), object, sizeof(Pkcs15Info));
    entry->pubKeyOffset = entry->privKeyOffset = entry->certOffset = entry->dataOffset = 0;
    // The copy above overwrote the index with the scratch value, so it must be set afterwards.
    entry->index = index;
  }
  switch (objectClass) {
    case P15_CLASS_PUBKEY:
      replaceBuffer(&entry->pubKeyData, &entry->pubKeyDataSize, buffer, size);
      entry->pubKeyOffset = object->pubKeyOffset;
      entry->pubKeyUsage = object->pubKeyUsage;
      entry->type = P15_ENTRY_KEY;
      break;
    case P15_CLASS_PRIVKEY:
      replaceBuffer(&entry->privKeyData, &entry->privKeyDataSize, buffer, size);
      entry->privKeyOffset = object->privKeyOffset;
      entry->privKeyUsage = object->privKeyUsage;
      entry->type = P15_ENTRY_KEY;
      break;
    case P15_CLASS_CERT:
      replaceBuffer(&entry->certData, &entry->certDataSize, buffer, size);
      entry->certOffset = object->certOffset;
      entry->trustedUsage = object->trustedUsage;
      entry->implicitTrust = object->implicitTrust;
      // A certificate leaves the type of an entry that already holds a key alone, while a key
      // arriving after its certificate turns the entry into P15_ENTRY_KEY. The result is the same
      // in either order.
      if (entry->type == P15_ENTRY_FREE) entry->type = P15_ENTRY_CERT;
      break;
    case P15_CLASS_DATA:
      replaceBuffer(&entry->dataData, &entry->dataDataSize, buffer, size);
      entry->dataType = object->dataType;
      entry->dataOffset = object->dataOffset;
      entry->type = P15_ENTRY_DATA;
      break;
    default:
      // The whole encoding is kept with offset 0, since no payload position was worked out for it.
      replaceBuffer(&entry->dataData, &entry->dataDataSize, buffer, size);
      entry->dataType = 0;
      entry->dataOffset = 0;
      entry->type = P15_ENTRY_UNRECOGNISED;
      break;
  }
  return QUIL_OK;
}

// The buffer belongs to this function until mergeObject succeeds, and after that to the table.
// mergeObject can fail only before it stores the pointer; a failure added after that point would
// make the cleanup below free a buffer the table still refers to.
[[nodiscard]] int32_t readObject(Stream* stream, Pkcs15Info* table, int32_t noEntries,
                                 Pkcs15ObjectClass collectionClass,
                                 ErrorInfo* errorInfo) noexcept {
  void* buffer = nullptr;
  int32_t size = 0;
  int32_t status = readRawObjectAlloc(stream, &buffer, &size, 16, MAX_INTLENGTH_SHORT);
  if (statusError(status)) retExt(status, errorInfo, "Couldn't read PKCS #15 object data");
  Pkcs15Info object;
  Stream objectStream;
  // The object gets a stream of its own, so positions in it start at the object's first byte and
  // the offsets taken there can be applied directly to the buffer.
  sMemConnect(&objectStream, buffer, size);
  status = readObjectAttributes(&objectStream, &object, collectionClass, errorInfo);
  (void)sMemDisconnect(&objectStream);
  Pkcs15ObjectClass objectClass = collectionClass;
  // The special status reports a well-formed object of a kind that isn't decoded. It becomes a
  // success under another class, so the object is stored and the rest of the collection is still
  // read.
  if (status == QUIL_STATUS_SPECIAL) {
    objectClass = P15_CLASS_UNRECOGNISED;
    status = QUIL_OK;
  }
  if (statusOK(status)) {
    status = mergeObject(table, noEntries, &object, objectClass, static_cast<uint8_t*>(buffer),
                         size, errorInfo);
  }
  if (statusError(status)) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::free(buffer);
  }
  std::memset(static_cast<void*>(&object), 0, sizeof(object));
  return status;
}

[[nodiscard]] int32_t readCollection(Stream* stream, Pkcs15Info* table, int32_t noEntries,
                                     int32_t endPos, ErrorInfo* errorInfo) noexcept {
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) retExt(tag, errorInfo, "Invalid PKCS #15 object type %02X", 0);
  // The tag's distance from [0] is the table index: 0xA4 gives 4, a certificate, while a plain
  // SEQUENCE, 0x30, gives -112. The range has to be tested before the table is indexed.
  const int32_t number = tag - makeCtag(0);
  if (number < 0 || number > 8 || kTagToClass[number] == P15_CLASS_NONE) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 object type %02X", tag);
  }
  const Pkcs15ObjectClass objectClass = kTagToClass[number];
  int32_t length = 0;
  // The objects sit inside two wrappers, [n] and then [0]. The second read overwrites length, so
  // the checks below concern the inner one.
  int32_t status = readLongConstructed(stream, &length, number);
  if (statusOK(status)) status = readLongConstructed(stream, &length, 0);
  if (statusError(status) || length < 16 || length > MAX_BUFFER_SIZE ||
      stell(stream) + length > endPos) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 object data size %d",
           statusError(status) ? 0 : length);
  }
  const int32_t collectionEnd = stell(stream) + length;
  // An object may run past the end of its collection, which is noticed only after the loop. If the
  // collection ends at 150 and objects end at 130 and 155, the loop stops at 155 and the
  // comparison below fails.
  for (int32_t count = 0; stell(stream) < collectionEnd; count++) {
    if (count >= MAX_COLLECTION_OBJECTS - 1) return QUIL_ERROR_INTERNAL;
    status = readObject(stream, table, noEntries, objectClass, errorInfo);
    if (statusError(status)) return status;
  }
  return stell(stream) == collectionEnd
             ? QUIL_OK
             : retExtFn(QUIL_ERROR_BADDATA, errorInfo, "Couldn't read PKCS #15 object data");
}

}  // namespace

int32_t readPkcs15Header(Stream* stream, int32_t* endPos, bool* isAuthData,
                         ErrorInfo* errorInfo) noexcept {
  if (stream == nullptr || endPos == nullptr || isAuthData == nullptr || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *endPos = 0;
  *isAuthData = false;
  int32_t selection = -1, length = 0;
  int32_t status = readCMSheader(stream, kHeaderOIDs, 3, &selection, &length, CMS_HEADER_NONE);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 keyset header");
  }
  if (selection == KEYFILE_AUTHDATA) {
    *isAuthData = true;
    status = readAuthDataContent(stream, &length);
    if (statusError(status)) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 content wrapped in AuthData");
    }
  }
  // Reading on depends on a known end position, which bounds the collections in readPkcs15Keyset
  // and readCollection.
  if (length == LENGTH_INDEFINITE) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Can't process indefinite-length PKCS #15 content");
  }
  // The sum is formed in 64 bits so that a huge length can't wrap before the limit test. It must
  // also be taken now, because reading the object SEQUENCE reuses length. At position 40 with
  // length 1000, end is 1040.
  const int64_t end = static_cast<int64_t>(stell(stream)) + length;
  if (length < 32 || end > MAX_BUFFER_SIZE) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 keyset length information");
  }
  //   PKCS15Token ::= SEQUENCE { version, keyManagementInfo [0] OPTIONAL, pkcs15Objects SEQUENCE }
  if (peekTag(stream) == makeCtag(0)) {
    status = readUniversal(stream);
    if (statusError(status)) return status;
  }
  status = readLongSequence(stream, &length);
  if (statusError(status)) return status;
  // At least 17 bytes must remain for the collections; with end at 1040, position 1023 passes and
  // 1024 fails.
  if (stell(stream) >= end - 16) return QUIL_ERROR_BADDATA;
  *endPos = static_cast<int32_t>(end);
  return QUIL_OK;
}

// Expects the stream where readPkcs15Header left it, on the first collection, with the endPos it
// returned. The result is all or nothing: an error in a late collection also discards the objects
// merged before it.
int32_t readPkcs15Keyset(Stream* stream, Pkcs15Info* table, int32_t noEntries, int32_t endPos,
                         ErrorInfo* errorInfo) noexcept {
  if (stream == nullptr || table == nullptr || noEntries < 1 || noEntries > MAX_INTLENGTH_SHORT ||
      endPos <= stell(stream) || endPos > MAX_BUFFER_SIZE || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Clearing makes the entries free and their buffer pointers null. Pointers already in the table
  // are lost, so a table that still owns buffers must be released before it is passed in.
  std::memset(static_cast<void*>(table), 0, sizeof(Pkcs15Info) * static_cast<size_t>(noEntries));
  int32_t status = QUIL_OK;
  for (int32_t count = 0; statusOK(status) && stell(stream) < endPos; count++) {
    status = (count >= MAX_COLLECTIONS - 1)
                 ? QUIL_ERROR_INTERNAL
                 : readCollection(stream, table, noEntries, endPos, errorInfo);
  }
  if (statusError(status)) pkcs15Free(table, noEntries);
  return status;
}

}  // namespace qv
