// Reading a PKCS #15 key-identifier list into an entry:
//   SEQUENCE OF CredentialIdentifier, CredentialIdentifier ::= SEQUENCE { idType INTEGER,
//     idValue ANY DEFINED BY idType }
#include "keysets/pkcs15.h"

namespace qv {

// Reads a list of key identifiers from a stream into the ID fields of one entry.
// readKeyIdentifiers walks the elements up to endPos, and the type number in each picks the field
// that takes its value. After each element skipToPosition moves to that element's end, which
// passes over values left unread and rejects a value that ran past its element's stated length.
int32_t skipToPosition(Stream* stream, int32_t end) noexcept {
  const int32_t position = stell(stream);
  if (position > end) return sSetError(stream, QUIL_ERROR_BADDATA);
  if (position == end) return QUIL_OK;
  return sSkip(stream, end - position, MAX_INTLENGTH_SHORT);
}

// The stream must already stand at the first identifier, past the list's own header. An empty list
// gives QUIL_OK and leaves the entry as it was. After an error, identifiers read earlier stay in
// the entry.
int32_t readKeyIdentifiers(Stream* stream, Pkcs15Info* attributes, int32_t endPos) noexcept {
  if (stream == nullptr || attributes == nullptr || endPos < 0 || endPos > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  for (int32_t count = 0; stell(stream) < endPos; count++) {
    if (count >= P15_MAX_KEYIDS) return sSetError(stream, QUIL_ERROR_BADDATA);
    //   CredentialIdentifier ::= SEQUENCE { idType INTEGER, idValue ANY DEFINED BY idType }
    int32_t length = 0, kind = 0;
    int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
    if (statusError(status)) return status;
    const int32_t end = stell(stream) + length;
    if (end > endPos) return sSetError(stream, QUIL_ERROR_BADDATA);
    status = readShortIntegerTag(stream, &kind, TAG_DEFAULT);
    if (statusError(status)) return status;
    switch (kind) {
      case P15_KEYID_ISSUERANDSERIALNUMBER: {
        // The first source of iAndSID wins: once its length is set, this case and the ready-made
        // hash below both leave their value unread for skipToPosition.
        if (attributes->iAndSIDlength > 0) break;
        int32_t valueLength = 0;
        void* value = nullptr;
        status = getStreamObjectLength(stream, &valueLength);
        if (statusOK(status)) status = sMemGetDataBlock(stream, &value, valueLength);
        if (statusError(status)) return sSetError(stream, QUIL_ERROR_BADDATA);
        // Only the hash of the value is kept, so both kinds of issuer-and-serial identifier end up
        // in the same form.
        hashData(attributes->iAndSID, PKCS15_HASH_SIZE, value, valueLength);
        attributes->iAndSIDlength = PKCS15_HASH_SIZE;
        status = sSkip(stream, valueLength, MAX_INTLENGTH_SHORT);
        break;
      }
      // Takes a range of lengths, where the hashes and PGP IDs must have one exact size. A repeat
      // of this type replaces the earlier value.
      case P15_KEYID_SUBJECTKEYID:
        status = readOctetStringTag(stream, attributes->keyID, &attributes->keyIDlength, 8,
                                    PKCS15_ID_SIZE, TAG_DEFAULT);
        break;
      case P15_KEYID_ISSUERANDSERIALNUMBERHASH:
        if (attributes->iAndSIDlength > 0) break;
        status = readOctetStringTag(stream, attributes->iAndSID, &attributes->iAndSIDlength,
                                    PKCS15_HASH_SIZE, PKCS15_HASH_SIZE, TAG_DEFAULT);
        break;
      case P15_KEYID_ISSUERNAMEHASH:
        status = readOctetStringTag(stream, attributes->issuerNameID,
                                    &attributes->issuerNameIDlength, PKCS15_HASH_SIZE,
                                    PKCS15_HASH_SIZE, TAG_DEFAULT);
        break;
      case P15_KEYID_SUBJECTNAMEHASH:
        status = readOctetStringTag(stream, attributes->subjectNameID,
                                    &attributes->subjectNameIDlength, PKCS15_HASH_SIZE,
                                    PKCS15_HASH_SIZE, TAG_DEFAULT);
        break;
      case P15_KEYID_PGP2:
        status = readOctetStringTag(stream, attributes->pgp2KeyID, &attributes->pgp2KeyIDlength,
                                    PKCS15_PGPID_SIZE, PKCS15_PGPID_SIZE, TAG_DEFAULT);
        break;
      case P15_KEYID_OPENPGP:
        status = readOctetStringTag(stream, attributes->openPGPKeyID,
                                    &attributes->openPGPKeyIDlength, PKCS15_PGPID_SIZE,
                                    PKCS15_PGPID_SIZE, TAG_DEFAULT);
        break;
      // An unknown type is no error; status is still good from reading the type number, and the
      // value is skipped below.
      default:
        break;
    }
    if (statusError(status)) return status;
    status = skipToPosition(stream, end);
    if (statusError(status)) return status;
  }
  // A stream that began beyond endPos skips the loop entirely and is caught here.
  return stell(stream) == endPos ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

}  // namespace qv
