// Certificate lookups by HTTP GET query: the query-attribute table shape, its matcher and the
// error answer, shared by the certificate store server and the SCEP server.
#pragma once

#include <cstdint>

#include "sessions/session.h"
#include "streams/http.h"

namespace qv {

struct CertstoreReadInfo {
  const char* attrName;
  int32_t attrNameLen;
  int32_t keyIDtype;
  bool isBase64;
};

inline constexpr int32_t CERTSTORE_VALUE_SIZE = 64;
inline constexpr int32_t CERTSTORE_TEXT_SIZE = 64;

// Query text made printable and cut to fit an error message, in a CERTSTORE_TEXT_SIZE buffer.
void certQueryText(char* buffer, const void* text, int32_t length) noexcept;

// Matches the query attribute against the table and copies or decodes its value; without a
// value buffer (size 0, no length output) only the key-ID type is returned.
[[nodiscard]] int32_t processCertQuery(SessionInfo* sessionInfo, const HttpUriInfo* uriInfo,
                                       const CertstoreReadInfo* table, int32_t tableSize,
                                       int32_t* keyIDtype, void* value, int32_t valueMaxLength,
                                       int32_t* valueLength) noexcept;
// An HTTP error answer carrying the status; nothing for a non-negative status.
void sendCertErrorResponse(SessionInfo* sessionInfo, int32_t status) noexcept;

// The table of the certificate store server (nine rows with the two empty ones at the end).
[[nodiscard]] const CertstoreReadInfo* certstoreReadInfo(int32_t* tableSize) noexcept;

}  // namespace qv
