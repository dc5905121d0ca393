// Copies that name a certificate in a revocation object: the issuer name, CRL entries from a
// certificate or revocation request, OCSP CertIDs and the issuer key hash, responder URLs.
#include <cstdlib>
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"
#include "certificates/copy_internal.h"
#include "certificates/entries.h"
#include "certificates/entries_internal.h"
#include "encodings/algoid.h"

namespace qv {

namespace {

// Turns a certificate or revocation request into the identifiers revocation objects use. For a CRL
// that is the issuer name, held once for the whole list, and a serial per entry, which
// copyRevocationInfo adds. An OCSP request needs two calls in order: setOcspIssuerKeyHash stores
// the hash of the CA's key, then copyCertToOCSPRequest has writeOCSPID encode it into a CertID.
// getSerialOf supplies the serial in the same form to both. copyResponderURL adds the responder's
// address where the certificate names one.
inline constexpr int32_t MAX_DN_COPY = 16384;
inline constexpr int32_t MAX_URL_READ = 16384;
inline constexpr int32_t OCSPID_LOCAL_SIZE = 256;

// The size of a CertID without its outer SEQUENCE header. It has to match what writeOCSPID writes
// field by field, because the SEQUENCE length goes out before the content and the buffer is sized
// from it too.
[[nodiscard]] int32_t sizeofOcspIdContent(int32_t serialLength) noexcept {
  return sizeofAlgoID(QUIL_ALGO_SHA1) + sizeofObject(KEYID_SIZE) + sizeofObject(KEYID_SIZE) +
         sizeofObject(serialLength);
}

}  // namespace

// Gives a pointer into the object's own memory, valid only as long as the object keeps its serial.
// Leading bytes that an INTEGER doesn't need are stepped over: 00 05 becomes 05, while 00 80
// stays, since without the zero it would be negative.
int32_t getSerialOf(const CertificateInfo* certInfo, const uint8_t** serial,
                    int32_t* length) noexcept {
  *serial = nullptr;
  *length = 0;
  if (const CertCertInfo* certPart = certCertInfo(certInfo); certPart != nullptr) {
    *serial = certPart->serialNumber;
    *length = certPart->serialNumberLength;
  } else if (const CertRequestInfo* request = certRequestInfo(certInfo); request != nullptr) {
    *serial = request->serialNumber;
    *length = request->serialNumberLength;
  }
  // Also catches objects of other kinds, for which the pointer is still null. The bytes are
  // examined only after this.
  if (*serial == nullptr || *length < 1 || *length > MAX_SERIAL_CONTENT) return QUIL_ERROR_INTERNAL;
  // The same integer always gives the same ID bytes.
  const int32_t offset = serialMinimalOffset(*serial, *length);
  *serial += offset;
  *length -= offset;
  return QUIL_OK;
}

// Copies the source's issuer name, not its subject, into a block the target owns. A target that
// already has an issuer is refused, so callers that allow one must compare the names themselves.
// The target changes only after the allocation has succeeded.
int32_t copyIssuerDnData(CertificateInfo* certInfo, const CertificateInfo* srcCertInfo) noexcept {
  if (certInfo->issuerDnEncoding != nullptr || srcCertInfo->issuerDnEncoding == nullptr ||
      srcCertInfo->issuerDnEncodingLength < 1 ||
      srcCertInfo->issuerDnEncodingLength > MAX_DN_COPY) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto length = static_cast<size_t>(srcCertInfo->issuerDnEncodingLength);
  auto* copy = static_cast<uint8_t*>(std::malloc(length));
  if (copy == nullptr) return QUIL_ERROR_MEMORY;
  std::memcpy(copy, srcCertInfo->issuerDnEncoding, length);
  // issuerDnEncoding is null here, so nothing still points into the block being freed.
  std::free(certInfo->issuerDnCopy);
  certInfo->issuerDnCopy = copy;
  certInfo->issuerDnEncoding = copy;
  certInfo->issuerDnEncodingLength = srcCertInfo->issuerDnEncodingLength;
  return QUIL_OK;
}

// Adds a certificate to a CRL by its serial. A CRL has a single issuer: the first entry sets it,
// and later ones must come from the same issuer.
int32_t copyRevocationInfo(CertificateInfo* certInfo, const CertificateInfo* srcCertInfo) noexcept {
  CertRevInfo* revInfo = certRevInfo(certInfo);
  if (revInfo == nullptr || certInfo->type != QUIL_CERTTYPE_CRL) return QUIL_ERROR_INTERNAL;
  if (!isCertCertType(srcCertInfo->type) &&
      srcCertInfo->type != QUIL_CERTTYPE_REVOCATION_REQUEST) {
    return QUIL_ERROR_INTERNAL;
  }
  if (srcCertInfo->issuerDnEncoding == nullptr) return QUIL_ERROR_INTERNAL;
  const uint8_t* serial = nullptr;
  int32_t serialLength = 0;
  int32_t status = getSerialOf(srcCertInfo, &serial, &serialLength);
  if (statusError(status)) return status;
  bool copiedIssuer = false;
  if (certInfo->issuerDnEncoding != nullptr) {
    // The lengths are compared first, so memcmp doesn't read past the shorter name. The match is
    // byte for byte: the same name in another string type counts as different.
    if (certInfo->issuerDnEncodingLength != srcCertInfo->issuerDnEncodingLength ||
        std::memcmp(certInfo->issuerDnEncoding, srcCertInfo->issuerDnEncoding,
                    static_cast<size_t>(certInfo->issuerDnEncodingLength)) != 0) {
      return setCertError(certInfo, QUIL_ATTR_CERT_ISSUERNAME, QUIL_ERRTYPE_ATTR_VALUE,
                          QUIL_ERROR_INVALID);
    }
  } else {
    status = copyIssuerDnData(certInfo, srcCertInfo);
    if (statusError(status)) return status;
    copiedIssuer = true;
  }
  RevocationInfo* entry = nullptr;
  status = addRevocationEntry(&revInfo->revocations, &entry, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                              serial, serialLength, false);
  if (statusError(status)) {
    // Takes back an issuer set by this call. Otherwise a CRL without entries would stay tied to it
    // and refuse certificates from other issuers. An issuer that was there before stays.
    if (copiedIssuer) {
      std::free(certInfo->issuerDnCopy);
      certInfo->issuerDnCopy = nullptr;
      certInfo->issuerDnEncoding = nullptr;
      certInfo->issuerDnEncodingLength = 0;
    }
    if (status == QUIL_ERROR_DUPLICATE) {
      return setCertError(certInfo, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_ATTR_PRESENT,
                          QUIL_ERROR_DUPLICATE);
    }
    return status;
  }
  // copyRevRequest depends on this: it attaches the request's attributes to the current entry.
  revInfo->currentRevocation.set(entry);
  return QUIL_OK;
}

// Encodes the CertID of certInfo, the certificate asked about. The key hash is passed in,
// KEYID_SIZE bytes long, because a certificate doesn't contain its issuer's key. After the first
// failed write the rest are skipped and that status is returned.
int32_t writeOCSPID(Stream* stream, const CertificateInfo* certInfo,
                    const uint8_t* issuerKeyHash) noexcept {
  const uint8_t* serial = nullptr;
  int32_t serialLength = 0;
  if (certInfo->issuerDnEncoding == nullptr || certInfo->issuerDnEncodingLength < 1 ||
      statusError(getSerialOf(certInfo, &serial, &serialLength))) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  // CertID ::= SEQUENCE { hashAlgorithm, issuerNameHash OCTET STRING,
  //                       issuerKeyHash OCTET STRING, serialNumber CertificateSerialNumber }
  uint8_t nameHash[KEYID_SIZE];
  // Hashes the issuer name as encoded in the certificate itself, so this half of the issuer's
  // identity needs no CA certificate.
  hashData(nameHash, KEYID_SIZE, certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength);
  int32_t status = writeSequence(stream, sizeofOcspIdContent(serialLength));
  if (statusOK(status)) status = writeAlgoID(stream, QUIL_ALGO_SHA1);
  if (statusOK(status)) status = writeOctetString(stream, nameHash, KEYID_SIZE, TAG_DEFAULT);
  if (statusOK(status)) status = writeOctetString(stream, issuerKeyHash, KEYID_SIZE, TAG_DEFAULT);
  if (statusOK(status)) status = writeSerialContent(stream, serial, serialLength);
  return status;
}

// Adds a certificate to an OCSP request: the CertID is sized, encoded and stored as the entry's
// identifier, and the ESSCertID is attached if there is one. The same certificate gives the same
// bytes, which is how a second copy is found to be a duplicate.
int32_t copyCertToOCSPRequest(CertificateInfo* certInfo, const CertificateInfo* srcCertInfo) noexcept {
  CertRevInfo* revInfo = certRevInfo(certInfo);
  if (revInfo == nullptr || !isCertCertType(srcCertInfo->type)) return QUIL_ERROR_INTERNAL;
  // The issuer key hash has to come from the CA certificate first.
  if (certInfo->fingerprintSha1Valid != TRUE_WORD) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CACERTIFICATE, QUIL_ERRTYPE_ATTR_ABSENT,
                        QUIL_ERROR_NOTINITED);
  }
  const uint8_t* serial = nullptr;
  int32_t serialLength = 0;
  // Needed here only for its length. writeOCSPID fetches the serial again the same way, so the
  // computed and the written size agree.
  if (statusError(getSerialOf(srcCertInfo, &serial, &serialLength))) return QUIL_ERROR_INTERNAL;
  const int32_t idSize = sizeofObject(sizeofOcspIdContent(serialLength));
  uint8_t localBuffer[OCSPID_LOCAL_SIZE];
  uint8_t* buffer = localBuffer;
  // Usual IDs fit the local array: with SHA-1 the two hashes take 22 bytes each and a 16-byte
  // serial 18, which makes 62 before the algorithm and outer header. Long serials go to the heap.
  if (idSize > OCSPID_LOCAL_SIZE) {
    buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(idSize)));
    if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  }
  Stream stream{};
  sMemOpen(&stream, buffer, idSize);
  int32_t status = writeOCSPID(&stream, srcCertInfo, certInfo->fingerprintSha1);
  // Read before the stream is closed, as the entry needs the number of bytes written.
  const int32_t written = stell(&stream);
  (void)sMemDisconnect(&stream);
  RevocationInfo* entry = nullptr;
  if (statusOK(status)) {
    status = addRevocationEntry(&revInfo->revocations, &entry, 0, buffer, written, false);
  }
  // Done ahead of the returns below, so success and failure both free a heap buffer.
  if (buffer != localBuffer) std::free(buffer);
  if (status == QUIL_ERROR_DUPLICATE) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_DUPLICATE);
  }
  if (statusError(status)) return status;
  revInfo->currentRevocation.set(entry);
  // The certificate's ESSCertID helps a responder that looks certificates up by hash; without
  // it the request is still complete.
  DynBufHolder essCertId;
  if (statusOK(readEssCertId(srcCertInfo->objectHandle, &essCertId))) {
    // Kept apart from certInfo's own error fields, so a failure to add this optional attribute
    // leaves no error behind in a request that succeeded.
    int32_t locus = 0;
    int32_t type = 0;
    (void)addAttributeFieldString(&entry->attributes, QUIL_ATTR_CMS_SIGNINGCERTIFICATE_ESSCERTID, 0,
                                  essCertId.data, essCertId.length, 0, &locus, &type);
  }
  return QUIL_OK;
}

// Computes the half of the CertID that identifies the CA's key, and must run before
// copyCertToOCSPRequest. The hash is written only after the whole key has been read, so a CA
// certificate that can't be used leaves an earlier hash as it was.
int32_t setOcspIssuerKeyHash(CertificateInfo* certInfo,
                             const CertificateInfo* caCertInfo) noexcept {
  if (certInfo->type != QUIL_CERTTYPE_OCSP_REQUEST || !isCertCertType(caCertInfo->type) ||
      caCertInfo->keyInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
  //                                     subjectPublicKey BIT STRING }: the hash covers the key
  // bits, without the unused-bits byte (RFC 6960 4.1.1).
  Stream stream{};
  sMemConnect(&stream, caCertInfo->keyInfo, caCertInfo->keyInfoLength);
  int32_t length = 0;
  int32_t status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  // Steps over the AlgorithmIdentifier, which isn't part of the hash.
  if (statusOK(status)) status = readUniversal(&stream);
  // For a BIT STRING of 03 04 00 AA BB CC, the length is then 3 and the hash covers AA BB CC. An
  // empty key is an error.
  if (statusOK(status)) status = readBitStringHole(&stream, &length, 1, TAG_DEFAULT);
  void* keyBits = nullptr;
  // keyBits points into the stream's data, so the hash is taken before the stream is disconnected.
  if (statusOK(status)) status = sMemGetDataBlock(&stream, &keyBits, length);
  if (statusOK(status)) hashData(certInfo->fingerprintSha1, KEYID_SIZE, keyBits, length);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CACERTIFICATE, QUIL_ERRTYPE_ATTR_VALUE,
                        QUIL_ERROR_INVALID);
  }
  certInfo->fingerprintSha1Valid = TRUE_WORD;
  return QUIL_OK;
}

// Saves the caller from giving a responder address the certificate already names. It returns
// nothing: without a usable URI, or without memory for it, the request just has no URL, and one
// that was set before is kept.
void copyResponderURL(CertificateInfo* certInfo, CertificateInfo* srcCertInfo) noexcept {
  char** urlPtr = nullptr;
  int32_t* urlLength = nullptr;
  int32_t accessName = 0;
  // The type is tested as well, because CRLs have revocation data too but take no URL here.
  if (CertRevInfo* revInfo = certRevInfo(certInfo);
      revInfo != nullptr && certInfo->type == QUIL_CERTTYPE_OCSP_REQUEST) {
    urlPtr = &revInfo->responderUrl;
    urlLength = &revInfo->responderUrlLength;
    accessName = QUIL_ATTR_EXT_AUTHORITYINFOACCESS_OCSP;
  } else if (CertValInfo* valInfo = certValInfo(certInfo);
             valInfo != nullptr && certInfo->type == QUIL_CERTTYPE_RTCS_REQUEST) {
    urlPtr = &valInfo->responderUrl;
    urlLength = &valInfo->responderUrlLength;
    accessName = QUIL_ATTR_EXT_AUTHORITYINFOACCESS_RTCS;
  }
  if (urlPtr == nullptr || *urlPtr != nullptr || !isCertCertType(srcCertInfo->type)) return;

  // Reading the URI moves the source's selection: put everything back afterwards.
  CertCertInfo* srcPart = certCertInfo(srcCertInfo);
  // Saved on its own because the snapshot holds just the selection and the cursor.
  const int32_t chainPos = (srcPart != nullptr) ? srcPart->chainPos : -1;
  const SelectionSnapshot snapshot = saveSelection(srcCertInfo);
  char url[MAX_URL_SIZE + 1];
  int32_t length = 0;
  // The first call picks the access method, the second insists that a name is there to read.
  bool found = statusOK(selectGeneralName(srcCertInfo, accessName, SELECT_GIVEN)) &&
               statusOK(selectGeneralName(srcCertInfo, 0, MUST_BE_PRESENT));
  if (found) {
    int32_t needed = 0;
    // Asks for the length first and reads only a URI within the limits, so it fits the local
    // array.
    found = statusOK(getCertComponentString(srcCertInfo, QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER,
                                            nullptr, 0, &needed)) &&
            needed >= MIN_URL_SIZE && needed <= MAX_URL_SIZE && needed <= MAX_URL_READ &&
            statusOK(getCertComponentString(srcCertInfo, QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER,
                                            url, MAX_URL_SIZE, &length));
  }
  // Also runs when nothing was found, since the selection may have moved before the search failed.
  restoreSelection(srcCertInfo, snapshot);
  if (srcPart != nullptr) srcPart->chainPos = chainPos;
  if (!found || length < MIN_URL_SIZE || length > MAX_URL_SIZE) return;
  // One byte more for the terminator, which the stored length leaves out: a 20-character URI takes
  // 21 bytes and is recorded as 20.
  auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, url, static_cast<size_t>(length));
  copy[length] = '\0';
  *urlPtr = copy;
  *urlLength = length;
}

}  // namespace qv
