// Adding certificates to PKCS #15 entries: the certificate object SEQUENCE { attributes,
// [1] { SEQUENCE { [0] { Certificate } } } }, the private key's attribute part rewritten around
// its untouched protected payload, and the rest of a chain in entries of their own.
#include <cstdlib>
#include <cstring>

#include "core/services/services.h"
#include "keysets/pkcs15_certs.h"

namespace qv {
namespace {

// A null pointer is ignored. The size test matters because a negative size cast to size_t would
// become a huge memset length.
void wipeAndFree(uint8_t* buffer, int32_t size) noexcept {
  if (buffer == nullptr) return;
  if (size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
  std::free(buffer);
}

// The encoded certificate object into a new buffer; *offset is the Certificate's position.
[[nodiscard]] int32_t buildCertObject(const uint8_t* attributes, int32_t attributeLength,
                                      const DynBuf& cert, uint8_t** object, int32_t* size,
                                      int32_t* offset, ErrorInfo* errorInfo) noexcept {
  *object = nullptr;
  *size = *offset = 0;
  if (cert.length < 1 || cert.length > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  // Sizes are worked out from the inside: [0], then the SEQUENCE, then [1]. A 1000-byte
  // certificate gives 1004, 1008 and 1012, and with 100 bytes of attributes the content is 1112
  // and the whole object 1116.
  const int32_t value = sizeofObject(sizeofObject(sizeofObject(cert.length)));
  const int32_t total = sizeofObject(attributeLength + value);
  if (total < 16 || total > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  Stream stream;
  sMemOpen(&stream, buffer, total);
  // The headers are written from the outside in, each with the length of what it encloses, so
  // these lengths must match the sums above.
  int32_t status = writeSequence(&stream, attributeLength + value);
  if (statusOK(status)) status = swrite(&stream, attributes, attributeLength);
  if (statusOK(status)) status = writeConstructed(&stream, sizeofObject(sizeofObject(cert.length)), 1);
  if (statusOK(status)) status = writeSequence(&stream, sizeofObject(cert.length));
  if (statusOK(status)) status = writeConstructed(&stream, cert.length, 0);
  // With the sizes of the example above this is 4 + 100 + 4 + 4 + 4 = 116, and the remaining 1000
  // bytes are the certificate. The value is handed out only if all the writes succeed.
  const int32_t position = stell(&stream);
  if (statusOK(status)) status = swrite(&stream, cert.data, cert.length);
  const bool complete = statusOK(status) && stell(&stream) == total;
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    // Freed before retExt, which leaves the function. A plain free is enough, as certificate data
    // is not secret.
    std::free(buffer);
    retExt(status, errorInfo, "Couldn't write PKCS #15 certificate data");
  }
  // The writes can all succeed and the object still be wrong, so the length must come out exactly
  // as computed and the encoding must pass a check. The outputs stay null and zero until both
  // hold.
  if (!complete || statusError(checkCertObjectEncoding(buffer, total))) {
    std::free(buffer);
    return QUIL_ERROR_INTERNAL;
  }
  *object = buffer;
  *size = total;
  *offset = position;
  return QUIL_OK;
}

}  // namespace

// Builds a new private-key object from new attributes and the old payload. The entry is only read:
// the caller owns the new buffer and decides when it takes the old one's place.
int32_t buildPrivKeyWithAttributes(const Pkcs15Info* entry, const void* attributes,
                                   int32_t attributeLength, int32_t tag, uint8_t** object,
                                   int32_t* size, int32_t* offset) noexcept {
  *object = nullptr;
  *size = *offset = 0;
  // The payload must have a header before it and at least one byte after its offset. Tags stop at
  // 30 because 31 in the tag bits of a BER identifier announces a multi-byte tag.
  if (entry->privKeyData == nullptr || entry->privKeyOffset < 1 ||
      entry->privKeyOffset >= entry->privKeyDataSize || attributes == nullptr ||
      attributeLength < 1 || attributeLength > MAX_INTLENGTH_SHORT || tag > 30) {
    return QUIL_ERROR_INTERNAL;
  }
  // Everything from the offset to the end of the object is payload: a 900-byte object with offset
  // 200 carries over 700 bytes, and the first 200 are rebuilt.
  const int32_t payloadLength = entry->privKeyDataSize - entry->privKeyOffset;
  if (payloadLength < 1 || payloadLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  const int32_t total = sizeofKeyObject(attributeLength, payloadLength);
  if (total < 16 || total > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  Stream stream;
  sMemOpen(&stream, buffer, total);
  int32_t status = writeKeyObjectHeader(&stream, tag, attributes, attributeLength, payloadLength);
  const int32_t position = stell(&stream);
  // The protected payload goes across byte for byte; it is never unwrapped here.
  if (statusOK(status)) {
    status = swrite(&stream, entry->privKeyData + entry->privKeyOffset, payloadLength);
  }
  const bool complete = statusOK(status) && stell(&stream) == total;
  (void)sMemDisconnect(&stream);
  if (!complete || statusError(checkCertObjectEncoding(buffer, total))) {
    // Unlike the certificate object, this buffer may hold key material, so it is wiped before it
    // is freed.
    wipeAndFree(buffer, total);
    return QUIL_ERROR_INTERNAL;
  }
  *object = buffer;
  *size = total;
  *offset = position;
  return QUIL_OK;
}

// Adds certHandle's certificate to the entry in one of three ways. An update also rewrites the
// private key's attributes, so it needs both the attributes and an existing private key; the other
// kinds leave the private key as it is.
int32_t pkcs15AddCert(Pkcs15Info* entry, int32_t certHandle, const void* privKeyAttributes,
                      int32_t privKeyAttributeLength, int32_t addKind,
                      ErrorInfo* errorInfo) noexcept {
  if (entry == nullptr || certHandle < 2 || certHandle >= MAX_NO_OBJECTS ||
      addKind < P15_CERTADD_UPDATE || addKind > P15_CERTADD_STANDALONE ||
      (addKind == P15_CERTADD_UPDATE &&
       (privKeyAttributes == nullptr || privKeyAttributeLength < 1 ||
        privKeyAttributeLength > MAX_INTLENGTH_SHORT || entry->privKeyData == nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t tag = 0;
  // Only an update uses the tag, but the lookup runs for every kind, so a certificate whose key
  // type has no tag is refused before anything is built.
  int32_t status = getKeyTypeTag(certHandle, 0, &tag);
  if (statusError(status)) return status;
  if (addKind == P15_CERTADD_STANDALONE) {
    // Starts as false, so an attribute that can't be read refuses the certificate just as an
    // untrusted one does.
    int32_t trusted = FALSE_WORD;
    if (statusError(p15GetNumeric(certHandle, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, &trusted)) ||
        trusted == FALSE_WORD) {
      retExtArg(QUIL_ARGERROR_NUM1, errorInfo,
                "Only a trusted certificate can be added as a standalone certificate");
    }
  }
  // The entry changes only once every new object is encoded and checked.
  Pkcs15Info work = *entry;
  uint8_t attributes[P15_ATTRIBUTE_BUFFER];
  int32_t attributeLength = 0;
  // The function takes a modifiable entry, so it gets the copy. Whatever it sets there reaches the
  // real entry only at the assignment further down.
  status = writeCertAttributes(attributes, sizeof(attributes), &attributeLength, &work, certHandle);
  if (statusError(status)) retExt(status, errorInfo, "Couldn't write certificate attributes");
  DynBuf cert;
  status = dynCreateCert(&cert, certHandle, QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status)) return status;
  uint8_t* certObject = nullptr;
  int32_t certSize = 0, certOffset = 0;
  status = buildCertObject(attributes, attributeLength, cert, &certObject, &certSize, &certOffset,
                           errorInfo);
  // Destroyed before the status is looked at, so that both outcomes release the exported
  // certificate.
  dynDestroy(&cert);
  if (statusError(status)) return status;
  uint8_t* privObject = nullptr;
  int32_t privSize = 0, privOffset = 0;
  if (addKind == P15_CERTADD_UPDATE) {
    status = buildPrivKeyWithAttributes(entry, privKeyAttributes, privKeyAttributeLength, tag,
                                        &privObject, &privSize, &privOffset);
    if (statusError(status)) {
      // The entry doesn't own the new certificate object yet, so it has to be freed here.
      std::free(certObject);
      return status;
    }
  }
  // From here on nothing can fail. The old buffers are released through the entry before the copy
  // overwrites it; the copy holds the same old pointers, so each one freed here must be replaced
  // or nulled below.
  wipeAndFree(entry->certData, entry->certDataSize);
  // The certificate now supplies the public key.
  wipeAndFree(entry->pubKeyData, entry->pubKeyDataSize);
  // Without a rebuilt object the old private key must survive, since its pointer comes back with
  // the copy.
  if (privObject != nullptr) wipeAndFree(entry->privKeyData, entry->privKeyDataSize);
  *entry = work;
  entry->type = addKind == P15_CERTADD_STANDALONE ? P15_ENTRY_CERT : P15_ENTRY_KEY;
  entry->certData = certObject;
  entry->certDataSize = certSize;
  entry->certOffset = certOffset;
  // The copy brought back the pointer freed above; left in place, it would be freed a second time
  // with the entry.
  entry->pubKeyData = nullptr;
  entry->pubKeyDataSize = entry->pubKeyOffset = 0;
  if (privObject != nullptr) {
    entry->privKeyData = privObject;
    entry->privKeyDataSize = privSize;
    entry->privKeyOffset = privOffset;
  }
  return QUIL_OK;
}

// Stores the certificates after the first one in the chain, each in a free entry of its own.
// Entries added before an error stay in the table.
int32_t pkcs15AddCertChain(Pkcs15Info* table, int32_t noEntries, int32_t certHandle,
                           ErrorInfo* errorInfo) noexcept {
  if (table == nullptr || noEntries < 1 || noEntries > MAX_INTLENGTH_SHORT || certHandle < 2 ||
      certHandle >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  // Moves to the first certificate and then one further, because the first is not this function's
  // to add. The loop keeps using the same handle, and the cursor decides which certificate it
  // sees.
  int32_t status = p15SetNumeric(certHandle, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_FIRST);
  if (statusOK(status)) status = p15SetNumeric(certHandle, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT);
  if (statusError(status)) return QUIL_OK;  // no second certificate
  bool anyNew = false;
  for (int32_t examined = 1; examined <= FAILSAFE_ITERATIONS_SMALL; examined++) {
    // Bounds the walk: at most FAILSAFE_ITERATIONS_SMALL - 1 certificates are examined, and a
    // chain that still goes on then ends in an error.
    if (examined >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
    uint8_t issuerID[PKCS15_HASH_SIZE];
    int32_t issuerIDlength = 0;
    status = getCertID(certHandle, QUIL_IATTR_ISSUERANDSERIALNUMBER, issuerID, sizeof(issuerID),
                       &issuerIDlength);
    if (statusError(status)) return status;
    // The hash of issuer and serial number identifies a certificate, so one that is already stored
    // is skipped without using up an entry.
    if (findEntry(table, noEntries, QUIL_IKEYID_ISSUERID, issuerID, issuerIDlength, 0, false) ==
        nullptr) {
      int32_t index = -1;
      Pkcs15Info* entry = findFreeEntry(table, noEntries, &index);
      if (entry == nullptr) {
        retExt(QUIL_ERROR_OVERFLOW, errorInfo, "No more room in keyset to add this item");
      }
      // Added as a certificate that goes with a key, because the standalone kind would demand
      // implicit trust, which a chain's certificates need not have.
      status = pkcs15AddCert(entry, certHandle, nullptr, 0, P15_CERTADD_WITHKEY, errorInfo);
      if (statusOK(status)) {
        // Set after the add, when the entry is complete. It must be the entry's position in the
        // table, since pkcs15GetNextItem uses it as a subscript.
        entry->index = index;
        anyNew = true;
      } else if (status != QUIL_ERROR_DUPLICATE) {
        pkcs15freeEntry(entry);
        return status;
      } else {
        // A duplicate is no failure here: the entry is made free again and the walk moves on to
        // the next certificate.
        pkcs15freeEntry(entry);
      }
    }
    // The cursor failing to advance is the normal end of the chain.
    if (statusError(p15SetNumeric(certHandle, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT))) break;
  }
  // Tells a chain that was already stored in full from one that added something. A chain with no
  // second certificate has returned QUIL_OK before this.
  if (!anyNew) {
    retExt(QUIL_ERROR_DUPLICATE, errorInfo, "Couldn't find any new certificates to add");
  }
  return QUIL_OK;
}

}  // namespace qv
