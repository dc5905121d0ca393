// Decoding one PKCS #15 object's attributes into a scratch entry. The object
// itself stays encoded; only what the table searches by is taken out.
#include <cstring>

#include "keysets/pkcs15.h"

namespace qv {
namespace {

// One row tells classifyTag which outer tags of a class can be decoded, and gives the wording for
// its error messages.
struct ClassTags {
  const int32_t* tags;  // ended by 0
  int32_t lastTag;      // the highest recognised tag, 0 when none
  const char* text;
};
constexpr int32_t kKeyTags[] = {BER_SEQUENCE, 0xA0, 0xA1, 0xA2, 0};
constexpr int32_t kCertTags[] = {BER_SEQUENCE, 0};
constexpr int32_t kDataTags[] = {0xA1, 0};
// With an empty list and a lastTag of 0, a SEQUENCE counts as unrecognised and other tags are
// errors. Secret keys are handled this way: they are kept but not decoded.
constexpr int32_t kNoTags[] = {0};
// The class value is the index, so the rows must stay in the order of Pkcs15ObjectClass. The
// assertion below catches a missing or extra row but not two rows swapped.
constexpr ClassTags kClassTags[] = {
    {kNoTags, 0, "class"},          {kKeyTags, 0xA2, "public key"},
    {kKeyTags, 0xA2, "private key"}, {kCertTags, BER_SEQUENCE, "certificate"},
    {kNoTags, 0, "class"},          {kDataTags, 0xA1, "data object"},
    {kNoTags, 0, "class"},
};
static_assert(sizeof(kClassTags) / sizeof(kClassTags[0]) == P15_CLASS_UNRECOGNISED + 1);

// Secret keys don't count here, because their class attributes are skipped and no iD is read for
// them.
[[nodiscard]] bool isKeyClass(Pkcs15ObjectClass objectClass) noexcept {
  return objectClass == P15_CLASS_PUBKEY || objectClass == P15_CLASS_PRIVKEY;
}

// 0: recognised, 1: of unrecognised kind, or an error.
[[nodiscard]] int32_t classifyTag(int32_t tag, Pkcs15ObjectClass objectClass) noexcept {
  // The class indexes the table without a check; readObjectAttributes has tested its range before
  // calling.
  const ClassTags& row = kClassTags[objectClass];
  for (int32_t i = 0; row.tags[i] != 0; i++) {
    if (row.tags[i] == tag) return 0;
  }
  if (tag == BER_SEQUENCE) return 1;
  // Context tags up to ten above the last known one are taken as newer kinds of object, to be kept
  // rather than refused. For a public key 0xA2 is recognised, 0xA5 is unrecognised, and 0xAD is an
  // error because the limit is 0xAC. For a data object 0xA0 falls in the same range and is
  // unrecognised too.
  if (row.lastTag != 0 && tag >= 0xA0 && tag <= row.lastTag + 10) return 1;
  return QUIL_ERROR_BADDATA;
}

//   CommonObjectAttributes ::= SEQUENCE { label Label OPTIONAL, flags ..., authId ..., ... }
[[nodiscard]] int32_t readCommonAttributes(Stream* stream, Pkcs15Info* attributes) noexcept {
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  const int32_t end = stell(stream) + length;
  // The length test matters for an empty SEQUENCE, where the next tag belongs to the class
  // attributes and not to a label.
  if (length > 0 && peekTag(stream) == BER_STRING_UTF8) {
    status = readCharacterString(stream, attributes->label, PKCS15_LABEL_SIZE,
                                 &attributes->labelLength, BER_STRING_UTF8);
    if (statusError(status)) return status;
    if (attributes->labelLength < 1) return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  // Flags, authId and whatever else follows the label are passed over by position, so their form
  // isn't examined.
  return skipToPosition(stream, end);
}

//   CommonKeyAttributes ::= SEQUENCE { iD, usage KeyUsageFlags, native BOOLEAN DEFAULT TRUE,
//     accessFlags KeyAccessFlags OPTIONAL, keyReference INTEGER OPTIONAL,
//     startDate GeneralizedTime OPTIONAL, endDate [0] GeneralizedTime OPTIONAL, ... }
[[nodiscard]] int32_t readKeyAttributes(Stream* stream, Pkcs15Info* attributes, int32_t end,
                                        Pkcs15ObjectClass objectClass) noexcept {
  // The iD is what mergeObject uses to bring a key and its certificate into one entry. It must
  // have at least 2 bytes and fit PKCS15_ID_SIZE, the limit copyIDs also applies to a keyID.
  int32_t status = readOctetStringTag(stream, attributes->iD, &attributes->iDlength, 2,
                                      PKCS15_ID_SIZE, TAG_DEFAULT);
  if (statusError(status)) return status;
  // Attributes that stop after the iD are accepted, and the usage stays 0.
  if (stell(stream) >= end) return QUIL_OK;
  int32_t usage = 0;
  status = readBitStringTag(stream, &usage, TAG_DEFAULT);
  if (statusError(status)) return status;
  // Public and private usage have separate fields because the two objects can end up in one entry,
  // where each must keep its own value. Bits outside P15_USAGE_MAX are dropped.
  if (objectClass == P15_CLASS_PUBKEY) {
    attributes->pubKeyUsage = usage & P15_USAGE_MAX;
  } else {
    attributes->privKeyUsage = usage & P15_USAGE_MAX;
  }
  // These are native, accessFlags and keyReference, in encoding order. The array is walked once,
  // so the order matters: an INTEGER can follow a BIT STRING but not the reverse. The position is
  // tested before peeking, since past the end the next tag belongs to another part of the object.
  const int32_t skipped[] = {BER_BOOLEAN, BER_BITSTRING, BER_INTEGER};
  for (const int32_t tag : skipped) {
    if (stell(stream) < end && peekTag(stream) == tag) {
      status = readUniversal(stream);
      if (statusError(status)) return status;
    }
  }
  if (stell(stream) < end && peekTag(stream) == BER_TIME_GENERALIZED) {
    status = readGeneralizedTimeTag(stream, &attributes->validFrom, TAG_DEFAULT);
    if (statusError(status)) return status;
  }
  // endDate is implicitly tagged, so its tag is the primitive 0x80 and not the constructed 0xA0.
  if (stell(stream) < end && peekTag(stream) == makeCtagPrimitive(0)) {
    status = readGeneralizedTimeTag(stream, &attributes->validTo, 0);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

//   CommonCertificateAttributes ::= SEQUENCE { iD, authority BOOLEAN DEFAULT FALSE,
//     identifier CredentialIdentifier OPTIONAL, certHash [0] OPTIONAL,
//     trustedUsage [1] Usage OPTIONAL, identifiers [2] SEQUENCE OF CredentialIdentifier OPTIONAL,
//     implicitTrust [3] BOOLEAN DEFAULT FALSE, validity [4] Validity OPTIONAL, ... }
// plus the legacy form: validFrom GeneralizedTime, validTo [4] IMPLICIT GeneralizedTime.
[[nodiscard]] int32_t readCertAttributes(Stream* stream, Pkcs15Info* attributes,
                                         int32_t end) noexcept {
  int32_t status = readOctetStringTag(stream, attributes->iD, &attributes->iDlength, 2,
                                      PKCS15_ID_SIZE, TAG_DEFAULT);
  if (statusError(status)) return status;
  // authority, identifier and certHash are stepped over in that order, each only if present.
  const int32_t skipped[] = {BER_BOOLEAN, BER_SEQUENCE, makeCtag(0)};
  for (const int32_t tag : skipped) {
    if (stell(stream) < end && peekTag(stream) == tag) {
      status = readUniversal(stream);
      if (statusError(status)) return status;
    }
  }
  int32_t length = 0;
  // The [1] is a wrapper around a complete BIT STRING, hence one read for the wrapper and another
  // for the value inside.
  if (stell(stream) < end && peekTag(stream) == makeCtag(1)) {
    status = readConstructedExt(stream, &length, 1, LENGTH_NONZERO);
    if (statusOK(status)) status = readBitStringTag(stream, &attributes->trustedUsage, TAG_DEFAULT);
    if (statusError(status)) return status;
  }
  if (stell(stream) < end && peekTag(stream) == makeCtag(2)) {
    status = readConstructedExt(stream, &length, 2, LENGTH_NONZERO);
    // The end handed over is computed after the wrapper's header was read, so it marks the end of
    // the identifiers alone and not of the certificate attributes.
    if (statusOK(status)) status = readKeyIdentifiers(stream, attributes, stell(stream) + length);
    if (statusError(status)) return status;
  }
  if (stell(stream) < end && peekTag(stream) == makeCtagPrimitive(3)) {
    status = readBooleanTag(stream, &attributes->implicitTrust, 3);
    if (statusError(status)) return status;
  }
  // The constructed bit separates the two uses of [4]: 0xA4 holds a pair of UTCTime values, while
  // 0x84 is the validTo of the legacy form and is handled further down.
  if (stell(stream) < end && peekTag(stream) == makeCtag(4)) {
    status = readConstructedExt(stream, &length, 4, LENGTH_NONZERO);
    if (statusOK(status)) status = readUTCTimeTag(stream, &attributes->validFrom, TAG_DEFAULT);
    if (statusOK(status)) status = readUTCTimeTag(stream, &attributes->validTo, TAG_DEFAULT);
    return status;
  }
  // In the legacy form the start date comes first without a context tag, and the end date is
  // looked for only after it. A certificate with neither form keeps both dates at 0.
  if (stell(stream) < end && peekTag(stream) == BER_TIME_GENERALIZED) {
    status = readGeneralizedTimeTag(stream, &attributes->validFrom, TAG_DEFAULT);
    if (statusOK(status) && stell(stream) < end && peekTag(stream) == makeCtagPrimitive(4)) {
      status = readGeneralizedTimeTag(stream, &attributes->validTo, 4);
    }
  }
  return status;
}

// The library's own data objects are marked by their application OID.
[[nodiscard]] int32_t readDataAttributes(Stream* stream, int32_t end, bool* isOwnData) noexcept {
  *isOwnData = false;
  // The application name is passed over; ownership is decided by the OID alone.
  if (stell(stream) < end && peekTag(stream) == BER_STRING_UTF8) {
    const int32_t status = readUniversal(stream);
    if (statusError(status)) return status;
  }
  // Without an OID the object counts as foreign, which isn't an error. The lengths are compared
  // before the bytes, so memcmp sees only bytes that were read.
  if (stell(stream) < end && peekTag(stream) == BER_OBJECT_IDENTIFIER) {
    uint8_t oid[MAX_OID_SIZE];
    int32_t oidLength = 0;
    const int32_t status = readEncodedOID(stream, oid, MAX_OID_SIZE, &oidLength,
                                          BER_OBJECT_IDENTIFIER);
    if (statusError(status)) return status;
    *isOwnData = oidLength == static_cast<int32_t>(sizeof(OID_QUIL_DATAOBJECT)) &&
                 std::memcmp(oid, OID_QUIL_DATAOBJECT, sizeof(OID_QUIL_DATAOBJECT)) == 0;
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t readClassAttributes(Stream* stream, Pkcs15Info* attributes,
                                          Pkcs15ObjectClass objectClass,
                                          bool* isOwnData) noexcept {
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  const int32_t end = stell(stream) + length;
  // Empty attributes are accepted for the two classes that can do without an iD. For the others
  // the missing iD makes the object unusable.
  if (length == 0) {
    return (objectClass == P15_CLASS_SECRETKEY || objectClass == P15_CLASS_DATA)
               ? QUIL_OK
               : sSetError(stream, QUIL_ERROR_BADDATA);
  }
  switch (objectClass) {
    case P15_CLASS_PUBKEY:
    case P15_CLASS_PRIVKEY:
      // The shortest iD takes 4 bytes: tag, length and 2 bytes of value, as in 04 02 12 34.
      status = (length < 4) ? sSetError(stream, QUIL_ERROR_BADDATA)
                            : readKeyAttributes(stream, attributes, end, objectClass);
      break;
    case P15_CLASS_CERT:
      status = (length < 4) ? sSetError(stream, QUIL_ERROR_BADDATA)
                            : readCertAttributes(stream, attributes, end);
      break;
    case P15_CLASS_DATA:
      status = readDataAttributes(stream, end, isOwnData);
      break;
    // The attributes of the remaining classes, secret keys included, are left unread and jumped
    // over below.
    default:
      break;
  }
  if (statusError(status)) return status;
  return skipToPosition(stream, end);
}

//   PrivateKeyObject subClassAttributes [0] CommonPrivateKeyAttributes ::= SEQUENCE {
//     name Name OPTIONAL, keyIdentifiers [0] SEQUENCE OF CredentialIdentifier OPTIONAL, ... }
[[nodiscard]] int32_t readSubclassAttributes(Stream* stream, Pkcs15Info* attributes,
                                             Pkcs15ObjectClass objectClass,
                                             bool isUnrecognised) noexcept {
  // Reached only when the next tag is [0]. For an object of unrecognised kind the part is skipped
  // whole, and otherwise it is accepted for private keys alone.
  int32_t length = 0;
  int32_t status = readConstructedExt(stream, &length, 0, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  // The end is that of the outer wrapper and is fixed here because the reads below reuse length.
  const int32_t end = stell(stream) + length;
  if (isUnrecognised) return skipToPosition(stream, end);
  if (objectClass != P15_CLASS_PRIVKEY) return sSetError(stream, QUIL_ERROR_BADDATA);
  status = readSequenceExt(stream, &length, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  // An optional name is itself a SEQUENCE, so one found here, inside the SEQUENCE just opened, is
  // the name and is skipped.
  if (stell(stream) < end && peekTag(stream) == BER_SEQUENCE) {
    status = readUniversal(stream);
    if (statusError(status)) return status;
  }
  if (stell(stream) < end && peekTag(stream) == makeCtag(0)) {
    status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
    if (statusOK(status)) status = readKeyIdentifiers(stream, attributes, stell(stream) + length);
    if (statusError(status)) return status;
  }
  return skipToPosition(stream, end);
}

// Maps the OID at the start of one of the library's own data objects to the attribute number
// stored in the entry's dataType.
struct DataItemRow {
  const uint8_t* oid;
  int32_t oidLength;
  int32_t attribute;
  bool wrapped;  // the payload sits in a SEQUENCE
};
constexpr DataItemRow kDataItems[] = {
    {OID_QUIL_CONFIGDATA, sizeof(OID_QUIL_CONFIGDATA), QUIL_IATTR_CONFIGDATA, true},
    {OID_QUIL_USERINDEX, sizeof(OID_QUIL_USERINDEX), QUIL_IATTR_USERINDEX, true},
    {OID_QUIL_USERINFO, sizeof(OID_QUIL_USERINFO), QUIL_IATTR_USERINFO, false},
};

//   typeAttributes [1] { SEQUENCE { [0] value | value ... } }
[[nodiscard]] int32_t readTypeAttributes(Stream* stream, Pkcs15Info* attributes,
                                         Pkcs15ObjectClass objectClass, bool isOwnData,
                                         int32_t objectStart) noexcept {
  int32_t length = 0;
  int32_t status = readConstructedExt(stream, &length, 1, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // The value may be given directly under a further [0]. Its header is consumed too, so the offset
  // points at the value itself in either form.
  if (peekTag(stream) == makeCtag(0)) {
    status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
    if (statusError(status)) return status;
  }
  // Counted from the object's first byte, because readObject keeps the whole encoding as the
  // buffer. With objectStart 0 and the stream at 61, the payload begins at byte 61 of pubKeyData,
  // privKeyData or certData.
  const int32_t offset = stell(stream) - objectStart;
  switch (objectClass) {
    case P15_CLASS_PUBKEY:
      attributes->pubKeyOffset = offset;
      return QUIL_OK;
    case P15_CLASS_PRIVKEY:
      attributes->privKeyOffset = offset;
      return QUIL_OK;
    case P15_CLASS_CERT:
      attributes->certOffset = offset;
      return QUIL_OK;
    case P15_CLASS_DATA:
      break;
    default:
      return QUIL_OK;
  }
  // Foreign data objects are stored with dataType and dataOffset still 0 from the initial
  // clearing, and their content isn't parsed.
  if (!isOwnData) return QUIL_OK;
  uint8_t oid[MAX_OID_SIZE];
  int32_t oidLength = 0;
  status = readEncodedOID(stream, oid, MAX_OID_SIZE, &oidLength, BER_OBJECT_IDENTIFIER);
  if (statusError(status)) return status;
  for (const DataItemRow& row : kDataItems) {
    if (oidLength != row.oidLength ||
        std::memcmp(oid, row.oid, static_cast<size_t>(row.oidLength)) != 0) {
      continue;
    }
    // The inner SEQUENCE header is consumed so that the offset lands on its contents. If the OID
    // ends at 80 and the header is 30 82 01 2C, dataOffset is 84; a row that isn't wrapped would
    // give 80.
    if (row.wrapped) {
      status = readSequenceExt(stream, &length, LENGTH_NONZERO);
      if (statusError(status)) return status;
    }
    attributes->dataType = row.attribute;
    attributes->dataOffset = stell(stream) - objectStart;
    return QUIL_OK;
  }
  // An own object with an OID not in the table is still a success, but its dataType stays 0.
  return QUIL_OK;
}

}  // namespace

// Fills a scratch entry from one encoded object and reports the outcome in three ways: QUIL_OK for
// a decoded object, QUIL_STATUS_SPECIAL for one to be kept undecoded, or an error. The parts are
// read strictly in encoding order, since each step begins where the previous one left the stream.
int32_t readObjectAttributes(Stream* stream, Pkcs15Info* attributes,
                             Pkcs15ObjectClass objectClass, ErrorInfo* errorInfo) noexcept {
  if (stream == nullptr || attributes == nullptr || errorInfo == nullptr ||
      objectClass < P15_CLASS_PUBKEY || objectClass > P15_CLASS_UNRECOGNISED) {
    return QUIL_ERROR_INTERNAL;
  }
  // The helpers write only the fields they find, so a field left at zero means absent. mergeObject
  // also relies on the buffer pointers being null.
  std::memset(static_cast<void*>(attributes), 0, sizeof(Pkcs15Info));
  const char* classText = kClassTags[objectClass].text;
  // Taken before the outer header is read, so that the payload offsets include that header.
  const int32_t objectStart = stell(stream);
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) retExt(tag, errorInfo, "Invalid PKCS #15 %s attributes", classText);
  const int32_t kind = classifyTag(tag, objectClass);
  if (statusError(kind)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 %s attributes", classText);
  }
  const bool isUnrecognised = kind == 1;
  int32_t length = 0;
  int32_t status = readGenericHoleExt(stream, &length, 16, tag, LENGTH_NONZERO);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 %s attributes", classText);
  }
  if (statusError(readCommonAttributes(stream, attributes))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 common object attributes");
  }
  bool isOwnData = false;
  if (statusError(readClassAttributes(stream, attributes, objectClass, &isOwnData))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 %s attributes", classText);
  }
  // The attribute readers have already refused a key or certificate without an iD, so arriving
  // here without one is an internal error and not bad data.
  if ((isKeyClass(objectClass) || objectClass == P15_CLASS_CERT) && attributes->iDlength < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  // A certificate's identifiers have been read by now, and a keyID they supplied is kept.
  // Otherwise the iD stands in, so that a lookup by keyID can still find the entry; copyIDs
  // recognises this default by comparing it with the entry's iD.
  if (attributes->iDlength > 0 && attributes->keyIDlength < 1) {
    std::memcpy(attributes->keyID, attributes->iD, static_cast<size_t>(attributes->iDlength));
    attributes->keyIDlength = attributes->iDlength;
  }
  if (peekTag(stream) == makeCtag(0)) {
    if (statusError(readSubclassAttributes(stream, attributes, objectClass, isUnrecognised))) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 %s attributes", "subclass");
    }
  }
  // Only the header of the [1] payload is checked, because the layout inside isn't known. No
  // offset is set, and readObject stores the full encoding on seeing the special status.
  if (isUnrecognised) {
    status = readConstructedExt(stream, &length, 1, LENGTH_NONZERO);
    if (statusError(status)) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 %s payload data", classText);
    }
    return QUIL_STATUS_SPECIAL;
  }
  if (statusError(readTypeAttributes(stream, attributes, objectClass, isOwnData, objectStart))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PKCS #15 %s payload data", classText);
  }
  return QUIL_OK;
}

}  // namespace qv
