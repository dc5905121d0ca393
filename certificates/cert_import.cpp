// Import: encoded data of any certificate type, as DER, PEM, MIME or bare base64, becomes a
// certificate object, or nothing at all.
#include <cstdlib>
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/chain.h"
#include "certificates/checks.h"
#include "certificates/io_internal.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Lower bound for every import, with or without a format hint.
constexpr int32_t kMinImportLength = 16;
// Applies only when no hint is given: to the raw input, to what follows a MIME header and to the
// decoded text.
constexpr int32_t kMinDetectLength = 256;
// Both key identifier limits are inclusive.
constexpr int32_t kMinKeyIdLength = 2;
constexpr int32_t kMaxKeyIdLength = 1023;
// Passed to readBitStringHole as the lower limit for the outer signature.
constexpr int32_t kMinSignatureLength = 36;
constexpr int32_t kMaxTextObject = MAX_INTLENGTH_SHORT;  // decoded text forms
// An object of exactly 16384 bytes still imports; from 16385 on only a CRL does.
constexpr int32_t kShortObjectLimit = 16384;

// The data to parse: the caller's bytes, or a decoded copy of a text form (freed by the owner).
struct ImportData {
  // Points into the caller's buffer or to the start of decoded, so it must never be freed through
  // this field.
  const uint8_t* data;
  int32_t length;
  // Null while the data is still the caller's; otherwise this struct owns the allocation.
  uint8_t* decoded;
  // The allocated size, which is larger than the decoded length in length.
  int32_t decodedSize;
};

// Frees only a decoded copy, never the caller's bytes. The reset at the end makes a second call
// harmless.
void releaseImportData(ImportData* importData) noexcept {
  if (importData->decoded != nullptr) {
    std::memset(importData->decoded, 0, static_cast<size_t>(importData->decodedSize));
    std::free(importData->decoded);
  }
  *importData = ImportData{nullptr, 0, nullptr, 0};
}

// An owner that does not answer the attribute query gets the standard level, so a failed query
// never stops the import.
[[nodiscard]] int32_t getComplianceLevel(int32_t owner) noexcept {
  int32_t level = COMPLIANCELEVEL_STANDARD;
  const int32_t status = krnlSendMessage(owner, internalMessage(MSG_GET_ATTRIBUTE), &level,
                                         QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
  return statusOK(status) ? level : COMPLIANCELEVEL_STANDARD;
}

// Text forms are decoded into a buffer of their own; a MIME header before binary data is skipped.
[[nodiscard]] int32_t getBinaryForm(ImportData* importData) noexcept {
  int32_t format = BASE64_FORMAT_NONE;
  int32_t startPos = 0;
  int32_t status = base64checkHeader(importData->data, importData->length, &format, &startPos);
  if (statusError(status)) return status;
  // Already plain binary with nothing in front of it, so the caller's bytes are used as they are.
  if (format == BASE64_FORMAT_NONE && startPos == 0) return QUIL_OK;
  if (format == BASE64_FORMAT_BINARY_MIME) {
    const int32_t left = importData->length - startPos;
    // The minimum has to hold again without the header: 300 bytes with a 60-byte header leave 240,
    // which is too short.
    if (left < kMinDetectLength || left > MAX_INTLENGTH) return QUIL_ERROR_UNDERFLOW;
    importData->data += startPos;
    importData->length = left;
    return QUIL_OK;
  }
  const char* text = reinterpret_cast<const char*>(importData->data) + startPos;
  const int32_t textLength = importData->length - startPos;
  int32_t decodedLength = 0;
  // The length is worked out before allocating, so an oversized text is refused without reserving
  // memory for it.
  status = base64decodeLen(text, textLength, &decodedLength);
  if (statusError(status)) return status;
  if (decodedLength < kMinDetectLength) return QUIL_ERROR_UNDERFLOW;
  if (decodedLength > kMaxTextObject) return QUIL_ERROR_OVERFLOW;
  const int32_t bufferSize = decodedLength + 8;
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bufferSize)));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  int32_t length = 0;
  status = base64decode(buffer, bufferSize, &length, text, textLength, format);
  // The checks above used the computed length; this one covers the count the decoder really
  // produced.
  if (statusOK(status) && (length < kMinDetectLength || length > kMaxTextObject)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusError(status)) {
    std::memset(buffer, 0, static_cast<size_t>(bufferSize));
    std::free(buffer);
    return status;
  }
  // Ownership passes to importData only here. On the error paths above the buffer is freed locally
  // and importData stays unchanged, so the caller's releaseImportData does not free it twice.
  importData->decoded = buffer;
  importData->decodedSize = bufferSize;
  importData->data = buffer;
  importData->length = length;
  return QUIL_OK;
}

// Strict DER over the object, cutting the data to the object's own length.
[[nodiscard]] int32_t checkEncoding(ImportData* importData) noexcept {
  int32_t objectLength = 0;
  const int32_t status =
      checkCertObjectEncodingLength(importData->data, importData->length, &objectLength);
  if (statusError(status)) return status;
  // Rejects a reported length that would be empty or would extend the view beyond the buffer.
  if (objectLength < 1 || objectLength > importData->length) return QUIL_ERROR_BADDATA;
  // Drops trailing bytes: 1000 bytes holding a 900-byte object become 900. Only the view shrinks;
  // decoded and decodedSize still describe the whole allocation.
  importData->length = objectLength;
  return QUIL_OK;
}

// The outer signature of the signed X.509 types:
//   AlgorithmIdentifier, BIT STRING
// whose hash must be the one the body announced (a request signs with what it likes).
[[nodiscard]] int32_t readOuterSignature(Stream* stream, CertificateInfo* certInfo) noexcept {
  // Must run after the type's reader, because it relies on the stream standing at the end of the
  // body and on the hash which that reader stored in certInfo.
  int32_t algorithm = 0;
  int32_t hashAlgorithm = 0;
  int32_t parameter = 0;
  int32_t status = readAlgoIDex(stream, &algorithm, &hashAlgorithm, &parameter,
                                ALGOID_KIND_SIGNATURE);
  if (statusError(status)) return status;
  if (certInfo->type != QUIL_CERTTYPE_PKCS10_REQUEST) {
    // Stays 0 if the object has neither a certificate nor a revocation part, so a nonzero outer
    // hash then fails the comparison.
    int32_t innerHash = 0;
    if (const CertCertInfo* certPart = certCertInfo(certInfo); certPart != nullptr) {
      innerHash = certPart->hashAlgorithm;
    } else if (const CertRevInfo* revPart = certRevInfo(certInfo); revPart != nullptr) {
      innerHash = revPart->hashAlgorithm;
    }
    if (innerHash != hashAlgorithm) return QUIL_ERROR_SIGNATURE;
  }
  int32_t length = 0;
  return readBitStringHole(stream, &length, kMinSignatureLength, TAG_DEFAULT);
}

[[nodiscard]] int32_t parseObject(CertificateInfo* certInfo, ReadCertFunction readFunction,
                                  bool singleCrlEntry) noexcept {
  Stream stream;
  // Parsing runs over the object's own copy, not the import data, which importCert has already
  // released by now.
  sMemConnect(&stream, certInfo->encodedObject, certInfo->encodedObjectLength);
  int32_t status = QUIL_OK;
  const int32_t type = certInfo->type;
  // For these types, and for a single CRL entry, the reader is handed the stream at the very first
  // byte; for the others the outer SEQUENCE header is consumed first.
  if (type != QUIL_CERTTYPE_CMS_ATTRIBUTES && type != QUIL_CERTTYPE_RTCS_REQUEST &&
      type != QUIL_CERTTYPE_RTCS_RESPONSE && !singleCrlEntry) {
    int32_t length = 0;
    status = readLongSequence(&stream, &length);
  }
  if (statusOK(status)) status = readFunction(&stream, certInfo);
  // A single entry is cut out of a CRL and has no signature of its own, although its type is CRL.
  if (statusOK(status) && !singleCrlEntry && hasOuterSignature(type)) {
    status = readOuterSignature(&stream, certInfo);
  }
  (void)sMemDisconnect(&stream);
  return status;
}

// Undoes a failed import: no object, no context, no handle.
void destroyImport(CertificateInfo* certInfo, int32_t* certificate) noexcept {
  // The handle and the context are copied out first, since certInfo must not be relied on once the
  // destroy message has been sent.
  const int32_t handle = certInfo->objectHandle;
  const int32_t keyContext = certInfo->keyContext;
  certInfo->keyContext = -1;
  (void)krnlSendNotifier(handle, internalMessage(MSG_DESTROY));
  if (keyContext != -1) (void)krnlSendNotifier(keyContext, internalMessage(MSG_DEC_REFCOUNT));
  // Marking the signalled object ready lets the kernel finish it off.
  int32_t zero = 0;
  (void)krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero, QUIL_IATTR_STATUS);
  *certificate = -1;
}

// The object is usable: its key context goes with it and it moves to the high state.
[[nodiscard]] int32_t completeImport(CertificateInfo* certInfo) noexcept {
  // The order matters: the object leaves its initial status, then takes its key context, and is
  // marked initialised last, so a failure in between never leaves it in the high state. On any
  // error the caller undoes the import with destroyImport.
  const int32_t handle = certInfo->objectHandle;
  int32_t zero = 0;
  int32_t status =
      krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero, QUIL_IATTR_STATUS);
  if (statusOK(status) && certInfo->keyContext != -1) {
    int32_t keyContext = certInfo->keyContext;
    status = krnlSendMessage(handle, internalMessage(MSG_SET_DEPENDENT), &keyContext,
                             SETDEP_OPTION_INCREF);
    if (statusError(status)) return status;
    // The certificate holds its own reference now; the one from creating the context goes.
    (void)krnlSendNotifier(keyContext, internalMessage(MSG_DEC_REFCOUNT));
  }
  if (statusError(status)) return status;
  // The kernel's row takes only QUIL_UNUSED for this trigger.
  int32_t unused = QUIL_UNUSED;
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                         QUIL_IATTR_INITIALISED);
}

[[nodiscard]] bool importArgsValid(const void* certObject, int32_t certObjectLength,
                                   const int32_t* certificate, int32_t iCryptOwner,
                                   int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                                   int32_t options, int32_t formatHint) noexcept {
  // Also bounds the hint and the options, so the code after this check works with a non-null input
  // and output and a length of at least 16.
  if (certObject == nullptr || certificate == nullptr || certObjectLength < kMinImportLength ||
      certObjectLength > MAX_BUFFER_SIZE || iCryptOwner < 1 || iCryptOwner >= MAX_NO_OBJECTS ||
      formatHint < QUIL_CERTTYPE_NONE || formatHint > QUIL_CERTTYPE_LAST || options < 0 ||
      options > IMPORT_OPTION_MAX) {
    return false;
  }
  // A data-only chain is what a token gives a key it holds itself: the leaf as data, with its
  // issuers.
  if ((options & IMPORT_OPTION_USAGE_ENCRYPT) && (options & IMPORT_OPTION_USAGE_SIGN)) return false;
  // Without a key identifier type, a stray pointer or length is an error rather than being
  // ignored.
  if (keyIDtype == 0) return keyID == nullptr && keyIDlength == 0;
  return keyIDtype >= QUIL_KEYID_NAME && keyIDtype < QUIL_KEYID_LAST && keyID != nullptr &&
         keyIDlength >= kMinKeyIdLength && keyIDlength <= kMaxKeyIdLength;
}

[[nodiscard]] bool isChainType(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CERTCHAIN || type == QUIL_ICERTTYPE_CMS_CERTSET ||
         type == QUIL_ICERTTYPE_SSL_CERTCHAIN;
}

// Locates the object and its type in the binary form.
[[nodiscard]] int32_t locateObject(const ImportData& importData, int32_t formatHint,
                                   int32_t* offset, int32_t* length, int32_t* type) noexcept {
  Stream stream;
  sMemConnect(&stream, importData.data, importData.length);
  int32_t status = getCertObjectInfo(&stream, offset, length, type, formatHint);
  (void)sMemDisconnect(&stream);
  // Beyond 16 KB only CRLs, whose reader takes long lengths and many entries, import.
  if (status == QUIL_ERROR_OVERFLOW && *type == QUIL_CERTTYPE_CRL) status = QUIL_OK;
  if (statusError(status)) return status;
  // The subtraction cannot overflow the way offset + length could. With 1000 bytes and an offset
  // of 4, a length of 997 exceeds the 996 left and is refused.
  if (*offset < 0 || *length < 1 || *length > importData.length - *offset) {
    return QUIL_ERROR_BADDATA;
  }
  // Repeated on the located length, so the size limit does not rest on getCertObjectInfo alone
  // reporting an overflow.
  if (*length > kShortObjectLimit && *type != QUIL_CERTTYPE_CRL) return QUIL_ERROR_OVERFLOW;
  return QUIL_OK;
}

}  // namespace

// Finds the object in the input, then either hands a chain to readCertChain or copies the object,
// creates a certificate around the copy, parses it and completes it.
int32_t importCert(const void* certObject, int32_t certObjectLength, int32_t* certificate,
                   int32_t iCryptOwner, int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                   int32_t options, int32_t formatHint) noexcept {
  // Comes before the argument check, so the caller never sees a stale handle, even when its
  // arguments are refused.
  if (certificate != nullptr) *certificate = -1;
  if (!importArgsValid(certObject, certObjectLength, certificate, iCryptOwner, keyIDtype, keyID,
                       keyIDlength, options, formatHint)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t complianceLevel = getComplianceLevel(iCryptOwner);
  ImportData importData{static_cast<const uint8_t*>(certObject), certObjectLength, nullptr, 0};
  int32_t status = QUIL_OK;
  // With a hint the data is taken as binary; text forms are recognised only when no hint is given.
  if (formatHint != QUIL_CERTTYPE_NONE) {
    if (certObjectLength < getMinObjectLength(formatHint)) return QUIL_ERROR_UNDERFLOW;
    // An SSL chain is not one DER object, so the strict check cannot be applied to it. At the
    // oblivious level the check is left out, and trailing bytes are then not cut off here.
    if (complianceLevel > COMPLIANCELEVEL_OBLIVIOUS &&
        formatHint != QUIL_ICERTTYPE_SSL_CERTCHAIN) {
      status = checkEncoding(&importData);
    }
  } else {
    if (certObjectLength < kMinDetectLength) return QUIL_ERROR_UNDERFLOW;
    status = getBinaryForm(&importData);
    if (statusOK(status) && complianceLevel > COMPLIANCELEVEL_OBLIVIOUS) {
      status = checkEncoding(&importData);
    }
  }
  int32_t offset = 0;
  int32_t length = 0;
  int32_t type = QUIL_CERTTYPE_NONE;
  if (statusOK(status)) status = locateObject(importData, formatHint, &offset, &length, &type);
  // The early returns above need no release because nothing has been decoded by then; from
  // getBinaryForm onwards every exit must release importData.
  if (statusError(status)) {
    releaseImportData(&importData);
    return status;
  }

  if (isChainType(type)) {
    Stream stream;
    sMemConnect(&stream, importData.data + offset, length);
    status = readCertChain(&stream, certificate, iCryptOwner, type, keyIDtype, keyID, keyIDlength,
                           options);
    (void)sMemDisconnect(&stream);
    releaseImportData(&importData);
    return status;
  }
  // Taken from the hint, not the detected type: the entry is read by the CRL reader and stored in
  // a CRL object.
  const bool singleCrlEntry = formatHint == QUIL_ICERTTYPE_REVINFO;
  const int32_t objectType = singleCrlEntry ? QUIL_CERTTYPE_CRL : type;
  const ReadCertFunction readFunction = getCertReadFunction(objectType);
  // A key identifier selects a certificate within a chain, so it has no meaning for a single
  // object.
  if (keyIDtype != 0) status = QUIL_ERROR_INTERNAL;
  else if (readFunction == nullptr) status = QUIL_ERROR_NOTAVAIL;
  uint8_t* objectCopy = nullptr;
  if (statusOK(status)) {
    // Copies only the located object, without any wrapper before it, so encodedObject starts at
    // the object's first byte.
    objectCopy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (objectCopy == nullptr) status = QUIL_ERROR_MEMORY;
    else std::memcpy(objectCopy, importData.data + offset, static_cast<size_t>(length));
  }
  // From here on only objectCopy is needed. In each case where status is an error at this point,
  // objectCopy is null, so the return below leaks nothing.
  releaseImportData(&importData);
  if (statusError(status)) return status;

  CertificateInfo* certInfo = nullptr;
  status = createCertificateInfo(
      &certInfo, iCryptOwner,
      (options & IMPORT_OPTION_CERTSET) ? QUIL_CERTTYPE_CERTCHAIN : objectType);
  // No object has taken over the copy yet, so it is freed here.
  if (statusError(status)) {
    std::free(objectCopy);
    return status;
  }
  *certificate = certInfo->objectHandle;
  // The object now holds the copy. Later failures go through destroyImport and must not free
  // objectCopy as well.
  certInfo->encodedObject = objectCopy;
  certInfo->encodedObjectLength = length;
  // The flags are set before parsing, so the reader already finds them in certInfo.
  if (options & IMPORT_OPTION_DATAONLY) certSetFlag(certInfo, CERTFLAG_KEY_AS_DATA);
  if (singleCrlEntry) certSetFlag(certInfo, CERTFLAG_SINGLE_CRL_ENTRY);

  status = parseObject(certInfo, readFunction, singleCrlEntry);
  if (statusOK(status)) status = completeImport(certInfo);
  // Parsing and completion share this undo path, which also sets the caller's handle back to -1.
  if (statusError(status)) {
    destroyImport(certInfo, certificate);
    return status;
  }
  return QUIL_OK;
}

}  // namespace qv
