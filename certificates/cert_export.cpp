// Export: a certificate object in one of the ten formats, or just the length that takes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/chain.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Turns a certificate object into bytes in two passes: getExportSize works out the exact length a
// format takes, then writeExport produces the data and exportCert compares the two. The output is
// the stored encoding, its Base64 text, the PKCS #7 chain, the text of that chain, or a
// collection. A null output buffer ends the work after the first pass, which is how a caller asks
// for the length. Both passes pick their branch from the same format tests, so a new format has to
// be handled in each.
constexpr int32_t kMinExportBuffer = 256;
constexpr int32_t kMinExportSize = 32;
constexpr int32_t kMinCollectionSize = 64;
// Addresses up to 64 KB - 1 are taken for small integers passed as pointers and refused.
constexpr uintptr_t kMaxBadPointer = 0xFFFF;

[[nodiscard]] bool isChainFormat(int32_t format) noexcept {
  return format == QUIL_CERTFORMAT_CERTCHAIN || format == QUIL_CERTFORMAT_TEXT_CERTCHAIN ||
         format == QUIL_CERTFORMAT_TEXT_CERTCHAIN_ALT;
}
[[nodiscard]] bool isTextChainFormat(int32_t format) noexcept {
  return format == QUIL_CERTFORMAT_TEXT_CERTCHAIN || format == QUIL_CERTFORMAT_TEXT_CERTCHAIN_ALT;
}
[[nodiscard]] bool isTextFormat(int32_t format) noexcept {
  return format == QUIL_CERTFORMAT_TEXT_CERTIFICATE ||
         format == QUIL_CERTFORMAT_TEXT_CERTIFICATE_ALT;
}
[[nodiscard]] bool isCollectionFormat(int32_t format) noexcept {
  // Relies on the collection formats having consecutive values; one added outside this range would
  // fall through to the other branches.
  return format >= QUIL_ICERTFORMAT_CERTSET && format <= QUIL_ICERTFORMAT_SSL_CERTCHAIN;
}

// The PEM lines of a type: a chain goes out as its leaf, under the certificate's lines.
[[nodiscard]] int32_t pemTypeOf(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CERTCHAIN ? QUIL_CERTTYPE_CERTIFICATE : type;
}

// The PKCS #7 form of the object's chain, written into a new buffer.
[[nodiscard]] int32_t writeChainToBuffer(const CertificateInfo* certInfo, uint8_t** bufferPtr,
                                         int32_t* length) noexcept {
  *bufferPtr = nullptr;
  *length = 0;
  Stream stream;
  // The first run has no buffer behind it and only advances the position, so the second can be
  // given a block of exactly that size.
  sMemNullOpen(&stream);
  int32_t status = writeCertChain(&stream, certInfo);
  const int32_t size = stell(&stream);
  (void)sMemClose(&stream);
  if (statusError(status)) return status;
  if (size < kMinExportSize || size > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  sMemOpen(&stream, buffer, size);
  status = writeCertChain(&stream, certInfo);
  // A second run that ends at another position means the two didn't write the same chain, and the
  // result is dropped.
  if (statusOK(status) && stell(&stream) != size) status = QUIL_ERROR_INTERNAL;
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    std::free(buffer);
    return status;
  }
  *bufferPtr = buffer;
  *length = size;
  // The buffer now belongs to the caller, who must free it; on every error path it stays null with
  // length 0.
  return QUIL_OK;
}

[[nodiscard]] int32_t sizeofChain(const CertificateInfo* certInfo, int32_t* size) noexcept {
  Stream stream;
  sMemNullOpen(&stream);
  const int32_t status = writeCertChain(&stream, certInfo);
  *size = stell(&stream);
  (void)sMemClose(&stream);
  // The size is set even when the writer failed, so it means something only with a good status.
  return status;
}

[[nodiscard]] int32_t getExportSize(const CertificateInfo* certInfo, int32_t format,
                                    int32_t* size) noexcept {
  *size = 0;
  const bool hasChain =
      certInfo->type == QUIL_CERTTYPE_CERTIFICATE || certInfo->type == QUIL_CERTTYPE_CERTCHAIN;
  if (isChainFormat(format)) {
    // Only a certificate or a chain has a PKCS #7 form; asking for one from a CRL, for example, is
    // an error in the format argument.
    if (!hasChain) return QUIL_ARGERROR_VALUE;
    int32_t chainSize = 0;
    const int32_t status = sizeofChain(certInfo, &chainSize);
    if (statusError(status)) return status;
    if (!isTextChainFormat(format)) {
      *size = chainSize;
      return QUIL_OK;
    }
    // The text length follows from the binary length, so the chain needn't be built to size its
    // PEM form.
    return base64encodeLen(chainSize, size, BASE64_CERTTYPE_PKCS7);
  }
  if (isCollectionFormat(format)) {
    // The result is a length or a negative error in one value, so the error test has to come
    // before the range test.
    const int32_t collectionSize = sizeofCertCollection(certInfo, format);
    if (statusError(collectionSize)) return collectionSize;
    if (collectionSize < kMinCollectionSize || collectionSize > MAX_INTLENGTH) {
      return QUIL_ERROR_INTERNAL;
    }
    *size = collectionSize;
    return QUIL_OK;
  }
  // The formats left all copy or encode the stored encoding, so an object that has none yet can't
  // be exported in them. This check also covers writeExport, which uses the pointer without
  // testing it.
  if (certInfo->encodedObject == nullptr || certInfo->encodedObjectLength < 1) {
    return QUIL_ERROR_NOTINITED;
  }
  if (isTextFormat(format)) {
    return base64encodeLen(certInfo->encodedObjectLength, size, pemTypeOf(certInfo->type));
  }
  *size = certInfo->encodedObjectLength;
  return QUIL_OK;
}

[[nodiscard]] int32_t writeExport(uint8_t* buffer, int32_t bufferLength, int32_t* written,
                                  int32_t format, const CertificateInfo* certInfo) noexcept {
  char* text = reinterpret_cast<char*>(buffer);
  if (format == QUIL_CERTFORMAT_CERTIFICATE || format == QUIL_ICERTFORMAT_DATA) {
    // Nothing here compares with bufferLength: exportCert has already refused a buffer smaller
    // than the encoding.
    std::memcpy(buffer, certInfo->encodedObject,
                static_cast<size_t>(certInfo->encodedObjectLength));
    *written = certInfo->encodedObjectLength;
    return QUIL_OK;
  }
  if (isTextFormat(format)) {
    return base64encode(text, bufferLength, written, certInfo->encodedObject,
                        certInfo->encodedObjectLength, pemTypeOf(certInfo->type));
  }
  Stream stream;
  if (format == QUIL_CERTFORMAT_CERTCHAIN || isCollectionFormat(format)) {
    sMemOpen(&stream, buffer, bufferLength);
    const int32_t status = format == QUIL_CERTFORMAT_CERTCHAIN
                               ? writeCertChain(&stream, certInfo)
                               : writeCertCollection(&stream, certInfo, format);
    *written = stell(&stream);
    (void)sMemDisconnect(&stream);
    return status;
  }
  // What is left is a text chain. Base64 encoding takes the whole binary form at once, so that
  // goes through a temporary buffer freed on both outcomes below.
  uint8_t* chain = nullptr;
  int32_t chainLength = 0;
  int32_t status = writeChainToBuffer(certInfo, &chain, &chainLength);
  if (statusError(status)) return status;
  status = base64encode(text, bufferLength, written, chain, chainLength, BASE64_CERTTYPE_PKCS7);
  std::free(chain);
  return status;
}

}  // namespace

int32_t exportCert(void* certObject, int32_t certObjectMaxLength, int32_t* certObjectLength,
                   int32_t certFormatType, const CertificateInfo* certInfo) noexcept {
  if (certObjectLength == nullptr || certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  *certObjectLength = 0;
  if (!sanityCheckCert(certInfo) || certFormatType < QUIL_CERTFORMAT_CERTIFICATE ||
      certFormatType > QUIL_ICERTFORMAT_DATA) {
    return QUIL_ERROR_INTERNAL;
  }
  // A length query must pass null with length 0. A real buffer must have at least 256 bytes
  // whatever the object's size: one of 100 bytes is refused even for a 40-byte object.
  if (certObject == nullptr ? certObjectMaxLength != 0
                            : (certObjectMaxLength < kMinExportBuffer ||
                               certObjectMaxLength > MAX_BUFFER_SIZE)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t size = 0;
  int32_t status = getExportSize(certInfo, certFormatType, &size);
  if (statusError(status)) return status;
  // An RTCS response about one certificate is 29 bytes, which the general minimum of 32 would
  // reject.
  const int32_t minExportSize = certInfo->type == QUIL_CERTTYPE_RTCS_RESPONSE
                                    ? MIN_ENCODED_RTCS_RESPONSE_SIZE
                                    : kMinExportSize;
  if (size < minExportSize || size > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  *certObjectLength = size;
  if (certObject == nullptr) return QUIL_OK;
  // The needed length is already stored, so a caller with 300 bytes for a 1200-byte object gets
  // the overflow together with 1200 and can retry.
  if (certObjectMaxLength < size) return QUIL_ERROR_OVERFLOW;
  if (reinterpret_cast<uintptr_t>(certObject) <= kMaxBadPointer) return QUIL_ARGERROR_STR1;

  int32_t written = 0;
  status = writeExport(static_cast<uint8_t*>(certObject), certObjectMaxLength, &written,
                       certFormatType, certInfo);
  // The reported size and the written size must agree, or a caller who sized a buffer by the query
  // would get something else. On failure the length goes back to 0, though the buffer may already
  // hold partial output.
  if (statusOK(status) && written != size) status = QUIL_ERROR_INTERNAL;
  if (statusError(status)) {
    *certObjectLength = 0;
    return status;
  }
  *certObjectLength = written;
  return QUIL_OK;
}

}  // namespace qv
