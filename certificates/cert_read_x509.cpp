// The body readers of certificates, attribute certificates, CRLs, PKCS #10, CRMF and revocation
// requests, and the table that picks a reader by object type.
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/cert_io.h"
#include "certificates/entries.h"
#include "certificates/io_internal.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"

namespace qv {

// The readers of the other message types (OCSP, RTCS, CMS attributes, PKI users).
int32_t readRtcsRequestInfo(Stream* stream, CertificateInfo* certInfo) noexcept;
int32_t readRtcsResponseInfo(Stream* stream, CertificateInfo* certInfo) noexcept;
int32_t readOcspRequestInfo(Stream* stream, CertificateInfo* certInfo) noexcept;
int32_t readOcspResponseInfo(Stream* stream, CertificateInfo* certInfo) noexcept;
int32_t readCmsAttributes(Stream* stream, CertificateInfo* certInfo) noexcept;
int32_t readPkiUserInfo(Stream* stream, CertificateInfo* certInfo) noexcept;

namespace {

constexpr int32_t kMaxCertVersion = 3;
constexpr int32_t kMaxCrlVersion = 2;
constexpr int32_t kMaxAttrCertVersion = 2;

// The signature AlgorithmIdentifier inside the body: its hash is what the outer one must use.
[[nodiscard]] int32_t readInnerSignatureAlgo(Stream* stream, int32_t* hashAlgorithm) noexcept {
  // Only the hash goes back to the caller; the signature algorithm and its parameter are read to
  // move past them and then dropped.
  int32_t algorithm = 0;
  int32_t parameter = 0;
  return readAlgoIDex(stream, &algorithm, hashAlgorithm, &parameter, ALGOID_KIND_SIGNATURE);
}

// Compares bytes, so two names that mean the same but are encoded differently are not equal. Two
// absent or empty encodings are not equal either, which keeps a certificate without names from
// being marked as self-signed.
[[nodiscard]] bool sameEncoding(const uint8_t* a, int32_t aLength, const uint8_t* b,
                                int32_t bLength) noexcept {
  return a != nullptr && b != nullptr && aLength == bLength && aLength > 0 &&
         std::memcmp(a, b, static_cast<size_t>(aLength)) == 0;
}

//   TBSCertificate ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1, serialNumber,
//     signature AlgorithmIdentifier, issuer Name, validity Validity, subject Name,
//     subjectPublicKeyInfo, issuerUniqueID [1] IMPLICIT OPTIONAL,
//     subjectUniqueID [2] IMPLICIT OPTIONAL, extensions [3] EXPLICIT Extensions OPTIONAL }
int32_t readCertInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  // A record that breaks its invariants or lacks the matching type data is reported as an internal
  // error, apart from the data errors the stream gives.
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // Taken right after the header, while the position is still the start of the content. All later
  // tests for optional fields measure against this end, not against the end of the stream.
  const int32_t end = stell(stream) + length;
  status = readVersion(stream, certInfo, 0, kMaxCertVersion);
  // The calls follow the order of the fields in the encoding. After the first failure the rest are
  // skipped and its status is kept.
  if (statusOK(status)) status = readSerialNumber(stream, certInfo, TAG_DEFAULT);
  if (statusOK(status)) status = readInnerSignatureAlgo(stream, &certPart->hashAlgorithm);
  if (statusOK(status)) status = readIssuerDN(stream, certInfo);
  if (statusOK(status)) status = readValidity(stream, certInfo);
  if (statusOK(status)) status = readSubjectDN(stream, certInfo);
  if (statusError(status)) return status;
  // Both encodings must have been read by now. The flag rests on the names alone; no signature is
  // looked at here.
  if (sameEncoding(certInfo->subjectDnEncoding, certInfo->subjectDnEncodingLength,
                   certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength)) {
    certSetFlag(certInfo, CERTFLAG_SELF_SIGNED);
  }
  status = readPublicKeyInfo(stream, certInfo);
  // Passes over at most two unique IDs without storing them. They are implicitly tagged BIT
  // STRINGs, hence the primitive tags; a different tag, such as the [3] of the extensions, ends
  // the loop with the stream still in front of it.
  for (int32_t i = 0; statusOK(status) && i < 2 && dataLeft(stream, end) > 0; i++) {
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    if (tag != makeCtagPrimitive(1) && tag != makeCtagPrimitive(2)) break;
    status = readUniversal(stream);
  }
  // Whatever is left up to the end of the body is handed over as extensions, so an unexpected
  // field here is judged by readExtensions.
  if (statusOK(status) && dataLeft(stream, end) > 0) {
    status = readExtensions(stream, certInfo, QUIL_CERTTYPE_CERTIFICATE, dataLeft(stream, end));
  }
  if (statusError(status)) return status;
  return fixAttributes(certInfo);
}

// A DN wrapped in [4] (a GeneralName directoryName) under the given outer tag.
[[nodiscard]] int32_t readWrappedDN(Stream* stream, CertificateInfo* certInfo,
                                    bool isSubject) noexcept {
  // The outer header has already been read by the caller. The [4] is a wrapper with the Name's own
  // SEQUENCE inside, because Name is a CHOICE and a CHOICE can't be tagged implicitly.
  int32_t status = readConstructedExt(stream, nullptr, 4, LENGTH_NONZERO);
  if (statusError(status)) return status;
  return isSubject ? readSubjectDN(stream, certInfo) : readIssuerDN(stream, certInfo);
}

//   AttributeCertificateInfo ::= SEQUENCE { version INTEGER, holder Holder, issuer [0] V2Form,
//     signature AlgorithmIdentifier, serialNumber, attrCertValidityPeriod, attributes,
//     issuerUniqueID OPTIONAL, extensions OPTIONAL }
int32_t readAttributeCertInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t end = stell(stream) + length;
  status = readVersion(stream, certInfo, 2, kMaxAttrCertVersion);
  // Holder ::= SEQUENCE { baseCertificateID [0] OPTIONAL, entityName [1] OPTIONAL,
  //                       objectDigestInfo [2] OPTIONAL }
  int32_t holderLength = 0;
  if (statusOK(status)) status = readSequenceExt(stream, &holderLength, LENGTH_ZERO_ALLOWED);
  // On a failed read this is computed from a zero length, which does no harm because the loop
  // tests the status before it uses the end.
  const int32_t holderEnd = stell(stream) + holderLength;
  // Holder has three optional fields, so three rounds are enough.
  for (int32_t i = 0; statusOK(status) && i < 3 && dataLeft(stream, holderEnd) > 0; i++) {
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    // Only entityName gives a subject name, and its GeneralNames must open with a directoryName,
    // since readWrappedDN asks for [4]. The other forms of holder are skipped whole.
    if (tag == makeCtag(1)) {
      status = readConstructedExt(stream, nullptr, 1, LENGTH_NONZERO);
      if (statusOK(status)) status = readWrappedDN(stream, certInfo, true);
    } else {
      status = readUniversal(stream);
    }
  }
  // issuer [0] V2Form ::= SEQUENCE { issuerName GeneralNames OPTIONAL, [0], [1] OPTIONAL }
  int32_t issuerLength = 0;
  if (statusOK(status)) status = readConstructedExt(stream, &issuerLength, 0, LENGTH_NONZERO);
  const int32_t issuerEnd = stell(stream) + issuerLength;
  // The issuer is handled like the holder: the untagged SEQUENCE is issuerName and gives the
  // issuer DN, while the tagged alternatives are passed over.
  for (int32_t i = 0; statusOK(status) && i < 3 && dataLeft(stream, issuerEnd) > 0; i++) {
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    if (tag == BER_SEQUENCE) {
      status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
      if (statusOK(status)) status = readWrappedDN(stream, certInfo, false);
    } else {
      status = readUniversal(stream);
    }
  }
  // Here the signature algorithm comes before the serial number, the reverse of the order in
  // readCertInfo.
  if (statusOK(status)) status = readInnerSignatureAlgo(stream, &certPart->hashAlgorithm);
  if (statusOK(status)) status = readSerialNumber(stream, certInfo, TAG_DEFAULT);
  if (statusOK(status)) status = readValidity(stream, certInfo);
  // The attributes aren't decoded; an issuerUniqueID is skipped.
  if (statusOK(status)) status = readUniversal(stream);
  // The tag is enough to tell the two optional fields apart: a unique ID is a BIT STRING, and the
  // extensions are an untagged SEQUENCE.
  if (statusOK(status) && dataLeft(stream, end) > 0 && peekTag(stream) == BER_BITSTRING) {
    status = readUniversal(stream);
  }
  if (statusOK(status) && dataLeft(stream, end) > 0) {
    status = readExtensions(stream, certInfo, QUIL_CERTTYPE_ATTRIBUTE_CERT, dataLeft(stream, end));
  }
  return status;
}

//   TBSCertList ::= SEQUENCE { version Version OPTIONAL, signature AlgorithmIdentifier,
//     issuer Name, thisUpdate Time, nextUpdate Time OPTIONAL,
//     revokedCertificates SEQUENCE OF ... OPTIONAL, crlExtensions [0] EXPLICIT OPTIONAL }
// Only UTCTime is taken for the two times.
int32_t readCRLInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  CertRevInfo* revPart = certRevInfo(certInfo);
  if (revPart == nullptr) return QUIL_ERROR_INTERNAL;
  // In this mode the stream holds one bare entry, with no version, issuer or times around it. It
  // becomes the revocation list and the current entry, and nothing else in the record is filled
  // in.
  if (certHasFlag(certInfo, CERTFLAG_SINGLE_CRL_ENTRY)) {
    const int32_t status = readCRLentry(stream, &revPart->revocations, 0, &certInfo->errorLocus,
                                        &certInfo->errorType);
    if (statusOK(status)) revPart->currentRevocation = revPart->revocations;
    return status;
  }
  int32_t length = 0;
  // Read with the long form because a CRL's entry list can grow large. An indefinite length is
  // refused, since the end of the body couldn't be worked out from it and every optional field
  // below depends on that end.
  int32_t status = readLongSequence(stream, &length);
  if (statusOK(status) && length == LENGTH_INDEFINITE) status = sSetError(stream, QUIL_ERROR_BADDATA);
  if (statusError(status)) return status;
  const int32_t end = stell(stream) + length;
  status = readVersion(stream, certInfo, 2, kMaxCrlVersion);
  if (statusOK(status)) status = readInnerSignatureAlgo(stream, &revPart->hashAlgorithm);
  if (statusOK(status)) status = readIssuerDN(stream, certInfo);
  if (statusError(status)) return status;
  // The failure is recorded against thisUpdate, so the caller can tell which of the two times was
  // bad.
  status = readUTCTimeTag(stream, &certInfo->validFrom, TAG_DEFAULT);
  if (statusError(status)) {
    return setCertError(certInfo, QUIL_ATTR_CERT_THISUPDATE, QUIL_ERRTYPE_ATTR_VALUE, status);
  }
  if (dataLeft(stream, end) > 0) {
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    // GeneralizedTime is let in on purpose of the test: it then fails in readUTCTimeTag and is
    // reported as a bad nextUpdate, where skipping it would leave it to be taken for extensions.
    if (tag == BER_TIME_UTC || tag == BER_TIME_GENERALIZED) {
      status = readUTCTimeTag(stream, &certInfo->validTo, TAG_DEFAULT);
      if (statusError(status)) {
        return setCertError(certInfo, QUIL_ATTR_CERT_NEXTUPDATE, QUIL_ERRTYPE_ATTR_VALUE, status);
      }
    }
  }
  // The entry list is absent from a CRL that revokes nothing. The extensions carry a [0] tag, so a
  // plain SEQUENCE at this point can only be the list.
  if (dataLeft(stream, end) > 0 && peekTag(stream) == BER_SEQUENCE) {
    status = readCRLentries(stream, &revPart->revocations, dataLeft(stream, end),
                            &certInfo->errorLocus, &certInfo->errorType);
    if (statusError(status)) return status;
    // The cursor starts at the head of the list, as it does for a single entry.
    revPart->currentRevocation = revPart->revocations;
  }
  if (dataLeft(stream, end) > 0) {
    status = readExtensions(stream, certInfo, QUIL_CERTTYPE_CRL, dataLeft(stream, end));
    if (statusError(status)) return status;
  }
  return fixAttributes(certInfo);
}

//   CertificationRequestInfo ::= SEQUENCE { version INTEGER { v1(0) }, subject Name,
//     subjectPKInfo SubjectPublicKeyInfo, attributes [0] IMPLICIT SET OF Attribute }
int32_t readCertRequestInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t end = stell(stream) + length;
  status = readVersion(stream, certInfo, -1, 1);
  if (statusOK(status)) status = readSubjectDN(stream, certInfo);
  if (statusOK(status)) status = readPublicKeyInfo(stream, certInfo);
  if (statusError(status)) return status;
  if (dataLeft(stream, end) > 0 && peekTag(stream) == makeCtag(0)) {
    // Remembered because the [0] header is read only to learn its length. If there is content, the
    // stream goes back here and readExtensions sees the header itself; an empty set, A0 00, is
    // simply consumed.
    const int32_t attributeStart = stell(stream);
    int32_t attributeLength = 0;
    status = readConstructedExt(stream, &attributeLength, 0, LENGTH_ZERO_ALLOWED);
    if (statusOK(status) && attributeLength >= 1) {
      status = sseek(stream, attributeStart);
      if (statusOK(status)) {
        status = readExtensions(stream, certInfo, QUIL_CERTTYPE_PKCS10_REQUEST,
                                dataLeft(stream, end));
      }
    }
    if (statusError(status)) return status;
  }
  // Signed with its own key.
  certSetFlag(certInfo, CERTFLAG_SELF_SIGNED);
  return fixAttributes(certInfo);
}

//   CertReqMsg ::= SEQUENCE { certReq CertRequest, popo ProofOfPossession OPTIONAL, ... }
//   CertRequest ::= SEQUENCE { certReqId INTEGER, certTemplate CertTemplate, controls OPTIONAL }
int32_t readCrmfRequestInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  // This first header is that of CertRequest, not of a CertReqMsg around it. Its end has to be
  // saved now because the same length variable is reused for the template below.
  const int32_t requestEnd = stell(stream) + length;
  // The certReqId is skipped and not kept in the record.
  if (statusOK(status)) status = readUniversal(stream);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t templateEnd = stell(stream) + length;
  // The limit applies to the position in the stream where the template ends, not just to the
  // template's own length.
  if (templateEnd > MAX_INTLENGTH_SHORT) return sSetError(stream, QUIL_ERROR_BADDATA);
  // Passes over the template fields that aren't used, up to the first of validity, subject or
  // public key. The fields after that are tried in tag order.
  status = skipCrmfJunk(stream, templateEnd, makeCtag(4), makeCtag(5), makeCtag(6));
  if (statusError(status)) return status;
  //   validity [4] OptionalValidity ::= SEQUENCE { notBefore [0] Time, notAfter [1] Time }
  if (peekTag(stream) == makeCtag(4)) {
    // Both times are optional, so an empty validity is accepted and leaves validFrom and validTo
    // as they were.
    int32_t validityLength = 0;
    status = readConstructedExt(stream, &validityLength, 4, LENGTH_ZERO_ALLOWED);
    const int32_t validityEnd = stell(stream) + validityLength;
    // Each time sits in an explicit wrapper because Time is a CHOICE of two types. A failure is
    // recorded against validFrom or validTo, depending on which one was being read.
    if (statusOK(status) && dataLeft(stream, validityEnd) > 0 && peekTag(stream) == makeCtag(0)) {
      status = readConstructedExt(stream, nullptr, 0, LENGTH_NONZERO);
      if (statusOK(status)) status = readValidityTime(stream, &certInfo->validFrom);
      if (statusError(status)) {
        return setCertError(certInfo, QUIL_ATTR_CERT_VALIDFROM, QUIL_ERRTYPE_ATTR_VALUE, status);
      }
    }
    if (statusOK(status) && dataLeft(stream, validityEnd) > 0 && peekTag(stream) == makeCtag(1)) {
      status = readConstructedExt(stream, nullptr, 1, LENGTH_NONZERO);
      if (statusOK(status)) status = readValidityTime(stream, &certInfo->validTo);
      if (statusError(status)) {
        return setCertError(certInfo, QUIL_ATTR_CERT_VALIDTO, QUIL_ERRTYPE_ATTR_VALUE, status);
      }
    }
    if (statusError(status)) return status;
  }
  //   subject [5] Name OPTIONAL
  if (peekTag(stream) == makeCtag(5)) {
    // The [5] header is removed first, again because Name is a CHOICE, and readSubjectDN then
    // finds an ordinary Name.
    status = readConstructedExt(stream, nullptr, 5, LENGTH_NONZERO);
    if (statusOK(status)) status = readSubjectDN(stream, certInfo);
    if (statusError(status)) return status;
  }
  //   publicKey [6] SubjectPublicKeyInfo, required here
  if (peekTag(stream) != makeCtag(6)) {
    // CRMF itself lets the key be left out, but a request without one is turned down here. The
    // error is set on the stream and recorded against the key attribute.
    return setCertError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, QUIL_ERRTYPE_ATTR_VALUE,
                        sSetError(stream, QUIL_ERROR_BADDATA));
  }
  // The [6] header is left in place: it replaces the SEQUENCE tag of the key info instead of
  // wrapping it, so there is nothing to remove first.
  status = readPublicKeyInfo(stream, certInfo);
  if (statusError(status)) return status;
  //   extensions [9] Extensions OPTIONAL
  if (dataLeft(stream, templateEnd) > 0 && peekTag(stream) == makeCtag(9)) {
    int32_t extensionLength = 0;
    status = readConstructedExt(stream, &extensionLength, 9, LENGTH_ZERO_ALLOWED);
    // The header is already consumed, so the limit is the length of its content, unlike the PKCS
    // #10 reader, which seeks back to the header.
    if (statusOK(status) && extensionLength > 0) {
      status = readExtensions(stream, certInfo, QUIL_CERTTYPE_CRMF_REQUEST, extensionLength);
    }
    if (statusError(status)) return status;
  }
  // Done before the rest of the message is read, since everything that goes into the record comes
  // from the template.
  status = fixAttributes(certInfo);
  // If anything remains in CertRequest it is the controls, one element that is skipped. This
  // brings the stream to the proof of possession.
  if (statusOK(status) && dataLeft(stream, requestEnd) > 0) status = readUniversal(stream);
  if (statusError(status)) return status;
  //   ProofOfPossession ::= CHOICE { raVerified [0] NULL, signature [1] POPOSigningKey,
  //                                  keyEncipherment [2] POPOPrivKey, ... }
  const int32_t tag = peekTag(stream);
  // The proof is optional in the syntax but required here, so a message that ends at this point
  // gives an error.
  if (statusError(tag)) return tag;
  // Removes the class and constructed bits: tag A1 gives class 80 (context-specific) and choice 1,
  // a signature. A0, raVerified, gives choice 0 and is refused.
  const int32_t choice = tag & BER_SHORT_ID_MASK;
  if ((tag & BER_CLASS_MASK) != BER_CONTEXT_SPECIFIC || (choice != 1 && choice != 2)) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  // Only a signature shows that the request was signed with its own key. Key encipherment is
  // accepted but leaves the flag unset.
  if (choice == 1) certSetFlag(certInfo, CERTFLAG_SELF_SIGNED);
  // Reads just the header of the proof, using the tag that was peeked, and leaves its content in
  // the stream for the caller.
  status = readGenericHoleExt(stream, nullptr, 1, tag, LENGTH_NONZERO);
  return status;
}

//   RevDetails ::= SEQUENCE { certDetails CertTemplate, crlEntryDetails Extensions OPTIONAL }
int32_t readRevRequestInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // The header just read belongs to the CertTemplate, whose fields are looked for directly below.
  // The end is therefore that of the template, and crlEntryDetails after it is not read.
  const int32_t end = stell(stream) + length;
  if (end > MAX_INTLENGTH_SHORT) return sSetError(stream, QUIL_ERROR_BADDATA);
  // Serial number [1] and issuer [3] are the two fields needed to name the certificate to be
  // revoked. Each skip moves to the next wanted tag, and the read after it fails if the field
  // isn't there.
  status = skipCrmfJunk(stream, end, makeCtagPrimitive(1), TAG_NONE, TAG_NONE);
  if (statusOK(status)) status = readSerialNumber(stream, certInfo, 1);
  if (statusOK(status)) status = skipCrmfJunk(stream, end, makeCtag(3), TAG_NONE, TAG_NONE);
  // The issuer is a Name and so has an explicit wrapper to remove, while the serial number is
  // tagged implicitly and is read with its tag.
  if (statusOK(status)) status = readConstructedExt(stream, nullptr, 3, LENGTH_NONZERO);
  if (statusOK(status)) status = readIssuerDN(stream, certInfo);
  if (statusOK(status)) status = skipCrmfJunk(stream, end, makeCtag(9), TAG_NONE, TAG_NONE);
  if (statusError(status)) return status;
  // Unlike the two fields before it, [9] is optional; reaching the end of the template without it
  // is no error.
  if (dataLeft(stream, end) > 0 && peekTag(stream) == makeCtag(9)) {
    int32_t extensionLength = 0;
    status = readConstructedExt(stream, &extensionLength, 9, LENGTH_ZERO_ALLOWED);
    if (statusOK(status) && extensionLength > 0) {
      status = readExtensions(stream, certInfo, QUIL_CERTTYPE_REVOCATION_REQUEST, extensionLength);
    }
    if (statusError(status)) return status;
  }
  return fixAttributes(certInfo);
}

// Ties an object type to the function that reads its body. The readers share one signature, which
// lets the declarations at the top of the file and the functions here stand in the same table.
struct CertReadInfo {
  int32_t type;
  ReadCertFunction function;
};

// A new type needs a row here before getCertReadFunction can find its reader. Each type appears
// once, so the order of the rows doesn't matter.
constexpr CertReadInfo certReadTable[] = {
    {QUIL_CERTTYPE_CERTIFICATE, readCertInfo},
    {QUIL_CERTTYPE_ATTRIBUTE_CERT, readAttributeCertInfo},
    {QUIL_CERTTYPE_CRL, readCRLInfo},
    {QUIL_CERTTYPE_PKCS10_REQUEST, readCertRequestInfo},
    {QUIL_CERTTYPE_CRMF_REQUEST, readCrmfRequestInfo},
    {QUIL_CERTTYPE_REVOCATION_REQUEST, readRevRequestInfo},
    {QUIL_CERTTYPE_RTCS_REQUEST, readRtcsRequestInfo},
    {QUIL_CERTTYPE_RTCS_RESPONSE, readRtcsResponseInfo},
    {QUIL_CERTTYPE_OCSP_REQUEST, readOcspRequestInfo},
    {QUIL_CERTTYPE_OCSP_RESPONSE, readOcspResponseInfo},
    {QUIL_CERTTYPE_CMS_ATTRIBUTES, readCmsAttributes},
    {QUIL_CERTTYPE_PKIUSER, readPkiUserInfo},
};

}  // namespace

// Returns null for a type that has no row, so the result must be tested before it is called.
ReadCertFunction getCertReadFunction(int32_t type) noexcept {
  for (const CertReadInfo& row : certReadTable) {
    if (row.type == type) return row.function;
  }
  return nullptr;
}

}  // namespace qv
