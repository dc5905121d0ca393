// X.509 signed objects (RFC 5280 4.1.1): SEQUENCE { tbs, signatureAlgorithm, signatureValue },
// each with its own hash context, and the bare BIT STRING signatures of CMP protection.
#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

// Builds and checks signed objects in which the signature record follows the data it covers.
// Creation hashes the finished inner object, has createSignature put the record in a local buffer,
// and only then writes the outer SEQUENCE, because its header needs the record's length. Checking
// walks the same layout to find the covered bytes and the record, compares the key's algorithm,
// hashes with the algorithm the record names, and passes the record to checkSignature. Both paths
// release the hash context they make; the raw pair works on one supplied by the caller.
constexpr int32_t kSignatureBuffer = 640;
constexpr int32_t kMaxTag = 29;

[[nodiscard]] bool validFormatInfo(const X509SigFormatInfo* info) noexcept {
  // No format info means the plain form without a wrapper. A tag up to 29 fits the single-byte DER
  // form, which ends at 30.
  return info == nullptr || (info->tag >= 0 && info->tag <= kMaxTag && info->extraLength >= 0 &&
                             info->extraLength <= MAX_INTLENGTH_SHORT);
}

// A completed hash of the data in a new context (hashSize 0: the algorithm's own size).
[[nodiscard]] int32_t hashData(int32_t hashAlgo, int32_t hashSize, const void* data,
                               int32_t length, int32_t* hashContext) noexcept {
  *hashContext = QUIL_UNUSED;
  int32_t context = QUIL_UNUSED;
  int32_t status = createHashContext(hashAlgo, hashSize, &context);
  if (statusError(status)) return status;
  status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH), const_cast<void*>(data),
                           length);
  if (statusOK(status)) {
    // The zero-length message completes the hash, which must happen before its value can be signed
    // or compared.
    status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH), const_cast<void*>(data), 0);
  }
  // On failure the new context is dropped here and the caller sees QUIL_UNUSED, so callers release
  // only after success.
  if (statusError(status)) {
    (void)krnlSendMessage(context, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
    return status;
  }
  *hashContext = context;
  return QUIL_OK;
}

void releaseContext(int32_t context) noexcept {
  (void)krnlSendMessage(context, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
}

}  // namespace

int32_t createX509signature(void* signedObject, int32_t signedObjectMaxLength,
                            int32_t* signedObjectLength, const void* object,
                            int32_t objectLength, int32_t signContext, int32_t hashAlgo,
                            const X509SigFormatInfo* formatInfo) noexcept {
  if (signedObject == nullptr || signedObjectLength == nullptr ||
      signedObjectMaxLength < MIN_SIGNATURE_BUFFER || signedObjectMaxLength > MAX_BUFFER_SIZE ||
      object == nullptr || objectLength < 1 || objectLength > MAX_BUFFER_SIZE ||
      !validSigKey(signContext) || hashAlgo < 200 || hashAlgo > 299 ||
      !validFormatInfo(formatInfo)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Cleared before the object is hashed, so object must not overlap the start of this buffer.
  std::memset(signedObject, 0, 16);
  *signedObjectLength = 0;
  int32_t hashContext = QUIL_UNUSED;
  int32_t status = hashData(hashAlgo, 0, object, objectLength, &hashContext);
  if (statusError(status)) return status;
  uint8_t signature[kSignatureBuffer];
  int32_t signatureLength = 0;
  status = createSignature(signature, kSignatureBuffer, &signatureLength, signContext,
                           hashContext, QUIL_UNUSED, SIGNATURE_X509);
  releaseContext(hashContext);
  if (statusError(status)) return status;

  // The part after the to-be-signed bytes, the caller's extra bytes included.
  int64_t tailSize = signatureLength;
  if (formatInfo != nullptr) {
    tailSize += formatInfo->extraLength;
    // Sizes grow from the inside out. With a 300-byte record, 100 extra bytes and an explicit tag,
    // 400 becomes 404 for the SEQUENCE and 408 for the tagged wrapper; without isExplicit only one
    // header is added.
    if (formatInfo->isExplicit == TRUE_WORD) tailSize = sizeofObject(tailSize);
    tailSize = sizeofObject(tailSize);
  }
  if (tailSize < MIN_CHECK_LENGTH || tailSize > MAX_BUFFER_SIZE) {
    wipeBuffer(signature, sizeof(signature));
    return QUIL_ERROR_INTERNAL;
  }
  const int64_t contentSize = objectLength + tailSize;
  // The extra bytes count here though they aren't written below, so the buffer has room for the
  // caller to append them.
  if (sizeofObject(contentSize) > signedObjectMaxLength) {
    wipeBuffer(signature, sizeof(signature));
    return QUIL_ERROR_OVERFLOW;
  }
  Stream stream;
  sMemOpen(&stream, signedObject, signedObjectMaxLength);
  status = writeSequence(&stream, contentSize);
  if (statusOK(status)) status = swrite(&stream, object, objectLength);
  if (statusOK(status) && formatInfo != nullptr) {
    const int64_t inner = signatureLength + formatInfo->extraLength;
    const bool isExplicit = formatInfo->isExplicit == TRUE_WORD;
    status = writeConstructed(&stream, isExplicit ? sizeofObject(inner) : inner, formatInfo->tag);
    if (statusOK(status) && isExplicit) status = writeSequence(&stream, inner);
  }
  if (statusOK(status)) status = swrite(&stream, signature, signatureLength);
  // Excludes the extra bytes: with a 1000-byte object and the sizes above, the outer header
  // announces 1408 bytes, 1412 in total, while the stream ends at 1312. The object is complete
  // only once the caller has appended the other 100.
  if (statusOK(status)) *signedObjectLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  wipeBuffer(signature, sizeof(signature));
  return status;
}

int32_t checkX509signature(const void* signedObject, int32_t signedObjectLength,
                           int32_t sigCheckContext, const X509SigFormatInfo* formatInfo) noexcept {
  if (signedObject == nullptr || signedObjectLength < 1 || signedObjectLength > MAX_BUFFER_SIZE ||
      !validSigKey(sigCheckContext) || !validFormatInfo(formatInfo)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t keyAlgo = 0;
  int32_t status = krnlSendMessage(sigCheckContext, internalMessage(MSG_GET_ATTRIBUTE), &keyAlgo,
                                   QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return status;

  Stream stream;
  sMemConnect(&stream, signedObject, signedObjectLength);
  int32_t length = 0, tbsLength = 0;
  status = readLongSequence(&stream, &length);
  // The covered bytes begin right after the outer header, so the inner object's own tag and length
  // are part of the hash.
  const int32_t tbsStart = stell(&stream);
  if (statusOK(status) &&
      (statusError(getLongStreamObjectLength(&stream, &tbsLength)) || tbsLength < 1 ||
       tbsLength > MAX_BUFFER_SIZE)) {
    status = QUIL_ERROR_BADDATA;
  }
  // The to-be-signed part may be as long as the signer lets it be (a CRL of many entries).
  if (statusOK(status)) status = sSkip(&stream, tbsLength, MAX_BUFFER_SIZE);
  if (statusOK(status) && formatInfo != nullptr) {
    // The wrapper must match what createX509signature wrote, so both sides need the same tag and
    // isExplicit; extraLength plays no part in the parsing.
    status = readConstructedExt(&stream, &length, formatInfo->tag, LENGTH_NONZERO);
    if (statusOK(status) && formatInfo->isExplicit == TRUE_WORD) {
      status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
    }
  }
  const int32_t recordStart = stell(&stream);
  int32_t recordKeyAlgo = 0, hashAlgo = 0, hashSize = 0;
  if (statusOK(status)) {
    status = readAlgoIDex(&stream, &recordKeyAlgo, &hashAlgo, &hashSize, ALGOID_KIND_SIGNATURE);
  }
  // The record ends with the signature's BIT STRING: whatever follows it (the certificates an
  // OCSP response carries) is no part of what is checked.
  int32_t bitStringLength = 0;
  if (statusOK(status) &&
      (statusError(getStreamObjectLength(&stream, &bitStringLength)) || bitStringLength < 1)) {
    status = QUIL_ERROR_BADDATA;
  }
  // The stream stands at the BIT STRING, whose length counts its header. With a 4-byte outer
  // header, 500 covered bytes and no wrapper, recordStart is 504; a 15-byte identifier and a
  // 261-byte BIT STRING give 519 - 504 + 261 = 276.
  const int32_t recordLength = stell(&stream) - recordStart + bitStringLength;
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // A key of another algorithm is refused before anything is hashed.
  if (recordKeyAlgo != keyAlgo) return QUIL_ERROR_SIGNATURE;

  int32_t hashContext = QUIL_UNUSED;
  const auto* bytes = static_cast<const uint8_t*>(signedObject);
  status = hashData(hashAlgo, hashAlgo == QUIL_ALGO_SHA2 ? hashSize : 0, bytes + tbsStart,
                    tbsLength, &hashContext);
  if (statusError(status)) return status;
  // The BIT STRING was measured but not skipped, so this bound keeps checkSignature inside the
  // object when the declared length runs past its end.
  status = recordLength < MIN_CHECK_LENGTH || recordLength > signedObjectLength - recordStart
               ? QUIL_ERROR_BADDATA
               : checkSignature(bytes + recordStart, recordLength, sigCheckContext, hashContext,
                                QUIL_UNUSED, SIGNATURE_X509);
  releaseContext(hashContext);
  return status;
}

int32_t createRawSignature(void* signature, int32_t sigMaxLength, int32_t* signatureLength,
                           int32_t signContext, int32_t hashContext) noexcept {
  if (signature == nullptr || signatureLength == nullptr || sigMaxLength < 64 ||
      sigMaxLength > MAX_INTLENGTH_SHORT || !validSigKey(signContext) ||
      !validSigKey(hashContext)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The hash context stays the caller's to release. No second hash goes along, as only the SSL
  // format uses one.
  return createSignature(signature, sigMaxLength, signatureLength, signContext, hashContext,
                         QUIL_UNUSED, SIGNATURE_RAW);
}

int32_t checkRawSignature(const void* signature, int32_t signatureLength,
                          int32_t sigCheckContext, int32_t hashContext) noexcept {
  if (signature == nullptr || signatureLength < 1 || signatureLength > MAX_INTLENGTH_SHORT ||
      !validSigKey(sigCheckContext) || !validSigKey(hashContext)) {
    return QUIL_ERROR_INTERNAL;
  }
  return checkSignature(signature, signatureLength, sigCheckContext, hashContext, QUIL_UNUSED,
                        SIGNATURE_RAW);
}

}  // namespace qv
