// CMS ContentInfo header (RFC 5652 3):
//   ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY OPTIONAL }
// Only the header is written; the caller streams the content (and the end-of-contents octets of
// an indefinite form).
#include <cstring>

#include "encodings/cms_header_internal.h"

namespace qv {
namespace {

// An outside vendor's indirect-data content type, whose content is a SEQUENCE even when the
// caller asks for an OCTET STRING.
constexpr uint8_t kIndirectDataOid[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                        0x82, 0x37, 0x02, 0x01, 0x04};

constexpr uint8_t kIndefSequence[] = {0x30, 0x80};
constexpr uint8_t kIndefWrapper[] = {0xA0, 0x80};
constexpr uint8_t kIndefOctetString[] = {0x24, 0x80};

[[nodiscard]] bool sameOid(const uint8_t* oid, int32_t length, const uint8_t* other,
                           int32_t otherLength) noexcept {
  return length == otherLength && std::memcmp(oid, other, static_cast<size_t>(length)) == 0;
}

}  // namespace

int32_t writeCMSheader(Stream* stream, const uint8_t* contentType, int32_t contentTypeLength,
                       int32_t contentLength, int32_t isOctetString) noexcept {
  if (!isEncodedOid(contentType, contentTypeLength) ||
      (contentLength != 0 && !isContentLength(contentLength)) ||
      (isOctetString != TRUE_WORD && isOctetString != FALSE_WORD)) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const bool isData = sameOid(contentType, contentTypeLength, OID_CMS_DATA, sizeof(OID_CMS_DATA));
  const bool isIndirect =
      sameOid(contentType, contentTypeLength, kIndirectDataOid, sizeof(kIndirectDataOid));
  const bool octetString = (isOctetString == TRUE_WORD && !isIndirect) || isData;

  int32_t status = QUIL_OK;
  if (contentLength == QUIL_UNUSED) {
    status = swrite(stream, kIndefSequence, 2);
    if (statusOK(status)) status = swrite(stream, contentType, contentTypeLength);
    if (statusOK(status)) status = swrite(stream, kIndefWrapper, 2);
    if (statusOK(status)) {
      status = swrite(stream, octetString ? kIndefOctetString : kIndefSequence, 2);
    }
    return status;
  }
  if (contentLength == 0) {
    status = writeSequence(stream, contentTypeLength);
    return statusOK(status) ? swrite(stream, contentType, contentTypeLength) : status;
  }
  const int32_t innerSize = sizeofObject(contentLength);
  status = writeSequence(stream, sizeofObject(innerSize) + contentTypeLength);
  if (statusOK(status)) status = swrite(stream, contentType, contentTypeLength);
  if (statusOK(status)) status = writeConstructed(stream, innerSize, 0);
  if (statusOK(status)) {
    status = octetString ? writeOctetStringHole(stream, contentLength, TAG_DEFAULT)
                         : writeSequence(stream, contentLength);
  }
  return status;
}

}  // namespace qv
