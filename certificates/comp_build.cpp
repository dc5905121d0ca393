// Encodings built from an object's fields for other objects to quote: issuerAndSerialNumber
// (CMS) and ESSCertID (RFC 2634 signingCertificate).
#include "certificates/comp_get_internal.h"
#include "certificates/components.h"
#include "certificates/entries.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

// Builds two DER structures that identify an object by its issuer name and serial number, one of
// them also carrying its SHA-1 hash. Both public functions fetch the serial through getSerial,
// check that an encoded issuer DN is present, and hand a writer lambda to buildEncoding. That
// helper runs the lambda twice, once to measure and once to write, so a null buffer works as a
// size query. The serial and DN are read through pointers into the object, which must stay
// unchanged during the call.
constexpr int32_t kSha1Size = 20;

// The serial: the object's own, or a CRL's current (else first) entry's ID.
int32_t getSerial(const CertificateInfo* certInfo, const uint8_t** serial,
                  int32_t* serialLength) noexcept {
  *serial = nullptr;
  *serialLength = 0;
  if (const CertCertInfo* certCert = certCertInfo(certInfo); certCert != nullptr) {
    *serial = certCert->serialNumber;
    *serialLength = certCert->serialNumberLength;
  } else if (const CertRequestInfo* certReq = certRequestInfo(certInfo); certReq != nullptr) {
    *serial = certReq->serialNumber;
    *serialLength = certReq->serialNumberLength;
  } else if (const CertRevInfo* certRev = certRevInfo(certInfo);
             certRev != nullptr && certInfo->type == QUIL_CERTTYPE_CRL) {
    // With no entry selected, the head of the revocation list supplies the serial instead.
    const RevocationInfo* entry = certRev->currentRevocation.get();
    if (entry == nullptr) entry = certRev->revocations.get();
    if (entry != nullptr) {
      *serial = entry->id;
      *serialLength = entry->idLength;
    }
  }
  // A CRL without entries, or an object of another kind, leaves the pointer null and fails here,
  // so callers can read serial[0] without a check of their own.
  return (*serial == nullptr || *serialLength < 1 || *serialLength > MAX_SERIALNO_SIZE)
             ? QUIL_ERROR_INTERNAL
             : QUIL_OK;
}

// DER integers are signed, so a serial whose first byte has its top bit set needs a zero byte in
// front: 8 bytes starting with 0x9C count as 9, 8 bytes starting with 0x1C as 8. The serial must
// hold at least one byte.
int32_t integerContentSize(const uint8_t* serial, int32_t serialLength) noexcept {
  return serialLength + (((serial[0] & 0x80) != 0) ? 1 : 0);
}

// Sizes with a null stream, then writes into the caller's buffer when it is big enough.
template <typename Writer>
int32_t buildEncoding(void* buffer, int32_t bufferMaxLength, int32_t* bufferLength,
                      Writer write) noexcept {
  Stream stream{};
  sMemNullOpen(&stream);
  // The writer must produce the same bytes on both runs, because the size measured here decides
  // whether the caller's buffer is large enough.
  int32_t status = write(&stream);
  const int32_t size = stell(&stream);
  (void)sMemClose(&stream);
  if (statusError(status)) return status;
  *bufferLength = size;
  if (buffer == nullptr) return QUIL_OK;
  // Checked before the buffer is opened, so on overflow the caller's memory is untouched and the
  // reported length is 0.
  if (size > bufferMaxLength) {
    *bufferLength = 0;
    return QUIL_ERROR_OVERFLOW;
  }
  sMemOpen(&stream, buffer, bufferMaxLength);
  status = write(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) *bufferLength = 0;
  return status;
}

}  // namespace

int32_t getIssuerAndSerialNumber(CertificateInfo* certInfo, void* buffer,
                                 int32_t bufferMaxLength, int32_t* bufferLength) noexcept {
  const uint8_t* serial = nullptr;
  int32_t serialLength = 0;
  int32_t status = getSerial(certInfo, &serial, &serialLength);
  if (statusError(status)) return status;
  if (certInfo->issuerDnEncoding == nullptr || certInfo->issuerDnEncodingLength < 2) {
    return QUIL_ERROR_NOTFOUND;
  }
  //   IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber CertificateSerialNumber }
  return buildEncoding(buffer, bufferMaxLength, bufferLength, [&](Stream* stream) noexcept {
    // With a 100-byte DN and an 8-byte serial that needs a zero byte, the INTEGER takes 2 + 9 = 11
    // bytes, the content 111 and the whole structure 113.
    int32_t result = writeSequence(stream, certInfo->issuerDnEncodingLength +
                                               sizeofObject(integerContentSize(serial, serialLength)));
    if (statusOK(result)) {
      // The stored DN already includes its own SEQUENCE header, so its length is added to the
      // total as it stands.
      result = swrite(stream, certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength);
    }
    if (statusOK(result)) result = writeInteger(stream, serial, serialLength, TAG_DEFAULT);
    return result;
  });
}

int32_t getEssCertId(CertificateInfo* certInfo, void* buffer, int32_t bufferMaxLength,
                     int32_t* bufferLength) noexcept {
  const uint8_t* serial = nullptr;
  int32_t serialLength = 0;
  int32_t status = getSerial(certInfo, &serial, &serialLength);
  if (statusError(status)) return status;
  if (certInfo->issuerDnEncoding == nullptr || certInfo->issuerDnEncodingLength < 2) {
    return QUIL_ERROR_NOTFOUND;
  }
  uint8_t hash[kSha1Size];
  int32_t hashLength = 0;
  // Hashing happens once, outside the lambda, so both runs write the same value.
  status = getCertHash(certInfo, QUIL_ATTR_CERT_FINGERPRINT_SHA1, hash, kSha1Size, &hashLength);
  if (statusError(status)) return status;
  //   ESSCertID ::= SEQUENCE { certHash Hash, issuerSerial IssuerSerial OPTIONAL }
  //   IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber CertificateSerialNumber }
  const int32_t nameSize = sizeofObject(sizeofObject(certInfo->issuerDnEncodingLength));
  // For the same 100-byte DN and 11-byte INTEGER, the [4] wrapper gives 102, GeneralNames 104 and
  // this sum 115.
  const int32_t issuerSerialSize =
      nameSize + sizeofObject(integerContentSize(serial, serialLength));
  return buildEncoding(buffer, bufferMaxLength, bufferLength, [&](Stream* stream) noexcept {
    int32_t result = writeSequence(stream, sizeofObject(hashLength) + sizeofObject(issuerSerialSize));
    if (statusOK(result)) result = writeOctetString(stream, hash, hashLength, TAG_DEFAULT);
    if (statusOK(result)) result = writeSequence(stream, issuerSerialSize);
    if (statusOK(result)) result = writeSequence(stream, sizeofObject(certInfo->issuerDnEncodingLength));
    // Tag 4 is the directoryName choice of GeneralName. It wraps the complete Name, whose own
    // header is kept.
    if (statusOK(result)) result = writeConstructed(stream, certInfo->issuerDnEncodingLength, 4);
    if (statusOK(result)) {
      result = swrite(stream, certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength);
    }
    if (statusOK(result)) result = writeInteger(stream, serial, serialLength, TAG_DEFAULT);
    return result;
  });
}

}  // namespace qv
