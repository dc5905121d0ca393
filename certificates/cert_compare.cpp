// MSG_COMPARE on a certificate object: subject name, issuerAndSerialNumber, subject key
// identifier, fingerprints and another certificate object.
#include <cstring>
#include <iterator>

#include "certificates/components.h"
#include "certificates/object_internal.h"
#include "core/services/services.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Answers whether a certificate object matches a given value or another object. compareCertInfo
// checks the arguments, then hands the data to one helper for the compare type; the object compare
// instead sends our SHA-1 fingerprint to the other handle as a message. Each helper returns a
// plain bool, which matchResult turns into one of the two codes below. A missing field, a failed
// read, malformed data or an unsupported compare type therefore looks the same to the caller as a
// real mismatch.
inline constexpr int32_t CMP_EQUAL = 0;
inline constexpr int32_t CMP_NOT_EQUAL = -1;
// Both our computed size and the caller's length must lie within these bounds before any parsing
// starts.
inline constexpr int32_t MIN_IANDS_SIZE = 16;
inline constexpr int32_t MAX_IANDS_SIZE = 16384;
inline constexpr int32_t MAX_SKID_SIZE = 128;
inline constexpr int32_t MAX_FINGERPRINT_SIZE = 64;

// The fingerprint attribute each fingerprint compare reads; the object compare sends SHA-1.
struct FingerprintMap {
  int32_t compareType;
  int32_t attribute;
};
constexpr FingerprintMap kFingerprintMapTable[] = {
    {MSG_COMPARE_FINGERPRINT_SHA1, QUIL_ATTR_CERT_FINGERPRINT_SHA1},
    {MSG_COMPARE_FINGERPRINT_SHA2, QUIL_ATTR_CERT_FINGERPRINT_SHA2},
    {MSG_COMPARE_FINGERPRINT_SHAng, QUIL_ATTR_CERT_FINGERPRINT_SHANG},
    {MSG_COMPARE_CERTOBJ, QUIL_ATTR_CERT_FINGERPRINT_SHA1},
};

// The 0 for an unlisted type is only a fallback: the callers here pass compare types that have a
// row.
[[nodiscard]] int32_t fingerprintAttribute(int32_t compareType) noexcept {
  for (const FingerprintMap& row : kFingerprintMapTable) {
    if (row.compareType == compareType) return row.attribute;
  }
  return 0;
}

[[nodiscard]] int32_t matchResult(bool equal) noexcept { return equal ? CMP_EQUAL : CMP_NOT_EQUAL; }

// Empty never equals empty, so a field the certificate lacks cannot match by being absent on both
// sides. The lengths are compared before memcmp runs, which keeps the read within both buffers.
[[nodiscard]] bool bytesEqual(const void* a, int32_t aLength, const void* b,
                              int32_t bLength) noexcept {
  return a != nullptr && b != nullptr && aLength > 0 && aLength == bLength &&
         std::memcmp(a, b, static_cast<size_t>(aLength)) == 0;
}

// SHA-1 is hashed here from the encoding itself; the longer hashes come from the component code.
[[nodiscard]] int32_t readFingerprint(const CertificateInfo* certInfo, int32_t attribute,
                                      uint8_t* buffer, int32_t* length) noexcept {
  *length = 0;
  if (attribute == QUIL_ATTR_CERT_FINGERPRINT_SHA1) {
    if (certInfo->encodedObject == nullptr) return QUIL_ERROR_NOTINITED;
    hashData(buffer, KEYID_SIZE, certInfo->encodedObject, certInfo->encodedObjectLength);
    *length = KEYID_SIZE;
    return QUIL_OK;
  }
  // The capacity is not a parameter, so a caller's buffer must hold MAX_FINGERPRINT_SIZE bytes
  // whichever attribute it asks for.
  return getCertComponentString(const_cast<CertificateInfo*>(certInfo), attribute, buffer,
                                MAX_FINGERPRINT_SIZE, length);
}

//   IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber CertificateSerialNumber }
[[nodiscard]] bool compareIssuerAndSerial(const CertificateInfo* certInfo, const void* data,
                                          int32_t dataLength) noexcept {
  const CertCertInfo* certCert = certCertInfo(certInfo);
  if (certCert == nullptr || certInfo->issuerDnEncoding == nullptr ||
      certCert->serialNumber == nullptr) {
    return false;
  }
  // A peer's INTEGER may carry a leading zero ours lacks, or lack one ours has.
  const int32_t expected = sizeofObject(static_cast<int64_t>(certInfo->issuerDnEncodingLength) +
                                        sizeofObject(certCert->serialNumberLength));
  // A difference of two bytes is allowed because one extra zero byte can also lengthen the header:
  // 127 content bytes encode to 129 in all, 128 to 131. With a 60-byte issuer and an 8-byte
  // serial, expected is 72, and lengths 70 to 74 go on to the parse.
  if (expected < MIN_IANDS_SIZE || expected > MAX_IANDS_SIZE || dataLength < MIN_IANDS_SIZE ||
      dataLength > MAX_IANDS_SIZE || expected < dataLength - 2 || expected > dataLength + 2) {
    return false;
  }
  Stream stream;
  sMemConnect(&stream, data, dataLength);
  int32_t length = 0, issuerLength = 0;
  void* issuer = nullptr;
  void* serial = nullptr;
  bool match = false;
  // The order matters, as each step reads where the one before it stopped. The issuer is compared
  // while still in place, and sSkip then steps over it to reach the serial's INTEGER. The first
  // failure ends the chain and leaves match false.
  if (statusOK(readSequenceExt(&stream, &length, LENGTH_NONZERO)) &&
      statusOK(getStreamObjectLength(&stream, &issuerLength)) &&
      statusOK(sMemGetDataBlock(&stream, &issuer, issuerLength)) &&
      bytesEqual(issuer, issuerLength, certInfo->issuerDnEncoding,
                 certInfo->issuerDnEncodingLength) &&
      statusOK(sSkip(&stream, issuerLength, MAX_INTLENGTH_SHORT)) &&
      statusOK(readGenericHoleExt(&stream, &length, 1, BER_INTEGER, LENGTH_NONZERO)) &&
      statusOK(sMemGetDataBlock(&stream, &serial, length))) {
    // The serial goes to compareSerialNumber and not to bytesEqual, which would reject two lengths
    // that differ only by the leading zero.
    match = compareSerialNumber(certCert->serialNumber, certCert->serialNumberLength, serial,
                                length) == TRUE_WORD;
  }
  (void)sMemDisconnect(&stream);
  return match;
}

[[nodiscard]] bool compareSubjectKeyId(const CertificateInfo* certInfo, const void* data,
                                       int32_t dataLength) noexcept {
  uint8_t keyId[MAX_SKID_SIZE];
  int32_t keyIdLength = 0;
  const int32_t status = getCertComponentString(const_cast<CertificateInfo*>(certInfo),
                                                QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, keyId,
                                                MAX_SKID_SIZE, &keyIdLength);
  // A certificate from which no identifier can be read gives no match, not an error.
  return statusOK(status) && bytesEqual(keyId, keyIdLength, data, dataLength);
}

[[nodiscard]] bool compareFingerprint(const CertificateInfo* certInfo, int32_t compareType,
                                      const void* data, int32_t dataLength) noexcept {
  // This covers the longer hashes as well, since readFingerprint looks at the encoding only for
  // SHA-1.
  if (certInfo->encodedObject == nullptr) return false;
  uint8_t fingerprint[MAX_FINGERPRINT_SIZE];
  int32_t fingerprintLength = 0;
  const int32_t status =
      readFingerprint(certInfo, fingerprintAttribute(compareType), fingerprint, &fingerprintLength);
  return statusOK(status) && bytesEqual(fingerprint, fingerprintLength, data, dataLength);
}

// The other object compares our SHA-1 fingerprint with its own.
[[nodiscard]] bool compareCertObject(const CertificateInfo* certInfo, int32_t handle) noexcept {
  if (certInfo->encodedObject == nullptr) return false;
  uint8_t fingerprint[MAX_FINGERPRINT_SIZE];
  int32_t fingerprintLength = 0;
  if (statusError(readFingerprint(certInfo, fingerprintAttribute(MSG_COMPARE_CERTOBJ), fingerprint,
                                  &fingerprintLength))) {
    return false;
  }
  MessageData msgData;
  setMessageData(&msgData, fingerprint, fingerprintLength);
  // The other object is sent the SHA-1 compare and not MSG_COMPARE_CERTOBJ, so a certificate there
  // compares bytes and does not send a message back. Any status but QUIL_OK counts as different.
  return krnlSendMessage(handle, internalMessage(MSG_COMPARE), &msgData,
                         MSG_COMPARE_FINGERPRINT_SHA1) == QUIL_OK;
}

}  // namespace

int32_t compareCertInfo(const CertificateInfo* certInfo, int32_t compareType, const void* data,
                        int32_t dataLength, int32_t handle) noexcept {
  if (compareType == MSG_COMPARE_CERTOBJ) {
    // The two forms exclude each other: an object compare takes a handle and no data, the rest
    // take data and QUIL_UNUSED as the handle.
    if (data != nullptr || handle <= DEFAULT_USER_HANDLE || handle >= MAX_NO_OBJECTS) {
      return CMP_NOT_EQUAL;
    }
    return matchResult(compareCertObject(certInfo, handle));
  }
  if (data == nullptr || dataLength < 1 || dataLength > MAX_INTLENGTH_SHORT ||
      handle != QUIL_UNUSED) {
    return CMP_NOT_EQUAL;
  }
  switch (compareType) {
    case MSG_COMPARE_SUBJECT:
      // Encodings are compared byte for byte, so the same name encoded with another string type
      // does not match. An object without an encoded subject fails on the null pointer.
      return matchResult(bytesEqual(certInfo->subjectDnEncoding, certInfo->subjectDnEncodingLength,
                                    data, dataLength));
    case MSG_COMPARE_ISSUERANDSERIALNUMBER:
      // Attribute certificates are refused here although they are created with the same
      // CertCertInfo part.
      if (certInfo->type != QUIL_CERTTYPE_CERTIFICATE &&
          certInfo->type != QUIL_CERTTYPE_CERTCHAIN) {
        return CMP_NOT_EQUAL;
      }
      return matchResult(compareIssuerAndSerial(certInfo, data, dataLength));
    case MSG_COMPARE_SUBJECTKEYIDENTIFIER:
      return matchResult(compareSubjectKeyId(certInfo, data, dataLength));
    case MSG_COMPARE_FINGERPRINT_SHA1:
    case MSG_COMPARE_FINGERPRINT_SHA2:
    case MSG_COMPARE_FINGERPRINT_SHAng:
      return matchResult(compareFingerprint(certInfo, compareType, data, dataLength));
    default:
      // Hashes, ICVs and key IDs belong to the key's context, not to the certificate.
      return CMP_NOT_EQUAL;
  }
}

}  // namespace qv
