// Matching an HTTP GET query against a table of accepted attributes, and the HTTP error answer
// that the lookup servers send.
#include <cstring>

#include "core/services/services.h"
#include "encodings/encodings.h"
#include "sessions/certstore.h"

namespace qv {
namespace {

// Turns one HTTP GET query attribute into a key-ID type and value for a key lookup, and reports
// failed lookups to the HTTP client. processCertQuery checks its arguments, finds the attribute's
// row in the caller's table, then decodes or copies the value as that row says. On a bad attribute
// or bad base64 it leaves a printable form of the client's text in the session's error
// information. It sends nothing itself: the caller passes the failing status to
// sendCertErrorResponse.
constexpr int32_t MAX_TABLE_ROWS = 50;
constexpr int32_t MAX_VALUE_SIZE = 16383;
constexpr int32_t TEXT_CUT = CERTSTORE_TEXT_SIZE;

[[nodiscard]] char lowerCase(char ch) noexcept {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
}

// Case is ignored, so "CERTHASH" matches a "certHash" row. The first character of the row is
// compared unfolded, as a quick reject, so table names must not start with a capital: such a row
// would never match.
[[nodiscard]] bool namesMatch(const CertstoreReadInfo& row, const HttpUriInfo& uriInfo) noexcept {
  if (row.attrNameLen != uriInfo.attributeLength || row.attrNameLen < 1 ||
      row.attrName[0] != lowerCase(uriInfo.attribute[0])) {
    return false;
  }
  for (int32_t i = 0; i < row.attrNameLen; i++) {
    if (lowerCase(row.attrName[i]) != lowerCase(uriInfo.attribute[i])) return false;
  }
  return true;
}

}  // namespace

void certQueryText(char* buffer, const void* text, int32_t length) noexcept {
  if (length < 1) {
    buffer[0] = '\0';
    return;
  }
  // At most 64 bytes are copied, but sanitiseString gets the full length, so it can tell that a
  // longer text was cut.
  const int32_t copy = length < TEXT_CUT ? length : TEXT_CUT;
  std::memcpy(buffer, text, static_cast<size_t>(copy));
  (void)sanitiseString(buffer, TEXT_CUT, length);
}

int32_t processCertQuery(SessionInfo* sessionInfo, const HttpUriInfo* uriInfo,
                         const CertstoreReadInfo* table, int32_t tableSize, int32_t* keyIDtype,
                         void* value, int32_t valueMaxLength, int32_t* valueLength) noexcept {
  if (sessionInfo == nullptr || uriInfo == nullptr || table == nullptr || keyIDtype == nullptr ||
      tableSize < 1 || tableSize > 64 || uriInfo->attributeLength < 0 ||
      uriInfo->attributeLength > HTTP_URI_TEXT_SIZE || uriInfo->valueLength < 0 ||
      uriInfo->valueLength > HTTP_URI_TEXT_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  // Giving any one of the three value arguments counts as asking for the value, and then all three
  // must be usable. A half-filled set is an internal error, not a type-only query.
  const bool wantsValue = value != nullptr || valueMaxLength != 0 || valueLength != nullptr;
  if (wantsValue && (value == nullptr || valueMaxLength < 1 || valueMaxLength > MAX_VALUE_SIZE ||
                     valueLength == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  *keyIDtype = 0;
  if (wantsValue) {
    // Clears 16 bytes at most, so after a failure the caller must go by the zero valueLength, not
    // by the buffer's contents.
    std::memset(value, 0, static_cast<size_t>(valueMaxLength < 16 ? valueMaxLength : 16));
    *valueLength = 0;
  }
  const CertstoreReadInfo* match = nullptr;
  for (int32_t i = 0; i < tableSize && i < MAX_TABLE_ROWS; i++) {
    // An empty row ends the table even when tableSize counts it.
    if (table[i].attrName == nullptr || table[i].attrNameLen <= 0) break;
    if (namesMatch(table[i], *uriInfo)) {
      match = &table[i];
      break;
    }
  }
  char text[CERTSTORE_TEXT_SIZE];
  if (match == nullptr) {
    certQueryText(text, uriInfo->attribute, uriInfo->attributeLength);
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid certificate query attribute '%s'",
           text);
  }
  *keyIDtype = match->keyIDtype;
  if (!wantsValue) return QUIL_OK;
  int32_t status;
  if (match->isBase64) {
    // An empty value is refused before the decoder is called, and gets the same error as malformed
    // base64.
    status = uriInfo->valueLength < 1
                 ? QUIL_ERROR_BADDATA
                 : base64decode(value, valueMaxLength, valueLength, uriInfo->value,
                                uriInfo->valueLength, BASE64_FORMAT_NONE);
    if (statusError(status)) {
      *valueLength = 0;
      certQueryText(text, uriInfo->value, uriInfo->valueLength);
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
             "Invalid base64-encoded query value '%s'", text);
    }
    return QUIL_OK;
  }
  return attributeCopyParams(value, valueMaxLength, valueLength, uriInfo->value,
                             uriInfo->valueLength);
}

// The write's result is dropped, so the caller still returns the lookup's own status.
void sendCertErrorResponse(SessionInfo* sessionInfo, int32_t status) noexcept {
  if (sessionInfo == nullptr || statusOK(status)) return;
  HttpDataInfo http;
  if (statusError(initHttpInfo(&http, nullptr, 0, 0, nullptr, nullptr))) return;
  http.reqStatus = status;
  (void)swrite(&sessionInfo->stream, &http, static_cast<int32_t>(sizeof(http)));
}

}  // namespace qv
