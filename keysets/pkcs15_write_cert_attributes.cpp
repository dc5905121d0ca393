// Encoding the attribute part of a PKCS #15 certificate object from the certificate being stored;
// the entry takes the certificate's IDs, trust settings and validity on the way.
#include <cstring>

#include "keysets/pkcs15.h"

namespace qv {
namespace {

// Gathers what a certificate's attributes need by messages to the certificate object, stores it in
// the table entry, then encodes a label SEQUENCE and a class SEQUENCE into the caller's buffer.
// writeCertClassContent runs twice on the same entry and settings: into a null stream to learn the
// length for the class header, then into the real buffer. The entry must therefore be complete
// before the first run and unchanged until the second, or the header would state a wrong length.
struct CertSettings {
  bool isCA;
  int32_t trustedUsage;  // 0: none
  bool isImplicitlyTrusted;
};

// CommonCertificateAttributes' content: iD, authority, trustedUsage [1], identifiers [2],
// implicitTrust [3], then the validity as GeneralizedTime and [4] IMPLICIT GeneralizedTime.
[[nodiscard]] int32_t writeCertClassContent(Stream* stream, const Pkcs15Info* entry,
                                            const CertSettings& settings) noexcept {
  // The fields follow the order of the ASN.1 type. Each write is skipped once status holds an
  // error, so the first failure is the one returned.
  int32_t status = writeOctetString(stream, entry->iD, entry->iDlength, TAG_DEFAULT);
  // A false setting is left out rather than written as FALSE.
  if (statusOK(status) && settings.isCA) status = writeBoolean(stream, TRUE_WORD, TAG_DEFAULT);
  if (statusOK(status) && settings.trustedUsage != 0) {
    // The [1] header comes before the BIT STRING and must state its full encoded length, so a
    // trial write to a null stream measures it first.
    Stream counter;
    sMemNullOpen(&counter);
    (void)writeBitString(&counter, settings.trustedUsage, TAG_DEFAULT);
    const int32_t usageLength = stell(&counter);
    (void)sMemDisconnect(&counter);
    status = writeConstructed(stream, usageLength, 1);
    if (statusOK(status)) status = writeBitString(stream, settings.trustedUsage, TAG_DEFAULT);
  }
  // This may yield an error code instead of a length. It is reported only if no earlier write has
  // failed.
  const int32_t idLength = sizeofObjectIDs(entry);
  if (statusOK(status)) status = statusError(idLength) ? idLength : writeObjectIDs(stream, entry, idLength, 2);
  if (statusOK(status) && settings.isImplicitlyTrusted) status = writeBoolean(stream, TRUE_WORD, 3);
  // A time of zero counts as not known and is left out. The end time has tag 4, so a reader can
  // tell it from a start time even when it stands alone.
  if (statusOK(status) && entry->validFrom > 0) {
    status = writeGeneralizedTime(stream, entry->validFrom, TAG_DEFAULT);
  }
  if (statusOK(status) && entry->validTo > 0) status = writeGeneralizedTime(stream, entry->validTo, 4);
  return status;
}

// Reads a yes/no attribute. One that is not present gives false with an OK status, while other
// errors are passed on, also with false in value.
[[nodiscard]] int32_t readBooleanSetting(int32_t certHandle, int32_t attribute,
                                         bool* value) noexcept {
  int32_t flag = 0;
  const int32_t status =
      krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE), &flag, attribute);
  *value = statusOK(status) && flag != 0;
  return status == QUIL_ERROR_NOTFOUND ? QUIL_OK : status;
}

}  // namespace

int32_t writeCertAttributes(void* buffer, int32_t bufferMaxLength, int32_t* length,
                            Pkcs15Info* entry, int32_t certHandle) noexcept {
  if (buffer == nullptr || bufferMaxLength < 16 || bufferMaxLength > MAX_INTLENGTH_SHORT ||
      length == nullptr || entry == nullptr || certHandle < 2 || certHandle >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  CertSettings settings{false, 0, false};
  int32_t status = readBooleanSetting(certHandle, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, &settings.isCA);
  if (statusOK(status)) {
    const int32_t usageStatus = krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE),
                                                &settings.trustedUsage, QUIL_ATTR_CERT_TRUSTED_USAGE);
    // Cleared on failure, so that the writer sees "none" whatever the call left there. Only a
    // missing attribute is then accepted.
    if (statusError(usageStatus)) settings.trustedUsage = 0;
    if (statusError(usageStatus) && usageStatus != QUIL_ERROR_NOTFOUND) status = usageStatus;
  }
  if (statusOK(status)) {
    status = readBooleanSetting(certHandle, QUIL_ATTR_CERT_TRUSTED_IMPLICIT,
                                &settings.isImplicitlyTrusted);
  }
  if (statusOK(status)) {
    // A certificate without validity information is accepted; the writer then goes by the times
    // the entry holds.
    status = getValidityInfo(entry, certHandle);
    if (status == QUIL_ERROR_NOTFOUND) status = QUIL_OK;
  }
  if (statusError(status)) return status;

  int32_t idLength = 0;
  // An iD already in the entry is kept. Otherwise it is made from the public key information, with
  // the length held in a local until the call has succeeded.
  if (entry->iDlength <= 0) {
    status = getCertID(certHandle, QUIL_IATTR_SPKI, entry->iD, PKCS15_ID_SIZE, &idLength);
    if (statusError(status)) return status;
    entry->iDlength = idLength;
  }
  // Must come after the iD is settled, because the iD is the fallback: if the subjectKeyIdentifier
  // can't be read for whatever reason, the keyID becomes a copy of it.
  if (entry->keyIDlength <= 0) {
    MessageData msgData;
    setMessageData(&msgData, entry->keyID, PKCS15_ID_SIZE);
    if (statusOK(krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                 QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER))) {
      entry->keyIDlength = msgData.length;
    } else {
      std::memcpy(entry->keyID, entry->iD, static_cast<size_t>(entry->iDlength));
      entry->keyIDlength = entry->iDlength;
    }
  }
  struct Hashed {
    int32_t attribute;
    uint8_t* field;
    int32_t* fieldLength;
  };
  // Unlike the iD and keyID, these three are computed afresh on each call and replace what the
  // entry held.
  const Hashed hashes[] = {
      {QUIL_IATTR_ISSUERANDSERIALNUMBER, entry->iAndSID, &entry->iAndSIDlength},
      {QUIL_IATTR_SUBJECT, entry->subjectNameID, &entry->subjectNameIDlength},
      {QUIL_IATTR_ISSUER, entry->issuerNameID, &entry->issuerNameIDlength},
  };
  for (const Hashed& hash : hashes) {
    status = getCertID(certHandle, hash.attribute, hash.field, PKCS15_HASH_SIZE, hash.fieldLength);
    if (statusError(status)) return status;
  }
  entry->trustedUsage = settings.trustedUsage;
  entry->implicitTrust = settings.isImplicitlyTrusted ? TRUE_WORD : FALSE_WORD;

  // The measuring run. It passes over the same code as the real one, so optional fields are
  // counted exactly when they are written.
  Stream counter;
  sMemNullOpen(&counter);
  status = writeCertClassContent(&counter, entry, settings);
  const int32_t classLength = stell(&counter);
  (void)sMemDisconnect(&counter);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  Stream stream;
  sMemOpen(&stream, buffer, bufferMaxLength);
  // Without a label the first SEQUENCE is still written, with a content length of 0.
  const int32_t label = entry->labelLength > 0 ? sizeofObject(entry->labelLength) : 0;
  status = writeSequence(&stream, label);
  if (statusOK(status) && label > 0) {
    status = writeCharacterString(&stream, entry->label, entry->labelLength, BER_STRING_UTF8);
  }
  if (statusOK(status)) status = writeSequence(&stream, classLength);
  if (statusOK(status)) status = writeCertClassContent(&stream, entry, settings);
  *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return statusError(status) ? QUIL_ERROR_INTERNAL : QUIL_OK;
}

}  // namespace qv
