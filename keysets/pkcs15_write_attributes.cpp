// Encoding the attribute parts of PKCS #15 key and certificate objects, and the key-identifier
// list, from an entry and the context or certificate being stored.
#include <cstring>

#include "keysets/pkcs15.h"

namespace qv {
namespace {

// Turns an entry and the object being stored into the encoded attributes that go with a private
// and a public key. writeKeyAttributes first fills gaps in the entry from the object, then works
// out the usage bits, and finally has writeKeyPart encode the private part and the public part
// from the same entry. Key identifiers are sized by sizeofObjectIDs and written by writeObjectIDs,
// which have to agree on the byte count. The entry is updated along the way, so an error can leave
// it partly changed.
inline constexpr int32_t KEYUSAGE_NONREPUDIATION = 0x02;  // X.509 keyUsage bit 1

[[nodiscard]] bool passesCheck(int32_t handle, int32_t checkType) noexcept {
  return statusOK(krnlSendMessage(handle, internalMessage(MSG_CHECK), nullptr, checkType));
}

// An attribute of up to maxLength bytes into buffer; the read's status.
[[nodiscard]] int32_t readStringAttribute(int32_t handle, int32_t attribute, uint8_t* buffer,
                                          int32_t maxLength, int32_t* length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, maxLength);
  const int32_t status =
      krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  *length = statusOK(status) ? msgData.length : 0;
  return status;
}

[[nodiscard]] int32_t readNumericAttribute(int32_t handle, int32_t attribute,
                                           int32_t* value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// Builds the usage bits by asking the object which operations it permits, one check at a time. An
// object that permits nothing and has no non-repudiation bit gives QUIL_ERROR_PERMISSION.
[[nodiscard]] int32_t softwareKeyUsage(int32_t iCryptContext, const Pkcs15Info* entry,
                                       int32_t* usage) noexcept {
  int32_t keyUsage = 0;
  // The key usage extension is optional; without it the value is 0 and adds no non-repudiation
  // bit.
  if (statusError(readNumericAttribute(iCryptContext, QUIL_ATTR_EXT_KEYUSAGE, &keyUsage))) {
    keyUsage = 0;
  }
  int32_t value = 0;
  if (passesCheck(iCryptContext, MSG_CHECK_PKC_ENCRYPT)) value |= P15_USAGE_ENCRYPT;
  if (passesCheck(iCryptContext, MSG_CHECK_PKC_DECRYPT)) value |= P15_USAGE_DECRYPT;
  // The right to sign certificates counts as signing, so a CA key that can't sign ordinary data
  // still gets the bit. Verification below works the same way.
  if (passesCheck(iCryptContext, MSG_CHECK_PKC_SIGN) ||
      passesCheck(iCryptContext, MSG_CHECK_CA_SIGN)) {
    value |= P15_USAGE_SIGN;
  }
  if (passesCheck(iCryptContext, MSG_CHECK_PKC_SIGCHECK) ||
      passesCheck(iCryptContext, MSG_CHECK_CA_SIGCHECK)) {
    value |= P15_USAGE_VERIFY;
  }
  if (passesCheck(iCryptContext, MSG_CHECK_PKC_KA_EXPORT) ||
      passesCheck(iCryptContext, MSG_CHECK_PKC_KA_IMPORT)) {
    value |= P15_USAGE_DERIVE;
  }
  if (keyUsage & KEYUSAGE_NONREPUDIATION) value |= P15_USAGE_NONREP;
  if (value == 0) return QUIL_ERROR_PERMISSION;
  // A public key alone keeps the private usages the stored key already had.
  if (!passesCheck(iCryptContext, MSG_CHECK_PKC_PRIVATE)) {
    // Each private bit returns only next to its public partner. If the stored key has decrypt and
    // sign, and a public key that only encrypts is added, the result is encrypt plus decrypt, and
    // sign is lost.
    if (value & P15_USAGE_ENCRYPT) value |= entry->privKeyUsage & P15_USAGE_DECRYPT;
    if (value & P15_USAGE_VERIFY) value |= entry->privKeyUsage & P15_USAGE_SIGN;
  }
  *usage = value;
  return QUIL_OK;
}

// For keys in a device the usage follows from the algorithm alone, without asking the object what
// it permits. Algorithms outside the list are refused.
[[nodiscard]] int32_t deviceKeyUsage(int32_t algorithm, int32_t* usage) noexcept {
  switch (algorithm) {
    case QUIL_ALGO_DH:
      *usage = P15_USAGE_DERIVE;
      return QUIL_OK;
    case QUIL_ALGO_RSA:
      *usage = P15_USAGE_ENCRYPT | P15_USAGE_DECRYPT | P15_USAGE_SIGN | P15_USAGE_VERIFY;
      return QUIL_OK;
    case QUIL_ALGO_DSA:
      *usage = P15_USAGE_SIGN | P15_USAGE_VERIFY;
      return QUIL_OK;
    case QUIL_ALGO_ELGAMAL:
      *usage = P15_USAGE_ENCRYPT | P15_USAGE_DECRYPT;
      return QUIL_OK;
    default:
      return QUIL_ERROR_PERMISSION;
  }
}

// An empty label takes no bytes at all, not even a tag and length, so the first SEQUENCE is then
// written with length 0.
[[nodiscard]] int32_t sizeofLabel(const Pkcs15Info* entry) noexcept {
  return entry->labelLength > 0 ? sizeofObject(entry->labelLength) : 0;
}

// SEQUENCE { label }, SEQUENCE { iD, usage, accessFlags, startDate, [0] endDate } [, [0] IDs ].
[[nodiscard]] int32_t writeKeyPart(void* buffer, int32_t maxLength, int32_t* length,
                                   const Pkcs15Info* entry, int32_t usage, int32_t accessFlags,
                                   bool writeKeyIDs) noexcept {
  Stream stream;
  sMemOpen(&stream, buffer, maxLength);
  // Both tests are made once and used for the counting run as well as the real one, so the two
  // agree on which dates are present.
  const bool hasStart = entry->validFrom > PKCS15_TIME_UNSET;
  const bool hasEnd = entry->validTo > PKCS15_TIME_UNSET;
  // Sized from a null-stream run of the same fields.
  Stream counter;
  // The SEQUENCE header needs its length before its contents exist, and these fields vary in size.
  // A field added to the output below must be added to this count too, or the header will be
  // wrong.
  sMemNullOpen(&counter);
  (void)writeBitString(&counter, usage, TAG_DEFAULT);
  (void)writeBitString(&counter, accessFlags, TAG_DEFAULT);
  if (hasStart) (void)writeGeneralizedTime(&counter, entry->validFrom, TAG_DEFAULT);
  if (hasEnd) (void)writeGeneralizedTime(&counter, entry->validTo, 0);
  const int32_t bitsAndTimes = stell(&counter);
  (void)sMemDisconnect(&counter);
  int32_t status = writeSequence(&stream, sizeofLabel(entry));
  if (statusOK(status) && entry->labelLength > 0) {
    status = writeCharacterString(&stream, entry->label, entry->labelLength, BER_STRING_UTF8);
  }
  // The iD is the one field missing from the counted run, so its size is added here: 20 bytes of
  // iD give 22 with tag and length, plus bitsAndTimes.
  if (statusOK(status)) status = writeSequence(&stream, sizeofObject(entry->iDlength) + bitsAndTimes);
  if (statusOK(status)) status = writeOctetString(&stream, entry->iD, entry->iDlength, TAG_DEFAULT);
  if (statusOK(status)) status = writeBitString(&stream, usage, TAG_DEFAULT);
  if (statusOK(status)) status = writeBitString(&stream, accessFlags, TAG_DEFAULT);
  if (statusOK(status) && hasStart) {
    status = writeGeneralizedTime(&stream, entry->validFrom, TAG_DEFAULT);
  }
  if (statusOK(status) && hasEnd) status = writeGeneralizedTime(&stream, entry->validTo, 0);
  if (statusOK(status) && writeKeyIDs) {
    //   subClassAttributes [0] { SEQUENCE { keyIdentifiers [0] IMPLICIT SEQUENCE OF ... } }
    const int32_t idLength = sizeofObjectIDs(entry);
    status = statusError(idLength) ? idLength
                                   : writeConstructed(&stream,
                                                      sizeofObject(sizeofObject(idLength)), 0);
    if (statusOK(status)) status = writeSequence(&stream, sizeofObject(idLength));
    if (statusOK(status)) status = writeObjectIDs(&stream, entry, idLength, 0);
  }
  *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  // Any encoding failure, including a buffer that is too small, reaches the caller as
  // QUIL_ERROR_INTERNAL.
  return statusError(status) ? QUIL_ERROR_INTERNAL : QUIL_OK;
}

// An ID already in the entry is kept. The value goes through a local buffer, so one that is too
// long for the field is dropped without touching the entry, and no error is raised.
void copyOptionalID(int32_t handle, int32_t attribute, uint8_t* field, int32_t* fieldLength,
                    int32_t maxLength) noexcept {
  if (*fieldLength > 0) return;
  uint8_t buffer[PKCS15_ID_SIZE];
  int32_t length = 0;
  if (statusOK(readStringAttribute(handle, attribute, buffer, sizeof(buffer), &length)) &&
      length >= 1 && length <= maxLength) {
    std::memcpy(field, buffer, static_cast<size_t>(length));
    *fieldLength = length;
  }
}

}  // namespace

// Gives the size of the list's contents without the outer tag, or an error if the required keyID
// is missing. The 3 is the INTEGER: tag, length and one value byte. A 20-byte keyID takes 22 as an
// OCTET STRING, 25 with the INTEGER and 27 with the SEQUENCE header; an 8-byte PGP ID adds 15.
int32_t sizeofObjectIDs(const Pkcs15Info* entry) noexcept {
  if (entry == nullptr || entry->keyIDlength < 1 || entry->keyIDlength > PKCS15_ID_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  //   SEQUENCE { INTEGER kind, OCTET STRING value } for each identifier held.
  int32_t size = sizeofObject(3 + sizeofObject(entry->keyIDlength));
  const int32_t lengths[] = {entry->iAndSIDlength, entry->issuerNameIDlength,
                             entry->subjectNameIDlength, entry->pgp2KeyIDlength,
                             entry->openPGPKeyIDlength};
  for (const int32_t length : lengths) {
    if (length > 0) size += sizeofObject(3 + sizeofObject(length));
  }
  return size;
}

// The length must be the current result of sizeofObjectIDs, so changing an ID in the entry between
// the two calls makes this one fail before it writes anything.
int32_t writeObjectIDs(Stream* stream, const Pkcs15Info* entry, int32_t length,
                       int32_t tag) noexcept {
  if (stream == nullptr || entry == nullptr || length < 16 || length > MAX_INTLENGTH_SHORT ||
      length != sizeofObjectIDs(entry) || tag < 0 || tag > MAX_CTAG_VALUE) {
    return QUIL_ERROR_INTERNAL;
  }
  struct Identifier {
    int32_t kind;
    const uint8_t* value;
    int32_t length;
  };
  // Has to cover the same fields as sizeofObjectIDs. The issuer and serial number go out as the
  // hash kind, because the entry holds only their hash, even if they were first read in full.
  const Identifier identifiers[] = {
      {P15_KEYID_SUBJECTKEYID, entry->keyID, entry->keyIDlength},
      {P15_KEYID_ISSUERANDSERIALNUMBERHASH, entry->iAndSID, entry->iAndSIDlength},
      {P15_KEYID_ISSUERNAMEHASH, entry->issuerNameID, entry->issuerNameIDlength},
      {P15_KEYID_SUBJECTNAMEHASH, entry->subjectNameID, entry->subjectNameIDlength},
      {P15_KEYID_PGP2, entry->pgp2KeyID, entry->pgp2KeyIDlength},
      {P15_KEYID_OPENPGP, entry->openPGPKeyID, entry->openPGPKeyIDlength},
  };
  int32_t status = writeConstructed(stream, length, tag);
  for (const Identifier& id : identifiers) {
    // After a failure the remaining rounds do nothing, so the first error is the one returned.
    if (id.length <= 0 || statusError(status)) continue;
    status = writeSequence(stream, 3 + sizeofObject(id.length));
    if (statusOK(status)) status = writeShortInteger(stream, id.kind, TAG_DEFAULT);
    if (statusOK(status)) status = writeOctetString(stream, id.value, id.length, TAG_DEFAULT);
  }
  return status;
}

// Each output buffer must offer at least 16 bytes. Both sizes are 0 until their part is encoded,
// and they are meaningful only when QUIL_OK is returned.
int32_t writeKeyAttributes(void* privKeyAttributes, int32_t privKeyAttributeMaxLen,
                           int32_t* privKeyAttributeSize, void* pubKeyAttributes,
                           int32_t pubKeyAttributeMaxLen, int32_t* pubKeyAttributeSize,
                           Pkcs15Info* entry, int32_t iCryptContext, bool writeKeyIDs) noexcept {
  if (privKeyAttributes == nullptr || privKeyAttributeSize == nullptr ||
      pubKeyAttributes == nullptr || pubKeyAttributeSize == nullptr || entry == nullptr ||
      privKeyAttributeMaxLen < 16 || privKeyAttributeMaxLen > MAX_INTLENGTH_SHORT ||
      pubKeyAttributeMaxLen < 16 || pubKeyAttributeMaxLen > MAX_INTLENGTH_SHORT ||
      iCryptContext < 2 || iCryptContext >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  *privKeyAttributeSize = *pubKeyAttributeSize = 0;
  int32_t status;
  // An entry without a label is taken as new and gets label and keyID from the object. One that
  // has a label keeps both, and the object's own are not read.
  if (entry->labelLength <= 0) {
    status = readStringAttribute(iCryptContext, QUIL_ATTR_CTX_LABEL, entry->label,
                                 PKCS15_LABEL_SIZE, &entry->labelLength);
    if (statusOK(status)) {
      status = readStringAttribute(iCryptContext, QUIL_IATTR_KEYID, entry->keyID, PKCS15_ID_SIZE,
                                   &entry->keyIDlength);
    }
    if (statusError(status)) return status;
  }
  // The iD must be copied before the subject key identifier can replace keyID further down.
  // pkcs15SetItem searches by the object's key ID against iD, so an iD taken from the certificate
  // could no longer be found that way.
  if (entry->iDlength <= 0) {
    if (entry->keyIDlength < 1 || entry->keyIDlength > PKCS15_ID_SIZE) return QUIL_ERROR_INTERNAL;
    std::memcpy(entry->iD, entry->keyID, static_cast<size_t>(entry->keyIDlength));
    entry->iDlength = entry->keyIDlength;
  }
  copyOptionalID(iCryptContext, QUIL_IATTR_KEYID_PGP2, entry->pgp2KeyID, &entry->pgp2KeyIDlength,
                 PKCS15_PGPID_SIZE);
  copyOptionalID(iCryptContext, QUIL_IATTR_KEYID_OPENPGP, entry->openPGPKeyID,
                 &entry->openPGPKeyIDlength, PKCS15_PGPID_SIZE);
  uint8_t subjectKeyID[PKCS15_ID_SIZE];
  int32_t subjectKeyIDlength = 0;
  // When the object carries a subject key identifier, that value becomes the keyID used in the
  // identifier list, while the iD set above stays as it is.
  if (statusOK(readStringAttribute(iCryptContext, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, subjectKeyID,
                                   sizeof(subjectKeyID), &subjectKeyIDlength)) &&
      subjectKeyIDlength >= 1) {
    std::memcpy(entry->keyID, subjectKeyID, static_cast<size_t>(subjectKeyIDlength));
    entry->keyIDlength = subjectKeyIDlength;
  }
  (void)getValidityInfo(entry, iCryptContext);
  // Must come before softwareKeyUsage, which merges bits from this field into the new usage.
  if (entry->privKeyUsage < 0 || entry->privKeyUsage > P15_USAGE_MAX) return QUIL_ERROR_PERMISSION;

  int32_t usage = 0;
  uint8_t storageID[PKCS15_HASH_SIZE];
  int32_t storageIDlength = 0;
  // Only the presence of a storage ID matters: it sends the key to the algorithm table instead of
  // the permission checks.
  if (statusOK(readStringAttribute(iCryptContext, QUIL_IATTR_DEVICESTORAGEID, storageID,
                                   sizeof(storageID), &storageIDlength))) {
    int32_t algorithm = 0;
    status = readNumericAttribute(iCryptContext, QUIL_ATTR_CTX_ALGO, &algorithm);
    if (statusOK(status)) status = deviceKeyUsage(algorithm, &usage);
  } else {
    status = softwareKeyUsage(iCryptContext, entry, &usage);
  }
  if (statusError(status)) return status;

  status = writeKeyPart(privKeyAttributes, privKeyAttributeMaxLen, privKeyAttributeSize, entry,
                        usage, P15_ACCESS_PRIVATE, writeKeyIDs);
  if (statusError(status)) return status;
  // Set only now, since softwareKeyUsage needed the old value. It is also set when just a public
  // key is being stored, which is why that function carries the private bits over.
  entry->privKeyUsage = usage;
  // The public part must not claim private operations, so these bits are masked out. It is also
  // written without the identifier list, whatever writeKeyIDs says.
  const int32_t publicUsage = usage & ~P15_PRIVATE_ONLY_USAGE;
  status = writeKeyPart(pubKeyAttributes, pubKeyAttributeMaxLen, pubKeyAttributeSize, entry,
                        publicUsage, P15_ACCESS_PUBLIC, false);
  if (statusError(status)) return status;
  entry->pubKeyUsage = publicUsage;
  return QUIL_OK;
}

}  // namespace qv
