// The body readers of OCSP and RTCS messages and CMS attribute sets.
#include "certificates/attributes.h"
#include "certificates/cert_io.h"
#include "certificates/entries.h"
#include "certificates/io_internal.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

[[nodiscard]] int32_t versionError(CertificateInfo* certInfo, int32_t status) noexcept {
  // Only faults in the data are tied to the version attribute; a failure such as lack of memory
  // passes through unchanged, as it says nothing about the field.
  if (status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_UNDERFLOW) {
    return setCertError(certInfo, QUIL_ATTR_CERT_VERSION, QUIL_ERRTYPE_ATTR_VALUE, status);
  }
  return status;
}

}  // namespace

//   TBSRequest ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//     requestorName [1] EXPLICIT GeneralName OPTIONAL, requestList SEQUENCE OF Request,
//     requestExtensions [2] EXPLICIT Extensions OPTIONAL }
int32_t readOcspRequestInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  CertRevInfo* revPart = certRevInfo(certInfo);
  if (revPart == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // Taken right after the header, when the position is the start of the content, so this is the
  // absolute end of the sequence. Each later step measures what is left against it instead of
  // trusting the length of the whole stream.
  const int32_t end = stell(stream) + length;
  // Only the first version (0) is accepted.
  status = readVersion(stream, certInfo, 0, 1);
  if (statusError(status)) return versionError(certInfo, status);
  // The requestor name is optional and is passed over without being stored. If it is absent the
  // status is still good from the version, and the entries are read directly.
  if (peekTag(stream) == makeCtag(1)) status = readUniversal(stream);
  if (statusOK(status)) {
    status = readOcspRequestEntries(stream, &revPart->revocations, dataLeft(stream, end),
                                    &certInfo->errorLocus, &certInfo->errorType);
  }
  if (statusError(status)) return status;
  // The cursor can be set only now, because the entry reader is what fills the list head. It
  // starts at the first entry.
  revPart->currentRevocation = revPart->revocations;
  // Extensions are optional, and bytes remaining before the end are the only sign of them here.
  if (dataLeft(stream, end) > 0) {
    status = readExtensions(stream, certInfo, QUIL_CERTTYPE_OCSP_REQUEST, dataLeft(stream, end));
    if (statusError(status)) return status;
  }
  // Runs whether or not extensions were found, and its status is the result of the whole read.
  return fixAttributes(certInfo);
}

//   ResponseData ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//     responderID ResponderID, producedAt GeneralizedTime, responses SEQUENCE OF SingleResponse,
//     responseExtensions [1] EXPLICIT Extensions OPTIONAL }
//   ResponderID ::= CHOICE { byName [1] Name, byKey [2] KeyHash }
int32_t readOcspResponseInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  CertRevInfo* revPart = certRevInfo(certInfo);
  if (revPart == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t end = stell(stream) + length;
  // Encoded versions 0 and 1 are accepted here, stored as 1 and 2, where the request reader takes
  // only 0.
  status = readVersion(stream, certInfo, 0, 2);
  if (statusError(status)) return versionError(certInfo, status);
  // A responder given by name is unwrapped from its explicit tag and stored as the issuer name,
  // encoding included. Any other form, such as a key hash, is skipped whole and leaves the issuer
  // name unset.
  if (peekTag(stream) == makeCtag(1)) {
    status = readConstructedExt(stream, nullptr, 1, LENGTH_NONZERO);
    if (statusOK(status)) status = readIssuerDN(stream, certInfo);
  } else {
    status = readUniversal(stream);
  }
  // The producedAt time is kept in validFrom, so for a response that field holds the time it was
  // produced.
  if (statusOK(status)) status = readGeneralizedTimeTag(stream, &certInfo->validFrom, TAG_DEFAULT);
  if (statusOK(status)) {
    status = readOcspResponseEntries(stream, &revPart->revocations, dataLeft(stream, end),
                                     &certInfo->errorLocus, &certInfo->errorType);
  }
  if (statusError(status)) return status;
  revPart->currentRevocation = revPart->revocations;
  if (dataLeft(stream, end) > 0) {
    // The remaining length is measured again at this point, since the entry reader has moved the
    // stream.
    return readExtensions(stream, certInfo, QUIL_CERTTYPE_OCSP_RESPONSE, dataLeft(stream, end));
  }
  return QUIL_OK;
}

// SEQUENCE { SEQUENCE OF entries, attributes SET OPTIONAL }
int32_t readRtcsRequestInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  CertValInfo* valPart = certValInfo(certInfo);
  if (valPart == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t end = stell(stream) + length;
  // No version is read: the entries follow the outer header at once, and the space up to the end
  // limits them.
  status = readRTCSRequestEntries(stream, &valPart->validities, dataLeft(stream, end),
                                  &certInfo->errorLocus, &certInfo->errorType);
  if (statusError(status)) return status;
  valPart->currentValidity = valPart->validities;
  // Whatever follows the entries is taken as the attribute set; a request that ends with its
  // entries has none, which is valid.
  if (dataLeft(stream, end) > 0) {
    status = readExtensions(stream, certInfo, QUIL_CERTTYPE_RTCS_REQUEST, dataLeft(stream, end));
    if (statusError(status)) return status;
  }
  return fixAttributes(certInfo);
}

int32_t readRtcsResponseInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  CertValInfo* valPart = certValInfo(certInfo);
  if (valPart == nullptr) return QUIL_ERROR_INTERNAL;
  // No outer header is opened here, so there is no end position to compute, and the entries may
  // take all that is left in the memory stream. Nothing is read after them, neither attributes nor
  // extensions.
  const int32_t status = readRTCSResponseEntries(stream, &valPart->validities,
                                                 sMemDataLeft(stream), &certInfo->errorLocus,
                                                 &certInfo->errorType);
  if (statusError(status)) return status;
  // As in the request reader, the cursor follows the list head once that has been filled in.
  valPart->currentValidity = valPart->validities;
  return QUIL_OK;
}

// [0] IMPLICIT SET OF Attribute, which the attribute reader opens itself.
int32_t readCmsAttributes(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  // The length is passed as 0 because no header has been read at this point and so no size is
  // known yet.
  return readExtensions(stream, certInfo, QUIL_CERTTYPE_CMS_ATTRIBUTES, 0);
}

}  // namespace qv
