// checkSignatureCMS: a SignerInfo (RFC 5652 5.3) checked against the certificate it names, over
// the content hash directly or over its signed attributes, whose message digest must then be the
// content hash (RFC 5652 5.4) and whose signing certificate, if it names one, the checking one.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "encodings/query_info.h"
#include "mechanisms/query_object.h"
#include "mechanisms/sig_cms.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

// SHA-256 digest length in bytes. It serves as both the least and the greatest certHash length
// read, and as the number of bytes compared.
constexpr int32_t kFingerprintSize = 32;
constexpr int32_t kMaxEssCertID = 1024;

// Accepts 2 up to MAX_NO_OBJECTS - 1, so negative placeholders such as -1 fail here instead of
// reaching the kernel as an object.
[[nodiscard]] bool isHandle(int32_t handle) noexcept { return handle >= 2 && handle < MAX_NO_OBJECTS; }

// True when the slice lies within total bytes. Subtracting start from total avoids a sum that
// could overflow: with total 30 and start 10, length 20 passes and 21 fails. Start 0 is refused,
// as the outer tag sits there and 0 also stands for a part that is absent.
[[nodiscard]] bool inside(int32_t start, int32_t length, int32_t total) noexcept {
  return start > 0 && length > 0 && start < total && length <= total - start;
}

// Builds an attributes object from the encoded bytes, [0] tag included. *attributes is written on
// success alone, and the caller then has to release the object.
[[nodiscard]] int32_t importAttributes(const uint8_t* data, int32_t length,
                                       int32_t* attributes) noexcept {
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, QUIL_CERTTYPE_CMS_ATTRIBUTES);
  create.strArg1 = data;
  create.strArgLen1 = length;
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT), &create,
                                         OBJTYPE_CERTIFICATE);
  if (statusOK(status)) *attributes = create.objectHandle;
  return status;
}

// RFC 5652 5.3 requires both the content type and the message digest, and the digest must be the
// content's hash.
[[nodiscard]] int32_t checkMessageDigest(int32_t attributes, int32_t hashContext) noexcept {
  int32_t contentType = 0;
  // A content type that can't be read counts as a bad signature, so the kernel's own "not found"
  // status doesn't reach the caller.
  if (statusError(krnlSendMessage(attributes, internalMessage(MSG_GET_ATTRIBUTE), &contentType,
                                  QUIL_ATTR_CMS_CONTENTTYPE))) {
    return QUIL_ERROR_SIGNATURE;
  }
  // 64 bytes hold the longest SHA-2 digest.
  uint8_t digest[64];
  MessageData msgData;
  setMessageData(&msgData, digest, sizeof(digest));
  if (statusError(krnlSendMessage(attributes, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                  QUIL_ATTR_CMS_MESSAGEDIGEST))) {
    return QUIL_ERROR_SIGNATURE;
  }
  // The hash context does the comparison against the digest just read, whose length msgData now
  // carries. A mismatch and a failed compare both turn into QUIL_ERROR_SIGNATURE.
  const int32_t status = krnlSendMessage(hashContext, internalMessage(MSG_COMPARE), &msgData,
                                         MSG_COMPARE_HASH);
  return status == QUIL_OK ? QUIL_OK : QUIL_ERROR_SIGNATURE;
}

// The certHash of an ESSCertIDv2 made with SHA-256, named or by default; any other hash can't be
// compared with the fingerprint we have and leaves *comparable false.
//   ESSCertIDv2 ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier DEFAULT {id-sha256},
//                              certHash OCTET STRING, issuerSerial IssuerSerial OPTIONAL }
[[nodiscard]] int32_t readSha256CertHash(const uint8_t* essCertID, int32_t length,
                                         uint8_t* certHash, bool* comparable) noexcept {
  *comparable = false;
  Stream stream;
  sMemConnect(&stream, essCertID, length);
  int32_t status = readSequenceExt(&stream, nullptr, LENGTH_NONZERO);
  // The next tag decides the case: a SEQUENCE is an explicit hashAlgorithm, while an OCTET STRING
  // (04 20 ...) means the field was left out and SHA-256 applies.
  if (statusOK(status) && sPeek(&stream) == BER_SEQUENCE) {
    int32_t hashAlgo = 0, hashParam = 0;
    status = readAlgoIDex(&stream, &hashAlgo, nullptr, &hashParam, ALGOID_KIND_HASH);
    // A parameter of 0 or 32 passes as SHA-256. SHA-2 with parameter 64 leaves here with QUIL_OK
    // and *comparable still false, so the caller skips the comparison.
    if (statusOK(status) && (hashAlgo != QUIL_ALGO_SHA2 || (hashParam != 0 && hashParam != 32))) {
      (void)sMemDisconnect(&stream);
      return QUIL_OK;
    }
  }
  int32_t hashLength = 0;
  if (statusOK(status)) {
    // Equal lower and upper limits make any length but 32 an error, so certHash is filled
    // completely or the read fails.
    status = readOctetStringTag(&stream, certHash, &hashLength, kFingerprintSize, kFingerprintSize,
                                TAG_DEFAULT);
  }
  (void)sMemDisconnect(&stream);
  // A malformed attribute is an error, unlike one that merely uses another hash.
  if (statusError(status)) return QUIL_ERROR_SIGNATURE;
  *comparable = true;
  return QUIL_OK;
}

// Holds the signing-certificate attribute against the certificate attached to the checking key.
// The attribute is optional, so an object that doesn't yield it passes.
[[nodiscard]] int32_t checkSigningCertificate(int32_t attributes, int32_t sigCheckKey) noexcept {
  uint8_t essCertID[kMaxEssCertID];
  MessageData msgData;
  setMessageData(&msgData, essCertID, kMaxEssCertID);
  if (statusError(krnlSendMessage(attributes, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                  QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2))) {
    return QUIL_OK;
  }
  uint8_t certHash[kFingerprintSize];
  bool comparable = false;
  int32_t status = readSha256CertHash(essCertID, msgData.length, certHash, &comparable);
  // Two outcomes leave here: a malformed attribute with QUIL_ERROR_SIGNATURE, and an incomparable
  // hash with the QUIL_OK that status still holds.
  if (statusError(status) || !comparable) return status;
  int32_t certificate = QUIL_UNUSED;
  uint8_t fingerprint[kFingerprintSize];
  status = krnlSendMessage(sigCheckKey, internalMessage(MSG_GET_DEPENDENT), &certificate,
                           OBJTYPE_CERTIFICATE);
  if (statusOK(status)) status = getCmsSignerFingerprint(certificate, fingerprint);
  // Without a fingerprint there is nothing to hold the attribute against.
  if (statusError(status)) return QUIL_OK;
  // The comparison yields 1 for equal data; any other result is a mismatch.
  return compareDataConstTime(certHash, fingerprint, kFingerprintSize) == 1 ? QUIL_OK
                                                                            : QUIL_ERROR_SIGNATURE;
}

// The signature over the signed attributes, then what they say about the content and signer.
[[nodiscard]] int32_t checkAttributes(const uint8_t* signerInfo, int32_t length,
                                      const QueryInfo& info, int32_t sigCheckContext,
                                      int32_t hashContext, int32_t hashSize,
                                      int32_t sigCheckKey, int32_t* attributes) noexcept {
  // The caller has already checked that this slice lies inside the record, so the pointer
  // arithmetic needs no further test.
  const uint8_t* signedAttrs = signerInfo + info.attributeStart;
  int32_t attributeHash = QUIL_UNUSED;
  int32_t status = hashCmsAttributes(info.hashAlgo, hashSize, signedAttrs, info.attributeLength,
                                     &attributeHash);
  if (statusError(status)) return status;
  // The attribute hash takes the place of the content hash here. The signature thus covers the
  // attributes, and the content is tied in later through the message digest among them.
  status = checkSignature(signerInfo, length, sigCheckContext, attributeHash, QUIL_UNUSED,
                          SIGNATURE_CMS);
  // Released before the status is looked at, so a failed check doesn't leak the hash context.
  releaseCmsObject(attributeHash);
  if (statusError(status)) return status;
  // The attributes become an object after their signature has verified; bytes with a bad signature
  // are not imported.
  status = importAttributes(signedAttrs, info.attributeLength, attributes);
  if (statusError(status)) return status;
  status = checkMessageDigest(*attributes, hashContext);
  if (statusOK(status)) status = checkSigningCertificate(*attributes, sigCheckKey);
  // On failure the object is released and the output reset, so the caller isn't left with a handle
  // that is no longer its own.
  if (statusError(status)) {
    releaseCmsObject(*attributes);
    *attributes = QUIL_UNUSED;
  }
  return status;
}

}  // namespace

// Parses the record, matches its signer and hash algorithm to the arguments, and then verifies it.
// On success with signed attributes, a caller that passed iExtraData receives the attributes
// object and must release it.
int32_t checkSignatureCMS(const void* signature, int32_t signatureLength,
                          int32_t sigCheckContext, int32_t hashContext, int32_t* iExtraData,
                          int32_t sigCheckKey) noexcept {
  if (signature == nullptr || signatureLength < MIN_CHECK_LENGTH ||
      signatureLength > MAX_BUFFER_SIZE || !isHandle(sigCheckContext) || !isHandle(hashContext) ||
      !isHandle(sigCheckKey)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Stays -1 when the record has no signed attributes or the check fails.
  if (iExtraData != nullptr) *iExtraData = -1;
  int32_t hashAlgo = 0, hashSize = 0;
  int32_t status = getSigHashParams(hashContext, &hashAlgo, &hashSize);
  // An argument fault from the hash query is passed up as a fault of the hash argument.
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;

  const auto* signerInfo = static_cast<const uint8_t*>(signature);
  QueryInfo info{};
  Stream stream;
  sMemConnect(&stream, signature, signatureLength);
  status = queryAsn1Object(&stream, &info);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // Both CMS and S/MIME are accepted as the parser's finding; anything that isn't a signature
  // object is bad data.
  if ((info.formatType != QUIL_FORMAT_CMS && info.formatType != QUIL_FORMAT_SMIME) ||
      info.objectType != QUIL_OBJECT_SIGNATURE) {
    return QUIL_ERROR_BADDATA;
  }
  // Together the two tests keep the issuer and serial slice within the caller's buffer. A record
  // shorter than signatureLength is allowed, and the later steps work with objectSize instead.
  if (!inside(info.iAndSStart, info.iAndSLength, info.objectSize) ||
      info.objectSize > signatureLength) {
    return QUIL_ERROR_INTERNAL;
  }

  MessageData msgData;
  // The cast is needed because message data takes a writable pointer. The slice is the encoded
  // issuer and serial number as it stands in the record.
  setMessageData(&msgData, const_cast<uint8_t*>(signerInfo + info.iAndSStart), info.iAndSLength);
  // A record naming another certificate ends with QUIL_ERROR_WRONGKEY before any signature is
  // computed, which tells a wrong key apart from a bad signature.
  if (krnlSendMessage(sigCheckKey, internalMessage(MSG_COMPARE), &msgData,
                      MSG_COMPARE_ISSUERANDSERIALNUMBER) != QUIL_OK) {
    return QUIL_ERROR_WRONGKEY;
  }
  // An identifier that states no size names the default, 32-byte SHA-2.
  const int32_t namedSize = info.hashAlgoParam != 0 ? info.hashAlgoParam : 32;
  // The context must match what the record names. With no size in the identifier and a 48-byte
  // SHA-2 context, 32 != 48 gives QUIL_ARGERROR_NUM2. Hashes without a size choice are matched by
  // algorithm alone.
  if (info.hashAlgo != hashAlgo || (cmsHashHasSize(hashAlgo) && namedSize != hashSize)) {
    return QUIL_ARGERROR_NUM2;
  }
  // Both zero means no signed attributes, so the signature covers the content hash directly. If
  // just one of them is zero, the range test below refuses the record.
  if (info.attributeStart == 0 && info.attributeLength == 0) {
    return checkSignature(signature, info.objectSize, sigCheckContext, hashContext, QUIL_UNUSED,
                          SIGNATURE_CMS);
  }
  if (!inside(info.attributeStart, info.attributeLength, info.objectSize)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t attributes = QUIL_UNUSED;
  status = checkAttributes(signerInfo, info.objectSize, info, sigCheckContext, hashContext,
                           hashSize, sigCheckKey, &attributes);
  if (statusError(status)) return status;
  // Ownership passes to a caller that asked for the attributes; otherwise the object has to be
  // released here.
  if (iExtraData != nullptr) {
    *iExtraData = attributes;
  } else {
    releaseCmsObject(attributes);
  }
  return QUIL_OK;
}

}  // namespace qv
