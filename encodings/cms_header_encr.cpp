// CMS EncryptedContentInfo header (RFC 5652 6.1):
//   EncryptedContentInfo ::= SEQUENCE {
//     contentType                 ContentType,
//     contentEncryptionAlgorithm  ContentEncryptionAlgorithmIdentifier,
//     encryptedContent            [0] IMPLICIT EncryptedContent OPTIONAL }
#include <cstring>

#include "encodings/algoid_internal.h"
#include "encodings/cms_header_internal.h"

namespace qv {
namespace {

// Sizes, writes and reads the header in front of encrypted CMS content, leaving the content itself
// to the caller. The size and write functions share an argument check and add up the same parts,
// so they must change together. Reading takes the content type, then the algorithm identifier,
// which may yield a context, then the [0] header. A context obtained before that last step fails
// is released here, not handed out.
constexpr uint8_t kIndefSequence[] = {0x30, 0x80};
constexpr uint8_t kIndefContent[] = {0xA0, 0x80};

// A content length of 0 is refused, since isContentLength takes only 1..MAX_INTLENGTH or
// QUIL_UNUSED, which selects the indefinite form.
[[nodiscard]] bool validEncrArguments(const uint8_t* contentType, int32_t contentTypeLength,
                                      int32_t contentLength, int32_t context) noexcept {
  return isEncodedOid(contentType, contentTypeLength) && isContentLength(contentLength) &&
         isContextHandle(context);
}

//   encryptedContent [0] IMPLICIT OCTET STRING, primitive or constructed.
[[nodiscard]] int32_t readEncryptedContentHeader(Stream* stream, int32_t flags,
                                                 int32_t* length) noexcept {
  // Both forms are accepted, so the tag is peeked first and then passed on as the one to expect.
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  if (tag != makeCtagPrimitive(0) && tag != makeCtag(0)) return sSetError(stream, QUIL_ERROR_BADDATA);
  const int32_t status = readLongGenericHoleExt(stream, length, tag, LENGTH_NONZERO_INDEF_ALLOWED);
  if (statusError(status)) return status;
  // No length is derived from the outer SEQUENCE here, so a caller that needs a definite one gets
  // an error.
  if (*length == LENGTH_INDEFINITE && (flags & CMS_HEADER_DEFINITE) != 0) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  return QUIL_OK;
}

}  // namespace

int32_t sizeofCMSencrHeader(const uint8_t* contentType, int32_t contentTypeLength,
                            int32_t contentLength, int32_t context) noexcept {
  if (!validEncrArguments(contentType, contentTypeLength, contentLength, context)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t identifierSize = sizeofQuilContextAlgoID(context);
  if (statusError(identifierSize)) return identifierSize;
  // Two 2-byte headers, 30 80 and A0 80; the closing end-of-contents octets aren't counted.
  if (contentLength == QUIL_UNUSED) return contentTypeLength + identifierSize + 4;
  // The content is counted so that the length octets come out right, then taken off again. With an
  // 11-byte OID, a 30-byte identifier and 200 content bytes, the body is 11 + 30 + 203 = 244, the
  // whole object 247 and the header 47.
  return sizeofObject(contentTypeLength + identifierSize + sizeofObject(contentLength)) -
         contentLength;
}

int32_t writeCMSencrHeader(Stream* stream, const uint8_t* contentType, int32_t contentTypeLength,
                           int32_t contentLength, int32_t context) noexcept {
  if (!validEncrArguments(contentType, contentTypeLength, contentLength, context)) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t identifierSize = sizeofQuilContextAlgoID(context);
  // Asked before the first write, so a failure here leaves no partial header in the stream.
  if (statusError(identifierSize)) return identifierSize;
  int32_t status = QUIL_OK;
  if (contentLength == QUIL_UNUSED) {
    status = swrite(stream, kIndefSequence, 2);
    if (statusOK(status)) status = swrite(stream, contentType, contentTypeLength);
    if (statusOK(status)) status = writeQuilContextAlgoID(stream, context);
    return statusOK(status) ? swrite(stream, kIndefContent, 2) : status;
  }
  // The length covers content not yet written, so the caller must follow with exactly
  // contentLength bytes.
  status = writeSequence(stream, contentTypeLength + identifierSize + sizeofObject(contentLength));
  if (statusOK(status)) status = swrite(stream, contentType, contentTypeLength);
  if (statusOK(status)) status = writeQuilContextAlgoID(stream, context);
  return statusOK(status) ? writeOctetStringHole(stream, contentLength, 0) : status;
}

int32_t readCMSencrHeader(Stream* stream, const OidInfo* table, int32_t tableSize,
                          int32_t* selection, int32_t* context, QueryInfo* queryInfo,
                          int32_t flags) noexcept {
  if (selection != nullptr) *selection = -1;
  if (context != nullptr) *context = -1;
  QueryInfo localQuery;
  QueryInfo* query = queryInfo != nullptr ? queryInfo : &localQuery;
  std::memset(query, 0, sizeof(QueryInfo));
  if (table == nullptr || tableSize < 1 || tableSize > MAX_OID_TABLE_SIZE ||
      (flags & ~(CMS_HEADER_AUTHENC | CMS_HEADER_DEFINITE)) != 0) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t length = 0, found = -1;
  int32_t status = readLongSequence(stream, &length);
  if (statusOK(status)) status = readOID(stream, table, tableSize, &found);
  if (statusOK(status)) {
    const int32_t kind =
        (flags & CMS_HEADER_AUTHENC) != 0 ? ALGOID_KIND_AUTHENC : ALGOID_KIND_CIPHER;
    status = readContextAlgoID(stream, context, query, TAG_DEFAULT, kind);
  }
  if (statusError(status)) return status;
  status = readEncryptedContentHeader(stream, flags, &length);
  if (statusError(status)) {
    // The caller gets only an error and -1, so a context kept here would leak.
    if (context != nullptr && *context >= 0) {
      releaseContext(*context);
      *context = -1;
    }
    return status;
  }
  query->formatType = QUIL_FORMAT_CMS;
  // This is LENGTH_INDEFINITE for indefinite content, which gets this far only without
  // CMS_HEADER_DEFINITE.
  query->objectSize = length;
  if (selection != nullptr) *selection = found;
  return QUIL_OK;
}

}  // namespace qv
