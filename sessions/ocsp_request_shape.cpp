// What the OCSP code reads of an encoded request without importing it: the outer shape a server
// checks before anything else, and the issuer key hash a client keeps to recognise the
// issuing CA among responders.
#include <cstring>

#include "encodings/asn1.h"
#include "sessions/ocsp.h"

namespace qv {
namespace {

// 1.3.14.3.2.26, SHA-1.
constexpr uint8_t kOidSha1[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};

}  // namespace

//   OCSPRequest ::= SEQUENCE { tbsRequest TBSRequest, optionalSignature [0] EXPLICIT ... }
//   TBSRequest ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//     requestorName [1] EXPLICIT GeneralName OPTIONAL, requestList SEQUENCE OF Request, ... }
//   Request ::= SEQUENCE { reqCert CertID, ... }
int32_t readOcspRequestShape(Stream* stream) noexcept {
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status) && peekTag(stream) == makeCtag(0)) status = readUniversal(stream);
  if (statusOK(status) && peekTag(stream) == makeCtag(1)) status = readUniversal(stream);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  return status;
}

//   CertID ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, issuerNameHash OCTET STRING,
//     issuerKeyHash OCTET STRING, serialNumber CertificateSerialNumber }
void keepIssuerKeyHash(OcspInfo* info, const uint8_t* request, int32_t requestLength) noexcept {
  std::memset(info->issuerKeyHash, 0, OCSP_KEYHASH_SIZE);
  info->issuerKeyHashSize = 0;
  if (request == nullptr || requestLength < 16) return;
  Stream stream;
  sMemConnect(&stream, request, requestLength);
  int32_t length = 0;
  int32_t status = readOcspRequestShape(&stream);
  if (statusOK(status)) status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  int32_t algoEnd = 0;
  if (statusOK(status)) status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) {
    algoEnd = stell(&stream) + length;
    status = readFixedOID(&stream, kOidSha1, static_cast<int32_t>(sizeof(kOidSha1)));
  }
  // The parameters: absent or NULL.
  if (statusOK(status) && stell(&stream) < algoEnd) status = readNullTag(&stream, TAG_DEFAULT);
  if (statusOK(status) && stell(&stream) != algoEnd) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) status = readUniversal(&stream);
  uint8_t hash[OCSP_KEYHASH_SIZE];
  if (statusOK(status)) {
    status = readOctetStringTag(&stream, hash, &length, OCSP_KEYHASH_SIZE, OCSP_KEYHASH_SIZE,
                                TAG_DEFAULT);
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return;
  std::memcpy(info->issuerKeyHash, hash, OCSP_KEYHASH_SIZE);
  info->issuerKeyHashSize = OCSP_KEYHASH_SIZE;
}

}  // namespace qv
