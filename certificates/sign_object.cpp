// The final encoding of an object: its body written twice (counted, then for real), then either
// sealed in its unsigned form or signed, with an OCSP request's signer certificates after the
// signature.
#include <cstdlib>
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/checks_internal.h"
#include "encodings/asn1.h"
#include "mechanisms/mechanism.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Builds the encoded form of a certificate object in a heap buffer and hands that buffer to the
// object. createSignedObject has writeBody produce the body, then either sealUnsigned wraps or
// copies it, or createX509signature signs it and appendSignerData adds certificates behind the
// signature. The body is wiped and released on both routes before storeEncoding checks the result
// and passes ownership to the object; until then a failure frees the buffer here. A sealed object
// is also marked as checked and, for some types, read back.
constexpr int32_t LOCAL_BODY_SIZE = 1024;
constexpr int32_t RESULT_SLACK = 1024;
constexpr int32_t MIN_UNSIGNED_SIZE = 16;
constexpr int32_t MIN_SIGNED_SIZE = 64;

// popo keyEncipherment [2] POPOPrivKey: subsequentMessage [1] SubsequentMessage encrCert (0).
constexpr uint8_t kCrmfKeyEnciphermentPop[] = {0xA2, 0x03, 0x81, 0x01, 0x00};

// Whether the sealed form is the body itself rather than a SEQUENCE around it.
[[nodiscard]] bool bodyIsTheObject(int32_t type, bool isUnsigned) noexcept {
  // These types get no outer header from sealUnsigned, so writeBody checks the body as a complete
  // object instead of as the inner part of one.
  return isUnsigned && (type == QUIL_CERTTYPE_REVOCATION_REQUEST ||
                        type == QUIL_CERTTYPE_RTCS_REQUEST || type == QUIL_CERTTYPE_RTCS_RESPONSE ||
                        type == QUIL_CERTTYPE_OCSP_RESPONSE);
}

// The body as the type's writer produces it: a counting pass, then the real one of that size,
// its encoding checked at the depth it will have in the finished object.
int32_t writeBody(CertificateInfo* certInfo, const CertificateInfo* signerCertInfo,
                  int32_t signContext, bool isUnsigned, uint8_t* localBuffer, uint8_t** body,
                  int32_t* bodyLength) noexcept {
  *body = nullptr;
  *bodyLength = 0;
  const WriteCertFunction writer = getCertWriteFunction(certInfo->type);
  if (writer == nullptr) return QUIL_ERROR_INTERNAL;
  Stream stream;
  sMemNullOpen(&stream);
  int32_t status = writer(&stream, certInfo, signerCertInfo, signContext);
  const int32_t counted = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // Tested before the count becomes an allocation size. The upper limit keeps 2048 bytes below
  // MAX_BUFFER_SIZE for what is added around the body.
  if (counted < MIN_UNSIGNED_SIZE || counted > MAX_BUFFER_SIZE - 2 * RESULT_SLACK) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t* buffer = localBuffer;
  // A body of 1024 bytes still fits the caller's array, and one of 1025 goes to the heap. *body is
  // null up to here, so a failed allocation leaves the caller nothing to release.
  if (counted > LOCAL_BODY_SIZE) {
    buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(counted)));
    if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  }
  sMemOpen(&stream, buffer, counted);
  status = writer(&stream, certInfo, signerCertInfo, signContext);
  const int32_t written = stell(&stream);
  (void)sMemDisconnect(&stream);
  // Both passes must agree. If the writer counts 700 bytes and then writes 699, its two runs saw
  // different data and the body isn't used.
  if (statusOK(status) && written != counted) status = QUIL_ERROR_INTERNAL;
  if (statusOK(status) &&
      statusError(bodyIsTheObject(certInfo->type, isUnsigned)
                      ? checkCertObjectEncoding(buffer, written)
                      : checkSignedBodyEncoding(buffer, written))) {
    status = QUIL_ERROR_INTERNAL;
  }
  *body = buffer;  // handed back on failure too, so that the caller wipes it
  if (statusError(status)) return status;
  *bodyLength = written;
  return QUIL_OK;
}

// The address tells where the body lives: one that isn't the caller's array came from malloc. size
// must not exceed the buffer, since that many bytes are overwritten.
void releaseBody(uint8_t* body, int32_t size, const uint8_t* localBuffer) noexcept {
  if (body == nullptr) return;
  wipeCertData(body, size);
  if (body != localBuffer) std::free(body);
}

// The sealed form of a type that has one.
int32_t sealUnsigned(CertificateInfo* certInfo, const uint8_t* body, int32_t bodyLength,
                     uint8_t* result, int32_t resultMax, int32_t* resultLength,
                     bool* recoverData) noexcept {
  *recoverData = false;
  Stream stream;
  sMemOpen(&stream, result, resultMax);
  int32_t status = QUIL_OK;
  switch (certInfo->type) {
    case QUIL_CERTTYPE_CRMF_REQUEST:
      // The proof-of-possession bytes count toward the outer length: a 200-byte body gives 205
      // bytes of content and, with a 3-byte header, 208 in all.
      status = writeSequence(&stream, bodyLength + static_cast<int32_t>(sizeof(kCrmfKeyEnciphermentPop)));
      if (statusOK(status)) status = swrite(&stream, body, bodyLength);
      if (statusOK(status)) {
        status = swrite(&stream, kCrmfKeyEnciphermentPop, sizeof(kCrmfKeyEnciphermentPop));
      }
      certSetFlag(certInfo, CERTFLAG_SELF_SIGNED);
      *recoverData = true;
      break;
    case QUIL_CERTTYPE_REVOCATION_REQUEST:
      status = swrite(&stream, body, bodyLength);
      certSetFlag(certInfo, CERTFLAG_SELF_SIGNED);
      *recoverData = true;
      break;
    case QUIL_CERTTYPE_RTCS_REQUEST:
    case QUIL_CERTTYPE_RTCS_RESPONSE:
    case QUIL_CERTTYPE_OCSP_RESPONSE:
      status = swrite(&stream, body, bodyLength);
      break;
    case QUIL_CERTTYPE_OCSP_REQUEST:
    case QUIL_CERTTYPE_PKIUSER:
      // Both types get the same SEQUENCE, but only the PKIUSER object is read back afterwards.
      status = writeSequence(&stream, bodyLength);
      if (statusOK(status)) status = swrite(&stream, body, bodyLength);
      *recoverData = certInfo->type == QUIL_CERTTYPE_PKIUSER;
      break;
    default:
      status = QUIL_ERROR_INTERNAL;
      break;
  }
  *resultLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusOK(status) && (*resultLength < MIN_UNSIGNED_SIZE || *resultLength > MAX_INTLENGTH_SHORT)) {
    status = QUIL_ERROR_INTERNAL;
  }
  return status;
}

// [0] { SEQUENCE { signer certificate } } or [0] { SEQUENCE OF certificates } after an OCSP
// request's signature.
int32_t appendSignerData(const CertificateInfo* signerCertInfo, int32_t signerDataKind,
                         int32_t signerDataLength, uint8_t* result, int32_t resultMax,
                         int32_t* resultLength) noexcept {
  const int32_t format =
      signerDataKind == 1 ? QUIL_CERTFORMAT_CERTIFICATE : QUIL_ICERTFORMAT_CERTSEQUENCE;
  Stream stream;
  // This stream writes only the headers, directly behind the signature. exportCert then fills the
  // same buffer from where they end.
  sMemOpen(&stream, result + *resultLength, resultMax - *resultLength);
  // Kind 1 nests two headers, so the outer length must include the inner one: a 500-byte
  // certificate makes 504 bytes inside the [0] and 508 in total.
  int32_t status =
      writeConstructed(&stream,
                       signerDataKind == 1 ? sizeofObject(signerDataLength) : signerDataLength, 0);
  if (statusOK(status) && signerDataKind == 1) status = writeSequence(&stream, signerDataLength);
  const int32_t headerLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  int32_t exported = 0;
  const int32_t room = resultMax - *resultLength - headerLength;
  status = exportCert(result + *resultLength + headerLength, room, &exported, format,
                      signerCertInfo);
  if (statusError(status)) return status;
  // The headers above and the size announced to createX509signature both rest on signerDataLength,
  // so an export of another length would make them false.
  if (exported != signerDataLength) return QUIL_ERROR_INTERNAL;
  *resultLength += headerLength + exported;
  return QUIL_OK;
}

// The room the signer data takes after the signature record inside optionalSignature.
[[nodiscard]] int32_t signerDataSize(int32_t signerDataKind, int32_t signerDataLength) noexcept {
  // Must match what appendSignerData adds: for 500 bytes, kind 1 takes 508, kind 2 takes 504 and
  // kind 0 nothing.
  if (signerDataKind == 0) return 0;
  return signerDataKind == 1 ? sizeofObject(sizeofObject(signerDataLength))
                             : sizeofObject(signerDataLength);
}

// Ownership moves to the object only when the check passes. On failure the object is untouched and
// the caller still has to free result.
int32_t storeEncoding(CertificateInfo* certInfo, uint8_t* result, int32_t resultLength) noexcept {
  if (statusError(checkCertObjectEncoding(result, resultLength))) return QUIL_ERROR_INTERNAL;
  certInfo->encodedObject = result;
  certInfo->encodedObjectLength = resultLength;
  return QUIL_OK;
}

}  // namespace

int32_t createSignedObject(CertificateInfo* certInfo, const CertificateInfo* signerCertInfo,
                           int32_t signContext, int32_t signerDataKind, int32_t signerDataLength,
                           int32_t hashAlgo, bool isUnsigned) noexcept {
  // The hash and context ranges are tested only for signing, so an unsigned call may pass 0 and
  // QUIL_UNUSED, as signWithIssuer does. A nonzero signer data kind needs both a certificate and a
  // length.
  if (certInfo == nullptr || certInfo->encodedObject != nullptr || signerDataKind < 0 ||
      signerDataKind > 2 || signerDataLength < 0 || signerDataLength > MAX_INTLENGTH_SHORT ||
      (signerDataKind != 0 && (signerCertInfo == nullptr || signerDataLength < 1)) ||
      (!isUnsigned && (hashAlgo < 200 || hashAlgo > 299 || signContext < 2 ||
                       signContext > 1023))) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t localBuffer[LOCAL_BODY_SIZE];
  uint8_t* body = nullptr;
  int32_t bodyLength = 0;
  int32_t status = writeBody(certInfo, signerCertInfo, signContext, isUnsigned, localBuffer,
                             &body, &bodyLength);
  if (statusError(status)) {
    releaseBody(body, LOCAL_BODY_SIZE, localBuffer);
    return status;
  }
  const int32_t bodySize = bodyLength;
  // The slack is the room for headers and signature: a 600-byte body without signer data gets 1624
  // bytes.
  const int32_t resultMax = bodyLength + signerDataSize(signerDataKind, signerDataLength) +
                            RESULT_SLACK;
  auto* result = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(resultMax)));
  if (result == nullptr) {
    releaseBody(body, bodySize, localBuffer);
    return QUIL_ERROR_MEMORY;
  }
  int32_t resultLength = 0;
  bool recoverData = false;
  if (isUnsigned) {
    status = sealUnsigned(certInfo, body, bodyLength, result, resultMax, &resultLength,
                          &recoverData);
  } else {
    X509SigFormatInfo formatInfo{};
    // Stays null for types whose signature needs no extra tagging; the two request types below
    // point it at formatInfo.
    const X509SigFormatInfo* format = nullptr;
    if (certInfo->type == QUIL_CERTTYPE_CRMF_REQUEST) {
      // ProofOfPossession: signature [1] POPOSigningKey
      formatInfo = X509SigFormatInfo{1, FALSE_WORD, 0};
      format = &formatInfo;
    } else if (certInfo->type == QUIL_CERTTYPE_OCSP_REQUEST) {
      // optionalSignature [0] EXPLICIT Signature, the signer's certificates inside it
      formatInfo = X509SigFormatInfo{0, TRUE_WORD, signerDataSize(signerDataKind, signerDataLength)};
      // The last value announces the bytes appendSignerData adds later, because the length
      // enclosing them is written before they exist.
      format = &formatInfo;
    }
    status = (resultMax < MIN_SIGNED_SIZE) ? QUIL_ERROR_INTERNAL
                                           : createX509signature(result, resultMax, &resultLength,
                                                                 body, bodyLength, signContext,
                                                                 hashAlgo, format);
    // Whichever argument createX509signature objects to, the caller sees one code, as its own
    // argument list is a different one.
    if (isArgError(status)) status = QUIL_ARGERROR_VALUE;
    if (statusOK(status) && signerDataKind != 0) {
      status = appendSignerData(signerCertInfo, signerDataKind, signerDataLength, result,
                                resultMax, &resultLength);
    }
  }
  releaseBody(body, bodySize, localBuffer);
  if (statusOK(status)) status = storeEncoding(certInfo, result, resultLength);
  // storeEncoding sets the object's pointer only on success, so freeing result here leaves no
  // dangling pointer. Wiping all of resultMax also covers bytes written past the last recorded
  // length.
  if (statusError(status)) {
    wipeCertData(result, resultMax);
    std::free(result);
    return status;
  }
  // signCert does this work for signed objects but returns early for sealed ones, so it has to
  // happen here.
  if (isUnsigned) {
    certSetFlag(certInfo, CERTFLAG_SIGNATURE_CHECKED);
    if (recoverData) {
      status = recoverCertData(certInfo, certInfo->type, result, resultLength);
      if (statusError(status)) {
        // Leave no encoding behind: the object can be sealed again.
        certInfo->encodedObject = nullptr;
        certInfo->encodedObjectLength = 0;
        wipeCertData(result, resultMax);
        std::free(result);
        return status;
      }
    }
  }
  return QUIL_OK;
}

}  // namespace qv
