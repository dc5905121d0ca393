// The field readers that the body readers of every certificate type share. A malformed field
// records its attribute as the error locus.
#include <cstdlib>
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/dn.h"
#include "certificates/io_internal.h"
#include "core/services/object_stream.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

// Bounds what skipCrmfJunk passes over: the eighth unwanted object is an error, so at most seven
// are skipped.
constexpr int32_t kMaxJunkObjects = 8;
// Once fewer than this many bytes remain before the end, skipCrmfJunk stops looking.
constexpr int32_t kJunkEndMargin = 11;

// Data faults get the field's locus; other statuses pass unmarked.
[[nodiscard]] int32_t fieldError(CertificateInfo* certInfo, int32_t locus, int32_t status) noexcept {
  if (status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_UNDERFLOW) {
    return setCertError(certInfo, locus, QUIL_ERRTYPE_ATTR_VALUE, status);
  }
  return status;
}

// Notes where the object at the position lies inside the encoding, then leaves it to be read.
[[nodiscard]] int32_t noteObject(Stream* stream, const uint8_t** dataPtr,
                                 int32_t* dataLength) noexcept {
  // Both outputs are written only after the length and the block have been obtained, so a failure
  // leaves them as they were. The pointer refers to the stream's own data, which has to outlive
  // every use of it.
  int32_t length = 0;
  int32_t status = getStreamObjectLength(stream, &length);
  void* data = nullptr;
  if (statusOK(status)) status = sMemGetDataBlock(stream, &data, length);
  if (statusError(status)) return status;
  *dataPtr = static_cast<const uint8_t*>(data);
  *dataLength = length;
  return QUIL_OK;
}

// The serial as read, INTEGER content with its sign: setting one through the interface takes a
// magnitude instead, which would turn -1 (FF) into 255 (00 FF).
[[nodiscard]] int32_t storeSerialContent(CertificateInfo* certInfo, const uint8_t* content,
                                         int32_t length) noexcept {
  // The two object types that hold a serial keep it in separate parts, so the destination is
  // gathered into three pointers and the rest of the function serves both. For any other type
  // serial stays null and is refused below.
  uint8_t* inlineBuffer = nullptr;
  uint8_t** serial = nullptr;
  int32_t* serialLength = nullptr;
  if (CertCertInfo* part = certCertInfo(certInfo); part != nullptr) {
    inlineBuffer = part->serialNumberBuffer;
    serial = &part->serialNumber;
    serialLength = &part->serialNumberLength;
  } else if (CertRequestInfo* requestPart = certRequestInfo(certInfo); requestPart != nullptr) {
    inlineBuffer = requestPart->serialNumberBuffer;
    serial = &requestPart->serialNumber;
    serialLength = &requestPart->serialNumberLength;
  }
  // A serial that is already set is never replaced, which would lose a heap buffer still held
  // there. The length bounds also keep the copy within the source array of readSerialNumber.
  if (serial == nullptr || *serial != nullptr || length < 1 || length > MAX_SERIALNO_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t* target = inlineBuffer;
  // Short serials use the buffer inside the part and longer ones the heap. Whoever releases the
  // serial must therefore free it only when the pointer is not that inline buffer.
  if (length > SERIALNO_INLINE_SIZE) {
    target = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (target == nullptr) return QUIL_ERROR_MEMORY;
  }
  std::memcpy(target, content, static_cast<size_t>(length));
  *serial = target;
  *serialLength = length;
  return QUIL_OK;
}

}  // namespace

// The tag selects the form: 0 is an optional INTEGER inside an explicit [0], 2 an optional bare
// INTEGER, and -1 an INTEGER that must be there. The upper limit maxVersion counts from 1, while
// the encoded value counts from 0.
int32_t readVersion(Stream* stream, CertificateInfo* certInfo, int32_t tag,
                    int32_t maxVersion) noexcept {
  if (stream == nullptr || certInfo == nullptr || (tag != 0 && tag != 2 && tag != -1) ||
      maxVersion < 1 || maxVersion > 3) {
    return QUIL_ERROR_INTERNAL;
  }
  // Set before anything is read, since an absent optional version means version 1.
  certInfo->version = 1;
  if (tag != -1) {
    const int32_t next = peekTag(stream);
    if (statusError(next)) return fieldError(certInfo, QUIL_ATTR_CERT_VERSION, next);
    // Another tag means the field was left out. The tag was only peeked at, so the next reader
    // still finds that object whole.
    if (next != (tag == 0 ? makeCtag(0) : BER_INTEGER)) return QUIL_OK;
  }
  int32_t status = QUIL_OK;
  if (tag == 0) status = readConstructedExt(stream, nullptr, 0, LENGTH_NONZERO);
  int32_t value = 0;
  if (statusOK(status)) status = readShortIntegerTag(stream, &value, TAG_DEFAULT);
  // With maxVersion 3 the encoded values up to 2 pass, and 2 is stored as version 3; with
  // maxVersion 1 only 0 passes.
  if (statusOK(status) && value >= maxVersion) status = sSetError(stream, QUIL_ERROR_BADDATA);
  if (statusError(status)) return fieldError(certInfo, QUIL_ATTR_CERT_VERSION, status);
  certInfo->version = value + 1;
  return QUIL_OK;
}

//   CertificateSerialNumber ::= INTEGER
// Kept as its content, sign included (RFC 5280 4.1.2.2 allows none of the cutting or padding
// that would make -1 and 255 the same serial).
int32_t readSerialNumber(Stream* stream, CertificateInfo* certInfo, int32_t tag) noexcept {
  // Context tags stop at 30 because BER uses 31 to announce a tag number of several bytes, which
  // would not fit the single tag byte built below.
  if (stream == nullptr || certInfo == nullptr || (tag != TAG_DEFAULT && (tag < 0 || tag > 30))) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t tagByte = tag == TAG_DEFAULT ? BER_INTEGER : makeCtagPrimitive(tag);
  int32_t length = 0;
  // Reads only the header and leaves the content for sread, which keeps the leading bytes that an
  // integer reader might strip.
  int32_t status = readGenericHoleExt(stream, &length, 0, tagByte, LENGTH_ZERO_ALLOWED);
  // Must come before the read, as the content goes into an array of exactly this size.
  if (statusOK(status) && length > MAX_SERIALNO_SIZE) status = sSetError(stream, QUIL_ERROR_BADDATA);
  uint8_t serial[MAX_SERIALNO_SIZE] = {0};
  if (statusOK(status) && length > 0) status = sread(stream, serial, length);
  if (statusError(status)) return fieldError(certInfo, QUIL_ATTR_CERT_SERIALNUMBER, status);
  // An INTEGER without content is stored as one byte, taken from the zeroed array, so it becomes
  // the serial 00 and not a missing one.
  return storeSerialContent(certInfo, serial, length > 0 ? length : 1);
}

int32_t readIssuerDN(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (stream == nullptr || certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // The encoding has to be noted first, because readDN moves the stream past the name. Both forms
  // are kept: the exact bytes and the decoded list that compareDN works on.
  int32_t status = noteObject(stream, &certInfo->issuerDnEncoding,
                              &certInfo->issuerDnEncodingLength);
  if (statusOK(status)) status = readDN(stream, &certInfo->issuerDn);
  if (statusError(status)) return fieldError(certInfo, QUIL_ATTR_CERT_ISSUERNAME, status);
  return QUIL_OK;
}

int32_t readSubjectDN(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (stream == nullptr || certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Same order as for the issuer. When this certificate later acts as an issuer, hasIssuerDn can
  // rely on these encoded bytes.
  int32_t status = noteObject(stream, &certInfo->subjectDnEncoding,
                              &certInfo->subjectDnEncodingLength);
  if (statusOK(status)) status = readDN(stream, &certInfo->subjectDn);
  if (statusError(status)) return fieldError(certInfo, QUIL_ATTR_CERT_SUBJECTNAME, status);
  return QUIL_OK;
}

int32_t readValidityTime(Stream* stream, int64_t* timeValue) noexcept {
  // Time is a CHOICE without a tag of its own, so the tag of the value decides between UTCTime and
  // GeneralizedTime. No locus is set here, since only the caller knows which field it is reading.
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  if (tag == BER_TIME_UTC) return readUTCTimeTag(stream, timeValue, TAG_DEFAULT);
  if (tag == BER_TIME_GENERALIZED) return readGeneralizedTimeTag(stream, timeValue, TAG_DEFAULT);
  return sSetError(stream, QUIL_ERROR_BADDATA);
}

//   Validity ::= SEQUENCE { notBefore Time, notAfter Time }
int32_t readValidity(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (stream == nullptr || certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // A fault in the SEQUENCE header is reported against the start of the validity, together with
  // faults in notBefore itself. Whether the two times are in order is not examined here.
  int32_t status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
  if (statusOK(status)) status = readValidityTime(stream, &certInfo->validFrom);
  if (statusError(status)) return fieldError(certInfo, QUIL_ATTR_CERT_VALIDFROM, status);
  status = readValidityTime(stream, &certInfo->validTo);
  if (statusError(status)) return fieldError(certInfo, QUIL_ATTR_CERT_VALIDTO, status);
  return QUIL_OK;
}

//   SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//                                       subjectPublicKey BIT STRING }
int32_t readPublicKeyInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (stream == nullptr || certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Done for both branches below, so hasPublicKey is satisfied even when no key context is
  // created.
  int32_t status = noteObject(stream, &certInfo->keyInfo, &certInfo->keyInfoLength);
  if (statusError(status)) return fieldError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, status);
  if (certHasFlag(certInfo, CERTFLAG_KEY_AS_DATA)) {
    // Only the algorithm is of interest: the key stays in the encoding.
    int32_t algorithm = 0;
    int32_t parameterLength = 0;
    int32_t length = 0;
    // The branch steps through the structure by hand: outer header, algorithm, any parameters,
    // then the BIT STRING, whose content is skipped. The stream so ends up behind the whole key,
    // ready for the next field.
    status = readGenericHoleExt(stream, nullptr, MIN_KEYINFO_SIZE, TAG_DEFAULT, LENGTH_NONZERO);
    if (statusOK(status)) {
      status = readAlgoIDparam(stream, &algorithm, &parameterLength, ALGOID_KIND_PKC);
    }
    if (statusOK(status) && parameterLength > 0) {
      status = sSkip(stream, parameterLength, MAX_INTLENGTH_SHORT);
    }
    if (statusOK(status)) status = readBitStringHole(stream, &length, 1, TAG_DEFAULT);
    if (statusOK(status)) status = sSkip(stream, length, MAX_INTLENGTH_SHORT);
    if (statusError(status)) {
      return fieldError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, status);
    }
    // Stored only after the entire structure has parsed. With no context present, usageFromKey and
    // canCheckSignatures decide by this value.
    certInfo->keyAlgorithm = algorithm;
    return QUIL_OK;
  }
  status = iQuilReadSubjectPublicKey(stream, &certInfo->keyContext, SYSTEM_DEVICE_HANDLE,
                                     FALSE_WORD);
  if (statusError(status)) return fieldError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, status);
  int32_t algorithm = 0;
  status = krnlSendMessage(certInfo->keyContext, internalMessage(MSG_GET_ATTRIBUTE), &algorithm,
                           QUIL_ATTR_CTX_ALGO);
  // Returned without a locus, because the failure comes from the key object and not from a field
  // of the encoding.
  if (statusError(status)) return status;
  certInfo->keyAlgorithm = algorithm;
  MessageData msgData;
  // The message data points straight at keyId, so the answer lands in the certificate, where
  // addKeyDerivedAttributes takes it as the subjectKeyIdentifier.
  setMessageData(&msgData, certInfo->keyId, KEYID_SIZE);
  (void)krnlSendMessage(certInfo->keyContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                        QUIL_IATTR_KEYID);
  return QUIL_OK;
}

// Skips objects until one of up to three wanted tags comes next, which is left unread. The end is
// an absolute stream position, not a length. QUIL_OK can also mean that the end came near without
// a match, so the caller still has to look at the next tag.
int32_t skipCrmfJunk(Stream* stream, int32_t end, int32_t tag, int32_t tag2,
                     int32_t tag3) noexcept {
  if (stream == nullptr || end < 1 || end > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  for (int32_t count = 0; count < FAILSAFE_ITERATIONS_SMALL; count++) {
    // With end at 100 the search goes on at position 89 and stops from 90 onwards.
    if (stell(stream) > end - kJunkEndMargin) return QUIL_OK;
    const int32_t next = peekTag(stream);
    if (statusError(next)) return next;
    // Slots set to TAG_NONE are unused and are left out of the comparison.
    if ((tag != TAG_NONE && next == tag) || (tag2 != TAG_NONE && next == tag2) ||
        (tag3 != TAG_NONE && next == tag3)) {
      return QUIL_OK;
    }
    // Tested before the object is read: counts 0 to 6 each skip one, and at count 7 the sum
    // reaches 8 and the data is refused.
    if (count + 1 >= kMaxJunkObjects) return sSetError(stream, QUIL_ERROR_BADDATA);
    const int32_t status = readUniversal(stream);
    if (statusError(status)) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace qv
