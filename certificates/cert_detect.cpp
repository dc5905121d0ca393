// Finding where an encoded certificate object lies in the data and what type it is, from the
// shape of its DER alone.
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/io_internal.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

constexpr int32_t kMinCertSetLength = 256;
constexpr int32_t kMaxObjectLength = 0x7FEFFFFF;
constexpr int32_t kShortObjectLimit = 16384;

// minLengthMapTable: the smallest object of each type 0..16. An RTCS response about one
// certificate is 29 bytes.
constexpr int32_t minLengthMapTable[QUIL_CERTTYPE_LAST + 1] = {
    256, 256, 256, 256, 32, 64, 16, 64, 16, 32, MIN_ENCODED_RTCS_RESPONSE_SIZE, 32, 64, 32, 256, 256, 16};

// Encoded OIDs, tag and length included.
constexpr uint8_t oidData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr uint8_t oidSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr uint8_t oidCertBag[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                  0x01, 0x0C, 0x0A, 0x01, 0x03};
constexpr uint8_t oidX509Certificate[] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                          0x0D, 0x01, 0x09, 0x16, 0x01};

constexpr int32_t kPfxVersion = 3;
constexpr int32_t kMaxSignedDataVersion = 3;
constexpr int32_t kMaxTrailingEoc = 3;

// Skips the whole object at the position.
[[nodiscard]] int32_t skipObject(Stream* stream) noexcept {
  int32_t length = 0;
  const int32_t status = getStreamObjectLength(stream, &length);
  if (statusError(status)) return status;
  return sSkip(stream, length, MAX_INTLENGTH_SHORT);
}

// Reads an OID and tells whether it is the given one; anything but an OID is BADDATA.
[[nodiscard]] int32_t readOidIs(Stream* stream, const uint8_t* oid, int32_t oidLength,
                                bool* matches) noexcept {
  uint8_t buffer[MAX_OID_SIZE];
  int32_t length = 0;
  *matches = false;
  const int32_t status = readEncodedOID(stream, buffer, MAX_OID_SIZE, &length,
                                        BER_OBJECT_IDENTIFIER);
  if (statusError(status)) return status;
  *matches = length == oidLength && std::memcmp(buffer, oid, static_cast<size_t>(length)) == 0;
  return QUIL_OK;
}

[[nodiscard]] int32_t readRequiredOid(Stream* stream, const uint8_t* oid,
                                      int32_t oidLength) noexcept {
  bool matches = false;
  const int32_t status = readOidIs(stream, oid, oidLength, &matches);
  if (statusError(status)) return status;
  return matches ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

// PFX ::= SEQUENCE { version INTEGER (3), authSafe ContentInfo, macData MacData OPTIONAL }
// Only the unencrypted form can be read: the first certBag of the first data SafeContents.
[[nodiscard]] int32_t locatePkcs12Cert(Stream* stream, int32_t* objectOffset,
                                       int32_t* objectLength) noexcept {
  int32_t version = 0;
  int32_t status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusOK(status) && version != kPfxVersion) status = sSetError(stream, QUIL_ERROR_BADDATA);
  //   authSafe ContentInfo { data, [0] EXPLICIT OCTET STRING { AuthenticatedSafe } }
  if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
  if (statusOK(status)) status = readRequiredOid(stream, oidData, sizeof(oidData));
  if (statusOK(status)) status = readConstructedExt(stream, nullptr, 0, LENGTH_NONZERO);
  if (statusOK(status)) status = readOctetStringHole(stream, nullptr, 1, TAG_DEFAULT);
  //   AuthenticatedSafe ::= SEQUENCE OF ContentInfo
  if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
  bool isData = false;
  if (statusOK(status)) status = readOidIs(stream, oidData, sizeof(oidData), &isData);
  if (statusError(status)) return status;
  if (!isData) {
    // Certificates under a password (encryptedData) aren't something import can open.
    return QUIL_ERROR_NOTAVAIL;
  }
  status = readConstructedExt(stream, nullptr, 0, LENGTH_NONZERO);
  if (statusOK(status)) status = readOctetStringHole(stream, nullptr, 1, TAG_DEFAULT);
  //   SafeContents ::= SEQUENCE OF SafeBag
  //   SafeBag ::= SEQUENCE { bagId certBag, bagValue [0] EXPLICIT CertBag, ... }
  if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
  bool isCertBag = false;
  if (statusOK(status)) status = readOidIs(stream, oidCertBag, sizeof(oidCertBag), &isCertBag);
  if (statusError(status)) return status;
  if (!isCertBag) return QUIL_ERROR_NOTAVAIL;
  //   CertBag ::= SEQUENCE { certId x509Certificate, certValue [0] EXPLICIT OCTET STRING }
  status = readConstructedExt(stream, nullptr, 0, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
  if (statusOK(status)) {
    status = readRequiredOid(stream, oidX509Certificate, sizeof(oidX509Certificate));
  }
  if (statusOK(status)) status = readConstructedExt(stream, nullptr, 0, LENGTH_NONZERO);
  int32_t length = 0;
  if (statusOK(status)) status = readOctetStringHole(stream, &length, kMinCertSetLength, TAG_DEFAULT);
  if (statusError(status)) return status;
  *objectOffset = stell(stream);
  *objectLength = length;
  return QUIL_OK;
}

// Inside the outer SEQUENCE of a signed object: tells the types apart by their first fields.
[[nodiscard]] int32_t detectSignedType(Stream* stream, int32_t* objectType) noexcept {
  // The TBS part with its optional leading [0], [1], [2] and an INTEGER (version, serial); a
  // CRL's may be long.
  int32_t status = readLongSequence(stream, nullptr);
  for (int32_t i = 0; statusOK(status) && i < 4; i++) {
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    if (tag != makeCtag(0) && tag != makeCtag(1) && tag != makeCtag(2) && tag != BER_INTEGER) break;
    status = skipObject(stream);
  }
  if (statusError(status)) return status;
  int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  if (tag == BER_TIME_GENERALIZED) {
    *objectType = QUIL_CERTTYPE_OCSP_RESPONSE;  // ResponseData's producedAt
    return QUIL_OK;
  }
  const int32_t fieldStart = stell(stream);
  int32_t length = 0;
  status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status) && length > MAX_INTLENGTH_SHORT) status = sSetError(stream, QUIL_ERROR_BADDATA);
  if (statusOK(status)) tag = peekTag(stream);
  if (statusError(status)) return status;
  if (statusError(tag)) return tag;
  if (tag == BER_OBJECT_IDENTIFIER) {
    // signature AlgorithmIdentifier, issuer, then validity (certificate) or thisUpdate (CRL).
    status = sseek(stream, fieldStart);
    if (statusOK(status)) status = skipObject(stream);
    if (statusOK(status)) status = skipObject(stream);
    if (statusOK(status)) tag = peekTag(stream);
    if (statusError(status)) return status;
    if (statusError(tag)) return tag;
    if (tag == BER_SEQUENCE) *objectType = QUIL_CERTTYPE_CERTIFICATE;
    else if (tag == BER_TIME_UTC || tag == BER_TIME_GENERALIZED) *objectType = QUIL_CERTTYPE_CRL;
    else return sSetError(stream, QUIL_ERROR_BADDATA);
    return QUIL_OK;
  }
  if (tag == BER_SET) {
    // A Name: a request's subject, then the SubjectPublicKeyInfo (PKCS #10) or an OID.
    status = sseek(stream, fieldStart);
    if (statusOK(status)) status = skipObject(stream);
    if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
    if (statusOK(status)) tag = peekTag(stream);
    if (statusError(status)) return status;
    if (statusError(tag)) return tag;
    if (tag == BER_SEQUENCE) *objectType = QUIL_CERTTYPE_PKCS10_REQUEST;
    else if (tag == BER_OBJECT_IDENTIFIER) *objectType = QUIL_CERTTYPE_ATTRIBUTE_CERT;
    else return sSetError(stream, QUIL_ERROR_BADDATA);
    return QUIL_OK;
  }
  if (tag == makeCtag(1)) {
    *objectType = QUIL_CERTTYPE_ATTRIBUTE_CERT;  // holder entityName
    return QUIL_OK;
  }
  // A CRMF CertTemplate: its optional primitive [0] version, [1] serialNumber, or constructed
  // [2] signingAlg up to [9] extensions.
  if (tag == makeCtagPrimitive(0) || tag == makeCtagPrimitive(1) ||
      (tag >= makeCtag(2) && tag <= makeCtag(9))) {
    *objectType = QUIL_CERTTYPE_CRMF_REQUEST;
    return QUIL_OK;
  }
  return sSetError(stream, QUIL_ERROR_BADDATA);
}

[[nodiscard]] int32_t detectType(Stream* stream, int32_t outerTag, int32_t* objectOffset,
                                 int32_t* objectLength, int32_t* objectType) noexcept {
  if (outerTag == makeCtag(0)) {
    *objectType = QUIL_CERTTYPE_CMS_ATTRIBUTES;
    return QUIL_OK;
  }
  int32_t status = readLongSequence(stream, nullptr);
  int32_t tag = QUIL_OK;
  if (statusOK(status)) tag = peekTag(stream);
  if (statusError(status)) return status;
  if (statusError(tag)) return tag;
  if (tag == BER_OBJECT_IDENTIFIER) {
    *objectType = QUIL_CERTTYPE_CERTCHAIN;
    return QUIL_OK;
  }
  if (tag == BER_INTEGER) {
    status = locatePkcs12Cert(stream, objectOffset, objectLength);
    if (statusOK(status)) *objectType = QUIL_CERTTYPE_CERTIFICATE;
    return status;
  }
  return detectSignedType(stream, objectType);
}

}  // namespace

int32_t getMinObjectLength(int32_t type) noexcept {
  if (type < 0 || type > QUIL_CERTTYPE_LAST) return MAX_BUFFER_SIZE;
  return minLengthMapTable[type];
}

bool hasOuterSignature(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CERTIFICATE || type == QUIL_CERTTYPE_ATTRIBUTE_CERT ||
         type == QUIL_CERTTYPE_PKCS10_REQUEST || type == QUIL_CERTTYPE_CRL;
}

int32_t getCertObjectInfo(Stream* stream, int32_t* objectOffset, int32_t* objectLength,
                          int32_t* objectType, int32_t formatHint) noexcept {
  if (objectOffset == nullptr || objectLength == nullptr || objectType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectOffset = 0;
  *objectLength = 0;
  *objectType = QUIL_CERTTYPE_NONE;
  if (stream == nullptr || !sanityCheckStream(stream) || formatHint < QUIL_CERTTYPE_NONE ||
      formatHint > QUIL_CERTTYPE_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t startOffset = stell(stream);
  if (formatHint == QUIL_ICERTTYPE_SSL_CERTCHAIN) {
    // The TLS list has no outer structure of its own.
    *objectOffset = startOffset;
    *objectLength = sMemDataLeft(stream);
    *objectType = QUIL_ICERTTYPE_SSL_CERTCHAIN;
    return *objectLength > 0 ? QUIL_OK : QUIL_ERROR_UNDERFLOW;
  }
  const int32_t outerTag = peekTag(stream);
  if (statusError(outerTag)) return outerTag;
  // Objects beyond 16 KB are located the same way and reported as long.
  int32_t length = 0;
  int32_t status = getLongStreamObjectLength(stream, &length);
  const bool isLong = statusOK(status) && length > kShortObjectLimit;
  if (statusError(status)) return status;
  if (length < getMinObjectLength(formatHint) || length > kMaxObjectLength) {
    return QUIL_ERROR_BADDATA;
  }
  *objectOffset = startOffset;
  *objectLength = length;

  if (formatHint != QUIL_CERTTYPE_NONE) {
    *objectType = formatHint == QUIL_ICERTTYPE_REVINFO ? QUIL_CERTTYPE_CRL : formatHint;
    if (formatHint == QUIL_CERTTYPE_CERTCHAIN) {
      // A ContentInfo gives up its certificates; anything else is taken as the certificates.
      int32_t tag = QUIL_OK;
      status = readLongSequence(stream, nullptr);
      if (statusOK(status)) tag = peekTag(stream);
      if (statusOK(status) && tag == BER_OBJECT_IDENTIFIER) {
        status = processCertWrapper(stream, objectOffset, objectLength, startOffset);
      }
      if (statusError(status)) return status;
    }
    return isLong ? QUIL_ERROR_OVERFLOW : QUIL_OK;
  }
  status = detectType(stream, outerTag, objectOffset, objectLength, objectType);
  if (statusOK(status) && *objectType == QUIL_CERTTYPE_CERTCHAIN) {
    status = processCertWrapper(stream, objectOffset, objectLength, startOffset);
  }
  if (statusError(status)) return status;
  return isLong ? QUIL_ERROR_OVERFLOW : QUIL_OK;
}

int32_t processCertWrapper(Stream* stream, int32_t* objectOffset, int32_t* objectLength,
                           int32_t startOffset) noexcept {
  if (stream == nullptr || objectOffset == nullptr || objectLength == nullptr || startOffset < 0) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectOffset = 0;
  *objectLength = 0;
  //   ContentInfo ::= SEQUENCE { contentType signedData, content [0] EXPLICIT SignedData }
  int32_t status = sseek(stream, startOffset);
  if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO_INDEF_ALLOWED);
  if (statusOK(status)) status = readRequiredOid(stream, oidSignedData, sizeof(oidSignedData));
  if (statusOK(status)) status = readConstructedExt(stream, nullptr, 0, LENGTH_NONZERO_INDEF_ALLOWED);
  //   SignedData ::= SEQUENCE { version INTEGER (1..3), digestAlgorithms SET, encapContentInfo,
  //                             certificates [0] IMPLICIT CertificateSet, ... }
  if (statusOK(status)) status = readSequenceExt(stream, nullptr, LENGTH_NONZERO_INDEF_ALLOWED);
  int32_t version = 0;
  if (statusOK(status)) status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusOK(status) && (version < 1 || version > kMaxSignedDataVersion)) {
    status = sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (statusOK(status)) status = readUniversal(stream);
  //   EncapsulatedContentInfo ::= SEQUENCE { eContentType data, eContent [0] EXPLICIT OPTIONAL }
  int32_t length = 0;
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO_INDEF_ALLOWED);
  const int32_t contentStart = stell(stream);
  if (statusOK(status)) status = readRequiredOid(stream, oidData, sizeof(oidData));
  if (statusError(status)) return status;
  if (length != LENGTH_INDEFINITE) {
    const int32_t left = length - (stell(stream) - contentStart);
    if (left < 0) return sSetError(stream, QUIL_ERROR_BADDATA);
    if (left > 0) status = sSkip(stream, left, MAX_INTLENGTH);
  } else {
    // Indefinite: any content, then the end-of-contents markers of what was left open.
    int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    if (tag == makeCtag(0)) {
      int32_t contentLength = 0;
      status = readConstructedExt(stream, &contentLength, 0, LENGTH_NONZERO_INDEF_ALLOWED);
      if (statusOK(status) && contentLength != LENGTH_INDEFINITE) {
        status = sSkip(stream, contentLength, MAX_INTLENGTH);
      } else if (statusOK(status)) {
        status = skipObject(stream);
      }
    }
    for (int32_t i = 0; statusOK(status) && i < kMaxTrailingEoc; i++) {
      const int32_t eoc = checkEOC(stream);
      if (statusError(eoc)) return eoc;
      if (eoc != TRUE_WORD) break;
    }
  }
  if (statusOK(status)) status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
  if (statusError(status)) return status;
  if (length < kMinCertSetLength || length > MAX_INTLENGTH) return sSetError(stream, QUIL_ERROR_BADDATA);
  *objectOffset = stell(stream);
  *objectLength = length;
  return QUIL_OK;
}

}  // namespace qv
