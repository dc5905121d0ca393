// The certificate hash of a confirmation (RFC 4210 section 5.3.18): taken with the hash of the
// certificate's own signature algorithm, at that hash's size, over the certificate's DER.
#include <cstdlib>

#include "core/services/services.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "sessions/cmp_internal.h"

namespace qv {
namespace {

// Finds out which hash a certificate was signed with and computes the certificate's own hash with
// it. Both public functions export the certificate into a heap buffer, held in a CertEncoding, and
// parse the signature algorithm out of it; one stops there, the other goes on to hash the same
// bytes. After a successful export the caller of exportCert owns the buffer and must free it,
// while a failed export leaves nothing to free.
struct CertEncoding {
  uint8_t* data;
  int32_t length;
};

// Exports twice: the call without a buffer gives the length, the second fills a buffer of that
// size.
[[nodiscard]] int32_t exportCert(int32_t certificate, CertEncoding* encoding) noexcept {
  encoding->data = nullptr;
  encoding->length = 0;
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  int32_t status = krnlSendMessage(certificate, internalMessage(MSG_CERT_EXPORT), &msgData,
                                   QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status)) return status;
  // Checked before the length is used as an allocation size.
  if (msgData.length < 16 || msgData.length > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  encoding->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(msgData.length)));
  if (encoding->data == nullptr) return QUIL_ERROR_MEMORY;
  setMessageData(&msgData, encoding->data, msgData.length);
  status = krnlSendMessage(certificate, internalMessage(MSG_CERT_EXPORT), &msgData,
                           QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status)) {
    std::free(encoding->data);
    encoding->data = nullptr;
    return status;
  }
  encoding->length = msgData.length;
  return QUIL_OK;
}

//   Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
[[nodiscard]] int32_t readSignatureHash(const CertEncoding* encoding, int32_t* hashAlgo,
                                        int32_t* hashParam) noexcept {
  Stream stream;
  sMemConnect(&stream, encoding->data, encoding->length);
  int32_t length = 0, pkcAlgo = 0;
  int32_t status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  // Stepping over tbsCertificate as one element puts the stream on signatureAlgorithm.
  if (statusOK(status)) status = skipCmpObject(&stream);
  // The public-key algorithm named along with the hash lands in pkcAlgo and is dropped.
  if (statusOK(status)) status = readAlgoIDex(&stream, &pkcAlgo, hashAlgo, hashParam, ALGOID_KIND_SIGNATURE);
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace

int32_t getCertHashAlgo(int32_t certificate, int32_t* hashAlgo, int32_t* hashParam) noexcept {
  *hashAlgo = *hashParam = 0;
  CertEncoding encoding;
  int32_t status = exportCert(certificate, &encoding);
  // Both outputs are still 0 here.
  if (statusError(status)) return status;
  status = readSignatureHash(&encoding, hashAlgo, hashParam);
  std::free(encoding.data);
  return status;
}

int32_t getCertConfHash(int32_t certificate, uint8_t* hash, int32_t hashMaxLength,
                        int32_t* hashLength) noexcept {
  *hashLength = 0;
  CertEncoding encoding;
  int32_t status = exportCert(certificate, &encoding);
  if (statusError(status)) return status;
  int32_t hashAlgo = 0, hashParam = 0;
  status = readSignatureHash(&encoding, &hashAlgo, &hashParam);
  // Starts at -1 because the release at the end is also reached when no context was created.
  int32_t hashContext = -1;
  if (statusOK(status)) status = createCmpHashContext(hashAlgo, hashParam, &hashContext);
  if (statusOK(status)) {
    // The whole encoding is hashed, the signature value included, not just the signed part.
    status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), encoding.data,
                             encoding.length);
  }
  if (statusOK(status)) {
    // A call with length 0 ends the hash, which has to happen before the value is read.
    status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), encoding.data, 0);
  }
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, hash, hashMaxLength);
    status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                             &msgData, QUIL_ATTR_CTX_HASHVALUE);
    // Set only once the value has been read; after any failure the length stays 0.
    if (statusOK(status)) *hashLength = msgData.length;
  }
  releaseCmpHandle(&hashContext);
  std::free(encoding.data);
  return status;
}

}  // namespace qv
