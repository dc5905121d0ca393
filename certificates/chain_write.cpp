// Writing a chain or collection (PKCS #7 certificates-only, CMS certificate set, SEQUENCE OF
// certificates, TLS certificate list) and merging certificates into a collection.
#include <cstring>

#include "certificates/chain_internal.h"
#include "core/kernel/kernel.h"
#include "core/services/object_stream.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// signedData 1.2.840.113549.1.7.2 and data 1.2.840.113549.1.7.1, tag and length included.
constexpr uint8_t OID_SIGNEDDATA[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x07, 0x02};
// The arrays include tag and length, so they are written with swrite as they stand and their size
// of 11 is the full encoded size of the identifier.
constexpr uint8_t OID_DATA[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
inline constexpr int32_t TLS_LENGTH_SIZE = 3;

// The size and write functions call this first; their helpers then use the certificate part and
// chainEnd without checking them again.
[[nodiscard]] bool chainRecordValid(const CertificateInfo* certInfo) noexcept {
  if (certInfo == nullptr) return false;
  const CertCertInfo* certCert = certCertInfo(certInfo);
  if (certCert == nullptr || certCert->chainEnd < 0 || certCert->chainEnd > MAX_CHAIN_ENTRIES) {
    return false;
  }
  // Without the collection mark the object's own certificate is written, so it must have one.
  return certHasFlag(certInfo, CERTFLAG_CERT_SET) ||
         (certInfo->encodedObject != nullptr && certInfo->encodedObjectLength > 0);
}

// In a plain chain the object is itself the leaf and is written ahead of its members. With
// CERTFLAG_CERT_SET the object is just a container, so the members alone are written.
[[nodiscard]] bool ownCertIncluded(const CertificateInfo* certInfo) noexcept {
  return !certHasFlag(certInfo, CERTFLAG_CERT_SET);
}

// The certificates one after the other, each with its 24-bit length for the TLS list.
[[nodiscard]] int32_t sizeofCertificates(const CertificateInfo* certInfo,
                                         bool withTlsLengths) noexcept {
  const CertCertInfo* certCert = certCertInfo(certInfo);
  const int32_t perCert = withTlsLengths ? TLS_LENGTH_SIZE : 0;
  // Summed in 64 bits so that the range check at the end sees the true total and not a wrapped
  // one. For a TLS list with an own certificate of 500 bytes and one member of 700, the sum is 503
  // + 703 = 1206.
  int64_t total = 0;
  if (ownCertIncluded(certInfo)) total += certInfo->encodedObjectLength + perCert;
  for (int32_t i = 0; i < certCert->chainEnd; i++) {
    const int32_t size = sizeofChainCert(certCert->chain[i]);
    if (statusError(size)) return size;
    total += size + perCert;
  }
  // A total of 0 arises for a collection mark with no members; there is nothing to encode then, so
  // it is an error.
  if (total <= 0 || total > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  return static_cast<int32_t>(total);
}

// Most significant byte first, the form that readTlsLength reads back: 1000 goes out as 00 03 E8.
[[nodiscard]] int32_t writeTlsLength(Stream* stream, int32_t length) noexcept {
  (void)sputc(stream, (length >> 16) & 0xFF);
  (void)sputc(stream, (length >> 8) & 0xFF);
  return sputc(stream, length & 0xFF);
}

// Must emit the same certificates with the same prefixes as sizeofCertificates counts, because the
// enclosing headers carry that total and are written first. Changing one of the two without the
// other yields an encoding whose lengths are wrong.
[[nodiscard]] int32_t writeCertificates(Stream* stream, const CertificateInfo* certInfo,
                                        bool withTlsLengths) noexcept {
  const CertCertInfo* certCert = certCertInfo(certInfo);
  int32_t status = QUIL_OK;
  if (ownCertIncluded(certInfo)) {
    if (withTlsLengths) status = writeTlsLength(stream, certInfo->encodedObjectLength);
    if (statusOK(status)) {
      status = swrite(stream, certInfo->encodedObject, certInfo->encodedObjectLength);
    }
  }
  for (int32_t i = 0; statusOK(status) && i < certCert->chainEnd; i++) {
    if (withTlsLengths) {
      const int32_t size = sizeofChainCert(certCert->chain[i]);
      if (statusError(size)) return size;
      status = writeTlsLength(stream, size);
      if (statusError(status)) return status;
    }
    status = exportCertToStream(stream, certCert->chain[i], QUIL_CERTFORMAT_CERTIFICATE);
  }
  return status;
}

// The PKCS #7 form isn't in this list, as it has its own writer in writeCertChain.
[[nodiscard]] bool collectionFormatValid(int32_t format) noexcept {
  return format == QUIL_ICERTFORMAT_CERTSET || format == QUIL_ICERTFORMAT_CERTSEQUENCE ||
         format == QUIL_ICERTFORMAT_SSL_CERTCHAIN;
}

// The signedData content around a certificate run of certsSize bytes.
[[nodiscard]] int64_t sizeofSignedDataContent(int32_t certsSize) noexcept {
  // The terms are the version, the empty digestAlgorithms, the encapContentInfo, the certificates
  // and the empty signerInfos. For 1000 bytes of certificates that is 3 + 2 + 13 + 1004 + 2 =
  // 1024. A field added to writeCertChain needs a term here too.
  return sizeofObject(1) + sizeofObject(0) + sizeofObject(sizeof(OID_DATA)) +
         sizeofObject(certsSize) + sizeofObject(0);
}

}  // namespace

// Gives the number of bytes writeCertCollection produces for the same format, so a caller can size
// its buffer beforehand.
int32_t sizeofCertCollection(const CertificateInfo* certInfo, int32_t certFormatType) noexcept {
  if (!chainRecordValid(certInfo) || !collectionFormatValid(certFormatType)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t size =
      sizeofCertificates(certInfo, certFormatType == QUIL_ICERTFORMAT_SSL_CERTCHAIN);
  if (statusError(size)) return size;
  // The TLS list gets no outer header here, so its size is the bare run; the other two forms add a
  // tag and length around it.
  return certFormatType == QUIL_ICERTFORMAT_SSL_CERTCHAIN ? size : sizeofObject(size);
}

int32_t writeCertCollection(Stream* stream, const CertificateInfo* certInfo,
                            int32_t certFormatType) noexcept {
  if (stream == nullptr || !chainRecordValid(certInfo) || !collectionFormatValid(certFormatType)) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isTls = certFormatType == QUIL_ICERTFORMAT_SSL_CERTCHAIN;
  // The size is worked out before the first byte goes out, because DER puts the length ahead of
  // the content.
  const int32_t size = sizeofCertificates(certInfo, isTls);
  if (statusError(size)) return size;
  int32_t status = QUIL_OK;
  if (certFormatType == QUIL_ICERTFORMAT_CERTSET) {
    // A set is tagged [0] in place of the SET tag, matching the IMPLICIT tag that readCerts
    // expects. For TLS neither branch applies and the certificates follow directly.
    status = writeConstructed(stream, size, 0);
  } else if (certFormatType == QUIL_ICERTFORMAT_CERTSEQUENCE) {
    status = writeSequence(stream, size);
  }
  if (statusError(status)) return status;
  return writeCertificates(stream, certInfo, isTls);
}

int32_t writeCertChain(Stream* stream, const CertificateInfo* certInfo) noexcept {
  if (stream == nullptr || !chainRecordValid(certInfo)) return QUIL_ERROR_INTERNAL;
  const int32_t certsSize = sizeofCertificates(certInfo, false);
  if (statusError(certsSize)) return certsSize;
  // The lengths nest from the inside out. With an innerSize of 1024 the SignedData takes 1028
  // bytes, its [0] wrapper 1032, and the outer SEQUENCE holds 11 + 1032 = 1043.
  const int64_t innerSize = sizeofSignedDataContent(certsSize);
  // ContentInfo { contentType signedData, content [0] EXPLICIT SignedData { version 1,
  //   digestAlgorithms {}, encapContentInfo { data }, certificates [0] IMPLICIT, signerInfos {} } }
  (void)writeSequence(stream, sizeof(OID_SIGNEDDATA) + sizeofObject(sizeofObject(innerSize)));
  (void)swrite(stream, OID_SIGNEDDATA, sizeof(OID_SIGNEDDATA));
  (void)writeConstructed(stream, sizeofObject(innerSize), 0);
  (void)writeSequence(stream, innerSize);
  (void)writeShortInteger(stream, 1, TAG_DEFAULT);
  (void)writeSet(stream, 0);
  (void)writeSequence(stream, sizeof(OID_DATA));
  (void)swrite(stream, OID_DATA, sizeof(OID_DATA));
  // The certificates carry no TLS prefixes in this form, so the size passed here is the one
  // computed without them.
  int32_t status = writeConstructed(stream, certsSize, 0);
  if (statusError(status)) return status;
  status = writeCertificates(stream, certInfo, false);
  if (statusError(status)) return status;
  return writeSet(stream, 0);
}

// Adds certChain and its members to the destination, taking a reference on each one added. A
// collection skips certificates it already holds, by fingerprint; a plain chain appends them as
// they come. It is all or nothing: on an error the destination's list is put back to its former
// length.
int32_t copyCertChain(CertificateInfo* certInfo, int32_t certChain,
                      bool isCertCollection) noexcept {
  if (certInfo == nullptr || !isHandleRangeValid(certChain)) return QUIL_ERROR_INTERNAL;
  CertCertInfo* destChain = certCertInfo(certInfo);
  if (destChain == nullptr || destChain->chainEnd < 0 || destChain->chainEnd > MAX_CHAIN_ENTRIES) {
    return QUIL_ERROR_INTERNAL;
  }
  void* objectPtr = nullptr;
  int32_t status =
      krnlAcquireObject(certChain, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ARGERROR_NUM1);
  if (statusError(status)) return status;
  const auto* srcInfo = static_cast<const CertificateInfo*>(objectPtr);
  const CertCertInfo* srcChain = certCertInfo(srcInfo);
  int32_t candidates[MAX_CHAINLENGTH];
  int32_t candidateCount = 0;
  candidates[candidateCount++] = certChain;
  // The handles are copied out while the source is held, so the object can be released before
  // messages go to its members.
  if (srcChain != nullptr && srcChain->chainEnd >= 0 && srcChain->chainEnd <= MAX_CHAIN_ENTRIES) {
    for (int32_t i = 0; i < srcChain->chainEnd; i++)
      candidates[candidateCount++] = srcChain->chain[i];
  }
  (void)krnlReleaseObject(certChain);

  uint8_t hashes[MAX_CHAINLENGTH + 1][KEYID_SIZE];
  int32_t hashCount = 0;
  // The fingerprints of the present members are loaded first. The result of the lookup doesn't
  // matter here; the call is made for the row it fills.
  if (isCertCollection) {
    for (int32_t i = 0; i < destChain->chainEnd; i++) {
      (void)isCertPresent(hashes, hashCount, destChain->chain[i]);
      hashCount++;
    }
  }
  const int32_t startEnd = destChain->chainEnd;
  for (int32_t i = 0; i < candidateCount; i++) {
    if (isCertCollection) {
      // A skipped duplicate leaves hashCount alone, so its row is reused. An added one keeps its
      // row, which also catches a certificate that occurs twice among the candidates.
      if (isCertPresent(hashes, hashCount, candidates[i])) continue;
      hashCount++;
    }
    // Tested after the duplicate check, so merging certificates that are already present succeeds
    // even when the list is full.
    if (destChain->chainEnd >= MAX_CHAIN_ENTRIES) {
      status = QUIL_ERROR_OVERFLOW;
      break;
    }
    // The reference is taken before the handle is stored, so the undo loop below gives back just
    // the references that were really obtained.
    status = krnlSendNotifier(candidates[i], internalMessage(MSG_INC_REFCOUNT));
    if (statusError(status)) break;
    destChain->chain[destChain->chainEnd++] = candidates[i];
  }
  if (statusError(status)) {
    // Undo this call's additions only.
    for (int32_t i = destChain->chainEnd - 1; i >= startEnd; i--) {
      (void)krnlSendNotifier(destChain->chain[i], internalMessage(MSG_DEC_REFCOUNT));
      destChain->chain[i] = CHAIN_HANDLE_NONE;
    }
    // With two members beforehand and a failure on the third addition, entries 3 and 2 are given
    // back and chainEnd returns to 2.
    destChain->chainEnd = startEnd;
    return status;
  }
  // Set once the whole merge has succeeded; from then on the writers leave out the object's own
  // certificate, and a failed merge doesn't change how it is written.
  if (isCertCollection) certSetFlag(certInfo, CERTFLAG_CERT_SET);
  return QUIL_OK;
}

}  // namespace qv
